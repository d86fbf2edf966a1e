// The phone simulator's texts (see phone_text.h).
#include "phone_text.h"

#include <cstdio>

namespace phone {

// The tag the phone puts on its side of a dialog: added to the To line of requests it answers and
// to the From line of its own INVITE, so that its answers and its later BYE name the same dialog.
constexpr const char* kPhoneTag = "phone1";

std::string header_line(const std::string& message, const std::string& name) {
  // Searching for "\n" plus the name and colon only matches a name at the start of a line, and
  // case-sensitively; the first line of a message is never matched, so the request or status line
  // cannot be taken for a header.
  const size_t at = message.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const size_t end = message.find('\n', at + 1);
  // The header is the last line and has no "\n" after it, so "\r\n" is appended to keep every
  // returned line terminated.
  if (end == std::string::npos) return message.substr(at + 1) + "\r\n";
  // Starting one past the "\n" and taking end - at characters keeps the line through its own "\n":
  // in "...\r\nTo: x\r\n..." the result is "To: x\r\n".
  return message.substr(at + 1, end - at);
}

std::string first_line(const std::string& message) {
  const size_t end = message.find_first_of("\r\n");
  // With no line break, end is npos and substr returns the whole message.
  return message.substr(0, end);
}

// rfind starting at position 0 can only match at index 0, so this tests the prefix without
// searching the rest of the text.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string phone_sdp(int audio_port, int video_port) {
  // Payload type 0 is the static RTP type for PCMU; 99 is a dynamic type that the rtpmap line
  // binds to H.264 with a 90 kHz clock.
  return "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " +
         std::to_string(audio_port) +
         " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
         "m=video " +
         std::to_string(video_port) + " RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n";
}

// The To line with the phone's tag added when it has none.
static std::string to_with_tag(const std::string& request) {
  std::string to = header_line(request, "To");
  if (!to.empty() && to.find(";tag=") == std::string::npos) {
    // A non-empty header_line result always ends in "\r\n", so the tag goes in just before it:
    // "To: <sip:a@b>\r\n" becomes "To: <sip:a@b>;tag=phone1\r\n".
    to.insert(to.find("\r\n"), std::string(";tag=") + kPhoneTag);
  }
  return to;
}

// The user part of the From or To line ("sip:USER@"), empty when missing.
static std::string contact_user(const std::string& line) {
  const size_t at = line.find("sip:");
  if (at == std::string::npos) return "";
  const size_t end = line.find('@', at);
  return end == std::string::npos ? "" : line.substr(at + 4, end - at - 4);
}

