// The relay running with real sockets against SIPp as the door station and a TCP client as the phone's
// tunnel connections. Each test process moves into a network namespace of its own (root only), so the fixed
// ports never meet another test's: the gateway is 10.77.0.1 and the door station 10.77.0.2 there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "core/settings.h"
#include "host/host.h"
#include "relay/g711.h"
#include "relay/relay_service.h"
#include "relay/tunnel_frame.h"
#include "sim/door_station.h"
#include "testutil.h"
#include "testutil/child_process.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kGateway = "10.77.0.1";
constexpr const char* kDoorStation = "10.77.0.2";
constexpr const char* kUser = "00000012_1";
constexpr const char* kOpenDoor = R"({"action":"AppCmd","data":{"action":"openDoor","data":""}})";

// The real clock moved forward on request, so a 58 s hold can run out without waiting for it.
class OffsetClock : public base::Clock {
 public:
  int64_t wall_ms() const override { return base::system_clock().wall_ms() + offset_.load(); }
  int64_t monotonic_ms() const override { return base::system_clock().monotonic_ms() + offset_.load(); }
  void advance(std::chrono::seconds s) { offset_ += int64_t(s.count()) * 1000; }

 private:
  std::atomic<int64_t> offset_{0};
};

double seconds_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using testutil::wait_until;

