#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <utility>

#include "p2p/rct_channel.h"
#include "rct_sim.h"
#include "testutil.h"

namespace p2p {
namespace {

using rcttest::Bytes;
using rcttest::LinkProfile;
using rcttest::RctPair;

std::vector<RctPacket> decode_all(const std::vector<Bytes>& datagrams) {
  std::vector<RctPacket> out;
  for (const Bytes& d : datagrams) {
    RctPacket p;
    if (rct_decode_packet(d.data(), d.size(), p) == 0) out.push_back(p);
  }
  return out;
}

std::vector<RctPacket> of_type(const std::vector<RctPacket>& packets, uint8_t type) {
  std::vector<RctPacket> out;
  for (const RctPacket& p : packets) {
    if (p.header.type == type) out.push_back(p);
  }
  return out;
}

Bytes packet(uint8_t type, RctSeq seq, uint8_t index, const Bytes& payload = {}, uint8_t version = kRctVersion) {
  RctHeader h;
  h.type = type;
  h.version = version;
  h.seq = seq;
  h.index = index;
  return rct_encode_packet(h, payload.data(), payload.size());
}

void deliver(RctChannel& to, const std::vector<Bytes>& datagrams, int64_t now_ms) {
  for (const Bytes& d : datagrams) to.on_packet(d.data(), d.size(), now_ms);
}

// One full data packet with sequence {seq, 0}, as the peer of `to` sends it.
void deliver_data(RctChannel& to, uint32_t seq, int64_t now_ms) {
  const Bytes d = packet(RCT_MSG_DATA, RctSeq{seq, 0}, to.local_index(), Bytes(kRctMaxData, 1));
  to.on_packet(d.data(), d.size(), now_ms);
}

// A connected pair over a perfect link with every queue drained; both directions count from `first`.
struct Connected {
  explicit Connected(RctSeq first = RctSeq{})
      : pair(1, LinkProfile{}, starting_at(RctPair::a_defaults(), first), starting_at(RctPair::b_defaults(), first)) {
    EXPECT_TRUE(pair.connect());
    pair.run_until([] { return false; }, 50);
    pair.drain();
  }
  static RctChannelOptions starting_at(RctChannelOptions options, RctSeq first) {
    options.first_sequence = first;
    return options;
  }
  RctPair pair;
};

// What a channel has sent since the last look, as (type, low word of the sequence), heartbeats left out.
std::vector<std::pair<int, uint32_t>> answers(RctChannel& ch) {
  std::vector<std::pair<int, uint32_t>> out;
  for (const RctPacket& p : decode_all(ch.take_output())) {
    if (p.header.type != RCT_MSG_HEARTBIT) out.push_back({p.header.type, p.header.seq.low});
  }
  return out;
}

// ---------------------------------------------------------------- arithmetic

TEST(RctMath, IntegerCubeRoot) {
  struct Case {
    uint32_t x;
    uint32_t root;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {7, 1},
                        {8, 2},
                        {26, 2},
                        {27, 3},
                        {500000, 79},
                        {512000, 80},
                        {50000, 36},
                        {1000000000, 1000},
                        {4291015625u, 1625},
                        {0xFFFFFFFFu, 1625}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(icbrt(c.x), c.root);
  }
}

TEST(RctMath, RtoFollowsSamplesWithinFloorAndCeiling) {
  struct Case {
    const char* name;
    std::vector<int64_t> samples_us;
    int64_t rto_us;
    int64_t srtt_us;
    int64_t rttvar_us;
  };
  const Case cases[] = {
      {"first sample of 100 ms: the 3 s floor", {100'000}, 3'000'000, 100'000, 50'000},
      {"first sample of 20 s: the 15 s ceiling", {20'000'000}, 15'000'000, 20'000'000, 10'000'000},
      {"2.5 s: SRTT plus four RTTVAR", {2'500'000}, 7'500'000, 2'500'000, 1'250'000},
      // RTTVAR = (250*200000 + 750*50000)/1000, SRTT = (125*300000 + 875*100000)/1000
      {"second sample", {100'000, 300'000}, 3'000'000, 125'000, 87'500},
      // 4 s then 4 s: RTTVAR 2 s -> 1.5 s, SRTT 4 s; RTO 4 + 6 = 10 s
      {"steady 4 s", {4'000'000, 4'000'000}, 10'000'000, 4'000'000, 1'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RctRtt rtt;
    for (int64_t s : c.samples_us) CalcRTO(rtt, s);
    EXPECT_EQ(rtt.rto_us, c.rto_us);
    EXPECT_EQ(rtt.srtt_us, c.srtt_us);
    EXPECT_EQ(rtt.rttvar_us, c.rttvar_us);
  }
}

TEST(RctMath, RtoIgnoresABackwardClock) {
  testutil::LogCapture log;
  RctRtt rtt;
  CalcRTO(rtt, 2'500'000);
  CalcRTO(rtt, -5);
  EXPECT_EQ(rtt.rto_us, 7'500'000);
  EXPECT_EQ(rtt.srtt_us, 2'500'000);
  EXPECT_TRUE(log.contains("___CalcRTO time backward!\n"));
}

TEST(RctMath, CubicLimit) {
  struct Case {
    const char* name;
    uint16_t w_max;
    int64_t since_epoch_us;
    size_t packets;
    int channels;
    uint32_t limit;
    bool saturated;
  };
  const Case cases[] = {
      // K = icbrt(500000) = 79; d = -7900; W = 1000 - 173
      {"right after a loss: about 4/5 of W_max", 1000, 0, 5000, 1, 827, false},
      {"at K the curve is back at W_max", 1000, 7'900'000, 5000, 1, 1000, false},
      {"far past K: saturated", 1000, 100'000'000, 100000, 1, 65000, true},
      {"capped by the packets in the list", 1000, 0, 500, 1, 500, false},
      {"never below 80 per channel", 1000, 0, 10, 1, 80, false},
      {"80 shared by four channels", 1000, 0, 10, 4, 20, false},
      {"more channels than 80: at least 1", 1000, 0, 0, 200, 1, false},
      // K = icbrt(50000) = 36; d = -3600; W = 100 - 14
      {"small W_max", 100, 0, 5000, 1, 86, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RctCubic cubic;
    cubic.w_max = c.w_max;
    cubic.epoch_us = 1'000'000;
    RCT_SetDynamicLimit(cubic, 1'000'000 + c.since_epoch_us, c.packets, c.channels);
    EXPECT_EQ(cubic.limit, c.limit);
    EXPECT_EQ(cubic.saturated, c.saturated);
  }
}

TEST(RctMath, CubicLossRestartsTheEpochAndSaturationHolds) {
  testutil::LogCapture log;
  RctCubic cubic;
  cubic.epoch_us = 0;
  RCT_SetDynamicLimit(cubic, 200'000'000, 100000, 1);
  ASSERT_TRUE(cubic.saturated);
  RCT_SetDynamicLimit(cubic, 200'000'100, 3, 1);  // saturated: left alone
  EXPECT_EQ(cubic.limit, 65000u);

  rct_cubic_on_loss(cubic, 1000, 300'000'000, 5000, 1);
  EXPECT_FALSE(cubic.saturated);
  EXPECT_EQ(cubic.w_max, 1000);
  EXPECT_EQ(cubic.epoch_us, 300'000'000);
  EXPECT_EQ(cubic.limit, 827u);

  RCT_SetDynamicLimit(cubic, 299'000'000, 5000, 1);  // the clock went backwards
  EXPECT_EQ(cubic.epoch_us, 299'000'000);
  EXPECT_EQ(cubic.limit, 827u);
  EXPECT_TRUE(log.contains("_RCT_SetDynamicLimit backward!!\n"));
}

// ---------------------------------------------------------------- creation

TEST(RctCreate, HandshakeDependsOnThePeerProtocolVersion) {
  struct Case {
    int psl_peer_version;
    bool ready;  // when only the peer's packets get through
  };
  const Case cases[] = {{6, false}, {5, true}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.psl_peer_version);
    RctChannelOptions ao = RctPair::a_defaults();
    ao.psl_peer_version = c.psl_peer_version;
    RctPair pair(3, LinkProfile{}, ao);
    pair.ab.enabled = false;  // our heartbeats are never answered
    pair.run_until([] { return false; }, 1000);
    EXPECT_EQ(pair.a.peer_ready(), c.ready);
    EXPECT_FALSE(pair.a.connected());
  }
}

TEST(RctCreate, ConnectsAndLearnsTheRemoteIndex) {
  RctPair pair(4, LinkProfile{});
  ASSERT_TRUE(pair.connect());
  EXPECT_EQ(pair.a.remote_index(), 42);
  EXPECT_EQ(pair.b.remote_index(), 7);
  EXPECT_TRUE(pair.a.write_allowed());
  EXPECT_EQ(pair.a.cubic().limit, kRctInitialLimit);
  EXPECT_EQ(pair.a.cubic().w_max, kRctInitialLimit);
}

TEST(RctCreate, HeartbeatsOfThePreviousPeerDoNotBind) {
  RctChannelOptions ao = RctPair::a_defaults();
  ao.previous_remote_index = 42;  // b's index belonged to the entry's last user
  RctPair pair(5, LinkProfile{}, ao);
  EXPECT_FALSE(pair.connect(2000));
  EXPECT_FALSE(pair.a.peer_ready());
}

TEST(RctCreate, PacketsOfAnotherIncarnationAreDropped) {
  Connected c;
  RctChannel& a = c.pair.a;
  // A heartbeat with another index: no answer.
  deliver(a, {packet(RCT_MSG_HEARTBIT, {}, 99)}, c.pair.now);
  EXPECT_TRUE(a.take_output().empty());
  // A QUIT addressed to another local index: ignored; addressed to us: closes.
  deliver(a, {packet(RCT_MSG_QUIT, {}, 8)}, c.pair.now);
  EXPECT_FALSE(a.closed());
  deliver(a, {packet(RCT_MSG_QUIT, {}, 7)}, c.pair.now);
  EXPECT_TRUE(a.closed());
  EXPECT_EQ(of_type(decode_all(a.take_output()), RCT_MSG_QUIT).size(), 1u);
}

TEST(RctCreate, StalePacketsOfThePreviousChannelDoNotReachANewOne) {
  RctPair pair(7, LinkProfile{});
  // Still on the link from the channel that used this PSL channel before: addressed to its index, not ours.
  for (uint8_t type : {uint8_t(RCT_MSG_QUIT), uint8_t(RCT_MSG_FIN), uint8_t(RCT_MSG_CREATE_EXIT)}) {
    Bytes stale = packet(type, {}, 3);
    pair.a.on_packet(stale.data(), stale.size(), pair.now);
  }
  EXPECT_FALSE(pair.a.closed());
  EXPECT_EQ(pair.a.create_failure(), 0);
  ASSERT_TRUE(pair.connect());
  EXPECT_TRUE(pair.a.write_allowed());
}

TEST(RctCreate, CreateExitCancelsBothSides) {
  RctPair pair(6, LinkProfile{});
  pair.run_until([] { return false; }, 300);
  EXPECT_EQ(pair.a.create_failure(), 0);
  pair.a.create_exit();
  EXPECT_EQ(pair.a.create_failure(), RCT_ERR_CREATE_CANCELLED);
  std::vector<RctPacket> sent = decode_all(pair.a.take_output());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.type, RCT_MSG_CREATE_EXIT);
  EXPECT_EQ(sent[1].header.type, RCT_MSG_QUIT);
  for (const Bytes& d : std::vector<Bytes>{packet(RCT_MSG_CREATE_EXIT, {}, 42), packet(RCT_MSG_QUIT, {}, 42)}) {
    pair.b.on_packet(d.data(), d.size(), pair.now);
  }
  EXPECT_EQ(pair.b.create_failure(), RCT_ERR_PEER_DESTROYED);
}

// ---------------------------------------------------------------- writing

TEST(RctWrite, ThreeThousandBytesGiveTwoPacketsAndLeave440Waiting) {
  struct Case {
    const char* name;
    std::function<void(RctChannel&, int64_t)> release;
    size_t third_length;
  };
  const Case cases[] = {
      {"flush", [](RctChannel& ch, int64_t now) { ch.flush(now); }, 440},
      {"next send pass", [](RctChannel& ch, int64_t now) { ch.on_send_pass(now + 100); }, 440},
      {"next write",
       [](RctChannel& ch, int64_t now) {
         Bytes more(840, 1);
         ch.write(more.data(), more.size(), now);
       },
       1280},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c;
    RctChannel& a = c.pair.a;
    Bytes data = rcttest::pattern(3000, 9);
    ASSERT_EQ(a.write(data.data(), data.size(), c.pair.now), 3000);
    std::vector<RctPacket> sent = of_type(decode_all(a.take_output()), RCT_MSG_DATA);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, Bytes(data.begin(), data.begin() + 1280));
    EXPECT_EQ(sent[1].payload, Bytes(data.begin() + 1280, data.begin() + 2560));
    EXPECT_EQ(sent[0].header.seq, (RctSeq{0, 0}));
    EXPECT_EQ(sent[1].header.seq, (RctSeq{1, 0}));
    EXPECT_EQ(sent[0].header.index, 42);
    EXPECT_EQ(a.temp_bytes(), 440u);
    EXPECT_EQ(a.send_queue_bytes(), 3000);

    tc.release(a, c.pair.now);
    std::vector<RctPacket> third = of_type(decode_all(a.take_output()), RCT_MSG_DATA);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].header.seq, (RctSeq{2, 0}));
    EXPECT_EQ(third[0].payload.size(), tc.third_length);
    EXPECT_EQ(Bytes(third[0].payload.begin(), third[0].payload.begin() + 440), Bytes(data.begin() + 2560, data.end()));
  }
}

TEST(RctWrite, RefusedWritesGiveTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(RctPair&)> setup;
    int expected;
  };
  const Case cases[] = {
      {"before the channel is connected", [](RctPair&) {}, RCT_ERR_CLOSED},
      {"after a local abort",
       [](RctPair& p) {
         p.connect();
         p.a.abort();
       },
       RCT_ERR_LOCAL_ABORTED},
      {"after the peer aborted",
       [](RctPair& p) {
         p.connect();
         p.b.abort();
         p.run_until([&p] { return p.a.peer_aborted(); }, 100);
       },
       RCT_ERR_PEER_ABORTED},
      {"while destroying",
       [](RctPair& p) {
         p.connect();
         p.a.begin_destroy(p.now);
       },
       RCT_ERR_CLOSED},
      {"after the session failed",
       [](RctPair& p) {
         p.connect();
         p.a.on_session_error(-22);
       },
       -22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RctPair pair(7, LinkProfile{});
    c.setup(pair);
    Bytes data(10, 1);
    EXPECT_EQ(pair.a.write(data.data(), data.size(), pair.now), c.expected);
  }
}

TEST(RctWrite, WriterLimitAndMaximumSendBuffer) {
  Connected c;
  RctChannel& a = c.pair.a;
  c.pair.ab.enabled = false;
  Bytes mib(kRctWriterQueueLimit, 3);
  ASSERT_EQ(a.write(mib.data(), mib.size(), c.pair.now), static_cast<int>(mib.size()));
  EXPECT_FALSE(a.writer_must_wait());  // exactly 1 MiB queued
  uint8_t one = 1;
  ASSERT_EQ(a.write(&one, 1, c.pair.now), 1);
  EXPECT_TRUE(a.writer_must_wait());

  Connected d;
  RctChannel& b = d.pair.a;
  ASSERT_EQ(b.set_max_send_buffer_size(5000), 0);
  Bytes chunk(4000, 2);
  EXPECT_EQ(b.write(chunk.data(), chunk.size(), d.pair.now), 4000);
  EXPECT_EQ(b.write(chunk.data(), 1001, d.pair.now), RCT_ERR_SEND_BUFFER_FULL);
  EXPECT_EQ(b.write(chunk.data(), 1000, d.pair.now), 1000);
  EXPECT_FALSE(b.writer_must_wait());

  RctPair fresh(8, LinkProfile{});
  EXPECT_EQ(fresh.a.set_max_send_buffer_size(5000), RCT_ERR_CLOSED);  // not connected yet
}

TEST(RctWrite, UrgentDataGoesAtOnceAndRepeatsEveryPassUntilAcknowledged) {
  Connected c;
  RctPair& p = c.pair;
  Bytes first(100, 1);
  ASSERT_EQ(p.a.write(first.data(), first.size(), p.now), 100);  // waits in the temp buffer
  p.ab.enabled = false;
  Bytes urgent(50, 2);
  ASSERT_EQ(p.a.write_urgent(urgent.data(), urgent.size(), p.now), 50);
  std::vector<RctPacket> sent = decode_all(p.a.take_output());
  ASSERT_EQ(sent.size(), 2u);  // the buffered bytes keep their place in the stream
  EXPECT_EQ(sent[0].header.type, RCT_MSG_DATA);
  EXPECT_EQ(sent[1].header.type, RCT_MSG_URGENT_DATA);
  EXPECT_EQ(sent[1].header.seq, (RctSeq{1, 0}));

  int urgent_sent = 0;
  p.tap_a = [&](const Bytes& d) { urgent_sent += of_type(decode_all({d}), RCT_MSG_URGENT_DATA).size(); };
  p.run_until([] { return false; }, 500);
  EXPECT_GE(urgent_sent, 4);  // every pass, long before any RTO

  p.ab.enabled = true;
  Bytes got;
  ASSERT_TRUE(p.run_until(
      [&] {
        rcttest::read_all(p.b, got);
        return got.size() == 150;
      },
      5000));
  EXPECT_EQ(got, [&] {
    Bytes all = first;
    all.insert(all.end(), urgent.begin(), urgent.end());
    return all;
  }());
  p.run_until([] { return false; }, 200);
  EXPECT_EQ(p.a.send_list_packets(), 0u);
  EXPECT_EQ(p.a.write_urgent(urgent.data(), kRctMaxData + 1, p.now), RCT_ERR_INVALID_ARGUMENT);
}

TEST(RctPacing, LargeWriteLeavesInTickSizedBurstsAtTheWindowRate) {
  Connected c;
  RctPair& p = c.pair;
  // Before any data has been timed, pacing uses the round trip of the handshake's heartbeats.
  EXPECT_FALSE(p.a.rtt().has_sample);
  EXPECT_EQ(p.a.pace_rtt_us(), 20'000);

  p.ab.enabled = false;  // no acknowledgements: only pacing spreads the packets
  constexpr int kPackets = 200;
  std::map<int64_t, int> per_ms;
  p.tap_a = [&](const Bytes& d) { per_ms[p.now] += static_cast<int>(of_type(decode_all({d}), RCT_MSG_DATA).size()); };
  Bytes data = rcttest::pattern(kPackets * 1280, 16);
  const int64_t t0 = p.now;
  const uint32_t window = p.a.cubic().limit;
  ASSERT_EQ(p.a.write(data.data(), data.size(), t0), static_cast<int>(data.size()));
  p.drain();
  double max_rate = p.a.pace_rate_per_s();
  int total = 0;
  ASSERT_TRUE(p.run_until(
      [&] {
        max_rate = std::max(max_rate, p.a.pace_rate_per_s());
        total = 0;
        for (const auto& [ms, n] : per_ms) total += n;
        return total >= kPackets;
      },
      1000));

  // At most a tick's worth (or the minimum burst) leaves at any one moment, never the whole window. The
  // write's first packets found a thin list and each has one second copy due at the first tick.
  const double burst = std::max(kRctPaceMinBurst, max_rate * kRctTickMs / 1000.0);
  const int copies = static_cast<int>(kRctThinPackets);
  for (const auto& [ms, n] : per_ms) EXPECT_LE(n, static_cast<int>(burst) + 1 + copies) << "at " << ms - t0 << " ms";
  EXPECT_GE(per_ms[t0], 2);  // small writes still go out at once
  EXPECT_LT(per_ms[t0], static_cast<int>(window) / 2);
  EXPECT_GE(per_ms.size(), 4u);

  // Spread over time at no more than the pacing rate.
  const int64_t took_ms = per_ms.rbegin()->first - t0;
  EXPECT_GE(took_ms, static_cast<int64_t>((kPackets - burst - 1) * 1000.0 / max_rate));
}

TEST(RctPacing, ListThatGrowsAfterAPassRaisesTheLimitBeforeTheNextPass) {
  Connected c;
  RctPair& p = c.pair;
  // The last pass found the send list empty and capped the limit at the floor of 80.
  ASSERT_EQ(p.a.cubic().limit, 80u);
  p.ab.enabled = false;  // nothing is acknowledged, so the list stays long
  Bytes data = rcttest::pattern(300 * 1280, 17);
  ASSERT_EQ(p.a.write(data.data(), data.size(), p.now), static_cast<int>(data.size()));
  p.drain();
  // Within a few ticks, long before the next pass is due, the limit follows the list up the cubic curve.
  p.run_until([] { return false; }, 15);
  EXPECT_EQ(p.a.cubic().limit, 300u);
}

// ---------------------------------------------------------------- loss and acknowledgement

// Five packets written by a at t0 of which sequence 2 is lost: the other four reach b at t0 + 10, and b's
// report of the gap reaches a at t0 + 20 (a's resend waits in its output).
void send_losing_sequence_2(RctPair& p, const Bytes& five_packets, int64_t t0) {
  ASSERT_EQ(p.a.write(five_packets.data(), five_packets.size(), t0), static_cast<int>(five_packets.size()));
  std::vector<Bytes> sent = p.a.take_output();
  ASSERT_EQ(sent.size(), 5u);
  sent.erase(sent.begin() + 2);
  deliver(p.b, sent, t0 + 10);
  deliver(p.a, p.b.take_output(), t0 + 20);
}

TEST(RctLoss, GapIsReportedBySackAndResentWhenTheSackArrives) {
  Connected c;
  RctPair& p = c.pair;
  Bytes data = rcttest::pattern(5 * 1280, 11);
  uint32_t limit_then = p.a.cubic().limit;
  ASSERT_EQ(p.a.write(data.data(), data.size(), p.now), static_cast<int>(data.size()));
  std::vector<Bytes> sent = p.a.take_output();
  ASSERT_EQ(sent.size(), 5u);
  sent.erase(sent.begin() + 2);  // sequence 2 is lost
  deliver(p.b, sent, p.now);

  std::vector<Bytes> answers = p.b.take_output();
  std::vector<RctPacket> sacks = of_type(decode_all(answers), RCT_MSG_DATA_SACK2);
  ASSERT_FALSE(sacks.empty());
  std::vector<RctSackRange> ranges;
  ASSERT_EQ(rct_decode_sack(sacks.back().payload, ranges), 0);
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].first, (RctSeq{3, 0}));
  EXPECT_EQ(ranges[0].last, (RctSeq{4, 0}));
  EXPECT_EQ(sacks.back().header.seq, (RctSeq{1, 0}));  // last in order