std::string sip_answer(const std::string& request, const std::string& status, const std::string& sdp) {
  // The tagged To is built once and used both as the To header and for the Contact user, so
  // Contact names the user the request was sent to.
  const std::string to = to_with_tag(request);
  std::string text = "SIP/2.0 " + status + "\r\n" + header_line(request, "Via") + header_line(request, "From") + to +
                     header_line(request, "Call-ID") + header_line(request, "CSeq") +
                     "Contact: <sip:" + contact_user(to) + "@127.0.0.1:5060>\r\nUser-Agent: mirevale-phone\r\n";
  if (sdp.empty()) return text + "Content-Length: 0\r\n\r\n";
  return text + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string phone_bye(const std::string& invite) {
  // The door station as the phone sees it is 127.0.0.2 and the phone is 127.0.0.1; the dialog's From
  // and To swap sides.
  std::string from = to_with_tag(invite);
  std::string to = header_line(invite, "From");
  // A missing From or To makes the whole BYE empty, so callers must check for an empty result
  // before sending.
  if (from.empty() || to.empty()) return "";
  // Both lines begin with their header name, so replacing the first two characters turns "To:"
  // into "From:" and the first four turn "From:" into "To:".
  from.replace(0, 2, "From");
  to.replace(0, 4, "To");
  const std::string door = contact_user(to);
  return "BYE sip:" + door + "@127.0.0.2:5061 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKphonebye\r\n" +
         from + to + header_line(invite, "Call-ID") + "CSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
}

std::optional<std::string> lan_device_user(const std::string& ipv4) {
  int a[4];
  int used = 0;
  if (std::sscanf(ipv4.c_str(), "%d.%d.%d.%d%n", &a[0], &a[1], &a[2], &a[3], &used) != 4 || used != int(ipv4.size())) {
    return std::nullopt;
  }
  // Twelve digits and the terminator fit in 16 bytes.
  char user[16];
  for (int part : a) {
    if (part < 0 || part > 255) return std::nullopt;
  }
  std::snprintf(user, sizeof user, "%03d%03d%03d%03d", a[0], a[1], a[2], a[3]);
  return std::string(user);
}

std::string phone_invite(const std::string& user, const std::string& device_user, const std::string& call_id,
                         const std::string& sdp) {
  return "INVITE sip:" + device_user +
         "@127.0.0.2:5061 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKphoneinvite\r\n"
         "From: <sip:" +
         user + "@127.0.0.1:5060>;tag=" + kPhoneTag +
         "\r\n"
         "To: <sip:" +
         device_user +
         "@127.0.0.2:5061>\r\n"
         "Call-ID: " +
         call_id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:" + user +
         "@127.0.0.1:5060>\r\n"
         "User-Agent: mirevale-phone\r\nContent-Type: application/sdp\r\nContent-Length: " +
         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string caller_request(const std::string& method, const std::string& invite, const std::string& answer, int cseq) {
  // To comes from the device's answer so that it carries the device's tag; From comes from the
  // INVITE with the phone's tag.
  const std::string to = header_line(answer, "To");
  const std::string from = header_line(invite, "From");
  if (to.empty() || from.empty()) return "";
  const std::string device = contact_user(to);
  // The branch ends in the CSeq number, so requests with different numbers get different branches:
  // cseq 2 gives "z9hG4bKphone2".
  return method + " sip:" + device + "@127.0.0.2:5061 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKphone" +
         std::to_string(cseq) + "\r\n" + from + to + header_line(invite, "Call-ID") + "CSeq: " + std::to_string(cseq) +
         " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

std::string heartbeat_cmd(const std::string& user) {
  return "{\"action\":\"heartbeat\",\"data\":{\"id\":\"" + user + "\"}}";
}

std::string videortcp_cmd(uint16_t seqno, uint32_t timestamp) {
  return "{\"action\":\"videortcp\",\"data\":{\"seqno\":" + std::to_string(seqno) +
         ",\"timestamp\":" + std::to_string(timestamp) + "}}";
}

std::optional<int> notice_channel(const std::string& notice) {
  int channel = -1;
  int used = 0;
  // "[3]alice" gives 3 with used 3; "[3alice" matches the number but not "]", so %n is never
  // reached, used stays 0 and the text is rejected, as is any channel outside 0 to 7.
  if (std::sscanf(notice.c_str(), "[%d]%n", &channel, &used) != 1 || used == 0 || channel < 0 || channel > 7) {
    return std::nullopt;
  }
  return channel;
}

std::optional<std::string> push_login_password(const std::string& record) {
  const std::string key = "\"LoginPassword\":\"";
  // rfind picks the last call push in the record, and the key is looked for only after it, so
  // older pushes are ignored.
  size_t call = record.rfind("CommunityCall");
  if (call == std::string::npos) return std::nullopt;
  const size_t at = record.find(key, call);
  if (at == std::string::npos) return std::nullopt;
  const size_t start = at + key.size();
  const size_t end = record.find('"', start);
  // An empty value is treated as no password.
  if (end == std::string::npos || end == start) return std::nullopt;
  return record.substr(start, end - start);
}

std::vector<uint8_t> audio_rtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc) {
  // 160 bytes of PCMU are 160 samples, 20 ms at 8000 Hz.
  std::vector<uint8_t> p(12 + 160, 0xFF);  // 0xFF: PCMU silence
  // 0x80 is RTP version 2 with no padding, extension or CSRCs; a zero second byte clears the
  // marker and sets payload type 0.
  p[0] = 0x80;
  p[1] = 0;
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    // Big-endian, as RTP requires: i = 0 shifts by 24 and stores the most significant byte first.
    p[4 + i] = uint8_t(timestamp >> (24 - 8 * i));
    p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
  }
  return p;
}

// A short packet gives 0, which cannot be told apart from a real sequence number 0.
uint16_t rtp_seq(const uint8_t* packet, size_t size) { return size < 12 ? 0 : uint16_t((packet[2] << 8) | packet[3]); }

}  // namespace phone
