// The tunnel server against an in-memory transport: the test plays the phone on each session's reliable
// channel and real TCP peers on ephemeral loopback ports play the gateway's local services.
#include "tunnel/tunnel_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fake_transport.h"
#include "testutil.h"
#include "testutil/child_process.h"
#include "testutil/log_capture.h"
#include "testutil/wait.h"

namespace tunnel {
namespace {

using tunneltest::FakeTransport;

// A listening TCP socket on an ephemeral loopback port.
class LocalListener {
 public:
  explicit LocalListener(int receive_buffer = 0) {
    fd_ = testutil::bind_loopback(SOCK_STREAM, port_);
    // Before listen, so that accepted connections start with the small window.
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    listen(fd_, 8);
  }
  ~LocalListener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next accepted connection (-1 after timeout_ms).
  int accept_one(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port nobody listens on.
uint16_t refusing_port() {
  LocalListener l;
  return l.port();  // closed when l goes
}

// Reads until n bytes or end of stream or timeout.
Bytes read_socket(int fd, size_t n, int timeout_ms = 5000) {
  Bytes got;
  uint8_t buf[65536];
  while (got.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) break;
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

Bytes loopback(uint16_t port) { return encode_open_address({0x7F000001, port}); }

class TunnelServerTest : public ::testing::Test {
 protected:
  TunnelServerTest() : server(transport, base::system_clock(), options()) {}
  ~TunnelServerTest() override { server.PeerTunnelServerDeInitialize(); }

  void SetUp() override {
    ASSERT_EQ(server.PeerTunnelServerInitialize(FakeTransport::kSessions), 0);
    server.PeerTunnelServer_GetSessionInfo(
        [this](const TunnelSessionInfo&, const char*) {
          ++callbacks;
          return accept_sessions ? 0 : -1;
        },
        "arg");
    ASSERT_EQ(server.PeerTunnelServer_Start("GATEWAYUID"), 0);
  }

  // A phone session through the open handshake; returns the SID and the reply.
  std::pair<int, std::optional<OpenReply>> open_session(const std::string& auth = "user") {
    const int sid = transport.connect_phone();
    transport.phone_send(sid, encode_open_request(kTunnelVersion, Bytes(auth.begin(), auth.end())));
    auto m = transport.phone_read(sid);
    if (!m) return {sid, std::nullopt};
    return {sid, parse_open_reply(tunnel_message(m->type, m->index, m->payload))};
  }

  int accepted_session() {
    auto [sid, reply] = open_session();
    EXPECT_TRUE(reply && reply->accepted);
    return sid;
  }

  // Sets the session's buffer marks from high_mark and has the phone open connection `index` to a local
  // peer with a small receive window, so that data waits in the connection's buffer. The peer's socket,
  // or -1.
  int open_to_slow_peer(int sid, uint8_t index, int high_mark) {
    if (server.PeerTunnel_SetBufSize(sid, high_mark) != 0) return -1;
    LocalListener local(4096);
    transport.phone_send(sid, TUNNEL_MSG_OPEN, index, loopback(local.port()));
    return local.accept_one();
  }

  TunnelServerOptions options() {
    TunnelServerOptions o{10, false, nullptr};
    o.may_open_port = [this](int, uint16_t port) { return port != refused_port.load(); };
    return o;
  }

  // A connection to the direct-TCP probe port.
  int probe_connection() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.accept_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Sends a probe value over TCP; the answer (empty when the server closed without one).
  Bytes probe_tcp(uint32_t value) {
    const int fd = probe_connection();
    uint8_t v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(value >> (8 * i));
    send(fd, v, 4, 0);
    const Bytes got = read_socket(fd, 4);
    close(fd);
    return got;
  }
  // The probe answer announced to session sid for value.
  uint32_t announced_probe(int sid, uint32_t value) {
    transport.phone_send(sid, TUNNEL_MSG_PROBE, 0, encode_probe({value, 3, 3}));
    auto m = transport.phone_read_type(sid, {TUNNEL_MSG_PROBE_REPLY});
    EXPECT_TRUE(m);
    const auto reply = m ? parse_probe(m->payload) : std::nullopt;
    return reply ? reply->value : 0;
  }

  FakeTransport transport;
  std::atomic<int> refused_port{-1};  // a loopback port the gateway keeps this phone from
  TunnelServer server;
  std::atomic<bool> accept_sessions{true};
  std::atomic<int> callbacks{0};
};

TEST_F(TunnelServerTest, ApiErrorCodes) {
  EXPECT_EQ(server.PeerTunnelServerInitialize(8), TUNNEL_ER_ALREADY_INITIALIZED);
  EXPECT_EQ(server.PeerTunnelServer_Disconnect(-1), TUNNEL_ER_INVALID_ARG);
  EXPECT_EQ(server.PeerTunnelServer_Disconnect(8), TUNNEL_ER_INVALID_ARG);
  EXPECT_EQ(server.PeerTunnelServer_Disconnect(3), TUNNEL_ER_SESSION_NOT_ACTIVE);
  EXPECT_EQ(server.PeerTunnel_SetBufSize(3, 1000), TUNNEL_ER_SESSION_NOT_ACTIVE);
  EXPECT_EQ(server.PeerTunnel_SetBufSize(0, 0), TUNNEL_ER_INVALID_ARG);
  EXPECT_EQ(server.PeerTunnel_LastIOTime(9), TUNNEL_ER_INVALID_ARG);
  EXPECT_NE(server.accept_port(), 0);
  transport.set_login_result(-10);
  EXPECT_EQ(server.PeerTunnelServer_Start("BAD"), TUNNEL_ER_INVALID_UID);
  transport.set_login_result(-41);
  EXPECT_EQ(server.PeerTunnelServer_Start("GATEWAYUID"), -41);
  EXPECT_EQ(transport.logins().size(), 3u);  // every start logs in again

  const int sid = accepted_session();
  EXPECT_EQ(server.PeerTunnel_SetBufSize(sid, 1000), 0);
  EXPECT_EQ(server.high_mark(sid), 1000u);
  EXPECT_EQ(server.low_mark(sid), 800u);
  EXPECT_EQ(server.PeerTunnelServer_Disconnect(sid), 0);
  EXPECT_TRUE(transport.wait_closed(sid));

  server.PeerTunnelServer_Stop();
  EXPECT_EQ(server.PeerTunnelServer_Disconnect(0), TUNNEL_ER_NOT_RUNNING);
}

TEST_F(TunnelServerTest, HandshakeAnswersWithTheCallbackResult) {
  auto [sid, reply] = open_session();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->accepted);
  EXPECT_EQ(reply->result, 0);
  EXPECT_TRUE(server.session_active(sid));
  EXPECT_EQ(transport.urgent_count(sid, TUNNEL_MSG_ACCEPTED), 1);
}

TEST_F(TunnelServerTest, MessagesRightBehindTheOpenRequestAreKept) {
  LocalListener local;
  const int sid = transport.connect_phone();
  Bytes both = encode_open_request(kTunnelVersion, Bytes{'u'});
  const Bytes open = tunnel_message(TUNNEL_MSG_OPEN, 1, loopback(local.port()));
  both.insert(both.end(), open.begin(), open.end());
  transport.phone_send(sid, both);  // arrives in one piece
  auto m = transport.phone_read(sid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, TUNNEL_MSG_ACCEPTED);
  const int peer = local.accept_one();
  EXPECT_GE(peer, 0);
  if (peer >= 0) close(peer);
}

TEST_F(TunnelServerTest, RejectedSessionGetsNineAndIsClosed) {
  accept_sessions = false;
  auto [sid, reply] = open_session();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->accepted);
  EXPECT_EQ(reply->result, -1);
  EXPECT_TRUE(transport.wait_closed(sid));
  EXPECT_FALSE(server.session_active(sid));
  // Nothing is opened on it.
  LocalListener local;
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 1, loopback(local.port()));
  EXPECT_EQ(local.accept_one(300), -1);
}

TEST_F(TunnelServerTest, DeInitialisingEndsASessionStillWaitingForItsOpenRequest) {
  const int sid = transport.connect_phone();  // never sends its open request
  for (int i = 0; i < 200 && !server.session_active(sid); ++i) usleep(5000);
  ASSERT_TRUE(server.session_active(sid));
  EXPECT_EQ(server.PeerTunnelServerDeInitialize(), 0);  // does not wait out the set-up time
  EXPECT_TRUE(transport.wait_closed(sid, 0));
}

// A server on a fake clock that accepts every session, with at most two set-ups in progress from one
// address and three in all.
struct SetupServer {
  SetupServer() : server(transport, clock, options()) {
    EXPECT_EQ(server.PeerTunnelServerInitialize(FakeTransport::kSessions), 0);
    server.PeerTunnelServer_GetSessionInfo(
        [this](const TunnelSessionInfo&, const char*) {
          ++callbacks;
          return 0;
        },
        nullptr);
    EXPECT_EQ(server.PeerTunnelServer_Start("GATEWAYUID"), 0);
  }
  ~SetupServer() { server.PeerTunnelServerDeInitialize(); }
  static TunnelServerOptions options() {
    TunnelServerOptions o{10, false, nullptr};
    o.max_setups_per_address = 2;
    o.max_setups = 3;
    return o;
  }
  // A phone from remote_ip whose session the server has taken up or refused; its SID, or -1 when refused.
  int connect(const std::string& remote_ip) {
    const int sid = transport.connect_phone(remote_ip);
    EXPECT_TRUE(testutil::wait_until([&] { return server.session_active(sid) || transport.closes(sid) > 0; },
                                     std::chrono::seconds(5)));
    return transport.closes(sid) > 0 ? -1 : sid;
  }
  bool opens(int sid) {
    transport.phone_send(sid, encode_open_request(kTunnelVersion, Bytes{'u'}));
    auto m = transport.phone_read(sid);
    const auto reply = m ? parse_open_reply(tunnel_message(m->type, m->index, m->payload)) : std::nullopt;
    return reply && reply->accepted;
  }
  base::FakeClock clock;
  FakeTransport transport;
  TunnelServer server;
  std::atomic<int> callbacks{0};
};

// Sessions waiting for their open request are capped per remote address and in all; one beyond is closed
// at once, and a set-up that ends gives its place back.
TEST(TunnelSetup, SetUpsInProgressAreCappedPerAddressAndInAll) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::vector<bool> refused;
  };
  const Case cases[] = {
      {"third from one address", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}, {false, false, true}},
      {"fourth in all", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, {false, false, false, true}},
      {"within both", {"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {false, false, false}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    SetupServer s;
    std::vector<int> kept;
    for (size_t i = 0; i < t.addresses.size(); ++i) {
      testutil::LogCapture log;
      const int sid = s.connect(t.addresses[i]);
      EXPECT_EQ(sid < 0, t.refused[i]) << i;
      EXPECT_EQ(log.contains("set-up from " + t.addresses[i] + " refused"), t.refused[i]) << i;
      if (sid >= 0) kept.push_back(sid);
    }
    // The first set-up ends with its open request: the last address gets a place again.
    ASSERT_TRUE(s.opens(kept.front()));
    const int again = s.connect(t.addresses.back());
    ASSERT_GE(again, 0);
    EXPECT_TRUE(s.opens(again));
  }
}

// A session whose open request has not come by the end of its set-up time is closed unseen by the
// callback, and gives its place back.
TEST(TunnelSetup, SetUpEndsAtItsDeadline) {
  struct Case {
    const char* name;
    int64_t wait_ms;
    bool expires;
  };
  const Case cases[] = {
      {"open request just in time", kSessionSetupTimeoutMs - 1, false},
      {"open request too late", kSessionSetupTimeoutMs, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    SetupServer s;
    const int sid = s.connect("10.0.0.1");
    ASSERT_GE(sid, 0);
    ASSERT_GE(s.connect("10.0.0.1"), 0);  // the address's second place
    s.clock.advance_ms(t.wait_ms);
    if (t.expires) {
      EXPECT_TRUE(s.transport.wait_closed(sid));
      EXPECT_EQ(s.callbacks, 0);
      EXPECT_GE(s.connect("10.0.0.1"), 0);  // its place is free again
    } else {
      EXPECT_TRUE(s.opens(sid));
      EXPECT_EQ(s.callbacks, 1);
    }
  }
}

TEST_F(TunnelServerTest, SessionWithoutCallbackIsRejected) {
  server.PeerTunnelServer_GetSessionInfo(nullptr, nullptr);
  auto [sid, reply] = open_session();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->accepted);
  EXPECT_EQ(callbacks, 0);
}

TEST_F(TunnelServerTest, OpenToARefusingAddressAnswersCloseWithTheSameIndex) {
  const int sid = accepted_session();
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 37, loopback(refusing_port()));
  auto m = transport.phone_read(sid);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, TUNNEL_MSG_CLOSE);
  EXPECT_EQ(m->index, 37);
}