  // The sender resends the reported gap as the SACK arrives: no pass, far below the 3 s RTO.
  deliver(p.a, answers, p.now + 20);
  EXPECT_EQ(p.a.send_list_packets(), 1u);
  EXPECT_EQ(p.a.rtt().rto_us, kRctRtoMinUs);
  std::vector<RctPacket> resent = of_type(decode_all(p.a.take_output()), RCT_MSG_DATA);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.seq, (RctSeq{2, 0}));
  EXPECT_EQ(resent[0].payload, Bytes(data.begin() + 2 * 1280, data.begin() + 3 * 1280));
  EXPECT_EQ(p.a.cubic().w_max, limit_then);  // the limit it was first sent with
  EXPECT_EQ(p.a.cubic().epoch_us, (p.now + 20) * 1000);
  EXPECT_EQ(p.a.resends(), 1u);

  // Neither the next pass nor a repeated SACK resends it again before it can have arrived.
  deliver(p.a, {rct_encode_packet(sacks.back().header, sacks.back().payload.data(), sacks.back().payload.size())},
          p.now + 25);
  p.a.on_send_pass(p.now + 40);
  EXPECT_TRUE(of_type(decode_all(p.a.take_output()), RCT_MSG_DATA).empty());

  deliver(p.b, {Bytes(rct_encode_packet(resent[0].header, resent[0].payload.data(), resent[0].payload.size()))},
          p.now + 50);
  std::vector<RctPacket> acks = of_type(decode_all(p.b.take_output()), RCT_MSG_DATA_ACK2);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].header.seq, (RctSeq{4, 0}));  // the gap closed over the held packets
  Bytes got;
  EXPECT_EQ(rcttest::read_all(p.b, got), RCT_ERR_TIMEOUT);
  EXPECT_EQ(got, data);
}

