/*
 * Checks the RCT wire format: how packet headers are encoded and decoded, how the two-word
 * sequence number steps forward and compares, how SACK payloads are packed, and how answer headers
 * are built from a received one. The decoder returns 0 on accepted input and -1 otherwise, and
 * each test pins that split for a set of cases. The last test feeds thousands of random and
 * damaged inputs into both decoders and checks only the limits they must keep.
 */
#include <gtest/gtest.h>

#include <random>

#include "p2p/rct_packet.h"

namespace p2p {
namespace {

// The header is exactly 20 bytes. Each multi-byte field is written least significant byte first,
// and the payload follows unchanged.
TEST(RctPacket, HeaderLayoutIsLittleEndianTwentyBytes) {
  RctHeader h;
  h.type = RCT_MSG_DATA;
  h.seq = RctSeq{0x11223344, 0x55667788};
  h.index = 0x2A;
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};
  std::vector<uint8_t> bytes = rct_encode_packet(h, payload, sizeof payload);
  // The sequence low word 0x11223344 appears as 44 33 22 11, before the high word.
  const std::vector<uint8_t> expected = {0x5A, 0x97, 0xC2, 0xF1,  // magic
                                         0x02, 0x05,              // type, version 5
                                         0x03, 0x00,              // payload length
                                         0x44, 0x33, 0x22, 0x11,  // sequence low word
                                         0x88, 0x77, 0x66, 0x55,  // sequence high word
                                         0x00, 0x2A, 0x00, 0x00,  // 0, index, 0
                                         0xAA, 0xBB, 0xCC};
  EXPECT_EQ(bytes, expected);
}

TEST(RctPacket, RoundTripsEveryType) {
  const uint8_t types[] = {RCT_MSG_HEARTBIT,    RCT_MSG_DATA,       RCT_MSG_FIN,          RCT_MSG_QUIT,
                           RCT_MSG_URGENT_DATA, RCT_MSG_ABORT,      RCT_MSG_HEARTBIT_ACK, RCT_MSG_DATA_ACK,
                           RCT_MSG_FIN_ACK,     RCT_MSG_DATA_SACK2, RCT_MSG_DATA_ACK2,    RCT_MSG_URGENT_DATA_ACK,
                           RCT_MSG_ABORT_ACK,   RCT_MSG_CREATE_EXIT};
  for (uint8_t type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    EXPECT_TRUE(rct_known_type(type));
    RctHeader h;
    h.type = type;
    h.seq = RctSeq{0xEFFFFFFF, 3};
    h.index = 200;
    // Only the DATA packet carries a payload, and it is kRctMaxData bytes, so the largest accepted
    // packet must also round-trip. Every other type has length 0.
    std::vector<uint8_t> payload(type == RCT_MSG_DATA ? kRctMaxData : 0, 0x5C);
    std::vector<uint8_t> bytes = rct_encode_packet(h, payload.data(), payload.size());
    RctPacket p;
    ASSERT_EQ(rct_decode_packet(bytes.data(), bytes.size(), p), 0);
    EXPECT_EQ(p.header.type, type);
    EXPECT_EQ(p.header.version, kRctVersion);
    EXPECT_EQ(p.header.length, payload.size());
    EXPECT_EQ(p.header.seq, h.seq);
    EXPECT_EQ(p.header.index, 200);
    EXPECT_EQ(p.payload, payload);
  }
  // A byte missing from the list above must not count as a known type.
  EXPECT_FALSE(rct_known_type(0x44));
}

TEST(RctPacket, DecodeRejectsMalformedInput) {
  RctHeader h;
  h.type = RCT_MSG_DATA;
  std::vector<uint8_t> good = rct_encode_packet(h, reinterpret_cast<const uint8_t*>("hello"), 5);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int expected;
  };
  std::vector<Case> cases;
  cases.push_back({"valid", good, 0});
  // 19 bytes is one byte short of the 20-byte header.
  cases.push_back({"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 19), -1});
  cases.push_back({"empty", {}, -1});
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] ^= 1;
  cases.push_back({"wrong magic", bad_magic, -1});
  cases.push_back({"payload cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), -1});
  std::vector<uint8_t> trailing = good;
  trailing.push_back(9);
  // Extra bytes are accepted, but the payload is still 5 bytes because the header's length field,
  // not the buffer size, sets it.
  cases.push_back({"bytes after the payload are ignored", trailing, 0});
  // The buffer holds every byte its header claims, so only the length limit, kRctMaxData + 1, can
  // cause the rejection.
  std::vector<uint8_t> big(kRctHeaderSize + kRctMaxData + 1, 0);
  h.length = static_cast<uint16_t>(kRctMaxData + 1);
  std::vector<uint8_t> big_header = rct_encode_header(h);
  std::copy(big_header.begin(), big_header.end(), big.begin());
  cases.push_back({"data longer than 1280 bytes", big, -1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RctPacket p;
    EXPECT_EQ(rct_decode_packet(c.bytes.data(), c.bytes.size(), p), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(p.payload.size(), 5u);
    }
  }
  RctPacket p;
  // A null buffer is refused even when a nonzero size is given.
  EXPECT_EQ(rct_decode_packet(nullptr, 40, p), -1);
}

// The low word counts up to 0xF0000000 inclusive. The step after that sets it to 0 and adds one to
// the high word, for example {0xF0000000, 7} becomes {0, 8}.
TEST(RctSeq, IncrementWrapsTheLowWordAfter0xF0000000) {
  struct Case {
    RctSeq in;
    RctSeq out;
  };
  const Case cases[] = {
      {{0, 0}, {1, 0}},
      {{0xEFFFFFFE, 0}, {0xEFFFFFFF, 0}},
      {{0xEFFFFFFF, 0}, {0xF0000000, 0}},
      {{0xF0000000, 0}, {0, 1}},
      {{0xF0000000, 7}, {0, 8}},
      {{0xFFFFFFFF, 0}, {0, 1}},  // out of range on the wire: still moves forward
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in.low << "/" << c.in.high);
    EXPECT_EQ(rct_seq_next(c.in), c.out);
    // Each result must compare greater than its input, so the ordering stays increasing across the
    // wrap.
    EXPECT_LT(c.in, c.out);
  }
}

TEST(RctSeq, AdvanceStepsLikeRepeatedIncrements) {
  struct Case {
    RctSeq in;
    uint32_t n;
    RctSeq out;
  };
  // Worked case {0xEFFFFFFF, 3} + 4096: one step reaches 0xF0000000, the next gives {0, 4}, and
  // the remaining 4094 steps give {4094, 4}.
  const Case cases[] = {
      {{5, 0}, 0, {5, 0}},
      {{5, 0}, 4096, {4101, 0}},
      {{0xF0000000, 0}, 1, {0, 1}},
      {{0xEFFFFFFF, 3}, 4096, {4094, 4}},
      {{0xFFFFFFFF, 0}, 3, {2, 1}},  // out of range on the wire: its next one starts the next high word
      {{0, 0}, 0xFFFFFFFF, {0x0FFFFFFE, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.in.low << "/" << c.in.high << " + " << c.n);
    EXPECT_EQ(rct_seq_advance(c.in, c.n), c.out);
    // Stepping one at a time is only done for small n; the 0xFFFFFFFF case would take too long.
    if (c.n <= 4096) {
      RctSeq stepped = c.in;
      for (uint32_t i = 0; i < c.n; ++i) stepped = rct_seq_next(stepped);
      EXPECT_EQ(stepped, c.out);
    }
  }
}

// The high word decides first, and any in-range value is below kRctSeqAllOnes.
TEST(RctSeq, ComparesHighWordFirst) {
  EXPECT_LT((RctSeq{0xF0000000, 0}), (RctSeq{0, 1}));
  EXPECT_LT((RctSeq{5, 1}), (RctSeq{6, 1}));
  EXPECT_GT((RctSeq{0, 2}), (RctSeq{0xEFFFFFFF, 1}));
  EXPECT_LE((RctSeq{3, 3}), (RctSeq{3, 3}));
  EXPECT_LT((RctSeq{0xF0000000, 0xFFFFFFFE}), kRctSeqAllOnes);
}

// The SACK payload has a fixed size. An 8-byte prefix holds the range count, which starts at byte
// 4, and each range takes 16 bytes after it.
TEST(RctSack, RoundTripAndLimits) {
  std::vector<RctSackRange> ranges = {{{5, 0}, {9, 0}}, {{12, 0}, {12, 0}}, {{0xF0000000, 1}, {2, 2}}};
  std::vector<uint8_t> payload = rct_encode_sack(ranges);
  ASSERT_EQ(payload.size(), kRctSackPayloadSize);
  EXPECT_EQ(payload[4], 3);  // range count
  std::vector<RctSackRange> back;
  ASSERT_EQ(rct_decode_sack(payload, back), 0);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].first, (RctSeq{0xF0000000, 1}));
  EXPECT_EQ(back[2].last, (RctSeq{2, 2}));

  // A count beyond what the payload holds is cut to what is there.
  std::vector<uint8_t> lying = payload;
  // Setting both count bytes gives 0xFFFF whatever their byte order.
  lying[4] = 0xFF;
  lying[5] = 0xFF;
  ASSERT_EQ(rct_decode_sack(lying, back), 0);
  EXPECT_EQ(back.size(), kRctMaxSackRanges);
  // 8 + 16 + 5 bytes holds one whole range plus a partial one, so only the whole range is decoded.
  lying.resize(8 + 16 + 5);
  ASSERT_EQ(rct_decode_sack(lying, back), 0);
  EXPECT_EQ(back.size(), 1u);
  // Fewer than 8 bytes cannot hold the prefix and is rejected.
  EXPECT_EQ(rct_decode_sack(std::vector<uint8_t>(7, 0), back), -1);

  // More than four ranges: the first four are written.
  std::vector<RctSackRange> many(6, RctSackRange{{1, 0}, {2, 0}});
  EXPECT_EQ(rct_encode_sack(many)[4], 4);
}

// The answer always carries the current version (5, not the received 4) and copies the sequence. A
// HEARTBIT_ACK keeps the heartbeat's index, while a FIN_ACK takes the index passed in.
TEST(RctPacket, AnswersCopyTheHeaderAndSetTheIndex) {
  RctHeader received;
  received.type = RCT_MSG_HEARTBIT;
  received.version = 4;
  received.seq = RctSeq{77, 1};
  received.index = 9;
  RctHeader hb_ack = rct_answer_header(received, RCT_MSG_HEARTBIT_ACK, 33);
  EXPECT_EQ(hb_ack.type, RCT_MSG_HEARTBIT_ACK);
  EXPECT_EQ(hb_ack.version, 5);
  EXPECT_EQ(hb_ack.index, 9);  // the heartbeat's own index
  EXPECT_EQ(hb_ack.seq, received.seq);
  received.type = RCT_MSG_FIN;
  RctHeader fin_ack = rct_answer_header(received, RCT_MSG_FIN_ACK, 33);
  EXPECT_EQ(fin_ack.index, 33);
  EXPECT_EQ(fin_ack.seq, received.seq);
}

// Even iterations use up to 119 random bytes, and every fourth one gets the real magic so that it
// passes the first check. Odd iterations change 4 bytes of a valid SACK2 packet with a 72-byte
// payload and then cut it to a random length, which may be zero.
TEST(RctPacket, RandomBytesNeverBreakTheDecoder) {
  std::mt19937 rng(20240611);
  RctHeader h;
  h.type = RCT_MSG_DATA_SACK2;
  std::vector<uint8_t> seed_packet = rct_encode_packet(h, rct_encode_sack({{{1, 0}, {4, 0}}}).data(), 72);
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> bytes = seed_packet;
    if (i % 2 == 0) {
      bytes.resize(rng() % 120);
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      if (bytes.size() >= 4 && i % 4 == 0) {
        bytes[0] = 0x5A, bytes[1] = 0x97, bytes[2] = 0xC2, bytes[3] = 0xF1;
      }
    } else {
      for (int k = 0; k < 4; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
      bytes.resize(rng() % (bytes.size() + 1));
    }
    RctPacket p;
    if (rct_decode_packet(bytes.data(), bytes.size(), p) == 0) {
      // An accepted packet must never claim more payload than the input holds.
      EXPECT_LE(p.payload.size() + kRctHeaderSize, bytes.size());
      std::vector<RctSackRange> ranges;
      rct_decode_sack(p.payload, ranges);
      EXPECT_LE(ranges.size(), kRctMaxSackRanges);
    }
  }
}

}  // namespace
}  // namespace p2p
