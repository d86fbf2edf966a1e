// sim/phone against the built daemon in a lab directory, with sim/p2p-service as the P2P service: the
// resident's phone logs in with its household password from the community database, is told its
// channel and has its heartbeat answered. The test process moves into a network namespace of its own
// (root only), so the daemon's fixed ports never meet another test's.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "integration/daemon.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kGatewayUid = "MVGW0000000000000002";

std::string binary(const std::string& relative) { return std::string(MIREVALE_BINARY_DIR) + "/" + relative; }

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// sim/p2p-service on ports the system chooses; its master port is read from its first line.
class P2pService {
 public:
  P2pService() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const std::string path = binary("sim/p2p-service/p2p-service");
      execl(path.c_str(), "p2p-service", "--master-port", "0", "--server-port", "0", "--relay-port", "0", "--quiet",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    const auto end = Steady::now() + 5s;
    while (Steady::now() < end && line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      char c;
      if (poll(&p, 1, 50) > 0 && read(out[0], &c, 1) == 1) line += c;
    }
    close(out[0]);
    int port = 0;
    if (std::sscanf(line.c_str(), "READY master=%d", &port) == 1) master_port = port;
  }
  ~P2pService() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int master_port = 0;

 private:
  pid_t pid_ = -1;
};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PhoneDaemon, PhoneLogsInToTheDaemonWithItsHouseholdPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  ASSERT_EQ(unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(host::run_program({"ip", "link", "set", "lo", "up"}).exit_status, 0);

  P2pService service;
  ASSERT_GT(service.master_port, 0);
  testutil::TempDir lab;
  testutil::Daemon daemon(lab);
  ASSERT_TRUE(daemon.prepare());
  std::string ini = lab.read("default.ini");
  ini = replaced(ini, "MasterNames=127.0.0.1\n", "MasterNames=127.0.0.1:" + std::to_string(service.master_port) + "\n");
  ini = replaced(ini, "[System]\n", std::string("[System]\nUID=") + kGatewayUid + "\n");
  lab.write("default.ini", ini);

  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_for_file("localcms.db", 20s)) << daemon.log();
  ASSERT_TRUE(wait_until([&] { return daemon.log().find("PeerTunnelServer_Start Success") != std::string::npos; }, 40s))
      << daemon.log();
  // Household 00000012, phone 1; its login password is the stored one and six hex digits of its time stamp.
  const host::RunResult insert = host::run_program(
      {"sqlite3", lab.file("localcms.db"),
       "INSERT INTO system_user (CID, ID, SubID, Password, TimeStamp) VALUES "
       "('TWN001000001', '00000012', 1, 'secret', '20/06/24 16:00:24.123');"});
  ASSERT_EQ(insert.exit_status, 0);

  struct Case {
    const char* password;
    int exit_status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"secret208518", 0, {"logged in as 00000012_1 with the household password", "channel 0", "heartbeat answered:"}},
      {"secret000000", 1, {"login refused (result -1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const host::RunResult r = host::run_program(
        {binary("sim/phone/phone"), "--gateway-uid", kGatewayUid, "--lan", "--search-to", "127.0.0.1", "--user",
         "00000012_1", "--password", c.password, "--secrets", lab.file("Mirevale.secrets.ini"), "--wait-seconds", "3"});
    std::printf("%s", r.output.c_str());
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
    for (const std::string& line : c.lines) {
      EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
    std::this_thread::sleep_for(3s);  // the gateway closes the PSL session 2 s after its end
  }
  EXPECT_TRUE(daemon.running());
}

}  // namespace
