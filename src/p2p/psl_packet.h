// PSL packets: the 16-byte header every PSL packet starts with, the keyless scrambler, and the
// payloads of session, login and setup messages. Pure code: bytes in, values out, never a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace p2p {

// ---------------------------------------------------------------------------------------------
// Sizes and header constants

constexpr uint16_t PSL_HEADER_MAGIC = 0x0204;
constexpr uint8_t PSL_HEADER_VERSION = 20;
constexpr size_t PSL_HEADER_SIZE = 16;
constexpr size_t PSL_MAX_WRITE_SIZE = 1388;     // payload of one PSL_Session_Write
constexpr size_t PSL_MAX_RELIABLE_SIZE = 1384;  // message of one reliable write
constexpr size_t PSL_RANDOM_ID_EXT_SIZE = 12;   // u32 12 + 8-byte client random ID
// The largest datagram we build: header, random-ID extension or reliable sub-header, payload.
constexpr size_t PSL_MAX_PACKET_SIZE = 1420;
// Bytes covered by the scrambler in first-64-bytes mode.
constexpr size_t PSL_SCRAMBLE_PREFIX = 64;

// Header flag bits (byte 3).
constexpr uint8_t PSL_FLAG_SCRAMBLE_64 = 0x01;  // only the first 64 bytes are scrambled
constexpr uint8_t PSL_FLAG_SENDER = 0x02;       // set by every sender
constexpr uint8_t PSL_FLAG_RELIABLE = 0x04;     // reliable message or its acknowledgement
constexpr uint8_t PSL_FLAG_RANDOM_ID = 0x08;    // an 8-byte client random ID travels with the packet

// Direction codes (low byte of header offset 10).
constexpr uint8_t PSL_DIR_DEVICE = 18;        // session traffic from a device, P2P and LAN paths
constexpr uint8_t PSL_DIR_CLIENT = 33;        // session traffic from a client, P2P and LAN paths
constexpr uint8_t PSL_DIR_DEVICE_RELAY = 20;  // from a device through a relay
constexpr uint8_t PSL_DIR_CLIENT_RELAY = 36;  // from a client through a relay
constexpr uint8_t PSL_DIR_KNOCK = 51;
constexpr uint8_t PSL_DIR_LOGIN = 20;
constexpr uint8_t PSL_DIR_HELLO = 63;
constexpr uint8_t PSL_DIR_QUERY = 24;
constexpr uint8_t PSL_DIR_SEARCH_REPLY = 18;
// Direction flags (high byte of header offset 10).
constexpr uint8_t PSL_DIRFLAG_TABLE_FULL = 0x02;  // the device's session table is full

// ---------------------------------------------------------------------------------------------
// Message types

// Established sessions, P2P and LAN paths.
constexpr uint16_t MSG_P2P_PACKET_C2D = 0x0407;
constexpr uint16_t MSG_P2P_PACKET_D2C = 0x0408;
constexpr uint16_t MSG_P2P_CLOSE_C2D = 0x0417;
constexpr uint16_t MSG_P2P_CLOSE_D2C = 0x0418;
constexpr uint16_t MSG_P2P_ALIVE_C2D = 0x0427;
constexpr uint16_t MSG_P2P_ALIVE_D2C = 0x0428;
// Established sessions through a relay: sent by a device / by a client, and as the relay delivers them.
constexpr uint16_t MSG_RLY_PACKET_FROM_DEVICE = 0x0502;
constexpr uint16_t MSG_RLY_PACKET_FROM_CLIENT = 0x0504;
constexpr uint16_t MSG_RLY_PACKET_RCV_A = 0x0501;
constexpr uint16_t MSG_RLY_PACKET_RCV_B = 0x0503;
constexpr uint16_t MSG_RLY_CLOSE_FROM_DEVICE = 0x0512;
constexpr uint16_t MSG_RLY_CLOSE_FROM_CLIENT = 0x0514;
constexpr uint16_t MSG_RLY_CLOSE_RCV_A = 0x0511;
constexpr uint16_t MSG_RLY_CLOSE_RCV_B = 0x0513;
constexpr uint16_t MSG_RLY_ALIVE_FROM_DEVICE = 0x0522;
constexpr uint16_t MSG_RLY_ALIVE_FROM_CLIENT = 0x0524;
constexpr uint16_t MSG_RLY_ALIVE_RCV_A = 0x0521;
constexpr uint16_t MSG_RLY_ALIVE_RCV_B = 0x0523;