// A connection to one of the channel's tunnel ports, as the tunnel server makes it for the phone.
class PhoneConnection {
 public:
  explicit PhoneConnection(int port, const char* from = nullptr, const char* to = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from != nullptr) {
      sockaddr_in me{};
      me.sin_family = AF_INET;
      inet_pton(AF_INET, from, &me.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&me), sizeof me);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, to, &addr.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PhoneConnection() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return connected_; }

  // Reads one whole frame; false on timeout or end of stream.
  bool read_frame(relay::TunnelFrame& frame, std::chrono::milliseconds limit) {
    uint8_t header[relay::kTunnelHeaderSize];
    if (!read_exact(header, sizeof header, limit)) return false;
    relay::TunnelHeader h;
    relay::decode_tunnel_header(header, h);
    if (h.total < relay::kTunnelHeaderSize || h.total > relay::kTunnelFrameMax) return false;
    std::vector<uint8_t> rest(h.total - relay::kTunnelHeaderSize);
    if (!read_exact(rest.data(), rest.size(), limit)) return false;
    frame.type = h.type;
    frame.pad = h.pad;
    frame.payload.assign(rest.begin(), rest.begin() + h.length);
    return true;
  }

  void send_frame(uint8_t type, const std::string& text) {
    std::vector<uint8_t> frame = relay::make_tunnel_frame(type, text, 0);
    ASSERT_EQ(write(fd_, frame.data(), frame.size()), ssize_t(frame.size()));
  }

  void send_bytes(const uint8_t* bytes, size_t size) { ASSERT_EQ(write(fd_, bytes, size), ssize_t(size)); }

  // Writes bytes until all are sent or the gateway has closed the connection.
  void send_all(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += size_t(n);
    }
  }

  // True when the gateway closed the connection (end of stream within limit).
  bool closed_by_peer(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    char c;
    return read(fd_, &c, 1) == 0;
  }

 private:
  bool read_exact(uint8_t* out, size_t size, std::chrono::milliseconds limit) {
    size_t done = 0;
    const auto end = Steady::now() + limit;
    while (done < size) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return false;
      ssize_t n = read(fd_, out + done, size - done);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// SIPp playing the door station from 10.77.0.2:5060 against the gateway's port 5061.
class Sipp {
 public:
  explicit Sipp(const std::string& scenario) {
    const std::string path = std::string(MIREVALE_SOURCE_DIR) + "/tests/relay/sipp/" + scenario;
    log_ = std::string(MIREVALE_BINARY_DIR) + "/relay_sipp_" + scenario + ".log";
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
      }
      int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, 0);
      execlp("sipp", "sipp", "-sf", path.c_str(), "-i", kDoorStation, "-p", "5060", "-s", kUser, "-m", "1", "-timeout",
             "90s", "-nostdin", "-trace_err", "-error_file", (log_ + ".err").c_str(),
             (std::string(kGateway) + ":5061").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Sipp() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status once SIPp ends within limit (0: the call went as the scenario says), else -1.
  int wait(std::chrono::milliseconds limit) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  const std::string& log_path() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// The text of one header line of a SIP message, "\r\n" included; empty when missing.
std::string header_line(const std::string& message, const std::string& name) {
  size_t at = message.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t end = message.find("\n", at + 1);
  return message.substr(at + 1, end - at);
}

// A phone's answer to a request it received through the tunnel.
std::string phone_answer(const std::string& request, const std::string& status, bool with_sdp) {
  std::string to = header_line(request, "To");
  if (to.find(";tag=") == std::string::npos) to.insert(to.find("\r\n"), ";tag=phone1");
  std::string text = "SIP/2.0 " + status + "\r\n" + header_line(request, "Via") + header_line(request, "From") + to +
                     header_line(request, "Call-ID") + header_line(request, "CSeq") +
                     "Contact: <sip:00000012_1@127.0.0.1:5060>\r\nUser-Agent: phone\r\n";
  if (!with_sdp) return text + "Content-Length: 0\r\n\r\n";
  const std::string sdp =
      "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 7078 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9078 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n";
  return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

class RelayIntegrationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { namespace_ready_ = testutil::enter_loopback_namespace(); }

  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    settings_.set(&core::SettingsData::IP, kGateway);
    settings_.set(&core::SettingsData::managerIP, "10.77.0.200");
    relay_ = std::make_unique<relay::RelayService>(clock_, settings_);
    relay_->start();
    ASSERT_TRUE(wait_until([&] { return relay_->loop_running(); }, 5s));
  }

  void TearDown() override {
    if (relay_) relay_->stop();
  }

  // A fresh relay with hooks (they are fixed before the threads start).
  void restart(relay::RelayHooks hooks) {
    relay_->stop();
    relay_ = std::make_unique<relay::RelayService>(clock_, settings_);
    relay_->set_hooks(std::move(hooks));
    relay_->start();
    ASSERT_TRUE(wait_until([&] { return relay_->loop_running(); }, 5s));
  }

  // Waits until the door station's INVITE is held in the INVITE table.
  bool invite_held() {
    return wait_until([&] { return relay_->invites().records().size() == 1; }, 10s);
  }

  // The phone logs in on channel 0 and opens its SIP-command and video connections.
  void phone_logs_in(std::unique_ptr<PhoneConnection>& cmd, std::unique_ptr<PhoneConnection>& video) {
    cmd = std::make_unique<PhoneConnection>(relay::kSipCmdBasePort);
    video = std::make_unique<PhoneConnection>(relay::src_videoport[0]);
    ASSERT_TRUE(cmd->connected() && video->connected());
    ASSERT_TRUE(wait_until(
        [&] {
          relay::ChannelEntry e = relay_->channels().entry(0);
          return e.p2pclient.active == relay::kSipCmdTag && e.video_client.active == relay::kVideoTag;
        },
        5s));
    login_time_ = Steady::now();
    ASSERT_EQ(relay_->channels().login(0, kUser), 1);
  }

  // The held INVITE reaches the phone 2-4 s after its login and again every 2 s until it rings; then the
  // phone answers 200 OK. Returns the INVITE as the phone saw it.
  std::string phone_rings_and_answers(PhoneConnection& cmd) {
    relay::TunnelFrame frame;
    EXPECT_TRUE(cmd.read_frame(frame, 6s));
    const auto first = Steady::now();
    EXPECT_EQ(frame.type, relay::kTunnelSip);
    EXPECT_TRUE(starts_with(frame.payload, "INVITE sip:00000012_1@"));
    const double after_login = seconds_between(login_time_, first);
    EXPECT_GE(after_login, 1.9);
    EXPECT_LE(after_login, 4.5);

    EXPECT_TRUE(cmd.read_frame(frame, 4s));
    EXPECT_TRUE(starts_with(frame.payload, "INVITE "));
    const double repeat = seconds_between(first, Steady::now());
    EXPECT_GE(repeat, 1.5);
    EXPECT_LE(repeat, 2.6);
    const std::string invite = frame.payload;
    EXPECT_NE(invite.find("127.0.0.2"), std::string::npos) << invite;  // the door station as the phone sees it

    cmd.send_frame(relay::kTunnelSip, phone_answer(invite, "180 Ringing", false));
    cmd.send_frame(relay::kTunnelSip, phone_answer(invite, "200 OK", true));
    return invite;
  }

  // RTP from the door station to the channel's LAN video port reaches the phone's video connection.
  void video_reaches_phone(PhoneConnection& video) {
    ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(0).media_mode == 1; }, 5s));
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(relay::def_videoport[0]));
    inet_pton(AF_INET, kGateway, &to.sin_addr);
    std::vector<uint8_t> rtp(200, 0x11);
    rtp[0] = 0x80;
    rtp[1] = 0x80 | 96;  // marker set, the door station's payload type
    rtp[12] = 0x7C;      // FU-A
    rtp[13] = 0x85;      // start of an IDR slice: a key frame
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      rtp[2] = uint8_t(seq >> 8);
      rtp[3] = uint8_t(seq);
      ASSERT_EQ(sendto(udp, rtp.data(), rtp.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                ssize_t(rtp.size()));
    }
    close(udp);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      relay::TunnelFrame frame;
      ASSERT_TRUE(video.read_frame(frame, 3s)) << "video packet " << seq;
      EXPECT_EQ(frame.type, relay::kTunnelJson);
      ASSERT_EQ(frame.payload.size(), rtp.size());
      EXPECT_EQ(uint8_t(frame.payload[1]), 0x80 | 99) << "payload type of the phone, marker kept";
      EXPECT_EQ(uint8_t(frame.payload[3]), seq);
    }
  }

  // Reads SIP frames until one starts with prefix; INVITE frames more than 2.5 s after the 180 fail.
  std::string next_sip_frame(PhoneConnection& cmd, const std::string& prefix, Steady::time_point rang) {
    relay::TunnelFrame frame;
    while (cmd.read_frame(frame, 8s)) {
      if (frame.type != relay::kTunnelSip) continue;
      if (starts_with(frame.payload, "INVITE ")) {
        EXPECT_LE(seconds_between(rang, Steady::now()), 2.5) << "INVITE re-sent after the phone rang";
      }
      if (starts_with(frame.payload, prefix)) return frame.payload;
    }
    ADD_FAILURE() << "no frame starting with " << prefix;
    return "";
  }

  static bool sipp_installed() { return host::run_program({"sipp", "-v"}).exit_status >= 0; }

  // A UDP socket bound to address:port, for the LAN device's side.
  static int bound_udp(const char* address, int port) { return testutil::bound_udp(address, port); }

  // One datagram within limit (empty when none came).
  static std::string receive(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return "";
    char buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : "";
  }

  static void send_to(int fd, const std::string& bytes, const char* address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  static bool namespace_ready_;
  testutil::LogCapture log_;
  OffsetClock clock_;
  core::Settings settings_;
  std::unique_ptr<relay::RelayService> relay_;
  Steady::time_point login_time_;
};

