// libFuzzer target: the bytes a hostile phone sends on a tunnel session's reliable channel, read as the
// gateway reads them: the session-open request by its own length, then messages whose open addresses and
// probes are parsed. Every value parsed is checked against its bytes and written back the same; the open
// request's auth data stays within what arrived and 992 bytes. Also the raw bytes as an open reply and as
// a direct-TCP probe token.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tunnel/tunnel_wire.h"

namespace {

using tunnel::Bytes;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void check_open_request(std::span<const uint8_t> request) {
  const std::optional<tunnel::OpenRequest> open = tunnel::parse_open_request(request);
  check(open.has_value() == (request.size() >= 12 && request[0] == tunnel::TUNNEL_MSG_SESSION_OPEN));
  if (!open) return;
  check(open->auth.size() <= tunnel::kAuthDataMax && open->auth.size() <= request.size() - 12);
  check(same(open->auth, request.subspan(12, open->auth.size())));
  const Bytes again = tunnel::encode_open_request(open->version, open->auth);
  check(again.size() <= tunnel::kOpenRequestMax);
  const std::optional<tunnel::OpenRequest> back = tunnel::parse_open_request(again);
  check(back && back->version == open->version && back->auth == open->auth);
}

void check_open_address(std::span<const uint8_t> payload) {
  const std::optional<tunnel::OpenAddress> address = tunnel::parse_open_address(payload);
  check(address.has_value() == (payload.size() >= 8));
  if (!address) return;
  check(tunnel::is_loopback(address->ip) == (payload[4] == 127));
  check(tunnel::ip_text(address->ip).size() <= 15);
  const Bytes again = tunnel::encode_open_address(*address);
  check(again.size() == tunnel::kOpenAddressSize && same(std::span(again).subspan(2, 6), payload.subspan(2, 6)));
  const std::optional<tunnel::OpenAddress> back = tunnel::parse_open_address(again);
  check(back && back->ip == address->ip && back->port == address->port);
}

void check_probe(std::span<const uint8_t> payload) {
  const std::optional<tunnel::ProbeMessage> probe = tunnel::parse_probe(payload);
  check(probe.has_value() == (payload.size() >= tunnel::kProbeSize));
  if (!probe) return;
  check(same(tunnel::encode_probe(*probe), payload.first(tunnel::kProbeSize)));
  // The phone later sends the answer on a direct connection; it is known by that value.
  const uint32_t answer = tunnel::probe_answer(probe->value);
  const auto reply = tunnel::probe_token_reply(probe->value);
  check(tunnel::parse_probe_token(reply) == answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> stream(data, size);

  // Raw bytes as an open reply and as what a direct-TCP connection sends.
  if (const auto reply = tunnel::parse_open_reply(stream)) {
    const auto back = tunnel::parse_open_reply(tunnel::encode_open_reply(reply->accepted, reply->result));
    check(back && back->accepted == reply->accepted && back->result == reply->result);
  }
  const std::optional<uint32_t> token = tunnel::parse_probe_token(stream);
  check(token.has_value() == (size == tunnel::kProbeTokenSize));

  // The session-open request, read by its own length.
  if (stream.size() < tunnel::kTunnelHeaderSize) return 0;
  const tunnel::TunnelHeader open_header = tunnel::decode_tunnel_header(stream.data());
  const tunnel::OpenRequestRead sizes = tunnel::open_request_read(open_header);
  check(sizes.kept + sizes.dropped == open_header.length);
  check(tunnel::kTunnelHeaderSize + sizes.kept <= tunnel::kOpenRequestMax);
  const size_t request_size = std::min(stream.size(), tunnel::kTunnelHeaderSize + sizes.kept);
  check_open_request(stream.first(request_size));
  if (stream.size() < tunnel::kTunnelHeaderSize + open_header.length) return 0;
  stream = stream.subspan(tunnel::kTunnelHeaderSize + open_header.length);

  // The messages after it, each parsed as its type says.
  while (stream.size() >= tunnel::kTunnelHeaderSize) {
    const tunnel::TunnelHeader header = tunnel::decode_tunnel_header(stream.data());
    if (stream.size() < tunnel::kTunnelHeaderSize + header.length) break;
    const std::span<const uint8_t> body = stream.subspan(tunnel::kTunnelHeaderSize, header.length);
    if (header.type == tunnel::TUNNEL_MSG_OPEN) check_open_address(body);
    if (header.type == tunnel::TUNNEL_MSG_PROBE) check_probe(body);
    const Bytes again = tunnel::tunnel_message(header.type, header.index, body);
    check(same(again, stream.first(tunnel::kTunnelHeaderSize + header.length)));
    stream = stream.subspan(tunnel::kTunnelHeaderSize + header.length);
  }
  return 0;
}
