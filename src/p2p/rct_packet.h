// Reliable channel transport (RCT) packets: the 20-byte header, the message types, sequence numbers
// and the SACK2 payload. Pure encoding and decoding; any byte string is safe to decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace p2p {

constexpr uint32_t kRctMagic = 0xF1C2975A;
constexpr uint8_t kRctVersion = 5;  // protocol version written in every packet we send
constexpr size_t kRctHeaderSize = 20;
constexpr size_t kRctMaxData = 1280;        // data bytes in one packet
constexpr size_t kRctSackPayloadSize = 72;  // u32 0, u32 count, four (first, last) ranges
constexpr size_t kRctMaxSackRanges = 4;
constexpr uint32_t kRctApiVersion = 0x03010513;

enum RctMsgType : uint8_t {
  RCT_MSG_HEARTBIT = 0x01,
  RCT_MSG_DATA = 0x02,
  RCT_MSG_FIN = 0x03,
  RCT_MSG_QUIT = 0x04,
  RCT_MSG_URGENT_DATA = 0x10,
  RCT_MSG_ABORT = 0x20,
  RCT_MSG_HEARTBIT_ACK = 0x41,
  RCT_MSG_DATA_ACK = 0x42,  // per-packet answer to data from peers of version 4 or lower
  RCT_MSG_FIN_ACK = 0x43,
  RCT_MSG_DATA_SACK2 = 0x45,
  RCT_MSG_DATA_ACK2 = 0x46,
  RCT_MSG_URGENT_DATA_ACK = 0x50,  // per-packet answer to urgent data
  RCT_MSG_ABORT_ACK = 0x60,
  RCT_MSG_CREATE_EXIT = 0x70,
};

// A sequence number: two u32 words compared high word first. The low word counts 0..0xF0000000,
// then wraps to 0 and carries into the high word.
struct RctSeq {
  uint32_t low = 0;
  uint32_t high = 0;

  friend bool operator==(const RctSeq& a, const RctSeq& b) { return a.low == b.low && a.high == b.high; }
  friend bool operator<(const RctSeq& a, const RctSeq& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }
  friend bool operator<=(const RctSeq& a, const RctSeq& b) { return !(b < a); }
  friend bool operator>(const RctSeq& a, const RctSeq& b) { return b < a; }
  friend bool operator>=(const RctSeq& a, const RctSeq& b) { return !(a < b); }
};

// The FIN's sequence, also used for "nothing in order yet" in acknowledgements.
constexpr RctSeq kRctSeqAllOnes{0xFFFFFFFF, 0xFFFFFFFF};

// The sequence that follows s.
RctSeq rct_seq_next(RctSeq s);
// The sequence n steps after s (n times rct_seq_next).
RctSeq rct_seq_advance(RctSeq s, uint32_t n);

struct RctHeader {
  uint8_t type = 0;
  uint8_t version = kRctVersion;
  uint16_t length = 0;  // payload bytes after the header
  RctSeq seq;
  uint8_t index = 0;  // byte 17: local index in heartbeats, remote index in the rest
};

struct RctPacket {
  RctHeader header;
  std::vector<uint8_t> payload;
};

struct RctSackRange {
  RctSeq first;
  RctSeq last;
};

// Header plus payload; the header's length field is set from payload_length.
std::vector<uint8_t> rct_encode_packet(const RctHeader& header, const uint8_t* payload, size_t payload_length);
std::vector<uint8_t> rct_encode_header(const RctHeader& header);
// The same two encodings appended to `out` (a queue of datagrams kept in one buffer).
void rct_append_packet(const RctHeader& header, const uint8_t* payload, size_t payload_length,
                       std::vector<uint8_t>& out);
void rct_append_header(const RctHeader& header, std::vector<uint8_t>& out);

// 0 and the packet, or -1: shorter than a header, wrong magic, a payload length beyond the bytes
// received, or data longer than 1,280 bytes. Bytes after the declared payload are ignored.
int rct_decode_packet(const uint8_t* data, size_t length, RctPacket& out);

// The 72-byte SACK2 payload carrying up to four ranges (extra ranges are not written).
std::vector<uint8_t> rct_encode_sack(const std::vector<RctSackRange>& ranges);
// 0 and the ranges (at most four, never more than the payload holds), or -1 when shorter than 8 bytes.
int rct_decode_sack(const std::vector<uint8_t>& payload, std::vector<RctSackRange>& out);

// A per-packet answer: the received header with the type replaced and version 5; byte 17 becomes
// remote_index except in a heartbeat answer, which keeps the heartbeat's own index.
RctHeader rct_answer_header(const RctHeader& received, uint8_t answer_type, uint8_t remote_index);

// True for the types a peer may send us.
bool rct_known_type(uint8_t type);

}  // namespace p2p