TEST_F(TunnelServerTest, OpenToANonLoopbackAddressIsRefused) {
  const int sid = accepted_session();
  // 192.0.2.1 (documentation range) would hang a real connect: only the refusal answers at once.
  const struct {
    uint32_t ip;
    uint8_t index;
  } cases[] = {{0xC0000201, 5}, {0xC0A8010A, 6}, {0x00000000, 7}};
  for (const auto& c : cases) {
    transport.phone_send(sid, TUNNEL_MSG_OPEN, c.index, encode_open_address({c.ip, 80}));
    auto m = transport.phone_read(sid, 2000);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, TUNNEL_MSG_CLOSE);
    EXPECT_EQ(m->index, c.index);
  }
}

TEST_F(TunnelServerTest, OpenToAPortOfAnotherPhoneIsRefusedWithoutConnecting) {
  const int sid = accepted_session();
  LocalListener local;
  refused_port = local.port();
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 3, loopback(local.port()));
  auto m = transport.phone_read(sid, 2000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, TUNNEL_MSG_CLOSE);
  EXPECT_EQ(m->index, 3);
  EXPECT_LT(local.accept_one(300), 0) << "the refused port was connected to";
}

TEST_F(TunnelServerTest, PhoneIgnoringThePauseHasItsConnectionClosed) {
  const int sid = accepted_session();
  const int peer = open_to_slow_peer(sid, 6, 64 * 1024);  // never reads
  ASSERT_GE(peer, 0);
  const Bytes chunk(8192, 0x44);
  // The kernel's send buffer towards the local peer takes a few MiB before the tunnel's own backlog grows.
  for (int i = 0; i < 4096 && server.connection_state(sid, 6) == 1; ++i) {
    transport.phone_send(sid, TUNNEL_MSG_DATA, 6, chunk);
    if (i % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto closed = transport.phone_read_type(sid, {TUNNEL_MSG_CLOSE});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->index, 6);
  EXPECT_EQ(server.connection_state(sid, 6), 2);
  EXPECT_GE(transport.urgent_count(sid, TUNNEL_MSG_PAUSE), 1);  // it had been asked to pause first
  close(peer);
}

// A phone reads the pause only after the data queued ahead of it, so one that obeys may overshoot the
// bound once; its connection stays, and everything reaches the local peer.
TEST_F(TunnelServerTest, PhoneOvershootingTheBoundOnceKeepsItsConnection) {
  const int sid = accepted_session();
  const int peer = open_to_slow_peer(sid, 5, 64 * 1024);  // reads only later
  ASSERT_GE(peer, 0);
  // Past the bound (twice 64 KiB plus 4 MiB) even after the kernel's buffers took their share.
  constexpr size_t kTotal = 12u << 20;
  const Bytes chunk(8192, 0x45);
  for (size_t sent = 0; sent < kTotal; sent += chunk.size()) transport.phone_send(sid, TUNNEL_MSG_DATA, 5, chunk);
  ASSERT_TRUE(transport.wait_taken(sid, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // longer than the grace, with nothing sent
  EXPECT_EQ(server.connection_state(sid, 5), 1);
  EXPECT_EQ(read_socket(peer, kTotal, 20000).size(), kTotal);
  EXPECT_FALSE(transport.phone_read_type(sid, {TUNNEL_MSG_CLOSE}, 200));
  close(peer);
}

TEST_F(TunnelServerTest, BytesFlowBothWays) {
  const int sid = accepted_session();
  LocalListener local;
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 9, loopback(local.port()));
  const int peer = local.accept_one();
  ASSERT_GE(peer, 0);
  const Bytes up(20000, 0x5A);
  for (size_t at = 0; at < up.size(); at += 8192) {
    transport.phone_send(
        sid, TUNNEL_MSG_DATA, 9,
        Bytes(up.begin() + static_cast<long>(at), up.begin() + static_cast<long>(std::min(at + 8192, up.size()))));
  }
  EXPECT_EQ(read_socket(peer, up.size()), up);
  const std::string down = "hello phone";
  ASSERT_EQ(send(peer, down.data(), down.size(), 0), static_cast<ssize_t>(down.size()));
  auto m = transport.phone_read_type(sid, {TUNNEL_MSG_DATA});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 9);
  EXPECT_EQ(std::string(m->payload.begin(), m->payload.end()), down);
  EXPECT_GT(server.PeerTunnel_LastIOTime(sid), 0);
  close(peer);
}

TEST_F(TunnelServerTest, SecondOpenForAnOpenIndexClosesTheOldConnection) {
  const int sid = accepted_session();
  LocalListener local;
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 4, loopback(local.port()));
  const int first = local.accept_one();
  ASSERT_GE(first, 0);
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 4, loopback(local.port()));
  const int second = local.accept_one();
  ASSERT_GE(second, 0);
  EXPECT_TRUE(read_socket(first, 1).empty());  // end of stream: the old connection was closed
  transport.phone_send(sid, TUNNEL_MSG_DATA, 4, Bytes{'x', 'y'});
  EXPECT_EQ(read_socket(second, 2), (Bytes{'x', 'y'}));
  close(first);
  close(second);
}

