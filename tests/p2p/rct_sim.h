// A simulated lossy link between two RCT channels, stepped one millisecond at a time by a fake clock:
// seeded loss, duplication, reordering (extra delay), and send passes and ticks as the send thread runs them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "p2p/rct_channel.h"

namespace rcttest {

using Bytes = std::vector<uint8_t>;

struct LinkProfile {
  double loss = 0.0;       // chance a datagram is dropped
  double duplicate = 0.0;  // chance a datagram arrives twice
  double reorder = 0.0;    // chance a datagram gets extra delay, so later ones overtake it
  int delay_ms = 10;       // one-way delay
  int jitter_ms = 30;      // extra delay of a reordered datagram: 1..jitter_ms
  // A bottleneck: datagrams leave at most this many per millisecond (0: no limit) from a queue
  // that drops what arrives when it already holds queue_limit datagrams.
  double packets_per_ms = 0.0;
  int queue_limit = 64;
};

// One direction of the link.
class Link {
 public:
  Link(uint32_t seed, LinkProfile profile) : rng_(seed), profile_(profile) {}

  void send(const Bytes& datagram, int64_t now_ms) {
    ++sent_;
    if (!enabled) return;
    if (chance() < profile_.loss) return;
    double leave = static_cast<double>(now_ms);
    if (profile_.packets_per_ms > 0) {
      leave = std::max(leave, next_free_);
      if ((leave - static_cast<double>(now_ms)) * profile_.packets_per_ms >= profile_.queue_limit) {
        ++congestion_drops_;
        return;
      }
      next_free_ = leave + 1.0 / profile_.packets_per_ms;
    }
    int64_t at = static_cast<int64_t>(leave);
    queue_.emplace(at + delay(), datagram);
    if (chance() < profile_.duplicate) queue_.emplace(at + delay(), datagram);
  }

  // Datagrams due at now_ms, in arrival order.
  std::vector<Bytes> due(int64_t now_ms) {
    std::vector<Bytes> out;
    while (!queue_.empty() && queue_.begin()->first <= now_ms) {
      out.push_back(std::move(queue_.begin()->second));
      queue_.erase(queue_.begin());
    }
    return out;
  }

  bool enabled = true;  // false: everything sent is lost
  uint64_t sent() const { return sent_; }
  uint64_t congestion_drops() const { return congestion_drops_; }

 private:
  double chance() { return static_cast<double>(rng_()) / 4294967296.0; }
  int64_t delay() {
    int64_t d = profile_.delay_ms;
    if (profile_.jitter_ms > 0 && chance() < profile_.reorder)
      d += 1 + static_cast<int64_t>(rng_() % profile_.jitter_ms);
    return d;
  }

  std::mt19937 rng_;
  LinkProfile profile_;
  std::multimap<int64_t, Bytes> queue_;
  uint64_t sent_ = 0;
  uint64_t congestion_drops_ = 0;
  double next_free_ = 0.0;
};

// Two channels, a and b, joined by two links; time starts at 1,000 ms.
class RctPair {
 public:
  RctPair(uint32_t seed, LinkProfile profile, p2p::RctChannelOptions a_options = a_defaults(),
          p2p::RctChannelOptions b_options = b_defaults())
      : a(a_options, kStartMs), b(b_options, kStartMs), ab(seed * 2 + 1, profile), ba(seed * 2 + 2, profile) {}

  static p2p::RctChannelOptions a_defaults() {
    p2p::RctChannelOptions o;
    o.local_index = 7;
    return o;
  }
  static p2p::RctChannelOptions b_defaults() {
    p2p::RctChannelOptions o;
    o.local_index = 42;
    return o;
  }

  // One millisecond: deliver what is due, run the send passes that are due, put output on the links.
  void step() {
    ++now;
    for (Bytes& d : ab.due(now)) b.on_packet(d.data(), d.size(), now);
    for (Bytes& d : ba.due(now)) a.on_packet(d.data(), d.size(), now);
    if (now >= a_next_pass) {
      a_next_pass = now + a.on_send_pass(now);
    } else if (now % p2p::kRctTickMs == 0) {
      a.on_tick(now);
    }
    if (now >= b_next_pass) {
      b_next_pass = now + b.on_send_pass(now);
    } else if (now % p2p::kRctTickMs == 0) {
      b.on_tick(now);
    }
    drain();
    if (on_step) on_step();
  }

  void drain() {
    for (Bytes& d : a.take_output()) {
      if (tap_a) tap_a(d);
      ab.send(d, now);
    }
    for (Bytes& d : b.take_output()) {
      if (tap_b) tap_b(d);
      ba.send(d, now);
    }
  }

  // Steps until done() or max_ms have passed; returns done().
  bool run_until(const std::function<bool()>& done, int64_t max_ms) {
    int64_t end = now + max_ms;
    while (!done() && now < end) step();
    return done();
  }

  // What RCT_Create does on each side: wait until the peer is there, then open the channel.
  bool connect(int64_t max_ms = 5000) {
    return run_until(
        [this] {
          if (!a.connected() && a.peer_ready()) a.mark_connected(now);
          if (!b.connected() && b.peer_ready()) b.mark_connected(now);
          return a.connected() && b.connected();
        },
        max_ms);
  }

  static constexpr int64_t kStartMs = 1000;
  int64_t now = kStartMs;
  int64_t a_next_pass = kStartMs;
  int64_t b_next_pass = kStartMs;
  p2p::RctChannel a;
  p2p::RctChannel b;
  Link ab;
  Link ba;
  std::function<void()> on_step;
  std::function<void(const Bytes&)> tap_a;  // sees every datagram a sends
  std::function<void(const Bytes&)> tap_b;
};

// Reads everything the channel has now into sink; returns the last read's code.
inline int read_all(p2p::RctChannel& ch, Bytes& sink) {
  uint8_t buf[4096];
  for (;;) {
    int n = ch.read(buf, sizeof buf);
    if (n <= 0) return n;
    sink.insert(sink.end(), buf, buf + n);
  }
}

inline Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

}  // namespace rcttest
