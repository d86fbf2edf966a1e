// The relay's call flow without sockets: each row plays the messages of a call into the dispatcher and
// names the actions the last one calls for, as values.
#include "relay/sip_dispatch.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/text.h"
#include "relay/sip_samples.h"
#include "testutil.h"

namespace {

using relay::SipAction;
using relay_test::kDoor;
using relay_test::kGateway;
using relay_test::sip;
using relay_test::with_body;

constexpr const char* kUser = "00000012_1";
constexpr const char* kCallid = "Call-ID: 6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091@192.168.0.10";

// A message of the door station's call as the phone (or the door station) answers it.
std::string answer(std::string_view status, bool with_sdp = false) {
  std::initializer_list<std::string_view> head = {
      status,
      "Via: SIP/2.0/UDP 127.0.0.1:5061;rport;branch=z9hG4bK-524287-1",
      "To: <sip:00000012_1@127.0.0.1:5061>;tag=ph1",
      "From: \"Door\" <sip:door@127.0.0.1:5060>;tag=4fa1",
      kCallid,
      "CSeq: 1 INVITE",
      "Content-Type: application/sdp",
      "User-Agent: PortSIP SDK for Android",
  };
  if (!with_sdp) return sip(head) + "Content-Length: 0\r\n\r\n";
  return with_body(head, {"v=0", "o=- 3 3 IN IP4 127.0.0.1", "s=-", "c=IN IP4 127.0.0.1", "t=0 0",
                          "m=audio 7078 RTP/AVP 0", "m=video 9078 RTP/AVP 99", "a=rtpmap:99 H264/90000"});
}

// A request of the door station's call: from the door station (to the resident at the gateway) or from
// the phone (to the door station, which it sees on loopback).
std::string request(std::string_view method, std::string_view from_host) {
  const bool from_phone = from_host == "127.0.0.1";
  const std::string line = std::string(method) + (from_phone ? " sip:door@127.0.0.1:5060 SIP/2.0"
                                                             : " sip:00000012_1@192.168.0.100:5061 SIP/2.0");
  const std::string via = "Via: SIP/2.0/UDP " + std::string(from_host) + ":5060;rport;branch=z9hG4bK-9";
  const std::string cseq = "CSeq: 2 " + std::string(method);
  return sip({line, via, "To: <sip:00000012_1@192.168.0.100:5061>;tag=ph1",
              "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1", kCallid, cseq, "Content-Length: 0", ""});
}

// One message into the dispatcher: from the LAN device at kDoor (sid < 0) or from the phone of sid.
struct Step {
  int sid;
  std::string text;
  std::string source = kDoor;  // of a LAN message
};

// An action as a line: its kind, where it goes, and the first line of its text.
std::string summary(const SipAction& a) {
  const std::string first = a.text.substr(0, a.text.find("\r\n"));
  switch (a.kind) {
    case SipAction::Kind::send_lan: return "lan " + a.address + ":" + std::to_string(a.port) + " " + first;
    case SipAction::Kind::send_phone: return "phone " + std::to_string(a.sid) + " " + first;
    case SipAction::Kind::alert_resident: return "alert " + a.user;
    case SipAction::Kind::start_call:
      return "start " + std::to_string(a.sid) + " audio " + std::to_string(a.call.audio_port) + " video pt " +
             std::to_string(a.call.video_pt);
    case SipAction::Kind::end_call: return "end " + std::to_string(a.sid);
    case SipAction::Kind::deliver_invite: return "deliver " + a.user;
  }
  return "?";
}

// The tables of one call flow and the dispatcher over them.
struct Flow {
  std::vector<std::string> play(const std::vector<Step>& steps) {
    std::vector<std::string> lines;
    for (const Step& step : steps) {
      const std::vector<SipAction> actions = step.sid < 0 ? dispatcher.lan_message(step.source, step.text, facts)
                                                          : dispatcher.phone_message(step.sid, step.text, facts);
      lines.clear();
      for (const SipAction& a : actions) lines.push_back(summary(a));
    }
    return lines;
  }

