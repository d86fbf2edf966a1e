// SIP inspection: INVITE, 200 OK and BYE recognition from either side, target resolution, media fields,
// client kind, and the From, To and Call-ID user parts.
#include "relay/sip_inspect.h"

#include <gtest/gtest.h>

#include <map>

#include "base/text.h"
#include "sip_samples.h"
#include "testutil.h"

namespace relay {
namespace {

using relay_test::door_invite;
using relay_test::phone_invite;
using relay_test::sip;

// The channel table's search over a fixed set of logged-in phones.
PhoneLookup phones(std::map<std::string, int> logged_in) {
  // The lambda captures the map by value, so the returned PhoneLookup keeps its own copy after the
  // argument is gone. A user not in the map yields -1, and the rows below pair that with result -2
  // and channel 255.
  return [logged_in](std::string_view user) {
    auto it = logged_in.find(std::string(user));
    return it == logged_in.end() ? -1 : it->second;
  };
}

// One row of the isINVITE table. `side` is kSideLan or kSidePhone, and `logged_in` feeds the phone
// lookup. The last five fields are what the call must return and leave in `target` and the
// CallEntry; in the rows shown, only phone-side rows expect a non-empty `ip` and a non-zero
// `phone_type`.
struct InviteCase {
  const char* name;
  int side;
  std::string message;
  std::map<std::string, int> logged_in;
  int result;
  std::string target;
  int32_t channel;
  std::string ip;
  int16_t phone_type;
};

TEST(SipInspect, InviteTable) {
  // Worked row: "999000300001" splits into the groups 999, 000, 300 and 001. 999 mod 256 is 231
  // and 300 mod 256 is 44, which gives 231.0.44.1. Twelve characters that are not all digits, or
  // any other user, resolve to the manager address passed last to isINVITE. The lower-case row
  // fails because the message is upper-cased before inspection, so the target "ABC123_1" never
  // matches the lower-case key.
  const std::vector<InviteCase> cases = {
      {"LAN INVITE for a logged-in phone", kSideLan, door_invite(), {{"00000012_1", 3}}, 0, "00000012_1", 3, "", 0},
      {"LAN INVITE for a phone that is not logged in", kSideLan, door_invite(), {}, -2, "00000012_1", 255, "", 0},
      {"devid with lower case is never found",
       kSideLan,
       sip({"INVITE sip:abc123_1@192.168.0.100 SIP/2.0", "Call-ID: x@y", "Content-Type: application/sdp"}),
       {{"abc123_1", 1}},
       -2,
       "ABC123_1",
       255,
       "",
       0},
      {"phone INVITE to a 12-digit user",
       kSidePhone,
       phone_invite("192168001020"),
       {},
       0,
       "192168001020",
       0,
       "192.168.1.20",
       1},
      {"12-digit groups are taken modulo 256",
       kSidePhone,
       phone_invite("999000300001"),
       {},
       0,
       "999000300001",
       0,
       "231.0.44.1",
       1},
      {"phone INVITE to another user goes to the manager",
       kSidePhone,
       phone_invite("00000001_1"),
       {},
       0,
       "00000001_1",
       0,
       "192.168.0.200",
       1},
      {"12 characters that are not digits go to the manager",
       kSidePhone,
       phone_invite("1921680010AB"),
       {},
       0,
       "1921680010AB",
       0,
       "192.168.0.200",
       1},
      {"indoor station client",
       kSidePhone,
       phone_invite("192168000010", "PortSIP SDK for IndoorStation"),
       {},
       0,
       "192168000010",
       0,
       "192.168.0.10",
       2},
      {"INVITE without a session description",
       kSideLan,
       sip({"INVITE sip:00000012_1@192.168.0.100 SIP/2.0", "Call-ID: abc@host", "Content-Length: 0"}),
       {{"00000012_1", 2}},
       -1,
       "00000012_1",
       2,
       "",
       0},
      {"request line without @",
       kSideLan,
       sip({"INVITE sip:00000012_1 SIP/2.0", "Content-Type: application/sdp"}),
       {{"00000012_1", 2}},
       -1,
       "",
       0,
       "",
       0},
      {"a response is no INVITE",
       kSideLan,
       sip({"SIP/2.0 180 Ringing", "CSeq: 1 INVITE", "Content-Type: application/sdp"}),
       {},
       -1,
       "",
       0,
       "",
       0},
  };
  // Each row gets a fresh CallEntry, so any field isINVITE leaves alone keeps its initial value.
  // The zeros and empty strings expected for rejected messages rely on that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallEntry entry;
    std::string first_line, target;
    int r =
        isINVITE(c.side, base::str_toupper(c.message), entry, first_line, target, phones(c.logged_in), "192.168.0.200");
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(entry.channel, c.channel);
    EXPECT_EQ(entry.ip, c.ip);
    EXPECT_EQ(entry.phone_type, c.phone_type);
  }
}

// From a LAN INVITE both m= ports are read, and the video payload type comes out as 96. The
// Call-ID is kept upper-cased and cut to 32 characters, so the sample's longer user part and its
// @host are lost.
TEST(SipInspect, LanInviteMediaAndCallId) {
  CallEntry entry;
  std::string first_line, target;
  ASSERT_EQ(
      isINVITE(kSideLan, base::str_toupper(door_invite()), entry, first_line, target, phones({{"00000012_1", 3}}), ""),
      0);
  EXPECT_EQ(first_line, "INVITE");
  EXPECT_EQ(entry.callid, "6F1C2A9E4B7D8C0E1F2A3B4C5D6E7F80");  // upper case, 32 characters
  EXPECT_EQ(entry.audio_port, 7078);
  EXPECT_EQ(entry.video_port, 9078);
  EXPECT_EQ(entry.video_pt, 96);
  EXPECT_EQ(entry.audio_pt, 0);
}

// On the phone side only the video payload type is taken from the body, and both ports stay 0. A
// null lookup is passed here, and the call still returns 0.
TEST(SipInspect, PhoneInviteTakesPayloadTypeNotPorts) {
  CallEntry entry;
  std::string first_line, target;
  ASSERT_EQ(isINVITE(kSidePhone, base::str_toupper(phone_invite()), entry, first_line, target, nullptr, ""), 0);
  EXPECT_EQ(entry.video_pt, 100);
  EXPECT_EQ(entry.audio_port, 0);
  EXPECT_EQ(entry.video_port, 0);
  EXPECT_EQ(entry.callid, "77AA66BB55CC44DD33EE22FF11009988");
}

// A Call-ID shorter than 32 characters runs to the end of its line, @host included. `first_line`
// and `callid` are filled even though a BYE makes isINVITE return -1.
TEST(SipInspect, ShortCallIdEndsAtItsLine) {
  CallEntry entry;
  std::string first_line, target;
  std::string message = sip({"BYE sip:door@192.168.0.10 SIP/2.0", "Call-ID: 1-4242@127.0.0.1", "CSeq: 2 BYE"});
  EXPECT_EQ(isINVITE(kSideLan, base::str_toupper(message), entry, first_line, target, nullptr, ""), -1);
  EXPECT_EQ(entry.callid, "1-4242@127.0.0.1");
  EXPECT_EQ(first_line, "BYE");
}

// With an empty lookup, the target "ABC123" is not found. The result is -2, the channel is
// kNoChannel, and the miss is logged with the user name in brackets.
TEST(SipInspect, NotConnectedPhoneIsLogged) {
  testutil::LogCapture log;
  CallEntry entry;
  std::string first_line, target;
  std::string message = sip({"INVITE sip:ABC123@192.168.0.100 SIP/2.0", "Content-Type: application/sdp"});
  EXPECT_EQ(isINVITE(kSideLan, base::str_toupper(message), entry, first_line, target, phones({}), ""), -2);
  EXPECT_EQ(entry.channel, kNoChannel);
  EXPECT_TRUE(log.contains("Can not find phone[ABC123]!\n"));
}

// One row of the is200OK table: the side, the message, the expected result and the media fields
// and client kind it must set.
struct OkCase {
  const char* name;
  int side;
  std::string message;
  int result;
  int32_t audio_port;
  int32_t video_port;
  int32_t video_pt;
  int16_t phone_type;
};

// A LAN 200 OK yields both ports but leaves the payload type at 0. A phone 200 OK yields only the
// rtpmap payload type (102) and a phone_type of 1 for the iOS agent. A 200 OK without a body, or a
// 180 with one, returns -1 and sets nothing.
TEST(SipInspect, OkTable) {
  const std::string body_headers = "Content-Type: application/sdp";
  const std::vector<OkCase> cases = {
      {"LAN 200 OK with SDP", kSideLan,
       sip({"SIP/2.0 200 OK", body_headers, "", "v=0", "m=audio 7078 RTP/AVP 0", "m=video 9078 RTP/AVP 96",
            "a=rtpmap:96 H264/90000"}),
       0, 7078, 9078, 0, 0},
      {"phone 200 OK from an iOS client", kSidePhone,
       sip({"SIP/2.0 200 OK", "User-Agent: PortSIP SDK for IOS", body_headers, "", "v=0", "m=audio 40000 RTP/AVP 0",
            "a=rtpmap:102 H264/90000"}),
       0, 0, 0, 102, 1},
      {"200 OK without SDP", kSideLan, sip({"SIP/2.0 200 OK", "CSeq: 2 BYE", "Content-Length: 0"}), -1, 0, 0, 0, 0},
      {"180 with SDP is no 200 OK", kSideLan, sip({"SIP/2.0 180 Ringing", body_headers, "", "m=audio 7078 RTP/AVP 0"}),
       -1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallEntry entry;
    EXPECT_EQ(is200OK(c.side, base::str_toupper(c.message), entry), c.result);
    EXPECT_EQ(entry.audio_port, c.audio_port);
    EXPECT_EQ(entry.video_port, c.video_port);
    EXPECT_EQ(entry.video_pt, c.video_pt);
    EXPECT_EQ(entry.phone_type, c.phone_type);
  }
}

// A BYE request counts, but a 200 OK whose CSeq names BYE does not.
TEST(SipInspect, Bye) {
  EXPECT_EQ(isBYE(base::str_toupper(sip({"BYE sip:door@192.168.0.10:5060 SIP/2.0", "CSeq: 2 BYE"}))), 0);
  EXPECT_EQ(isBYE(base::str_toupper(sip({"SIP/2.0 200 OK", "CSeq: 2 BYE"}))), -1);
}

// For a response the whole status line comes back, for a request only the method, and empty input
// gives an empty string.
TEST(SipInspect, FirstLine) {
  EXPECT_EQ(sip_first_line("SIP/2.0 486 BUSY HERE\r\nVIA: X\r\n"), "SIP/2.0 486 BUSY HERE");
  EXPECT_EQ(sip_first_line("CANCEL SIP:A@B SIP/2.0\r\n"), "CANCEL");
  EXPECT_EQ(sip_first_line(""), "");
}

struct TagCase {
  const char* name;
  std::string message;
  int from_result;
  std::string from;
  int to_result;
  std::string to;
  int callid_result;
  std::string callid;
};

// The user part is read between "<sip:" and "@" for From and To, and the Call-ID is read up to its
// "@". These helpers take the message as received, not upper-cased, so lower-case header names are
// not found. A "Reply-To:" line is not taken for "To:". A miss returns -1 and leaves the output
// empty.
TEST(SipInspect, UserPartsTable) {
  const std::vector<TagCase> cases = {
      {"door INVITE", door_invite(), 0, "door", 0, "00000012_1", 0, "6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091"},
      {"no <sip: in From, Call-ID without @",
       sip({"From: sip:door@1.2.3.4;tag=1", "To: <sip:00000012_1@1.2.3.4>", "Call-ID: 12345"}), -1, "", 0, "00000012_1",
       -1, ""},
      {"Reply-To is not To", sip({"Reply-To: <sip:other@1.2.3.4>", "From: <sip:a@b>"}), 0, "a", -1, "", -1, ""},
      {"headers as received, case and all", sip({"from: <sip:a@b>", "to: <sip:c@d>", "call-id: e@f"}), -1, "", -1, "",
       -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from, to, callid;
    EXPECT_EQ(get_sipcmd_FromTag(c.message, from), c.from_result);
    EXPECT_EQ(from, c.from);
    EXPECT_EQ(get_sipcmd_ToTag(c.message, to), c.to_result);
    EXPECT_EQ(to, c.to);
    EXPECT_EQ(get_sipcmd_CallIDTag(c.message, callid), c.callid_result);
    EXPECT_EQ(callid, c.callid);
  }
}

// A device address equal to the gateway's own address is replaced by loopback; any other address
// passes through unchanged.
TEST(SipInspect, DeviceAddress) {
  EXPECT_EQ(sip_device_address("192.168.0.10", "192.168.0.100"), "192.168.0.10");
  EXPECT_EQ(sip_device_address("192.168.0.100", "192.168.0.100"), "127.0.0.1");
}

}  // namespace
}  // namespace relay
