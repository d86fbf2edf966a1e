/*
 * Reads the upper-case copy of a SIP message one line at a time and fills a CallEntry. isINVITE
 * and is200OK walk the lines with for_each_line and keep flags, so that session-description lines
 * count only after the request or status line and an SDP Content-Type have been seen. The last
 * client mark seen decides the phone kind. Small line parsers pull out the user, Call-ID, ports
 * and payload types. The From, To and Call-ID extractors instead search the message as received,
 * through find_header_line.
 */
#include "relay/sip_inspect.h"

#include "base/log.h"
#include "base/text.h"
#include "relay/sip_text.h"

namespace relay {
namespace {

// The client kind a line announces, or -1.
int client_mark(std::string_view line) {
  // Only these two stacks are recognised; any other text leaves the mark at -1, and in isINVITE
  // the phone type then stays the kPhoneAndroid set at the request line.
  if (contains(line, "PORTSIP SDK FOR IOS")) return kPhoneIos;
  if (contains(line, "PORTSIP SDK FOR INDOORSTATION")) return kPhoneIndoor;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Value of the line's second blank-separated word (an "m=" line's port), 0 when it has none.
int32_t second_word_value(std::string_view line) {
  // Example: "M=AUDIO 5004 RTP/AVP 0" skips "M=AUDIO" and the blank, leaving "5004 RTP/AVP 0" for
  // text_to_int.
  size_t pos = 0;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  while (pos < line.size() && !is_blank(line[pos])) ++pos;
  while (pos < line.size() && is_blank(line[pos])) ++pos;
  return base::text_to_int(line.substr(pos));
}

// The digits after the line's first ":" ("A=RTPMAP:96 H264/90000" gives 96); -1 when there is no ":".
int32_t payload_type_of(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return -1;
  return base::strtoint32(line.substr(colon + 1));
}

// The 32 characters 9 after the start of a "CALL-ID:" line, ending early at the line's end.
std::string callid_of(std::string_view line) {
  if (line.size() <= 9) return {};
  // Offset 9 is the length of "CALL-ID: " with its blank; the id is cut to kCallIdKeyLength and
  // then at a '\r', and a line of 9 or fewer characters gives an empty id.
  std::string_view id = line.substr(9, kCallIdKeyLength);
  size_t cr = id.find('\r');
  if (cr != std::string_view::npos) id = id.substr(0, cr);
  return std::string(id);
}

// The text between the line's first ":" and the next "@"; false when either is missing.
bool request_user(std::string_view line, std::string& user) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  size_t at = line.find('@', colon + 1);
  if (at == std::string_view::npos) return false;
  // Example: "INVITE SIP:101@HOST SIP/2.0" gives "101"; the user comes out upper case because the
  // line is.
  user = std::string(line.substr(colon + 1, at - colon - 1));
  return true;
}

// The text after `opener` up to the next "@", both on the line that starts with `header`.
int user_after(std::string_view message, std::string_view header, std::string_view opener, std::string& out) {
  size_t start = find_header_line(message, header);
  if (start == std::string_view::npos) return -1;
  std::string_view line = message.substr(start, line_end(message, start) - start);
  // The opener is searched only past the header name; an empty opener, as for Call-ID, matches
  // right there, so "Call-ID: 1234@HOST" gives "1234".
  size_t open = line.find(opener, header.size());
  if (open == std::string_view::npos) return -1;
  open += opener.size();
  size_t at = line.find('@', open);
  if (at == std::string_view::npos) return -1;
  out = std::string(line.substr(open, at - open));
  return 0;
}

}  // namespace

std::string sip_first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  // A request line ends in "SIP/2.0" with no blank after it, so only a status line contains
  // "SIP/2.0 "; a text with no "\r\n" is taken as one line.
  if (contains(line, "SIP/2.0 ")) return std::string(line);
  return std::string(line.substr(0, line.find(' ')));
}

std::string user_to_ip(std::string_view user) {
  if (user.size() != 12) return {};
  for (char c : user) {
    if (c < '0' || c > '9') return {};
  }
  int group[4];
  // Three digits per group, each taken modulo 256: "300168000001" gives 44.168.0.1.
  for (int i = 0; i < 4; ++i) group[i] = base::strtoint32(user.substr(size_t(i) * 3, 3)) % 256;
  return fmt::sprintf("%d.%d.%d.%d", group[0], group[1], group[2], group[3]);
}

std::string sip_device_address(std::string_view ip, std::string_view gateway) {
  if (ip == gateway) return "127.0.0.1";
  return std::string(ip);
}