  base::FakeClock clock;
  relay::CallList calls{clock};
  relay::ChannelTable channels{clock};
  relay::InviteTable invites{clock, calls, channels};
  relay::SipDispatcher dispatcher{calls, invites, channels};
  const relay::SipFacts facts{kGateway, "192.168.0.200"};
};

TEST(SipDispatch, CallFlows) {
  testutil::LogCapture log;
  const std::string invite = relay_test::door_invite();
  // The same resident called by a second door station.
  std::string second_invite;
  base::str_replace(second_invite, invite, "6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091@192.168.0.10",
                    "0a1b2c3d4e5f60718293a4b5c6d7e8f900@192.168.0.11");
  const std::string trying = "lan 192.168.0.10:5060 SIP/2.0 100 Trying";
  struct Row {
    const char* name;
    bool phone_online;
    std::vector<Step> steps;
    std::vector<std::string> actions;  // of the last step
    size_t held_invites;               // afterwards
  };
  const std::vector<Row> rows = {
      {"LAN INVITE for an offline phone: resident alerted, 100 Trying, INVITE held",
       false,
       {{-1, invite}},
       {"alert 00000012_1", trying},
       1},
      {"LAN INVITE for an online phone: 100 Trying, INVITE held and handed to the phone if it is ready",
       true,
       {{-1, invite}},
       {trying, "deliver 00000012_1"},
       1},
      {"the INVITE again (a retransmission): nothing", false, {{-1, invite}, {-1, invite}}, {}, 1},
      {"a second door station calls the same resident: 100 Trying to it, 486 Busy Here to the first at once",
       false,
       {{-1, invite}, {-1, second_invite, "192.168.0.11"}},
       {"alert 00000012_1", "lan 192.168.0.11:5060 SIP/2.0 100 Trying", "lan 192.168.0.10:5060 SIP/2.0 486 Busy Here"},
       1},
      {"CANCEL of the held call: 200 OK and 487, the INVITE goes",
       false,
       {{-1, invite}, {-1, request("CANCEL", kDoor)}},
       {"lan 192.168.0.10:5060 SIP/2.0 200 OK", "lan 192.168.0.10:5060 SIP/2.0 487 Request terminated"},
       0},
      {"BYE for a call no phone took: 200 OK from the gateway",
       false,
       {{-1, invite}, {-1, request("BYE", kDoor)}},
       {"lan 192.168.0.10:5060 SIP/2.0 200 OK"},
       1},
      {"180 from the phone: forwarded, the INVITE is no longer re-sent",
       true,
       {{-1, invite}, {0, answer("SIP/2.0 180 Ringing")}},
       {"lan 192.168.0.10:5060 SIP/2.0 180 Ringing"},
       1},
      {"200 OK from the phone: the call's media starts, the answer goes to the door station",
       true,
       {{-1, invite}, {0, answer("SIP/2.0 180 Ringing")}, {0, answer("SIP/2.0 200 OK", true)}},
       {"start 0 audio 7078 video pt 99", "lan 192.168.0.10:5060 SIP/2.0 200 OK"},
       1},
      {"BYE from the phone: media stops, the BYE goes to the door station",
       true,
       {{-1, invite}, {0, answer("SIP/2.0 200 OK", true)}, {0, request("BYE", "127.0.0.1")}},
       {"end 0", "lan 192.168.0.10:5060 BYE sip:door@192.168.0.10:5060 SIP/2.0"},
       1},
      {"BYE from the LAN in a call: media stops, the BYE goes to the phone",
       true,
       {{-1, invite}, {0, answer("SIP/2.0 200 OK", true)}, {-1, request("BYE", kDoor)}},
       {"end 0", "phone 0 BYE sip:00000012_1@127.0.0.1:5060 SIP/2.0"},
       1},
      {"the phone calls a LAN device: the INVITE goes to that device",
       true,
       {{0, relay_test::phone_invite()}},
       {"lan 192.168.1.20:5060 INVITE sip:192168001020@192.168.1.20:5060 SIP/2.0"},
       0},
      {"an answer from the phone for a call nobody knows: dropped", true, {{0, answer("SIP/2.0 180 Ringing")}}, {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Flow flow;
    if (row.phone_online) {
      ASSERT_EQ(flow.channels.login(0, kUser), 1);
    }
    EXPECT_EQ(flow.play(row.steps), row.actions);
    EXPECT_EQ(flow.invites.records().size(), row.held_invites);
  }
}

}  // namespace
