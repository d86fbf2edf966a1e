// The tunnel's messages on a session's reliable channel: header, open handshake, open address, probe.
// Pure functions over byte spans.
#include "tunnel/tunnel_wire.h"

#include <algorithm>

#include <fmt/format.h>

namespace tunnel {
namespace {

// Little-endian helpers used for the header length, the open-request fields and the probe fields;
// the open address is big-endian and is decoded inline instead.
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void encode_tunnel_header(const TunnelHeader& header, uint8_t out[kTunnelHeaderSize]) {
  out[0] = header.type;
  out[1] = header.index;
  put_le16(out + 2, header.length);
}

TunnelHeader decode_tunnel_header(const uint8_t in[kTunnelHeaderSize]) {
  return TunnelHeader{in[0], in[1], get_le16(in + 2)};
}

Bytes tunnel_message(uint8_t type, uint8_t index, std::span<const uint8_t> payload) {
  // The header's length field is 16 bits, so a longer payload is cut to its first 65,535 bytes
  // rather than letting the length wrap.
  const size_t n = std::min<size_t>(payload.size(), 0xFFFF);
  Bytes out(kTunnelHeaderSize + n);
  encode_tunnel_header({type, index, static_cast<uint16_t>(n)}, out.data());
  std::copy_n(payload.begin(), n, out.begin() + kTunnelHeaderSize);
  return out;
}

void encode_data_messages(uint8_t index, std::span<const uint8_t> data, Bytes& out) {
  // Rounds up: 20,000 bytes make messages of 8,192, 8,192 and 3,616 bytes, so out holds 20,012
  // bytes; empty data leaves out empty.
  const size_t messages = (data.size() + kTunnelMaxData - 1) / kTunnelMaxData;
  out.resize(data.size() + messages * kTunnelHeaderSize);
  uint8_t* at = out.data();
  for (size_t done = 0; done < data.size();) {
    const size_t n = std::min(kTunnelMaxData, data.size() - done);
    encode_tunnel_header({TUNNEL_MSG_DATA, index, static_cast<uint16_t>(n)}, at);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, at + kTunnelHeaderSize);
    at += kTunnelHeaderSize + n;
    done += n;
  }
}

size_t data_frame_size(size_t data_bytes) {
  const size_t messages = (data_bytes + kTunnelMaxData - 1) / kTunnelMaxData;
  return data_bytes + messages * kTunnelHeaderSize;
}

// Every slot before the last is a full message, so slot 1's data starts at 8,196 + 4 = 8,200.
size_t data_slot_offset(size_t slot) { return slot * (kTunnelHeaderSize + kTunnelMaxData) + kTunnelHeaderSize; }

// For want 10,000 the slots are 8,192 bytes at offset 4 and 1,808 bytes at 8,200. readv fills
// slots in order, so after a read of got bytes every slot before the last one touched is full,
// which is the layout seal_data_frame assumes.
void data_frame_slots(uint8_t* frame, size_t want, std::vector<iovec>& slots) {
  slots.clear();
  for (size_t done = 0, k = 0; done < want; ++k) {
    const size_t n = std::min(kTunnelMaxData, want - done);
    slots.push_back({frame + data_slot_offset(k), n});
    done += n;
  }
}

// Walks the same slot sizes as data_frame_slots: for got 10,000 it writes headers at 0 and 8,196
// and returns 10,008; got 0 writes nothing and returns 0.
size_t seal_data_frame(uint8_t index, size_t got, uint8_t* frame) {
  size_t length = 0;
  for (size_t done = 0; done < got;) {
    const size_t n = std::min(kTunnelMaxData, got - done);
    encode_tunnel_header({TUNNEL_MSG_DATA, index, static_cast<uint16_t>(n)}, frame + length);
    length += kTunnelHeaderSize + n;
    done += n;
  }
  return length;
}

Bytes encode_open_request(uint32_t version, std::span<const uint8_t> auth) {
  const size_t n = std::min(auth.size(), kAuthDataMax);
  Bytes out(12 + n);
  // The length counts the two u32 fields plus the auth bytes, matching the 12 + n bytes built, so
  // it is at most 1,000.
  encode_tunnel_header({TUNNEL_MSG_SESSION_OPEN, 0, static_cast<uint16_t>(n + 8)}, out.data());
  put_le32(out.data() + 4, version);
  put_le32(out.data() + 8, static_cast<uint32_t>(n));
  std::copy_n(auth.begin(), n, out.begin() + 12);
  return out;
}

std::optional<OpenRequest> parse_open_request(std::span<const uint8_t> bytes) {
  if (bytes.size() < 12 || bytes[0] != TUNNEL_MSG_SESSION_OPEN) return std::nullopt;
  OpenRequest request;
  request.version = get_le32(bytes.data() + 4);
  // The claimed length alone is not used: the copy takes the smallest of it, the bytes present
  // after the 12-byte head, and 992.
  const size_t claimed = get_le32(bytes.data() + 8);
  const size_t n = std::min({claimed, bytes.size() - 12, kAuthDataMax});
  request.auth.assign(bytes.begin() + 12, bytes.begin() + 12 + static_cast<std::ptrdiff_t>(n));
  return request;
}

OpenRequestRead open_request_read(const TunnelHeader& header) {
  // A header length of 1,500 keeps 1,000 bytes and drops 500; a length of 20 keeps 20 and drops
  // none.
  const size_t kept = std::min<size_t>(header.length, kOpenRequestMax - kTunnelHeaderSize);
  return OpenRequestRead{kept, header.length - kept};
}

Bytes encode_open_reply(bool accepted, int32_t result) {
  uint8_t payload[4];
  // The signed result travels as its two's-complement bits, so -1 becomes FF FF FF FF.
  put_le32(payload, static_cast<uint32_t>(result));
  return tunnel_message(accepted ? TUNNEL_MSG_ACCEPTED : TUNNEL_MSG_REJECTED, 0, payload);
}

std::optional<OpenReply> parse_open_reply(std::span<const uint8_t> bytes) {
  if (bytes.size() < kTunnelHeaderSize) return std::nullopt;
  const TunnelHeader h = decode_tunnel_header(bytes.data());
  if (h.type != TUNNEL_MSG_ACCEPTED && h.type != TUNNEL_MSG_REJECTED) return std::nullopt;
  OpenReply reply;
  reply.accepted = h.type == TUNNEL_MSG_ACCEPTED;
  // A reply with fewer than four payload bytes still parses, with result left at 0.
  if (h.length >= 4 && bytes.size() >= 8) reply.result = static_cast<int32_t>(get_le32(bytes.data() + 4));
  return reply;
}

Bytes encode_open_address(const OpenAddress& address) {
  Bytes out(kOpenAddressSize, 0);
  // Port 8080 gives bytes 1F 90 and 0x7F000001 gives 7F 00 00 01; bytes 8-15 stay zero from the
  // vector's construction.
  put_le16(out.data(), 2);  // AF_INET as the phone's kit writes it
  out[2] = static_cast<uint8_t>(address.port >> 8);
  out[3] = static_cast<uint8_t>(address.port);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(address.ip >> (24 - 8 * i));
  return out;
}

std::optional<OpenAddress> parse_open_address(std::span<const uint8_t> payload) {
  // The family bytes and the trailing eight are not examined.
  if (payload.size() < 8) return std::nullopt;
  OpenAddress a;
  a.port = static_cast<uint16_t>((payload[2] << 8) | payload[3]);
  a.ip = (static_cast<uint32_t>(payload[4]) << 24) | (static_cast<uint32_t>(payload[5]) << 16) |
         (static_cast<uint32_t>(payload[6]) << 8) | payload[7];
  return a;
}

bool is_loopback(uint32_t ip) { return (ip >> 24) == 127; }

std::string ip_text(uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

Bytes encode_probe(const ProbeMessage& probe) {
  Bytes out(kProbeSize);
  put_le32(out.data(), probe.value);
  put_le16(out.data() + 4, probe.a);
  put_le16(out.data() + 6, probe.b);
  return out;
}

std::optional<ProbeMessage> parse_probe(std::span<const uint8_t> payload) {
  if (payload.size() < kProbeSize) return std::nullopt;
  return ProbeMessage{get_le32(payload.data()), get_le16(payload.data() + 4), get_le16(payload.data() + 6)};
}

uint32_t probe_answer(uint32_t token) {
  // Unsigned arithmetic that cannot wrap: the threshold exceeds the subtrahend, and a token below
  // the threshold plus the floor stays under 2^32.
  return token >= kProbeThreshold ? token - kProbeSubtrahend : token + kProbeFloor;
}

std::optional<uint32_t> parse_probe_token(std::span<const uint8_t> bytes) {
  // Any count but four is refused rather than truncated.
  if (bytes.size() != kProbeTokenSize) return std::nullopt;
  return get_le32(bytes.data());
}

std::array<uint8_t, kProbeTokenSize> probe_token_reply(uint32_t token) {
  std::array<uint8_t, kProbeTokenSize> reply;
  put_le32(reply.data(), probe_answer(token));
  return reply;
}

}  // namespace tunnel
