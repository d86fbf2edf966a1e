// What a hostile resident or LAN host can try against the built daemon, and the refusal each attempt gets.
// The daemon runs in a lab with sim/p2p-service and sim/push-relay inside a network namespace of the test's
// own (root only): the gateway is 10.77.0.1, the LAN host 10.77.0.2, and a phone logs in through the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "sim/call_lab.h"
#include "testutil/child_process.h"
#include "testutil/proc_status.h"

namespace {

using namespace std::chrono_literals;
using testutil::CallLab;
using testutil::Child;
using testutil::wait_until;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The HTTP status of a request from the LAN host to the gateway's web service, with curl's extra arguments.
std::string lan_http(const std::string& path, const std::string& args = "") {
  return testutil::output_of("curl -s -m 10 -o /dev/null -w '%{http_code}' --interface " +
                             std::string(testutil::kDoorStationAddress) + " " + args + " 'http://" +
                             testutil::kGatewayAddress + ":8008" + path + "'");
}

// "connected" or "refused": a TCP connection from the LAN host to the gateway's LAN address.
std::string lan_connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, testutil::kDoorStationAddress, &me.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, testutil::kGatewayAddress, &to.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return ok ? "connected" : "refused";
}

class AttackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { namespace_ready_ = testutil::enter_call_namespace(); }

  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    lab_ = std::make_unique<CallLab>();
    ASSERT_EQ(lab_->start(), "");
  }

  static bool namespace_ready_;
  std::unique_ptr<CallLab> lab_;
};

bool AttackTest::namespace_ready_ = false;

// The gateway's P2P UDP port, as its log names it; 0 when not found.
int gateway_p2p_port(const std::string& log) {
  const std::string line = "PSL: UDP socket on port ";
  const size_t at = log.find(line);
  return at == std::string::npos ? 0 : std::atoi(log.c_str() + at + line.size());
}

TEST_F(AttackTest, EveryAttemptIsRefused) {
  // A stranger on the LAN forges what the P2P service would say: a login reply that bans the gateway,
  // and a knock reply that would open a session for a client nobody announced.
  const int p2p_port = gateway_p2p_port(lab_->log());
  ASSERT_GT(p2p_port, 0) << lab_->log();
  const std::string to = std::string(testutil::kGatewayAddress) + ":" + std::to_string(p2p_port);
  std::string forged;
  for (const char* kind : {"banned-login-reply", "knock-reply"}) {
    const host::RunResult r =
        host::run_program({testutil::binary_path("sim/p2p-service/psl-forge"), "--to", to, "--kind", kind, "--uid",
                           testutil::kLabGatewayUid, "--from-ip", testutil::kDoorStationAddress});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    forged += r.output;
  }
  ASSERT_TRUE(wait_until([&] { return contains(lab_->log(), "PSL: dropped message 0x0106 from 10.77.0.2"); }, 5s))
      << forged << lab_->log();

  // A logged-in phone of channel 0 tries the board's other services and another resident's channel.
  std::vector<std::string> args = lab_->phone_args(false);
  args.insert(args.end(), {"--probe-port", "8008", "--probe-port", "55041", "--probe-port", "55049", "--probe-port",
                           "54785", "--probe-port", "20001", "--wait-seconds", "1"});
  const host::RunResult phone = host::run_program(args);
  std::printf("%s", phone.output.c_str());
  ASSERT_TRUE(contains(phone.output, "channel 0")) << phone.output;

  const std::string upload = lab_->lab_path("attack-upload.txt");
  testutil::shell("echo '<script>x</script>' > '" + upload + "'");

  struct Row {
    const char* attack;
    std::function<std::string()> attempt;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {"a phone opens the web service through the tunnel", [&] { return phone.output; }, "probe port 8008: refused"},
      {"a phone opens another channel's SIP-command port", [&] { return phone.output; }, "probe port 55041: refused"},
      {"a phone opens another channel's audio port", [&] { return phone.output; }, "probe port 55049: refused"},
      {"a phone opens another channel's RTSP port", [&] { return phone.output; }, "probe port 54785: refused"},
      {
          "a stranger's login reply bans the gateway",
          [&] { return contains(lab_->log(), "is banned") ? "banned" : phone.output; },
          "logged in as 00000012_1",
      },
      {"a stranger's knock reply opens a session",
       [&] {
         return contains(lab_->log(), "with FORGER00000000000001") ? std::string("session opened") : "no session";
       },
       "no session"},
      {"a LAN host connects to channel 0's SIP-command port", [] { return lan_connect(55040); }, "refused"},
      {"a LAN host asks for a household's login password",
       [] { return lan_http("/api/v1/getLoginPasswd?ID=00000012&SubID=1"); }, "403"},
      {"a LAN host empties the database", [] { return lan_http("/cloud/emptyMobileDB"); }, "403"},
      {"a LAN host replaces a household's password",
       [] { return lan_http("/cloud/InitAddMobile", "--data 'CID=TWN001000001&ID=00000012&Password=x&SubID=1'"); },
       "403"},
      {"a LAN host decrypts with the deployment key", [] { return lan_http("/api/v1/aesDecode?data=AAAA"); }, "403"},
      {
          "a LAN host uploads a file",
          [&] { return lan_http("/upload", "-F 'file=@" + upload + ";filename=x.html'"); },
          "403",
      },
      {"a page of another site drives the API from a resident's browser",
       [] { return lan_http("/api/v1/getVersion", "-H 'Origin: http://evil.example'"); }, "403"},
      {"a LAN host connects to channel 0's video port", [] { return lan_connect(55052); }, "refused"},
      {"a LAN host connects to channel 0's RTSP port", [] { return lan_connect(54784); }, "refused"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.attack);
    const std::string outcome = row.attempt();
    EXPECT_TRUE(contains(outcome, row.refusal)) << outcome;
  }
  // Nothing the refused requests asked for happened.
  const host::RunResult rows_left = host::run_program(
      {"sqlite3", lab_->lab_path("localcms.db"), "SELECT Password FROM system_user WHERE ID='00000012';"});
  EXPECT_EQ(rows_left.output, "secret\n");
  EXPECT_FALSE(std::filesystem::exists(lab_->lab_path("web/file/x.html")));
  EXPECT_TRUE(lab_->daemon_running());
}

