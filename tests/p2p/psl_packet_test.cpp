// PSL packet header, scrambler and message payloads.
#include "p2p/psl_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>

namespace p2p {
namespace {

// Deterministic bytes: seed plus 7 per index plus one for every 8 indexes, kept to 8 bits. For
// example, index 9 gives seed + 63 + 1. Changing the seed varies the content between cases.
std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return v;
}

// Eight distinct bytes, so byte order shows in short IDs and encodings.
const RandomId kId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// ---------------------------------------------------------------------------------------------
// Header

TEST(PslHeader, EncodesEveryFieldAtItsPlace) {
  PslHeader h;
  h.flags = PSL_FLAG_SENDER | PSL_FLAG_RANDOM_ID;
  h.length = 0x1234;
  h.sequence = 0xBEEF;
  h.type = MSG_P2P_PACKET_D2C;
  h.direction = PSL_DIR_DEVICE;
  h.direction_flags = PSL_DIRFLAG_TABLE_FULL;
  h.session_id = 0xA55A;
  h.channel = 31;
  uint8_t raw[16];
  psl_encode_header(h, raw);
  // Multi-byte fields are little-endian. Length 0x1234 sits in bytes 4–5 as 34 12, sequence 0xBEEF
  // in bytes 6–7, and session ID 0xA55A in bytes 12–13. The channel is in byte 14 and byte 15
  // stays zero. Bytes 0 and 2 are the fixed values the decoder checks.
  const std::vector<uint8_t> expected = {0x04, 0x02, 20, 0x0A, 0x34, 0x12, 0xEF, 0xBE,
                                         0x08, 0x04, 18, 0x02, 0x5A, 0xA5, 31,   0};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), expected);
  PslHeader back;
  ASSERT_TRUE(psl_decode_header(std::span<const uint8_t>(raw, 16), back));
  // Whole-struct equality proves every field decodes back from its place.
  EXPECT_EQ(back, h);
}

TEST(PslHeader, RejectsForeignAndShortBytes) {
  uint8_t raw[16];
  psl_encode_header(PslHeader{}, raw);
  struct Case {
    const char* name;
    std::function<void(uint8_t*)> spoil;
    size_t size;
  };
  // The decoder refuses fewer than 16 bytes and a changed byte 0 or byte 2.
  const std::vector<Case> cases = {
      {"short", [](uint8_t*) {}, 15},
      {"magic", [](uint8_t* p) { p[0] = 0x05; }, 16},
      {"version byte", [](uint8_t* p) { p[2] = 21; }, 16},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh copy, so the spoilings never add up.
    uint8_t copy[16];
    std::copy(raw, raw + 16, copy);
    c.spoil(copy);
    PslHeader h;
    EXPECT_FALSE(psl_decode_header(std::span<const uint8_t>(copy, c.size), h)) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Scrambler

TEST(PslScrambler, RoundTripsEveryLength) {
  // Covers lengths 0 through PSL_MAX_PACKET_SIZE inclusive, seeding the pattern with the length so
  // each input differs.
  for (size_t n = 0; n <= PSL_MAX_PACKET_SIZE; ++n) {
    const std::vector<uint8_t> plain = pattern(n, static_cast<uint8_t>(n));
    std::vector<uint8_t> bytes = plain;
    psl_scramble(bytes);
    // An empty buffer has nothing to change, so only the round trip is checked for it.
    if (n > 0) {
      EXPECT_NE(bytes, plain) << n;
    }
    psl_unscramble(bytes);
    ASSERT_EQ(bytes, plain) << n;
  }
}

// Every peer must produce these bytes: a change of the constants breaks interoperation.
TEST(PslScrambler, KnownAnswer) {
  struct Case {
    std::vector<uint8_t> plain;
    std::vector<uint8_t> scrambled;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x01}, {0x22, 0x37}},
      {{0x00, 0x01, 0x02}, {0x23, 0x70, 0x58}},  // three bytes keep their order
      {{0x00, 0x01, 0x02, 0x03}, {0x30, 0x71, 0x22, 0x5B}},
      {pattern(23, 0), {0x78, 0xF9, 0xE3, 0xA4, 0xFB, 0xF0, 0x48, 0x76, 0x3D, 0xEB, 0xE6, 0xE6,
                        0xFC, 0x81, 0xB0, 0x4B, 0x53, 0x12, 0xD0, 0xBE, 0xCE, 0xED, 0xD0}},
  };
  // The exact output is compared byte for byte; round-tripping alone would not catch a changed
  // constant.
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = c.plain;
    psl_scramble(bytes);
    EXPECT_EQ(bytes, c.scrambled) << c.plain.size();
  }
}

