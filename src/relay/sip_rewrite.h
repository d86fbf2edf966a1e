// SIP rewriting between the LAN's addresses and the phone's loopback view, and the answers the gateway
// gives LAN devices itself (100 Trying, 486 Busy Here, 200 OK to CANCEL with 487, 200 OK to BYE).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace relay {

// How a phone's SIP client sees the call: itself, and the LAN device.
inline constexpr const char* kPhoneSelfAddress = "127.0.0.1";
inline constexpr const char* kPhoneViewOfDevice = "127.0.0.2";

// Result of a rewrite whose text would not fit kSipMaxText characters: out is empty, the message is
// dropped (logged) rather than sent cut short.
inline constexpr int kSipTooLong = -2;

// Every rewrite returns 0, -1 when there was nothing to rewrite (out = message unchanged), or kSipTooLong.

// LAN to phone, for responses and in-dialog requests: a port on the device's port-less Contact, the device
// address to 127.0.0.2, the gateway address to 127.0.0.1, ":5061"/":5060" and "=5061"/"=5060" exchanged.
int lan_convert_sip_cmd(std::string& out, std::string_view message, std::string_view gateway, std::string_view device);
// The same for a held INVITE forwarded to the phone (the Contact port goes on the gateway address when
// the device address is 127.0.0.1).
int lan_convert_sip_cmd1(std::string& out, std::string_view message, std::string_view gateway, std::string_view device);

// Phone to LAN: the session description names 127.0.0.1, then every 127.0.0.1 becomes for_self and every
// 127.0.0.2 becomes for_device_view. Ports stay.
int p2p_convert_sip_cmd(std::string& out, std::string_view message, std::string_view for_device_view,
                        std::string_view for_self);

// Points "m=audio" and a later "m=video" at the channel's LAN RTP ports (def_audioport, def_videoport).
// -1 without "m=audio", without "RTP/AVP" on a media line, or for a channel outside 0..7.
int change_av_port_sdp(std::string& out, std::string_view message, int channel);

// In the Contact line, every from_address followed by ":" becomes to_address followed by ":".
// -1 without a Contact line.
int change_contact(std::string& out, std::string_view message, std::string_view from_address,
                   std::string_view to_address);

// In the Contact line, address followed by ">" becomes address:port> (or, when there is none,
// address followed by ";" becomes address:port;). -1 when the line has neither form or there is no Contact.
int add_contact_port(std::string& out, std::string_view message, std::string_view address, int port);

// Replaces the Content-Length line by "Content-Length:   %d\r\n" with the bytes from the body's "v=0" to
// the end. -1 without a Content-Length line or without a line starting "v=0".
int calculate_content_Length(std::string& out, std::string_view message);

// Where the text carries "profile-level-id=", every "64e029" becomes "428014" (the H.264 profile phones
// decode).
void fix_h264_profile(std::string& text);

// The rewrites each dispatcher applies, in their order. 0; -1 when Content-Length cannot be recomputed
// (out empty: the message is not sent); or kSipTooLong.
// A LAN 200 OK with a session description for the phone: profile, lan_convert_sip_cmd, Content-Length.
int rewrite_lan_200ok(std::string& out, std::string_view message, std::string_view gateway, std::string_view device);
// A held LAN INVITE for the phone: profile, lan_convert_sip_cmd1, Content-Length.
int rewrite_held_invite(std::string& out, std::string_view message, std::string_view gateway, std::string_view device);
// A phone INVITE for the LAN on channel sid: loopback to LAN addresses, the channel's media ports,
// Contact device address to gateway address, Content-Length.
int rewrite_phone_invite(std::string& out, std::string_view message, std::string_view gateway, std::string_view device,
                         int sid);
// A phone 200 OK with a session description: as an INVITE, then port 5061 on the gateway's Contact.
int rewrite_phone_200ok(std::string& out, std::string_view message, std::string_view gateway, std::string_view device,
                        int sid);
// Any other phone message (BYE, ACK, provisional and error responses): 127.0.0.1 to the device address,
// 127.0.0.2 to the gateway address.
int rewrite_phone_other(std::string& out, std::string_view message, std::string_view gateway, std::string_view device);

// Automatic answers to a LAN device.
enum class AutoAnswer { trying, busy, cancel_ok, bye_ok };

// One datagram to send from the LAN SIP socket, with the line to log for it.
struct LanAnswer {
  std::string text;
  std::string destination;  // dotted address
  int port = 5060;
  std::string log_line;  // e.g. "IOT GW send : 100 Trying to 192.168.0.10\n"
};

// The answer of that kind built from the request's Via, From, To, Call-ID and CSeq. A bare ";rport" in the
// Via gets "=<port>;received=<host>" of the Via's own sent-by; a Via without one is copied as it is.
// 0, or -1 (out empty) when the request has no "Via: SIP/2.0/UDP host:port...;branch" line, misses one of
// the four headers, or the answer would not fit.
int build_auto_answer(AutoAnswer kind, std::string_view request, std::string& out);

// The 487 that follows a 200 OK to a CANCEL: status "487 Request terminated", every "CANCEL" to "INVITE".
std::string request_terminated_answer(std::string_view cancel_ok);

// The datagrams of an automatic answer to a request from source (port 5060 of source, or of the gateway
// when source is 127.0.0.1): one, two for a CANCEL (200 OK then 487), none when it cannot be built.
std::vector<LanAnswer> auto_answer_datagrams(AutoAnswer kind, std::string_view source, std::string_view request,
                                             std::string_view gateway);

}  // namespace relay