TEST_F(TunnelServerTest, PauseAndResumeAreEachSentOnceAcrossTheMarks) {
  const int sid = accepted_session();
  const int peer = open_to_slow_peer(sid, 2, 64 * 1024);
  ASSERT_GE(peer, 0);
  // The phone sends until it is told to pause, as its side of the tunnel does: one chunk at a time, each
  // taken by the gateway before the next, so that it stops right after the pause.
  const Bytes chunk(8192, 0x33);
  size_t total = 0;
  for (int i = 0; i < 1024 && transport.urgent_count(sid, TUNNEL_MSG_PAUSE) == 0; ++i) {
    transport.phone_send(sid, TUNNEL_MSG_DATA, 2, chunk);
    total += chunk.size();
    ASSERT_TRUE(transport.wait_taken(sid));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto pause = transport.phone_read_type(sid, {TUNNEL_MSG_PAUSE, TUNNEL_MSG_RESUME});
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->type, TUNNEL_MSG_PAUSE);
  EXPECT_EQ(pause->index, 2);
  // The local peer now reads everything: the backlog falls below the low mark once.
  EXPECT_EQ(read_socket(peer, total, 20000).size(), total);
  auto resume = transport.phone_read_type(sid, {TUNNEL_MSG_PAUSE, TUNNEL_MSG_RESUME});
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->type, TUNNEL_MSG_RESUME);
  EXPECT_FALSE(transport.phone_read_type(sid, {TUNNEL_MSG_PAUSE, TUNNEL_MSG_RESUME}, 300));
  EXPECT_EQ(transport.urgent_count(sid, TUNNEL_MSG_PAUSE), 1);
  EXPECT_EQ(transport.urgent_count(sid, TUNNEL_MSG_RESUME), 1);
  close(peer);
}