TEST(PslScrambler, PacketRoundTripBothModesEveryPayloadLength) {
  // One packet parsed into again and again, as a receive loop does: a short payload after a long one
  // must not keep the long one's bytes.
  PslPacket packet;
  // Without PSL_FLAG_SCRAMBLE_64 the whole packet is scrambled; with it, only the first 64 bytes.
  for (const bool first64 : {false, true}) {
    // Payload lengths 0 to 1388, so header plus payload never passes 1404 bytes.
    for (size_t n = 0; n + PSL_HEADER_SIZE <= 1404; ++n) {
      PslHeader h;
      h.type = MSG_P2P_PACKET_D2C;
      h.sequence = static_cast<uint16_t>(n);
      h.channel = static_cast<uint8_t>(n % 32);
      if (first64) h.flags |= PSL_FLAG_SCRAMBLE_64;
      const std::vector<uint8_t> payload = pattern(n);
      const std::vector<uint8_t> wire = psl_build_packet(h, payload);
      // The wire form is exactly header plus payload, with no padding.
      ASSERT_EQ(wire.size(), PSL_HEADER_SIZE + n);
      // Nothing of the header is readable on the wire.
      PslHeader raw;
      EXPECT_FALSE(psl_decode_header(wire, raw)) << n;
      // The first 64 wire bytes are the 16-byte header plus 48 payload bytes, so from payload
      // index 48 on, the payload must equal the wire from 64 on. This is checked only when the
      // payload is longer than 48 bytes.
      if (first64 && n > 48) {
        // Beyond the first 64 bytes the payload travels as it is.
        EXPECT_TRUE(std::equal(payload.begin() + 48, payload.end(), wire.begin() + 64)) << n;
      }
      ASSERT_TRUE(psl_parse_packet(wire, packet)) << n;
      // The builder fills in the length, so the expected header must carry n as well.
      h.length = static_cast<uint16_t>(n);
      EXPECT_EQ(packet.header, h) << n;
      ASSERT_EQ(packet.payload, payload) << n << (first64 ? " first 64" : " full");
      // Parsed in place: the same header and payload, the payload inside the received bytes, which
      // carry a trailing byte that must stay outside it.
      std::vector<uint8_t> received = wire;
      received.push_back(0x5A);
      PslPacketView view;
      ASSERT_TRUE(psl_parse_packet_in_place(received, view)) << n;
      EXPECT_EQ(view.header, h) << n;
      // The view points into the received buffer at offset 16. The payload is unscrambled where it
      // lies, not copied.
      EXPECT_EQ(view.payload.data(), received.data() + PSL_HEADER_SIZE) << n;
      ASSERT_EQ(std::vector<uint8_t>(view.payload.begin(), view.payload.end()), payload)
          << n << (first64 ? " first 64, in place" : " full, in place");
      EXPECT_EQ(received.back(), 0x5A) << n;
    }
  }
}

// A data packet appended in place equals the one built from its encoded payload, with and without the
// random ID, in both modes and for every length.
TEST(PslScrambler, DataPacketBuiltInPlaceEqualsTheGeneralBuilder) {
  const RandomId id = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> built;
  for (const bool first64 : {false, true}) {
    for (const bool with_id : {false, true}) {
      for (size_t n = 0; n <= 1300; ++n) {
        PslHeader h;
        h.type = MSG_P2P_PACKET_D2C;
        h.sequence = static_cast<uint16_t>(n);
        if (first64) h.flags |= PSL_FLAG_SCRAMBLE_64;
        if (with_id) h.flags |= PSL_FLAG_RANDOM_ID;
        const std::optional<RandomId> ext = with_id ? std::optional<RandomId>(id) : std::nullopt;
        const std::vector<uint8_t> data = pattern(n);
        // The three 0xEE bytes check that the packet is appended after existing content. The
        // comparison starts just after them.
        built.assign(3, 0xEE);  // appended after what is there
        psl_append_data_packet(h, ext, data, built);
        const std::vector<uint8_t> expected = psl_build_packet(h, psl_encode_data_payload(ext, data));
        ASSERT_EQ(std::vector<uint8_t>(built.begin() + 3, built.end()), expected)
            << n << (first64 ? " first 64" : " full") << (with_id ? " with id" : "");
      }
    }
  }
}