// The daemon's log of a whole call (push, one-time login, answer) holds no login password, push token or
// household password.
// A phone that streams reliable-channel data far ahead of what it ever sends in order (52 MB of it, from
// sequence 1 on, never 0) leaves the daemon's resident memory within 16 MiB of what it was: the channel
// keeps what lies within its receive window up to its cap and drops the rest as lost.
TEST_F(AttackTest, FarAheadReliableChannelDataLeavesTheDaemonsMemoryBounded) {
  constexpr long kBoundKiB = 16 * 1024;
  const pid_t daemon = lab_->daemon_pid();
  {
    std::ofstream reset_peak("/proc/" + std::to_string(daemon) + "/clear_refs");
    reset_peak << "5";  // the peak resident size starts again from the current one
  }
  const long before = testutil::proc_status_field(daemon, "VmRSS");
  ASSERT_GT(before, 0);
  const int sessions_ended = lab_->log_count("reliable channel not created");
  Child phone({testutil::binary_path("sim/p2p-service/psl-client"), "--uid", testutil::kLabGatewayUid, "--via",
               "service", "--master", "127.0.0.1:" + std::to_string(lab_->master_port()), "--rct-flood", "1:40000"});
  ASSERT_TRUE(phone.read_until("FLOODED", 60s)) << phone.output();
  EXPECT_TRUE(contains(phone.output(), "FLOODED 40000")) << phone.output();
  // The phone closes its session right behind the flood: once the daemon has seen the close, it has taken
  // every datagram that came before it.
  ASSERT_TRUE(wait_until([&] { return lab_->log_count("reliable channel not created") > sessions_ended; }, 60s))
      << lab_->log();
  const long peak = testutil::proc_status_field(daemon, "VmHWM");
  std::printf("daemon resident %ld KiB before the flood, peak %ld KiB\n", before, peak);
  EXPECT_LT(peak - before, kBoundKiB);
  // The session's threads end with it: the daemon is back within an idle board's thread budget.
  EXPECT_TRUE(
      wait_until([&] { return testutil::proc_status_field(daemon, "Threads") <= testutil::kMaxDaemonThreads; }, 10s))
      << testutil::proc_status_field(daemon, "Threads") << " threads";
  EXPECT_TRUE(lab_->daemon_running());
}

TEST_F(AttackTest, LogsOfACallHoldNoSecrets) {
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  std::unique_ptr<Child> door_station = lab_->door_station_call("phone_hangs_up.xml", "sipp-secrets.log");
  ASSERT_TRUE(wait_until([&] { return contains(lab_->pushes(), "CommunityCall"); }, 15s)) << lab_->log();
  std::vector<std::string> args = lab_->phone_args(true);
  args.insert(args.end(), {"--answer", "--hangup", "--talk-seconds", "1", "--wait-seconds", "20"});
  Child phone(args);
  ASSERT_TRUE(phone.read_until("logged in as 00000012_1 with the one-time call password", 30s)) << phone.output();
  ASSERT_TRUE(phone.read_until("200 OK received for the BYE", 20s)) << phone.output();
  EXPECT_EQ(door_station->wait(20s), 0);

  const std::string push = lab_->pushes();
  const size_t at = push.find("\"LoginPassword\":\"");
  ASSERT_NE(at, std::string::npos) << push;
  const size_t value = at + 17;
  const std::string login_password = push.substr(value, push.find('"', value) - value);
  ASSERT_FALSE(login_password.empty());
  const std::string log = lab_->log();
  for (const std::string& secret :
       {login_password, std::string("fcm-token-12-1"), std::string(testutil::kLabHouseholdPassword)}) {
    EXPECT_FALSE(contains(log, secret)) << secret;
  }
  EXPECT_TRUE(contains(log, "\"LoginPassword\":\"***\"")) << "the push text is still logged, masked";
}

}  // namespace
