// 1 MB each way over simulated links of growing loss, with reordering and duplication, byte-exact.
#include <gtest/gtest.h>

#include <random>

#include "p2p/rct_channel.h"
#include "rct_sim.h"

namespace p2p {
namespace {

using rcttest::Bytes;
using rcttest::LinkProfile;
using rcttest::RctPair;

struct LinkCase {
  const char* name;
  LinkProfile profile;
  uint32_t seed;
  RctSeq first_sequence;
  size_t bytes_each_way;
};
// Test listings show the link's name, not the bytes of the case.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// Writes a pattern in random chunks whenever the channel takes more, like a tunnel writer would.
struct Writer {
  Bytes data;
  size_t pos = 0;
  std::mt19937 rng;
  Writer(size_t n, uint32_t seed) : data(rcttest::pattern(n, seed)), rng(seed) {}
  void pump(RctChannel& ch, int64_t now) {
    while (pos < data.size() && !ch.writer_must_wait()) {
      size_t n = std::min<size_t>(1 + rng() % 6000, data.size() - pos);
      int r = ch.write(data.data() + pos, n, now);
      ASSERT_EQ(r, static_cast<int>(n));
      pos += n;
      if (rng() % 4 == 0) break;  // leave some of the work to later steps
    }
  }
};

class RctLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(RctLinkTest, MegabyteEachWayArrivesByteExact) {
  const LinkCase& c = GetParam();
  RctChannelOptions ao = RctPair::a_defaults();
  RctChannelOptions bo = RctPair::b_defaults();
  ao.first_sequence = bo.first_sequence = c.first_sequence;
  RctPair pair(c.seed, c.profile, ao, bo);
  ASSERT_TRUE(pair.connect(10'000));

  Writer wa(c.bytes_each_way, c.seed + 100);
  Writer wb(c.bytes_each_way, c.seed + 200);
  Bytes got_at_a;
  Bytes got_at_b;
  pair.on_step = [&] {
    wa.pump(pair.a, pair.now);
    wb.pump(pair.b, pair.now);
    rcttest::read_all(pair.a, got_at_a);
    rcttest::read_all(pair.b, got_at_b);
  };
  bool done = pair.run_until([&] { return got_at_a.size() >= c.bytes_each_way && got_at_b.size() >= c.bytes_each_way; },
                             900'000);
  ASSERT_TRUE(done) << "a got " << got_at_a.size() << ", b got " << got_at_b.size() << " by " << pair.now << " ms";
  EXPECT_TRUE(got_at_b == wa.data) << "a to b differs";
  EXPECT_TRUE(got_at_a == wb.data) << "b to a differs";
  EXPECT_FALSE(pair.a.closed());
  EXPECT_FALSE(pair.b.closed());

  // Both sides close: everything is acknowledged, the FINs cross, and both send threads end.
  pair.on_step = nullptr;
  pair.a.begin_destroy(pair.now);
  pair.b.begin_destroy(pair.now);
  ASSERT_TRUE(pair.run_until([&] { return pair.a.send_ended() && pair.b.send_ended(); }, 120'000));
  EXPECT_EQ(pair.a.finish_destroy(), 0);
  EXPECT_EQ(pair.b.finish_destroy(), 0);
  EXPECT_EQ(pair.a.send_list_packets(), 0u);
  EXPECT_EQ(pair.b.send_list_packets(), 0u);
  uint8_t buf[4];
  EXPECT_EQ(pair.a.read(buf, sizeof buf), RCT_ERR_PEER_FINISHED);
  EXPECT_EQ(pair.b.read(buf, sizeof buf), RCT_ERR_PEER_FINISHED);
}

constexpr size_t kMegabyte = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Links, RctLinkTest,
    testing::Values(LinkCase{"perfect", LinkProfile{0.0, 0.0, 0.0}, 1, RctSeq{}, kMegabyte},
                    LinkCase{"loss1", LinkProfile{0.01, 0.01, 0.05}, 2, RctSeq{}, kMegabyte},
                    LinkCase{"loss5", LinkProfile{0.05, 0.02, 0.10}, 3, RctSeq{}, kMegabyte},
                    LinkCase{"loss20", LinkProfile{0.20, 0.05, 0.20}, 4, RctSeq{}, kMegabyte},
                    // A bottleneck of about 1.3 MB/s with a 64-packet queue: losses come from congestion.
                    LinkCase{"bottleneck", LinkProfile{0.0, 0.0, 0.0, 20, 30, 1.0, 64}, 6, RctSeq{}, kMegabyte},
                    // The sequence low word wraps to 0 at 0xF0000000 in the middle of the stream.
                    LinkCase{"wrap", LinkProfile{0.05, 0.02, 0.10}, 5, RctSeq{0xF0000000 - 150, 6}, 400'000}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace p2p
