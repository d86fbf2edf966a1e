// Media relay per-packet cost on one core. Audio: nanoseconds per 160-byte mu-law packet for decode, gain
// and encode. Video: LAN RTP packets per second turned into phone frames, next to a plain loop that only
// copies each packet in and the frame out (receive, then send), measured in the same run; then the same
// two loops with real sockets on loopback: a UDP datagram received, sent as a frame on a TCP connection and
// read back at the far end (the LAN device and the phone played by the same thread). Last, as root, the
// running relay against rtpengine (userspace forwarding, one call set up over its ng control protocol)
// relaying the same RTP stream on loopback, in a network namespace of its own: packets per second and
// CPU seconds per million packets of each, in alternating rounds, with the medians.
//   bench_media [seconds per measurement] [rounds]     (default 2 s, 5 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "bench_io.h"
#include "bench_stats.h"
#include "core/settings.h"
#include "host/host.h"
#include "peer_process.h"
#include "relay/g711.h"
#include "relay/media.h"
#include "relay/relay_service.h"
#include "relay/tunnel_frame.h"
#include "testutil/child_process.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Runs body in batches until the time is up; returns the number of iterations and sets elapsed.
template <typename Body>
long run_for(double seconds, double& elapsed, Body body) {
  constexpr int kBatch = 4096;
  long count = 0;
  const auto start = SteadyClock::now();
  do {
    for (int i = 0; i < kBatch; ++i) body(count + i);
    count += kBatch;
    elapsed = seconds_since(start);
  } while (elapsed < seconds);
  return count;
}

std::vector<uint8_t> rtp_packet(uint8_t pt, uint16_t seq, uint32_t ts, size_t payload_size, uint8_t nal0,
                                uint8_t nal1) {
  std::vector<uint8_t> p(relay::kRtpHeaderSize + payload_size, 0x5A);
  p[0] = 0x80;
  p[1] = pt;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
  p[12] = nal0;
  p[13] = nal1;
  return p;
}

volatile uint32_t g_sink = 0;  // keeps the measured work observable

void bench_audio(double seconds) {
  std::vector<uint8_t> packet = rtp_packet(0, 1, 0, 160, 0x10, 0x20);
  for (size_t i = relay::kRtpHeaderSize; i < packet.size(); ++i) packet[i] = uint8_t(i * 37);
  const std::vector<uint8_t> original = packet;

  for (int gain : {1024, relay::kUnityGain, 300}) {
    double elapsed = 0;
    const long n = run_for(seconds, elapsed, [&](long) {
      relay::scale_lan_audio(packet, gain);
      g_sink = g_sink + packet[20];
      std::memcpy(packet.data(), original.data(), original.size());  // same input every time
    });
    std::printf("audio  decode+gain+encode, 160 bytes, gain %4d : %8.1f ns/packet\n", gain, elapsed * 1e9 / double(n));
  }

  // The same work through the buffer helpers (decode to PCM, amplify, encode), named as the relay names them.
  std::vector<int16_t> pcm(160);
  double elapsed = 0;
  const long n = run_for(seconds, elapsed, [&](long) {
    const std::span<uint8_t> payload = std::span(packet).subspan(relay::kRtpHeaderSize);
    const int bytes = relay::g711_ulaw_decode(payload, pcm);
    relay::AmplifyPCMData(pcm, size_t(bytes), 1024);
    relay::g711_ulaw_encode(pcm, size_t(bytes), payload);
    g_sink = g_sink + packet[20];
    std::memcpy(packet.data(), original.data(), original.size());
  });
  std::printf("audio  decode / amplify / encode buffers, gain 1024 : %8.1f ns/packet\n", elapsed * 1e9 / double(n));
  std::printf("audio  (the input copy of 172 bytes is included in each)\n");
}