// The session handler and the sender thread both apply the pause rule. A pause decided by one must
// never reach the phone after a resume decided later by the other: the phone would wait for good.
TEST_F(TunnelServerTest, PhoneThatObeysPausesIsNeverLeftPaused) {
  const int sid = accepted_session();
  const int peer = open_to_slow_peer(sid, 3, 32 * 1024);
  ASSERT_GE(peer, 0);
  constexpr size_t kTotal = 16u << 20;
  std::atomic<size_t> received{0};
  std::atomic<int> pauses{0};
  std::thread reader([&] {
    // The local peer starts reading once the phone was first paused, and stops again half way until the
    // phone is paused a second time, so the pause and its resume are crossed at least twice.
    testutil::wait_until([&] { return pauses > 0; }, std::chrono::seconds(20));
    uint8_t buf[4096];
    bool stopped_half_way = false;
    while (received < kTotal) {
      if (!stopped_half_way && received >= kTotal / 2) {
        stopped_half_way = true;
        testutil::wait_until([&] { return pauses > 1; }, std::chrono::seconds(20));
      }
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) break;
      const ssize_t r = recv(peer, buf, sizeof buf, 0);
      if (r <= 0) break;
      received += static_cast<size_t>(r);
    }
  });
  bool paused = false;
  bool one_more = false;
  auto take_message = [&](int timeout_ms) {
    auto m = transport.phone_read(sid, timeout_ms);
    if (!m) return false;
    if (m->type == TUNNEL_MSG_PAUSE) {
      paused = true;
      ++pauses;
    }
    if (m->type == TUNNEL_MSG_RESUME) paused = one_more = false;
    if (m->type == TUNNEL_MSG_ONE_MORE) one_more = true;
    return true;
  };
  const Bytes chunk(8192, 0x21);
  size_t sent = 0;
  while (sent < kTotal) {
    while (take_message(0)) {
    }
    if (paused && !one_more) {
      if (!take_message(5000)) break;  // paused, and nothing more comes
      continue;
    }
    one_more = false;
    transport.phone_send(sid, TUNNEL_MSG_DATA, 3, chunk);
    sent += chunk.size();
  }
  EXPECT_EQ(sent, kTotal) << "the phone was left paused after " << pauses.load() << " pauses";
  if (sent < kTotal) shutdown(peer, SHUT_RDWR);
  reader.join();
  EXPECT_EQ(received.load(), sent);
  EXPECT_GT(pauses.load(), 1);
  close(peer);
}