// Login and setup.
constexpr uint16_t MSG_DEV_LOGIN = 0x0105;
constexpr uint16_t MSG_DEV_LOGIN_ACK = 0x0102;
constexpr uint16_t MSG_DEV_LOGIN_ACK2 = 0x0106;
constexpr uint16_t MSG_ALARM_MULTI_LOGIN = 0x0109;
constexpr uint16_t MSG_ALARM_MULTI_LOGIN_CLEAR = 0x010A;
constexpr uint16_t MSG_HELLO = 0x8003;
constexpr uint16_t MSG_HELLO_ACK = 0x0A02;
constexpr uint16_t MSG_HELLO_ACK_NAT1 = 0x0A03;
constexpr uint16_t MSG_QUERY_DEVICE = 0x1007;
constexpr uint16_t MSG_QUERY_DEVICE_ACK = 0x1008;
constexpr uint16_t MSG_QUERY_DEVICE_ACK_OLD1 = 0x000C;
constexpr uint16_t MSG_QUERY_DEVICE_ACK_OLD2 = 0x1005;
constexpr uint16_t MSG_NAT_CHECK_ACK_A = 0x000D;
constexpr uint16_t MSG_NAT_CHECK_ACK_B = 0x0108;
constexpr uint16_t MSG_NAT_CHECK_ACK_C = 0x1006;
constexpr uint16_t MSG_P2P_SERVER_REFUSE = 0x0213;
constexpr uint16_t MSG_DEVICE_IS_SLEEP1 = 0x0229;
constexpr uint16_t MSG_CONNECT_REQUEST = 0x0103;
constexpr uint16_t MSG_P2P_PUNCH_TO = 0x0301;
constexpr uint16_t MSG_P2P_KNOCK = 0x0401;
constexpr uint16_t MSG_P2P_KNOCK_R = 0x0402;
constexpr uint16_t MSG_P2P_KNOCK_RR = 0x0404;
constexpr uint16_t MSG_P2P_REQUEST = 0x0201;         // client to P2P server: connect me to a device (our choice)
constexpr uint16_t MSG_P2P_REQUEST_ACK = 0x0202;     // P2P server to client: the device is not online (our choice)
constexpr uint16_t MSG_RLY_REQUEST = 0x0207;         // device to relay server: our own choice of type
constexpr uint16_t MSG_RLY_REQUEST_CLIENT = 0x0209;  // client to relay server: our own choice of type
constexpr uint16_t MSG_RLY_REQUEST_R2 = 0x0208;
constexpr uint16_t MSG_RLY_ESTABLISHED = 0x0303;
constexpr uint16_t MSG_LAN_SEARCH = 0x0601;
constexpr uint16_t MSG_LAN_SEARCH_REPLY = 0x0602;
constexpr uint16_t MSG_LAN_SEARCH_EX = 0x0603;
constexpr uint16_t MSG_CAPABILITY_QUERY = 0x0802;
constexpr uint16_t MSG_CAPABILITY_REPLY = 0x0803;  // our own choice of type
constexpr uint16_t MSG_DIAG_PING = 0x0A07;
constexpr uint16_t MSG_PRE_KNOCK = 0xFFFF;  // short packet sent ahead of knocks

// Other fixed values.
constexpr uint32_t PSL_KIT_VERSION = 0x03010513;
constexpr uint32_t PSL_PROTOCOL_VERSION = 11;  // the protocol version this kit speaks
constexpr uint16_t PSL_MASTER_PORT = 10240;
constexpr uint16_t PSL_LAN_SEARCH_PORT = 32761;
constexpr std::array<uint8_t, 4> PSL_NAT_KEEPALIVE = {0xCC, 0xAA, 0xAB, 0xAB};
constexpr size_t PSL_UID_LENGTH = 20;
constexpr size_t PSL_DEVICE_NAME_LENGTH = 129;
constexpr size_t PSL_WAN_LIST_SIZE = 8;

// ---------------------------------------------------------------------------------------------
// Plain values carried in packets

using RandomId = std::array<uint8_t, 8>;

// The 16-bit short form of a client random ID: XOR of its four little-endian u16 words.
uint16_t psl_short_id(const RandomId& id);

// An IPv4 socket address; ip in host order (192.168.1.2 is 0xC0A80102).
struct Ipv4Address {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const Ipv4Address&) const = default;
};

