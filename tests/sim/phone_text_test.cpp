// The phone simulator's texts: its SIP answers and BYE keep the dialog's headers, the watchdog notice
// gives the channel, and the call push record gives the one-time login password.
#include "../../sim/phone/phone_text.h"

#include <gtest/gtest.h>

namespace phone {
namespace {

// A door station's INVITE without a body; the answer and BYE checks compare against its Via, the
// tag d1 in From, its Call-ID and its CSeq.
const std::string kInvite =
    "INVITE sip:00000012_1@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.2:5061;branch=z9hG4bK-1\r\n"
    "From: \"Door\" <sip:door1@127.0.0.2:5061>;tag=d1\r\n"
    "To: <sip:00000012_1@127.0.0.1:5060>\r\n"
    "Call-ID: 1-2@10.77.0.2\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";

// The answer copies Via, Call-ID and CSeq unchanged, adds ;tag=phone1 to To, and sets
// Content-Length to the SDP's size with the SDP as the body; a 180 without a body gets
// Content-Length 0.
TEST(PhoneText, AnswerKeepsTheDialogAndAddsThePhonesTag) {
  const std::string sdp = phone_sdp(7078, 9078);
  const std::string ok = sip_answer(kInvite, "200 OK", sdp);
  EXPECT_EQ(first_line(ok), "SIP/2.0 200 OK");
  EXPECT_EQ(header_line(ok, "Via"), header_line(kInvite, "Via"));
  EXPECT_EQ(header_line(ok, "Call-ID"), "Call-ID: 1-2@10.77.0.2\r\n");
  EXPECT_EQ(header_line(ok, "CSeq"), "CSeq: 1 INVITE\r\n");
  EXPECT_EQ(header_line(ok, "To"), "To: <sip:00000012_1@127.0.0.1:5060>;tag=phone1\r\n");
  EXPECT_EQ(header_line(ok, "Content-Length"), "Content-Length: " + std::to_string(sdp.size()) + "\r\n");
  EXPECT_EQ(ok.substr(ok.size() - sdp.size()), sdp);
  EXPECT_NE(sdp.find("m=audio 7078 RTP/AVP 0\r\n"), std::string::npos);
  EXPECT_NE(sdp.find("m=video 9078 RTP/AVP 99\r\n"), std::string::npos);
  EXPECT_EQ(header_line(sip_answer(kInvite, "180 Ringing"), "Content-Length"), "Content-Length: 0\r\n");
}

// The BYE's request URI is the INVITE's From address, From and To trade places with the phone's
// tag added, and CSeq moves to 2; an INVITE without these headers gives an empty string.
TEST(PhoneText, ByeGoesToTheDoorStationWithTheSidesSwapped) {
  const std::string bye = phone_bye(kInvite);
  EXPECT_EQ(first_line(bye), "BYE sip:door1@127.0.0.2:5061 SIP/2.0");
  EXPECT_EQ(header_line(bye, "From"), "From: <sip:00000012_1@127.0.0.1:5060>;tag=phone1\r\n");
  EXPECT_EQ(header_line(bye, "To"), "To: \"Door\" <sip:door1@127.0.0.2:5061>;tag=d1\r\n");
  EXPECT_EQ(header_line(bye, "CSeq"), "CSeq: 2 BYE\r\n");
  EXPECT_EQ(phone_bye("INVITE sip:x SIP/2.0\r\n\r\n"), "");
}

TEST(PhoneText, CallToALanDeviceNamesItsAddressAndKeepsTheDialog) {
  struct Case {
    const char* address;
    std::optional<std::string> user;
  };
  for (const Case& c :
       {Case{"10.77.0.2", "010077000002"}, Case{"192.168.100.254", "192168100254"}, Case{"10.77.0.256", std::nullopt},
        Case{"10.77.0", std::nullopt}, Case{"10.77.0.2x", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(lan_device_user(c.address), c.user) << c.address;
  }
  const std::string sdp = phone_sdp(7078, 9078);
  const std::string invite = phone_invite("00000012_1", "010077000002", "pc1@127.0.0.1", sdp);
  EXPECT_EQ(first_line(invite), "INVITE sip:010077000002@127.0.0.2:5061 SIP/2.0");
  EXPECT_EQ(header_line(invite, "From"), "From: <sip:00000012_1@127.0.0.1:5060>;tag=phone1\r\n");
  EXPECT_EQ(header_line(invite, "Content-Length"), "Content-Length: " + std::to_string(sdp.size()) + "\r\n");
  EXPECT_EQ(invite.substr(invite.size() - sdp.size()), sdp);

  // A 200 OK as the called device would send it, adding its own tag "dev" to To.
  const std::string ok = "SIP/2.0 200 OK\r\n" + header_line(invite, "Via") + header_line(invite, "From") +
                         "To: <sip:010077000002@10.77.0.2:5060>;tag=dev\r\n" + header_line(invite, "Call-ID") +
                         "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  struct Request {
    const char* method;
    int cseq;
    const char* cseq_line;
  };
  // ACK and BYE both keep the INVITE's From and Call-ID and take the tagged To from the 200 OK;
  // only the CSeq number and method change. An OK without those headers gives an empty string.
  for (const Request& r : {Request{"ACK", 1, "CSeq: 1 ACK\r\n"}, Request{"BYE", 2, "CSeq: 2 BYE\r\n"}}) {
    const std::string text = caller_request(r.method, invite, ok, r.cseq);
    EXPECT_EQ(first_line(text), std::string(r.method) + " sip:010077000002@127.0.0.2:5061 SIP/2.0");
    EXPECT_EQ(header_line(text, "From"), header_line(invite, "From"));
    EXPECT_EQ(header_line(text, "To"), "To: <sip:010077000002@10.77.0.2:5060>;tag=dev\r\n");
    EXPECT_EQ(header_line(text, "Call-ID"), "Call-ID: pc1@127.0.0.1\r\n");
    EXPECT_EQ(header_line(text, "CSeq"), r.cseq_line);
  }
  EXPECT_EQ(caller_request("BYE", invite, "SIP/2.0 200 OK\r\n\r\n", 2), "");
}

TEST(PhoneText, WatchdogNotice) {
  struct Case {
    const char* notice;
    std::optional<int> channel;
  };
  // The channel comes from the leading "[n]": 0 and 7 are taken, 8 and -1 are not, and so is a
  // notice missing its "[".
  for (const Case& c : {Case{"[0]00000012_1", 0}, Case{"[7]RegisterUser", 7}, Case{"[8]x", std::nullopt},
                        Case{"0]x", std::nullopt}, Case{"[-1]x", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(notice_channel(c.notice), c.channel) << c.notice;
  }
}

// The last CommunityCall record's password wins, a LoginPassword under any other action is
// ignored, and an empty password counts as none.
TEST(PhoneText, LoginPasswordOfTheLastCallPush) {
  const std::string message = "{\"action\":\"Message\",\"data\":{\"LoginPassword\":\"not-a-call\"}}\n";
  const std::string call1 = "{\"action\":\"CommunityCall\",\"data\": {\"LoginPassword\":\"AAAA+/==\",\"x\":1}}\n";
  const std::string call2 = "{\"action\":\"CommunityCall\",\"data\": {\"LoginPassword\":\"BBBB\"}}\n";
  EXPECT_EQ(push_login_password(call1 + message), "AAAA+/==");
  EXPECT_EQ(push_login_password(call1 + call2), "BBBB");
  EXPECT_EQ(push_login_password(message), std::nullopt);
  EXPECT_EQ(push_login_password("{\"action\":\"CommunityCall\",\"data\": {\"LoginPassword\":\"\"}}"), std::nullopt);
}

TEST(PhoneText, CommandsAndRtp) {
  EXPECT_EQ(heartbeat_cmd("00000012_1"), R"({"action":"heartbeat","data":{"id":"00000012_1"}})");
  EXPECT_EQ(videortcp_cmd(513, 4000000000u), R"({"action":"videortcp","data":{"seqno":513,"timestamp":4000000000}})");
  const std::vector<uint8_t> rtp = audio_rtp(0x0102, 0x03040506, 0x0708090A);
  // 172 bytes are a 12-byte RTP header and a 160-byte payload; byte 0 is 0x80 for RTP version 2.
  ASSERT_EQ(rtp.size(), 172u);
  EXPECT_EQ(rtp[0], 0x80);
  EXPECT_EQ(rtp[1], 0);  // PCMU
  // Sequence number, timestamp and SSRC are big-endian, so 0x0102 reads back intact, the timestamp
  // starts with 0x03 at byte 4 and the SSRC ends with 0x0A at byte 11.
  EXPECT_EQ(rtp_seq(rtp.data(), rtp.size()), 0x0102);
  EXPECT_EQ(rtp[4], 0x03);
  EXPECT_EQ(rtp[11], 0x0A);
  // A buffer of 11 bytes is shorter than the header, so rtp_seq gives 0.
  EXPECT_EQ(rtp_seq(rtp.data(), 11), 0);
}

}  // namespace
}  // namespace phone