bool RelayIntegrationTest::namespace_ready_ = false;

TEST_F(RelayIntegrationTest, DoorStationCallsPhoneAndHangsUp) {
  if (!sipp_installed()) GTEST_SKIP() << "SIPp is not installed";
  Sipp sipp("door_hangs_up.xml");
  ASSERT_TRUE(invite_held());
  std::unique_ptr<PhoneConnection> cmd, video;
  phone_logs_in(cmd, video);
  phone_rings_and_answers(*cmd);
  const auto rang = Steady::now();
  video_reaches_phone(*video);

  const std::string bye = next_sip_frame(*cmd, "BYE ", rang);
  EXPECT_EQ(relay_->channels().entry(0).media_mode, 0);
  cmd->send_frame(relay::kTunnelSip, phone_answer(bye, "200 OK", false));
  EXPECT_EQ(sipp.wait(15s), 0) << "see " << sipp.log_path();
}

TEST_F(RelayIntegrationTest, DoorStationCallsPhoneAndPhoneHangsUp) {
  if (!sipp_installed()) GTEST_SKIP() << "SIPp is not installed";
  Sipp sipp("phone_hangs_up.xml");
  ASSERT_TRUE(invite_held());
  std::unique_ptr<PhoneConnection> cmd, video;
  phone_logs_in(cmd, video);
  const std::string invite = phone_rings_and_answers(*cmd);
  const auto rang = Steady::now();
  video_reaches_phone(*video);

  // The phone's BYE as its SIP client writes it: it is 127.0.0.1, the door station 127.0.0.2.
  std::string bye = "BYE sip:door1@127.0.0.2:5061 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKphone2\r\n" +
                    header_line(phone_answer(invite, "200 OK", false), "To").replace(0, 2, "From") +
                    header_line(invite, "From").replace(0, 4, "To") + header_line(invite, "Call-ID") +
                    "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
  cmd->send_frame(relay::kTunnelSip, bye);
  const std::string ok = next_sip_frame(*cmd, "SIP/2.0 200", rang);
  EXPECT_NE(ok.find("BYE"), std::string::npos);
  EXPECT_EQ(relay_->channels().entry(0).media_mode, 0);
  EXPECT_EQ(sipp.wait(15s), 0) << "see " << sipp.log_path();
}

TEST_F(RelayIntegrationTest, HeldInviteWithoutPhoneGetsBusyAfterTheHold) {
  if (!sipp_installed()) GTEST_SKIP() << "SIPp is not installed";
  Sipp sipp("busy.xml");
  ASSERT_TRUE(invite_held());
  // 55 s on, and a whole pass (about 57 s after the INVITE): still held.
  clock_.advance(55s);
  std::this_thread::sleep_for(2200ms);
  EXPECT_EQ(relay_->invites().records().size(), 1u);
  // Past 58 s: the next pass (at most 2 s later) answers 486 Busy Here and drops it.
  clock_.advance(1s);
  EXPECT_TRUE(wait_until([&] { return relay_->invites().records().empty(); }, 3s));
  EXPECT_EQ(sipp.wait(5s), 0) << "see " << sipp.log_path();
}

TEST_F(RelayIntegrationTest, CancelOfHeldCallIsAnsweredAndNoBusyFollows) {
  if (!sipp_installed()) GTEST_SKIP() << "SIPp is not installed";
  {
    Sipp sipp("cancel_held.xml");
    EXPECT_EQ(sipp.wait(10s), 0) << "see " << sipp.log_path();
  }
  EXPECT_TRUE(relay_->invites().records().empty());

  // The door station's port stays open: past the hold nothing more arrives there.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(5060);
  inet_pton(AF_INET, kDoorStation, &me.sin_addr);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  clock_.advance(60s);
  pollfd p{udp, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 2500), 0) << "a datagram reached the door station after its CANCEL";
  close(udp);
}