// Where a received packet came from: a UDP address, or the kit's TCP connection to a P2P server (the
// server's address then).
struct PslSource {
  Ipv4Address address;
  bool over_tcp = false;
  bool operator==(const PslSource&) const = default;
};

std::string ipv4_text(uint32_t ip);  // "192.168.1.2"
// True for 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8.
bool ipv4_is_private(uint32_t ip);

// The 16-byte wire form: u16 family (2, little-endian), u16 port big-endian, 4 address bytes, 8 zero bytes.
void psl_encode_address(const Ipv4Address& addr, uint8_t* out16);
Ipv4Address psl_decode_address(const uint8_t* in16);

// ---------------------------------------------------------------------------------------------
// Header

struct PslHeader {
  uint8_t flags = PSL_FLAG_SENDER;
  uint16_t length = 0;  // payload bytes after the header
  uint16_t sequence = 0;
  uint16_t type = 0;
  uint8_t direction = 0;
  uint8_t direction_flags = 0;
  uint16_t session_id = 0;  // short ID (P2P, LAN) or relay session ID (relay)
  uint8_t channel = 0;
  bool operator==(const PslHeader&) const = default;
};

void psl_encode_header(const PslHeader& header, uint8_t* out16);
// False unless the bytes start with 0x0204 and 20.
bool psl_decode_header(std::span<const uint8_t> bytes, PslHeader& header);

// ---------------------------------------------------------------------------------------------
// Scrambler. Complete 16-byte blocks: rotate the four words, XOR them with fixed words, move bytes
// between them; the remaining bytes: XOR with a fixed string, then a fixed permutation.

void psl_scramble(std::span<uint8_t> bytes);
void psl_unscramble(std::span<uint8_t> bytes);

// Scrambles a complete packet in place before it is sent: all of it, or its first 64 bytes when the
// header's flag bit 0 is set.
void psl_scramble_packet(std::span<uint8_t> packet);
// Unscrambles a received packet in place: the header first, then as much of the payload as the header's
// mode says. Returns the packet's size (16 + payload length), or -1 when it is no PSL packet or is
// shorter than its header claims (the bytes are then unspecified).
int psl_unscramble_packet(std::span<uint8_t> packet);

// ---------------------------------------------------------------------------------------------
// Whole packets

struct PslPacket {
  PslHeader header;
  std::vector<uint8_t> payload;
};

// A packet unscrambled where it was received: the payload points into the datagram's own buffer and is
// valid as long as that buffer is.
struct PslPacketView {
  PslHeader header;
  std::span<const uint8_t> payload;
};

// Header plus payload, scrambled, ready to send. header.length is set from the payload.
std::vector<uint8_t> psl_build_packet(PslHeader header, std::span<const uint8_t> payload);
// The size (16 + payload length) of a packet whose first 16 bytes, still scrambled, are given; -1 when they
// are no PSL header. A TCP reader takes one record at a time with it.
int psl_packet_size_from_header(const uint8_t* scrambled16);
// Unscrambles a received datagram (or TCP record) and splits it. Bytes after the payload are ignored.
bool psl_parse_packet(std::span<const uint8_t> datagram, PslPacket& packet);
// The same without a copy: the payload's scrambled part is unscrambled in the datagram itself (the header
// bytes stay as received), so a receive loop that owns its buffer hands the payload on where it lies.
bool psl_parse_packet_in_place(std::span<uint8_t> datagram, PslPacketView& packet);

// ---------------------------------------------------------------------------------------------
// TCP records to a P2P server or relay

// A TCP connection to a P2P server (the device's login and relay path in TCP mode) carries records: a
// u16 little-endian length, then one scrambled PSL packet of exactly that many bytes.
constexpr size_t PSL_TCP_LENGTH_SIZE = 2;
constexpr size_t PSL_TCP_MAX_RECORD = 2048;  // a longer length means the stream is broken

// The record of one packet (as psl_build_packet made it; empty when it is longer than a record may be).
std::vector<uint8_t> psl_tcp_record(std::span<const uint8_t> packet);

// Cuts a TCP byte stream into the packets of its records.
class PslTcpReader {
 public:
  // Appends received bytes and moves every complete record's packet to `packets`. False once a length
  // below the header size or above PSL_TCP_MAX_RECORD was read: the connection is to be dropped.
  bool feed(std::span<const uint8_t> bytes, std::vector<std::vector<uint8_t>>& packets);
  void reset() {
    pending_.clear();
    broken_ = false;
  }