TEST(PslScrambler, ParseRejectsTruncatedAndForeignDatagrams) {
  PslHeader h;
  h.type = MSG_P2P_ALIVE_D2C;
  const std::vector<uint8_t> wire = psl_build_packet(h, pattern(40));
  PslPacket packet;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  // An extra byte after the declared payload is tolerated.
  std::vector<uint8_t> longer = wire;
  longer.push_back(0x99);
  const std::vector<Case> cases = {
      {"whole", wire, true},
      {"extra byte after the payload", longer, true},
      {"one byte short", std::vector<uint8_t>(wire.begin(), wire.end() - 1), false},
      {"header only", std::vector<uint8_t>(wire.begin(), wire.begin() + 16), false},
      {"empty", {}, false},
      {"unscrambled header", pattern(32), false},
      {"NAT keep-alive", {0xCC, 0xAA, 0xAB, 0xAB}, false},
  };
  // Both parsers must give the same verdict. The in-place one gets its own copy because it
  // rewrites the bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(psl_parse_packet(c.bytes, packet), c.ok) << c.name;
    std::vector<uint8_t> bytes = c.bytes;
    PslPacketView view;
    EXPECT_EQ(psl_parse_packet_in_place(bytes, view), c.ok) << c.name << ", in place";
  }
}

// ---------------------------------------------------------------------------------------------
// Addresses and IDs

// A TCP reader learns each record's size from its first 16 bytes, still scrambled.
TEST(PslScrambler, PacketSizeFromScrambledHeader) {
  // Only 500 is large enough to use the 64-byte mode. 47 and 48 sit at the point where the payload
  // ends inside or exactly at the first 64 bytes.
  for (size_t length : {0u, 1u, 47u, 48u, 500u}) {
    PslHeader h;
    h.type = MSG_QUERY_DEVICE_ACK;
    h.flags |= length > 100 ? PSL_FLAG_SCRAMBLE_64 : 0;
    const std::vector<uint8_t> packet = psl_build_packet(h, std::vector<uint8_t>(length, 0x33));
    // The size is read from the still-scrambled 16 bytes: the header plus the declared payload
    // length.
    EXPECT_EQ(psl_packet_size_from_header(packet.data()), static_cast<int>(16 + length)) << length;
  }
  const std::vector<uint8_t> foreign(16, 0);
  // An unrecognised header gives -1 instead of a size.
  EXPECT_EQ(psl_packet_size_from_header(foreign.data()), -1);
}

// TCP connections to a P2P server carry records: u16 little-endian length, then the packet.
TEST(PslTcpRecord, LengthPrefixAndReaderAcrossAnySplit) {
  PslHeader h;
  h.type = MSG_DEV_LOGIN;
  const std::vector<uint8_t> first = psl_build_packet(h, std::vector<uint8_t>(272, 0x11));
  h.type = MSG_RLY_PACKET_FROM_DEVICE;
  const std::vector<uint8_t> second = psl_build_packet(h, std::vector<uint8_t>(5, 0x22));
  // A record is a 2-byte little-endian length followed by the packet. The first packet is 16 + 272
  // = 288 bytes, giving 0x20 0x01.
  const std::vector<uint8_t> a = psl_tcp_record(first);
  ASSERT_EQ(a.size(), 2 + first.size());
  EXPECT_EQ(a[0], (first.size() & 0xFF));
  EXPECT_EQ(a[1], (first.size() >> 8));
  std::vector<uint8_t> stream = a;
  const std::vector<uint8_t> b = psl_tcp_record(second);
  stream.insert(stream.end(), b.begin(), b.end());

  // Steps 1, 2 and 7 split the length prefix and the bodies at many points. A step of 290 delivers
  // exactly the first record (2 + 288) and then the second. The last step feeds everything at
  // once.
  for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{290}, stream.size()}) {
    PslTcpReader reader;
    std::vector<std::vector<uint8_t>> packets;
    // The reader keeps partial records between calls and emits each packet once it is complete.
    for (size_t at = 0; at < stream.size(); at += step) {
      const size_t n = std::min(step, stream.size() - at);
      ASSERT_TRUE(reader.feed(std::span<const uint8_t>(stream.data() + at, n), packets)) << step;
    }
    ASSERT_EQ(packets.size(), 2u) << step;
    EXPECT_EQ(packets[0], first);
    EXPECT_EQ(packets[1], second);
    PslPacket parsed;
    ASSERT_TRUE(psl_parse_packet(packets[1], parsed));
    EXPECT_EQ(parsed.header.type, MSG_RLY_PACKET_FROM_DEVICE);
  }
}

