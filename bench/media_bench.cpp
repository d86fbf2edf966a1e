// Media relay per-packet cost on one core. Audio: nanoseconds per 160-byte mu-law packet for decode, gain
// and encode. Video: LAN RTP packets per second turned into phone frames, next to a plain loop that only
// copies each packet in and the frame out (receive, then send), measured in the same run; then the same
// two loops with real sockets on loopback: a UDP datagram received, sent as a frame on a TCP connection and
// read back at the far end (the LAN device and the phone played by the same thread).
//   bench_media [seconds per measurement]     (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "relay/g711.h"
#include "relay/media.h"
#include "relay/tunnel_frame.h"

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

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: bench_media [seconds per measurement]\n");
    return 2;
  }
  bench_audio(seconds);
  bench_video(seconds);
  bench_video_sockets(seconds);
  return 0;
}