// A phone whose send queue is full must not hold up another phone's data: the close the shared sender
// thread finds for it (its local peer reset the connection after ending its stream) is written by that
// phone's own session, and the other phone's buffered data still reaches its local peer.
TEST_F(TunnelServerTest, FullSendQueueOfOnePhoneDoesNotStallAnother) {
  constexpr size_t kBuffered = 6u << 20;  // more than the kernel takes towards a peer that does not read
  const int stuck_sid = accepted_session();
  const int other_sid = accepted_session();
  const int stuck_peer = open_to_slow_peer(stuck_sid, 1, 8 << 20);
  const int other_peer = open_to_slow_peer(other_sid, 2, 8 << 20);
  ASSERT_GE(stuck_peer, 0);
  ASSERT_GE(other_peer, 0);
  const Bytes chunk(8192, 0x5C);
  for (size_t sent = 0; sent < kBuffered; sent += chunk.size()) {
    transport.phone_send(stuck_sid, TUNNEL_MSG_DATA, 1, chunk);
    transport.phone_send(other_sid, TUNNEL_MSG_DATA, 2, chunk);
  }
  ASSERT_TRUE(transport.wait_taken(stuck_sid, 10000));
  ASSERT_TRUE(transport.wait_taken(other_sid, 10000));

  // The stuck phone's queue is full: its end of stream message waits in the read-socket thread ...
  transport.hold_writes(stuck_sid, true);
  shutdown(stuck_peer, SHUT_WR);
  ASSERT_TRUE(transport.wait_blocked_writes(stuck_sid, 1));
  // ... and its peer then resets the connection, which the sender thread finds on its next pass.
  const linger reset{1, 0};
  setsockopt(stuck_peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(stuck_peer);

  EXPECT_EQ(read_socket(other_peer, kBuffered, 10000).size(), kBuffered);

  // Once the stuck phone's queue drains, its close still comes.
  transport.hold_writes(stuck_sid, false);
  auto closed = transport.phone_read_type(stuck_sid, {TUNNEL_MSG_CLOSE});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->index, 1);
  EXPECT_EQ(server.connection_state(stuck_sid, 1), 2);
  close(other_peer);
}