TEST(PslTcpRecord, LengthOutOfRangeBreaksTheStream) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // 0x01 0x08 read little-endian is 0x0801, which is 2049.
  const Case cases[] = {
      {"shorter than a header", {15, 0}}, {"zero", {0, 0}}, {"longer than a record may be", {0x01, 0x08}},  // 2049
  };
  for (const Case& c : cases) {
    PslTcpReader reader;
    std::vector<std::vector<uint8_t>> packets;
    EXPECT_FALSE(reader.feed(c.bytes, packets)) << c.name;
    // Once a bad length is seen the reader stays failed, even for a valid record, and it never
    // emits a packet.
    EXPECT_FALSE(reader.feed(psl_tcp_record(psl_build_packet(PslHeader{}, {})), packets)) << c.name;
    EXPECT_TRUE(packets.empty()) << c.name;
  }
  // The record builder refuses the same bounds by returning nothing: above PSL_TCP_MAX_RECORD or
  // below a 16-byte header.
  EXPECT_TRUE(psl_tcp_record(std::vector<uint8_t>(PSL_TCP_MAX_RECORD + 1, 0)).empty());
  EXPECT_TRUE(psl_tcp_record(std::vector<uint8_t>(15, 0)).empty());
}

TEST(PslAddress, SixteenByteSocketAddress) {
  const Ipv4Address a{0xC0A80102, 32761};
  uint8_t raw[16];
  psl_encode_address(a, raw);
  // The address uses the socket-address layout: family 2, then port 32761 = 0x7FF9 big-endian,
  // then the IP big-endian, then eight zero bytes.
  const std::vector<uint8_t> expected = {2, 0, 0x7F, 0xF9, 192, 168, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(raw, raw + 16), expected);
  EXPECT_EQ(psl_decode_address(raw), a);
  EXPECT_EQ(ipv4_text(a.ip), "192.168.1.2");
}

TEST(PslAddress, PrivateRanges) {
  const std::vector<std::pair<uint32_t, bool>> cases = {
      {0x0A000001, true}, {0xAC100001, true}, {0xAC1F0001, true},  {0xAC200001, false},
      {0xC0A80001, true}, {0x7F000001, true}, {0x08080808, false}, {0xA9FE0101, true},
  };
  for (const auto& [ip, expected] : cases) EXPECT_EQ(ipv4_is_private(ip), expected) << ipv4_text(ip);
}

TEST(PslAddress, ShortIdFoldsTheRandomId) {
  // 0x2211 ^ 0x4433 ^ 0x6655 ^ 0x8877
  EXPECT_EQ(psl_short_id(kId), 0x2211 ^ 0x4433 ^ 0x6655 ^ 0x8877);
}

// ---------------------------------------------------------------------------------------------
// Session payloads

TEST(PslPayload, DataWithAndWithoutRandomId) {
  const std::vector<uint8_t> data = pattern(10);
  const std::vector<uint8_t> with = psl_encode_data_payload(kId, data);
  // A 12-byte extension precedes the 10 data bytes, and its first byte holds that size.
  ASSERT_EQ(with.size(), 22u);
  EXPECT_EQ(with[0], 12);
  PslDataPayload out;
  ASSERT_TRUE(psl_decode_data_payload(PSL_FLAG_RANDOM_ID, with, out));
  ASSERT_TRUE(out.random_id.has_value());
  EXPECT_EQ(*out.random_id, kId);
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.end()), data);

  // Without the flag, the whole payload is data and no random ID is returned.
  ASSERT_TRUE(psl_decode_data_payload(0, data, out));
  EXPECT_FALSE(out.random_id.has_value());
  EXPECT_EQ(out.data.size(), data.size());

  // Flag bit 3 without a proper extension.
  EXPECT_FALSE(psl_decode_data_payload(PSL_FLAG_RANDOM_ID, pattern(11), out));
  std::vector<uint8_t> wrong = with;
  wrong[0] = 13;
  EXPECT_FALSE(psl_decode_data_payload(PSL_FLAG_RANDOM_ID, wrong, out));
}

