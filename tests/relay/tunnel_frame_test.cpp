// Tunnel frames and the command queue: header layout and padding, frames completed across reads,
// several frames in one read, the ring's wrap and free space, and the bad-total rule.
#include "relay/tunnel_frame.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

std::vector<uint8_t> frame(uint8_t type, const std::string& payload, uint32_t time = 0x01020304) {
  return make_tunnel_frame(type, payload, time);
}

TEST(TunnelFrame, TotalAndPadTable) {
  struct Case {
    size_t payload;
    int total;  // -1: refused
    uint8_t pad;
  };
  const std::vector<Case> cases = {
      {27, 38, 1}, {28, 38, 0}, {0, 10, 0}, {1, 12, 1}, {2037, 2048, 1}, {2038, 2048, 0}, {2039, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::vector<uint8_t> buffer(3000, 0xEE);
    int total = convert2TunnelData(buffer, c.payload, kTunnelSip, 0);
    EXPECT_EQ(total, c.total);
    if (total < 0) continue;
    TunnelHeader h;
    ASSERT_TRUE(decode_tunnel_header(buffer, h));
    EXPECT_EQ(h.total, c.total);
    EXPECT_EQ(h.pad, c.pad);
    EXPECT_EQ(h.length, c.payload);
    if (c.pad) {
      EXPECT_EQ(buffer[kTunnelHeaderSize + c.payload], 0);  // the pad byte is written as 0
    }
    EXPECT_EQ(make_tunnel_frame(kTunnelSip, std::string(c.payload, 'x'), 0).size(), size_t(c.total));
  }
  EXPECT_TRUE(make_tunnel_frame(kTunnelSip, std::string(2039, 'x'), 0).empty());
}

TEST(TunnelFrame, HeaderBytes) {
  const std::vector<uint8_t> f = frame(kTunnelJson, std::string(27, 'a'), 0xA1B2C3D4);
  const std::vector<uint8_t> header(f.begin(), f.begin() + 10);
  EXPECT_EQ(header, (std::vector<uint8_t>{38, 0, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4, 0, 27}));
  EXPECT_EQ(f.back(), 0);

  const std::vector<uint8_t> big = frame(kTunnelRtsp, std::string(300, 'b'));
  EXPECT_EQ(big[0], 0x36);  // 310 little-endian
  EXPECT_EQ(big[1], 0x01);
  EXPECT_EQ(big[2], kTunnelRtsp);
  EXPECT_EQ(big[8], 0x01);  // 300 big-endian
  EXPECT_EQ(big[9], 0x2C);
}

TEST(TunnelFrame, HeaderNeedsRoomAndTenBytes) {
  std::vector<uint8_t> small(37);
  EXPECT_EQ(convert2TunnelData(small, 27, kTunnelSip, 0), -1);  // 38 with the pad byte
  TunnelHeader h;
  EXPECT_FALSE(decode_tunnel_header(std::vector<uint8_t>(9), h));
}

TEST(TunnelFrame, TimeIsTheLow32BitsOfWallMilliseconds) {
  base::FakeClock clock(0x1'2345'6789LL);
  EXPECT_EQ(tunnel_time_ms(clock), 0x2345'6789u);
}

TEST(CmdQueue, FrameSplitAcrossReadsIsTakenOnceWhenComplete) {
  const std::string payload = "INVITE sip:192168000010@127.0.0.2 SIP/2.0\r\n";  // odd length
  const std::vector<uint8_t> f = frame(kTunnelSip, payload);
  for (size_t split = 1; split < f.size(); ++split) {
    SCOPED_TRACE(split);
    CmdQueue q;
    TunnelFrame out;
    ASSERT_TRUE(q.push(std::span(f).first(split)));
    EXPECT_FALSE(q.pop(out));
    EXPECT_EQ(q.used(), split);  // nothing was thrown away while waiting
    ASSERT_TRUE(q.push(std::span(f).subspan(split)));
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.type, kTunnelSip);
    EXPECT_EQ(out.payload, payload);
    EXPECT_EQ(out.time, 0x01020304u);
    EXPECT_FALSE(q.pop(out));
    EXPECT_TRUE(q.empty());
  }
}

TEST(CmdQueue, SeveralFramesInOneReadComeOutInOrder) {
  std::vector<uint8_t> bytes;
  const std::vector<std::pair<uint8_t, std::string>> frames = {
      {kTunnelJson, "{\"action\":\"heartbeat\",\"data\":{\"id\":\"00000012_1\"}}"},
      {kTunnelSip, ""},  // an empty frame does not stop the ones after it
      {kTunnelSip, "SIP/2.0 180 Ringing\r\n\r\n"},
      {kTunnelRtsp, "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\n\r\n"},
  };
  for (const auto& [type, payload] : frames) {
    auto f = frame(type, payload);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  CmdQueue q;
  ASSERT_TRUE(q.push(bytes));
  for (const auto& [type, payload] : frames) {
    TunnelFrame out;
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.type, type);
    EXPECT_EQ(out.payload, payload);
  }
  TunnelFrame out;
  EXPECT_FALSE(q.pop(out));
}

TEST(CmdQueue, BadTotalEmptiesTheQueue) {
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"total 9", {9, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"total 0", {0, 0, 1, 0}},
      {"total 2049", {0x01, 0x08, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"total 65535", {0xFF, 0xFF}},
  };
  for (const auto& [name, bad] : cases) {
    SCOPED_TRACE(name);
    CmdQueue q;
    auto good = frame(kTunnelSip, "BYE");
    ASSERT_TRUE(q.push(bad));
    ASSERT_TRUE(q.push(good));  // arrives behind the bad header in the same queue: thrown away with it
    TunnelFrame out;
    EXPECT_FALSE(q.pop(out));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.free_space(), CmdQueue::kSize - 1);

    ASSERT_TRUE(q.push(good));  // what follows is read as a new frame start
    ASSERT_TRUE(q.pop(out));
    EXPECT_EQ(out.payload, "BYE");
  }
}