 private:
  std::vector<uint8_t> pending_;
  bool broken_ = false;
};

// ---------------------------------------------------------------------------------------------
// Session message payloads

enum class PslSessionMessage { none, data, close, alive };
// What an established-session packet type means (sent or received form, P2P or relay).
PslSessionMessage psl_session_message(uint16_t type);
bool psl_is_relay_type(uint16_t type);

// Data payload: optional extension (u32 12, 8-byte random ID), then the data.
std::vector<uint8_t> psl_encode_data_payload(const std::optional<RandomId>& id, std::span<const uint8_t> data);
// The same as psl_build_packet(header, psl_encode_data_payload(id, data)), built in `out` (replacing what
// it held; a buffer kept by the caller is reused without a new allocation).
void psl_build_data_packet(PslHeader header, const std::optional<RandomId>& id, std::span<const uint8_t> data,
                           std::vector<uint8_t>& out);
// The same datagram appended to `out` after what it holds (datagrams sent together are built back to back).
void psl_append_data_packet(PslHeader header, const std::optional<RandomId>& id, std::span<const uint8_t> data,
                            std::vector<uint8_t>& out);
struct PslDataPayload {
  std::optional<RandomId> random_id;
  std::span<const uint8_t> data;
};
// False when flag bit 3 is set but the extension is missing or malformed.
bool psl_decode_data_payload(uint8_t flags, std::span<const uint8_t> payload, PslDataPayload& out);

// Keep-alive and close payload: the 8-byte random ID when flag bit 3 is set, else nothing.
std::optional<RandomId> psl_decode_id_payload(uint8_t flags, std::span<const uint8_t> payload);

// Reliable sub-header: 12 bytes for peers of protocol version 10 or less, 16 for newer peers.
struct PslReliableHeader {
  uint32_t number = 0;
  RandomId random_id{};  // the short form carries only its first half
  bool is_ack = false;
  bool long_form = true;
};
constexpr size_t PSL_RELIABLE_SHORT_HEADER = 12;
constexpr size_t PSL_RELIABLE_LONG_HEADER = 16;
std::vector<uint8_t> psl_encode_reliable(const PslReliableHeader& header, std::span<const uint8_t> message);
// long_form comes from flag bit 3 of the packet. False when the payload is shorter than the sub-header.
bool psl_decode_reliable(std::span<const uint8_t> payload, bool long_form, PslReliableHeader& header,
                         std::span<const uint8_t>& message);

// ---------------------------------------------------------------------------------------------
// LAN search (0x0601, 0x0603) and its reply (0x0602)

enum PslSearchSubType : uint32_t { PSL_SEARCH = 0, PSL_CONNECT_REQUEST = 1, PSL_CONNECT_CONFIRM = 2 };

struct PslLanSearch {
  std::string target_uid;
  std::string client_uid;  // bytes 20..39
  RandomId random_id{};
  uint32_t sub_type = PSL_SEARCH;
  uint32_t protocol_version = 10;  // read from byte 52 when present
  uint32_t channel = 0;            // read from byte 56 when present
};
constexpr size_t PSL_LAN_SEARCH_MIN = 52;
constexpr size_t PSL_LAN_SEARCH_FULL = 60;
std::vector<uint8_t> psl_encode_lan_search(const PslLanSearch& search);
bool psl_decode_lan_search(std::span<const uint8_t> payload, PslLanSearch& out);

enum PslSearchStatus : uint32_t { PSL_SEARCH_ANSWER = 0, PSL_CONNECT_ACCEPTED = 1, PSL_CONNECT_REFUSED = 3 };

struct PslSearchReply {
  std::string uid;
  std::string device_name;
  uint32_t kit_version = PSL_KIT_VERSION;
  RandomId random_id{};
  uint32_t status = PSL_SEARCH_ANSWER;
};
constexpr size_t PSL_SEARCH_REPLY_SIZE = 184;
constexpr size_t PSL_SEARCH_REPLY_OLD_SIZE = 172;  // answer to requests shorter than 52 bytes
std::vector<uint8_t> psl_encode_search_reply(const PslSearchReply& reply, bool old_form = false);
bool psl_decode_search_reply(std::span<const uint8_t> payload, PslSearchReply& out);