// A phone that closes a connection right after its last data: the local peer still gets every byte, then
// end of stream, whether the bytes fit the socket at once or had to wait in the connection's buffer, and
// nothing is sent back for the index the phone has already closed.
TEST_F(TunnelServerTest, DataBeforeThePhonesCloseReachesTheLocalPeer) {
  struct Case {
    const char* name;
    size_t bytes;
    bool peer_sends_late;  // the local peer sends after the close; the server never reads it
  };
  const Case cases[] = {
      {"a request in the same channel read as the close", 3, false},
      {"more than the local socket takes at once", 6u << 20, false},
      {"the local peer still sends after the phone closed", 6u << 20, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int sid = accepted_session();
    const int peer = open_to_slow_peer(sid, 9, 8 << 20);
    ASSERT_GE(peer, 0);
    // The data messages and the close go in one piece, so the server reads them together.
    Bytes burst;
    Bytes data(std::min<size_t>(k.bytes, kTunnelMaxData), 0x61);
    for (size_t sent = 0; sent < k.bytes; sent += data.size()) {
      data.resize(std::min(data.size(), k.bytes - sent));
      const Bytes m = tunnel_message(TUNNEL_MSG_DATA, 9, data);
      burst.insert(burst.end(), m.begin(), m.end());
    }
    const Bytes close_message = tunnel_message(TUNNEL_MSG_CLOSE, 9);
    burst.insert(burst.end(), close_message.begin(), close_message.end());
    transport.phone_send(sid, burst);
    ASSERT_TRUE(transport.wait_taken(sid, 10000));
    if (k.peer_sends_late) {
      ASSERT_EQ(send(peer, "late", 4, 0), 4);
    }
    EXPECT_EQ(read_socket(peer, k.bytes + 1, 10000).size(), k.bytes);  // every byte, then end of stream
    EXPECT_TRUE(testutil::wait_until([&] { return server.connection_state(sid, 9) == 2; }, std::chrono::seconds(5)));
    EXPECT_FALSE(transport.phone_read_type(sid, {TUNNEL_MSG_CLOSE, TUNNEL_MSG_FINISHED, TUNNEL_MSG_PAUSE}, 200));
    close(peer);
  }
}

TEST_F(TunnelServerTest, PhoneHalfCloseThenLocalEndReleasesTheSlot) {
  const int sid = accepted_session();
  LocalListener local;
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 11, loopback(local.port()));
  const int peer = local.accept_one();
  ASSERT_GE(peer, 0);
  transport.phone_send(sid, TUNNEL_MSG_DATA, 11, Bytes{'r', 'e', 'q'});
  transport.phone_send(sid, TUNNEL_MSG_FINISHED, 11);
  // The local end gets the data, then end of stream (the server shut its sending side) ...
  EXPECT_EQ(read_socket(peer, 3), (Bytes{'r', 'e', 'q'}));
  uint8_t byte;
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
  EXPECT_EQ(server.connection_state(sid, 11), 1);  // still open: the answer may still come
  // ... while its answer still reaches the phone; its own end of stream then releases the slot.
  ASSERT_EQ(send(peer, "ans", 3, 0), 3);
  close(peer);
  auto data = transport.phone_read_type(sid, {TUNNEL_MSG_DATA});
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "ans");
  auto end = transport.phone_read_type(sid, {TUNNEL_MSG_CLOSE, TUNNEL_MSG_FINISHED});
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, TUNNEL_MSG_CLOSE);
  EXPECT_EQ(end->index, 11);
  EXPECT_EQ(server.connection_state(sid, 11), 2);
}