TEST_F(RelayIntegrationTest, PortsAreBoundInTableOrderAndATakenPortLeavesTheRestServed) {
  relay_->stop();
  // Another program holds UDP 5061 without sharing it.
  const int blocker = bound_udp("0.0.0.0", relay::kGatewaySipPort);
  ASSERT_GE(blocker, 0);
  const size_t from = log_.text().size();
  restart({});
  const std::string text = log_.text().substr(from);
  const std::vector<std::string> order = {
      "[UDP]Internal UDP Cmd server listen port:20001\n",
      "[TCP]TCP CMS Client CMD Port listen port:53504\n",
      "[UDP]CMS to Device UDP Cmd server listen port:57600\n",
      "[UDP]Device to Device UDP Cmd server listen port:53506\n",
      "Sip CMD Port bind_udp_socket() failed",
      "[UDP]Lan VDP Cmd listen port:24689\n",
      "[TCP]P2P sip Cmd[0] listen port:55040\n",
      "[TCP]P2P sip Cmd[7] listen port:55047\n",
      "[TCP]P2P sip Audio[5] listen port:55057\n",
      "[TCP]P2P sip Video[5] listen port:55061\n",
      "[UDP]Lan sip Audio stream listen port:4110\n",
      "[UDP]Lan sip Video stream listen port:4210\n",
      "[TCP]TCP RTSP CMD Port[5] listen port:54789\n",
      "p2p_ch_data[7].p2pclient != NULL\n",
  };
  size_t at = 0;
  for (const std::string& line : order) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found;
  }
  // The loop runs: the internal command port still answers.
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GT(relay::sned_internal_cmd(udp, R"({"action":"RtspClose"})"), 0);
  EXPECT_TRUE(wait_until([&] { return log_.contains("action : RtspClose\n"); }, 3s));
  close(udp);
  close(blocker);
}

TEST_F(RelayIntegrationTest, SecondSipCommandConnectionReplacesTheFirst) {
  PhoneConnection first(relay::kSipCmdBasePort + 1, kGateway);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(1).p2pclient.ip == kGateway; }, 3s));
  PhoneConnection second(relay::kSipCmdBasePort + 1, kDoorStation);
  ASSERT_TRUE(second.connected());
  EXPECT_TRUE(first.closed_by_peer(3s));
  relay::ChannelEntry entry = relay_->channels().entry(1);
  EXPECT_EQ(entry.p2pclient.ip, kDoorStation);
  EXPECT_EQ(entry.p2pclient.active, relay::kSipCmdTag + 1);

  // Closing it clears the record.
  { PhoneConnection gone = std::move(second); }
  EXPECT_TRUE(wait_until([&] { return relay_->channels().entry(1).p2pclient.active == 0; }, 3s));
}

// Phones reach their channel's ports only through the tunnel server, on loopback: a LAN host that tries the
// gateway's LAN address is refused and never displaces the phone that holds the channel.
TEST_F(RelayIntegrationTest, PhonePortsAndTheInternalCommandPortRefuseLanHosts) {
  PhoneConnection phone(relay::kSipCmdBasePort);
  ASSERT_TRUE(phone.connected());
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(0).p2pclient.active == relay::kSipCmdTag; }, 3s));
  const int phone_fd = relay_->channels().entry(0).p2pclient.fd;
  for (int port : {relay::kSipCmdBasePort, relay::kSipCmdBasePort + 7, relay::src_audioport[0], relay::src_videoport[0],
                   relay::src_videoport[7], relay::kRtspBasePort, relay::kRtspBasePort + 7}) {
    SCOPED_TRACE(port);
    PhoneConnection intruder(port, kDoorStation, kGateway);
    EXPECT_FALSE(intruder.connected());
  }
  EXPECT_FALSE(phone.closed_by_peer(200ms));
  EXPECT_EQ(relay_->channels().entry(0).p2pclient.fd, phone_fd);

  // The same command from a LAN host and from this board: only the board's is taken.
  const int lan = bound_udp(kDoorStation, 0);
  ASSERT_GE(lan, 0);
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(relay::kInternalCmdPort);
  inet_pton(AF_INET, kGateway, &gateway.sin_addr);
  const std::string cmd = R"({"action":"RtspClose"})";
  sendto(lan, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway);
  const int local = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GT(relay::sned_internal_cmd(local, cmd), 0);
  EXPECT_TRUE(wait_until([&] { return log_.contains("action : RtspClose\n"); }, 3s));
  std::this_thread::sleep_for(200ms);
  const std::string text = log_.text();
  EXPECT_EQ(text.find("action : RtspClose\n"), text.rfind("action : RtspClose\n")) << "taken twice";
  close(local);
  close(lan);
}

