// SIP rewriting between the LAN and the phone's loopback view, the media-port, Contact and
// Content-Length steps, the 1343-byte limit, and the automatic answers to LAN devices.
#include "relay/sip_rewrite.h"

#include <gtest/gtest.h>

#include "relay/sip_inspect.h"
#include "sip_samples.h"
#include "testutil.h"

namespace relay {
namespace {

using relay_test::door_invite;
using relay_test::kDoor;
using relay_test::kGateway;
using relay_test::phone_invite;
using relay_test::sip;

// Headers, "Content-Length:   <body bytes>", the blank line and the body: what the rewrite must produce.
std::string expected_with_body(std::initializer_list<std::string_view> headers,
                               std::initializer_list<std::string_view> body) {
  // The length counts every byte of the body as `sip` joins it, CRLFs included. The three spaces
  // after the colon match how the rewrite writes the header.
  std::string b = sip(body);
  return sip(headers) + "Content-Length:   " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

TEST(SipRewrite, LanRingingReachesThePhoneInItsLoopbackView) {
  testutil::LogCapture log;
  const std::string ringing = sip({
      "SIP/2.0 180 Ringing",
      "Via: SIP/2.0/UDP 192.168.0.10:5060;branch=z9hG4bK-d1;rport=5060",
      "From: <sip:00000012_1@192.168.0.100:5061>;tag=p1",
      "To: <sip:door@192.168.0.10:5060>;tag=d1",
      "Call-ID: 77aa@192.168.0.100",
      "CSeq: 20 INVITE",
      "Contact: <sip:door@192.168.0.10>",
      "Content-Length: 0",
      "",
  });
  std::string out;
  // The argument order is gateway, then door; the log line below names them as src and dest.
  ASSERT_EQ(lan_convert_sip_cmd(out, ringing, kGateway, kDoor), 0);
  // The gateway 192.168.0.100 begins with the door's 192.168.0.10: it must not turn into 127.0.0.20.
  EXPECT_EQ(out, sip({
                     "SIP/2.0 180 Ringing",
                     "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-d1;rport=5061",
                     "From: <sip:00000012_1@127.0.0.1:5060>;tag=p1",
                     "To: <sip:door@127.0.0.2:5061>;tag=d1",
                     "Call-ID: 77aa@192.168.0.100",  // the dialog's name is never rewritten
                     "CSeq: 20 INVITE",
                     "Contact: <sip:door@127.0.0.2:5061>",
                     "Content-Length: 0",
                     "",
                 }));
  EXPECT_TRUE(
      log.contains("#############lan convert sip cmd src:192.168.0.100, dest:192.168.0.10 "
                   "###################\n"));
}

TEST(SipRewrite, HeldInviteForThePhone) {
  testutil::LogCapture log;
  std::string out;
  ASSERT_EQ(rewrite_held_invite(out, door_invite(), kGateway, kDoor), 0);
  EXPECT_EQ(out, expected_with_body(
                     {
                         "INVITE sip:00000012_1@127.0.0.1:5060 SIP/2.0",
                         "Via: SIP/2.0/UDP 127.0.0.2:5061;rport;branch=z9hG4bK-524287-1",
                         "Max-Forwards: 70",
                         "Contact: <sip:door@127.0.0.2:5061>",
                         "To: <sip:00000012_1@127.0.0.1:5060>",
                         "From: \"Door\" <sip:door@127.0.0.2:5061>;tag=4fa1",
                         "Call-ID: 6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091@192.168.0.10",
                         "CSeq: 1 INVITE",
                         "Content-Type: application/sdp",
                         "User-Agent: DoorStation 2.1",
                     },
                     {
                         "v=0",
                         "o=- 1 1 IN IP4 127.0.0.2",
                         "s=call",
                         "c=IN IP4 127.0.0.2",
                         "t=0 0",
                         "m=audio 7078 RTP/AVP 0",
                         "a=rtpmap:0 PCMU/8000",
                         "m=video 9078 RTP/AVP 96",
                         "a=rtpmap:96 H264/90000",
                         "a=fmtp:96 profile-level-id=428014",
                     }));
  // The rewrite is expected to log both bracketed marker lines.
  EXPECT_TRUE(log.contains(">>>>>>>[0]\n"));
  EXPECT_TRUE(log.contains(">>>>>>>[1]\n"));
}

TEST(SipRewrite, LanOkGetsTheProfilePhonesDecode) {
  const std::string ok = relay_test::with_body(
      {"SIP/2.0 200 OK", "Via: SIP/2.0/UDP 192.168.0.100:5060;branch=z9hG4bK-p1", "Content-Type: application/sdp"},
      {"v=0", "c=IN IP4 192.168.0.10", "m=video 9078 RTP/AVP 96", "a=fmtp:96 profile-level-id=64e029"});
  std::string out;
  ASSERT_EQ(rewrite_lan_200ok(out, ok, kGateway, kDoor), 0);
  EXPECT_EQ(
      out, expected_with_body(
               {"SIP/2.0 200 OK", "Via: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-p1", "Content-Type: application/sdp"},
               {"v=0", "c=IN IP4 127.0.0.2", "m=video 9078 RTP/AVP 96", "a=fmtp:96 profile-level-id=428014"}));

  // "64e029" outside a profile-level-id attribute is left as it is.
  std::string plain = "a=x 64e029\r\n";
  fix_h264_profile(plain);
  EXPECT_EQ(plain, "a=x 64e029\r\n");
}

TEST(SipRewrite, PhoneOkOnChannel2ReachesTheLan) {
  const std::string ok = relay_test::with_body(
      {
          "SIP/2.0 200 OK",
          "Via: SIP/2.0/UDP 127.0.0.2:5061;rport=5061;branch=z9hG4bK-1",
          "From: \"Door\" <sip:door@127.0.0.2:5061>;tag=4fa1",
          "To: <sip:00000012_1@127.0.0.1:5060>;tag=p9",
          "Call-ID: 6f1c@127.0.0.2",
          "CSeq: 1 INVITE",
          "Contact: <sip:00000012_1@127.0.0.1>",
          "User-Agent: PortSIP SDK for Android",
          "Content-Type: application/sdp",
      },
      {
          "v=0",
          "o=- 2 2 IN IP4 127.0.0.2",
          "s=-",
          "c=IN IP4 127.0.0.1",
          "t=0 0",
          "m=audio 40000 RTP/AVP 0",
          "a=rtpmap:0 PCMU/8000",
          "m=video 40002 RTP/AVP 100",
          "a=rtpmap:100 H264/90000",
      });
  std::string out;
  // The last argument is the channel that picks the media ports: audio 4100+2*channel and video
  // 4200+2*channel.
  ASSERT_EQ(rewrite_phone_200ok(out, ok, kGateway, kDoor, 2), 0);
  EXPECT_EQ(out, expected_with_body(
                     {
                         "SIP/2.0 200 OK",
                         "Via: SIP/2.0/UDP 192.168.0.10:5061;rport=5061;branch=z9hG4bK-1",
                         "From: \"Door\" <sip:door@192.168.0.10:5061>;tag=4fa1",
                         "To: <sip:00000012_1@192.168.0.100:5060>;tag=p9",
                         "Call-ID: 6f1c@127.0.0.2",
                         "CSeq: 1 INVITE",
                         "Contact: <sip:00000012_1@192.168.0.100:5061>",
                         "User-Agent: PortSIP SDK for Android",
                         "Content-Type: application/sdp",
                     },
                     {
                         "v=0",
                         "o=- 2 2 IN IP4 192.168.0.100",
                         "s=-",
                         "c=IN IP4 192.168.0.100",
                         "t=0 0",
                         "m=audio 4104 RTP/AVP 0",
                         "a=rtpmap:0 PCMU/8000",
                         "m=video 4204 RTP/AVP 100",
                         "a=rtpmap:100 H264/90000",
                     }));
}

TEST(SipRewrite, PhoneInviteToALanDeviceOnChannel2) {
  std::string out;
  // The request URI names the LAN device at 5060, while Via, Contact and c= name the gateway.
  // Channel 2 gives ports 4104 and 4204.
  ASSERT_EQ(rewrite_phone_invite(out, phone_invite("192168001020"), kGateway, "192.168.1.20", 2), 0);
  EXPECT_EQ(out.rfind("INVITE sip:192168001020@192.168.1.20:5060 SIP/2.0\r\n", 0), 0u);
  for (const char* part : {"Via: SIP/2.0/UDP 192.168.0.100:5060;branch=z9hG4bK-p1;rport\r\n",
                           "Contact: <sip:00000012_1@192.168.0.100:5060>\r\n", "c=IN IP4 192.168.0.100\r\n",
                           "m=audio 4104 RTP/AVP 0\r\n", "m=video 4204 RTP/AVP 100\r\n"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part;
  }
  // Content-Length must equal the bytes from "v=0" to the end, after all growth from the rewrite.
  const size_t body = out.find("v=0");
  EXPECT_NE(out.find("Content-Length:   " + std::to_string(out.size() - body) + "\r\n"), std::string::npos);
}

TEST(SipRewrite, PhoneInviteToTheGatewayItself) {
  // The called device is the gateway: "127.0.0.2" names the gateway and the Contact is moved onto it.
  std::string out;
  ASSERT_EQ(rewrite_phone_invite(out, phone_invite("00000001_1"), kGateway, "127.0.0.1", 0), 0);
  EXPECT_EQ(out.rfind("INVITE sip:00000001_1@192.168.0.100:5060 SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(out.find("Contact: <sip:00000012_1@192.168.0.100:5060>\r\n"), std::string::npos);
}

TEST(SipRewrite, PhoneByeNamesTheDeviceForTheSelfAddress) {
  const std::string bye =
      sip({"BYE sip:door@127.0.0.2:5061 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-b1;rport",
           "From: <sip:00000012_1@127.0.0.1:5060>;tag=p9", "CSeq: 2 BYE", ""});
  testutil::LogCapture log;
  std::string out;
  ASSERT_EQ(rewrite_phone_other(out, bye, kGateway, kDoor), 0);
  EXPECT_EQ(
      out, sip({"BYE sip:door@192.168.0.100:5061 SIP/2.0", "Via: SIP/2.0/UDP 192.168.0.10:5060;branch=z9hG4bK-b1;rport",
                "From: <sip:00000012_1@192.168.0.10:5060>;tag=p9", "CSeq: 2 BYE", ""}));
  // The door's address is logged as dest_ip.
  EXPECT_TRUE(log.contains("p2p_convert_sip_cmd dest_ip:192.168.0.10\n"));
}

TEST(SipRewrite, SessionDescriptionAlwaysNamesThePhoneSelfAddress) {
  std::string out;
  ASSERT_EQ(p2p_convert_sip_cmd(out, "o=- 1 1 IN IP4 127.0.0.2\r\nc=IN IP4 127.0.0.2\r\nVia: 127.0.0.2\r\n", "D", "G"),
            0);
  EXPECT_EQ(out, "o=- 1 1 IN IP4 G\r\nc=IN IP4 G\r\nVia: D\r\n");
}

// One rewrite row: the input message, the expected return value and the expected output text.
struct Case {
  const char* name;
  std::string message;
  int result;
  std::string out;
};

TEST(SipRewrite, ContentLengthTable) {
  // The stated length of 7 is wrong on purpose, so a recomputation shows. The 10-byte body
  // "v=0\r\ns=-\r\n" must yield "Content-Length:   10".
  const std::string head = "SIP/2.0 200 OK\r\nContent-Length: 7\r\nX: y\r\n\r\n";
  const std::string body = "v=0\r\ns=-\r\n";
  const std::vector<Case> cases = {
      {"recomputed from v=0 to the end", head + body, 0,
       "SIP/2.0 200 OK\r\nContent-Length:   10\r\nX: y\r\n\r\n" + body},
      {"no v=0: unchanged", "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", -1,
       "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no Content-Length: unchanged", "SIP/2.0 200 OK\r\n\r\n" + body, -1, "SIP/2.0 200 OK\r\n\r\n" + body},
      {"a v=0 inside a header is no body", "SIP/2.0 200 OK\r\nX-Rev: rev=0\r\nContent-Length: 1\r\n\r\n" + body, 0,
       "SIP/2.0 200 OK\r\nX-Rev: rev=0\r\nContent-Length:   10\r\n\r\n" + body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `out` starts as "stale" so the -1 rows prove the input is copied through, not left untouched
    // or emptied. The last row shows a "v=0" inside "rev=0" in mid-line is not taken as the body
    // start.
    std::string out = "stale";
    EXPECT_EQ(calculate_content_Length(out, c.message), c.result);
    EXPECT_EQ(out, c.out);
  }
}

// Channel 5 gives 4100+10=4110 and 4200+10=4210. Channel 8 lies outside 0..7, so the call returns
// -1 with a copy of the input. A missing m=audio line also fails. A video line without RTP/AVP
// fails too, even if the next line holds RTP/AVP, while an audio-only body succeeds.
TEST(SipRewrite, MediaPortsTable) {
  const std::string both = "v=0\r\nm=audio 40000 RTP/AVP 0\r\na=x\r\nm=video 40002 RTP/AVP 100\r\n";
  const std::vector<std::tuple<const char*, std::string, int, int, std::string>> cases = {
      {"audio and video, channel 2", both, 2, 0,
       "v=0\r\nm=audio 4104 RTP/AVP 0\r\na=x\r\nm=video 4204 RTP/AVP 100\r\n"},
      {"channel 5", both, 5, 0, "v=0\r\nm=audio 4110 RTP/AVP 0\r\na=x\r\nm=video 4210 RTP/AVP 100\r\n"},
      {"audio only", "m=audio 1 RTP/AVP 8\r\n", 0, 0, "m=audio 4100 RTP/AVP 8\r\n"},
      {"no m=audio", "m=video 1 RTP/AVP 96\r\n", 0, -1, "m=video 1 RTP/AVP 96\r\n"},
      {"no RTP/AVP on the video line", "m=audio 1 RTP/AVP 0\r\nm=video 2 TCP\r\nRTP/AVP\r\n", 0, -1,
       "m=audio 1 RTP/AVP 0\r\nm=video 2 TCP\r\nRTP/AVP\r\n"},
      {"channel outside 0..7", both, 8, -1, both},
  };
  for (const auto& [name, message, channel, result, expected] : cases) {
    SCOPED_TRACE(name);
    // Every failing row expects `out` to equal the input, so callers can send `out` either way.
    std::string out;
    EXPECT_EQ(change_av_port_sdp(out, message, channel), result);
    EXPECT_EQ(out, expected);
  }
}

TEST(SipRewrite, ContactPortTable) {
  const std::vector<Case> cases = {
      {"port before >", "To: <sip:a@1.2.3.4>\r\nContact: <sip:a@1.2.3.4>\r\n", 0,
       "To: <sip:a@1.2.3.4>\r\nContact: <sip:a@1.2.3.4:5060>\r\n"},
      {"port before ; when there is no >", "Contact: sip:a@1.2.3.4;transport=udp\r\n", 0,
       "Contact: sip:a@1.2.3.4:5060;transport=udp\r\n"},
      {"an address with a port is left alone", "Contact: <sip:a@1.2.3.4:5062>\r\n", -1,
       "Contact: <sip:a@1.2.3.4:5062>\r\n"},
      {"a longer address is another address", "Contact: <sip:a@11.2.3.4>\r\n", -1, "Contact: <sip:a@11.2.3.4>\r\n"},
      {"no Contact", "To: <sip:a@1.2.3.4>\r\n", -1, "To: <sip:a@1.2.3.4>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(add_contact_port(out, c.message, "1.2.3.4", 5060), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST(SipRewrite, ContactAddressTable) {
  const std::vector<Case> cases = {
      {"only in the Contact line", "From: <sip:a@192.168.0.1:5060>\r\nContact: <sip:a@192.168.0.1:5060>\r\nX: 1\r\n", 0,
       "From: <sip:a@192.168.0.1:5060>\r\nContact: <sip:a@10.0.0.9:5060>\r\nX: 1\r\n"},
      {"192.168.0.1 is not part of 192.168.0.10", "Contact: <sip:a@192.168.0.10:5060>\r\n", 0,
       "Contact: <sip:a@192.168.0.10:5060>\r\n"},
      {"no Contact: message unchanged", "From: <sip:a@192.168.0.1:5060>\r\n", -1, "From: <sip:a@192.168.0.1:5060>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(change_contact(out, c.message, "192.168.0.1", "10.0.0.9"), c.result);
    EXPECT_EQ(out, c.out);
  }
}

TEST(SipRewrite, TextThatWouldPassTheLimitIsDroppedNotCut) {
  testutil::LogCapture log;
  std::string grows = "X: ";
  for (int i = 0; i < 100; ++i) grows += "127.0.0.1;";
  std::string out = "stale";
  EXPECT_EQ(p2p_convert_sip_cmd(out, grows, "192.168.100.201", "192.168.100.200"), kSipTooLong);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(log.contains("dropped"));

  // Exactly 1343 characters after the rewrite still go out.
  std::string fits = "a 127.0.0.1 " + std::string(kSipMaxText - 6 - 12, 'x');
  ASSERT_EQ(p2p_convert_sip_cmd(out, fits, "192.168.100.201", "192.168.100.200"), 0);
  EXPECT_EQ(out.size(), kSipMaxText);

  // A port that grows by three digits pushes a full message over.
  std::string full = "m=audio 1 RTP/AVP 0\r\n";
  full += std::string(kSipMaxText - full.size(), 'y');
  // Port 1 becoming 4100 adds 3 characters to a message already at the limit.
  EXPECT_EQ(change_av_port_sdp(out, full, 0), kSipTooLong);

  std::string lan = "Via: 192.168.0.10:5060\r\n" + std::string(kSipMaxText - 24, 'z');
  EXPECT_EQ(lan_convert_sip_cmd(out, lan, kGateway, "192.168.0.10"), 0);  // shrinks
  // Input already one over the limit is refused by both the 200 OK rewrite and the length
  // recomputation.
  EXPECT_EQ(rewrite_phone_200ok(out, std::string(kSipMaxText + 1, 'v'), kGateway, kDoor, 0), kSipTooLong);
  EXPECT_EQ(calculate_content_Length(out, std::string(kSipMaxText + 1, 'v')), kSipTooLong);
}

// A request from the door station; `via` replaces its Via line, `drop` removes the header line starting so.
std::string request(const std::string& method, const std::string& via, const std::string& drop = "") {
  // `drop` matches from the start of a line, so "To:" does not remove "From:"; an empty `drop`
  // keeps every line.
  std::vector<std::string> lines = {
      method + " sip:00000012_1@192.168.0.100:5061 SIP/2.0",
      via,
      "To: <sip:00000012_1@192.168.0.100:5061>",
      "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1",
      "Call-ID: c1@192.168.0.10",
      "CSeq: 1 " + method,
      "Content-Length: 0",
  };
  std::string text;
  for (const auto& line : lines) {
    if (!drop.empty() && line.rfind(drop, 0) == 0) continue;
    text += line + "\r\n";
  }
  // The extra CRLF is the blank line that ends the headers.
  return text + "\r\n";
}

// A Via with a bare rport, to which an answer must add the port and received= parameters.
const std::string kRportVia = "Via: SIP/2.0/UDP 192.168.0.10:5060;rport;branch=z9hG4bK-1";

// The lines an auto answer copies from the request. The CSeq method is a parameter because the 487
// after a CANCEL names INVITE.
std::string answer_tail(const std::string& cseq_method) {
  return sip({"From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1", "To: <sip:00000012_1@192.168.0.100:5061>",
              "Call-ID: c1@192.168.0.10", "CSeq: 1 " + cseq_method});
}

TEST(SipAutoAnswer, TryingCarriesRportAndReceived) {
  // A bare rport takes the Via port, and received= takes the Via host; both go before branch. The
  // answer goes to the Via host and port, and Content-Length is written with two spaces.
  auto answers = auto_answer_datagrams(AutoAnswer::trying, kDoor, request("INVITE", kRportVia), kGateway);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text,
            "SIP/2.0 100 Trying\r\n"
            "Via: SIP/2.0/UDP 192.168.0.10:5060;rport=5060;received=192.168.0.10;branch=z9hG4bK-1\r\n" +
                answer_tail("INVITE") + "Content-Length:  0\r\n\r\n");
  EXPECT_EQ(answers[0].destination, "192.168.0.10");
  EXPECT_EQ(answers[0].port, 5060);
  EXPECT_EQ(answers[0].log_line, "IOT GW send : 100 Trying to 192.168.0.10\n");
}

TEST(SipAutoAnswer, ViaTable) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"rport at the end gets its value at the end", "Via: SIP/2.0/UDP 192.168.0.10:5070;branch=z9hG4bK-1;rport",
       "Via: SIP/2.0/UDP 192.168.0.10:5070;branch=z9hG4bK-1;rport=5070;received=192.168.0.10\r\n"},
      {"no rport: the Via is copied, the branch kept", "Via: SIP/2.0/UDP 192.168.0.10:5060;branch=z9hG4bK-1",
       "Via: SIP/2.0/UDP 192.168.0.10:5060;branch=z9hG4bK-1\r\n"},
      {"rport with a value is copied", "Via: SIP/2.0/UDP 192.168.0.10:5060;rport=5060;branch=z9hG4bK-1",
       "Via: SIP/2.0/UDP 192.168.0.10:5060;rport=5060;branch=z9hG4bK-1\r\n"},
  };
  // rport is filled in only when it has no value, wherever it stands; a Via without rport, or with
  // a valued rport, is copied unchanged.
  for (const auto& [name, via, answer_via] : cases) {
    SCOPED_TRACE(name);
    std::string out;
    ASSERT_EQ(build_auto_answer(AutoAnswer::trying, request("INVITE", via), out), 0);
    EXPECT_EQ(out, "SIP/2.0 100 Trying\r\n" + answer_via + answer_tail("INVITE") + "Content-Length:  0\r\n\r\n");
  }
}

TEST(SipAutoAnswer, NoAnswerTable) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no CSeq", request("INVITE", kRportVia, "CSeq:")},
      {"no From", request("INVITE", kRportVia, "From:")},
      {"no To", request("INVITE", kRportVia, "To:")},
      {"no Call-ID", request("INVITE", kRportVia, "Call-ID:")},
      {"no Via", request("INVITE", kRportVia, "Via:")},
      {"Via without a port", request("INVITE", "Via: SIP/2.0/UDP 192.168.0.10;rport;branch=z9hG4bK-1")},
      {"Via without a branch", request("INVITE", "Via: SIP/2.0/UDP 192.168.0.10:5060;rport")},
      {"TCP Via", request("INVITE", "Via: SIP/2.0/TCP 192.168.0.10:5060;branch=z9hG4bK-1")},
  };
  // Every answer kind needs CSeq, From, To, Call-ID and a UDP Via with both a port and a branch.
  // If any is missing, no datagram of any kind is built.
  for (const auto& [name, message] : cases) {
    SCOPED_TRACE(name);
    for (AutoAnswer kind : {AutoAnswer::trying, AutoAnswer::busy, AutoAnswer::cancel_ok, AutoAnswer::bye_ok}) {
      EXPECT_TRUE(auto_answer_datagrams(kind, kDoor, message, kGateway).empty());
    }
  }
}

// A CANCEL is answered twice, with the same filled-in Via on both. The first answer is 200 OK with
// the CANCEL's CSeq, and the second is 487 with the CSeq method changed to INVITE.
TEST(SipAutoAnswer, CancelGets200Then487) {
  auto answers = auto_answer_datagrams(AutoAnswer::cancel_ok, kDoor, request("CANCEL", kRportVia), kGateway);
  ASSERT_EQ(answers.size(), 2u);
  const std::string via = "Via: SIP/2.0/UDP 192.168.0.10:5060;rport=5060;received=192.168.0.10;branch=z9hG4bK-1\r\n";
  EXPECT_EQ(answers[0].text, "SIP/2.0 200 OK\r\n" + via + answer_tail("CANCEL") + "Content-Length:  0\r\n\r\n");
  EXPECT_EQ(answers[0].log_line, "auto send : Cancel 200OK to 192.168.0.10\n");
  EXPECT_EQ(answers[1].text,
            "SIP/2.0 487 Request terminated\r\n" + via + answer_tail("INVITE") + "Content-Length:  0\r\n\r\n");
  EXPECT_EQ(answers[1].log_line, "auto send : 487 Request terminated to 192.168.0.10\n");
  EXPECT_EQ(answers[1].destination, "192.168.0.10");
}

TEST(SipAutoAnswer, BusyAndByeAnswers) {
  auto busy = auto_answer_datagrams(AutoAnswer::busy, "127.0.0.1", request("INVITE", kRportVia), kGateway);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].text.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u);
  EXPECT_NE(busy[0].text.find("CSeq: 1 INVITE\r\nAllow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, "
                              "NOTIFY, REFER, MESSAGE, OPTIONS\r\nContent-Length:  0\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(busy[0].destination, "192.168.0.100");  // a request from 127.0.0.1 is answered at the gateway
  EXPECT_EQ(busy[0].log_line, "send : 486 Busy Here to 192.168.0.100\n");

  // The 200 OK for a BYE keeps the BYE's CSeq and logs its own line.
  auto bye = auto_answer_datagrams(AutoAnswer::bye_ok, kDoor, request("BYE", kRportVia), kGateway);
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(bye[0].text.find("CSeq: 1 BYE\r\n"), std::string::npos);
  EXPECT_EQ(bye[0].log_line, "auto send : BYE 200OK to 192.168.0.10\n");
}

}  // namespace
}  // namespace relay