// ---------------------------------------------------------------------------------------------
// Login (0x0105), login reply (0x0102, 0x0106), hello (0x8003) and hello reply (0x0A02, 0x0A03)

struct PslLogin {
  std::string uid;
  Ipv4Address local_address;
  uint32_t nat_type = 0;
  uint32_t kit_version = PSL_KIT_VERSION;
  std::array<Ipv4Address, PSL_WAN_LIST_SIZE> wan{};
  std::array<uint32_t, PSL_WAN_LIST_SIZE> wan_flags{};
  uint32_t serial = 0;
  uint16_t instance_id = 0;
  uint16_t period_s = 0;
};
constexpr size_t PSL_LOGIN_SIZE = 272;
std::vector<uint8_t> psl_encode_login(const PslLogin& login);
bool psl_decode_login(std::span<const uint8_t> payload, PslLogin& out);

struct PslLoginReply {
  std::string uid;
  Ipv4Address wan;
  bool has_flags = false;  // a 0x0106 reply of 272 bytes or more
  bool sleep = false;
  bool banned = false;
};
std::vector<uint8_t> psl_encode_login_reply(const PslLoginReply& reply);
bool psl_decode_login_reply(uint16_t type, std::span<const uint8_t> payload, PslLoginReply& out);

struct PslHello {
  uint32_t serial = 0;
  uint16_t instance_id = 0;
};
constexpr size_t PSL_HELLO_SIZE = 8;
std::vector<uint8_t> psl_encode_hello(const PslHello& hello);
bool psl_decode_hello(std::span<const uint8_t> payload, PslHello& out);
// Hello reply 0x0A02: the WAN address at 0.
std::vector<uint8_t> psl_encode_hello_reply(const Ipv4Address& wan);
bool psl_decode_hello_reply(std::span<const uint8_t> payload, Ipv4Address& wan);

// ---------------------------------------------------------------------------------------------
// Query device (0x1007) and its replies (0x1008; older forms 0x000C and 0x1005)

constexpr size_t PSL_QUERY_DEVICE_SIZE = 38;
std::vector<uint8_t> psl_encode_query_device(const std::string& uid);
bool psl_decode_query_device(std::span<const uint8_t> payload, std::string& uid);

struct PslVpg {
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t group = 0;
  bool operator==(const PslVpg&) const = default;
};

struct PslQueryReply {
  std::string uid;
  Ipv4Address wan;
  bool has_vpg = false;
  PslVpg vpg;
  bool has_servers = false;  // item 2 present
  std::vector<Ipv4Address> servers;
  bool has_features = false;
  uint32_t features = 0;
};
constexpr size_t PSL_QUERY_REPLY_MAX_SERVERS = 16;
std::vector<uint8_t> psl_encode_query_reply(const PslQueryReply& reply);
std::vector<uint8_t> psl_encode_query_reply_old(const PslQueryReply& reply);
// Decodes any of the three forms, by type. Items cut short by the end of the payload end the list.
bool psl_decode_query_reply(uint16_t type, std::span<const uint8_t> payload, PslQueryReply& out);

// ---------------------------------------------------------------------------------------------
// Direct setup: connection request (0x0103), punch (0x0301), knock (0x0401) and knock replies

struct PslConnectRequest {
  std::string target_uid;
  std::string client_uid;
  RandomId random_id{};
  uint32_t protocol_version = 0;
  Ipv4Address client_address;
};
constexpr size_t PSL_CONNECT_REQUEST_SIZE = 68;
std::vector<uint8_t> psl_encode_connect_request(const PslConnectRequest& request);
bool psl_decode_connect_request(std::span<const uint8_t> payload, PslConnectRequest& out);

struct PslPunchTo {
  std::string target_uid;
  std::string client_uid;
  RandomId random_id{};
  uint32_t protocol_version = 0;
  std::vector<Ipv4Address> candidates;  // at least one
};
constexpr size_t PSL_PUNCH_MAX_CANDIDATES = 8;
std::vector<uint8_t> psl_encode_punch_to(const PslPunchTo& punch);
bool psl_decode_punch_to(std::span<const uint8_t> payload, PslPunchTo& out);

struct PslKnock {
  std::string target_uid;
  uint32_t short_id = 0;              // 24-byte form
  std::optional<RandomId> random_id;  // 28-byte form (peers of version 10 or more)
};
std::vector<uint8_t> psl_encode_knock(const PslKnock& knock);
bool psl_decode_knock(std::span<const uint8_t> payload, PslKnock& out);