// What the tunnel's teardown does: log the entry out, then hand its sockets to the relay, which closes the
// phone's connections; a connection the channel's next phone opened meanwhile stays.
TEST_F(RelayIntegrationTest, TornDownChannelHasItsConnectionsClosedAndTakesTheNextPhone) {
  const int sid = 5;
  relay::ChannelTable& channels = relay_->channels();
  ASSERT_EQ(channels.login(sid, kUser), 1);
  PhoneConnection cmd(relay::kSipCmdBasePort + sid);
  PhoneConnection audio(relay::src_audioport[sid]);
  ASSERT_TRUE(cmd.connected() && audio.connected());
  ASSERT_TRUE(wait_until(
      [&] { return channels.entry(sid).p2pclient.active != 0 && channels.entry(sid).audio_client.active != 0; }, 5s));

  const relay::ClosedSockets closed = channels.logout(sid);
  ASSERT_GT(closed.sip_cmd_fd, 0);
  ASSERT_GT(closed.audio_fd, 0);
  // The next phone of the channel connects before the relay has closed the old sockets.
  ASSERT_EQ(channels.login(sid, "00000013_2"), 1);
  PhoneConnection next(relay::kSipCmdBasePort + sid);
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(wait_until([&] { return channels.entry(sid).p2pclient.active != 0; }, 5s));
  relay_->close_channel(sid, closed);

  EXPECT_TRUE(cmd.closed_by_peer(5s));
  EXPECT_TRUE(audio.closed_by_peer(5s));
  EXPECT_FALSE(next.closed_by_peer(500ms));
  EXPECT_NE(channels.entry(sid).p2pclient.active, 0);
  EXPECT_EQ(channels.entry(sid).devid, "00000013_2");
}

TEST_F(RelayIntegrationTest, HeartbeatSplitAcrossReadsIsAnsweredOnceWithTheDoorState) {
  ASSERT_EQ(relay_->channels().login(0, kUser), 1);
  relay_->set_door_open(true);
  PhoneConnection cmd(relay::kSipCmdBasePort);
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(0).p2pclient.active != 0; }, 3s));
  const std::vector<uint8_t> frame =
      relay::make_tunnel_frame(relay::kTunnelJson, R"({"action":"heartbeat","data":{"id":"00000012_1"}})", 0);
  cmd.send_bytes(frame.data(), relay::kTunnelHeaderSize);
  std::this_thread::sleep_for(200ms);
  cmd.send_bytes(frame.data() + relay::kTunnelHeaderSize, frame.size() - relay::kTunnelHeaderSize);

  relay::TunnelFrame answer;
  ASSERT_TRUE(cmd.read_frame(answer, 3s));
  EXPECT_EQ(answer.type, relay::kTunnelJson);
  EXPECT_NE(answer.payload.find(R"("id":"00000012_1","sid":"0","doorstat":"04")"), std::string::npos) << answer.payload;
  EXPECT_TRUE(wait_until([&] { return relay_->channels().entry(0).watchdog_state == 1; }, 2s));
  EXPECT_FALSE(cmd.read_frame(answer, 500ms)) << "answered twice";
}

TEST_F(RelayIntegrationTest, FrameSentRightBeforeTheConnectionClosesIsStillHandled) {
  std::atomic<int> opened{0};
  relay::RelayHooks hooks;
  hooks.open_door = [&](const std::string&) { ++opened; };
  restart(std::move(hooks));
  ASSERT_EQ(relay_->channels().login(0, kUser), 1);
  for (int round = 1; round <= 5; ++round) {
    {
      PhoneConnection cmd(relay::kSipCmdBasePort);
      ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(0).p2pclient.active != 0; }, 3s));
      cmd.send_frame(relay::kTunnelJson, kOpenDoor);
    }  // closed at once
    ASSERT_TRUE(wait_until([&] { return opened.load() == round; }, 3s)) << "frame of round " << round << " lost";
    ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(0).p2pclient.active == 0; }, 3s));
  }
}

