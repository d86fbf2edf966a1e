// Reliable channel transport (RCT) packets: encoding and decoding of the header and SACK2 ranges.
#include "p2p/rct_packet.h"
#include "p2p/byte_order.h"

namespace p2p {

namespace {

// Writes the low word at p and the high word at p + 4, the order get_seq reads back, so a sequence
// fills eight bytes.
void put_seq(uint8_t* p, RctSeq s) {
  put_u32(p, s.low);
  put_u32(p + 4, s.high);
}

RctSeq get_seq(const uint8_t* p) { return RctSeq{get_u32(p), get_u32(p + 4)}; }

bool is_data_type(uint8_t type) { return type == RCT_MSG_DATA || type == RCT_MSG_URGENT_DATA; }

}  // namespace

// Low words up to 0xEFFFFFFF step by one. From 0xF0000000, or any larger low word, the next
// sequence is low 0 in the next high word: {0xF0000000, 7} is followed by {0, 8}.
RctSeq rct_seq_next(RctSeq s) {
  if (s.low <= 0xEFFFFFFF) return RctSeq{s.low + 1, s.high};
  return RctSeq{0, s.high + 1};
}

// Each high word holds 0xF0000001 low values, so once s is normalised the result is one division.
// For example, {0xEFFFFFFF, 2} advanced by 3 gives low 0xF0000002, which is 1 remainder 1 of
// 0xF0000001, hence {1, 3}. That is the same as three calls to rct_seq_next.
RctSeq rct_seq_advance(RctSeq s, uint32_t n) {
  constexpr uint64_t kLowMax = 0xF0000000;
  if (n == 0) return s;
  if (s.low > kLowMax) {  // not a sequence we count through: its next one starts the next high word
    s = rct_seq_next(s);
    --n;
  }
  // Summed in 64 bits so a large n cannot wrap the low word before the division.
  const uint64_t low = uint64_t{s.low} + n;
  return RctSeq{static_cast<uint32_t>(low % (kLowMax + 1)), s.high + static_cast<uint32_t>(low / (kLowMax + 1))};
}

// Lays out magic at byte 0, type at 4, version at 5, payload length at 6-7, sequence at 8-15,
// index at 17, and zero at 16 and 18-19.
void rct_append_header(const RctHeader& header, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + kRctHeaderSize, 0);
  // p is taken only after the resize, so growing the vector cannot leave it pointing at released
  // storage.
  uint8_t* p = out.data() + at;
  put_u32(p, kRctMagic);
  p[4] = header.type;
  p[5] = header.version;
  put_u16(p + 6, header.length);
  put_seq(p + 8, header.seq);
  p[16] = 0;
  p[17] = header.index;
  put_u16(p + 18, 0);
}

void rct_append_packet(const RctHeader& header, const uint8_t* payload, size_t payload_length,
                       std::vector<uint8_t>& out) {
  // A copy, so the caller's header keeps its own length.
  RctHeader h = header;
  h.length = static_cast<uint16_t>(payload_length);
  rct_append_header(h, out);
  if (payload_length > 0) out.insert(out.end(), payload, payload + payload_length);
}

std::vector<uint8_t> rct_encode_header(const RctHeader& header) {
  std::vector<uint8_t> out;
  rct_append_header(header, out);
  return out;
}

std::vector<uint8_t> rct_encode_packet(const RctHeader& header, const uint8_t* payload, size_t payload_length) {
  std::vector<uint8_t> out;
  out.reserve(kRctHeaderSize + payload_length);
  rct_append_packet(header, payload, payload_length, out);
  return out;
}

int rct_decode_packet(const uint8_t* data, size_t length, RctPacket& out) {
  if (data == nullptr || length < kRctHeaderSize) return -1;
  if (get_u32(data) != kRctMagic) return -1;
  RctHeader h;
  h.type = data[4];
  h.version = data[5];
  h.length = get_u16(data + 6);
  h.seq = get_seq(data + 8);
  h.index = data[17];
  // length is at least kRctHeaderSize here, so the subtraction cannot wrap; the declared payload
  // is compared with the bytes actually received.
  if (h.length > length - kRctHeaderSize) return -1;
  if (is_data_type(h.type) && h.length > kRctMaxData) return -1;
  out.header = h;
  out.payload.assign(data + kRctHeaderSize, data + kRctHeaderSize + h.length);
  return 0;
}

std::vector<uint8_t> rct_encode_sack(const std::vector<RctSackRange>& ranges) {
  // Slots beyond the given ranges stay zero from this initialisation. Range i puts first at offset
  // 8 + 16i and last at 16 + 16i.
  std::vector<uint8_t> out(kRctSackPayloadSize, 0);
  size_t count = ranges.size() < kRctMaxSackRanges ? ranges.size() : kRctMaxSackRanges;
  put_u32(out.data(), 0);
  put_u32(out.data() + 4, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    put_seq(out.data() + 8 + 16 * i, ranges[i].first);
    put_seq(out.data() + 16 + 16 * i, ranges[i].last);
  }
  return out;
}

int rct_decode_sack(const std::vector<uint8_t>& payload, std::vector<RctSackRange>& out) {
  // Cleared first, so a -1 result leaves no ranges behind.
  out.clear();
  if (payload.size() < 8) return -1;
  uint32_t count = get_u32(payload.data() + 4);
  // room counts whole 16-byte ranges after the 8-byte preamble: a 40-byte payload has room 2, so a
  // declared count of 4 yields two ranges. The first word is not checked.
  size_t room = (payload.size() - 8) / 16;
  if (room > kRctMaxSackRanges) room = kRctMaxSackRanges;
  if (count > room) count = static_cast<uint32_t>(room);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = payload.data() + 8 + 16 * i;
    out.push_back(RctSackRange{get_seq(p), get_seq(p + 8)});
  }
  return 0;
}

RctHeader rct_answer_header(const RctHeader& received, uint8_t answer_type, uint8_t remote_index) {
  // The received sequence is kept, so the answer names the packet it answers.
  RctHeader h = received;
  h.type = answer_type;
  h.version = kRctVersion;
  h.length = 0;
  if (answer_type != RCT_MSG_HEARTBIT_ACK) h.index = remote_index;
  return h;
}

bool rct_known_type(uint8_t type) {
  switch (type) {
    case RCT_MSG_HEARTBIT:
    case RCT_MSG_DATA:
    case RCT_MSG_FIN:
    case RCT_MSG_QUIT:
    case RCT_MSG_URGENT_DATA:
    case RCT_MSG_ABORT:
    case RCT_MSG_HEARTBIT_ACK:
    case RCT_MSG_DATA_ACK:
    case RCT_MSG_FIN_ACK:
    case RCT_MSG_DATA_SACK2:
    case RCT_MSG_DATA_ACK2:
    case RCT_MSG_URGENT_DATA_ACK:
    case RCT_MSG_ABORT_ACK:
    case RCT_MSG_CREATE_EXIT: return true;
    default: return false;
  }
}

}  // namespace p2p
