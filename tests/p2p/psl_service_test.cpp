// The PSL kit against the P2P service simulator (sim/p2p-service) over loopback: the device logs in; a
// client connects by the LAN path, by the direct path through the service and by the relay when the
// service blocks the direct path; a device in TCP mode logs in over TCP and is reached through the TCP
// relay; data on channels 1..3 both ways; close from either side; the multi-login alarm and its clearing;
// forged datagrams from a stranger (psl-forge) get nothing; a client process killed without closing is
// found by the keep-alive. Every port is chosen by the system.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "p2p/psl_api.h"
#include "phone/psl_client.h"
#include "testutil.h"
#include "testutil/wait.h"

namespace p2p {
namespace {

const std::string kUid = "MVGW0000000000000001";
const std::string kPhoneUid = "PHONE000000000000002";

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Child() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    kill_now();
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(to_child_, text.data(), text.size());
  }

  // The next line that starts with `prefix` (others are skipped), or "" after `limit`.
  std::string wait_line(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t eol;
      while ((eol = buffer_.find('\n')) != std::string::npos) {
        const std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

std::string tool(const std::string& name) { return std::string(MIREVALE_BINARY_DIR) + "/sim/p2p-service/" + name; }

// The simulator on 127.0.0.1 with system-chosen ports.
class Service {
 public:
  Service()
      : child_({tool("p2p-service"), "--bind", "127.0.0.1", "--master-port", "0", "--server-port", "0", "--relay-port",
                "0"}) {
    const std::string ready = child_.wait_line("READY");
    std::sscanf(ready.c_str(), "READY master=%d server=%d relay=%d", &master_port_, &server_port_, &relay_port_);
  }
  bool ready() const { return master_port_ > 0; }
  std::string master() const { return "127.0.0.1:" + std::to_string(master_port_); }
  // A control line; true once the simulator has taken it.
  bool control(const std::string& line) {
    child_.say(line);
    return !child_.wait_line("OK " + line).empty();
  }
  Child& child() { return child_; }

 private:
  Child child_;
  int master_port_ = 0;
  int server_port_ = 0;
  int relay_port_ = 0;
};

PslKitConfig kit_config(const std::string& master) {
  PslKitConfig c;
  c.bind_ip = "127.0.0.1";
  c.lan_search_port = 0;
  c.master_names = {master};
  return c;
}

// How long a test waits for something another thread or process does.
constexpr std::chrono::milliseconds kWait = std::chrono::seconds(5);

// Sends a distinct text on channels 1..3 from one end and reads it at the other.
void expect_data_flows(PslKit& from, int from_sid, PslKit& to, int to_sid, const std::string& tag) {
  for (int ch = 1; ch <= 3; ++ch) {
    const std::string text = tag + " on channel " + std::to_string(ch);
    ASSERT_EQ(from.PSL_Session_Write(from_sid, reinterpret_cast<const uint8_t*>(text.data()),
                                     static_cast<int>(text.size()), ch),
              static_cast<int>(text.size()));
  }
  for (int ch = 1; ch <= 3; ++ch) {
    uint8_t buffer[200];
    const int n = to.PSL_Session_Read(to_sid, buffer, sizeof buffer, 3000, ch);
    ASSERT_GT(n, 0) << tag << " channel " << ch;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(n)),
              tag + " on channel " + std::to_string(ch));
  }
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class PslServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.ready());
    device = std::make_unique<PslKit>(kit_config(service.master()));
    ASSERT_EQ(device->PSL_Initialize2(0), 0);
    ASSERT_EQ(device->PSL_Device_Login(kUid), 0);
    ASSERT_TRUE(
        testutil::wait_until([&] { return (device->PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
    client = std::make_unique<PslKit>(kit_config(service.master()));
    ASSERT_EQ(client->PSL_Initialize2(0), 0);
    phone = std::make_unique<PslClient>(*client, PslClientConfig{kPhoneUid, "127.0.0.1", device->lan_port()});
  }

  testutil::LogCapture log;
  Service service;
  std::unique_ptr<PslKit> device;
  std::unique_ptr<PslKit> client;
  std::unique_ptr<PslClient> phone;  // the client role on `client`
};

TEST_F(PslServiceTest, ClientConnectsByEveryPathCarriesDataAndClosesFromEitherSide) {
  enum class Path { lan, direct, relay };
  struct Case {
    const char* name;
    Path path;
    bool client_closes;
    uint8_t mode;  // PSL_Session_Check: 0 P2P, 1 relay, 2 LAN (loopback addresses count as LAN)
  };
  const Case cases[] = {
      {"LAN search, client closes", Path::lan, true, 2},
      {"direct through the service, device closes", Path::direct, false, 2},
      {"relay when the direct path is blocked, client closes", Path::relay, true, 1},
      {"relay when the direct path is blocked, device closes", Path::relay, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service.control(c.path == Path::relay ? "block-direct on" : "block-direct off"));
    PslConnectOptions options;
    options.try_lan = c.path == Path::lan;
    options.try_service = c.path != Path::lan;
    const int client_sid = phone->PSL_Connect(kUid, 20000, options);
    ASSERT_GE(client_sid, 0) << psl_error_text(client_sid);
    const int device_sid = device->PSL_Listen(5000);
    ASSERT_GE(device_sid, 0);

    PSL_Session_Info device_info, client_info;
    ASSERT_EQ(device->sessions()->PSL_Session_Check(device_sid, device_info), 0);
    ASSERT_EQ(client->sessions()->PSL_Session_Check(client_sid, client_info), 0);
    EXPECT_EQ(device_info.mode, c.mode);
    EXPECT_EQ(client_info.mode, c.mode);
    EXPECT_EQ(device_info.peer_uid, kPhoneUid);
    EXPECT_EQ(client_info.peer_uid, kUid);
    EXPECT_EQ(device_info.relay_type, c.path == Path::relay ? 1 : 0);

    for (int ch = 1; ch <= 3; ++ch) {
      ASSERT_EQ(device->PSL_Session_Channel_ON(device_sid, ch), 0);
      ASSERT_EQ(client->PSL_Session_Channel_ON(client_sid, ch), 0);
    }
    expect_data_flows(*client, client_sid, *device, device_sid, "phone to gateway");
    expect_data_flows(*device, device_sid, *client, client_sid, "gateway to phone");

    PslKit& closer = c.client_closes ? *client : *device;
    PslKit& other = c.client_closes ? *device : *client;
    const int closer_sid = c.client_closes ? client_sid : device_sid;
    const int other_sid = c.client_closes ? device_sid : client_sid;
    ASSERT_EQ(closer.PSL_Session_Close(closer_sid), 0);
    EXPECT_TRUE(testutil::wait_until(
        [&] { return other.PSL_Check_Session_Status(other_sid) == PSL_ERROR_SESSION_CLOSED_REMOTE; }, kWait));
    other.PSL_Session_Close(other_sid);
  }
  // The service's own messages all came from where the requests went: nothing was taken for a forgery.
  EXPECT_EQ(device->dropped_messages(), 0u);
  EXPECT_EQ(client->dropped_messages(), 0u);
}

TEST_F(PslServiceTest, ConnectingToADeviceThatIsNotLoggedInTimesOut) {
  PslConnectOptions options;
  options.try_lan = false;
  EXPECT_EQ(phone->PSL_Connect("MVGW0000000000000099", 2000, options), PSL_ERROR_TIME_OUT);
}

// A second device with the gateway's UID raises the alarm at the gateway; once it has gone (its TCP
// connection closed, or no login from it for the simulator's duplicate-gone time) the alarm is cleared.
TEST_F(PslServiceTest, MultiLoginAlarmIsRaisedAndClearedWhenTheOtherDeviceGoes) {
  struct Case {
    const char* name;
    bool twin_on_tcp;
    const char* duplicate_gone_ms;  // how soon a silent twin counts as gone
  };
  const Case cases[] = {
      {"twin over TCP: its connection closes", true, "600000"},
      {"twin over UDP: its logins stop", false, "3000"},
  };
  int cleared = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service.control(std::string("duplicate-gone-ms ") + c.duplicate_gone_ms));
    ASSERT_TRUE(service.control(c.twin_on_tcp ? "master-udp off" : "master-udp on"));
    auto twin = std::make_unique<PslKit>(kit_config(service.master()));
    ASSERT_EQ(twin->PSL_Initialize2(0), 0);
    ASSERT_EQ(twin->PSL_Device_Login(kUid), 0);
    EXPECT_EQ(twin->tcp_connected(), c.twin_on_tcp);
    ASSERT_TRUE(testutil::wait_until([&] { return device->multi_login_alarm(); }, kWait));
    EXPECT_EQ(count_of(log.text(), "another device logged in with UID " + kUid), cleared + 1);
    EXPECT_EQ(count_of(log.text(), "multi-login alarm for UID " + kUid + " cleared"), cleared);

    twin.reset();  // the twin goes away
    EXPECT_TRUE(testutil::wait_until([&] { return !device->multi_login_alarm(); }, std::chrono::seconds(10)));
    EXPECT_EQ(count_of(log.text(), "multi-login alarm for UID " + kUid + " cleared"), ++cleared);
  }
}

// A stranger on loopback (sim/p2p-service's psl-forge) sends the logged-in gateway forged server replies
// and a forged knock reply. The gateway's P2P port is learnt as a test against the daemon learns it: from
// the simulator's line of the gateway's first login.
TEST_F(PslServiceTest, ForgedDatagramsFromAStrangerGetNothing) {
  const std::string login = service.child().wait_line("login " + kUid + " from ");
  int port = 0;
  ASSERT_EQ(std::sscanf(login.c_str() + login.rfind(':') + 1, "%d", &port), 1) << login;
  EXPECT_EQ(port, device->udp_port());
  for (const std::string kind : {"banned-login-reply", "login-reply", "knock-reply", "query-reply"}) {
    SCOPED_TRACE(kind);
    const uint64_t dropped = device->dropped_messages();
    Child forge({tool("psl-forge"), "--to", "127.0.0.1:" + std::to_string(port), "--kind", kind, "--uid", kUid});
    ASSERT_FALSE(forge.wait_line("SENT " + kind).empty());
    EXPECT_TRUE(testutil::wait_until([&] { return device->dropped_messages() == dropped + 1; }, kWait));
  }
  EXPECT_EQ(device->PSL_Accept(), PSL_ERROR_TIME_OUT);  // neither banned nor given a session
  EXPECT_NE(device->PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN, 0);
}

TEST_F(PslServiceTest, ClientProcessKilledWithoutClosingIsFoundByTheKeepAlive) {
  // A device whose keep-alive runs by a fake clock: the minute of silence passes at once.
  base::FakeClock clock;
  PslKit gateway(kit_config(service.master()), clock);
  ASSERT_EQ(gateway.PSL_Initialize2(0), 0);
  ASSERT_EQ(gateway.PSL_Device_Login("MVGW0000000000000003"), 0);
  Child phone({tool("psl-client"), "--uid", "MVGW0000000000000003", "--via", "lan", "--bind", "127.0.0.1",
               "--search-to", "127.0.0.1:" + std::to_string(gateway.lan_port())});
  ASSERT_FALSE(phone.wait_line("CONNECTED").empty());
  const int sid = gateway.PSL_Listen(5000);
  ASSERT_GE(sid, 0);
  ASSERT_EQ(gateway.PSL_Session_Channel_ON(sid, 1), 0);
  const std::string hello = "echo me";
  ASSERT_GT(gateway.PSL_Session_Write(sid, reinterpret_cast<const uint8_t*>(hello.data()), 7, 1), 0);
  uint8_t buffer[64];
  ASSERT_EQ(gateway.PSL_Session_Read(sid, buffer, sizeof buffer, 3000, 1), 7);  // the phone echoes

  std::atomic<int> ended{0};
  gateway.sessions()->PSL_Session_Check_ByCallBackFn(sid, [&](int, int status) { ended = status; });
  phone.kill_now();
  for (int s = 0; s < 62 && ended == 0; ++s) {
    clock.advance_ms(1000);
    gateway.wait_task_pass();
  }
  EXPECT_EQ(ended.load(), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
  EXPECT_EQ(gateway.PSL_Check_Session_Status(sid), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
}

// Only TCP gets through from the gateway: the master answers over TCP only and the P2P server takes no
// device message over UDP. The gateway logs in over its TCP connection to the server (NAT type 10), and a
// phone (on UDP) reaches it through the relay, which forwards between the phone's UDP and the gateway's
// TCP connection.
TEST_F(PslServiceTest, DeviceInTcpModeLogsInOverTcpAndIsReachedThroughTheTcpRelay) {
  const std::string uid = "MVGW0000000000000004";
  ASSERT_TRUE(service.control("master-udp off"));
  ASSERT_TRUE(service.control("device-udp off"));
  PslKit gateway(kit_config(service.master()));
  ASSERT_EQ(gateway.PSL_Initialize2(0), 0);
  ASSERT_EQ(gateway.PSL_Device_Login(uid), 0);
  EXPECT_EQ(gateway.PSL_Get_Nat_Type(), static_cast<int>(PSL_NAT_TCP_MODE));
  EXPECT_TRUE(log.contains("querying the masters over TCP"));
  EXPECT_TRUE(gateway.tcp_connected());
  ASSERT_TRUE(
      testutil::wait_until([&] { return (gateway.PSL_Get_Login_Info() & PSL_LOGIN_INFO_LOGGED_IN) != 0; }, kWait));
  EXPECT_FALSE(service.child().wait_line("login(tcp) " + uid).empty());

  // The phone finds the gateway's server through the master over UDP, as phones do.
  ASSERT_TRUE(service.control("master-udp on"));
  PslConnectOptions options;
  options.try_lan = false;
  const int client_sid = phone->PSL_Connect(uid, 20000, options);
  ASSERT_GE(client_sid, 0) << psl_error_text(client_sid);
  const int device_sid = gateway.PSL_Listen(5000);
  ASSERT_GE(device_sid, 0);
  EXPECT_FALSE(service.child().wait_line("relay request of device (tcp) " + uid).empty());

  PSL_Session_Info device_info, client_info;
  ASSERT_EQ(gateway.sessions()->PSL_Session_Check(device_sid, device_info), 0);
  ASSERT_EQ(client->sessions()->PSL_Session_Check(client_sid, client_info), 0);
  EXPECT_EQ(device_info.mode, 1);
  EXPECT_EQ(device_info.relay_type, 2);  // TCP relay
  EXPECT_EQ(client_info.relay_type, 1);  // the phone stays on UDP to the relay
  EXPECT_EQ(device_info.peer_uid, kPhoneUid);

  for (int ch = 1; ch <= 3; ++ch) {
    ASSERT_EQ(gateway.PSL_Session_Channel_ON(device_sid, ch), 0);
    ASSERT_EQ(client->PSL_Session_Channel_ON(client_sid, ch), 0);
  }
  expect_data_flows(*client, client_sid, gateway, device_sid, "phone to gateway");
  expect_data_flows(gateway, device_sid, *client, client_sid, "gateway to phone");

  ASSERT_EQ(client->PSL_Session_Close(client_sid), 0);
  EXPECT_TRUE(testutil::wait_until(
      [&] { return gateway.PSL_Check_Session_Status(device_sid) == PSL_ERROR_SESSION_CLOSED_REMOTE; }, kWait));
  gateway.PSL_Session_Close(device_sid);

  // The server drops the connection: the gateway connects again at once and logs in on the new one, so
  // the next phone reaches it there.
  ASSERT_TRUE(service.control("drop-tcp"));
  EXPECT_TRUE(testutil::wait_until([&] { return log.contains("PSL: TCP connection to 127.0.0.1"); }, kWait));
  ASSERT_TRUE(testutil::wait_until([&] { return gateway.tcp_connected(); }, kWait));
  const int again = phone->PSL_Connect(uid, 20000, options);
  ASSERT_GE(again, 0) << psl_error_text(again);
  const int device_again = gateway.PSL_Listen(5000);
  ASSERT_GE(device_again, 0);
  ASSERT_EQ(gateway.PSL_Session_Channel_ON(device_again, 1), 0);
  ASSERT_EQ(client->PSL_Session_Channel_ON(again, 1), 0);
  const std::string text = "after the reconnect";
  const int length = static_cast<int>(text.size());
  ASSERT_EQ(client->PSL_Session_Write(again, reinterpret_cast<const uint8_t*>(text.data()), length, 1), length);
  uint8_t buffer[64];
  EXPECT_EQ(gateway.PSL_Session_Read(device_again, buffer, sizeof buffer, 3000, 1), length);
  EXPECT_EQ(gateway.dropped_messages(), 0u);
  EXPECT_EQ(client->dropped_messages(), 0u);
}

TEST_F(PslServiceTest, BackupMasterAnswersWhenTheMastersDoNot) {
  ASSERT_TRUE(service.control("silent on"));
  Service backup;
  ASSERT_TRUE(backup.ready());
  PslKitConfig config = kit_config("");
  psl_apply_master_names_setting(config, service.master() + ";" + backup.master());
  PslKit gateway(config);
  ASSERT_EQ(gateway.PSL_Initialize2(0), 0);
  EXPECT_EQ(gateway.PSL_Device_Login("MVGW0000000000000005"), 0);
  EXPECT_TRUE(log.contains("trying the backup masters"));
  EXPECT_FALSE(log.contains("over TCP"));
}

// Without any route off the machine (a network namespace of our own with only loopback), a master
// name that does not resolve gives -41 rather than -2.
TEST(PslServiceLogin, NoRouteGivesNetworkUnreachable) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    PslKitConfig config = kit_config("master.p2p.invalid");
    config.bind_ip = "0.0.0.0";  // loopback is down in the new namespace
    PslKit kit(config);
    if (kit.PSL_Initialize2(0) != 0) _exit(2);
    _exit(kit.PSL_Device_Login(kUid) == PSL_ERROR_NETWORK_UNREACHABLE ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace p2p
