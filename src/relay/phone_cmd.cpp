/*
 * Decodes the phone's JSON commands and builds some of the answers. cmd_decode reads "action" and
 * "data", which may be an inline value or a string holding JSON, and maps the action to a
 * PhoneCmd. It drops channel-only commands from SIDs that are not channels, then fills in the
 * fields each kind needs. The member helpers accept loosely typed values, and malformed JSON makes
 * every lookup fail instead of throwing.
 */
#include "relay/phone_cmd.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "relay/ports.h"

namespace relay {
namespace {

using Json = nlohmann::ordered_json;

// A command text parsed as JSON; C senders may end it with a terminator, which ends the text.
Json parse_json(std::string_view text) {
  // Everything from the first NUL onward is ignored.
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  // With exceptions off, bad JSON yields a discarded value, which is not an object, so every
  // member lookup on it fails.
  return Json::parse(text, nullptr, false);
}

// A member given as a JSON number or as text that starts with one ("7", "7 ").
bool number_member(const Json& object, const char* key, int64_t& value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_integer()) {
    value = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    value = int64_t(it->get<uint64_t>());
    return true;
  }
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // Converting an out-of-range double to an integer is undefined, hence the check; 7.9 becomes
    // 7.
    if (!(d > -9.0e18 && d < 9.0e18)) return false;  // also NaN
    value = int64_t(d);
    return true;
  }
  if (!it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  // Only the error code is checked, so trailing text after the digits is accepted. A leading '+'
  // or space, or an overflow, fails.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc();
}

bool text_member(const Json& object, const char* key, std::string& value) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  value = it->get<std::string>();
  return true;
}

PhoneCmd kind_of(const std::string& action) {
  if (action == "add_video") return PhoneCmd::add_video;
  if (action == "heartbeat") return PhoneCmd::heartbeat;
  if (action == "AppCmd") return PhoneCmd::app_cmd;
  if (action == "AddRtsp") return PhoneCmd::add_rtsp;
  if (action == "AddTcpRtsp") return PhoneCmd::add_tcp_rtsp;
  if (action == "DelRtsp") return PhoneCmd::del_rtsp;
  if (action == "DelTcpRtsp") return PhoneCmd::del_tcp_rtsp;
  if (action == "RtspClose") return PhoneCmd::rtsp_close;
  if (action == "videortcp") return PhoneCmd::videortcp;
  if (action == "p2pdisconnect") return PhoneCmd::p2pdisconnect;
  // Matching is case-sensitive; any other action is ignored, not an error.
  return PhoneCmd::ignored;
}

bool is_rtsp_cmd(PhoneCmd kind) {
  return kind == PhoneCmd::add_rtsp || kind == PhoneCmd::add_tcp_rtsp || kind == PhoneCmd::del_rtsp ||
         kind == PhoneCmd::del_tcp_rtsp;
}

}  // namespace

int cmd_decode(int sid, std::string_view text, DecodedCmd& out) {
  out = DecodedCmd{};
  const Json doc = parse_json(text);
  if (!text_member(doc, "action", out.action)) return -1;

  Json data;
  auto it = doc.find("data");
  if (it != doc.end()) {
    if (it->is_string()) {
      out.data = it->get<std::string>();
      // A data string that is not JSON leaves data discarded, so the member reads below fail.
      data = parse_json(out.data);
    } else {
      out.data = it->dump();
      data = *it;
    }
  }

  out.kind = kind_of(out.action);
  const bool channel_only =
      out.kind == PhoneCmd::heartbeat || out.kind == PhoneCmd::videortcp || out.kind == PhoneCmd::p2pdisconnect;
  // Returns 0, not -1: the command is valid, only the sender is not a channel.
  if (channel_only && !is_channel(sid)) {
    out.kind = PhoneCmd::ignored;
    return 0;
  }

  if (out.kind == PhoneCmd::heartbeat) {
    // The id is optional; without it the answer echoes an empty id.
    text_member(data, "id", out.id);
  } else if (out.kind == PhoneCmd::videortcp) {
    int64_t seqno = 0, timestamp = 0;
    if (!number_member(data, "seqno", seqno) || !number_member(data, "timestamp", timestamp)) return -1;
    // Only the low bits are kept: seqno 65537 becomes 1.
    out.seqno = uint16_t(seqno);
    out.timestamp = uint32_t(timestamp);
  } else if (is_rtsp_cmd(out.kind)) {
    int64_t rtsp_sid = -1;
    // An RTSP command naming no valid channel fails the whole decode.
    if (!number_member(data, "sid", rtsp_sid) || rtsp_sid < 0 || rtsp_sid >= kChannelCount) return -1;
    out.rtsp_sid = int(rtsp_sid);
  }
  return 0;
}

std::string heartbeat_answer(std::string_view id, int sid, bool door_open) {
  // doorstat prints as "04" when open and "00" otherwise; the SID is sent as text.
  return fmt::sprintf("{\"action\":\"heartbeat\",\"data\":{\"id\":\"%s\",\"sid\":\"%d\",\"doorstat\":\"%02X\"}}",
                      base::json_escape(id), sid, door_open ? 4 : 0);
}

bool app_cmd_opens_door(std::string_view text, std::string_view manager_ip) {
  const Json doc = parse_json(text);
  std::string action;
  if (!text_member(doc, "action", action)) return false;
  // An openDoor request counts only when a manager address is known.
  return action == "openDoor" && !manager_ip.empty();
}

}  // namespace relay
