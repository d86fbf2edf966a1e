// The tunnel's messages on a session's reliable channel: the 4-byte header, the open handshake, the
// connection-open address and the direct-TCP probe. Pure functions: bytes in, values out.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tunnel {

using Bytes = std::vector<uint8_t>;

// Message types on the reliable channel.
enum TunnelMessageType : uint8_t {
  TUNNEL_MSG_OPEN = 1,      // phone to gateway: open a TCP connection for this index
  TUNNEL_MSG_DATA = 2,      // data for the connection
  TUNNEL_MSG_FINISHED = 3,  // the sender reached end of stream (half close)
  TUNNEL_MSG_CLOSE = 4,     // close the connection; also the answer to a failed open
  TUNNEL_MSG_PAUSE = 5,     // stop reading this connection's local socket
  TUNNEL_MSG_RESUME = 6,
  TUNNEL_MSG_ONE_MORE = 7,      // let one more chunk through, then stop (also the session-open request)
  TUNNEL_MSG_ACCEPTED = 8,      // session-open reply: accepted
  TUNNEL_MSG_REJECTED = 9,      // session-open reply: rejected
  TUNNEL_MSG_PROBE = 10,        // direct-TCP probe request
  TUNNEL_MSG_PROBE_REPLY = 11,  // direct-TCP probe reply
};
inline constexpr uint8_t TUNNEL_MSG_SESSION_OPEN = 7;

// Error codes of the tunnel API.
enum TunnelError : int {
  TUNNEL_ER_NOT_INITIALIZED = -30000,
  TUNNEL_ER_BIND_ACCEPT_SOCKET = -30002,
  TUNNEL_ER_THREAD = -30004,
  TUNNEL_ER_DISCONNECTED = -30006,
  TUNNEL_ER_ALREADY_INITIALIZED = -30007,
  TUNNEL_ER_SESSION_NOT_ACTIVE = -30010,
  TUNNEL_ER_INVALID_UID = -30011,
  TUNNEL_ER_NOT_RUNNING = -30020,
  TUNNEL_ER_INVALID_ARG = -30021,
  TUNNEL_ER_SOCKET = -30022,
};

inline constexpr uint32_t kTunnelVersion = 0x03010513;
inline constexpr size_t kTunnelHeaderSize = 4;
inline constexpr size_t kTunnelConnections = 256;
inline constexpr size_t kTunnelMaxData = 8192;   // data bytes of one message (a longer local read is cut)
inline constexpr size_t kOpenRequestMax = 1004;  // the open request read: header, 8 bytes, 992 auth bytes
inline constexpr size_t kAuthDataMax = 992;
inline constexpr size_t kOpenAddressSize = 16;  // socket-address payload of an open message
inline constexpr size_t kProbeSize = 8;

struct TunnelHeader {
  uint8_t type = 0;
  uint8_t index = 0;
  uint16_t length = 0;  // payload bytes after the header
};

// The 4-byte header: type, index, little-endian payload length.
void encode_tunnel_header(const TunnelHeader& header, uint8_t out[kTunnelHeaderSize]);
TunnelHeader decode_tunnel_header(const uint8_t in[kTunnelHeaderSize]);
// A whole message: header and payload (payload at most 65,535 bytes).
Bytes tunnel_message(uint8_t type, uint8_t index, std::span<const uint8_t> payload = {});
// Bytes read from a local socket as data messages (type 2) for one connection, each carrying at most
// kTunnelMaxData bytes, written into `out` (replacing what it held).
void encode_data_messages(uint8_t index, std::span<const uint8_t> data, Bytes& out);
// A data frame: a socket is read straight into message form, so its bytes are not copied again. Each
// data slot of kTunnelMaxData bytes follows room for its header. data_frame_size is the frame size for
// `data_bytes` of data; data_slot_offset where slot k's data starts; seal_data_frame writes the headers
// of the messages that carry the first `got` data bytes and returns the length of those messages.
size_t data_frame_size(size_t data_bytes);
size_t data_slot_offset(size_t slot);
size_t seal_data_frame(uint8_t index, size_t got, uint8_t* frame);
// The slots of a frame for a read of up to `want` bytes (replacing what `slots` held), for readv/recvmsg.
void data_frame_slots(uint8_t* frame, size_t want, std::vector<iovec>& slots);

// The phone's session-open request (type 7): its kit version and auth data.
struct OpenRequest {
  uint32_t version = 0;
  Bytes auth;  // at most 992 bytes; bytes beyond what arrived are not invented
};
Bytes encode_open_request(uint32_t version, std::span<const uint8_t> auth);
// nullopt unless the bytes begin with type 7 and hold the 12-byte head; the auth data is cut to what
// arrived and to 992 bytes.
std::optional<OpenRequest> parse_open_request(std::span<const uint8_t> bytes);
// How the open request is read after its header: the payload bytes kept (at most 1,000, so header and
// payload fit kOpenRequestMax) and those read and dropped, so that the next message starts in place.
struct OpenRequestRead {
  size_t kept = 0;
  size_t dropped = 0;
};
OpenRequestRead open_request_read(const TunnelHeader& header);

// The open reply: type 8 (accepted) or 9 (rejected), payload the callback's result as a little-endian i32.
Bytes encode_open_reply(bool accepted, int32_t result);
struct OpenReply {
  bool accepted = false;
  int32_t result = 0;
};
std::optional<OpenReply> parse_open_reply(std::span<const uint8_t> bytes);

// The IPv4 address of an open message: family (ignored), big-endian port, 4 address bytes, 8 zero bytes.
struct OpenAddress {
  uint32_t ip = 0;  // host order: 127.0.0.1 is 0x7F000001
  uint16_t port = 0;
};
Bytes encode_open_address(const OpenAddress& address);
std::optional<OpenAddress> parse_open_address(std::span<const uint8_t> payload);
// 127.0.0.0/8: the only addresses a phone may ask the gateway to connect to.
bool is_loopback(uint32_t ip);
std::string ip_text(uint32_t ip);

// Direct-TCP probe request (type 10): token, then two u16 values that must be equal for an answer;
// reply (type 11): the answer, 0, the accept port. All little-endian.
struct ProbeMessage {
  uint32_t value = 0;
  uint16_t a = 0;
  uint16_t b = 0;
};
Bytes encode_probe(const ProbeMessage& probe);
std::optional<ProbeMessage> parse_probe(std::span<const uint8_t> payload);

// The probe rule both sides share: a token at or above the threshold loses the subtrahend, a token below
// it gains the floor value.
inline constexpr uint32_t kProbeThreshold = 0x40000000;
inline constexpr uint32_t kProbeSubtrahend = 0x2F1D3C5B;
inline constexpr uint32_t kProbeFloor = 0x13572468;
uint32_t probe_answer(uint32_t token);

// What a direct-TCP connection sends: the token as 4 little-endian bytes (nullopt for any other count),
// and the answer it gets back in the same form.
inline constexpr size_t kProbeTokenSize = 4;
std::optional<uint32_t> parse_probe_token(std::span<const uint8_t> bytes);
std::array<uint8_t, kProbeTokenSize> probe_token_reply(uint32_t token);

}  // namespace tunnel
