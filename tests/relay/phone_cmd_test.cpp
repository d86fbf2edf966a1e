// Phone JSON commands: what each action asks for, the SID rules, members given as numbers or text,
// the heartbeat answer and the app's door command.
#include "relay/phone_cmd.h"

#include <gtest/gtest.h>

namespace relay {
namespace {

// One decoding row holds the SID the text arrived on, the JSON text, the expected return (0 or -1)
// and the kind cmd_decode must set even when it fails.
struct Case {
  const char* name;
  int sid;
  std::string text;
  int result;
  PhoneCmd kind;
};

// Heartbeats are ignored on kInternalCmdSid, and p2pdisconnect is taken from SID 7 but ignored
// from SID 8. RTSP commands need a data sid given as text: 0, 1, 3 and 7 pass, but 8 fails. An
// unknown action returns 0 as ignored. A missing or non-text action, or text that is not JSON,
// returns -1. Bytes after a NUL are not read.
TEST(PhoneCmd, DecodeTable) {
  const std::vector<Case> cases = {
      {"heartbeat", 2, R"({"action":"heartbeat","data":{"id":"00000012_1"}})", 0, PhoneCmd::heartbeat},
      {"heartbeat on the internal port is ignored", kInternalCmdSid, R"({"action":"heartbeat","data":{"id":"x"}})", 0,
       PhoneCmd::ignored},
      {"videortcp", 1, R"({"action":"videortcp","data":{"seqno":513,"timestamp":4000000000}})", 0, PhoneCmd::videortcp},
      {"videortcp members as text", 1, R"({"action":"videortcp","data":{"seqno":"7","timestamp":"90000"}})", 0,
       PhoneCmd::videortcp},
      {"videortcp without timestamp", 1, R"({"action":"videortcp","data":{"seqno":7}})", -1, PhoneCmd::videortcp},
      {"p2pdisconnect", 7, R"({"action":"p2pdisconnect","data":{}})", 0, PhoneCmd::p2pdisconnect},
      {"p2pdisconnect from SID 8", 8, R"({"action":"p2pdisconnect","data":{}})", 0, PhoneCmd::ignored},
      {"AddRtsp", kInternalCmdSid, R"({"action":"AddRtsp","data":{"sid":"3"}})", 0, PhoneCmd::add_rtsp},
      {"AddTcpRtsp", kInternalCmdSid, R"({"action":"AddTcpRtsp","data":{"sid":"0"}})", 0, PhoneCmd::add_tcp_rtsp},
      {"DelRtsp", kInternalCmdSid, R"({"action":"DelRtsp","data":{"sid":"7"}})", 0, PhoneCmd::del_rtsp},
      {"DelTcpRtsp", kInternalCmdSid, R"({"action":"DelTcpRtsp","data":{"sid":"1"}})", 0, PhoneCmd::del_tcp_rtsp},
      {"RTSP command for channel 8", kInternalCmdSid, R"({"action":"DelRtsp","data":{"sid":"8"}})", -1,
       PhoneCmd::del_rtsp},
      {"RTSP command without sid", kInternalCmdSid, R"({"action":"AddRtsp","data":{}})", -1, PhoneCmd::add_rtsp},
      {"RtspClose", kInternalCmdSid, R"({"action":"RtspClose"})", 0, PhoneCmd::rtsp_close},
      {"add_video", 0, R"({"action":"add_video","data":""})", 0, PhoneCmd::add_video},
      {"AppCmd", 0, R"({"action":"AppCmd","data":{"action":"openDoor","data":""}})", 0, PhoneCmd::app_cmd},
      {"unknown action", 0, R"({"action":"dance","data":{}})", 0, PhoneCmd::ignored},
      {"no action", 0, R"({"data":{"id":"x"}})", -1, PhoneCmd::ignored},
      {"action that is no text", 0, R"({"action":5})", -1, PhoneCmd::ignored},
      {"not JSON", 0, "heartbeat", -1, PhoneCmd::ignored},
      {"a terminator ends the text", 2, std::string(R"({"action":"heartbeat","data":{"id":"a"}})") + '\0' + "junk", 0,
       PhoneCmd::heartbeat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedCmd cmd;
    // cmd is fresh in each row, so kind shows what this call set. A failing RTSP row still reports
    // its kind.
    EXPECT_EQ(cmd_decode(c.sid, c.text, cmd), c.result);
    EXPECT_EQ(cmd.kind, c.kind);
  }
}

TEST(PhoneCmd, DecodedValues) {
  DecodedCmd cmd;
  ASSERT_EQ(cmd_decode(2, R"({"action":"heartbeat","data":{"id":"00000012_1"}})", cmd), 0);
  EXPECT_EQ(cmd.id, "00000012_1");

  ASSERT_EQ(cmd_decode(1, R"({"action":"videortcp","data":{"seqno":65537,"timestamp":4000000000}})", cmd), 0);
  // seqno 65537 is kept in 16 bits and comes out as 1, while timestamp 4000000000 keeps its full
  // unsigned 32-bit value.
  EXPECT_EQ(cmd.seqno, 1);
  EXPECT_EQ(cmd.timestamp, 4000000000u);

  ASSERT_EQ(cmd_decode(kInternalCmdSid, R"({"action":"AddRtsp","data":{"sid":"3"}})", cmd), 0);
  EXPECT_EQ(cmd.rtsp_sid, 3);

  ASSERT_EQ(cmd_decode(0, R"({"action":"AppCmd","data":{"action":"openDoor","data":""}})", cmd), 0);
  // An AppCmd data object is passed on as its compact JSON text.
  EXPECT_EQ(cmd.data, R"({"action":"openDoor","data":""})");

  ASSERT_EQ(cmd_decode(0, R"({"action":"AppCmd","data":"{\"action\":\"openDoor\"}"})", cmd), 0);
  EXPECT_EQ(cmd.data, R"({"action":"openDoor"})");  // data given as a JSON string: its text
}

TEST(PhoneCmd, HeartbeatAnswer) {
  // doorstat is "04" when the door is open and "00" when it is not, and the sid is given as text.
  EXPECT_EQ(heartbeat_answer("00000012_1", 3, true),
            R"({"action":"heartbeat","data":{"id":"00000012_1","sid":"3","doorstat":"04"}})");
  EXPECT_EQ(heartbeat_answer("x", 0, false), R"({"action":"heartbeat","data":{"id":"x","sid":"0","doorstat":"00"}})");
  // The phone's id is echoed escaped: a quote in it cannot add members to the answer.
  EXPECT_EQ(heartbeat_answer(R"(x","sid":"7)", 0, false),
            R"({"action":"heartbeat","data":{"id":"x\",\"sid\":\"7","sid":"0","doorstat":"00"}})");
}

TEST(PhoneCmd, OpenDoorNeedsTheActionAndAManager) {
  const std::string open = R"({"action":"openDoor","data":""})";
  // The door opens only for the openDoor action with a manager address that is not empty; text
  // that is not JSON fails.
  EXPECT_TRUE(app_cmd_opens_door(open, "192.168.0.200"));
  EXPECT_FALSE(app_cmd_opens_door(open, ""));
  EXPECT_FALSE(app_cmd_opens_door(R"({"action":"closeDoor","data":""})", "192.168.0.200"));
  EXPECT_FALSE(app_cmd_opens_door("openDoor", "192.168.0.200"));
}

}  // namespace
}  // namespace relay