// MSG_P2P_KNOCK_R and MSG_P2P_KNOCK_RR.
struct PslKnockReply {
  std::string target_uid;
  std::string sender_uid;
  RandomId random_id{};
  uint32_t protocol_version = 0;
  uint32_t channel = 0;
};
constexpr size_t PSL_KNOCK_REPLY_SIZE = 56;
std::vector<uint8_t> psl_encode_knock_reply(const PslKnockReply& reply);
bool psl_decode_knock_reply(std::span<const uint8_t> payload, PslKnockReply& out);

// A client's request to a P2P server (0x0201) has the connection request's layout: the target device's UID,
// the client's UID, random ID and protocol version, and the client's local address.
// The server's answer when it cannot reach the device (0x0202).
struct PslRequestAck {
  std::string uid;  // the device asked for
  RandomId random_id{};
  uint32_t status = 0;  // PSL_REQUEST_DEVICE_OFFLINE
};
constexpr uint32_t PSL_REQUEST_DEVICE_OFFLINE = 1;
constexpr size_t PSL_REQUEST_ACK_SIZE = 32;
std::vector<uint8_t> psl_encode_request_ack(const PslRequestAck& ack);
bool psl_decode_request_ack(std::span<const uint8_t> payload, PslRequestAck& out);

// ---------------------------------------------------------------------------------------------
// Relay setup: request (0x0207), request reply (0x0208), session established (0x0303)

struct PslRelayRequest {
  std::string uid;
  RandomId random_id{};
  uint32_t protocol_version = PSL_PROTOCOL_VERSION;
};
constexpr size_t PSL_RELAY_REQUEST_SIZE = 32;
std::vector<uint8_t> psl_encode_relay_request(const PslRelayRequest& request);
bool psl_decode_relay_request(std::span<const uint8_t> payload, PslRelayRequest& out);

struct PslRelayReply {
  std::string uid;
  RandomId random_id{};
  uint16_t relay_session_id = 0;
  Ipv4Address relay_address;
};
constexpr size_t PSL_RELAY_REPLY_SIZE = 48;
std::vector<uint8_t> psl_encode_relay_reply(const PslRelayReply& reply);
bool psl_decode_relay_reply(std::span<const uint8_t> payload, PslRelayReply& out);

struct PslRelayEstablished {
  std::string device_uid;
  std::string client_uid;
  RandomId random_id{};
  uint32_t protocol_version = 0;
  uint16_t relay_session_id = 0;
  uint16_t channel = 0;
  Ipv4Address client_wan;
  Ipv4Address relay_address;
};
constexpr size_t PSL_RELAY_ESTABLISHED_SIZE = 88;  // the device takes payloads longer than 79 bytes
std::vector<uint8_t> psl_encode_relay_established(const PslRelayEstablished& message);
bool psl_decode_relay_established(std::span<const uint8_t> payload, PslRelayEstablished& out);

// ---------------------------------------------------------------------------------------------
// Capability query (0x0802) and reply (0x0803)

constexpr uint32_t PSL_CAP_RELIABLE = 0x01;
constexpr uint32_t PSL_CAP_RANDOM_ID = 0x02;

struct PslCapability {
  std::string uid;
  RandomId random_id{};
  uint32_t kit_version = PSL_KIT_VERSION;
  uint32_t protocol_version = PSL_PROTOCOL_VERSION;
  uint32_t capabilities = PSL_CAP_RELIABLE | PSL_CAP_RANDOM_ID;
};
constexpr size_t PSL_CAPABILITY_QUERY_SIZE = 28;
constexpr size_t PSL_CAPABILITY_REPLY_SIZE = 40;
std::vector<uint8_t> psl_encode_capability_query(const PslCapability& query);
bool psl_decode_capability_query(std::span<const uint8_t> payload, PslCapability& out);
std::vector<uint8_t> psl_encode_capability_reply(const PslCapability& reply);
bool psl_decode_capability_reply(std::span<const uint8_t> payload, PslCapability& out);

// ---------------------------------------------------------------------------------------------
// Text helpers

// The fixed-width UID field: up to 20 characters, NUL-padded, not terminated.
void psl_put_text(uint8_t* out, size_t width, const std::string& text);
// Reads a fixed-width text field up to its first NUL.
std::string psl_get_text(const uint8_t* in, size_t width);

}  // namespace p2p
