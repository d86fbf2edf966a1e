#include "relay/g711.h"

#include <algorithm>
#include <array>
#include <bit>

namespace relay {
namespace {

// Segment ends of the 13-bit A-law magnitude.
constexpr int kAlawSegmentEnd[8] = {31, 63, 127, 255, 511, 1023, 2047, 4095};
constexpr int kUlawBias = 33;    // in 14-bit units (132 in 16-bit units)
constexpr int kUlawClip = 8159;  // largest 14-bit magnitude before the bias

int segment_of(int magnitude, const int (&ends)[8]) {
  for (int seg = 0; seg < 8; ++seg) {
    if (magnitude <= ends[seg]) return seg;
  }
  return 8;
}

constexpr int16_t ulaw_code_to_linear(uint8_t code) {
  const int inverted = ~code & 0xFF;
  const int seg = (inverted >> 4) & 0x07;
  const int mantissa = inverted & 0x0F;
  // ((2 * mantissa + 33) << seg) - 33 in 14-bit units, times 4 for 16-bit.
  const int magnitude = (((mantissa << 3) + 4 * kUlawBias) << seg) - 4 * kUlawBias;
  return int16_t((inverted & 0x80) ? -magnitude : magnitude);
}

// Decoding is one look-up: the 256 samples are made at compile time from the formula above.
constexpr std::array<int16_t, 256> kUlawTable = [] {
  std::array<int16_t, 256> table{};
  for (int code = 0; code < 256; ++code) table[code] = ulaw_code_to_linear(uint8_t(code));
  return table;
}();

}  // namespace

int16_t ulaw_to_linear(uint8_t code) { return kUlawTable[code]; }

uint8_t linear_to_ulaw(int16_t sample) {
  // Negative samples are folded with the ones' complement, so that sample and ~sample are mirror codes.
  const bool negative = sample < 0;
  int magnitude = (negative ? ~int(sample) : int(sample)) >> 2;
  magnitude = std::min(magnitude, kUlawClip) + kUlawBias;
  const int mask = negative ? 0x7F : 0xFF;
  // Segment ends are 2^(seg + 6) - 1: the segment follows from the magnitude's bit width.
  const int seg = std::max(int(std::bit_width(unsigned(magnitude))) - 6, 0);
  if (seg >= 8) return uint8_t(0x7F ^ mask);  // the clipped top, 8159 + 33, passes the last segment end
  const int code = (seg << 4) | ((magnitude >> (seg + 1)) & 0x0F);
  return uint8_t(code ^ mask);
}

int16_t alaw_to_linear(uint8_t code) {
  const int bits = code ^ 0x55;
  const int seg = (bits >> 4) & 0x07;
  int magnitude = (bits & 0x0F) << 4;
  if (seg == 0) {
    magnitude += 8;
  } else {
    magnitude = (magnitude + 0x108) << (seg - 1);
  }
  return int16_t((bits & 0x80) ? magnitude : -magnitude);
}

uint8_t linear_to_alaw(int16_t sample) {
  const bool negative = sample < 0;
  const int magnitude = (negative ? ~int(sample) : int(sample)) >> 3;
  const int mask = negative ? 0x55 : 0xD5;
  const int seg = segment_of(magnitude, kAlawSegmentEnd);
  if (seg >= 8) return uint8_t(0x7F ^ mask);
  const int shift = seg < 2 ? 1 : seg;
  const int code = (seg << 4) | ((magnitude >> shift) & 0x0F);
  return uint8_t(code ^ mask);
}

int16_t amplify_sample(int16_t sample, int gain) {
  const int64_t scaled = (int64_t(gain) * sample + 256) >> 9;
  return int16_t(std::clamp<int64_t>(scaled, -32768, 32767));
}

int g711_ulaw_decode(std::span<const uint8_t> codes, std::span<int16_t> pcm) {
  const size_t count = std::min(codes.size(), pcm.size());
  for (size_t i = 0; i < count; ++i) pcm[i] = ulaw_to_linear(codes[i]);
  return int(2 * count);
}

int g711_ulaw_encode(std::span<const int16_t> pcm, size_t pcm_bytes, std::span<uint8_t> codes) {
  const size_t count = std::min({pcm_bytes / 2, pcm.size(), codes.size()});
  for (size_t i = 0; i < count; ++i) codes[i] = linear_to_ulaw(pcm[i]);
  return int(count);
}

void AmplifyPCMData(std::span<int16_t> pcm, size_t pcm_bytes, int gain) {
  const size_t count = std::min(pcm_bytes / 2, pcm.size());
  for (size_t i = 0; i < count; ++i) pcm[i] = amplify_sample(pcm[i], gain);
}

void scale_ulaw(std::span<uint8_t> codes, int gain) {
  for (uint8_t& code : codes) code = linear_to_ulaw(amplify_sample(ulaw_to_linear(code), gain));
}

}  // namespace relay
