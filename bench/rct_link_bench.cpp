// RCT next to kernel TCP over the same emulated link (linkem between two network namespaces, made by
// scripts/linkem-up): goodput of one channel for RTT 50 ms / 0%, 50 ms / 1% and 100 ms / 2% loss, and the
// delay of a 1 KB message sent every 20 ms with 1% loss. RCT runs on PSL sessions over real UDP sockets.
//   bench_rct_link [seconds per run] [bottleneck kbit/s]     (as root; defaults 10 s, 20000 kbit/s;
//                                                             0: no bottleneck, linkem's own speed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "emulated_link.h"
#include "netns.h"
#include "rct_udp_end.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// The sending end is NAME-a (10.211.0.1), the receiving end NAME-b (10.211.0.2).
constexpr const char* kAddrB = "10.211.0.2";
// The same two addresses as 32-bit numbers, most significant byte first, for RctUdpEnd; each end
// gets its own address first and the peer's second.
constexpr uint32_t kIpA = 0x0AD30001;
constexpr uint32_t kIpB = 0x0AD30002;
// RCT's PSL session runs over UDP and TCP has a port of its own, so each kind of stream can be set
// up on the same link, one after the other.
constexpr uint16_t kUdpPort = 45000;
constexpr uint16_t kTcpPort = 45001;
// These two constants drive only the delay test: a 1024-byte message every 20 ms, whose first 8
// bytes hold the time it was sent.
constexpr size_t kMessageSize = 1024;
constexpr int kMessagePeriodMs = 20;

// Microseconds on the steady clock. Both ends run in this process, so a stamp taken by the writer
// can be subtracted from one taken by the reader.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now().time_since_epoch()).count();
}

sockaddr_in socket_address(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A byte stream from a (namespace a) to b (namespace b), whatever carries it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual bool write_all(const uint8_t* data, size_t length) = 0;  // a message goes out at once
  virtual int read_some(uint8_t* buffer, size_t size) = 0;         // > 0, or <= 0 after a 1 s wait or an end
  virtual void stop() = 0;                                         // unblocks both ends for good
};

// ---------------------------------------------------------------------------------------------
// Kernel TCP

