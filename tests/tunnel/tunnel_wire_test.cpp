// The tunnel's pure parts: message framing, the open handshake, open addresses, the probe rule, and the
// connection ring buffer.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "tunnel/phone_login.h"
#include "tunnel/socket_buffer.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel {
namespace {

// Each message starts with a four-byte header: byte 0 is the type, byte 1 the connection index,
// and bytes 2 and 3 the payload length with the low byte first. So length 0x0102 is stored as
// 0x02, 0x01, and the data type shows up as 2.
TEST(TunnelWire, HeaderIsTypeIndexAndLittleEndianLength) {
  const Bytes m = tunnel_message(TUNNEL_MSG_DATA, 200, Bytes(0x0102, 0xAA));
  ASSERT_EQ(m.size(), 4u + 0x0102);
  EXPECT_EQ(m[0], 2);
  EXPECT_EQ(m[1], 200);
  EXPECT_EQ(m[2], 0x02);
  EXPECT_EQ(m[3], 0x01);
  const TunnelHeader h = decode_tunnel_header(m.data());
  EXPECT_EQ(h.type, 2);
  EXPECT_EQ(h.index, 200);
  EXPECT_EQ(h.length, 0x0102);
}

// Payloads are cut at kTunnelMaxData bytes. 20000 gives 8192 + 8192 + 3616, 65536 gives eight full
// messages, and an empty read gives no message at all.
TEST(TunnelWire, DataReadInOneGoIsCutIntoMessagesOfAtMost8192Bytes) {
  struct Case {
    size_t bytes;
    std::vector<uint16_t> lengths;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {8192, {8192}},
      {8193, {8192, 1}},
      {65536, {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192}},
      {20000, {8192, 8192, 3616}},
  };
  for (const Case& c : cases) {
    Bytes data(c.bytes);
    // Counting bytes make any misplaced or reordered chunk fail the joined comparison.
    std::iota(data.begin(), data.end(), uint8_t{7});
    Bytes out(3, 0xEE);  // replaced, not appended to
    encode_data_messages(9, data, out);
    Bytes joined;
    size_t at = 0;
    std::vector<uint16_t> lengths;
    // Walks the output header by header. The length check stops a bad length from reading past the
    // end, and the at == size check after the loop shows no stray bytes follow the last message.
    while (at + kTunnelHeaderSize <= out.size()) {
      const TunnelHeader h = decode_tunnel_header(out.data() + at);
      EXPECT_EQ(h.type, TUNNEL_MSG_DATA);
      EXPECT_EQ(h.index, 9);
      lengths.push_back(h.length);
      ASSERT_LE(at + kTunnelHeaderSize + h.length, out.size());
      joined.insert(joined.end(), out.begin() + static_cast<std::ptrdiff_t>(at + kTunnelHeaderSize),
                    out.begin() + static_cast<std::ptrdiff_t>(at + kTunnelHeaderSize + h.length));
      at += kTunnelHeaderSize + h.length;
    }
    EXPECT_EQ(at, out.size()) << c.bytes;
    EXPECT_EQ(lengths, c.lengths) << c.bytes;
    EXPECT_EQ(joined, data) << c.bytes;
  }
}

TEST(TunnelWire, DataFrameFilledSlotBySlotEqualsTheEncodedMessages) {
  // A socket read lands in the frame's slots; sealing the frame must give exactly the messages that
  // encoding the same bytes gives, for a read that ends inside, at or just past a slot.
  constexpr size_t kCapacity = 65536;
  // The frame keeps a header in front of each slot: 65536 bytes need eight slots and so eight
  // headers, one byte needs one, and zero needs none. Slot n's payload starts after n whole
  // messages plus one header.
  EXPECT_EQ(data_frame_size(kCapacity), kCapacity + 8 * kTunnelHeaderSize);
  EXPECT_EQ(data_frame_size(1), 1 + kTunnelHeaderSize);
  EXPECT_EQ(data_frame_size(0), 0u);
  EXPECT_EQ(data_slot_offset(0), kTunnelHeaderSize);
  EXPECT_EQ(data_slot_offset(2), 2 * (kTunnelHeaderSize + kTunnelMaxData) + kTunnelHeaderSize);
  // The sizes end inside the first slot, at its end, one byte past it, partway through the third
  // slot, and at full capacity.
  for (const size_t got : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{20000}, kCapacity}) {
    Bytes data(got);
    std::iota(data.begin(), data.end(), uint8_t{3});
    Bytes frame(data_frame_size(kCapacity), 0xEE);
    std::vector<iovec> slots;
    // The slots are sized for got bytes, so their lengths add up to got, which is checked after
    // the copy.
    data_frame_slots(frame.data(), got, slots);
    size_t done = 0;
    for (const iovec& slot : slots) {  // what a read of `got` bytes into the slots does
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), slot.iov_len, static_cast<uint8_t*>(slot.iov_base));
      done += slot.iov_len;
    }
    ASSERT_EQ(done, got);
    // Sealing writes the headers in front of the filled slots and returns how many bytes of the
    // frame make up the messages. Comparing that prefix with the encoder's output shows the two
    // paths agree byte for byte.
    const size_t length = seal_data_frame(17, got, frame.data());
    Bytes expected;
    encode_data_messages(17, data, expected);
    ASSERT_EQ(length, expected.size()) << got;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frame.begin())) << got;
  }
}