TEST_F(TunnelServerTest, LocalEndOfStreamIsAnnouncedAsHalfClose) {
  const int sid = accepted_session();
  LocalListener local;
  transport.phone_send(sid, TUNNEL_MSG_OPEN, 12, loopback(local.port()));
  const int peer = local.accept_one();
  ASSERT_GE(peer, 0);
  shutdown(peer, SHUT_WR);
  auto m = transport.phone_read_type(sid, {TUNNEL_MSG_FINISHED, TUNNEL_MSG_CLOSE});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, TUNNEL_MSG_FINISHED);
  EXPECT_EQ(server.connection_state(sid, 12), 1);  // the phone may still send
  transport.phone_send(sid, TUNNEL_MSG_DATA, 12, Bytes{'z'});
  EXPECT_EQ(read_socket(peer, 1), Bytes{'z'});
  transport.phone_send(sid, TUNNEL_MSG_CLOSE, 12);
  for (int i = 0; i < 100 && server.connection_state(sid, 12) != 2; ++i) usleep(10000);
  EXPECT_EQ(server.connection_state(sid, 12), 2);
  close(peer);
}

TEST_F(TunnelServerTest, SessionEndIsReportedOnce) {
  std::mutex m;
  std::vector<std::pair<int, int>> reports;
  server.PeerTunnelServer_GetStatus(
      [&](int code, int sid, const char*) {
        std::lock_guard lock(m);
        reports.emplace_back(code, sid);
      },
      nullptr);
  const struct {
    const char* name;
    std::function<void(int sid)> end;
  } cases[] = {
      {"session lost (twice)",
       [this](int sid) {
         transport.lose_session(sid);
         transport.lose_session(sid);
       }},
      {"the phone aborts the channel", [this](int sid) { transport.phone_aborts_channel(sid); }},
  };
  std::vector<std::pair<int, int>> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int sid = accepted_session();
    c.end(sid);
    EXPECT_TRUE(transport.wait_closed(sid));
    expected.emplace_back(static_cast<int>(TUNNEL_ER_DISCONNECTED), sid);
  }
  server.PeerTunnelServerDeInitialize();  // joins the report tasks
  std::lock_guard lock(m);
  EXPECT_EQ(reports, expected);
}