// Where a relay thread waits until the test lets it go. The relay's hooks hold it by shared_ptr, so it
// outlives a test case that ends early, and the case's OpenAtExit opens it on the way out: no relay
// thread is left waiting when the relay is stopped.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  struct OpenAtExit {
    std::shared_ptr<Gate> gate;
    ~OpenAtExit() { gate->open(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Hooks whose first door command holds the channel's queue thread at worker_gate; opened counts them all.
struct HeldDoorHooks {
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<Gate> worker_gate = std::make_shared<Gate>();
  relay::RelayHooks hooks() const {
    relay::RelayHooks h;
    h.open_door = [opened = opened, gate = worker_gate](const std::string&) {
      if (opened->fetch_add(1) == 0) gate->wait();
    };
    return h;
  }
};

// Bytes the relay has received on a socket and not read yet.
int unread_bytes(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// However the phone's command connection ends, the frames it sent before are handled: those already
// queued while the channel's queue thread is busy, and those still unread on the socket when the end is
// handled (the event loop is held while the phone sends, so the end comes before the loop reads). An
// unfinished frame at the end is dropped, so the channel's next connection is read from a frame start.
TEST_F(RelayIntegrationTest, FramesSentBeforeTheCommandConnectionEndsAreHandledHoweverItEnds) {
  enum class End { phone_closes, tunnel_logout, tunnel_hands_back, replaced };
  const std::pair<const char*, End> cases[] = {
      {"the phone closes", End::phone_closes},
      {"the tunnel logs the channel out", End::tunnel_logout},
      {"the tunnel hands the sockets back", End::tunnel_hands_back},
      {"a new connection replaces it", End::replaced},
  };
  for (const auto& [name, end] : cases) {
    SCOPED_TRACE(name);
    HeldDoorHooks held;
    Gate::OpenAtExit worker_guard{held.worker_gate};
    const std::atomic<int>& opened = *held.opened;
    restart(held.hooks());
    relay::ChannelTable& channels = relay_->channels();
    ASSERT_EQ(channels.login(0, kUser), 1);
    auto cmd = std::make_unique<PhoneConnection>(relay::kSipCmdBasePort);
    ASSERT_TRUE(wait_until([&] { return channels.entry(0).p2pclient.active != 0; }, 3s));
    const int relay_fd = channels.entry(0).p2pclient.fd;
    cmd->send_frame(relay::kTunnelJson, kOpenDoor);
    ASSERT_TRUE(wait_until([&] { return opened.load() == 1; }, 3s));

    auto loop_gate = std::make_shared<Gate>();
    Gate::OpenAtExit loop_guard{loop_gate};
    auto loop_held = std::make_shared<std::atomic<bool>>(false);
    relay_->loop().post([loop_gate, loop_held] {
      *loop_held = true;
      loop_gate->wait();
    });
    ASSERT_TRUE(wait_until([&] { return loop_held->load(); }, 3s));
    cmd->send_frame(relay::kTunnelJson, kOpenDoor);
    const std::vector<uint8_t> unfinished = relay::make_tunnel_frame(relay::kTunnelJson, kOpenDoor, 0);
    cmd->send_bytes(unfinished.data(), relay::kTunnelHeaderSize);
    const int sent = int(unfinished.size() + relay::kTunnelHeaderSize);
    ASSERT_TRUE(wait_until([&] { return unread_bytes(relay_fd) == sent; }, 3s));

    std::unique_ptr<PhoneConnection> next;
    switch (end) {
      case End::phone_closes: cmd.reset(); break;
      case End::tunnel_logout: relay_->logout_channel(0); break;
      case End::tunnel_hands_back: relay_->close_channel(0, channels.logout(0)); break;
      case End::replaced: next = std::make_unique<PhoneConnection>(relay::kSipCmdBasePort); break;
    }
    loop_gate->open();
    if (cmd) {
      EXPECT_TRUE(cmd->closed_by_peer(3s)) << "closed with its input unread, or not at all";
    }
    ASSERT_TRUE(wait_until([&] { return channels.entry(0).p2pclient.fd != relay_fd; }, 3s));

    held.worker_gate->open();
    EXPECT_TRUE(wait_until([&] { return opened.load() == 2; }, 3s)) << "the frame sent before the end was lost";

    if (channels.entry(0).devid.empty()) {
      ASSERT_EQ(channels.login(0, kUser), 1);
    }
    if (!next) next = std::make_unique<PhoneConnection>(relay::kSipCmdBasePort);
    ASSERT_TRUE(wait_until([&] { return channels.entry(0).p2pclient.active != 0; }, 3s));
    next->send_frame(relay::kTunnelJson, kOpenDoor);
    EXPECT_TRUE(wait_until([&] { return opened.load() == 3; }, 3s)) << "the next connection's frame was not read";
  }
}

// The event loop never waits for a phone's command queue. A phone whose queue has no room for what it
// sent (its commands wait behind a slow one, or it sends faster than they are handled and never reads
// the answers) loses its command connection; another phone's heartbeat is answered all the while.
TEST_F(RelayIntegrationTest, PhoneOverfillingItsCommandQueueIsDisconnectedWhileOthersAreServed) {
  const std::string heartbeat = R"({"action":"heartbeat","data":{"id":"00000012_1"}})";
  struct Case {
    const char* name;
    bool hold_queue_thread;  // a door command holds channel 0's queue thread while the phone floods
  };
  const Case cases[] = {
      {"commands behind a slow one", true},
      {"heartbeats whose answers it never reads", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDoorHooks held;
    Gate::OpenAtExit worker_guard{held.worker_gate};
    restart(held.hooks());
    relay::ChannelTable& channels = relay_->channels();
    ASSERT_EQ(channels.login(0, kUser), 1);
    ASSERT_EQ(channels.login(1, "00000013_1"), 1);
    PhoneConnection flooder(relay::kSipCmdBasePort);
    PhoneConnection other(relay::kSipCmdBasePort + 1);
    ASSERT_TRUE(wait_until(
        [&] { return channels.entry(0).p2pclient.active != 0 && channels.entry(1).p2pclient.active != 0; }, 3s));
    if (c.hold_queue_thread) {
      flooder.send_frame(relay::kTunnelJson, kOpenDoor);
      ASSERT_TRUE(wait_until([&] { return held.opened->load() == 1; }, 3s));
    }

    const auto drops = [&] {
      const std::string text = log_.text();
      const std::string line = "SIP Cmd[0] command queue full, disconnecting.\n";
      int n = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
      return n;
    };
    const int drops_before = drops();
    const auto dropped = [&] { return drops() > drops_before; };
    // Four queues' worth of heartbeats, sent from a thread of their own: the relay may stop reading them.
    std::vector<uint8_t> flood;
    const std::vector<uint8_t> one = relay::make_tunnel_frame(relay::kTunnelJson, heartbeat, 0);
    while (flood.size() < 4 * relay::CmdQueue::kSize) flood.insert(flood.end(), one.begin(), one.end());
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      flooder.send_all(flood);
      sent = true;
    });
    // Commands held behind a slow one fill the queue for certain; a queue thread that keeps up with the
    // flood may never let it fill.
    EXPECT_TRUE(wait_until([&] { return dropped() || (!c.hold_queue_thread && sent.load()); }, 10s));
    other.send_frame(relay::kTunnelJson, R"({"action":"heartbeat","data":{"id":"00000013_1"}})");
    relay::TunnelFrame answer;
    EXPECT_TRUE(other.read_frame(answer, 5s)) << "the other phone's heartbeat was not answered";
    EXPECT_NE(answer.payload.find(R"("id":"00000013_1","sid":"1")"), std::string::npos) << answer.payload;
    if (dropped()) {
      EXPECT_TRUE(wait_until([&] { return channels.entry(0).p2pclient.active == 0; }, 3s));
    }
    held.worker_gate->open();
    sender.join();
  }
}

TEST_F(RelayIntegrationTest, DataFromChannel5IsDiscarded) {
  PhoneConnection cmd(relay::kSipCmdBasePort + 5);
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(5).p2pclient.active == relay::kSipCmdTag + 5; }, 3s));
  cmd.send_frame(relay::kTunnelJson, R"({"action":"heartbeat","data":{"id":"x"}})");
  EXPECT_TRUE(wait_until([&] { return log_.contains("push_CmdDataQ() SID[5] > 3\n"); }, 3s));
  relay::TunnelFrame answer;
  EXPECT_FALSE(cmd.read_frame(answer, 300ms));
}