TEST(TunnelWire, OpenRequestParsesWhatArrived) {
  const Bytes auth(40, 'a');
  // The request is a 12-byte head (the 4-byte tunnel header plus 8 more bytes) followed by the
  // auth bytes, so 12 + 40 = 52. Its length field counts everything after the tunnel header: 48.
  const Bytes request = encode_open_request(0x03010513, auth);
  EXPECT_EQ(request.size(), 52u);
  EXPECT_EQ(request[2] | (request[3] << 8), 48);  // auth length + 8

  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    size_t auth_size;
  };
  Bytes wrong_type = request;
  wrong_type[0] = 1;
  Bytes cut = request;
  cut.resize(30);  // claims 40 auth bytes, 18 arrived
  Bytes huge = encode_open_request(1, Bytes(2000, 'x'));
  // A cut auth is kept as far as it arrived, 30 - 12 = 18 bytes. Fewer than 12 bytes, or any type
  // byte other than the open type, is refused. Of 2000 auth bytes, only 992 are kept.
  const std::vector<Case> cases = {
      {"whole", request, true, 40},
      {"wrong type", wrong_type, false, 0},
      {"shorter than the head", Bytes(request.begin(), request.begin() + 11), false, 0},
      {"auth cut short", cut, true, 18},
      {"auth capped at 992", huge, true, 992},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_open_request(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->auth.size(), c.auth_size);
    }
  }
  EXPECT_EQ(parse_open_request(request)->version, 0x03010513u);
}

TEST(TunnelWire, OpenReplyCarriesTheCallbackResult) {
  // The reply's type byte is 9 and its length byte is 4, for a four-byte result that keeps its
  // sign through encoding and parsing.
  const auto accepted = parse_open_reply(encode_open_reply(true, 0));
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->accepted);
  const Bytes rejected_bytes = encode_open_reply(false, -777);
  EXPECT_EQ(rejected_bytes[0], 9);
  EXPECT_EQ(rejected_bytes[2], 4);
  const auto rejected = parse_open_reply(rejected_bytes);
  ASSERT_TRUE(rejected);
  EXPECT_FALSE(rejected->accepted);
  EXPECT_EQ(rejected->result, -777);
}

TEST(TunnelWire, OpenAddressAndLoopback) {
  const Bytes payload = encode_open_address({0x7F000001, 55040});
  ASSERT_EQ(payload.size(), 16u);
  EXPECT_EQ(payload[2], 55040 >> 8);  // port in network order
  EXPECT_EQ(payload[4], 127);
  const auto parsed = parse_open_address(payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 55040);
  EXPECT_EQ(parsed->ip, 0x7F000001u);
  // A payload too short for the address is refused. Any address whose first byte is 127 counts as
  // loopback; 0 and private addresses do not.
  EXPECT_FALSE(parse_open_address(Bytes(7, 0)));
  EXPECT_TRUE(is_loopback(0x7F000001));
  EXPECT_TRUE(is_loopback(0x7F0A0B0C));
  EXPECT_FALSE(is_loopback(0xC0A8010A));
  EXPECT_FALSE(is_loopback(0));
  EXPECT_EQ(ip_text(0xC0A8010A), "192.168.1.10");
}