TEST_F(TunnelServerTest, DirectTcpProbeAnswersOnlyMatchingRequests) {
  const int sid = accepted_session();
  transport.phone_send(sid, TUNNEL_MSG_PROBE, 0, encode_probe({0x11111111, 1, 2}));  // unequal: no answer
  transport.phone_send(sid, TUNNEL_MSG_PROBE, 0, encode_probe({0x50000000, 3, 3}));
  auto m = transport.phone_read(sid);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->type, TUNNEL_MSG_PROBE_REPLY);
  const auto reply = parse_probe(m->payload);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, probe_answer(0x50000000));
  EXPECT_EQ(reply->a, 0);
  EXPECT_EQ(reply->b, server.accept_port());

  EXPECT_TRUE(probe_tcp(12345).empty());  // no such entry: closed without an answer
  const Bytes answer = probe_tcp(reply->value);
  ASSERT_EQ(answer.size(), 4u);
  const uint32_t value = answer[0] | (answer[1] << 8) | (answer[2] << 16) | (static_cast<uint32_t>(answer[3]) << 24);
  EXPECT_EQ(value, probe_answer(reply->value));
  EXPECT_TRUE(probe_tcp(reply->value).empty());  // the entry was used up
}

TEST_F(TunnelServerTest, ProbePlacesDoNotStayTaken) {
  // An answer the phone never collected goes with its session.
  const int sid = accepted_session();
  const uint32_t value = announced_probe(sid, 0x60000000);
  transport.lose_session(sid);
  ASSERT_TRUE(transport.wait_closed(sid));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the session thread's end
  EXPECT_TRUE(probe_tcp(value).empty());
  // A connection that never sends its value is closed after a few seconds.
  const int idle = probe_connection();
  EXPECT_TRUE(read_socket(idle, 1, 10000).empty());
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 0), 1);
  uint8_t byte;
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);  // end of stream, not a time-out
  close(idle);
}

}  // namespace
}  // namespace tunnel