TEST_F(RelayIntegrationTest, OpenDoorFromTheInternalPortAsksTheManagerStation) {
  std::atomic<int> opened{0};
  std::string manager;
  relay::RelayHooks hooks;
  hooks.open_door = [&](const std::string& ip) {
    manager = ip;
    ++opened;
  };
  restart(std::move(hooks));
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  relay::sned_internal_cmd(udp, R"({"action":"AppCmd","data":{"action":"openDoor","data":""}})");
  ASSERT_TRUE(wait_until([&] { return opened.load() == 1; }, 3s));
  EXPECT_EQ(manager, "10.77.0.200");
  close(udp);
}

// The P2P side's writer of session audio, recording what the relay hands it.
class RecordingWriter : public relay::PhoneSessionWriter {
 public:
  int write_session_audio(int sid, std::span<const uint8_t> packet) override {
    std::lock_guard lock(mutex);
    packets.emplace_back(sid, std::string(packet.begin(), packet.end()));
    return int(packet.size());
  }
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> packets;
};

TEST_F(RelayIntegrationTest, PhoneCallsLanDeviceOnChannel2WithAudioBothWays) {
  settings_.set(&core::SettingsData::FromDeviceVolume, int16_t(512));
  settings_.set(&core::SettingsData::FromPhoneVolume, int16_t(1024));
  RecordingWriter writer;
  relay_->set_session_writer(&writer);
  ASSERT_EQ(relay_->channels().login(2, "00000012_1"), 1);
  PhoneConnection cmd(relay::kSipCmdBasePort + 2);
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(2).p2pclient.active != 0; }, 3s));
  const int device_sip = bound_udp(kDoorStation, 5060);
  const int device_audio = bound_udp(kDoorStation, 30000);
  ASSERT_GE(device_sip, 0);
  ASSERT_GE(device_audio, 0);

  const std::string sdp =
      "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 7078 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\nm=video 9078 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n";
  cmd.send_frame(relay::kTunnelSip,
                 "INVITE sip:010077000002@127.0.0.2:5061 SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKp1\r\n"
                 "From: <sip:00000012_1@127.0.0.1:5060>;tag=ph\r\nTo: <sip:010077000002@127.0.0.2:5061>\r\n"
                 "Call-ID: phonecall1@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:00000012_1@127.0.0.1:5060>\r\n"
                 "User-Agent: phone\r\nContent-Type: application/sdp\r\nContent-Length: " +
                     std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  const std::string invite = receive(device_sip, 3s);
  ASSERT_TRUE(starts_with(invite, "INVITE sip:010077000002@")) << invite;
  EXPECT_NE(invite.find("m=audio 4104 "), std::string::npos) << invite;
  EXPECT_NE(invite.find("m=video 4204 "), std::string::npos) << invite;
  EXPECT_NE(invite.find("c=IN IP4 10.77.0.1"), std::string::npos) << invite;
  EXPECT_NE(invite.find("Call-ID: phonecall1@127.0.0.1\r\n"), std::string::npos) << invite;

  // The device answers with its own media ports; the phone gets the 200 OK and the call's audio starts.
  const std::string device_sdp =
      "v=0\r\no=door 1 1 IN IP4 10.77.0.2\r\ns=call\r\nc=IN IP4 10.77.0.2\r\nt=0 0\r\n"
      "m=audio 30000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  send_to(device_sip,
          "SIP/2.0 200 OK\r\n" + header_line(invite, "Via") + header_line(invite, "From") +
              "To: <sip:010077000002@10.77.0.2:5060>;tag=dev\r\n" + header_line(invite, "Call-ID") +
              "CSeq: 1 INVITE\r\nContact: <sip:door@10.77.0.2:5060>\r\nContent-Type: application/sdp\r\n"
              "Content-Length: " +
              std::to_string(device_sdp.size()) + "\r\n\r\n" + device_sdp,
          kGateway, relay::kGatewaySipPort);
  relay::TunnelFrame frame;
  ASSERT_TRUE(cmd.read_frame(frame, 3s));
  EXPECT_TRUE(starts_with(frame.payload, "SIP/2.0 200 OK")) << frame.payload;
  ASSERT_TRUE(wait_until([&] { return relay_->channels().entry(2).online == 1; }, 3s));
  relay::ChannelEntry entry = relay_->channels().entry(2);
  EXPECT_EQ(entry.media_mode, 1);
  EXPECT_EQ(entry.lanip, kDoorStation);
  EXPECT_EQ(entry.audio_port, 30000);

  // LAN audio to 4104 goes to channel 2 of the phone's session.
  std::string rtp(172, char(0x55));
  rtp[0] = char(0x80);
  rtp[1] = 0;
  send_to(device_audio, rtp, kGateway, relay::def_audioport[2]);
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(writer.mutex);
        return !writer.packets.empty();
      },
      3s));
  {
    std::lock_guard lock(writer.mutex);
    EXPECT_EQ(writer.packets[0].first, 2);
    EXPECT_EQ(writer.packets[0].second.size(), rtp.size());
  }

  // The phone's audio from its session reaches the device's audio port, rescaled with FromPhoneVolume.
  std::string from_phone = rtp;
  relay_->on_session_audio(
      2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(from_phone.data()), from_phone.size()));
  const std::string at_device = receive(device_audio, 3s);
  ASSERT_EQ(at_device.size(), rtp.size());
  std::string expected = rtp;
  relay::scale_ulaw(std::span<uint8_t>(reinterpret_cast<uint8_t*>(expected.data()) + relay::kRtpHeaderSize,
                                       expected.size() - relay::kRtpHeaderSize),
                    1024);
  EXPECT_EQ(at_device, expected);

  // The phone hangs up: the device gets the BYE and the audio relay stops.
  cmd.send_frame(relay::kTunnelSip,
                 "BYE sip:010077000002@127.0.0.2:5061 SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKp2\r\n"
                 "From: <sip:00000012_1@127.0.0.1:5060>;tag=ph\r\n"
                 "To: <sip:010077000002@127.0.0.2:5061>;tag=dev\r\n"
                 "Call-ID: phonecall1@127.0.0.1\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(starts_with(receive(device_sip, 3s), "BYE sip:010077000002@"));
  EXPECT_TRUE(wait_until([&] { return relay_->channels().entry(2).online == 0; }, 3s));
  relay_->on_session_audio(2, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rtp.data()), rtp.size()));
  EXPECT_EQ(receive(device_audio, 300ms), "");
  relay_->set_session_writer(nullptr);
  close(device_sip);
  close(device_audio);
}

TEST_F(RelayIntegrationTest, TeardownFromAnotherThreadClosesTheChannelsConnections) {
  ASSERT_EQ(relay_->channels().login(3, "00000077_2"), 1);
  PhoneConnection cmd(relay::kSipCmdBasePort + 3);
  PhoneConnection audio(relay::src_audioport[3]);
  ASSERT_TRUE(wait_until(
      [&] {
        relay::ChannelEntry e = relay_->channels().entry(3);
        return e.p2pclient.active != 0 && e.audio_client.active != 0;
      },
      3s));
  relay_->logout_channel(3);
  EXPECT_TRUE(cmd.closed_by_peer(3s));
  EXPECT_TRUE(audio.closed_by_peer(3s));
  relay::ChannelEntry entry = relay_->channels().entry(3);
  EXPECT_EQ(entry.devid, "");
  EXPECT_EQ(entry.p2pclient.active, 0);
  EXPECT_EQ(entry.audio_client.active, 0);
}

}  // namespace