TEST(CmdQueue, RingWrapsAndKeepsFramesWhole) {
  CmdQueue q;
  const std::string payload(1001, 'p');  // 1012-byte frames do not divide 32768
  auto f = frame(kTunnelSip, payload);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(q.push(f));
    ASSERT_TRUE(q.push(f));
    TunnelFrame out;
    ASSERT_TRUE(q.pop(out));
    ASSERT_EQ(out.payload, payload);
    ASSERT_TRUE(q.pop(out));
    ASSERT_EQ(out.payload, payload);
    ASSERT_TRUE(q.empty());
  }
}

TEST(CmdQueue, FullQueueRefusesWithoutWriting) {
  CmdQueue q;
  EXPECT_EQ(q.free_space(), 32767u);
  std::vector<uint8_t> filler = frame(kTunnelSip, std::string(2038, 'f'));
  while (q.free_space() >= filler.size()) ASSERT_TRUE(q.push(filler));
  const size_t used = q.used();
  EXPECT_FALSE(q.push(filler));
  EXPECT_EQ(q.used(), used);

  TunnelFrame out;
  ASSERT_TRUE(q.pop(out));
  EXPECT_TRUE(q.push(filler));  // room again once the reader has taken a frame

  q.reset();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.pop(out));
}

TEST(CmdQueue, EndOfStreamKeepsWholeFramesAndDropsAnUnfinishedOne) {
  const std::vector<uint8_t> first = frame(kTunnelSip, "SIP/2.0 200 OK\r\n\r\n");
  const std::vector<uint8_t> second = frame(kTunnelJson, "{\"action\":\"AppCmd\"}");
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // bytes after the two whole frames
    size_t dropped;
  };
  const std::vector<uint8_t> next = frame(kTunnelSip, "BYE sip:x SIP/2.0\r\n\r\n");
  std::vector<uint8_t> bad_then_good = {0x01, 0x08, 1, 0};  // total 2049
  bad_then_good.insert(bad_then_good.end(), next.begin(), next.end());
  const std::vector<Case> cases = {
      {"nothing after", {}, 0},
      {"one byte of a total", {next[0]}, 1},
      {"a header without its payload", std::vector<uint8_t>(next.begin(), next.begin() + 10), 10},
      {"all but the last byte", std::vector<uint8_t>(next.begin(), next.end() - 1), next.size() - 1},
      {"a bad total and a good frame behind it", bad_then_good, bad_then_good.size()},
  };
  // Each case once from the ring's start and once across its wrap.
  for (const size_t start : {size_t(0), CmdQueue::kSize - 30}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " from " + std::to_string(start));
      CmdQueue q;
      TunnelFrame out;
      // Frames pushed and taken move the read index to start (even, so no pad bytes).
      for (size_t left = start; left > 0;) {
        const size_t n = left >= kTunnelFrameMax + kTunnelHeaderSize ? kTunnelFrameMax : left;
        ASSERT_TRUE(q.push(frame(kTunnelSip, std::string(n - kTunnelHeaderSize, 'f'))));
        ASSERT_TRUE(q.pop(out));
        left -= n;
      }
      ASSERT_TRUE(q.empty());
      ASSERT_TRUE(q.push(first));
      ASSERT_TRUE(q.push(second));
      ASSERT_TRUE(q.push(c.tail));
      EXPECT_EQ(q.drop_unfinished(), c.dropped);
      EXPECT_EQ(q.used(), first.size() + second.size());
      ASSERT_TRUE(q.pop(out));
      EXPECT_EQ(out.payload, "SIP/2.0 200 OK\r\n\r\n");
      ASSERT_TRUE(q.pop(out));
      EXPECT_EQ(out.payload, "{\"action\":\"AppCmd\"}");
      EXPECT_TRUE(q.empty());
      // The next connection's first frame is read from its start.
      ASSERT_TRUE(q.push(next));
      ASSERT_TRUE(q.pop(out));
      EXPECT_EQ(out.payload, "BYE sip:x SIP/2.0\r\n\r\n");
    }
  }
}

}  // namespace
}  // namespace relay