TEST(TunnelWire, ProbeRuleAndMessages) {
  // Values at or above kProbeThreshold have kProbeSubtrahend taken off, even at 0xFFFFFFFF.
  // Smaller values get kProbeFloor added, so 5 becomes 5 + kProbeFloor.
  EXPECT_EQ(probe_answer(kProbeThreshold), kProbeThreshold - kProbeSubtrahend);
  EXPECT_EQ(probe_answer(0xFFFFFFFF), 0xFFFFFFFF - kProbeSubtrahend);
  EXPECT_EQ(probe_answer(5), 5 + kProbeFloor);
  const auto probe = parse_probe(encode_probe({0x11223344, 7, 7}));
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->value, 0x11223344u);
  EXPECT_EQ(probe->a, 7);
  EXPECT_FALSE(parse_probe(Bytes(7, 0)));
}

// Only the first 1000 payload bytes of an open request are kept; the rest are counted as dropped.
// Length 1001 drops one byte, and 0xFFFF drops 64535.
TEST(TunnelWire, OpenRequestKeepsAThousandPayloadBytesAndDropsTheRest) {
  struct Case {
    uint16_t length;
    size_t kept;
    size_t dropped;
  } cases[] = {{0, 0, 0}, {8, 8, 0}, {1000, 1000, 0}, {1001, 1000, 1}, {0xFFFF, 1000, 0xFFFF - 1000}};
  for (const Case& c : cases) {
    const OpenRequestRead r = open_request_read(TunnelHeader{TUNNEL_MSG_SESSION_OPEN, 0, c.length});
    EXPECT_EQ(r.kept, c.kept) << c.length;
    EXPECT_EQ(r.dropped, c.dropped) << c.length;
  }
}

TEST(TunnelWire, ProbeTokenIsExactlyFourLittleEndianBytes) {
  // The token must be exactly four bytes, read low byte first, so 78 56 34 12 is 0x12345678;
  // empty, three-byte and five-byte inputs are refused. The reply to 5 carries its probe answer in
  // the same layout, so the low byte comes first.
  EXPECT_EQ(parse_probe_token(Bytes{0x78, 0x56, 0x34, 0x12}), 0x12345678u);
  EXPECT_FALSE(parse_probe_token(Bytes{}));
  EXPECT_FALSE(parse_probe_token(Bytes(3, 1)));
  EXPECT_FALSE(parse_probe_token(Bytes(5, 1)));
  const auto reply = probe_token_reply(5);
  EXPECT_EQ(parse_probe_token(reply), 5 + kProbeFloor);
  EXPECT_EQ(reply[0], static_cast<uint8_t>(5 + kProbeFloor));
}

// Byte i is i * 31 + seed cut to eight bits, so the different seeds give different streams and any
// shifted byte shows.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

TEST(SocketBuffer, GrowsByDoublingAndKeepsOrderAcrossTheWrap) {
  SocketBuffer b;
  // A zero initial capacity still starts the ring at 16 bytes.
  SocketBuffer_Initialize(b, 0);
  EXPECT_EQ(SocketBuffer_Capacity(b), 16u);
  const Bytes first = pattern(12, 1);
  SocketBuffer_Push(b, first.data(), first.size());
  SocketBuffer_Pop(b, 10);  // head at 10, two bytes held
  const Bytes second = pattern(10, 2);
  SocketBuffer_Push(b, second.data(), second.size());  // wraps inside 16
  EXPECT_EQ(SocketBuffer_Capacity(b), 16u);
  const Bytes third = pattern(30, 3);
  SocketBuffer_Push(b, third.data(), third.size());  // grows while wrapped: 42 bytes need 64
  EXPECT_EQ(SocketBuffer_Capacity(b), 64u);
  Bytes expected(first.begin() + 10, first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  // Copy returns the held bytes oldest first. This shows that growing while wrapped laid the old
  // bytes out in order before the new ones.
  EXPECT_EQ(SocketBuffer_Copy(b), expected);
  // Popping more than is held empties the buffer, and an emptied buffer restarts at head 0.
  SocketBuffer_Pop(b, 1000);
  EXPECT_EQ(SocketBuffer_Size(b), 0u);
  {
    base::MutexLock lock(b.mutex);
    EXPECT_EQ(b.head, 0u);
  }
  SocketBuffer_Deinitialize(b);
}

TEST(SocketBuffer, SendDeliversWrappedDataInOrderAndPopsIt) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketBuffer b;
  SocketBuffer_Initialize(b, 32);
  const Bytes a = pattern(24, 4);
  SocketBuffer_Push(b, a.data(), a.size());
  SocketBuffer_Pop(b, 20);
  const Bytes c = pattern(20, 5);
  SocketBuffer_Push(b, c.data(), c.size());  // 4 bytes at the end, 20 from the start
  // One Send delivers both wrapped pieces and pops everything sent. On an empty buffer it returns
  // 0.
  EXPECT_EQ(SocketBuffer_Send(b, fds[0]), 24);
  EXPECT_EQ(SocketBuffer_Size(b), 0u);
  EXPECT_EQ(SocketBuffer_Send(b, fds[0]), 0);  // empty
  uint8_t got[64];
  ASSERT_EQ(read(fds[1], got, sizeof got), 24);
  Bytes expected(a.begin() + 20, a.end());
  expected.insert(expected.end(), c.begin(), c.end());
  EXPECT_EQ(Bytes(got, got + 24), expected);
  close(fds[1]);
  SocketBuffer_Push(b, a.data(), a.size());
  EXPECT_LT(SocketBuffer_Send(b, fds[0]), 0);  // the peer is gone
  // A failed send pops nothing, so all 24 bytes stay held.
  EXPECT_EQ(SocketBuffer_Size(b), 24u);
  close(fds[0]);
}

