// One direction of the emulated link, and the linkem command line.
#include "link_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace linkem {

// One seed drives every random draw, so identical offers at identical times replay the same
// losses, jitter, reorders and duplicates.
LinkDirection::LinkDirection(const LinkProfile& profile, uint64_t seed) : profile_(profile), rng_(seed) {}

// Keeps the top 53 bits of a draw and scales them by 2^-53, giving a double in [0, 1), so
// `chance() < p` never holds for p = 0 and always holds for p = 1.
double LinkDirection::chance() { return static_cast<double>(rng_() >> 11) * 0x1.0p-53; }

int64_t LinkDirection::leave_bottleneck(size_t bytes, int64_t now_us) {
  // With no rate the packet leaves at once, and the queue limit is never applied.
  if (profile_.rate_bps <= 0) return now_us;
  while (!queued_.empty() && queued_.front() <= now_us) queued_.pop_front();
  if (static_cast<int>(queued_.size()) >= profile_.queue_limit) return -1;
  // Serialisation time, truncated: 1500 bytes at 1,000,000 bit/s gives 1500*8*1,000,000/1,000,000
  // = 12000 us.
  const int64_t serialise_us = static_cast<int64_t>(bytes) * 8 * 1'000'000 / profile_.rate_bps;
  // Sending starts at the later of now and link idle: two 1500-byte packets offered together at
  // that rate leave at now+12000 and now+24000.
  link_free_us_ = std::max(link_free_us_, now_us) + serialise_us;
  queued_.push_back(link_free_us_);
  return link_free_us_;
}

int64_t LinkDirection::arrival_time(int64_t leave_us) {
  int64_t at = leave_us + profile_.delay_us;
  if (profile_.jitter_us > 0) at += static_cast<int64_t>(rng_() % static_cast<uint64_t>(profile_.jitter_us + 1));
  // A reordered packet skips the clamp below and leaves last_in_order_us_ alone, so packets after
  // it can arrive before it.
  if (profile_.reorder > 0 && chance() < profile_.reorder) {
    ++counters_.reordered;
    return at + profile_.reorder_delay_us;
  }
  // Example: the last in-order arrival is 5000 and this one draws 4800, so it becomes 5000; equal
  // times stay in offer order in the multimap.
  at = std::max(at, last_in_order_us_);  // jitter alone never reorders
  last_in_order_us_ = at;
  return at;
}

void LinkDirection::offer(Packet packet, int64_t now_us) {
  ++counters_.offered;
  // Loss is drawn first, so a lost packet uses no queue room or link time.
  if (profile_.loss > 0 && chance() < profile_.loss) {
    ++counters_.lost;
    return;
  }
  const int64_t leave = leave_bottleneck(packet.size(), now_us);
  if (leave < 0) {
    ++counters_.queue_drops;
    return;
  }
  const int64_t at = arrival_time(leave);
  // The duplicate shares the arrival time and the one pass through the bottleneck; it is copied
  // here because the original is moved below.
  if (profile_.duplicate > 0 && chance() < profile_.duplicate) {
    ++counters_.duplicated;
    on_the_way_.emplace(at, packet);
  }
  on_the_way_.emplace(at, std::move(packet));
}

std::vector<Packet> LinkDirection::take_due(int64_t now_us) {
  std::vector<Packet> due;
  // The multimap orders by arrival time, and delivered counts each duplicate as its own packet.
  while (!on_the_way_.empty() && on_the_way_.begin()->first <= now_us) {
    due.push_back(std::move(on_the_way_.begin()->second));
    on_the_way_.erase(on_the_way_.begin());
  }
  counters_.delivered += due.size();
  return due;
}

int64_t LinkDirection::next_due_us() const { return on_the_way_.empty() ? -1 : on_the_way_.begin()->first; }

// ---------------------------------------------------------------------------------------------
// Command line

const char* usage_text() {
  return "usage: linkem --dev-a TUN --dev-b TUN [--netns-a NAME] [--netns-b NAME]\n"
         "              [--delay MS] [--jitter MS] [--loss PCT] [--duplicate PCT] [--reorder PCT]\n"
         "              [--reorder-delay MS] [--rate KBIT] [--limit PACKETS] [--seed N]\n"
         "Forwards IP packets between two TUN devices, each direction with the same delay, jitter,\n"
         "loss, duplication, reordering and rate. Percentages are 0..100 (a trailing % is allowed).\n";
}

namespace {

bool parse_number(const std::string& text, double max, double& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str()) return false;
  // A single trailing % is skipped for any option; the check below also rejects negatives, NaN and
  // values above max.
  if (*end == '%' && end[1] == '\0') ++end;
  if (*end != '\0' || !(v >= 0) || v > max) return false;
  out = v;
  return true;
}

bool parse_seed(const std::string& text, uint64_t& out) {
  // Demanding a leading digit keeps out the signs and leading whitespace that strtoull would
  // accept.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

std::optional<LinkemOptions> parse_linkem_args(const std::vector<std::string>& args, std::string& error) {
  LinkemOptions o;
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (i + 1 >= args.size()) {
      error = "missing value for " + name;
      return std::nullopt;
    }
    const std::string& value = args[i + 1];
    double v = 0;
    bool ok = true;
    if (name == "--netns-a") {
      o.netns_a = value;
    } else if (name == "--netns-b") {
      o.netns_b = value;
    } else if (name == "--dev-a") {
      o.dev_a = value;
    } else if (name == "--dev-b") {
      o.dev_b = value;
    } else if (name == "--delay" && (ok = parse_number(value, 60'000, v))) {
      o.profile.delay_us = static_cast<int64_t>(v * 1000);
    } else if (name == "--jitter" && (ok = parse_number(value, 60'000, v))) {
      o.profile.jitter_us = static_cast<int64_t>(v * 1000);
    } else if (name == "--reorder-delay" && (ok = parse_number(value, 60'000, v))) {
      o.profile.reorder_delay_us = static_cast<int64_t>(v * 1000);
    } else if (name == "--loss" && (ok = parse_number(value, 100, v))) {
      o.profile.loss = v / 100;
    } else if (name == "--duplicate" && (ok = parse_number(value, 100, v))) {
      o.profile.duplicate = v / 100;
    } else if (name == "--reorder" && (ok = parse_number(value, 100, v))) {
      o.profile.reorder = v / 100;
    } else if (name == "--rate" && (ok = parse_number(value, 100'000'000, v))) {
      o.profile.rate_bps = static_cast<int64_t>(v * 1000);
    } else if (name == "--limit" && (ok = parse_number(value, 1'000'000, v) && v >= 1)) {
      o.profile.queue_limit = static_cast<int>(v);
    } else if (name == "--seed" && (ok = parse_seed(value, o.seed))) {
    } else {
      error = ok ? "unknown option " + name : "bad value for " + name + ": " + value;
      return std::nullopt;
    }
    if (!ok) {
      error = "bad value for " + name + ": " + value;
      return std::nullopt;
    }
  }
  if (o.dev_a.empty() || o.dev_b.empty()) {
    error = "--dev-a and --dev-b are needed";
    return std::nullopt;
  }
  return o;
}

}  // namespace linkem
