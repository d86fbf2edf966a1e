// One direction of the emulated link, pure: packets and microseconds in, packets due out. Loss, a
// bottleneck with a drop-tail queue, delay with jitter, reordering and duplication, from one seed.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace linkem {

using Packet = std::vector<uint8_t>;

struct LinkProfile {
  int64_t delay_us = 0;               // one-way delay every packet gets
  int64_t jitter_us = 0;              // extra delay drawn from 0..jitter; packets keep their order
  double loss = 0.0;                  // chance (0..1) a packet is dropped
  double duplicate = 0.0;             // chance a packet arrives twice
  double reorder = 0.0;               // chance a packet is held back so that later ones overtake it
  int64_t reorder_delay_us = 10'000;  // how long a reordered packet is held back
  int64_t rate_bps = 0;               // bottleneck rate in bits per second; 0: none
  int queue_limit = 1000;             // packets the bottleneck queue holds before it drops
};

struct LinkCounters {
  uint64_t offered = 0;
  uint64_t lost = 0;
  uint64_t queue_drops = 0;
  uint64_t duplicated = 0;
  uint64_t reordered = 0;
  uint64_t delivered = 0;
};

class LinkDirection {
 public:
  LinkDirection(const LinkProfile& profile, uint64_t seed);

  // A packet enters the link at now_us.
  void offer(Packet packet, int64_t now_us);
  // Packets whose arrival time has come, in arrival order.
  std::vector<Packet> take_due(int64_t now_us);
  // Arrival time of the next packet, or -1 when none is on the way.
  int64_t next_due_us() const;
  const LinkCounters& counters() const { return counters_; }

 private:
  double chance();
  int64_t leave_bottleneck(size_t bytes, int64_t now_us);  // -1: dropped by the full queue
  int64_t arrival_time(int64_t leave_us);

  LinkProfile profile_;
  std::mt19937_64 rng_;
  std::multimap<int64_t, Packet> on_the_way_;  // arrival time -> packet
  std::deque<int64_t> queued_;                 // bottleneck departure times of packets still queued
  int64_t link_free_us_ = 0;                   // when the bottleneck has sent all it holds
  int64_t last_in_order_us_ = 0;               // arrival of the last packet that kept its order
  LinkCounters counters_;
};

// What the linkem command line gives.
struct LinkemOptions {
  std::string netns_a;  // empty: the current namespace
  std::string dev_a;
  std::string netns_b;
  std::string dev_b;
  LinkProfile profile;  // the same for both directions
  uint64_t seed = 1;
};

// Parses "--name value" pairs (see usage_text). nullopt and a reason in `error` on anything wrong.
std::optional<LinkemOptions> parse_linkem_args(const std::vector<std::string>& args, std::string& error);
const char* usage_text();

}  // namespace linkem
