// G.711 companding checked against the segment tables of the standard (every code decoded, every 16-bit
// sample encoded), and the 1/512 gain with its rounding and clipping.
#include "relay/g711.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace relay {
namespace {

// mu-law on 14-bit magnitudes: segment s starts at kUlawStart[s] (decision values) with steps of 2^(s+1);
// the first interval of segment 0 is the single value 0.
constexpr int kUlawStart[8] = {-1, 31, 95, 223, 479, 991, 2015, 4063};
int ulaw_step(int seg) { return 2 << seg; }

// A-law on 13-bit magnitudes.
constexpr int kAlawStart[8] = {0, 32, 64, 128, 256, 512, 1024, 2048};
constexpr int kAlawStep[8] = {2, 2, 4, 8, 16, 32, 64, 128};

int segment_from_table(int magnitude, const int (&start)[8]) {
  int seg = 0;
  while (seg < 7 && start[seg + 1] <= magnitude) ++seg;
  return seg;
}

uint8_t reference_ulaw(int16_t sample) {
  const bool negative = sample < 0;
  const int x = (negative ? ~int(sample) : int(sample)) >> 2;
  const int seg = segment_from_table(x, kUlawStart);
  const int mantissa = std::min((x - kUlawStart[seg]) / ulaw_step(seg), 15);
  const int code = ((negative ? 1 : 0) << 7) | (seg << 4) | mantissa;
  return uint8_t(~code);  // every bit is inverted on the line
}

int16_t reference_ulaw_value(uint8_t code) {
  const int bits = ~code & 0xFF;
  const int seg = (bits >> 4) & 7;
  const int mantissa = bits & 15;
  const int magnitude = 4 * (kUlawStart[seg] + mantissa * ulaw_step(seg) + ulaw_step(seg) / 2);
  return int16_t((bits & 0x80) ? -magnitude : magnitude);
}

uint8_t reference_alaw(int16_t sample) {
  const bool negative = sample < 0;
  const int x = (negative ? ~int(sample) : int(sample)) >> 3;
  const int seg = segment_from_table(x, kAlawStart);
  const int mantissa = std::min((x - kAlawStart[seg]) / kAlawStep[seg], 15);
  const int code = ((negative ? 0 : 1) << 7) | (seg << 4) | mantissa;
  return uint8_t(code ^ 0x55);  // even bits inverted on the line
}

int16_t reference_alaw_value(uint8_t code) {
  const int bits = code ^ 0x55;
  const int seg = (bits >> 4) & 7;
  const int mantissa = bits & 15;
  const int magnitude = 8 * (kAlawStart[seg] + mantissa * kAlawStep[seg] + kAlawStep[seg] / 2);
  return int16_t((bits & 0x80) ? magnitude : -magnitude);
}

TEST(G711, EveryCodeDecodesToItsTableValue) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ulaw_to_linear(uint8_t(code)), reference_ulaw_value(uint8_t(code)));
    EXPECT_EQ(alaw_to_linear(uint8_t(code)), reference_alaw_value(uint8_t(code)));
  }
}

TEST(G711, EverySampleEncodesIntoItsTableInterval) {
  for (int s = -32768; s <= 32767; ++s) {
    const int16_t sample = int16_t(s);
    ASSERT_EQ(linear_to_ulaw(sample), reference_ulaw(sample)) << s;
    ASSERT_EQ(linear_to_alaw(sample), reference_alaw(sample)) << s;
  }
}

