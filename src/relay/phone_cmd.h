// JSON commands on a phone's SIP-command connection and on the internal UDP command port: decoding of
// {"action","data"} into what the command asks for, the heartbeat answer and the app's door command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// SID of a command that came from the internal UDP command port.
inline constexpr int kInternalCmdSid = 255;

enum class PhoneCmd {
  ignored,  // an action not handled here, or one whose SID does not name a channel
  add_video,
  heartbeat,
  app_cmd,
  add_rtsp,
  add_tcp_rtsp,
  del_rtsp,
  del_tcp_rtsp,
  rtsp_close,
  videortcp,
  p2pdisconnect,
};

struct DecodedCmd {
  PhoneCmd kind = PhoneCmd::ignored;
  std::string action;      // as received
  std::string data;        // JSON text of the data member (the text itself when it is a JSON string)
  std::string id;          // heartbeat: the phone's id
  int rtsp_sid = -1;       // RTSP commands: the channel named by data's "sid"
  uint16_t seqno = 0;      // videortcp: last RTP sequence number the phone reported
  uint32_t timestamp = 0;  // videortcp: RTP timestamp the phone is playing
};

// Decodes {"action": text, "data": JSON} received on channel sid (kInternalCmdSid for the UDP port).
// "heartbeat", "videortcp" and "p2pdisconnect" apply to SIDs 0..7 only (otherwise ignored).
// 0, or -1: no action, a "videortcp" without seqno or timestamp, or an RTSP command whose "sid" is not
// a channel 0..7.
int cmd_decode(int sid, std::string_view text, DecodedCmd& out);

// The heartbeat answer sent back as a type 0 frame: door state 4 while the door is open, else 0.
std::string heartbeat_answer(std::string_view id, int sid, bool door_open);

// True when an app command text asks to open the door and there is a manager station to ask
// (AppCmd_decode then sends management command 'U' to manager_ip).
bool app_cmd_opens_door(std::string_view text, std::string_view manager_ip);

}  // namespace relay
