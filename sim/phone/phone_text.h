// The phone simulator's texts: SIP answers, its BYE and SDP, its JSON commands, the watchdog notice, the
// call push's one-time password and its RTP packets. Pure: text in, text out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace phone {

// The header line "Name: ..." with its "\r\n"; empty when missing.
std::string header_line(const std::string& message, const std::string& name);
// The first line without its line break.
std::string first_line(const std::string& message);
bool starts_with(const std::string& text, const std::string& prefix);

// The phone's session description: PCMU audio on audio_port, H.264 video on video_port, at 127.0.0.1.
std::string phone_sdp(int audio_port, int video_port);
// An answer to a request: its Via, From, Call-ID and CSeq; its To with the phone's tag; the SDP when given.
std::string sip_answer(const std::string& request, const std::string& status, const std::string& sdp = "");
// The phone's BYE inside the dialog an INVITE opened (the phone answered it with its tag).
std::string phone_bye(const std::string& invite);

// The user part that makes the gateway forward a phone's call to a LAN device: the four numbers of its IPv4
// address with three digits each ("10.77.0.2" gives "010077000002"); nullopt for anything else.
std::optional<std::string> lan_device_user(const std::string& ipv4);
// The phone's INVITE to a LAN device through the gateway (127.0.0.2:5061 as the phone sees it).
std::string phone_invite(const std::string& user, const std::string& device_user, const std::string& call_id,
                         const std::string& sdp);
// An ACK or BYE of the phone inside the dialog its INVITE opened: From of the INVITE, To of the device's
// answer (with the device's tag), the given CSeq number.
std::string caller_request(const std::string& method, const std::string& invite, const std::string& answer, int cseq);

// {"action":"heartbeat","data":{"id":"<user>"}}
std::string heartbeat_cmd(const std::string& user);
// {"action":"videortcp","data":{"seqno":N,"timestamp":T}}
std::string videortcp_cmd(uint16_t seqno, uint32_t timestamp);

// The watchdog notice "[<channel>]<user>": the channel, or nullopt when the text is not one.
std::optional<int> notice_channel(const std::string& notice);

// The "LoginPassword" value of the last call push (CommunityCall) in the push relay's record, which is
// already the password field the phone sends; nullopt when there is none.
std::optional<std::string> push_login_password(const std::string& record);

// One PCMU RTP packet: 12-byte header (payload type 0) and 160 bytes of silence.
std::vector<uint8_t> audio_rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc);
// The RTP sequence number of a packet (0 for a packet shorter than a header).
uint16_t rtp_seq(const uint8_t* packet, size_t size);

}  // namespace phone
