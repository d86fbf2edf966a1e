// libFuzzer target: a byte stream from a phone's SIP-command connection cut into reads and fed to a
// command queue; every frame taken out is checked against a plain model of the framing rules, its JSON
// commands decoded, and re-framed. Input: byte 0 the channel's SID, byte 1 the read size (0: one read
// of everything), then the stream.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "base/log.h"
#include "relay/phone_cmd.h"
#include "relay/tunnel_frame.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The framing rules written as plainly as possible: a deque of received bytes.
struct ModelQueue {
  std::deque<uint8_t> bytes;

  bool pop(relay::TunnelFrame& frame) {
    if (bytes.size() < 2) return false;
    const size_t total = size_t(bytes[0]) | (size_t(bytes[1]) << 8);
    if (total < 10 || total > 2048) {
      bytes.clear();
      return false;
    }
    if (bytes.size() < total) return false;
    frame.type = bytes[2];
    frame.pad = bytes[3];
    size_t length = total - 10 - (frame.pad == 1 && total > 10 ? 1 : 0);
    frame.payload.assign(bytes.begin() + 10, bytes.begin() + 10 + std::ptrdiff_t(length));
    bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(total));
    return true;
  }
};

void use_frame(int sid, const relay::TunnelFrame& frame) {
  check(frame.payload.size() <= relay::kTunnelPayloadMax);
  const std::vector<uint8_t> again = relay::make_tunnel_frame(frame.type, frame.payload, frame.time);
  relay::TunnelHeader header;
  check(relay::decode_tunnel_header(again, header));
  check(header.length == frame.payload.size() && header.total == again.size() && header.type == frame.type);
  if (frame.type == relay::kTunnelJson) {
    relay::DecodedCmd cmd;
    int r = relay::cmd_decode(sid, frame.payload, cmd);
    check(r == 0 || r == -1);
    if (r == 0 && cmd.kind == relay::PhoneCmd::app_cmd) relay::app_cmd_opens_door(cmd.data, "192.168.0.200");
    if (r == 0 && cmd.kind == relay::PhoneCmd::heartbeat) relay::heartbeat_answer(cmd.id, sid, true);
    if (r == 0 && cmd.rtsp_sid != -1) check(cmd.rtsp_sid >= 0 && cmd.rtsp_sid < 8);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::set_log_sink([](base::LogStream, std::string_view) {}), true);
  (void)quiet;
  if (size < 2) return 0;
  const int sid = data[0] == 255 ? relay::kInternalCmdSid : data[0] % 9;
  const std::span<const uint8_t> stream(data + 2, size - 2);
  const size_t step = data[1] ? data[1] : (stream.empty() ? 1 : stream.size());

  relay::CmdQueue queue;
  ModelQueue model;
  for (size_t pos = 0; pos < stream.size(); pos += step) {
    const std::span<const uint8_t> piece = stream.subspan(pos, std::min(step, stream.size() - pos));
    if (!queue.push(piece)) return 0;  // a reader would have emptied it first; the stream is too long
    model.bytes.insert(model.bytes.end(), piece.begin(), piece.end());
    relay::TunnelFrame frame, expected;
    for (;;) {
      const bool got = queue.pop(frame);
      check(got == model.pop(expected));
      if (!got) break;
      check(frame.type == expected.type && frame.payload == expected.payload);
      use_frame(sid, frame);
    }
    check(queue.used() == model.bytes.size());
  }

  // Raw bytes as a header, and as a command received on the internal port.
  relay::TunnelHeader header;
  relay::decode_tunnel_header(stream, header);
  relay::DecodedCmd cmd;
  relay::cmd_decode(relay::kInternalCmdSid, std::string(stream.begin(), stream.end()), cmd);
  return 0;
}
