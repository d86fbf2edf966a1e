// A channel torn down by the tunnel (heartbeat timeout or lost session) has its sockets handed to the
// running relay, which must close them: the phone's connections through the tunnel end, and none is left
// open. Each test process moves into a network namespace of its own (root only): the relay's ports are fixed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "app/p2p_wiring.h"
#include "child_process.h"
#include "base/clock.h"
#include "core/settings.h"
#include "host/host.h"
#include "relay/relay_service.h"

namespace {

using namespace std::chrono_literals;

using testutil::wait_until;

// The tunnel server's local connection to one of a channel's ports.
class TunnelConnection {
 public:
  explicit TunnelConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TunnelConnection() { close(fd_); }
  bool connected() const { return connected_; }
  // True when the gateway closed the connection (end of stream within limit).
  bool closed_by_gateway(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    return read(fd_, &c, 1) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class P2pTeardownTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    namespace_ready_ =
        unshare(CLONE_NEWNET) == 0 && host::run_program({"ip", "link", "set", "lo", "up"}).exit_status == 0;
  }
  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    core::g_uConfig.set(&core::SettingsData::IP, "127.0.0.1");
    relay_ = std::make_unique<relay::RelayService>(base::system_clock(), core::g_uConfig);
    relay_->start();
    ASSERT_TRUE(wait_until([&] { return relay_->loop_running(); }, 5s));
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }

  static inline bool namespace_ready_ = false;
  std::unique_ptr<relay::RelayService> relay_;
};

TEST_F(P2pTeardownTest, TornDownChannelHasItsConnectionsClosed) {
  const int sid = 5;
  relay::ChannelTable& channels = relay_->channels();
  ASSERT_EQ(channels.login(sid, "00000012_1"), 1);
  TunnelConnection cmd(relay::kSipCmdBasePort + sid);
  TunnelConnection audio(relay::src_audioport[sid]);
  ASSERT_TRUE(cmd.connected() && audio.connected());
  ASSERT_TRUE(wait_until([&] { return channels.entry(sid).p2pclient.active != 0 &&
                                      channels.entry(sid).audio_client.active != 0; }, 5s));

  // What the tunnel's teardown does: log the entry out, then hand the sockets to its hook.
  const relay::ClosedSockets closed = channels.logout(sid);
  ASSERT_GT(closed.sip_cmd_fd, 0);
  ASSERT_GT(closed.audio_fd, 0);
  app::close_channel_sockets(*relay_, closed);

  EXPECT_TRUE(cmd.closed_by_gateway(5s));
  EXPECT_TRUE(audio.closed_by_gateway(5s));
  EXPECT_TRUE(wait_until([&] { return channels.entry(sid).p2pclient.active == 0 &&
                                      channels.entry(sid).audio_client.active == 0; }, 5s));
  EXPECT_TRUE(channels.entry(sid).devid.empty());

  // The channel takes a new phone afterwards.
  ASSERT_EQ(channels.login(sid, "00000013_2"), 1);
  TunnelConnection again(relay::kSipCmdBasePort + sid);
  ASSERT_TRUE(again.connected());
  EXPECT_TRUE(wait_until([&] { return channels.entry(sid).p2pclient.active != 0; }, 5s));
}

}  // namespace