int isINVITE(int side, std::string_view upper, CallEntry& entry, std::string& first_line, std::string& target,
             const PhoneLookup& find_phone, std::string_view manager_ip) {
  // Only the first kSipMaxText characters are inspected, the same length the rewrites accept.
  upper = upper.substr(0, kSipMaxText);
  first_line = sip_first_line(upper);
  target.clear();

  bool resolved = false;
  bool not_connected = false;
  bool has_sdp = false;
  int mark = -1;

  for_each_line(upper, [&](std::string_view line) {
    int line_mark = client_mark(line);
    if (line_mark >= 0) mark = line_mark;

    // The chain is else-if, so a line counts once: the request line is never also read as Call-ID,
    // Content-Type or media.
    if (contains(line, "INVITE SIP:")) {
      entry.phone_type = kPhoneAndroid;
      std::string user;
      if (!request_user(line, user)) return;
      target = user;
      if (side == kSideLan) {
        // An empty find_phone counts as a phone that is not connected.
        int sid = find_phone ? find_phone(user) : -1;
        if (sid >= 0) {
          entry.channel = sid;
          resolved = true;
        } else {
          base::logf("Can not find phone[%s]!\n", user);
          entry.channel = kNoChannel;
          not_connected = true;
        }
      } else {
        std::string ip = user_to_ip(user);
        entry.ip = ip.empty() ? std::string(manager_ip) : ip;
        resolved = true;
      }
    } else if (contains(line, "CALL-ID:")) {
      entry.callid = callid_of(line);
    } else if (contains(line, "CONTENT-TYPE:")) {
      if (contains(line, "APPLICATION/SDP")) {
        // Video fields restart at 0 at the SDP Content-Type, so a message without an m=video or
        // H.264 line reports no video.
        entry.video_port = 0;
        entry.video_pt = 0;
        has_sdp = true;
      }
    } else if ((resolved || not_connected) && has_sdp) {
      if (side == kSideLan) {
        if (contains(line, "M=AUDIO")) {
          entry.audio_port = second_word_value(line);
          entry.audio_pt = 0;
        } else if (contains(line, "M=VIDEO")) {
          entry.video_port = second_word_value(line);
        } else if (contains(line, "H264/90000")) {
          int32_t pt = payload_type_of(line);
          if (pt >= 0) entry.video_pt = pt;
        }
      } else {
        // From a phone no ports are read, only the PCMU and H.264 payload types.
        if (contains(line, "PCMU/8000")) {
          entry.audio_pt = 0;
        } else if (contains(line, "H264/90000")) {
          int32_t pt = payload_type_of(line);
          if (pt >= 0) entry.video_pt = pt;
        }
      }
    }
  });

  // -2 comes before the SDP check: a LAN INVITE for an absent phone is reported even without a
  // session description.
  if (not_connected) return -2;
  if (!resolved || !has_sdp) return -1;
  // The client mark is applied only on the phone side and only on success; a LAN INVITE keeps the
  // phone_type its request line set.
  if (side == kSidePhone && mark >= 0) entry.phone_type = int16_t(mark);
  return 0;
}

int is200OK(int side, std::string_view upper, CallEntry& entry) {
  upper = upper.substr(0, kSipMaxText);
  bool status = false;
  bool has_sdp = false;
  int mark = -1;

  for_each_line(upper, [&](std::string_view line) {
    int line_mark = client_mark(line);
    if (line_mark >= 0) mark = line_mark;

    // Only a "SIP/2.0 200 OK" line sets the status; any other status gives -1.
    if (contains(line, "SIP/2.0 200 OK")) {
      status = true;
    } else if (contains(line, "CONTENT-TYPE:") && contains(line, "APPLICATION/SDP")) {
      has_sdp = true;
    } else if (status && has_sdp) {
      // From the LAN the device's m= ports are taken; from a phone only the H.264 payload type.
      if (side == kSideLan) {
        if (contains(line, "M=AUDIO")) {
          entry.audio_port = second_word_value(line);
        } else if (contains(line, "M=VIDEO")) {
          entry.video_port = second_word_value(line);
        }
      } else if (contains(line, "H264/90000")) {
        int32_t pt = payload_type_of(line);
        if (pt >= 0) entry.video_pt = pt;
      }
    }
  });

  if (!status || !has_sdp) return -1;
  if (side == kSidePhone && mark >= 0) entry.phone_type = int16_t(mark);
  return 0;
}

// The whole truncated text is searched, so "BYE SIP:" anywhere in the message counts.
int isBYE(std::string_view upper) { return contains(upper.substr(0, kSipMaxText), "BYE SIP:") ? 0 : -1; }

int get_sipcmd_FromTag(std::string_view message, std::string& out) {
  return user_after(message, "From: ", "<sip:", out);
}

int get_sipcmd_ToTag(std::string_view message, std::string& out) { return user_after(message, "To: ", "<sip:", out); }

int get_sipcmd_CallIDTag(std::string_view message, std::string& out) {
  return user_after(message, "Call-ID: ", "", out);
}

}  // namespace relay
