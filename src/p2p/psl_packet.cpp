// PSL packets: header, scrambler and message payloads.
#include "p2p/psl_packet.h"

#include <algorithm>
#include <cstring>
#include "p2p/byte_order.h"

namespace p2p {

namespace {

// ---------------------------------------------------------------------------------------------
// Little-endian field access

void put_id(uint8_t* p, const RandomId& id) { std::memcpy(p, id.data(), id.size()); }

// Reads id.size() bytes from p; each caller checks the payload length first.
RandomId get_id(const uint8_t* p) {
  RandomId id;
  std::memcpy(id.data(), p, id.size());
  return id;
}

// ---------------------------------------------------------------------------------------------
// Scrambler constants (written down in docs/p2p-psl.md; every peer uses the same).

constexpr std::array<int, 4> kWordRotation = {5, 11, 19, 26};
constexpr std::array<uint32_t, 4> kWordMask = {0x5A3C96E1, 0xB7E15162, 0x3C6EF372, 0xA54FF53A};
// This must be a permutation of 0..15. unscramble_block_to writes words[perm[i]] for every i, so a
// repeated or missing index would lose bytes and the data could not be restored.
constexpr std::array<uint8_t, 16> kBlockPermutation = {13, 6, 0, 10, 3, 15, 8, 1, 11, 4, 14, 7, 2, 9, 5, 12};
// Tails of 8, 4 and 2 bytes are reordered with these tables, and each must likewise list every
// index once.
constexpr std::array<uint8_t, 8> kTailPermutation8 = {5, 2, 7, 0, 3, 6, 1, 4};
constexpr std::array<uint8_t, 4> kTailPermutation4 = {2, 0, 3, 1};
constexpr std::array<uint8_t, 2> kTailPermutation2 = {1, 0};
// xor_tail reads bytes n through 2n-1 for an n-byte tail, with n at most 15, so the highest index
// used is 29.
constexpr char kTailString[33] = "Mv7#qZ2!kP9@xL4$wR8%nT1^bY6&cH3*";

// Shifting a 32-bit value by 32 is undefined, so n must be 1 to 31; every entry of kWordRotation
// is.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// out[i] = in[perm[i]]
void permute(uint8_t* bytes, const uint8_t* perm, size_t n) {
  // The buffer holds 16 bytes, so n must not exceed 16; the only tables passed here have 2, 4 or 8
  // entries.
  uint8_t tmp[16];
  for (size_t i = 0; i < n; ++i) tmp[i] = bytes[perm[i]];
  std::memcpy(bytes, tmp, n);
}

// out[perm[i]] = in[i]
void unpermute(uint8_t* bytes, const uint8_t* perm, size_t n) {
  // The inverse of permute for the same table: permute followed by unpermute returns the input.
  uint8_t tmp[16];
  for (size_t i = 0; i < n; ++i) tmp[perm[i]] = bytes[i];
  std::memcpy(bytes, tmp, n);
}

// Only tails of 2, 4 or 8 bytes are reordered. Any other tail length from 1 to 15 is only XORed,
// and a 0-byte tail is untouched.
const uint8_t* tail_permutation(size_t n) {
  switch (n) {
    case 2: return kTailPermutation2.data();
    case 4: return kTailPermutation4.data();
    case 8: return kTailPermutation8.data();
    default: return nullptr;
  }
}

// The block functions run on every datagram: the permutation is spelt out with constant indexes so
// the compiler unrolls it into plain moves.
void scramble_block(uint8_t* block) {
  uint8_t words[16];
#pragma GCC unroll 4
  // Word i is rotated left by its own count and XORed with its own mask. The result goes to a
  // separate buffer, so the permutation below reads unchanged bytes.
  for (int i = 0; i < 4; ++i) put_u32(words + 4 * i, rotl(get_u32(block + 4 * i), kWordRotation[i]) ^ kWordMask[i]);
#pragma GCC unroll 16
  // The bytes are then reordered across the whole block, so bytes move between words.
  for (size_t i = 0; i < 16; ++i) block[i] = words[kBlockPermutation[i]];
}

// `in` and `out` may be the same block.
void unscramble_block_to(const uint8_t* in, uint8_t* out) {
  uint8_t words[16];
#pragma GCC unroll 16
  // The steps run in reverse order. The byte permutation is undone first, into a separate buffer,
  // which is why in and out may be the same block.
  for (size_t i = 0; i < 16; ++i) words[kBlockPermutation[i]] = in[i];
#pragma GCC unroll 4
  // Each word is then XORed with its mask and rotated right by the same count, undoing
  // scramble_block's XOR and left rotation.
  for (int i = 0; i < 4; ++i) put_u32(out + 4 * i, rotr(get_u32(words + 4 * i) ^ kWordMask[i], kWordRotation[i]));
}

void unscramble_block(uint8_t* block) { unscramble_block_to(block, block); }

// Byte i of an n-byte tail is XORed with string byte n + i.
void xor_tail(uint8_t* tail, size_t n) {
  // Example: a 3-byte tail uses string bytes 3, 4 and 5; a 0-byte tail is left as it is.
  for (size_t i = 0; i < n; ++i) tail[i] ^= static_cast<uint8_t>(kTailString[n + i]);
}

void scramble_tail(uint8_t* tail, size_t n) {
  // XOR first, then permute; unscramble_tail undoes the two steps in the opposite order.
  xor_tail(tail, n);
  if (const uint8_t* perm = tail_permutation(n)) permute(tail, perm, n);
}

void unscramble_tail(uint8_t* tail, size_t n) {
  if (const uint8_t* perm = tail_permutation(n)) unpermute(tail, perm, n);
  xor_tail(tail, n);
}

// Unscrambles n bytes from `in` into `out`, which may be `in`.
void unscramble_to(const uint8_t* in, uint8_t* out, size_t n) {
  // Example: n = 37 gives two blocks, at 0 and 16, and a 5-byte tail at 32 that has no permutation
  // and is only XORed.
  const size_t blocks = n / 16;
  for (size_t b = 0; b < blocks; ++b) unscramble_block_to(in + 16 * b, out + 16 * b);
  // The tail is unscrambled in place inside out. When out is another buffer, its raw bytes are
  // copied there first; with out == in no copy is needed.
  if (out != in && n % 16 > 0) std::memcpy(out + 16 * blocks, in + 16 * blocks, n % 16);
  unscramble_tail(out + 16 * blocks, n % 16);
}

// How many leading bytes of a packet of `size` bytes the scrambler covers in the header's mode.
size_t scrambled_span(uint8_t flags, size_t size) {
  // With PSL_FLAG_SCRAMBLE_64, only the first PSL_SCRAMBLE_PREFIX bytes (or the whole packet, if
  // shorter) are covered and the rest travels as it is. Without the flag, everything is covered.
  if (flags & PSL_FLAG_SCRAMBLE_64) return std::min(size, PSL_SCRAMBLE_PREFIX);
  return size;
}

bool has(std::span<const uint8_t> payload, size_t n) { return payload.size() >= n; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plain values

uint16_t psl_short_id(const RandomId& id) {
  // XORs the four 16-bit pieces of the ID, so their order does not matter and two IDs can share
  // one short ID. psl_decode_knock derives short_id this way.
  return static_cast<uint16_t>(get_u16(&id[0]) ^ get_u16(&id[2]) ^ get_u16(&id[4]) ^ get_u16(&id[6]));
}

std::string ipv4_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

bool ipv4_is_private(uint32_t ip) {
  const uint32_t a = ip >> 24;
  const uint32_t b = (ip >> 16) & 0xFF;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 169 && b == 254);
}

void psl_encode_address(const Ipv4Address& addr, uint8_t* out16) {
  // The field starts zeroed, so bytes 8 to 15 are always zero.
  std::memset(out16, 0, 16);
  put_u16(out16, 2);
  // Port and IP are written most significant byte first, whatever put_u16 does with the family
  // field at bytes 0-1. psl_decode_address reads them the same way and never reads bytes 0-1.
  out16[2] = static_cast<uint8_t>(addr.port >> 8);
  out16[3] = static_cast<uint8_t>(addr.port);
  out16[4] = static_cast<uint8_t>(addr.ip >> 24);
  out16[5] = static_cast<uint8_t>(addr.ip >> 16);
  out16[6] = static_cast<uint8_t>(addr.ip >> 8);
  out16[7] = static_cast<uint8_t>(addr.ip);
}

Ipv4Address psl_decode_address(const uint8_t* in16) {
  Ipv4Address addr;
  addr.port = static_cast<uint16_t>((in16[2] << 8) | in16[3]);
  addr.ip = (static_cast<uint32_t>(in16[4]) << 24) | (static_cast<uint32_t>(in16[5]) << 16) |
            (static_cast<uint32_t>(in16[6]) << 8) | in16[7];
  return addr;
}

// The field is zero-filled, then at most width bytes are copied. A text of width bytes or more
// leaves no NUL; for example, a 20-character UID fills its 20-byte field completely.
void psl_put_text(uint8_t* out, size_t width, const std::string& text) {
  std::memset(out, 0, width);
  std::memcpy(out, text.data(), std::min(width, text.size()));
}

std::string psl_get_text(const uint8_t* in, size_t width) {
  // Stops at the first NUL or at width, so a field without a NUL reads back as exactly width
  // characters.
  size_t n = 0;
  while (n < width && in[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(in), n);
}

// ---------------------------------------------------------------------------------------------
// Header

void psl_encode_header(const PslHeader& h, uint8_t* out) {
  // Only the fields are written; the bytes stay plain until psl_scramble_packet runs over the
  // packet.
  put_u16(out, PSL_HEADER_MAGIC);
  out[2] = PSL_HEADER_VERSION;
  out[3] = h.flags;
  put_u16(out + 4, h.length);
  put_u16(out + 6, h.sequence);
  put_u16(out + 8, h.type);
  out[10] = h.direction;
  out[11] = h.direction_flags;
  put_u16(out + 12, h.session_id);
  out[14] = h.channel;
  // Byte 15 is always sent as zero, and psl_decode_header does not read it.
  out[15] = 0;
}

bool psl_decode_header(std::span<const uint8_t> bytes, PslHeader& h) {
  // Expects bytes that are already unscrambled. The length is not compared with the buffer here;
  // callers do that. On false, h is left as it was.
  if (bytes.size() < PSL_HEADER_SIZE) return false;
  const uint8_t* p = bytes.data();
  if (get_u16(p) != PSL_HEADER_MAGIC || p[2] != PSL_HEADER_VERSION) return false;
  h.flags = p[3];
  h.length = get_u16(p + 4);
  h.sequence = get_u16(p + 6);
  h.type = get_u16(p + 8);
  h.direction = p[10];
  h.direction_flags = p[11];
  h.session_id = get_u16(p + 12);
  h.channel = p[14];
  return true;
}

// ---------------------------------------------------------------------------------------------
// Scrambler

void psl_scramble(std::span<uint8_t> bytes) {
  const size_t blocks = bytes.size() / 16;
  // Works in place: whole 16-byte blocks from the start, then the remaining 0 to 15 bytes as a
  // tail.
  for (size_t b = 0; b < blocks; ++b) scramble_block(bytes.data() + 16 * b);
  scramble_tail(bytes.data() + 16 * blocks, bytes.size() % 16);
}

void psl_unscramble(std::span<uint8_t> bytes) { unscramble_to(bytes.data(), bytes.data(), bytes.size()); }

void psl_scramble_packet(std::span<uint8_t> packet) {
  // A buffer shorter than a header has no flags to read, so all of it is scrambled.
  if (packet.size() < PSL_HEADER_SIZE) {
    psl_scramble(packet);
    return;
  }
  // The flags are read from the plain header before scrambling, because afterwards byte 3 no
  // longer holds them.
  const uint8_t flags = packet[3];
  // Header and payload are scrambled as one run: the header is exactly one block.
  psl_scramble(packet.first(scrambled_span(flags, packet.size())));
}

int psl_unscramble_packet(std::span<uint8_t> packet) {
  if (packet.size() < PSL_HEADER_SIZE) return -1;
  // The first block is unscrambled on its own to learn the length and flags. This works because
  // scrambling started at offset 0 and the header fills exactly one block, so the payload blocks
  // start at 16 and line up. If decoding then fails, the first 16 bytes stay unscrambled.
  unscramble_block(packet.data());
  PslHeader h;
  if (!psl_decode_header(packet, h)) return -1;
  const size_t size = PSL_HEADER_SIZE + h.length;
  // Example: a length of 100 gives a size of 116. A 110-byte buffer returns -1; a 120-byte buffer
  // is accepted and its last 4 bytes are left untouched.
  if (size > packet.size()) return -1;
  const size_t covered = scrambled_span(h.flags, size);
  // Without PSL_FLAG_SCRAMBLE_64 and with a length of 100, this unscrambles six payload blocks and
  // a 4-byte tail, the same split psl_scramble made of the 116-byte run.
  psl_unscramble(packet.subspan(PSL_HEADER_SIZE, covered - PSL_HEADER_SIZE));
  return static_cast<int>(size);
}

int psl_packet_size_from_header(const uint8_t* scrambled16) {
  // Works on a copy, so the caller's 16 scrambled bytes are left as they were.
  uint8_t copy[PSL_HEADER_SIZE];
  std::memcpy(copy, scrambled16, PSL_HEADER_SIZE);
  unscramble_block(copy);
  PslHeader h;
  if (!psl_decode_header(std::span<const uint8_t>(copy, PSL_HEADER_SIZE), h)) return -1;
  // Header plus payload length, which may be more than has been received so far.
  return static_cast<int>(PSL_HEADER_SIZE + h.length);
}

// ---------------------------------------------------------------------------------------------
// Whole packets

std::vector<uint8_t> psl_build_packet(PslHeader header, std::span<const uint8_t> payload) {
  // The length field is 16 bits, so a longer payload is cut: a 70000-byte payload sends only its
  // first 65535 bytes.
  const size_t length = std::min<size_t>(payload.size(), 0xFFFF);
  header.length = static_cast<uint16_t>(length);
  std::vector<uint8_t> packet(PSL_HEADER_SIZE + length);
  psl_encode_header(header, packet.data());
  if (length > 0) std::memcpy(packet.data() + PSL_HEADER_SIZE, payload.data(), length);
  psl_scramble_packet(packet);
  return packet;
}

namespace {

// The header of a received datagram, unscrambled apart (it is one block of its own), and how many of the
// payload's first bytes are scrambled. False when the datagram is no PSL packet or shorter than it claims.
bool parse_received_header(std::span<const uint8_t> datagram, PslHeader& h, size_t& scrambled) {
  if (datagram.size() < PSL_HEADER_SIZE) return false;
  uint8_t head[PSL_HEADER_SIZE];
  // The header is unscrambled in a copy, so the datagram itself is unchanged at this stage.
  std::memcpy(head, datagram.data(), PSL_HEADER_SIZE);
  unscramble_block(head);
  if (!psl_decode_header(std::span<const uint8_t>(head, PSL_HEADER_SIZE), h)) return false;
  const size_t size = PSL_HEADER_SIZE + h.length;
  // Datagram bytes beyond the header plus length are ignored; fewer bytes than that make the
  // packet invalid.
  if (size > datagram.size()) return false;
  scrambled = scrambled_span(h.flags, size) - PSL_HEADER_SIZE;
  return true;
}

}  // namespace

bool psl_parse_packet(std::span<const uint8_t> datagram, PslPacket& packet) {
  // The payload is copied once, straight into the packet's buffer (whose capacity a receive loop
  // reuses), and its scrambled part unscrambled on the way: one pass over the bytes.
  size_t scrambled = 0;
  if (!parse_received_header(datagram, packet.header, scrambled)) return false;
  const size_t length = packet.header.length;
  const uint8_t* in = datagram.data() + PSL_HEADER_SIZE;
  packet.payload.resize(length);
  uint8_t* out = packet.payload.data();
  unscramble_to(in, out, scrambled);
  // Bytes past the scrambled part exist only with PSL_FLAG_SCRAMBLE_64 and a long payload, and are
  // copied as they are.
  if (length > scrambled) std::memcpy(out + scrambled, in + scrambled, length - scrambled);
  return true;
}

// Unscrambles the payload inside the caller's buffer and points packet.payload into it, so the
// view is valid only while that buffer lives unchanged. The header bytes in the buffer stay
// scrambled. Parsing the same buffer a second time would unscramble the payload again.
bool psl_parse_packet_in_place(std::span<uint8_t> datagram, PslPacketView& packet) {
  size_t scrambled = 0;
  if (!parse_received_header(datagram, packet.header, scrambled)) return false;
  uint8_t* payload = datagram.data() + PSL_HEADER_SIZE;
  unscramble_to(payload, payload, scrambled);
  packet.payload = std::span<const uint8_t>(payload, packet.header.length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TCP records

std::vector<uint8_t> psl_tcp_record(std::span<const uint8_t> packet) {
  // A record is a 2-byte length written with put_u16, followed by the packet. A packet shorter
  // than a header or longer than PSL_TCP_MAX_RECORD gives an empty vector.
  if (packet.size() < PSL_HEADER_SIZE || packet.size() > PSL_TCP_MAX_RECORD) return {};
  std::vector<uint8_t> record(PSL_TCP_LENGTH_SIZE + packet.size());
  put_u16(record.data(), static_cast<uint16_t>(packet.size()));
  std::memcpy(record.data() + PSL_TCP_LENGTH_SIZE, packet.data(), packet.size());
  return record;
}

bool PslTcpReader::feed(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>& packets) {
  // Once a bad length has been seen, every later call fails at once and the stream is not read
  // again.
  if (broken_) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  size_t at = 0;
  // A partial record, or a single length byte, stays in pending_ until the next call.
  while (pending_.size() - at >= PSL_TCP_LENGTH_SIZE) {
    const size_t length = get_u16(pending_.data() + at);
    // A length outside the range from a header's size to PSL_TCP_MAX_RECORD breaks the stream.
    // Packets already appended to packets during this call stay there.
    if (length < PSL_HEADER_SIZE || length > PSL_TCP_MAX_RECORD) {
      broken_ = true;
      pending_.clear();
      return false;
    }
    if (pending_.size() - at < PSL_TCP_LENGTH_SIZE + length) break;
    const auto begin = pending_.begin() + static_cast<std::ptrdiff_t>(at + PSL_TCP_LENGTH_SIZE);
    packets.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(length));
    at += PSL_TCP_LENGTH_SIZE + length;
  }
  // Consumed bytes are erased once, after the loop. Example: feeding 25 bytes (a length of 20, its
  // 20 bytes and 3 bytes of the next record) yields one packet and leaves 3 bytes pending.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Session messages

PslSessionMessage psl_session_message(uint16_t type) {
  // The direct and relay variants of each kind map to the same result, so data, close and alive
  // are handled alike on either path. Any other type gives none.
  switch (type) {
    case MSG_P2P_PACKET_C2D:
    case MSG_P2P_PACKET_D2C:
    case MSG_RLY_PACKET_FROM_DEVICE:
    case MSG_RLY_PACKET_FROM_CLIENT:
    case MSG_RLY_PACKET_RCV_A:
    case MSG_RLY_PACKET_RCV_B: return PslSessionMessage::data;
    case MSG_P2P_CLOSE_C2D:
    case MSG_P2P_CLOSE_D2C:
    case MSG_RLY_CLOSE_FROM_DEVICE:
    case MSG_RLY_CLOSE_FROM_CLIENT:
    case MSG_RLY_CLOSE_RCV_A:
    case MSG_RLY_CLOSE_RCV_B: return PslSessionMessage::close;
    case MSG_P2P_ALIVE_C2D:
    case MSG_P2P_ALIVE_D2C:
    case MSG_RLY_ALIVE_FROM_DEVICE:
    case MSG_RLY_ALIVE_FROM_CLIENT:
    case MSG_RLY_ALIVE_RCV_A:
    case MSG_RLY_ALIVE_RCV_B: return PslSessionMessage::alive;
    default: return PslSessionMessage::none;
  }
}

// Tests only the high byte, so types 0x0500 to 0x05FF are relay types.
bool psl_is_relay_type(uint16_t type) { return (type & 0xFF00) == 0x0500; }

std::vector<uint8_t> psl_encode_data_payload(const std::optional<RandomId>& id, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  // The extension is a u32 holding PSL_RANDOM_ID_EXT_SIZE at offset 0, followed by the ID at
  // offset 4. The decoder reads it only when PSL_FLAG_RANDOM_ID is set in the header flags, and no
  // encoder here sets that flag.
  out.reserve((id ? PSL_RANDOM_ID_EXT_SIZE : 0) + data.size());
  if (id) {
    out.resize(PSL_RANDOM_ID_EXT_SIZE);
    put_u32(out.data(), PSL_RANDOM_ID_EXT_SIZE);
    put_id(out.data() + 4, *id);
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void psl_build_data_packet(PslHeader header, const std::optional<RandomId>& id, std::span<const uint8_t> data,
                           std::vector<uint8_t>& packet) {
  // Clearing keeps the vector's capacity, so a reused buffer needs no new allocation.
  packet.clear();
  psl_append_data_packet(header, id, data, packet);
}

void psl_append_data_packet(PslHeader header, const std::optional<RandomId>& id, std::span<const uint8_t> data,
                            std::vector<uint8_t>& out) {
  // As in psl_build_packet, the payload, extension included, is capped at 65535 bytes; data beyond
  // the cap is dropped.
  const size_t ext = id ? PSL_RANDOM_ID_EXT_SIZE : 0;
  const size_t length = std::min<size_t>(ext + data.size(), 0xFFFF);
  header.length = static_cast<uint16_t>(length);
  // Writing at the current end lets several packets sit back to back in one buffer; each is
  // scrambled over its own span only.
  const size_t start = out.size();
  out.resize(start + PSL_HEADER_SIZE + length);
  uint8_t* packet = out.data() + start;
  psl_encode_header(header, packet);
  uint8_t* payload = packet + PSL_HEADER_SIZE;
  if (id) {
    put_u32(payload, PSL_RANDOM_ID_EXT_SIZE);
    put_id(payload + 4, *id);
  }
  // When the cap leaves no room past the extension, no data is copied.
  if (length > ext) std::memcpy(payload + ext, data.data(), length - ext);
  psl_scramble_packet(std::span<uint8_t>(packet, PSL_HEADER_SIZE + length));
}

bool psl_decode_data_payload(uint8_t flags, std::span<const uint8_t> payload, PslDataPayload& out) {
  out.random_id.reset();
  out.data = payload;
  // Without PSL_FLAG_RANDOM_ID, the whole payload is data and the ID stays empty.
  if (!(flags & PSL_FLAG_RANDOM_ID)) return true;
  // With the flag, the first u32 must equal PSL_RANDOM_ID_EXT_SIZE. Any other value, or a shorter
  // payload, returns false.
  if (!has(payload, PSL_RANDOM_ID_EXT_SIZE) || get_u32(payload.data()) != PSL_RANDOM_ID_EXT_SIZE) return false;
  out.random_id = get_id(payload.data() + 4);
  out.data = payload.subspan(PSL_RANDOM_ID_EXT_SIZE);
  return true;
}

std::optional<RandomId> psl_decode_id_payload(uint8_t flags, std::span<const uint8_t> payload) {
  // Here the ID sits at offset 0 with no length field. It is read only when the flag is set and at
  // least 8 bytes are present.
  if (!(flags & PSL_FLAG_RANDOM_ID) || !has(payload, 8)) return std::nullopt;
  return get_id(payload.data());
}

std::vector<uint8_t> psl_encode_reliable(const PslReliableHeader& h, std::span<const uint8_t> message) {
  // Short form: a u32 number at 0, the first 4 ID bytes at 4 and the ack byte at 9. The long form
  // adds the last 4 ID bytes at 12. Every other header byte is zero.
  const size_t head = h.long_form ? PSL_RELIABLE_LONG_HEADER : PSL_RELIABLE_SHORT_HEADER;
  std::vector<uint8_t> out(head, 0);
  put_u32(out.data(), h.number);
  std::memcpy(out.data() + 4, h.random_id.data(), 4);
  out[9] = h.is_ack ? 1 : 0;
  if (h.long_form) std::memcpy(out.data() + 12, h.random_id.data() + 4, 4);
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

bool psl_decode_reliable(std::span<const uint8_t> payload, bool long_form, PslReliableHeader& h,
                         std::span<const uint8_t>& message) {
  const size_t head = long_form ? PSL_RELIABLE_LONG_HEADER : PSL_RELIABLE_SHORT_HEADER;
  if (!has(payload, head)) return false;
  const uint8_t* p = payload.data();
  h.number = get_u32(p);
  h.random_id = {};
  std::memcpy(h.random_id.data(), p + 4, 4);
  // A short-form header leaves the last 4 ID bytes zero, so comparing its ID with a full ID needs
  // the same truncation.
  if (long_form) std::memcpy(h.random_id.data() + 4, p + 12, 4);
  // Only the value 1 counts as an ack.
  h.is_ack = p[9] == 1;
  h.long_form = long_form;
  message = payload.subspan(head);
  return true;
}

// ---------------------------------------------------------------------------------------------
// LAN search

std::vector<uint8_t> psl_encode_lan_search(const PslLanSearch& s) {
  // Always the full form: target UID at 0, client UID at 20, ID at 40, sub-type at 48, protocol
  // version at 52 and channel at 56.
  std::vector<uint8_t> out(PSL_LAN_SEARCH_FULL, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, s.target_uid);
  psl_put_text(out.data() + 20, PSL_UID_LENGTH, s.client_uid);
  put_id(out.data() + 40, s.random_id);
  put_u32(out.data() + 48, s.sub_type);
  put_u32(out.data() + 52, s.protocol_version);
  put_u32(out.data() + 56, s.channel);
  return out;
}

bool psl_decode_lan_search(std::span<const uint8_t> payload, PslLanSearch& out) {
  out = PslLanSearch{};
  // Below PSL_LAN_SEARCH_MIN the result is false even when a target UID was filled in. on_search
  // answers such a request with the old reply form.
  if (!has(payload, PSL_LAN_SEARCH_MIN)) {
    // An older, shorter search: at most the target UID.
    if (has(payload, PSL_UID_LENGTH)) out.target_uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
    return false;
  }
  const uint8_t* p = payload.data();
  out.target_uid = psl_get_text(p, PSL_UID_LENGTH);
  out.client_uid = psl_get_text(p + 20, PSL_UID_LENGTH);
  out.random_id = get_id(p + 40);
  out.sub_type = get_u32(p + 48);
  // Protocol version and channel are optional trailing fields; they stay 0 when the payload ends
  // before them.
  if (has(payload, 56)) out.protocol_version = get_u32(p + 52);
  if (has(payload, 60)) out.channel = get_u32(p + 56);
  return true;
}

std::vector<uint8_t> psl_encode_search_reply(const PslSearchReply& r, bool old_form) {
  // The old form stops after the kit version at 168. Only the full form carries the echoed ID at
  // 172 and the status at 180.
  std::vector<uint8_t> out(old_form ? PSL_SEARCH_REPLY_OLD_SIZE : PSL_SEARCH_REPLY_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  // The name field keeps at least one NUL.
  psl_put_text(out.data() + 36, PSL_DEVICE_NAME_LENGTH - 1, r.device_name);
  put_u32(out.data() + 168, r.kit_version);
  if (!old_form) {
    put_id(out.data() + 172, r.random_id);
    put_u32(out.data() + 180, r.status);
  }
  return out;
}

bool psl_decode_search_reply(std::span<const uint8_t> payload, PslSearchReply& out) {
  out = PslSearchReply{};
  // A payload of only the old size decodes with the random ID and status left at their defaults.
  if (!has(payload, PSL_SEARCH_REPLY_OLD_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.device_name = psl_get_text(p + 36, PSL_DEVICE_NAME_LENGTH);
  out.kit_version = get_u32(p + 168);
  if (has(payload, PSL_SEARCH_REPLY_SIZE)) {
    out.random_id = get_id(p + 172);
    out.status = get_u32(p + 180);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Login and hello

std::vector<uint8_t> psl_encode_login(const PslLogin& l) {
  // Fixed layout: UID at 0, local address at 20, NAT type at 36, kit version at 40, WAN addresses
  // every 16 bytes from 44, their flags every 4 bytes from 172, then serial at 220, instance at
  // 224 and period at 226.
  std::vector<uint8_t> out(PSL_LOGIN_SIZE, 0);
  uint8_t* p = out.data();
  psl_put_text(p, PSL_UID_LENGTH, l.uid);
  psl_encode_address(l.local_address, p + 20);
  put_u32(p + 36, l.nat_type);
  put_u32(p + 40, l.kit_version);
  for (size_t i = 0; i < PSL_WAN_LIST_SIZE; ++i) {
    // All zero until a server has reported an address.
    if (l.wan[i].ip != 0 || l.wan[i].port != 0) psl_encode_address(l.wan[i], p + 44 + 16 * i);
    put_u32(p + 172 + 4 * i, l.wan_flags[i]);
  }
  put_u32(p + 220, l.serial);
  put_u16(p + 224, l.instance_id);
  put_u16(p + 226, l.period_s);
  return out;
}

bool psl_decode_login(std::span<const uint8_t> payload, PslLogin& out) {
  out = PslLogin{};
  if (!has(payload, PSL_LOGIN_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.local_address = psl_decode_address(p + 20);
  out.nat_type = get_u32(p + 36);
  out.kit_version = get_u32(p + 40);
  for (size_t i = 0; i < PSL_WAN_LIST_SIZE; ++i) {
    out.wan[i] = psl_decode_address(p + 44 + 16 * i);
    out.wan_flags[i] = get_u32(p + 172 + 4 * i);
  }
  out.serial = get_u32(p + 220);
  out.instance_id = get_u16(p + 224);
  out.period_s = get_u16(p + 226);
  return true;
}

std::vector<uint8_t> psl_encode_login_reply(const PslLoginReply& r) {
  // 272 bytes when the sleep and banned flags are sent; otherwise 36 bytes, holding only the UID
  // and WAN.
  std::vector<uint8_t> out(r.has_flags ? 272 : 36, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  psl_encode_address(r.wan, out.data() + 20);
  if (r.has_flags) {
    put_u32(out.data() + 204, r.sleep ? 1 : 0);
    put_u32(out.data() + 268, r.banned ? 1 : 0);
  }
  return out;
}

bool psl_decode_login_reply(uint16_t type, std::span<const uint8_t> payload, PslLoginReply& out) {
  out = PslLoginReply{};
  if (!has(payload, PSL_UID_LENGTH)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  // The WAN stays zero when the payload is shorter than 36 bytes. The flags are read only for
  // MSG_DEV_LOGIN_ACK2 with the full 272 bytes, and only bit 0 of each word counts.
  if (has(payload, 36)) out.wan = psl_decode_address(p + 20);
  if (type == MSG_DEV_LOGIN_ACK2 && has(payload, 272)) {
    out.has_flags = true;
    out.sleep = (get_u32(p + 204) & 1) != 0;
    out.banned = (get_u32(p + 268) & 1) != 0;
  }
  return true;
}

std::vector<uint8_t> psl_encode_hello(const PslHello& h) {
  // Serial at 0 and instance at 4; the remaining bytes stay zero.
  std::vector<uint8_t> out(PSL_HELLO_SIZE, 0);
  put_u32(out.data(), h.serial);
  put_u16(out.data() + 4, h.instance_id);
  return out;
}

bool psl_decode_hello(std::span<const uint8_t> payload, PslHello& out) {
  if (!has(payload, PSL_HELLO_SIZE)) return false;
  out.serial = get_u32(payload.data());
  out.instance_id = get_u16(payload.data() + 4);
  return true;
}

std::vector<uint8_t> psl_encode_hello_reply(const Ipv4Address& wan) {
  std::vector<uint8_t> out(16, 0);
  psl_encode_address(wan, out.data());
  return out;
}

bool psl_decode_hello_reply(std::span<const uint8_t> payload, Ipv4Address& wan) {
  if (!has(payload, 16)) return false;
  wan = psl_decode_address(payload.data());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Query device

std::vector<uint8_t> psl_encode_query_device(const std::string& uid) {
  std::vector<uint8_t> out(PSL_QUERY_DEVICE_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, uid);
  out[36] = 6;
  out[37] = 1;
  return out;
}

bool psl_decode_query_device(std::span<const uint8_t> payload, std::string& uid) {
  if (!has(payload, PSL_QUERY_DEVICE_SIZE)) return false;
  uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
  return true;
}

namespace {

// Each item is a type byte, a zero byte, a u16 value length and the value, so out grows by 4 plus
// the value size.
void put_item(std::vector<uint8_t>& out, uint8_t type, const std::vector<uint8_t>& value) {
  const size_t at = out.size();
  out.resize(at + 4 + value.size(), 0);
  out[at] = type;
  put_u16(out.data() + at + 2, static_cast<uint16_t>(value.size()));
  std::copy(value.begin(), value.end(), out.begin() + static_cast<ptrdiff_t>(at + 4));
}

void read_servers(const uint8_t* p, size_t count, std::vector<Ipv4Address>& servers) {
  // Caps the count at PSL_QUERY_REPLY_MAX_SERVERS and appends to servers without clearing it.
  count = std::min(count, PSL_QUERY_REPLY_MAX_SERVERS);
  for (size_t i = 0; i < count; ++i) servers.push_back(psl_decode_address(p + 16 * i));
}

// Older forms (0x000C, 0x1005): UID 0, WAN 20, vendor/product/group u16 at 36/38/40,
// u16 server count at 42, servers from 44.
bool decode_query_reply_old(std::span<const uint8_t> payload, PslQueryReply& out) {
  if (!has(payload, 44)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.wan = psl_decode_address(p + 20);
  out.has_vpg = true;
  out.vpg = {get_u16(p + 36), get_u16(p + 38), get_u16(p + 40)};
  // The smaller of the declared count and the whole 16-byte entries present: with 84 bytes and a
  // declared count of 5, only 2 servers are read.
  const size_t count = std::min<size_t>(get_u16(p + 42), (payload.size() - 44) / 16);
  out.has_servers = true;
  read_servers(p + 44, count, out.servers);
  return true;
}

}  // namespace

std::vector<uint8_t> psl_encode_query_reply(const PslQueryReply& r) {
  // A 56-byte fixed part (UID at 0, WAN at 36, item count as a u16 at 54) followed by the items.
  std::vector<uint8_t> out(56, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  psl_encode_address(r.wan, out.data() + 36);
  uint16_t items = 0;
  if (r.has_vpg) {
    // Only the low byte of vendor, product and group is sent, at offsets 0, 2 and 4 of the item.
    std::vector<uint8_t> v(6, 0);
    v[0] = static_cast<uint8_t>(r.vpg.vendor);
    v[2] = static_cast<uint8_t>(r.vpg.product);
    v[4] = static_cast<uint8_t>(r.vpg.group);
    put_item(out, 1, v);
    ++items;
  }
  if (r.has_servers) {
    std::vector<uint8_t> v(16 * r.servers.size(), 0);
    for (size_t i = 0; i < r.servers.size(); ++i) psl_encode_address(r.servers[i], v.data() + 16 * i);
    put_item(out, 2, v);
    ++items;
  }
  if (r.has_features) {
    std::vector<uint8_t> v(4, 0);
    put_u32(v.data(), r.features);
    put_item(out, 3, v);
    ++items;
  }
  // The count is written last, once it is known which of the three items were added.
  put_u16(out.data() + 54, items);
  return out;
}

std::vector<uint8_t> psl_encode_query_reply_old(const PslQueryReply& r) {
  // The old form is 44 fixed bytes plus one 16-byte entry per server, with vendor, product and
  // group as full u16 values.
  std::vector<uint8_t> out(44 + 16 * r.servers.size(), 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  psl_encode_address(r.wan, out.data() + 20);
  put_u16(out.data() + 36, r.vpg.vendor);
  put_u16(out.data() + 38, r.vpg.product);
  put_u16(out.data() + 40, r.vpg.group);
  put_u16(out.data() + 42, static_cast<uint16_t>(r.servers.size()));
  for (size_t i = 0; i < r.servers.size(); ++i) psl_encode_address(r.servers[i], out.data() + 44 + 16 * i);
  return out;
}

bool psl_decode_query_reply(uint16_t type, std::span<const uint8_t> payload, PslQueryReply& out) {
  out = PslQueryReply{};
  // The two older reply types use the fixed layout; every other type is read as an item list.
  if (type == MSG_QUERY_DEVICE_ACK_OLD1 || type == MSG_QUERY_DEVICE_ACK_OLD2) {
    return decode_query_reply_old(payload, out);
  }
  if (!has(payload, 56)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.wan = psl_decode_address(p + 36);
  const unsigned count = get_u16(p + 54);
  size_t at = 56;
  for (unsigned i = 0; i < count; ++i) {
    // at never passes payload.size(), since it only grows after both checks, so these subtractions
    // cannot wrap. A truncated item ends the walk, and what was read so far is kept.
    if (payload.size() - at < 4) break;
    const uint8_t item = p[at];
    const size_t length = get_u16(p + at + 2);
    at += 4;
    if (payload.size() - at < length) break;
    const uint8_t* v = p + at;
    // Unknown items, and known ones that are too short, are skipped by their length. A server item
    // yields length/16 whole entries, and several server items add up.
    if (item == 1 && length >= 5) {
      out.has_vpg = true;
      out.vpg = {v[0], v[2], v[4]};
    } else if (item == 2) {
      out.has_servers = true;
      read_servers(v, length / 16, out.servers);
    } else if (item == 3 && length >= 4) {
      out.has_features = true;
      out.features = get_u32(v);
    }
    at += length;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Direct setup

std::vector<uint8_t> psl_encode_connect_request(const PslConnectRequest& r) {
  // Target UID at 0, client UID at 20, ID at 40, protocol version at 48 and client address at 52.
  std::vector<uint8_t> out(PSL_CONNECT_REQUEST_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.target_uid);
  psl_put_text(out.data() + 20, PSL_UID_LENGTH, r.client_uid);
  put_id(out.data() + 40, r.random_id);
  put_u32(out.data() + 48, r.protocol_version);
  psl_encode_address(r.client_address, out.data() + 52);
  return out;
}

bool psl_decode_connect_request(std::span<const uint8_t> payload, PslConnectRequest& out) {
  out = PslConnectRequest{};
  if (!has(payload, PSL_CONNECT_REQUEST_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.target_uid = psl_get_text(p, PSL_UID_LENGTH);
  out.client_uid = psl_get_text(p + 20, PSL_UID_LENGTH);
  out.random_id = get_id(p + 40);
  out.protocol_version = get_u32(p + 48);
  out.client_address = psl_decode_address(p + 52);
  return true;
}

std::vector<uint8_t> psl_encode_punch_to(const PslPunchTo& punch) {
  // At most PSL_PUNCH_MAX_CANDIDATES addresses are written, and the count field gives the number
  // actually written.
  const size_t count = std::min(punch.candidates.size(), PSL_PUNCH_MAX_CANDIDATES);
  std::vector<uint8_t> out(56 + 16 * count, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, punch.target_uid);
  psl_put_text(out.data() + 20, PSL_UID_LENGTH, punch.client_uid);
  put_id(out.data() + 40, punch.random_id);
  put_u32(out.data() + 48, punch.protocol_version);
  put_u16(out.data() + 52, static_cast<uint16_t>(count));
  for (size_t i = 0; i < count; ++i) psl_encode_address(punch.candidates[i], out.data() + 56 + 16 * i);
  return out;
}

bool psl_decode_punch_to(std::span<const uint8_t> payload, PslPunchTo& out) {
  out = PslPunchTo{};
  // 72 bytes is the fixed 56 plus one 16-byte candidate.
  if (!has(payload, 72)) return false;
  const uint8_t* p = payload.data();
  out.target_uid = psl_get_text(p, PSL_UID_LENGTH);
  out.client_uid = psl_get_text(p + 20, PSL_UID_LENGTH);
  out.random_id = get_id(p + 40);
  out.protocol_version = get_u32(p + 48);
  // The declared count is limited by the whole entries present and by PSL_PUNCH_MAX_CANDIDATES. A
  // message that yields no candidate decodes as false.
  size_t count = std::min<size_t>(get_u16(p + 52), (payload.size() - 56) / 16);
  count = std::min(count, PSL_PUNCH_MAX_CANDIDATES);
  for (size_t i = 0; i < count; ++i) out.candidates.push_back(psl_decode_address(p + 56 + 16 * i));
  return !out.candidates.empty();
}

std::vector<uint8_t> psl_encode_knock(const PslKnock& k) {
  // 28 bytes with the full ID at 20; otherwise 24 bytes with the short ID as a u32 at 20.
  // psl_decode_knock tells the two apart by length alone.
  std::vector<uint8_t> out(k.random_id ? 28 : 24, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, k.target_uid);
  if (k.random_id) {
    put_id(out.data() + 20, *k.random_id);
  } else {
    put_u32(out.data() + 20, k.short_id);
  }
  return out;
}

bool psl_decode_knock(std::span<const uint8_t> payload, PslKnock& out) {
  out = PslKnock{};
  if (!has(payload, 24)) return false;
  out.target_uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
  // A payload of 28 bytes or more is taken as the full-ID form, and its short ID is derived with
  // psl_short_id.
  if (has(payload, 28)) {
    out.random_id = get_id(payload.data() + 20);
    out.short_id = psl_short_id(*out.random_id);
  } else {
    out.short_id = get_u32(payload.data() + 20);
  }
  return true;
}

std::vector<uint8_t> psl_encode_knock_reply(const PslKnockReply& r) {
  // Target UID at 0, sender UID at 20, ID at 40, protocol version at 48 and channel at 52.
  std::vector<uint8_t> out(PSL_KNOCK_REPLY_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.target_uid);
  psl_put_text(out.data() + 20, PSL_UID_LENGTH, r.sender_uid);
  put_id(out.data() + 40, r.random_id);
  put_u32(out.data() + 48, r.protocol_version);
  put_u32(out.data() + 52, r.channel);
  return out;
}

bool psl_decode_knock_reply(std::span<const uint8_t> payload, PslKnockReply& out) {
  out = PslKnockReply{};
  if (!has(payload, PSL_KNOCK_REPLY_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.target_uid = psl_get_text(p, PSL_UID_LENGTH);
  out.sender_uid = psl_get_text(p + 20, PSL_UID_LENGTH);
  out.random_id = get_id(p + 40);
  out.protocol_version = get_u32(p + 48);
  out.channel = get_u32(p + 52);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Relay setup

std::vector<uint8_t> psl_encode_request_ack(const PslRequestAck& a) {
  // UID at 0, ID at 20 and status at 28.
  std::vector<uint8_t> out(PSL_REQUEST_ACK_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, a.uid);
  put_id(out.data() + 20, a.random_id);
  put_u32(out.data() + 28, a.status);
  return out;
}

bool psl_decode_request_ack(std::span<const uint8_t> payload, PslRequestAck& out) {
  out = PslRequestAck{};
  if (!has(payload, PSL_REQUEST_ACK_SIZE)) return false;
  out.uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
  out.random_id = get_id(payload.data() + 20);
  out.status = get_u32(payload.data() + 28);
  return true;
}

std::vector<uint8_t> psl_encode_relay_request(const PslRelayRequest& r) {
  std::vector<uint8_t> out(PSL_RELAY_REQUEST_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  put_id(out.data() + 20, r.random_id);
  put_u32(out.data() + 28, r.protocol_version);
  return out;
}

bool psl_decode_relay_request(std::span<const uint8_t> payload, PslRelayRequest& out) {
  out = PslRelayRequest{};
  if (!has(payload, PSL_RELAY_REQUEST_SIZE)) return false;
  out.uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
  out.random_id = get_id(payload.data() + 20);
  out.protocol_version = get_u32(payload.data() + 28);
  return true;
}

std::vector<uint8_t> psl_encode_relay_reply(const PslRelayReply& r) {
  std::vector<uint8_t> out(PSL_RELAY_REPLY_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  put_id(out.data() + 20, r.random_id);
  // The session ID is a u16 at 28; bytes 30-31 stay zero and the relay address starts at 32.
  put_u16(out.data() + 28, r.relay_session_id);
  psl_encode_address(r.relay_address, out.data() + 32);
  return out;
}

bool psl_decode_relay_reply(std::span<const uint8_t> payload, PslRelayReply& out) {
  out = PslRelayReply{};
  if (!has(payload, PSL_RELAY_REPLY_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.random_id = get_id(p + 20);
  out.relay_session_id = get_u16(p + 28);
  out.relay_address = psl_decode_address(p + 32);
  return true;
}

std::vector<uint8_t> psl_encode_relay_established(const PslRelayEstablished& m) {
  std::vector<uint8_t> out(PSL_RELAY_ESTABLISHED_SIZE, 0);
  uint8_t* p = out.data();
  psl_put_text(p, PSL_UID_LENGTH, m.device_uid);
  psl_put_text(p + 20, PSL_UID_LENGTH, m.client_uid);
  put_id(p + 40, m.random_id);
  put_u32(p + 48, m.protocol_version);
  put_u16(p + 52, m.relay_session_id);
  // Session ID and channel take two bytes each, at 52 and 54, followed by the client WAN at 56 and
  // the relay address at 72.
  put_u16(p + 54, m.channel);
  psl_encode_address(m.client_wan, p + 56);
  psl_encode_address(m.relay_address, p + 72);
  return out;
}

bool psl_decode_relay_established(std::span<const uint8_t> payload, PslRelayEstablished& out) {
  out = PslRelayEstablished{};
  if (payload.size() <= 79 || !has(payload, PSL_RELAY_ESTABLISHED_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.device_uid = psl_get_text(p, PSL_UID_LENGTH);
  out.client_uid = psl_get_text(p + 20, PSL_UID_LENGTH);
  out.random_id = get_id(p + 40);
  out.protocol_version = get_u32(p + 48);
  out.relay_session_id = get_u16(p + 52);
  out.channel = get_u16(p + 54);
  out.client_wan = psl_decode_address(p + 56);
  out.relay_address = psl_decode_address(p + 72);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Capability query and reply

std::vector<uint8_t> psl_encode_capability_query(const PslCapability& q) {
  std::vector<uint8_t> out(PSL_CAPABILITY_QUERY_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, q.uid);
  put_id(out.data() + 20, q.random_id);
  return out;
}

bool psl_decode_capability_query(std::span<const uint8_t> payload, PslCapability& out) {
  out = PslCapability{};
  if (!has(payload, PSL_CAPABILITY_QUERY_SIZE)) return false;
  out.uid = psl_get_text(payload.data(), PSL_UID_LENGTH);
  out.random_id = get_id(payload.data() + 20);
  return true;
}

std::vector<uint8_t> psl_encode_capability_reply(const PslCapability& r) {
  std::vector<uint8_t> out(PSL_CAPABILITY_REPLY_SIZE, 0);
  psl_put_text(out.data(), PSL_UID_LENGTH, r.uid);
  put_id(out.data() + 20, r.random_id);
  // After the UID and ID come the kit version at 28, the protocol version at 32 and the capability
  // bits at 36.
  put_u32(out.data() + 28, r.kit_version);
  put_u32(out.data() + 32, r.protocol_version);
  put_u32(out.data() + 36, r.capabilities);
  return out;
}

bool psl_decode_capability_reply(std::span<const uint8_t> payload, PslCapability& out) {
  out = PslCapability{};
  if (!has(payload, PSL_CAPABILITY_REPLY_SIZE)) return false;
  const uint8_t* p = payload.data();
  out.uid = psl_get_text(p, PSL_UID_LENGTH);
  out.random_id = get_id(p + 20);
  out.kit_version = get_u32(p + 28);
  out.protocol_version = get_u32(p + 32);
  out.capabilities = get_u32(p + 36);
  return true;
}

}  // namespace p2p
