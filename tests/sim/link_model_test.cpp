// The link model: delay, jitter, loss, duplication, reordering and the bottleneck, on fake microseconds;
// and the linkem command line.
#include "link_model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace linkem {
namespace {

// Microseconds in a millisecond, since every time handed to the link is in fake microseconds: 25 *
// kMs is 25,000.
constexpr int64_t kMs = 1000;

// Writes n little-endian into the first four bytes and leaves the rest zero, so size must be at
// least 4; for example, n = 258 gives the bytes 02 01 00 00.
Packet numbered(uint32_t n, size_t size = 100) {
  Packet p(size, 0);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(n >> (8 * i));
  return p;
}

// The last byte is widened to uint32_t before the shift, so a top byte of 128 or more does not
// land in an int's sign bit.
uint32_t number_of(const Packet& p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

// at_us is the loop step at which take_due returned the packet, so it can be up to one 100 µs step
// after the moment the packet was due.
struct Arrival {
  uint32_t number;
  int64_t at_us;
};

// Offers `count` packets, one every `gap_us`, and collects what arrives, stepping 100 µs at a time.
std::vector<Arrival> run(LinkDirection& link, int count, int64_t gap_us, size_t size = 100) {
  std::vector<Arrival> got;
  int offered = 0;
  // Each step first offers every packet whose send time (offered * gap_us) has come, then collects
  // what is due; 10 s of fake time bounds the loop.
  for (int64_t now = 0; now < 10'000 * kMs; now += 100) {
    while (offered < count && offered * gap_us <= now) link.offer(numbered(offered++, size), now);
    for (const Packet& p : link.take_due(now)) got.push_back({number_of(p), now});
    // Stops early once every packet is offered and the link reports nothing pending (next_due_us
    // below zero).
    if (offered == count && link.next_due_us() < 0) break;
  }
  return got;
}

TEST(LinkModel, DelaysEveryPacketAndKeepsOrder) {
  LinkProfile profile;
  profile.delay_us = 25 * kMs;
  LinkDirection link(profile, 1);
  auto got = run(link, 20, 2 * kMs);
  ASSERT_EQ(got.size(), 20u);
  for (uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].number, i);
    // The gap and the delay are whole steps, so arrivals are exact: packet 3, sent at 6 ms,
    // arrives at 31 ms.
    EXPECT_EQ(got[i].at_us, i * 2 * kMs + 25 * kMs);
  }
  EXPECT_EQ(link.counters().delivered, 20u);
}

TEST(LinkModel, JitterStaysInItsRangeWithoutReordering) {
  LinkProfile profile;
  profile.delay_us = 10 * kMs;
  profile.jitter_us = 8 * kMs;
  LinkDirection link(profile, 3);
  auto got = run(link, 200, 1 * kMs);
  ASSERT_EQ(got.size(), 200u);
  bool some_late = false;
  for (uint32_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].number, i);
    const int64_t delay = got[i].at_us - i * kMs;
    EXPECT_GE(delay, 10 * kMs);
    // With 1 ms gaps and up to 8 ms of jitter, packets could pass one another, yet the order is
    // expected to hold.
    EXPECT_LE(delay, 18 * kMs + 100);  // one step of the loop
    // Delays above 12 ms show that jitter was applied at all, not just that the base delay held.
    some_late |= delay > 12 * kMs;
  }
  EXPECT_TRUE(some_late);
}

// Bounds on how many of the 1000 offered packets may arrive; 10% loss should leave about 900, so
// 850 to 950 are accepted.
struct ChanceCase {
  const char* name;
  double loss;
  double duplicate;
  size_t min_arrivals;
  size_t max_arrivals;
};

TEST(LinkModel, LossAndDuplicationFollowTheirChances) {
  const std::vector<ChanceCase> cases = {
      {"clean", 0.0, 0.0, 1000, 1000},
      {"all lost", 1.0, 0.0, 0, 0},
      {"all twice", 0.0, 1.0, 2000, 2000},
      {"ten percent lost", 0.1, 0.0, 850, 950},
      {"ten percent twice", 0.0, 0.1, 1050, 1150},
  };
  for (const ChanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkProfile profile;
    profile.delay_us = 5 * kMs;
    profile.loss = c.loss;
    profile.duplicate = c.duplicate;
    LinkDirection link(profile, 42);
    // 1000 packets 200 µs apart are all offered within the first 200 ms.
    auto got = run(link, 1000, 200);
    EXPECT_GE(got.size(), c.min_arrivals);
    EXPECT_LE(got.size(), c.max_arrivals);
    const LinkCounters& n = link.counters();
    EXPECT_EQ(n.offered, 1000u);
    // Counters must balance: for "all twice", 1000 - 0 + 1000 = 2000 delivered.
    EXPECT_EQ(n.delivered, n.offered - n.lost + n.duplicated);
  }
}

TEST(LinkModel, SameSeedSameFateOtherSeedAnother) {
  LinkProfile profile;
  profile.delay_us = 5 * kMs;
  profile.jitter_us = 3 * kMs;
  profile.loss = 0.2;
  profile.duplicate = 0.1;
  profile.reorder = 0.1;
  auto numbers = [&](uint64_t seed) {
    LinkDirection link(profile, seed);
    std::vector<uint32_t> out;
    for (const Arrival& a : run(link, 300, kMs)) out.push_back(a.number);
    return out;
  };
  // The seed alone fixes loss, duplication, jitter and reordering, so the same seed must repeat
  // the arrival list exactly.
  EXPECT_EQ(numbers(7), numbers(7));
  EXPECT_NE(numbers(7), numbers(8));
}