class TcpStream : public Stream {
 public:
  // Sockets keep the namespace they were created in. That is why the listener made in b and the
  // sender made in a can both be used from this thread afterwards, and why the accept below
  // completes the connection the sender made from a.
  TcpStream(const EmulatedLink& link) {
    int listener = -1;
    linkem::run_in_netns(link.ns_b(), [&] {
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa = socket_address(kAddrB, kTcpPort);
      if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) {
        close(listener);
        listener = -1;
      }
    });
    if (listener < 0) return;
    linkem::run_in_netns(link.ns_a(), [&] {
      sender_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const char cubic[] = "cubic";
      // CUBIC is set by name on the sender, so the comparison does not depend on the system's
      // default congestion control. NODELAY lets each small delay-test message go out without
      // waiting to be coalesced.
      setsockopt(sender_, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1);
      const int one = 1;
      setsockopt(sender_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in sa = socket_address(kAddrB, kTcpPort);
      if (connect(sender_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(sender_);
        sender_ = -1;
      }
    });
    // accept is tried only when connect succeeded; otherwise receiver_ stays -1 and ok() reports
    // failure.
    if (sender_ >= 0) receiver_ = accept(listener, nullptr, nullptr);
    close(listener);
    // The 1 s receive timeout gives read_some the bounded wait its interface promises, so readers
    // that check a clock are never blocked for good.
    timeval tv{1, 0};
    setsockopt(receiver_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TcpStream() override {
    if (sender_ >= 0) close(sender_);
    if (receiver_ >= 0) close(receiver_);
  }
  bool ok() const { return sender_ >= 0 && receiver_ >= 0; }

  // send may take only part of the buffer, and the loop carries on from where it stopped.
  // MSG_NOSIGNAL makes a send on a shut-down socket return an error, so the writer gets false
  // instead of SIGPIPE.
  bool write_all(const uint8_t* data, size_t length) override {
    while (length > 0) {
      const ssize_t n = send(sender_, data, length, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  int read_some(uint8_t* buffer, size_t size) override { return static_cast<int>(recv(receiver_, buffer, size, 0)); }
  // shutdown on both sockets wakes a writer blocked in send and a reader blocked in recv; the
  // descriptors are closed only by the destructor.
  void stop() override {
    shutdown(sender_, SHUT_RDWR);
    shutdown(receiver_, SHUT_RDWR);
  }

 private:
  int sender_ = -1;
  int receiver_ = -1;
};

// ---------------------------------------------------------------------------------------------
// RCT on a PSL session over UDP

class RctStream : public Stream {
 public:
  // End a is the device and the sender, end b the client and the receiver, and both use the same
  // UDP port number.
  explicit RctStream(const EmulatedLink& link)
      : a_({link.ns_a(), kIpA, kIpB, kUdpPort, p2p::PslRole::device}),
        b_({link.ns_b(), kIpB, kIpA, kUdpPort, p2p::PslRole::client}) {
    if (!a_.ok() || !b_.ok()) return;
    // b's Create runs on its own thread while a's runs here, so both ends set up the channel at
    // once. Each call gets 5000 and 1 as its further arguments, and id_b_ is taken from the future
    // after a's call returns.
    auto other = std::async(std::launch::async, [&] { return b_.rct().Create(b_.sid(), 5000, 1); });
    id_a_ = a_.rct().Create(a_.sid(), 5000, 1);
    id_b_ = other.get();
  }
  bool ok() const { return id_a_ >= 0 && id_b_ >= 0; }

  bool write_all(const uint8_t* data, size_t length) override {
    // Write must accept the whole message, and Flush then pushes it out instead of leaving it
    // buffered. A short write or a nonzero flush result ends the writer loop.
    if (a_.rct().Write(id_a_, data, length) != static_cast<int>(length)) return false;
    return a_.rct().Flush(id_a_) == 0;
  }
  int read_some(uint8_t* buffer, size_t size) override { return b_.rct().Read(id_b_, buffer, size, 1000); }
  // Abort on both ids releases a Read or Write blocked inside RCT, which the measurement threads
  // need before they are joined.
  void stop() override {
    a_.rct().Abort(id_a_);
    b_.rct().Abort(id_b_);
  }

 private:
  rctudp::RctUdpEnd a_;
  rctudp::RctUdpEnd b_;
  int id_a_ = -1;
  int id_b_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Measurements

// Bytes per second received over `seconds` counted from the first byte, with the sender writing flat out.
double goodput_mbit(Stream& stream, int seconds) {
  // done stops the writer between chunks; the stop() call further down is what frees it when it is
  // blocked inside write_all.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(64 * 1024, 0x5A);
    while (!done && stream.write_all(chunk.data(), chunk.size())) {
    }
  });
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t bytes = 0;
  int64_t first_us = -1;
  // If nothing arrives within 10 s the loop gives up. first_us then stays -1, elapsed is taken as
  // 1 us, and the result is 0.
  const int64_t give_up_us = now_us() + 10'000'000;
  for (;;) {
    const int n = stream.read_some(buffer.data(), buffer.size());
    if (n > 0) {
      if (first_us < 0) first_us = now_us();
      bytes += static_cast<uint64_t>(n);
    }
    // Timing starts at the first received byte, so connection setup and the sender's start-up are
    // not counted.
    if (first_us >= 0 && now_us() - first_us >= seconds * 1'000'000LL) break;
    if (first_us < 0 && now_us() > give_up_us) break;
  }
  const int64_t elapsed_us = first_us < 0 ? 1 : now_us() - first_us;
  done = true;
  stream.stop();
  writer.join();
  // Bits over microseconds gives Mbit/s: for example, 25,000,000 bytes in 10,000,000 us is
  // 200,000,000 bits / 10,000,000 = 20 Mbit/s.
  return static_cast<double>(bytes) * 8 / static_cast<double>(elapsed_us);
}

struct Delays {
  size_t received = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// A 1 KB message every 20 ms for `seconds`; each one's delay from write to complete read.
Delays message_delays(Stream& stream, int seconds) {
  // For a 10 s run this is 10 * 1000 / 20 = 500 messages.
  const int count = seconds * 1000 / kMessagePeriodMs;
  std::thread writer([&] {
    uint8_t message[kMessageSize] = {};
    // sleep_until a schedule that advances by a fixed 20 ms keeps the period steady when a write
    // takes time, where a plain sleep after each write would drift.
    auto next = SteadyClock::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(kMessagePeriodMs);
      // The stamp is taken just before the write, so the measured delay includes any time the
      // stream holds the message before sending it.
      const int64_t stamp = now_us();
      std::memcpy(message, &stamp, sizeof stamp);
      if (!stream.write_all(message, sizeof message)) return;
    }
  });
  std::vector<double> delays;
  uint8_t message[kMessageSize];
  size_t have = 0;
  // The reader waits up to 30 s past the sending time for late messages, then stops with however
  // many arrived.
  const int64_t give_up_us = now_us() + (seconds + 30) * 1'000'000LL;
  while (static_cast<int>(delays.size()) < count && now_us() < give_up_us) {
    // Each read asks only for the rest of the current message, so bytes of the next message never
    // mix into it. A delay is recorded once all 1024 bytes are in.
    const int n = stream.read_some(message + have, sizeof message - have);
    if (n <= 0) continue;
    have += static_cast<size_t>(n);
    if (have < sizeof message) continue;
    int64_t stamp;
    std::memcpy(&stamp, message, sizeof stamp);
    delays.push_back(static_cast<double>(now_us() - stamp) / 1000.0);
    have = 0;
  }
  stream.stop();
  writer.join();
  Delays d;
  d.received = delays.size();
  if (delays.empty()) return d;
  std::sort(delays.begin(), delays.end());
  // Percentiles are indexes into the sorted delays: with 500 received, p50 is element 250 and p99
  // element 495. The min keeps the p99 index in range for small counts.
  d.p50_ms = delays[delays.size() / 2];
  d.p99_ms = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
  d.max_ms = delays.back();
  return d;
}

struct Scenario {
  const char* name;
  int rtt_ms;
  double loss_pct;
};

std::string link_options(const Scenario& s, int rate_kbit, int seed) {
  char text[200];
  // Half the round-trip time is passed as --delay, together with the loss in percent and the seed.
  std::snprintf(text, sizeof text, "--delay %d --loss %.1f --seed %d", s.rtt_ms / 2, s.loss_pct, seed);
  std::string options = text;
  if (rate_kbit > 0) {
    // The queue limit is one bandwidth-delay product counted in 1500-byte packets, with a floor of
    // 100: 20000 kbit/s * 50 ms / 8 / 1500 = 83, raised to 100; at 100 ms it is 166.
    std::snprintf(text, sizeof text, " --rate %d --limit %d", rate_kbit,
                  std::max(100, rate_kbit * s.rtt_ms / 8 / 1500));
    options += text;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Both arguments are clamped: seconds to at least 1 and the rate to at least 0. A rate of 0
  // leaves --rate and --limit out of the link options.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int rate_kbit = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20000;
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_rct_link: needs root (it makes two network namespaces)\n");
    return 1;
  }
  // The process id in the name keeps runs that overlap from colliding on namespace names.
  const std::string name = "mvbench" + std::to_string(getpid());
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not leave the namespaces behind
  std::printf("RCT (on PSL over UDP) next to kernel TCP (CUBIC), one stream a->b through linkem, %d s per run,\n",
              seconds);
  std::printf("(links are %s-a and %s-b; if this run is killed, scripts/linkem-down %s removes them)\n", name.c_str(),
              name.c_str(), name.c_str());
  if (rate_kbit > 0) {
    std::printf("bottleneck %d kbit/s with a drop-tail queue of one bandwidth-delay product (at least 100 packets)\n\n",
                rate_kbit);
  } else {
    std::printf("no bottleneck (as fast as linkem forwards)\n\n");
  }

  const Scenario goodput_cases[] = {
      {"RTT 50 ms, 0% loss", 50, 0.0},
      {"RTT 50 ms, 1% loss", 50, 1.0},
      {"RTT 100 ms, 2% loss", 100, 2.0},
  };
  std::printf("%-22s %14s %14s\n", "goodput", "RCT Mbit/s", "TCP Mbit/s");
  for (const Scenario& s : goodput_cases) {
    // Each scenario gets a fresh link. Each stream lives in its own block, so RCT's ends are
    // destroyed before TCP sets up on the same link.
    EmulatedLink link(name, link_options(s, rate_kbit, 1));
    if (!link.ok()) {
      std::fprintf(stderr, "bench_rct_link: linkem-up failed\n");
      return 1;
    }
    // -1 is printed for a protocol whose stream could not be set up.
    double rct = -1;
    double tcp = -1;
    {
      RctStream stream(link);
      if (stream.ok()) rct = goodput_mbit(stream, seconds);
    }
    {
      TcpStream stream(link);
      if (stream.ok()) tcp = goodput_mbit(stream, seconds);
    }
    std::printf("%-22s %14.2f %14.2f\n", s.name, rct, tcp);
    std::fflush(stdout);
  }

  const Scenario delay_case{"RTT 50 ms, 1% loss", 50, 1.0};
  std::printf("\n1 KB message every %d ms, %s:\n%-6s %9s %9s %9s %9s\n", kMessagePeriodMs, delay_case.name, "",
              "received", "p50 ms", "p99 ms", "max ms");
  for (int which = 0; which < 2; ++which) {
    // The delay test builds a new link for each protocol, with the same options and seed 2 both
    // times.
    EmulatedLink link(name, link_options(delay_case, rate_kbit, 2));
    if (!link.ok()) return 1;
    Delays d;
    if (which == 0) {
      RctStream stream(link);
      if (stream.ok()) d = message_delays(stream, seconds);
    } else {
      TcpStream stream(link);
      if (stream.ok()) d = message_delays(stream, seconds);
    }
    std::printf("%-6s %9zu %9.1f %9.1f %9.1f\n", which == 0 ? "RCT" : "TCP", d.received, d.p50_ms, d.p99_ms, d.max_ms);
    std::fflush(stdout);
  }
  return 0;
}