TEST(PslPayload, ReliableSubHeaderBothForms) {
  struct Case {
    bool long_form;
    bool ack;
    size_t message;
    size_t expected_size;
  };
  // The sub-header is 12 bytes in short form and 16 in long form; the message follows it, so 12 +
  // 5 = 17 and 16 + 5 = 21.
  const std::vector<Case> cases = {
      {false, false, 5, 17}, {true, false, 5, 21}, {false, true, 0, 12}, {true, true, 0, 16}};
  for (const Case& c : cases) {
    PslReliableHeader h;
    h.number = 0x01020304;
    h.random_id = kId;
    h.is_ack = c.ack;
    h.long_form = c.long_form;
    const std::vector<uint8_t> msg = pattern(c.message);
    const std::vector<uint8_t> wire = psl_encode_reliable(h, msg);
    ASSERT_EQ(wire.size(), c.expected_size);
    // The number is little-endian in bytes 0–3, so its low byte 0x04 comes first. Byte 4 is the
    // ID's first byte in both forms, and byte 9 is the ack flag.
    EXPECT_EQ(wire[0], 0x04);
    EXPECT_EQ(wire[4], 0x11);
    EXPECT_EQ(wire[8], 0);
    EXPECT_EQ(wire[9], c.ack ? 1 : 0);
    PslReliableHeader back;
    std::span<const uint8_t> message;
    ASSERT_TRUE(psl_decode_reliable(wire, c.long_form, back, message));
    EXPECT_EQ(back.number, h.number);
    EXPECT_EQ(back.is_ack, c.ack);
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.end()), msg);
    if (c.long_form) {
      EXPECT_EQ(back.random_id, kId);
    }
    // One byte short of the sub-header is refused in either form.
    EXPECT_FALSE(
        psl_decode_reliable(std::span<const uint8_t>(wire).first(c.long_form ? 15 : 11), c.long_form, back, message));
  }
}