TEST(PhoneLogin, FieldsAndResidentName) {
  // The auth block holds the zero-padded user name in its first 64 bytes and the password from
  // offset 64. An auth block with only the user yields an empty password.
  Bytes auth(64 + 8, 0);
  const std::string user = "ABCD1234_3";
  std::copy(user.begin(), user.end(), auth.begin());
  const std::string password = "cGFzcw==";
  std::copy(password.begin(), password.end(), auth.begin() + 64);
  const PhoneLogin login = parse_phone_login(auth);
  EXPECT_EQ(login.user, user);
  EXPECT_EQ(login.password, password);
  EXPECT_EQ(parse_phone_login(Bytes(user.begin(), user.end())).password, "");

  struct Case {
    const char* user;
    bool ok;
  };
  // A user name splits at '_' or '-' into an id and a subid. A subid starting with a digit is
  // accepted, even with letters after it; a letter, nothing after the separator, or an empty name
  // is refused.
  for (const Case& c : {Case{"ABCD1234_3", true}, Case{"ABCD1234-9xyz", true}, Case{"ABCD1234_X", false},
                        Case{"ABCD1234_", false}, Case{"", false}}) {
    SCOPED_TRACE(c.user);
    const auto name = split_user_name(c.user);
    ASSERT_EQ(name.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(name->id, "ABCD1234");
    }
  }
  EXPECT_EQ(split_user_name("ABCD1234_3")->subid, "3");
}

TEST(PhoneLogin, PasswordTextAndCompare) {
  const crypto::TeaKey key = {{0x01234567, 0x89ABCDEF, 0x0F1E2D3C, 0x4B5A6978}, 0x9E3779B9};
  // Twelve plaintext bytes fill two 8-byte TEA blocks, which is 16 bytes once the base64 text is
  // decoded.
  const std::string text = crypto::mqttTeaEncrypt("secret0A1B2C", key);
  EXPECT_EQ(base64_decoded_length(text), 16u);
  EXPECT_EQ(decode_phone_password(text, key), "secret0A1B2C");
  // Decoding fails on empty text, on text that is not base64, on a length that is not whole
  // blocks, and on anything over 128 bytes: 400 base64 characters decode to 300.
  EXPECT_FALSE(decode_phone_password("", key));
  EXPECT_FALSE(decode_phone_password("!!!!", key));
  EXPECT_FALSE(decode_phone_password("cGFzcw==", key));             // 4 bytes: not a whole TEA block
  EXPECT_FALSE(decode_phone_password(std::string(400, 'A'), key));  // longer than 128 bytes
  // Passwords match only byte for byte, and an empty password never matches, not even another
  // empty one.
  EXPECT_TRUE(password_matches("abc", "abc"));
  EXPECT_FALSE(password_matches("abd", "abc"));
  EXPECT_FALSE(password_matches("abc ", "abc"));
  EXPECT_FALSE(password_matches("", ""));  // an empty setting disables its account
  EXPECT_TRUE(household_password_matches("s208518", "s208518"));
  EXPECT_FALSE(household_password_matches("000000", "000000"));  // no stored password: the code alone
  EXPECT_FALSE(household_password_matches("", ""));
}

}  // namespace
}  // namespace tunnel
