/*
 * Builds and parses the 10-byte tunnel header and runs the ring buffer that reassembles frames
 * from a phone's byte stream. make_tunnel_frame sizes a vector, copies the payload to offset 10
 * and lets convert2TunnelData fill the header and pad byte. On receipt, bytes are pushed into a
 * CmdQueue, and pop reads the little-endian total in the first two queued bytes to tell whether a
 * whole frame is there before decoding it. The ring keeps one byte unused, so read_ == write_ only
 * ever means empty.
 */
#include "relay/tunnel_frame.h"

namespace relay {

uint32_t tunnel_time_ms(const base::Clock& clock) { return static_cast<uint32_t>(clock.wall_ms()); }

int convert2TunnelData(std::span<uint8_t> frame, size_t length, uint8_t type, uint32_t time_ms) {
  // A 5-byte payload gives pad 1 and total 10 + 5 + 1 = 16; a 4-byte one gives pad 0 and total 14.
  const uint8_t pad = length % 2;
  const size_t total = kTunnelHeaderSize + length + pad;
  if (total > kTunnelFrameMax || frame.size() < total) return -1;
  // The total is written low byte first, while the time and length below are written high byte
  // first.
  frame[0] = uint8_t(total & 0xff);
  frame[1] = uint8_t(total >> 8);
  frame[2] = type;
  frame[3] = pad;
  frame[4] = uint8_t(time_ms >> 24);
  frame[5] = uint8_t(time_ms >> 16);
  frame[6] = uint8_t(time_ms >> 8);
  frame[7] = uint8_t(time_ms);
  frame[8] = uint8_t(length >> 8);
  frame[9] = uint8_t(length & 0xff);
  if (pad) frame[kTunnelHeaderSize + length] = 0;
  return int(total);
}

std::vector<uint8_t> make_tunnel_frame(uint8_t type, std::span<const uint8_t> payload, uint32_t time_ms) {
  if (payload.size() > kTunnelPayloadMax) return {};
  // The vector already has room for the pad byte, so the size check in convert2TunnelData passes
  // for any payload up to kTunnelPayloadMax.
  std::vector<uint8_t> frame(kTunnelHeaderSize + payload.size() + payload.size() % 2);
  std::copy(payload.begin(), payload.end(), frame.begin() + kTunnelHeaderSize);
  if (convert2TunnelData(frame, payload.size(), type, time_ms) < 0) return {};
  return frame;
}

std::vector<uint8_t> make_tunnel_frame(uint8_t type, std::string_view text, uint32_t time_ms) {
  return make_tunnel_frame(type, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), time_ms);
}

bool decode_tunnel_header(std::span<const uint8_t> bytes, TunnelHeader& header) {
  if (bytes.size() < kTunnelHeaderSize) return false;
  header.total = uint16_t(bytes[0] | (bytes[1] << 8));
  header.type = bytes[2];
  header.pad = bytes[3];
  header.time = (uint32_t(bytes[4]) << 24) | (uint32_t(bytes[5]) << 16) | (uint32_t(bytes[6]) << 8) | bytes[7];
  header.length = uint16_t((bytes[8] << 8) | bytes[9]);
  return true;
}

size_t CmdQueue::free_space() const {
  // Worked: with read_ 5 and write_ 2 there are 5 - 2 - 1 = 2 free bytes; with read_ 2 and write_
  // 5 there are 2 + 32768 - 1 - 5 = 32764.
  if (write_ < read_) return read_ - write_ - 1;
  return read_ + kSize - 1 - write_;
}

bool CmdQueue::push(std::span<const uint8_t> bytes) {
  // All or nothing: a partial push would leave half a frame that pop could not tell from the next
  // one.
  if (bytes.size() > free_space()) return false;
  for (uint8_t b : bytes) {
    ring_[write_] = b;
    write_ = (write_ + 1) % kSize;
  }
  return true;
}

bool CmdQueue::push(std::string_view bytes) {
  return push(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

size_t CmdQueue::drop_unfinished() {
  const size_t available = used();
  size_t offset = 0;
  // Steps over whole frames from the read position; the first bad total or cut-short frame ends
  // the walk.
  while (available - offset >= 2) {
    const size_t total = size_t(at(offset)) | (size_t(at(offset + 1)) << 8);
    if (total > kTunnelFrameMax || total < kTunnelHeaderSize || available - offset < total) break;
    offset += total;
  }
  // Moving write_ back to the end of the last whole frame discards the unfinished rest without
  // touching the frames before it.
  write_ = (read_ + offset) % kSize;
  return available - offset;
}

bool CmdQueue::pop(TunnelFrame& frame) {
  const size_t available = used();
  // The total needs both of its bytes; a lone first byte waits for the next read.
  if (available < 2) return false;
  const size_t total = size_t(at(0)) | (size_t(at(1)) << 8);
  // A bad total drops every queued byte, including any complete frames behind it.
  if (total > kTunnelFrameMax || total < kTunnelHeaderSize) {
    reset();
    return false;
  }
  // The partial frame stays queued until later pushes complete it.
  if (available < total) return false;

  std::vector<uint8_t> bytes(total);
  for (size_t i = 0; i < total; ++i) bytes[i] = at(i);
  read_ = (read_ + total) % kSize;

  TunnelHeader header;
  decode_tunnel_header(bytes, header);
  size_t length = total - kTunnelHeaderSize;
  // The payload length comes from total and pad, not from the header's length field: a total of 16
  // with pad 1 gives 5.
  if (header.pad == 1 && length > 0) --length;
  frame.type = header.type;
  frame.pad = header.pad;
  frame.time = header.time;
  frame.payload.assign(reinterpret_cast<const char*>(bytes.data()) + kTunnelHeaderSize, length);
  return true;
}

}  // namespace relay
