// Socket work the benchmarks share: an RTP stream sent in bursts and taken back, and a whole frame read
// back from a relay or an echo, with a time limit so a stalled peer ends a run instead of hanging it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace benchutil {

// Packets sent before the driver reads them back.
inline constexpr int kRtpBurst = 16;

// Reads exactly size bytes from fd; false on end of stream, an error, or 2 s without data.
inline bool read_exact(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    const ssize_t n = read(fd, out + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Sends rtp from udp to `to` in bursts of kRtpBurst, numbering each packet with seq (bytes 2 and 3, carried on
// from call to call), and takes each burst back with take_one until `seconds` have passed. Packets per
// second and the packets moved; 0 as soon as take_one fails.
inline double send_rtp_bursts(int udp, const sockaddr_in& to, std::vector<uint8_t>& rtp, uint16_t& seq, double seconds,
                              long& packets, const std::function<bool()>& take_one) {
  using Steady = std::chrono::steady_clock;
  packets = 0;
  const Steady::time_point start = Steady::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < kRtpBurst; ++i) {
      ++seq;
      rtp[2] = static_cast<uint8_t>(seq >> 8);
      rtp[3] = static_cast<uint8_t>(seq);
      sendto(udp, rtp.data(), rtp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    for (int i = 0; i < kRtpBurst; ++i) {
      if (!take_one()) return 0;
    }
    packets += kRtpBurst;
    elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(packets) / elapsed;
}

}  // namespace benchutil