TEST(RctLoss, OneFlightLosingSeveralPacketsCutsTheWindowOnce) {
  Connected c;
  RctPair& p = c.pair;
  const int64_t t0 = p.now;
  Bytes data = rcttest::pattern(10 * 1280, 12);
  ASSERT_EQ(p.a.write(data.data(), data.size(), t0), static_cast<int>(data.size()));
  std::vector<Bytes> sent = p.a.take_output();
  ASSERT_EQ(sent.size(), 10u);
  const uint32_t limit_then = p.a.cubic().limit;
  // Sequences 2 and 5 are lost; the receiver's reports of the two gaps reach the sender 5 ms apart.
  deliver(p.b, {sent[0], sent[1], sent[3], sent[4]}, t0 + 10);
  deliver(p.a, p.b.take_output(), t0 + 20);
  std::vector<RctPacket> resent = of_type(decode_all(p.a.take_output()), RCT_MSG_DATA);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.seq, (RctSeq{2, 0}));
  EXPECT_EQ(p.a.cubic().w_max, limit_then);
  EXPECT_EQ(p.a.cubic().epoch_us, (t0 + 20) * 1000);

  deliver(p.b, {sent[6], sent[7], sent[8], sent[9]}, t0 + 15);
  deliver(p.a, p.b.take_output(), t0 + 25);
  resent = of_type(decode_all(p.a.take_output()), RCT_MSG_DATA);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].header.seq, (RctSeq{5, 0}));
  EXPECT_EQ(p.a.resends(), 2u);
  EXPECT_EQ(p.a.cubic().epoch_us, (t0 + 20) * 1000);  // sent before the cut: the same loss
}

