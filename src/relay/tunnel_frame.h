// Tunnel frames: the 10-byte header that wraps every SIP message, JSON command, RTSP message and media
// packet on a phone's TCP connections, and the per-channel command queue that cuts a byte stream into frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace relay {

inline constexpr size_t kTunnelHeaderSize = 10;
inline constexpr size_t kTunnelFrameMax = 2048;
// The largest payload a frame can carry (an odd one also needs its pad byte).
inline constexpr size_t kTunnelPayloadMax = kTunnelFrameMax - kTunnelHeaderSize;

// Frame types.
inline constexpr uint8_t kTunnelJson = 0;
inline constexpr uint8_t kTunnelSip = 1;
inline constexpr uint8_t kTunnelMedia = 2;
inline constexpr uint8_t kTunnelRtsp = 4;

// Header fields: total little-endian at 0, type at 2, pad at 3, time big-endian at 4, length big-endian at 8.
struct TunnelHeader {
  uint16_t total = 0;  // payload length + 10, + 11 when the payload length is odd
  uint8_t type = 0;
  uint8_t pad = 0;      // 1 when the payload length is odd
  uint32_t time = 0;    // milliseconds since the epoch, low 32 bits
  uint16_t length = 0;  // payload length
};

// The frame time stamp: wall milliseconds, low 32 bits.
uint32_t tunnel_time_ms(const base::Clock& clock);

// Fills the 10-byte header in front of a payload of `length` bytes already at offset 10 of frame, and the
// pad byte (0) after an odd payload. Returns the total, or -1 when frame is too small for it or the
// total would pass 2048 bytes.
int convert2TunnelData(std::span<uint8_t> frame, size_t length, uint8_t type, uint32_t time_ms);

// A whole frame around payload; empty when the total would pass 2048 bytes.
std::vector<uint8_t> make_tunnel_frame(uint8_t type, std::span<const uint8_t> payload, uint32_t time_ms);
std::vector<uint8_t> make_tunnel_frame(uint8_t type, std::string_view text, uint32_t time_ms);

// Reads the header at the start of bytes; false when fewer than 10 bytes are given.
bool decode_tunnel_header(std::span<const uint8_t> bytes, TunnelHeader& header);

// A frame taken out of a command queue.
struct TunnelFrame {
  uint8_t type = 0;
  uint8_t pad = 0;
  uint32_t time = 0;
  std::string payload;  // total - 10, less the pad byte when pad is 1
};

// The command queue of one phone channel: a ring of 32768 bytes (32767 usable) into which received bytes
// go as they arrive and from which frames come out whole. No lock of its own: its owner holds one.
class CmdQueue {
 public:
  static constexpr size_t kSize = 32768;

  CmdQueue() : ring_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}

  size_t free_space() const;
  size_t used() const { return kSize - 1 - free_space(); }
  bool empty() const { return read_ == write_; }

  // Appends all of bytes, or nothing (false) when there is not room for all of them; the caller waits
  // for the reader and tries again.
  bool push(std::span<const uint8_t> bytes);
  bool push(std::string_view bytes);

  // Takes one complete frame (true). false when none is complete yet; a frame whose total lies outside
  // 10..2048 empties the queue (what follows is read as a new frame start).
  bool pop(TunnelFrame& frame);

  // Empties the queue (start-up).
  void reset() { read_ = write_ = 0; }

  // The stream that filled the queue has ended: whole frames stay for the reader, an unfinished frame at
  // the end (or everything from a bad total on) is dropped, so the next connection's bytes start a frame.
  // Returns the number of bytes dropped.
  size_t drop_unfinished();

 private:
  uint8_t at(size_t offset) const { return ring_[(read_ + offset) % kSize]; }

  // Left uninitialised: only bytes written are ever read, and pages not yet written take no memory.
  std::unique_ptr<uint8_t[]> ring_;
  size_t write_ = 0;  // CmdQtp
  size_t read_ = 0;   // CmdQbp
};

}  // namespace relay
