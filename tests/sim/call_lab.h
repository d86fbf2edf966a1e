// The built daemon in a lab directory with everything a door-station call needs around it: sim/p2p-service
// as the P2P service, sim/push-relay as the push relay, and a registered household with a push token. The
// process first moves into a network namespace of its own (root only): the gateway is 10.77.0.1 there.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "sim/door_station.h"
#include "testutil.h"
#include "testutil/child_process.h"
#include "testutil/daemon.h"

namespace testutil {

inline constexpr const char* kLabGatewayUid = "MVGW0000000000000002";
inline constexpr const char* kLabUser = "00000012_1";
// Household 00000012's login password: the stored one and six hex digits of its time stamp.
inline constexpr const char* kLabHouseholdPassword = "secret208518";

inline std::string binary_path(const std::string& relative) {
  return std::string(MIREVALE_BINARY_DIR) + "/" + relative;
}

class CallLab {
 public:
  CallLab() : daemon_(lab_) {}

  // Starts the simulators and the daemon and registers household 00000012 (phone 1, an Android push
  // token). Returns an empty string, or what went wrong.
  std::string start() {
    service_ =
        std::make_unique<Child>(std::vector<std::string>{binary_path("sim/p2p-service/p2p-service"), "--master-port",
                                                         "0", "--server-port", "0", "--relay-port", "0", "--quiet"});
    const std::string ready = service_->read_line(std::chrono::seconds(5));
    if (std::sscanf(ready.c_str(), "READY master=%d", &master_port_) != 1) return "p2p-service: " + ready;
    pushes_ = lab_.file("pushes.txt");
    push_relay_ = std::make_unique<Child>(
        std::vector<std::string>{binary_path("sim/push-relay/push-relay"), "--port", "9009", "--out", pushes_},
        lab_.file("push-relay.log"));
    if (!wait_until([&] { return lab_.read("push-relay.log").find("listening") != std::string::npos; },
                    std::chrono::seconds(5))) {
      return "push-relay did not start";
    }

    if (!daemon_.prepare()) return "scripts/lab failed";
    std::string ini = lab_.read("default.ini");
    replace(ini, "MasterNames=127.0.0.1\n", "MasterNames=127.0.0.1:" + std::to_string(master_port_) + "\n");
    replace(ini, "[System]\n", std::string("[System]\nUID=") + kLabGatewayUid + "\n");
    replace(ini, "Eth0Device=lo\n", "Eth0Device=gw0\n");
    ini += "[Push]\nPushServer=127.0.0.1\n";
    lab_.write("default.ini", ini);
    if (!daemon_.start()) return "the daemon did not start";
    if (!daemon_.wait_for_file("localcms.db", std::chrono::seconds(20))) return "no database\n" + daemon_.log();
    if (!wait_until([&] { return log_has("PeerTunnelServer_Start Success"); }, std::chrono::seconds(40))) {
      return "the tunnel server did not start\n" + daemon_.log();
    }
    const host::RunResult insert = host::run_program(
        {"sqlite3", lab_.file("localcms.db"),
         "INSERT INTO system_user (CID, ID, SubID, Password, TimeStamp, isCheck, FCM, PhoneType) VALUES "
         "('TWN001000001', '00000012', 1, 'secret', '20/06/24 16:00:24.123', 1, 'fcm-token-12-1', 1);"});
    if (insert.exit_status != 0) return "sqlite3: " + insert.output;
    return "";
  }

  // The phone's command line: through the P2P service with the household password, or with the one-time
  // password of the last call push the push relay recorded.
  std::vector<std::string> phone_args(bool one_time_password) const {
    std::vector<std::string> args = {binary_path("sim/phone/phone"),
                                     "--gateway-uid",
                                     kLabGatewayUid,
                                     "--user",
                                     kLabUser,
                                     "--service",
                                     "127.0.0.1:" + std::to_string(master_port_)};
    if (one_time_password) {
      args.insert(args.end(), {"--push-file", pushes_});
    } else {
      args.insert(args.end(), {"--password", kLabHouseholdPassword, "--secrets", lab_.file("Mirevale.secrets.ini")});
    }
    return args;
  }

  // SIPp as the door station at 10.77.0.2:5060 (or another address of the LAN) calling kLabUser through
  // the gateway's SIP port.
  std::unique_ptr<Child> door_station_call(const std::string& scenario, const std::string& log_name,
                                           const std::string& address = kDoorStationAddress) const {
    return std::make_unique<Child>(
        std::vector<std::string>{"sipp", "-sf", std::string(MIREVALE_SOURCE_DIR) + "/tests/relay/sipp/" + scenario,
                                 "-i", address, "-p", "5060", "-s", kLabUser, "-m", "1", "-timeout", "60s", "-nostdin",
                                 std::string(kGatewayAddress) + ":5061"},
        lab_.file(log_name));
  }

  // SIPp as a LAN device at 10.77.0.2:5060 that waits for a call from a phone.
  std::unique_ptr<Child> lan_device(const std::string& scenario, const std::string& log_name) const {
    return std::make_unique<Child>(
        std::vector<std::string>{"sipp", "-sf", std::string(MIREVALE_SOURCE_DIR) + "/tests/relay/sipp/" + scenario,
                                 "-i", kDoorStationAddress, "-p", "5060", "-m", "1", "-timeout", "60s", "-nostdin"},
        lab_.file(log_name));
  }

  std::string log() const { return daemon_.log(); }
  bool log_has(const std::string& text) const { return log().find(text) != std::string::npos; }
  // How often text appears in the daemon's log so far.
  int log_count(const std::string& text) const {
    const std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  std::string pushes() const { return lab_.read("pushes.txt"); }
  std::string lab_file(const std::string& name) const { return lab_.read(name); }
  std::string lab_path(const std::string& name) const { return lab_.file(name); }
  bool daemon_running() const { return daemon_.running(); }
  pid_t daemon_pid() const { return daemon_.pid(); }
  int master_port() const { return master_port_; }

 private:
  static void replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }

  TempDir lab_;
  Daemon daemon_;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Child> push_relay_;
  std::string pushes_;
  int master_port_ = 0;
};

}  // namespace testutil