TEST(RctLoss, LostResendIsResentAgainOnceLaterPacketsAreAcknowledged) {
  Connected c;
  RctPair& p = c.pair;
  const int64_t t0 = p.now;
  Bytes first = rcttest::pattern(5 * 1280, 13);
  ASSERT_NO_FATAL_FAILURE(send_losing_sequence_2(p, first, t0));
  ASSERT_EQ(of_type(decode_all(p.a.take_output()), RCT_MSG_DATA).size(), 1u);  // the resend, lost as well

  // Packets written after the resend arrive; their acknowledgements show the resend went missing.
  Bytes second = rcttest::pattern(3 * 1280, 14);
  ASSERT_EQ(p.a.write(second.data(), second.size(), t0 + 30), static_cast<int>(second.size()));
  deliver(p.b, p.a.take_output(), t0 + 40);
  deliver(p.a, p.b.take_output(), t0 + 50);
  std::vector<RctPacket> again = of_type(decode_all(p.a.take_output()), RCT_MSG_DATA);
  ASSERT_EQ(again.size(), 1u);  // at 50 ms, long before the 3 s RTO
  EXPECT_EQ(again[0].header.seq, (RctSeq{2, 0}));
  EXPECT_EQ(p.a.resends(), 2u);

  deliver(p.b, {rct_encode_packet(again[0].header, again[0].payload.data(), again[0].payload.size())}, t0 + 60);
  Bytes got;
  rcttest::read_all(p.b, got);
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(got, all);
}

TEST(RctLoss, ResendIsNotRepeatedForPacketsSentJustAfterIt) {
  // Reordering tolerance: a packet first sent within a quarter round trip after a resend may overtake it.
  Connected c;
  RctPair& p = c.pair;
  const int64_t t0 = p.now;
  Bytes data = rcttest::pattern(5 * 1280, 15);
  ASSERT_NO_FATAL_FAILURE(send_losing_sequence_2(p, data, t0));
  ASSERT_EQ(p.a.take_output().size(), 1u);  // the resend, still on its way
  Bytes more(1280, 3);
  ASSERT_EQ(p.a.write(more.data(), more.size(), t0 + 21), 1280);
  deliver(p.b, p.a.take_output(), t0 + 31);
  deliver(p.a, p.b.take_output(), t0 + 41);
  EXPECT_TRUE(of_type(decode_all(p.a.take_output()), RCT_MSG_DATA).empty());
  EXPECT_EQ(p.a.resends(), 1u);
}

TEST(RctLoss, UnansweredPacketIsResentAfterTheRto) {
  Connected c;
  RctPair& p = c.pair;
  p.ab.enabled = false;
  std::vector<int64_t> data_sent_at;
  p.tap_a = [&](const Bytes& d) {
    if (!of_type(decode_all({d}), RCT_MSG_DATA).empty()) data_sent_at.push_back(p.now);
  };
  Bytes data(500, 4);
  p.a.write(data.data(), data.size(), p.now);
  p.a.flush(p.now);
  p.drain();
  ASSERT_EQ(data_sent_at.size(), 1u);
  int64_t first = data_sent_at[0];
  p.run_until([&] { return data_sent_at.size() == 3; }, 5000);
  ASSERT_EQ(data_sent_at.size(), 3u);
  EXPECT_GE(data_sent_at[1] - first, kRctTickMs);  // a thin stream's copy, at a tick a little later
  EXPECT_LT(data_sent_at[1] - first, 2 * kRctTickMs);
  EXPECT_EQ(p.a.copies(), 1u);
  EXPECT_GE(data_sent_at[2] - first, 3000);  // not before the RTO
  EXPECT_LE(data_sent_at[2] - first, 3000 + kRctPassMaxMs);
  EXPECT_EQ(p.a.resends(), 1u);
}