TEST(LinkModel, ReorderedPacketsAreOvertaken) {
  LinkProfile profile;
  profile.delay_us = 10 * kMs;
  profile.reorder = 0.2;
  profile.reorder_delay_us = 5 * kMs;
  LinkDirection link(profile, 5);
  auto got = run(link, 500, kMs);
  ASSERT_EQ(got.size(), 500u);
  int overtaken = 0;
  // Counts adjacent pairs where a later arrival carries a smaller number, meaning it was
  // overtaken.
  for (size_t i = 1; i < got.size(); ++i) overtaken += got[i].number < got[i - 1].number;
  EXPECT_GT(overtaken, 50);
  // A reordered packet, sent at number ms, arrives exactly at 10 + 5 ms later, so its arrivals can
  // be counted and checked against the reordered counter.
  EXPECT_EQ(link.counters().reordered,
            static_cast<uint64_t>(std::count_if(
                got.begin(), got.end(), [&](const Arrival& a) { return a.at_us == a.number * kMs + 15 * kMs; })));
  for (const Arrival& a : got) EXPECT_GE(a.at_us - a.number * kMs, 10 * kMs);
}

TEST(LinkModel, BottleneckSpacesPacketsAndDropsWhenItsQueueIsFull) {
  LinkProfile profile;
  profile.delay_us = 20 * kMs;
  // 1250 bytes are 10,000 bits, and 10,000 / 1,000,000 s is 10 ms.
  profile.rate_bps = 1'000'000;  // a 1250-byte packet takes 10 ms
  profile.queue_limit = 3;
  LinkDirection link(profile, 1);
  for (uint32_t i = 0; i < 5; ++i) link.offer(numbered(i, 1250), 0);
  // With a queue of three, two of the five packets offered at once are dropped.
  EXPECT_EQ(link.counters().queue_drops, 2u);
  std::vector<Arrival> got;
  for (int64_t now = 0; now <= 100 * kMs; now += 100) {
    for (const Packet& p : link.take_due(now)) got.push_back({number_of(p), now});
  }
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].number, i);
    // Packet i leaves the bottleneck after (i+1) * 10 ms and then takes 20 ms more: 30, 40 and 50
    // ms.
    EXPECT_EQ(got[i].at_us, (i + 1) * 10 * kMs + 20 * kMs);
  }
  // Once the queue has drained, packets are taken again.
  link.offer(numbered(9, 1250), 40 * kMs);
  // The last packet finished crossing the bottleneck at 30 ms, so at 40 ms packet 9 finds room and
  // the drop count stays at 2.
  EXPECT_EQ(link.counters().queue_drops, 2u);
}

struct ArgsCase {
  std::vector<std::string> args;
  bool ok;
  // A part of the error text that must appear when ok is false.
  const char* error_part;
};

TEST(LinkemArgs, AcceptsTheOptionsAndRefusesBadOnes) {
  const std::vector<std::string> devs = {"--dev-a", "t0", "--dev-b", "t1"};
  auto with_devs = [&](std::vector<std::string> more) {
    more.insert(more.begin(), devs.begin(), devs.end());
    return more;
  };
  const std::vector<ArgsCase> cases = {
      {with_devs({}), true, ""},
      {with_devs({"--delay", "25", "--loss", "1%", "--reorder", "2.5", "--rate", "8000", "--seed", "99"}), true, ""},
      {{"--dev-a", "t0"}, false, "--dev-b"},
      {with_devs({"--loss", "101"}), false, "bad value for --loss"},
      {with_devs({"--loss", "-1"}), false, "bad value"},
      {with_devs({"--delay", "ten"}), false, "bad value for --delay"},
      {with_devs({"--limit", "0"}), false, "bad value for --limit"},
      {with_devs({"--seed", "-3"}), false, "bad value for --seed"},
      {with_devs({"--speed", "3"}), false, "unknown option --speed"},
      {with_devs({"--delay"}), false, "missing value for --delay"},
  };
  for (const ArgsCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    std::string error;
    auto o = parse_linkem_args(c.args, error);
    EXPECT_EQ(o.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  std::string error;
  auto o =
      parse_linkem_args(with_devs({"--delay",   "25",  "--jitter",        "2",  "--loss", "1%",   "--duplicate", "3",
                                   "--reorder", "2.5", "--reorder-delay", "4",  "--rate", "8000", "--limit",     "50",
                                   "--seed",    "99",  "--netns-a",       "x-a"}),
                        error);
  ASSERT_TRUE(o.has_value()) << error;
  EXPECT_EQ(o->profile.delay_us, 25 * kMs);
  EXPECT_EQ(o->profile.jitter_us, 2 * kMs);
  // A trailing % is optional: "1%" and "3" are both read as percents, giving 0.01 and 0.03.
  EXPECT_DOUBLE_EQ(o->profile.loss, 0.01);
  EXPECT_DOUBLE_EQ(o->profile.duplicate, 0.03);
  EXPECT_DOUBLE_EQ(o->profile.reorder, 0.025);
  EXPECT_EQ(o->profile.reorder_delay_us, 4 * kMs);
  // --rate is in kbit/s (8000 gives 8,000,000 bps), and delays are in milliseconds.
  EXPECT_EQ(o->profile.rate_bps, 8'000'000);
  EXPECT_EQ(o->profile.queue_limit, 50);
  EXPECT_EQ(o->seed, 99u);
  EXPECT_EQ(o->netns_a, "x-a");
  EXPECT_EQ(o->dev_b, "t1");
}

}  // namespace
}  // namespace linkem