void bench_video(double seconds) {
  // A key frame every 30 packets (an FU-A IDR start), the rest FU-A middles of 1200-byte packets.
  constexpr int kPackets = 300;
  std::vector<std::vector<uint8_t>> lan;
  for (int i = 0; i < kPackets; ++i) {
    const bool key = i % 30 == 0;
    lan.push_back(rtp_packet(99, uint16_t(i), uint32_t(i / 30) * 3000, 1200, 0x7C, key ? 0x85 : 0x05));
  }
  std::vector<uint8_t> frame(relay::kTunnelHeaderSize + relay::kLanVideoMax + 1);
  std::vector<uint8_t> wire(relay::kTunnelFrameMax);  // stands for the TCP send

  double plain_elapsed = 0;
  const long plain = run_for(seconds, plain_elapsed, [&](long i) {
    const std::vector<uint8_t>& p = lan[size_t(i % kPackets)];
    std::memcpy(frame.data() + relay::kTunnelHeaderSize, p.data(), p.size());
    const size_t total = relay::kTunnelHeaderSize + p.size();
    std::memcpy(wire.data(), frame.data(), total);
    g_sink = g_sink + wire[total - 1];
  });

  relay::LanVideoContext context;
  context.media_mode = relay::kMediaSip;
  context.video_connected = true;
  context.video_pt = 96;
  relay::VideoPacing pacing;
  long sent = 0;
  double relay_elapsed = 0;
  const long relayed = run_for(seconds, relay_elapsed, [&](long i) {
    const std::vector<uint8_t>& p = lan[size_t(i % kPackets)];
    std::memcpy(frame.data() + relay::kTunnelHeaderSize, p.data(), p.size());
    const relay::LanVideoResult r = relay::relay_lan_video(frame, p.size(), context, pacing, uint32_t(i));
    if (r.send) {
      std::memcpy(wire.data(), frame.data(), size_t(r.total));
      g_sink = g_sink + wire[size_t(r.total) - 1];
      ++sent;
    }
    if (i % 30 == 0) pacing.on_phone_report(pacing.rtcp_ts);  // a phone that keeps up
  });

  const double plain_rate = double(plain) / plain_elapsed;
  const double relay_rate = double(relayed) / relay_elapsed;
  std::printf("video  plain copy in + copy out, 1212 bytes        : %12.0f packets/s\n", plain_rate);
  std::printf("video  LAN RTP -> phone frame, copy in + copy out  : %12.0f packets/s  (%.0f%% of plain)\n", relay_rate,
              100.0 * relay_rate / plain_rate);
  std::printf("       (header, payload type, sequence, classifier, pacing; %ld of %ld sent)\n", sent, relayed);
}

// Loopback sockets: a UDP pair (device -> gateway) and a TCP connection (gateway -> phone).
struct LoopbackPath {
  int udp_in = -1, udp_out = -1, tcp_gateway = -1, tcp_phone = -1;