TEST(PslPayload, SessionMessageKinds) {
  // The type alone selects data, close, alive or none. Types outside these, such as 0x0105 and
  // 0x0601, are none.
  const std::vector<std::pair<uint16_t, PslSessionMessage>> cases = {
      {0x0407, PslSessionMessage::data},  {0x0408, PslSessionMessage::data},  {0x0501, PslSessionMessage::data},
      {0x0503, PslSessionMessage::data},  {0x0417, PslSessionMessage::close}, {0x0513, PslSessionMessage::close},
      {0x0428, PslSessionMessage::alive}, {0x0521, PslSessionMessage::alive}, {0x0105, PslSessionMessage::none},
      {0x0601, PslSessionMessage::none},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(psl_session_message(type), kind) << std::hex << type;
}

// ---------------------------------------------------------------------------------------------
// LAN search

TEST(PslLanSearch, SearchReplyIs184BytesWithTheDeviceName) {
  // The UID takes bytes 0–19 and the name starts at byte 36, NUL-terminated. The kit version takes
  // bytes 168–171, the random ID starts at 172 (0x11 is kId's first byte), and status 1 sits at
  // byte 180.
  PslSearchReply r;
  r.uid = "ABCD1234567890EFGHIJ";
  r.device_name = "Gateway Block A";
  r.random_id = kId;
  r.status = PSL_CONNECT_ACCEPTED;
  const std::vector<uint8_t> wire = psl_encode_search_reply(r);
  ASSERT_EQ(wire.size(), 184u);
  EXPECT_EQ(std::string(wire.begin(), wire.begin() + 20), r.uid);
  EXPECT_EQ(std::string(wire.begin() + 36, wire.begin() + 36 + 15), r.device_name);
  EXPECT_EQ(wire[36 + 15], 0);
  const std::vector<uint8_t> version(wire.begin() + 168, wire.begin() + 172);
  EXPECT_EQ(version, (std::vector<uint8_t>{0x13, 0x05, 0x01, 0x03}));
  EXPECT_EQ(wire[172], 0x11);
  EXPECT_EQ(wire[180], 1);
  PslSearchReply back;
  ASSERT_TRUE(psl_decode_search_reply(wire, back));
  EXPECT_EQ(back.uid, r.uid);
  EXPECT_EQ(back.device_name, r.device_name);
  EXPECT_EQ(back.random_id, kId);
  EXPECT_EQ(back.status, PSL_CONNECT_ACCEPTED);

  // Passing true selects the shorter old form.
  EXPECT_EQ(psl_encode_search_reply(r, true).size(), PSL_SEARCH_REPLY_OLD_SIZE);
  // A name of 129 characters or more keeps its terminating NUL.
  r.device_name = std::string(200, 'n');
  const std::vector<uint8_t> long_name = psl_encode_search_reply(r);
  // The name is cut to 128 characters, so byte 36 + 128 is the NUL.
  EXPECT_EQ(long_name[36 + 128], 0);
}

TEST(PslLanSearch, RequestForms) {
  PslLanSearch s;
  s.target_uid = "ABCD1234567890EFGHIJ";
  s.client_uid = "PHONE000000000000001";
  s.random_id = kId;
  s.sub_type = PSL_CONNECT_CONFIRM;
  s.protocol_version = 11;
  s.channel = 3;
  const std::vector<uint8_t> wire = psl_encode_lan_search(s);
  PslLanSearch back;
  ASSERT_TRUE(psl_decode_lan_search(wire, back));
  EXPECT_EQ(back.target_uid, s.target_uid);
  EXPECT_EQ(back.client_uid, s.client_uid);
  EXPECT_EQ(back.random_id, kId);
  // PSL_CONNECT_CONFIRM is carried as sub-type 2.
  EXPECT_EQ(back.sub_type, 2u);
  EXPECT_EQ(back.protocol_version, 11u);
  EXPECT_EQ(back.channel, 3u);

  // The 52-byte form: no version or channel, protocol version 10 assumed.
  ASSERT_TRUE(psl_decode_lan_search(std::span<const uint8_t>(wire).first(52), back));
  EXPECT_EQ(back.sub_type, 2u);
  // A 52-byte request carries the sub-type but no version or channel field, so version 10 is
  // filled in.
  EXPECT_EQ(back.protocol_version, 10u);
  // Shorter requests are the older search.
  EXPECT_FALSE(psl_decode_lan_search(std::span<const uint8_t>(wire).first(51), back));
  EXPECT_EQ(back.target_uid, s.target_uid);
}

// ---------------------------------------------------------------------------------------------
// Login, hello, query

TEST(PslLogin, LoginPacketLayout) {
  PslLogin l;
  l.uid = "ABCD1234567890EFGHIJ";
  l.local_address = {0xC0A8010A, 40000};
  l.nat_type = 3;
  l.wan[0] = {0x01020304, 5000};
  l.wan_flags[0] = 1;
  l.serial = 77;
  l.instance_id = 0x4321;
  l.period_s = 25;
  const std::vector<uint8_t> wire = psl_encode_login(l);
  // The UID is at the start; the NAT type is at byte 36. The WAN list runs from byte 44 to 172 as
  // eight 16-byte addresses, so each IP begins 4 bytes into its entry. The WAN flags start at 172,
  // the serial at 220, the instance ID little-endian at 224 and the period at 226.
  ASSERT_EQ(wire.size(), 272u);
  EXPECT_EQ(wire[36], 3);
  EXPECT_EQ(wire[40], 0x13);
  EXPECT_EQ(wire[44 + 4], 1);  // first WAN address
  EXPECT_EQ(wire[60], 0);      // second WAN entry all zero
  EXPECT_EQ(wire[172], 1);
  EXPECT_EQ(wire[220], 77);
  EXPECT_EQ(wire[224], 0x21);
  EXPECT_EQ(wire[226], 25);
  PslLogin back;
  ASSERT_TRUE(psl_decode_login(wire, back));
  EXPECT_EQ(back.uid, l.uid);
  EXPECT_EQ(back.local_address, l.local_address);
  EXPECT_EQ(back.wan[0], l.wan[0]);
  EXPECT_EQ(back.serial, 77u);
  EXPECT_EQ(back.period_s, 25);
}

TEST(PslLogin, ReplyFlagsOnlyInLong0106) {
  struct Case {
    uint16_t type;
    bool long_form;
    bool expect_flags;
  };
  // Flags are decoded only for MSG_DEV_LOGIN_ACK2 in its long form. The short form or the other
  // reply type leaves sleep and banned false, though they were encoded true.
  const std::vector<Case> cases = {
      {MSG_DEV_LOGIN_ACK2, true, true}, {MSG_DEV_LOGIN_ACK2, false, false}, {MSG_DEV_LOGIN_ACK, true, false}};
  for (const Case& c : cases) {
    PslLoginReply r;
    r.uid = "ABCD1234567890EFGHIJ";
    r.wan = {0x05060708, 1234};
    r.has_flags = c.long_form;
    r.sleep = true;
    r.banned = true;
    PslLoginReply back;
    ASSERT_TRUE(psl_decode_login_reply(c.type, psl_encode_login_reply(r), back));
    EXPECT_EQ(back.uid, r.uid);
    EXPECT_EQ(back.wan, r.wan);
    EXPECT_EQ(back.has_flags, c.expect_flags);
    EXPECT_EQ(back.banned, c.expect_flags);
    EXPECT_EQ(back.sleep, c.expect_flags);
  }
}

TEST(PslLogin, HelloAndQueryDevice) {
  const std::vector<uint8_t> hello = psl_encode_hello({9, 0xABCD});
  // The first value 9 is a 32-bit little-endian word, the instance ID 0xABCD follows as CD AB, and
  // two zero bytes end the 8.
  EXPECT_EQ(hello, (std::vector<uint8_t>{9, 0, 0, 0, 0xCD, 0xAB, 0, 0}));
  PslHello h;
  ASSERT_TRUE(psl_decode_hello(hello, h));
  EXPECT_EQ(h.instance_id, 0xABCD);

  const std::vector<uint8_t> query = psl_encode_query_device("ABCD1234567890EFGHIJ");
  ASSERT_EQ(query.size(), 38u);
  EXPECT_EQ(query[36], 6);
  EXPECT_EQ(query[37], 1);
  // After the 20-byte UID, bytes 20–35 are all zero; the last two bytes are the fixed values 6 and
  // 1.
  EXPECT_EQ(std::accumulate(query.begin() + 20, query.begin() + 36, 0), 0);
}

TEST(PslQuery, ReplyItemsAllForms) {
  PslQueryReply r;
  r.uid = "ABCD1234567890EFGHIJ";
  r.wan = {0x0A0B0C0D, 7777};
  r.has_vpg = true;
  r.vpg = {3, 5, 9};
  r.has_servers = true;
  r.servers = {{0x01010101, 32100}, {0x02020202, 32100}};
  r.has_features = true;
  r.features = 0x10;
  struct Case {
    uint16_t type;
    std::vector<uint8_t> wire;
  };
  // The old encoder serves both old reply types, and all three forms must decode to the same UID,
  // WAN, VPG and server list.
  const std::vector<Case> cases = {{MSG_QUERY_DEVICE_ACK, psl_encode_query_reply(r)},
                                   {MSG_QUERY_DEVICE_ACK_OLD1, psl_encode_query_reply_old(r)},
                                   {MSG_QUERY_DEVICE_ACK_OLD2, psl_encode_query_reply_old(r)}};
  for (const Case& c : cases) {
    PslQueryReply back;
    ASSERT_TRUE(psl_decode_query_reply(c.type, c.wire, back)) << c.type;
    EXPECT_EQ(back.uid, r.uid);
    EXPECT_EQ(back.wan, r.wan);
    EXPECT_EQ(back.vpg, r.vpg);
    EXPECT_EQ(back.servers, r.servers);
  }
}

TEST(PslQuery, TruncatedItemsEndTheList) {
  PslQueryReply r;
  r.has_vpg = true;
  r.vpg = {1, 2, 3};
  r.has_servers = true;
  r.servers = {{0x01010101, 1}, {0x02020202, 2}};
  const std::vector<uint8_t> wire = psl_encode_query_reply(r);
  // Cut inside the server list item: the VPG stays, the servers are not taken.
  PslQueryReply back;
  // Dropping the last 5 bytes cuts into the server item. The decode still succeeds with the VPG,
  // but the incomplete server item is not taken.
  ASSERT_TRUE(
      psl_decode_query_reply(MSG_QUERY_DEVICE_ACK, std::span<const uint8_t>(wire).first(wire.size() - 5), back));
  EXPECT_TRUE(back.has_vpg);
  EXPECT_FALSE(back.has_servers);
  // An item count larger than what follows.
  std::vector<uint8_t> lying = wire;
  lying[54] = 0xFF;
  lying[55] = 0xFF;
  ASSERT_TRUE(psl_decode_query_reply(MSG_QUERY_DEVICE_ACK, lying, back));
  EXPECT_EQ(back.servers.size(), 2u);
  // Cut at 55 bytes, the server count itself is incomplete, and the whole decode is refused.
  EXPECT_FALSE(psl_decode_query_reply(MSG_QUERY_DEVICE_ACK, std::span<const uint8_t>(wire).first(55), back));
}

// ---------------------------------------------------------------------------------------------
// Setup messages: every encoder's output decodes to the same values; one byte less is refused.

TEST(PslSetup, EncodersAndDecodersAgree) {
  const std::string uid = "ABCD1234567890EFGHIJ";
  const std::string phone = "PHONE000000000000001";
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    std::function<bool(std::span<const uint8_t>)> decode_and_check;
  };
  std::vector<Case> cases;
  cases.push_back({"connect request", psl_encode_connect_request({uid, phone, kId, 11, {0x0A000002, 4444}}),
                   [&](std::span<const uint8_t> w) {
                     PslConnectRequest r;
                     return psl_decode_connect_request(w, r) && r.client_uid == phone && r.random_id == kId &&
                            r.protocol_version == 11 && r.client_address == Ipv4Address{0x0A000002, 4444};
                   }});
  cases.push_back({"punch", psl_encode_punch_to({uid, phone, kId, 11, {{0x0A000002, 1}, {0x08080808, 2}}}),
                   [&](std::span<const uint8_t> w) {
                     PslPunchTo p;
                     return psl_decode_punch_to(w, p) && p.target_uid == uid && p.candidates.size() == 2 &&
                            p.candidates[1] == Ipv4Address{0x08080808, 2};
                   }});
  cases.push_back({"knock with random ID", psl_encode_knock({uid, 0, kId}), [&](std::span<const uint8_t> w) {
                     PslKnock k;
                     return w.size() == 28 && psl_decode_knock(w, k) && k.random_id == kId &&
                            k.short_id == psl_short_id(kId);
                   }});
  cases.push_back(
      {"knock with short ID", psl_encode_knock({uid, 0x1234, std::nullopt}), [&](std::span<const uint8_t> w) {
         PslKnock k;
         return w.size() == 24 && psl_decode_knock(w, k) && !k.random_id && k.short_id == 0x1234;
       }});
  cases.push_back({"knock reply", psl_encode_knock_reply({uid, phone, kId, 11, 3}), [&](std::span<const uint8_t> w) {
                     PslKnockReply r;
                     return psl_decode_knock_reply(w, r) && r.sender_uid == phone && r.channel == 3 &&
                            r.protocol_version == 11;
                   }});
  cases.push_back({"relay request", psl_encode_relay_request({uid, kId, 11}), [&](std::span<const uint8_t> w) {
                     PslRelayRequest r;
                     return psl_decode_relay_request(w, r) && r.uid == uid && r.random_id == kId;
                   }});
  cases.push_back(
      {"relay reply", psl_encode_relay_reply({uid, kId, 0x0777, {0x03030303, 9000}}), [&](std::span<const uint8_t> w) {
         PslRelayReply r;
         return psl_decode_relay_reply(w, r) && r.relay_session_id == 0x0777 &&
                r.relay_address == Ipv4Address{0x03030303, 9000};
       }});
  cases.push_back({"relay established",
                   psl_encode_relay_established({uid, phone, kId, 11, 0x0777, 0, {0x04040404, 1}, {0x03030303, 2}}),
                   [&](std::span<const uint8_t> w) {
                     PslRelayEstablished r;
                     return w.size() > 79 && psl_decode_relay_established(w, r) && r.client_uid == phone &&
                            r.relay_session_id == 0x0777 && r.client_wan == Ipv4Address{0x04040404, 1};
                   }});
  cases.push_back({"request reply", psl_encode_request_ack({uid, kId, PSL_REQUEST_DEVICE_OFFLINE}),
                   [&](std::span<const uint8_t> w) {
                     PslRequestAck a;
                     return psl_decode_request_ack(w, a) && a.uid == uid && a.random_id == kId &&
                            a.status == PSL_REQUEST_DEVICE_OFFLINE;
                   }});
  cases.push_back({"capability query", psl_encode_capability_query({uid, kId}), [&](std::span<const uint8_t> w) {
                     PslCapability c;
                     return psl_decode_capability_query(w, c) && c.uid == uid && c.random_id == kId;
                   }});
  cases.push_back({"capability reply", psl_encode_capability_reply({uid, kId}), [&](std::span<const uint8_t> w) {
                     PslCapability c;
                     return psl_decode_capability_reply(w, c) && c.protocol_version == PSL_PROTOCOL_VERSION &&
                            (c.capabilities & PSL_CAP_RELIABLE);
                   }});
  // Each encoding must decode to its values. Dropping its last byte must make the decode or its
  // size check fail, which also covers the exact knock sizes of 28 bytes with a random ID and 24
  // with a short ID.
  for (const Case& c : cases) {
    EXPECT_TRUE(c.decode_and_check(c.wire)) << c.name;
    EXPECT_FALSE(c.decode_and_check(std::span<const uint8_t>(c.wire).first(c.wire.size() - 1))) << c.name;
  }
}

}  // namespace
}  // namespace p2p