TEST(RctLoss, ThinStreamsSendEachPacketTwiceBulkTransfersOnce) {
  struct Case {
    const char* name;
    size_t packets;  // written at once
    uint64_t copies;
  };
  const Case cases[] = {{"one message", 1, 1},
                        {"a few packets", kRctThinPackets, kRctThinPackets},
                        {"bulk: only the first few", 40, kRctThinPackets}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c;
    RctPair& p = c.pair;
    std::map<uint32_t, int> sends_of;  // sequence low word -> data packets seen
    p.tap_a = [&](const Bytes& d) {
      for (const RctPacket& pk : of_type(decode_all({d}), RCT_MSG_DATA)) ++sends_of[pk.header.seq.low];
    };
    Bytes data = rcttest::pattern(tc.packets * 1280, 17);
    ASSERT_EQ(p.a.write(data.data(), data.size(), p.now), static_cast<int>(data.size()));
    Bytes got;
    ASSERT_TRUE(p.run_until(
        [&] {
          rcttest::read_all(p.b, got);
          return p.a.send_list_packets() == 0;
        },
        2000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(p.a.copies(), tc.copies);
    EXPECT_EQ(p.a.resends(), 0u);
    for (uint32_t seq = 0; seq < tc.packets; ++seq) EXPECT_EQ(sends_of[seq], seq < tc.copies ? 2 : 1) << seq;
  }
}

TEST(RctLoss, LegacyPeersGetPerPacketAnswers) {
  Connected c;
  RctPair& p = c.pair;
  deliver(p.b, {packet(RCT_MSG_DATA, {0, 0}, 42, Bytes{'h', 'i'}, 4)}, p.now);
  std::vector<RctPacket> out = decode_all(p.b.take_output());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].header.type, RCT_MSG_DATA_ACK);
  EXPECT_EQ(out[0].header.seq, (RctSeq{0, 0}));
  EXPECT_EQ(out[0].header.version, 5);
  EXPECT_EQ(out[0].header.index, 7);
  Bytes got;
  rcttest::read_all(p.b, got);
  EXPECT_EQ(got, (Bytes{'h', 'i'}));
}

// ---------------------------------------------------------------- reading and status

TEST(RctRead, NothingBufferedGivesTimeOut) {
  Connected c;
  uint8_t buf[16];
  EXPECT_EQ(c.pair.a.read(buf, sizeof buf), RCT_ERR_TIMEOUT);
  EXPECT_EQ(c.pair.a.read(nullptr, 4), RCT_ERR_INVALID_ARGUMENT);
}

TEST(RctRead, ReadsSpanPacketsAndKeepOrder) {
  Connected c;
  RctPair& p = c.pair;
  Bytes data = rcttest::pattern(4000, 12);
  p.a.write(data.data(), data.size(), p.now);
  p.a.flush(p.now);
  ASSERT_TRUE(p.run_until([&] { return p.b.recv_queue_bytes() == 4000; }, 1000));
  RctStatus st;
  ASSERT_EQ(p.b.status(st), 0);
  EXPECT_EQ(st.recv_queue_bytes, 4000u);
  Bytes got(4000);
  ASSERT_EQ(p.b.read(got.data(), 1000), 1000);
  ASSERT_EQ(p.b.read(got.data() + 1000, 3000), 3000);  // crosses three packets
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.b.recv_queue_bytes(), 0);
}