TEST(G711, KnownCodes) {
  struct Case {
    int16_t sample;
    uint8_t ulaw;
    uint8_t alaw;
  };
  const std::vector<Case> cases = {
      {0, 0xFF, 0xD5},     {-1, 0x7F, 0x55},   {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},
      {32124, 0x80, 0xAA}, {1000, 0xCE, 0xFA}, {-1000, 0x4E, 0x7A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(linear_to_ulaw(c.sample), c.ulaw);
    EXPECT_EQ(linear_to_alaw(c.sample), c.alaw);
  }
  EXPECT_EQ(ulaw_to_linear(0x80), 32124);
  EXPECT_EQ(ulaw_to_linear(0x00), -32124);
  EXPECT_EQ(ulaw_to_linear(0xFF), 0);
  EXPECT_EQ(ulaw_to_linear(0x7F), 0);
  EXPECT_EQ(alaw_to_linear(0xD5), 8);
  EXPECT_EQ(alaw_to_linear(0x55), -8);
  EXPECT_EQ(alaw_to_linear(0xAA), 32256);
  EXPECT_EQ(alaw_to_linear(0x2A), -32256);
}

TEST(G711, DecodedValuesEncodeBackToTheirCode) {
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    // mu-law has two zeros; the negative one comes back as the positive one.
    EXPECT_EQ(linear_to_ulaw(ulaw_to_linear(uint8_t(code))), code == 0x7F ? 0xFF : code);
    EXPECT_EQ(linear_to_alaw(alaw_to_linear(uint8_t(code))), code);
  }
}

TEST(G711, GainRoundsAndClips) {
  struct Case {
    int16_t sample;
    int gain;
    int16_t expected;
  };
  const std::vector<Case> cases = {
      {1000, 1024, 2000}, {20000, 1024, 32767},  {-20000, 1024, -32768}, {-16384, 1024, -32768}, {16383, 1024, 32766},
      {1234, 0, 0},       {-32768, 0, 0},        {1000, 512, 1000},      {-1000, 512, -1000},    {3, 256, 2},
      {-3, 256, -1},      {32767, 32767, 32767}, {100, -512, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sample << " * " << c.gain);
    EXPECT_EQ(amplify_sample(c.sample, c.gain), c.expected);
  }
}

TEST(G711, BufferHelpers) {
  std::vector<uint8_t> codes;
  for (int c = 0; c < 256; ++c) codes.push_back(uint8_t(c));
  std::vector<int16_t> pcm(256);
  EXPECT_EQ(g711_ulaw_decode(codes, pcm), 512);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(pcm[c], ulaw_to_linear(uint8_t(c)));

  // Gain 1024 doubles every sample and clips at the ends; gain 0 silences.
  std::vector<int16_t> doubled = pcm;
  AmplifyPCMData(doubled, doubled.size() * 2, 1024);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(doubled[c], std::clamp(2 * pcm[c], -32768, 32767)) << c;
  std::vector<int16_t> silent = pcm;
  AmplifyPCMData(silent, silent.size() * 2, 0);
  for (int16_t s : silent) EXPECT_EQ(s, 0);

  // An odd byte count leaves the half sample alone; a short output buffer limits the work.
  std::vector<int16_t> three = {100, 100, 100};
  AmplifyPCMData(three, 5, 1024);
  EXPECT_EQ(three, (std::vector<int16_t>{200, 200, 100}));
  std::vector<uint8_t> out(2, 0xEE);
  EXPECT_EQ(g711_ulaw_encode(pcm, pcm.size() * 2, out), 2);
  EXPECT_EQ(g711_ulaw_encode(pcm, 3, codes), 1);
  EXPECT_EQ(g711_ulaw_decode(codes, std::span<int16_t>(pcm.data(), 10)), 20);
}

TEST(G711, ScaleInPlace) {
  std::vector<uint8_t> codes;
  for (int c = 0; c < 256; ++c) codes.push_back(uint8_t(c));
  std::vector<uint8_t> same = codes;
  scale_ulaw(same, kUnityGain);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(same[c], c == 0x7F ? 0xFF : c) << c;

  std::vector<uint8_t> muted = codes;
  scale_ulaw(muted, 0);
  for (uint8_t m : muted) EXPECT_EQ(m, 0xFF);

  std::vector<uint8_t> louder = codes;
  scale_ulaw(louder, 1024);
  for (int c = 0; c < 256; ++c) {
    const int doubled = std::clamp(2 * ulaw_to_linear(uint8_t(c)), -32768, 32767);
    EXPECT_EQ(louder[c], linear_to_ulaw(int16_t(doubled))) << c;
  }
  EXPECT_EQ(louder[0x80], 0x80);  // the loudest code stays at the top
}

}  // namespace
}  // namespace relay
