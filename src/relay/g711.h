// G.711 companding (mu-law and A-law, 8-bit codes to 16-bit linear PCM and back) and the linear gain
// applied to relayed call audio. Pure functions on caller buffers; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace relay {

// One code to one 16-bit sample and back.
int16_t ulaw_to_linear(uint8_t code);
uint8_t linear_to_ulaw(int16_t sample);
int16_t alaw_to_linear(uint8_t code);
uint8_t linear_to_alaw(int16_t sample);

// Gains are integers in 1/512: 512 keeps the level, 1024 doubles it, 0 mutes.
inline constexpr int kUnityGain = 512;

// One sample scaled by gain: (gain * sample + 256) >> 9, clipped to -32768..32767.
int16_t amplify_sample(int16_t sample, int gain);

// mu-law codes to 16-bit PCM: decodes min(count, pcm.size()) codes and returns the PCM bytes written
// (2 per sample).
int g711_ulaw_decode(std::span<const uint8_t> codes, std::span<int16_t> pcm);

// 16-bit PCM (pcm_bytes / 2 samples) to mu-law: returns the number of codes written, limited by both
// buffers.
int g711_ulaw_encode(std::span<const int16_t> pcm, size_t pcm_bytes, std::span<uint8_t> codes);

// Every sample of pcm (pcm_bytes / 2 of them) scaled in place with amplify_sample.
void AmplifyPCMData(std::span<int16_t> pcm, size_t pcm_bytes, int gain);

// Decode, scale and re-encode mu-law codes in place: what the relay does to each audio payload.
void scale_ulaw(std::span<uint8_t> codes, int gain);

}  // namespace relay
