// SIP messages of a door-station call shared by the relay tests: the door station 192.168.0.10, the
// gateway 192.168.0.100 and the phone of 00000012_1 seen through the tunnel.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace relay_test {

inline constexpr const char* kGateway = "192.168.0.100";
inline constexpr const char* kDoor = "192.168.0.10";

// Lines joined with "\r\n" after each one.
inline std::string sip(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (std::string_view line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

// Headers, the blank line and an SDP body with a Content-Length that is deliberately wrong.
inline std::string with_body(std::initializer_list<std::string_view> headers,
                             std::initializer_list<std::string_view> body) {
  return sip(headers) + "Content-Length: 999\r\n\r\n" + sip(body);
}

inline std::string door_invite() {
  return with_body(
      {
          "INVITE sip:00000012_1@192.168.0.100:5061 SIP/2.0",
          "Via: SIP/2.0/UDP 192.168.0.10:5060;rport;branch=z9hG4bK-524287-1",
          "Max-Forwards: 70",
          "Contact: <sip:door@192.168.0.10>",
          "To: <sip:00000012_1@192.168.0.100:5061>",
          "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1",
          "Call-ID: 6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091@192.168.0.10",
          "CSeq: 1 INVITE",
          "Content-Type: application/sdp",
          "User-Agent: DoorStation 2.1",
      },
      {
          "v=0",
          "o=- 1 1 IN IP4 192.168.0.10",
          "s=call",
          "c=IN IP4 192.168.0.10",
          "t=0 0",
          "m=audio 7078 RTP/AVP 0",
          "a=rtpmap:0 PCMU/8000",
          "m=video 9078 RTP/AVP 96",
          "a=rtpmap:96 H264/90000",
          "a=fmtp:96 profile-level-id=64e029",
      });
}

// The phone calls the LAN device 192.168.1.20 by its 12-digit user.
inline std::string phone_invite(std::string_view user = "192168001020",
                                std::string_view agent = "PortSIP SDK for IOS") {
  std::string request = "INVITE sip:" + std::string(user) + "@127.0.0.2:5060 SIP/2.0";
  std::string user_agent = "User-Agent: " + std::string(agent);
  std::string to = "To: <sip:" + std::string(user) + "@127.0.0.2:5060>";
  return with_body(
      {
          request,
          "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-p1;rport",
          "Contact: <sip:00000012_1@127.0.0.1:5060>",
          to,
          "From: <sip:00000012_1@127.0.0.1:5060>;tag=p1",
          "Call-ID: 77aa66bb55cc44dd33ee22ff11009988@127.0.0.1",
          "CSeq: 20 INVITE",
          "Content-Type: application/sdp",
          user_agent,
      },
      {
          "v=0",
          "o=- 5 5 IN IP4 127.0.0.1",
          "s=-",
          "c=IN IP4 127.0.0.1",
          "t=0 0",
          "m=audio 40000 RTP/AVP 0",
          "a=rtpmap:0 PCMU/8000",
          "m=video 40002 RTP/AVP 100",
          "a=rtpmap:100 H264/90000",
      });
}

}  // namespace relay_test