  bool open() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    udp_in = socket(AF_INET, SOCK_DGRAM, 0);
    udp_out = socket(AF_INET, SOCK_DGRAM, 0);
    if (bind(udp_in, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return false;
    getsockname(udp_in, reinterpret_cast<sockaddr*>(&addr), &len);
    if (connect(udp_out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return false;

    sockaddr_in listen_addr{};
    listen_addr.sin_family = AF_INET;
    listen_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    len = sizeof listen_addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) < 0 || listen(listener, 1) < 0)
      return false;
    getsockname(listener, reinterpret_cast<sockaddr*>(&listen_addr), &len);
    tcp_phone = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(tcp_phone, reinterpret_cast<sockaddr*>(&listen_addr), sizeof listen_addr) < 0) return false;
    tcp_gateway = accept(listener, nullptr, nullptr);
    close(listener);
    const int one = 1;
    setsockopt(tcp_gateway, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return tcp_gateway >= 0;
  }

  ~LoopbackPath() {
    for (int fd : {udp_in, udp_out, tcp_gateway, tcp_phone}) {
      if (fd >= 0) close(fd);
    }
  }

  // The phone reads the whole frame.
  bool drain(size_t total, std::vector<uint8_t>& buffer) {
    size_t got = 0;
    while (got < total) {
      const ssize_t n = recv(tcp_phone, buffer.data() + got, total - got, 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
};

void bench_video_sockets(double seconds) {
  LoopbackPath path;
  if (!path.open()) {
    std::printf("video  loopback sockets unavailable, skipped\n");
    return;
  }
  constexpr int kPackets = 300;
  std::vector<std::vector<uint8_t>> lan;
  for (int i = 0; i < kPackets; ++i) {
    const bool key = i % 30 == 0;
    lan.push_back(rtp_packet(99, uint16_t(i), uint32_t(i / 30) * 3000, 1200, 0x7C, key ? 0x85 : 0x05));
  }
  std::vector<uint8_t> frame(relay::kTunnelHeaderSize + relay::kLanVideoMax + 1);
  std::vector<uint8_t> phone(relay::kTunnelFrameMax);
  bool ok = true;

  double plain_elapsed = 0;
  const long plain = run_for(seconds, plain_elapsed, [&](long i) {
    const std::vector<uint8_t>& p = lan[size_t(i % kPackets)];
    send(path.udp_out, p.data(), p.size(), 0);
    const ssize_t n = recv(path.udp_in, frame.data() + relay::kTunnelHeaderSize, relay::kLanVideoMax, 0);
    const size_t total = relay::kTunnelHeaderSize + size_t(n);
    ok = ok && n > 0 && send(path.tcp_gateway, frame.data(), total, 0) == ssize_t(total) && path.drain(total, phone);
  });

  relay::LanVideoContext context;
  context.media_mode = relay::kMediaSip;
  context.video_connected = true;
  context.video_pt = 96;
  relay::VideoPacing pacing;
  double relay_elapsed = 0;
  const long relayed = run_for(seconds, relay_elapsed, [&](long i) {
    const std::vector<uint8_t>& p = lan[size_t(i % kPackets)];
    send(path.udp_out, p.data(), p.size(), 0);
    const ssize_t n = recv(path.udp_in, frame.data() + relay::kTunnelHeaderSize, relay::kLanVideoMax, 0);
    if (n <= 0) {
      ok = false;
      return;
    }
    const relay::LanVideoResult r = relay::relay_lan_video(frame, size_t(n), context, pacing, uint32_t(i));
    if (r.send) {
      const size_t total = size_t(r.total);
      ok = ok && send(path.tcp_gateway, frame.data(), total, 0) == ssize_t(total) && path.drain(total, phone);
    }
    if (i % 30 == 0) pacing.on_phone_report(pacing.rtcp_ts);
  });
  if (!ok) std::printf("video  loopback: a send or receive failed, numbers below are not meaningful\n");

  const double plain_rate = double(plain) / plain_elapsed;
  const double relay_rate = double(relayed) / relay_elapsed;
  std::printf("video  loopback UDP in -> TCP out, plain            : %12.0f packets/s\n", plain_rate);
  std::printf("video  loopback UDP in -> TCP out, relayed          : %12.0f packets/s  (%.0f%% of plain)\n", relay_rate,
              100.0 * relay_rate / plain_rate);
}

// ---- The running relay against rtpengine ----

// The stream both relay: 1212-byte H.264 RTP packets, single NAL units that are not key frames (the
// relay's pacing lets every one through), sent in bursts of 16 and read back before the next burst.
constexpr size_t kStreamRtpSize = 1212;

std::vector<uint8_t> stream_packet() {
  std::vector<uint8_t> rtp(kStreamRtpSize, 0x5A);
  rtp[0] = 0x80;
  rtp[1] = 96;
  rtp[8] = 0x12;  // SSRC
  rtp[12] = 0x41;
  return rtp;
}

sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket on a loopback port of the system's choice, reads giving up after 2 s.
int udp_loopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback_address(0);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends the stream in bursts to `to` and takes each burst back with `take_one` until the time is up.
// Packets per second, 0 when packets stopped coming back.
double drive_stream(const sockaddr_in& to, double seconds, long& packets, const std::function<bool()>& take_one) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<uint8_t> rtp = stream_packet();
  static uint16_t seq = 0;  // one stream's sequence goes on from round to round (the relay checks for gaps)
  const double rate = benchutil::send_rtp_bursts(udp, to, rtp, seq, seconds, packets, take_one);
  close(udp);
  return rate;
}

// The bencoded dictionary of rtpengine's ng protocol, from string keys and values.
std::string bencode(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "d";
  for (const auto& [key, value] : entries) {
    out += std::to_string(key.size()) + ":" + key + std::to_string(value.size()) + ":" + value;
  }
  return out + "e";
}

// The media port of the SDP in an ng reply ("m=video PORT"), 0 when the reply has none or is no "ok".
uint16_t media_port_of(const std::string& reply) {
  if (reply.find("6:result2:ok") == std::string::npos) return 0;
  const size_t at = reply.find("m=video ");
  return at == std::string::npos ? 0 : uint16_t(std::atoi(reply.c_str() + at + 8));
}

std::string sdp_for(uint16_t port) {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=bench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=video " +
         std::to_string(port) + " RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=sendrecv\r\n";
}

// rtpengine in userspace forwarding (no kernel table), started by the bench with a configuration in a
// directory of its own, its ng control protocol on loopback UDP; stopped when this goes away.
class Rtpengine {
 public:
  static constexpr uint16_t kNgPort = 2223;

  Rtpengine() {
    char dir_template[] = "/tmp/mirevale-bench-rtpengine-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return;
    dir_ = dir_template;
    std::ofstream conf(dir_ + "/rtpengine.conf");
    conf << "[rtpengine]\n"
            "table = -1\n"  // no kernel module: every packet is forwarded in userspace
            "interface = 127.0.0.1\n"
            "listen-ng = 127.0.0.1:"
         << kNgPort
         << "\n"
            "foreground = true\n"
            "log-stderr = true\n"
            "log-level = 4\n"
            "port-min = 40000\n"
            "port-max = 40099\n"
            "pidfile = "
         << dir_ << "/rtpengine.pid\n";
    conf.close();
    child_ = std::make_unique<testutil::Child>(
        std::vector<std::string>{"rtpengine", "--config-file=" + dir_ + "/rtpengine.conf"}, dir_ + "/rtpengine.log");
    ng_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200000};
    setsockopt(ng_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // It answers a ping once it is up; give it 5 s.
    for (int tries = 0; tries < 25 && !up_; ++tries)
      up_ = command({{"command", "ping"}}).find("pong") != std::string::npos;
  }
  ~Rtpengine() {
    child_.reset();
    if (ng_ >= 0) close(ng_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool up() const { return up_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  std::string log() const { return dir_ + "/rtpengine.log"; }

  // Sets up one call between loopback ports a and b (offer, then answer). On success sets the port a
  // sends to and the port b sends to.
  bool call(uint16_t a, uint16_t b, uint16_t& a_sends_to, uint16_t& b_sends_to) {
    const std::string offer =
        command({{"command", "offer"}, {"call-id", "bench"}, {"from-tag", "door"}, {"sdp", sdp_for(a)}});
    const std::string answer = command(
        {{"command", "answer"}, {"call-id", "bench"}, {"from-tag", "door"}, {"to-tag", "phone"}, {"sdp", sdp_for(b)}});
    b_sends_to = media_port_of(offer);
    a_sends_to = media_port_of(answer);
    return a_sends_to != 0 && b_sends_to != 0;
  }

 private:
  // One ng command and its reply (empty when none came in 200 ms). Each command has its own cookie:
  // rtpengine answers a repeated cookie from its cache.
  std::string command(const std::vector<std::pair<std::string, std::string>>& entries) {
    const std::string message = "bench" + std::to_string(++cookie_) + " " + bencode(entries);
    const sockaddr_in to = loopback_address(kNgPort);
    sendto(ng_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    char reply[4096];
    const ssize_t n = recv(ng_, reply, sizeof reply, 0);
    return n > 0 ? std::string(reply, size_t(n)) : std::string();
  }

  std::string dir_;
  std::unique_ptr<testutil::Child> child_;
  int ng_ = -1;
  int cookie_ = 0;
  bool up_ = false;
};

int tcp_connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback_address(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RelayRun {
  double packets_per_second = 0;
  double cpu_per_million = 0;  // CPU seconds of the relay (not of the driver) per million packets
};

// The running relay: LAN RTP to channel 0's video port, out as frames on the phone's video connection.
// Its CPU time is this process's less the driving thread's.
RelayRun run_our_relay(int reader, double seconds) {
  std::vector<uint8_t> frame(relay::kTunnelHeaderSize + kStreamRtpSize + (kStreamRtpSize & 1));
  long packets = 0;
  const double process_start = process_cpu_seconds();
  const double driver_start = thread_cpu_seconds();
  const double rate = drive_stream(loopback_address(uint16_t(relay::def_videoport[0])), seconds, packets,
                                   [&] { return benchutil::read_exact(reader, frame.data(), frame.size()); });
  const double cpu = (process_cpu_seconds() - process_start) - (thread_cpu_seconds() - driver_start);
  return {rate, packets > 0 ? cpu * 1e6 / double(packets) : 0};
}

// rtpengine forwarding the stream from leg a to leg b; its CPU time from /proc.
RelayRun run_rtpengine(const Rtpengine& engine, uint16_t a_sends_to, int b, double seconds) {
  std::vector<uint8_t> in(2048);
  long packets = 0;
  const double start = benchutil::cpu_seconds_of(engine.pid());
  const double rate = drive_stream(loopback_address(a_sends_to), seconds, packets,
                                   [&] { return recv(b, in.data(), in.size(), 0) == ssize_t(kStreamRtpSize); });
  const double cpu = benchutil::cpu_seconds_of(engine.pid()) - start;
  return {rate, packets > 0 ? cpu * 1e6 / double(packets) : 0};
}

void print_median_row(const char* name, const std::vector<RelayRun>& runs) {
  std::vector<double> rate;
  std::vector<double> cpu;
  for (const RelayRun& r : runs) {
    rate.push_back(r.packets_per_second);
    cpu.push_back(r.cpu_per_million);
  }
  std::printf("relay  %-36s: %10.0f packets/s  %6.2f CPU s per million packets  (medians)\n", name,
              benchutil::median(rate), benchutil::median(cpu));
}

void bench_against_rtpengine(double seconds, int rounds) {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0 ||
      host::run_program({"ip", "link", "set", "lo", "up"}).exit_status != 0) {
    std::printf("relay  against rtpengine: needs root for a private network namespace, skipped\n");
    return;
  }
  // The driver, the relay's threads and rtpengine (a child) share one core, as on the board.
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(0, &one_core);
  if (sched_setaffinity(0, sizeof one_core, &one_core) != 0) std::printf("relay  (could not pin to one core)\n");

  base::set_log_sink([](base::LogStream, std::string_view) {});
  core::Settings settings;
  settings.set(&core::SettingsData::IP, "127.0.0.1");
  relay::RelayService service(base::system_clock(), settings);
  service.start();
  while (!service.loop_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int reader = tcp_connect_loopback(uint16_t(relay::src_videoport[0]));
  while (service.channels().entry(0).video_client.active == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  relay::CallEntry call;
  call.callid = "BENCH";
  call.ip = "127.0.0.1";
  call.video_pt = 99;
  service.channels().start_call(0, call);

  std::unique_ptr<Rtpengine> engine;
  uint16_t a_port = 0;
  uint16_t b_port = 0;
  const int a = udp_loopback(a_port);
  const int b = udp_loopback(b_port);
  uint16_t a_sends_to = 0;
  uint16_t b_sends_to = 0;
  if (!benchutil::installed("rtpengine")) {
    std::printf("relay  rtpengine is not installed (scripts/bootstrap installs it): its row is skipped\n");
  } else {
    engine = std::make_unique<Rtpengine>();
    if (!engine->up() || !engine->call(a_port, b_port, a_sends_to, b_sends_to)) {
      std::printf("relay  rtpengine did not start or set up the call (its log: %s): its row is skipped\n",
                  engine->log().c_str());
      engine.reset();
    }
  }
  std::vector<RelayRun> ours;
  std::vector<RelayRun> theirs;
  std::printf("relay  the same stream (%zu-byte H.264 RTP, bursts of %d) on loopback, one core, %.1f s a round\n",
              kStreamRtpSize, benchutil::kRtpBurst, seconds);
  std::printf("       ours: LAN RTP 4200 -> phone frames on 55052; rtpengine: userspace, UDP leg to UDP leg\n");
  std::printf("       round   relay packets/s  CPU s/Mpkt%s\n", engine ? "   rtpengine packets/s  CPU s/Mpkt" : "");
  // The first packets of a fresh call ran much slower in trial runs (a first round of 0.3 s moved 583
  // packets/s, later ones over 9,000): one short run of each warms up and is left out.
  run_our_relay(reader, seconds / 4);
  if (engine) run_rtpengine(*engine, a_sends_to, b, seconds / 4);
  for (int i = 1; i <= rounds; ++i) {
    // Every other round starts with rtpengine, so neither always runs first.
    RelayRun mine;
    RelayRun peer;
    auto run_peer = [&] {
      if (engine) peer = run_rtpengine(*engine, a_sends_to, b, seconds);
    };
    if (i % 2 == 1) {
      mine = run_our_relay(reader, seconds);
      run_peer();
    } else {
      run_peer();
      mine = run_our_relay(reader, seconds);
    }
    std::printf("       %5d   %15.0f  %10.2f", i, mine.packets_per_second, mine.cpu_per_million);
    if (engine) std::printf("   %19.0f  %10.2f", peer.packets_per_second, peer.cpu_per_million);
    std::printf("\n");
    if (mine.packets_per_second <= 0 || (engine && peer.packets_per_second <= 0)) {
      std::printf("relay  packets stopped coming back in round %d, the figures are not meaningful%s%s\n", i,
                  engine ? "; rtpengine's log: " : "", engine ? engine->log().c_str() : "");
    }
    ours.push_back(mine);
    if (engine) theirs.push_back(peer);
  }
  print_median_row("ours", ours);
  if (engine) {
    print_median_row("rtpengine (userspace)", theirs);
    std::vector<double> ratio;
    for (size_t i = 0; i < ours.size(); ++i) {
      if (ours[i].cpu_per_million > 0) ratio.push_back(theirs[i].cpu_per_million / ours[i].cpu_per_million);
    }
    std::printf("relay  packets per CPU second, ours / rtpengine : %6.2f  (median of the rounds' ratios)\n",
                benchutil::median(ratio));
  }
  close(a);
  close(b);
  close(reader);
  engine.reset();
  service.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_media [seconds per measurement] [rounds]\n");
    return 2;
  }
  bench_audio(seconds);
  bench_video(seconds);
  bench_video_sockets(seconds);
  bench_against_rtpengine(seconds, rounds);
  return 0;
}