// When the layer below reports the end of each receive burst, in-order packets are acknowledged once
// per burst (and every 32 packets within a long one); otherwise each packet is acknowledged at once.
TEST(RctAck, InOrderPacketsAreAcknowledgedPerBurstWhenBurstsAreReported) {
  struct Case {
    const char* name;
    bool bursts;
    uint32_t packets;
    std::vector<uint32_t> acked_during;  // ACK2 sequences while the burst lasts
    std::vector<uint32_t> acked_at_end;  // ACK2 sequences at its end
  };
  const Case cases[] = {
      {"one packet", true, 1, {}, {0}},
      {"short burst", true, 10, {}, {9}},
      {"exactly 32", true, 32, {31}, {}},
      {"long burst", true, 70, {31, 63}, {69}},
      {"bursts not reported", false, 3, {0, 1, 2}, {}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Connected c;
    RctChannel& b = c.pair.b;
    b.set_ack_at_burst_end(t.bursts);
    b.take_output();
    auto ack2_sequences = [&] {
      std::vector<uint32_t> seqs;
      for (const RctPacket& p : of_type(decode_all(b.take_output()), RCT_MSG_DATA_ACK2))
        seqs.push_back(p.header.seq.low);
      return seqs;
    };
    for (uint32_t i = 0; i < t.packets; ++i) deliver_data(b, i, c.pair.now);
    EXPECT_EQ(ack2_sequences(), t.acked_during);
    b.on_receive_idle();
    EXPECT_EQ(ack2_sequences(), t.acked_at_end);
    EXPECT_EQ(b.recv_queue_bytes(), static_cast<int64_t>(t.packets * kRctMaxData));
  }
}

// A reader that falls behind holds back the acknowledgements of what it has not read: the writer waits
// at its queue limit, so the receiving end holds about the hold mark plus one writer queue, and the read
// that catches up releases them. Acknowledgements are held at most a second, so a reader that stops for
// longer lets in about one writer queue more per second, costing the writer no retransmission, until the
// receive cap is reached: what comes then is dropped as if lost and resent once the reader is back.
TEST(RctAck, AReaderThatFallsBehindHoldsTheWriterBack) {
  const int64_t chunk = 65536;
  // The writer's last write may take its queue one chunk past the limit.
  const int64_t one_queue = kRctWriterQueueLimit + chunk + static_cast<int64_t>(kRctMaxData);
  struct Case {
    const char* name;
    int64_t pause_ms;
    int64_t most_held;  // received and unread while the reader sleeps
    bool dropped;       // the receive cap was reached
  };
  const Case cases[] = {
      {"pause shorter than the hold", 800, kRctReceiveHoldBytes + one_queue, false},
      // Held acknowledgements go at about 1, 2, 3 s and so on: the seventh queue reaches the cap.
      {"pause of several seconds", 9500, kRctReceiveCapBytes, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Connected c;
    RctPair& p = c.pair;
    const Bytes data = rcttest::pattern(12 * kRctWriterQueueLimit, 31);
    size_t written = 0;
    p.on_step = [&] {
      while (written < data.size() && !p.a.writer_must_wait()) {
        const size_t n = std::min(static_cast<size_t>(chunk), data.size() - written);
        ASSERT_EQ(p.a.write(data.data() + written, n, p.now), static_cast<int>(n));
        written += n;
      }
    };
    int64_t most_held = 0;
    const int64_t start = p.now;
    p.run_until(
        [&] {
          most_held = std::max(most_held, p.b.recv_queue_bytes());
          return false;
        },
        t.pause_ms);
    EXPECT_GT(most_held, kRctReceiveHoldBytes);
    EXPECT_LE(most_held, t.most_held);
    EXPECT_LE(p.b.held_cost(), kRctReceiveCapBytes);
    EXPECT_EQ(p.b.receive_drops() > 0, t.dropped);
    EXPECT_TRUE(p.a.writer_must_wait());
    EXPECT_EQ(p.now - start, t.pause_ms);

    Bytes got;
    ASSERT_TRUE(p.run_until(
        [&] {
          rcttest::read_all(p.b, got);
          return got.size() >= data.size();
        },
        60000));
    EXPECT_EQ(got, data);
    EXPECT_EQ(p.a.resends() > 0, t.dropped);
    EXPECT_EQ(p.b.recv_queue_bytes(), 0);
  }
}

// The receive side holds nothing more than the receive window beyond the next expected packet, nor more
// than its cap: such a packet is dropped unanswered, as if lost, and taken when it comes again once the
// window has moved on or the reader has made room. The packet that fills a gap always finds room.
TEST(RctReceive, WindowAndCapDropNewDataAsIfLost) {
  const auto full_cost = static_cast<int64_t>(kRctMaxData) + kRctHeldPacketCost;
  const auto ahead_fit = static_cast<uint32_t>(kRctReceiveAheadCapBytes / full_cost);
  const auto total_fit = static_cast<uint32_t>(kRctReceiveCapBytes / full_cost);
  auto run = [](uint32_t from, uint32_t to) {  // from..to-1
    std::vector<uint32_t> out;
    for (uint32_t s = from; s < to; ++s) out.push_back(s);
    return out;
  };
  auto then = [](std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint32_t> arrivals;  // full data packets, by the low word of their sequence
    uint32_t read_packets;           // read after the arrivals, before the last `again` arrivals
    std::vector<uint32_t> again;
    std::vector<uint32_t> dropped;  // the arrivals (and again) dropped, in order
    uint32_t readable_packets;      // in order at the end
  };
  const Case cases[] = {
      {"out of order within the window: kept", {3, 1, 2, 0}, 0, {}, {}, 4},
      {"last sequence of the window: kept", {kRctReceiveWindowPackets - 1}, 0, {}, {}, 0},
      {"beyond the window: dropped, kept when resent after the window moved",
       {kRctReceiveWindowPackets + 5},
       0,
       then(run(0, 6), {kRctReceiveWindowPackets + 5}),
       {kRctReceiveWindowPackets + 5},
       6},
      {"beyond a gap up to its part of the cap: the rest dropped, the gap still filled",
       run(1, ahead_fit + 2),
       0,
       {0, ahead_fit + 1},
       {ahead_fit + 1},
       ahead_fit + 2},
      {"in order up to the cap: dropped until the reader makes room",
       run(0, total_fit + 1),
       1,
       {total_fit},
       {total_fit},
       total_fit + 1},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Connected c;
    RctChannel& b = c.pair.b;
    const int64_t now = c.pair.now;
    b.take_output();
    std::vector<uint32_t> dropped;
    auto arrive = [&](uint32_t seq) {
      const uint64_t before = b.receive_drops();
      b.take_output();
      deliver_data(b, seq, now);
      if (b.receive_drops() == before) return;
      dropped.push_back(seq);
      EXPECT_TRUE(answers(b).empty()) << seq;  // unanswered, as if lost
    };
    for (uint32_t seq : t.arrivals) arrive(seq);
    EXPECT_LE(b.held_cost(), kRctReceiveCapBytes);
    EXPECT_LE(b.ahead_cost(), kRctReceiveAheadCapBytes);
    Bytes buffer(kRctMaxData);
    for (uint32_t i = 0; i < t.read_packets; ++i) ASSERT_EQ(b.read(buffer.data(), buffer.size()), int(kRctMaxData));
    for (uint32_t seq : t.again) arrive(seq);
    EXPECT_EQ(dropped, t.dropped);
    Bytes got;
    rcttest::read_all(b, got);
    EXPECT_EQ(got.size(), (t.readable_packets - t.read_packets) * kRctMaxData);
  }
}

// A stream whose reader keeps up never meets the receive window or the cap, also on the lossy, slow or
// reordering links the channel is benchmarked on: nothing it sends is dropped by the receiving end.
TEST(RctReceive, AReaderThatKeepsUpNeverMeetsTheLimits) {
  struct Case {
    const char* name;
    LinkProfile link;
  };
  // 20 Mbit/s is about 1.9 full packets per millisecond.
  const Case cases[] = {
      {"20 Mbit/s, RTT 50 ms, 1% loss", LinkProfile{0.01, 0.0, 0.0, 25, 0, 1.9, 100}},
      {"no bottleneck, RTT 100 ms, 2% loss", LinkProfile{0.02, 0.0, 0.0, 50, 0, 0.0, 64}},
      {"reordering and duplicates, 2% loss", LinkProfile{0.02, 0.02, 0.1, 25, 30, 0.0, 64}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    RctPair p(7, t.link);
    ASSERT_TRUE(p.connect());
    const Bytes data = rcttest::pattern(6 * kRctWriterQueueLimit, 3);
    size_t written = 0;
    Bytes got;
    int64_t most_held = 0;
    p.on_step = [&] {
      while (written < data.size() && !p.a.writer_must_wait()) {
        const size_t n = std::min<size_t>(65536, data.size() - written);
        ASSERT_EQ(p.a.write(data.data() + written, n, p.now), static_cast<int>(n));
        written += n;
      }
      most_held = std::max(most_held, p.b.held_cost());
      rcttest::read_all(p.b, got);
    };
    ASSERT_TRUE(p.run_until([&] { return got.size() >= data.size(); }, 120000));
    EXPECT_EQ(got, data);
    EXPECT_GT(p.a.resends(), 0u);
    EXPECT_EQ(p.b.receive_drops(), 0u);
    EXPECT_LE(most_held, kRctReceiveAheadCapBytes);
  }
}

// What a held packet counts against the cap: its bytes and its bookkeeping, however small it is.
TEST(RctReceive, SmallPacketsCountTheirBookkeeping) {
  Connected c;
  RctChannel& b = c.pair.b;
  for (uint32_t seq = 0; seq < 3; ++seq) {
    const Bytes d = packet(RCT_MSG_DATA, RctSeq{seq, 0}, b.local_index(), Bytes(seq == 1 ? 1 : 100, 7));
    b.on_packet(d.data(), d.size(), c.pair.now);
  }
  EXPECT_EQ(b.recv_queue_bytes(), 201);
  EXPECT_EQ(b.held_cost(), 201 + 3 * kRctHeldPacketCost);
}

// With 500 packets unread (more than the hold mark since packet 410, so the last ACK2 named 409), what
// each event sends: a read acknowledges once it reaches the mark, a tick once a second has passed; a
// packet that arrives twice gets the last ACK2 again, and a new gap is reported in full.
TEST(RctAck, WhatReleasesHeldAcknowledgements) {
  constexpr int kAck2 = RCT_MSG_DATA_ACK2;
  constexpr int kSack2 = RCT_MSG_DATA_SACK2;
  const int64_t unread = 500 * static_cast<int64_t>(kRctMaxData);
  auto read_n = [](RctChannel& b, int64_t n) {
    Bytes buffer(static_cast<size_t>(n));
    ASSERT_EQ(b.read(buffer.data(), buffer.size()), n);
  };
  struct Case {
    const char* name;
    std::function<void(RctChannel&, int64_t now)> event;
    std::vector<std::pair<int, uint32_t>> expected;
  };
  const Case cases[] = {
      {"read to one byte above the mark",
       [&](RctChannel& b, int64_t) { read_n(b, unread - kRctReceiveHoldBytes - 1); },
       {}},
      {"read to the mark", [&](RctChannel& b, int64_t) { read_n(b, unread - kRctReceiveHoldBytes); }, {{kAck2, 499}}},
      {"tick 999 ms later", [](RctChannel& b, int64_t now) { b.on_tick(now + 999); }, {}},
      {"tick 1 s later", [](RctChannel& b, int64_t now) { b.on_tick(now + 1000); }, {{kAck2, 499}}},
      {"end of a receive burst", [](RctChannel& b, int64_t) { b.on_receive_idle(); }, {}},
      {"a packet read long ago, again", [&](RctChannel& b, int64_t now) { deliver_data(b, 10, now); }, {{kAck2, 409}}},
      {"a new gap", [&](RctChannel& b, int64_t now) { deliver_data(b, 502, now); }, {{kAck2, 499}, {kSack2, 499}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    Connected c;
    RctChannel& b = c.pair.b;
    const int64_t now = c.pair.now;
    b.take_output();
    for (uint32_t seq = 0; seq < 500; ++seq) deliver_data(b, seq, now);
    ASSERT_EQ(answers(b).back(), (std::pair<int, uint32_t>{kAck2, 409}));
    t.event(b, now);
    EXPECT_EQ(answers(b), t.expected);
  }
}

// An urgent packet shares the data sequence: the cumulative acknowledgement steps over it, also where the
// low word is about to carry.
TEST(RctAck, UrgentPacketsStepTheCumulativeAcknowledgement) {
  for (const RctSeq first : {RctSeq{}, RctSeq{0xFFFFFFFF, 6}}) {
    SCOPED_TRACE(first.low);
    Connected c(first);
    RctChannel& b = c.pair.b;
    b.take_output();
    const RctSeq next = rct_seq_next(first);
    const Bytes urgent = packet(RCT_MSG_URGENT_DATA, first, b.local_index(), Bytes(10, 1));
    const Bytes data = packet(RCT_MSG_DATA, next, b.local_index(), Bytes(10, 2));
    b.on_packet(urgent.data(), urgent.size(), c.pair.now);
    b.on_packet(data.data(), data.size(), c.pair.now);
    const std::vector<RctPacket> out = decode_all(b.take_output());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].header.type, RCT_MSG_URGENT_DATA_ACK);
    EXPECT_EQ(out[1].header.type, RCT_MSG_DATA_ACK2);
    EXPECT_EQ(out[1].header.seq, next);
  }
}

// Both ends reuse the buffers of a bulk transfer while it lasts, and keep only a few once nothing is
// queued either way.
TEST(RctRead, BuffersOfABulkTransferAreReusedAndGivenBackWhenIdle) {
  Connected c;
  RctPair& p = c.pair;
  const Bytes data = rcttest::pattern(2 * kRctWriterQueueLimit, 5);
  size_t written = 0;
  Bytes got;
  size_t most_spares = 0;
  ASSERT_TRUE(p.run_until(
      [&] {
        while (written < data.size() && !p.a.writer_must_wait()) {
          const size_t n = std::min<size_t>(100000, data.size() - written);
          p.a.write(data.data() + written, n, p.now);
          written += n;
        }
        rcttest::read_all(p.b, got);
        most_spares = std::max({most_spares, p.a.spare_buffers(), p.b.spare_buffers()});
        return got.size() == data.size();
      },
      30000));
  EXPECT_EQ(got, data);
  EXPECT_GT(most_spares, kRctIdleSpareBuffers);
  p.run_until([] { return false; }, 2 * kRctPassMaxMs);
  EXPECT_LE(p.a.spare_buffers(), kRctIdleSpareBuffers);
  EXPECT_LE(p.b.spare_buffers(), kRctIdleSpareBuffers);
}

TEST(RctStatus, ReportsQueuesLimitAndMissedHeartbeats) {
  Connected c;
  RctPair& p = c.pair;
  p.a.set_channel_count(3);
  p.ba.enabled = false;
  p.run_until([] { return false; }, 20);  // what b sent before has arrived
  RctStatus st;
  ASSERT_EQ(p.a.status(st), 0);
  int missed = st.heartbeats_missed;
  int heartbeats = 0;
  p.tap_a = [&](const Bytes& d) { heartbeats += of_type(decode_all({d}), RCT_MSG_HEARTBIT).size(); };
  Bytes data(3000, 5);
  p.a.write(data.data(), data.size(), p.now);
  p.run_until([] { return false; }, 10'500);
  ASSERT_EQ(p.a.status(st), 0);
  EXPECT_GE(heartbeats, 10);
  EXPECT_EQ(st.heartbeats_missed, missed + heartbeats);
  EXPECT_EQ(st.alive_limit, 120);
  EXPECT_EQ(st.send_queue_bytes, 3000u);
  EXPECT_EQ(st.recv_queue_bytes, 0u);
  EXPECT_EQ(st.in_flight_limit, 26);  // 80 div 3
  EXPECT_EQ(st.channel_count, 3);
}

// ---------------------------------------------------------------- ending

TEST(RctEnd, SilentPeerEndsTheChannel) {
  struct Case {
    const char* name;
    bool destroying;
    int heartbeats;
  };
  const Case cases[] = {{"open channel: 120 heartbeats", false, 120}, {"destroying: 5 heartbeats", true, 5}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connected c;
    RctPair& p = c.pair;
    p.ba.enabled = false;
    p.run_until([] { return false; }, 20);  // what b sent before has arrived
    if (tc.destroying) p.a.begin_destroy(p.now);
    int heartbeats = kRctAliveLimit - p.a.alive() - (tc.destroying ? kRctAliveLimit - kRctAliveLimitFast : 0);
    bool ended = false;
    p.tap_a = [&](const Bytes& d) { heartbeats += of_type(decode_all({d}), RCT_MSG_HEARTBIT).size(); };
    p.on_step = [&] {
      if (!ended && p.a.send_ended()) {
        ended = true;
        EXPECT_EQ(heartbeats, tc.heartbeats);
      }
    };
    ASSERT_TRUE(p.run_until([&] { return ended; }, 200'000));
    EXPECT_EQ(p.a.alive(), 0);
    if (!tc.destroying) {
      EXPECT_TRUE(p.a.closed());
      uint8_t buf[8];
      EXPECT_EQ(p.a.read(buf, sizeof buf), RCT_ERR_CLOSED);
      RctStatus st;
      EXPECT_EQ(p.a.status(st), RCT_ERR_CLOSED);
    } else {
      EXPECT_EQ(p.a.finish_destroy(), 0);
    }
  }
}

TEST(RctEnd, DestroyFromEitherSideDeliversEverythingThenFinishes) {
  enum class Who { a, b, both };
  const Who cases[] = {Who::a, Who::b, Who::both};
  for (Who who : cases) {
    SCOPED_TRACE(static_cast<int>(who));
    RctPair pair(21, LinkProfile{0.05, 0.02, 0.1});
    ASSERT_TRUE(pair.connect());
    RctChannel& x = who == Who::b ? pair.b : pair.a;
    RctChannel& y = who == Who::b ? pair.a : pair.b;
    Bytes data = rcttest::pattern(30'000, 13);  // the last 560 bytes wait in the temp buffer
    ASSERT_EQ(x.write(data.data(), data.size(), pair.now), 30'000);
    x.begin_destroy(pair.now);
    if (who == Who::both) y.begin_destroy(pair.now);
    ASSERT_TRUE(pair.run_until([&] { return x.send_ended(); }, 60'000));
    EXPECT_EQ(x.fin_flags() & 2, 2);  // our FIN was acknowledged
    EXPECT_EQ(x.finish_destroy(), 0);
    pair.drain();
    Bytes got;
    ASSERT_TRUE(pair.run_until([&] { return rcttest::read_all(y, got) == RCT_ERR_PEER_FINISHED; }, 5000));
    EXPECT_EQ(got, data);
    EXPECT_TRUE(y.peer_finished());
    if (who != Who::both) y.begin_destroy(pair.now);
    ASSERT_TRUE(pair.run_until([&] { return y.send_ended(); }, 60'000));
    EXPECT_EQ(y.finish_destroy(), 0);
    EXPECT_TRUE(x.closed());
    EXPECT_TRUE(y.closed());
  }
}

TEST(RctEnd, FinBothWaysClosesWhicheverArrivesLast) {
  for (bool fin_ack_first : {true, false}) {
    SCOPED_TRACE(fin_ack_first ? "our FIN acknowledged first" : "peer's FIN first");
    Connected c;
    RctChannel& a = c.pair.a;
    a.begin_destroy(c.pair.now);
    a.on_send_pass(c.pair.now + 100);
    ASSERT_EQ(of_type(decode_all(a.take_output()), RCT_MSG_FIN).size(), 1u);
    Bytes fin_ack = packet(RCT_MSG_FIN_ACK, kRctSeqAllOnes, 7);
    Bytes fin = packet(RCT_MSG_FIN, kRctSeqAllOnes, 7);
    deliver(a, {fin_ack_first ? fin_ack : fin}, c.pair.now + 110);
    EXPECT_FALSE(a.closed());
    deliver(a, {fin_ack_first ? fin : fin_ack}, c.pair.now + 120);
    EXPECT_TRUE(a.closed());
    EXPECT_EQ(a.fin_flags(), 3);
    EXPECT_EQ(a.send_list_packets(), 0u);
    EXPECT_EQ(of_type(decode_all(a.take_output()), RCT_MSG_QUIT).size(), 1u);
  }
}

TEST(RctEnd, AbortFromEitherSide) {
  for (bool from_a : {true, false}) {
    SCOPED_TRACE(from_a ? "a aborts" : "b aborts");
    Connected c;
    RctPair& p = c.pair;
    RctChannel& x = from_a ? p.a : p.b;
    RctChannel& y = from_a ? p.b : p.a;
    Bytes data(2000, 6);
    x.write(data.data(), data.size(), p.now);
    EXPECT_EQ(x.abort(), 0);
    EXPECT_EQ(x.send_queue_bytes(), 0);
    std::vector<Bytes> out = x.take_output();
    std::vector<RctPacket> sent = decode_all(out);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].header.type, RCT_MSG_ABORT);
    EXPECT_EQ(sent.back().header.type, RCT_MSG_QUIT);
    deliver(y, std::vector<Bytes>(out.end() - 2, out.end()), p.now);
    EXPECT_EQ(of_type(decode_all(y.take_output()), RCT_MSG_ABORT_ACK).size(), 1u);

    uint8_t buf[8];
    EXPECT_EQ(y.read(buf, sizeof buf), RCT_ERR_PEER_ABORTED);
    EXPECT_EQ(y.write(buf, sizeof buf, p.now), RCT_ERR_PEER_ABORTED);
    EXPECT_EQ(y.set_max_send_buffer_size(100), RCT_ERR_PEER_ABORTED);
    EXPECT_TRUE(y.closed());
    EXPECT_EQ(y.abort(), RCT_ERR_PEER_ABORTED);
    EXPECT_TRUE(of_type(decode_all(y.take_output()), RCT_MSG_ABORT).empty());  // no abort back
    EXPECT_EQ(x.read(buf, sizeof buf), RCT_ERR_LOCAL_ABORTED);
    EXPECT_EQ(x.on_send_pass(p.now + 10), kRctPassMaxMs);
    EXPECT_TRUE(x.send_ended());
  }
}

// After a local abort, acknowledgements held for the reader are dropped and data still arriving is not
// queued: nothing can be read any more.
TEST(RctEnd, AfterALocalAbortHeldAcknowledgementsAndLateDataAreDropped) {
  Connected c;
  RctChannel& b = c.pair.b;
  const int64_t now = c.pair.now;
  for (uint32_t seq = 0; seq < 500; ++seq) deliver_data(b, seq, now);  // acknowledgements held since 410
  b.abort();
  b.take_output();
  b.on_tick(now + 1100);
  b.on_send_pass(now + 1100);
  EXPECT_TRUE(of_type(decode_all(b.take_output()), RCT_MSG_DATA_ACK2).empty());
  for (uint32_t seq = 500; seq < 510; ++seq) deliver_data(b, seq, now);
  EXPECT_EQ(b.recv_queue_bytes(), 0);
  uint8_t buf[16];
  EXPECT_EQ(b.read(buf, sizeof buf), RCT_ERR_LOCAL_ABORTED);
}

TEST(RctEnd, PeerDestroyedDuringReadGives10016) {
  Connected c;
  deliver(c.pair.a, {packet(RCT_MSG_CREATE_EXIT, {}, 7)}, c.pair.now);
  uint8_t buf[8];
  EXPECT_EQ(c.pair.a.read(buf, sizeof buf), RCT_ERR_PEER_DESTROYED);
  EXPECT_FALSE(c.pair.a.closed());
  deliver(c.pair.a, {packet(RCT_MSG_HEARTBIT, {}, 42)}, c.pair.now);  // receiving has ended: close
  EXPECT_TRUE(c.pair.a.closed());
}

// ---------------------------------------------------------------- robustness

TEST(RctRobust, UnknownTypeIsLoggedAndIgnored) {
  testutil::LogCapture log;
  Connected c;
  deliver(c.pair.a, {packet(0x33, {}, 7)}, c.pair.now);
  EXPECT_TRUE(log.contains("MsgType Unknown!!"));
  EXPECT_FALSE(c.pair.a.closed());
}

TEST(RctRobust, BackwardClockResetsSendTimes) {
  testutil::LogCapture log;
  Connected c;
  RctPair& p = c.pair;
  p.ab.enabled = false;
  Bytes data(100, 1);
  p.a.write(data.data(), data.size(), p.now);
  p.a.flush(p.now);
  p.a.take_output();
  p.a.on_send_pass(p.now - 5000);
  EXPECT_TRUE(log.contains("nCheckSendQ system time backward!!!!!"));
  EXPECT_TRUE(p.a.take_output().size() <= 1);  // at most a heartbeat, no resend
}

TEST(RctRobust, RandomPacketsNeverBreakAChannel) {
  std::mt19937 rng(777);
  auto r = [&rng](uint32_t below) { return static_cast<uint32_t>(rng() % below); };
  for (int round = 0; round < 20; ++round) {
    Connected c;
    RctPair& p = c.pair;
    Bytes data(5000, 9);
    p.a.write(data.data(), data.size(), p.now);
    p.b.write(data.data(), data.size(), p.now);
    for (int i = 0; i < 2000; ++i) {
      Bytes d;
      switch (r(3)) {
        case 0: {  // a header of a random type with random sequence and payload
          RctHeader h;
          h.type = static_cast<uint8_t>(r(2) ? r(0x80) : r(256));
          h.version = static_cast<uint8_t>(r(7));
          h.seq = RctSeq{r(16), r(3) == 0 ? r(0xFFFFFFFF) : 0};
          h.index = r(4) ? 7 : static_cast<uint8_t>(r(256));
          Bytes payload(r(100));
          for (auto& b : payload) b = static_cast<uint8_t>(r(256));
          if (h.type == RCT_MSG_DATA_SACK2) payload = rct_encode_sack({{{r(20), 0}, {r(20), r(2)}}});
          d = rct_encode_packet(h, payload.data(), payload.size());
          break;
        }
        case 1:
          d.resize(r(64));
          for (auto& b : d) b = static_cast<uint8_t>(r(256));
          break;
        default: d = packet(RCT_MSG_DATA_SACK2, {r(8), 0}, 7, rct_encode_sack({{{r(8), 0}, {r(8), 0}}})); break;
      }
      p.a.on_packet(d.data(), d.size(), p.now + i);
      if (i % 50 == 0) p.a.on_send_pass(p.now + i);
      if (i % 5 == 0) p.a.on_tick(p.now + i);
      uint8_t buf[512];
      p.a.read(buf, sizeof buf);
      p.a.take_output();
      ASSERT_GE(p.a.recv_queue_bytes(), 0);
      ASSERT_GE(p.a.send_queue_bytes(), 0);
    }
  }
}

}  // namespace
}  // namespace p2p
