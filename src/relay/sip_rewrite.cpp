/*
 * Rewrites SIP text between the addresses and ports the LAN devices use and those the phones see,
 * and builds the gateway's own answers. Each step takes a message and writes out: 0 when
 * rewritten, -1 when there was nothing to change (out is then the message itself), and kSipTooLong
 * when the result would pass kSipMaxText, with out cleared and the drop logged. The rewrite_*
 * functions chain these steps for the dispatcher and end with Content-Length, leaving out empty on
 * any failure. Address rewrites set the Call-ID line aside so the call list's key survives.
 * auto_answer_datagrams wraps build_auto_answer into addressed datagrams.
 */
#include "relay/sip_rewrite.h"

#include <functional>
#include <string>

#include "base/log.h"
#include "relay/ports.h"
#include "relay/sip_inspect.h"
#include "relay/sip_text.h"

namespace relay {
namespace {

const std::string kHashLine(78, '#');

// Logs the drop of a message whose rewrite would pass the SIP buffer, empties out and gives kSipTooLong.
int drop_too_long(std::string& out, const char* step, size_t length) {
  base::logf("%s: SIP message of %d bytes would not fit %d bytes after rewriting, dropped\n", step, int(length),
             int(kSipMaxText));
  out.clear();
  return kSipTooLong;
}

// out = message unchanged, result -1.
int unchanged(std::string& out, std::string_view message) {
  out.assign(message);
  return -1;
}

// The Contact header line: its start and end (without "\r\n"), or false.
bool contact_line(std::string_view message, size_t& start, size_t& end) {
  start = find_header_line(message, "Contact:");
  if (start == std::string_view::npos) return false;
  end = line_end(message, start);
  return true;
}

// The Call-ID names the dialog at both ends and is the call list's key: a LAN device's Call-ID often
// carries its own address ("1234@192.168.0.10"), and rewriting it would make the phone's answers
// unknown to the call list and to the device. The address rewrites therefore leave that line alone:
// it is set aside behind a marker, and put back afterwards. false when the result would not fit.
constexpr std::string_view kCallIdMark = "#CALL-ID#";

// The Call-ID line is swapped for the 9-character marker, the rewrite runs, and the line goes back
// at the first marker found; the final size test is needed because the rewrite's own fit test saw
// the shorter marker, not the line.
bool rewrite_keeping_callid(std::string& text, const std::function<bool(std::string&)>& rewrite) {
  size_t start = find_header_line(text, "Call-ID:");
  if (start == std::string::npos) return rewrite(text);
  size_t end = line_end(text, start);
  const std::string line = text.substr(start, end - start);
  text.replace(start, end - start, kCallIdMark);
  const bool fits = rewrite(text);
  size_t mark = text.find(kCallIdMark);
  if (mark != std::string::npos) text.replace(mark, kCallIdMark.size(), line);
  return fits && text.size() <= kSipMaxText;
}

// Steps 2 to 5 of the LAN to phone rewrite, on text already carrying its Contact port.
bool lan_addresses_and_ports(std::string& text, std::string_view gateway, std::string_view device) {
  // Device address first, then the gateway's; then 5060 and 5061 swap through "#PORT#": ":5061"
  // becomes "#PORT#", ":5060" becomes ":5061", "#PORT#" becomes ":5060", since without the middle
  // token both would end as one port. The "=" forms swap the same way, and && stops at the first
  // step that would not fit.
  return rewrite_keeping_callid(text, [&](std::string& t) {
    return replace_address(t, device, kPhoneViewOfDevice) && replace_address(t, gateway, kPhoneSelfAddress) &&
           replace_text(t, ":5061", "#PORT#") && replace_text(t, ":5060", ":5061") &&
           replace_text(t, "#PORT#", ":5060") && replace_text(t, "=5061", "#PORT#") &&
           replace_text(t, "=5060", "=5061") && replace_text(t, "#PORT#", "=5060");
  });
}

const char* status_line(AutoAnswer kind) {
  switch (kind) {
    case AutoAnswer::trying: return "SIP/2.0 100 Trying\r\n";
    case AutoAnswer::busy: return "SIP/2.0 486 Busy Here\r\n";
    case AutoAnswer::cancel_ok:
    case AutoAnswer::bye_ok: return "SIP/2.0 200 OK\r\n";
  }
  // Reached only for a value outside the four kinds.
  return "";
}

// The answer's Via: the request's Via line with rport's value and received filled in after a bare
// ";rport"; a Via without a bare rport is copied as it is. False when the Via is unusable.
bool answer_via(std::string_view request, std::string& via) {
  constexpr std::string_view kVia = "Via: SIP/2.0/UDP ";
  size_t start = find_header_line(request, kVia);
  if (start == std::string_view::npos) return false;
  std::string_view line = request.substr(start, line_end(request, start) - start);
  // The port is what follows the first ":" after the protocol text; a Via without that ":" or
  // without ";branch" is unusable.
  size_t colon = line.find(':', kVia.size());
  if (colon == std::string_view::npos || line.find(";branch") == std::string_view::npos) return false;
  std::string_view host = line.substr(kVia.size(), colon - kVia.size());
  size_t port_end = line.find(';', colon + 1);
  std::string_view port = line.substr(colon + 1, port_end - colon - 1);

  // Example: "Via: SIP/2.0/UDP HOST:5060;rport;branch=X" becomes
  // "...;rport=5060;received=HOST;branch=X"; an ";rport=" that already has a value is passed over,
  // since its next character is '='.
  for (size_t rport = line.find(";rport"); rport != std::string_view::npos; rport = line.find(";rport", rport + 1)) {
    size_t after = rport + 6;
    if (after == line.size() || line[after] == ';') {
      via = fmt::sprintf("%s=%s;received=%s%s\r\n", line.substr(0, after), port, host, line.substr(after));
      return true;
    }
  }
  via = std::string(line) + "\r\n";
  return true;
}

// The header line that starts with name, with "\r\n"; false when there is none.
bool copy_header(std::string_view request, std::string_view name, std::string& out) {
  size_t start = find_header_line(request, name);
  if (start == std::string_view::npos) return false;
  out.append(request.substr(start, line_end(request, start) - start));
  out.append("\r\n");
  return true;
}

std::string answer_log_line(AutoAnswer kind, std::string_view destination) {
  switch (kind) {
    case AutoAnswer::trying: return fmt::sprintf("IOT GW send : 100 Trying to %s\n", destination);
    case AutoAnswer::busy: return fmt::sprintf("send : 486 Busy Here to %s\n", destination);
    case AutoAnswer::cancel_ok: return fmt::sprintf("auto send : Cancel 200OK to %s\n", destination);
    case AutoAnswer::bye_ok: return fmt::sprintf("auto send : BYE 200OK to %s\n", destination);
  }
  return {};
}

}  // namespace

int add_contact_port(std::string& out, std::string_view message, std::string_view address, int port) {
  size_t start = 0, end = 0;
  if (message.size() > kSipMaxText) return drop_too_long(out, "add_contact_port", message.size());
  // An empty address or no Contact line returns -1 with out set to the message, which callers
  // still use.
  if (address.empty() || !contact_line(message, start, end)) return unchanged(out, message);
  const std::string line(message.substr(start, end - start));
  const std::string with_port = fmt::sprintf("%s:%d", address, port);
  std::string changed = line;
  // The address is looked for first where ">" follows it, and where ";" follows only when that
  // changed nothing; a failing replace_address counts as too long.
  if (!replace_address(changed, address, with_port, ">")) return drop_too_long(out, "add_contact_port", message.size());
  if (changed == line && !replace_address(changed, address, with_port, ";")) {
    return drop_too_long(out, "add_contact_port", message.size());
  }
  if (changed == line) return unchanged(out, message);
  std::string result(message.substr(0, start));
  result += changed;
  result += message.substr(end);
  if (result.size() > kSipMaxText) return drop_too_long(out, "add_contact_port", message.size());
  out = std::move(result);
  return 0;
}

int change_contact(std::string& out, std::string_view message, std::string_view from_address,
                   std::string_view to_address) {
  size_t start = 0, end = 0;
  if (message.size() > kSipMaxText) return drop_too_long(out, "change_contact", message.size());
  if (!contact_line(message, start, end)) return unchanged(out, message);
  std::string line(message.substr(start, end - start));
  if (!replace_address(line, from_address, to_address, ":")) {
    return drop_too_long(out, "change_contact", message.size());
  }
  std::string result(message.substr(0, start));
  result += line;
  result += message.substr(end);
  if (result.size() > kSipMaxText) return drop_too_long(out, "change_contact", message.size());
  out = std::move(result);
  return 0;
}

int calculate_content_Length(std::string& out, std::string_view message) {
  if (message.size() > kSipMaxText) return drop_too_long(out, "calculate_content_Length", message.size());
  size_t header = find_header_line(message, "Content-Length:");
  size_t body = find_header_line(message, "v=0");
  if (header == std::string_view::npos || body == std::string_view::npos) return unchanged(out, message);
  // The body is counted from the "v=0" line to the end: a 900-byte message with "v=0" at offset
  // 700 gets "Content-Length:   200"; the old header line is dropped through its '\n'.
  const size_t length = message.size() - body;
  size_t after = message.find('\n', header);
  after = after == std::string_view::npos ? message.size() : after + 1;
  std::string result(message.substr(0, header));
  result += fmt::sprintf("Content-Length:   %d\r\n", int(length));
  result += message.substr(after);
  if (result.size() > kSipMaxText) return drop_too_long(out, "calculate_content_Length", message.size());
  out = std::move(result);
  return 0;
}

int change_av_port_sdp(std::string& out, std::string_view message, int channel) {
  if (message.size() > kSipMaxText) return drop_too_long(out, "change_av_port_sdp", message.size());
  if (!is_channel(channel)) return unchanged(out, message);
  size_t audio = message.find("m=audio");
  if (audio == std::string_view::npos) return unchanged(out, message);
  // RTP/AVP is searched only up to the end of the m=audio line; a line without it leaves the
  // message as it was.
  size_t audio_rtp = message.substr(0, line_end(message, audio)).find("RTP/AVP", audio);
  if (audio_rtp == std::string_view::npos) return unchanged(out, message);

  std::string result(message.substr(0, audio));
  // The text between "m=audio " and "RTP/AVP", the device's port, becomes the channel's audio
  // port; the m=video line, searched only after the audio line, gets the channel's video port the
  // same way.
  result += fmt::sprintf("m=audio %d ", def_audioport[size_t(channel)]);
  size_t video = message.find("m=video", audio_rtp);
  if (video == std::string_view::npos) {
    result += message.substr(audio_rtp);
  } else {
    size_t video_rtp = message.substr(0, line_end(message, video)).find("RTP/AVP", video);
    if (video_rtp == std::string_view::npos) return unchanged(out, message);
    result += message.substr(audio_rtp, video - audio_rtp);
    result += fmt::sprintf("m=video %d ", def_videoport[size_t(channel)]);
    result += message.substr(video_rtp);
  }
  if (result.size() > kSipMaxText) return drop_too_long(out, "change_av_port_sdp", message.size());
  out = std::move(result);
  return 0;
}

void fix_h264_profile(std::string& text) {
  if (!contains(text, "profile-level-id=")) return;
  // Every occurrence anywhere in the text is replaced; both strings are six characters, so the
  // length never changes and no fit test is needed.
  for (size_t hit = text.find("64e029"); hit != std::string::npos; hit = text.find("64e029", hit + 6)) {
    text.replace(hit, 6, "428014");
  }
}

int lan_convert_sip_cmd(std::string& out, std::string_view message, std::string_view gateway, std::string_view device) {
  base::logf("%s\n", kHashLine);
  base::logf("#############lan convert sip cmd src:%s, dest:%s ###################\n", gateway, device);
  base::logf("%s\n", kHashLine);
  std::string text;
  // A -1 from add_contact_port still leaves text as a copy of the message, so only kSipTooLong
  // stops the conversion.
  if (add_contact_port(text, message, device, kDeviceSipPort) == kSipTooLong) return kSipTooLong;
  if (!lan_addresses_and_ports(text, gateway, device)) {
    return drop_too_long(out, "lan_convert_sip_cmd", message.size());
  }
  out = std::move(text);
  return 0;
}

int lan_convert_sip_cmd1(std::string& out, std::string_view message, std::string_view gateway,
                         std::string_view device) {
  base::logf("%s\n", kHashLine);
  base::logf("#############lan convert sip cmd1 src:%s, dest:%s ###################\n", gateway, device);
  base::logf("%s\n", kHashLine);
  base::logf(">>>>>>>[0]\n%s\n", message);
  // Unlike lan_convert_sip_cmd, a device at kPhoneSelfAddress has the Contact port added to the
  // gateway address instead.
  std::string_view contact_address = device == kPhoneSelfAddress ? gateway : device;
  std::string text;
  if (add_contact_port(text, message, contact_address, kDeviceSipPort) == kSipTooLong) return kSipTooLong;
  base::logf(">>>>>>>[1]\n%s\n", text);
  if (!lan_addresses_and_ports(text, gateway, device)) {
    return drop_too_long(out, "lan_convert_sip_cmd1", message.size());
  }
  out = std::move(text);
  return 0;
}

int p2p_convert_sip_cmd(std::string& out, std::string_view message, std::string_view for_device_view,
                        std::string_view for_self) {
  base::logf("p2p_convert_sip_cmd dest_ip:%s\n", for_self);
  if (message.size() > kSipMaxText) return drop_too_long(out, "p2p_convert_sip_cmd", message.size());
  std::string text(message);
  bool fits = rewrite_keeping_callid(text, [&](std::string& t) {
    // The o= line has " IN IP4 " after a blank and the c= line after "c=", so two replacements
    // cover both; then the phone-side addresses become for_self and for_device_view.
    return replace_text(t, " IN IP4 127.0.0.2", " IN IP4 127.0.0.1") &&
           replace_text(t, "c=IN IP4 127.0.0.2", "c=IN IP4 127.0.0.1") &&
           replace_address(t, kPhoneSelfAddress, for_self) && replace_address(t, kPhoneViewOfDevice, for_device_view);
  });
  if (!fits) return drop_too_long(out, "p2p_convert_sip_cmd", message.size());
  out = std::move(text);
  return 0;
}

namespace {

// The last step of a dispatcher's rewrite: Content-Length; on failure nothing is left to send.
int finish_with_content_length(std::string& out, const std::string& text) {
  // A -1 for a missing Content-Length or "v=0" line also clears out, so such a message is not
  // sent.
  int r = calculate_content_Length(out, text);
  if (r != 0) out.clear();
  return r;
}

// A phone's INVITE or 200 OK for the LAN up to Content-Length: loopback addresses to LAN addresses
// (127.0.0.2 names the gateway when the device is 127.0.0.1), the channel's media ports, the Contact
// moved from the device onto the gateway. 0, or kSipTooLong.
int phone_to_lan_steps(std::string& text, std::string_view message, std::string_view gateway, std::string_view device,
                       int sid) {
  const bool device_is_self = device == kPhoneSelfAddress;
  std::string converted;
  int r = device_is_self ? p2p_convert_sip_cmd(converted, message, gateway, device)
                         : p2p_convert_sip_cmd(converted, message, device, gateway);
  if (r == kSipTooLong) return r;
  std::string ported;
  // Steps returning -1 pass their input on unchanged; only kSipTooLong ends the chain.
  if (change_av_port_sdp(ported, converted, sid) == kSipTooLong) return kSipTooLong;
  if (change_contact(text, ported, device, gateway) == kSipTooLong) return kSipTooLong;
  return 0;
}

}  // namespace

int rewrite_lan_200ok(std::string& out, std::string_view message, std::string_view gateway, std::string_view device) {
  out.clear();
  std::string text(message);
  // The profile replacement runs on a copy before the address rewrite and cannot lengthen it.
  fix_h264_profile(text);
  std::string converted;
  if (lan_convert_sip_cmd(converted, text, gateway, device) != 0) return kSipTooLong;
  return finish_with_content_length(out, converted);
}

int rewrite_held_invite(std::string& out, std::string_view message, std::string_view gateway, std::string_view device) {
  out.clear();
  std::string text(message);
  fix_h264_profile(text);
  std::string converted;
  // Held INVITEs use lan_convert_sip_cmd1, which gives a device at kPhoneSelfAddress the gateway's
  // Contact.
  if (lan_convert_sip_cmd1(converted, text, gateway, device) != 0) return kSipTooLong;
  return finish_with_content_length(out, converted);
}

int rewrite_phone_invite(std::string& out, std::string_view message, std::string_view gateway, std::string_view device,
                         int sid) {
  out.clear();
  std::string text;
  if (phone_to_lan_steps(text, message, gateway, device, sid) != 0) return kSipTooLong;
  return finish_with_content_length(out, text);
}

int rewrite_phone_200ok(std::string& out, std::string_view message, std::string_view gateway, std::string_view device,
                        int sid) {
  out.clear();
  std::string text;
  if (phone_to_lan_steps(text, message, gateway, device, sid) != 0) return kSipTooLong;
  std::string contact_port;
  // After change_contact has put the gateway in the Contact, kGatewaySipPort is added to it;
  // rewrite_phone_invite adds no Contact port.
  if (add_contact_port(contact_port, text, gateway, kGatewaySipPort) == kSipTooLong) return kSipTooLong;
  return finish_with_content_length(out, contact_port);
}

int rewrite_phone_other(std::string& out, std::string_view message, std::string_view gateway, std::string_view device) {
  // Only addresses change, with no media ports and no Content-Length: kPhoneViewOfDevice becomes
  // the gateway and kPhoneSelfAddress becomes the device.
  return p2p_convert_sip_cmd(out, message, gateway, device);
}

int build_auto_answer(AutoAnswer kind, std::string_view request, std::string& out) {
  out.clear();
  std::string via;
  if (!answer_via(request, via)) return -1;
  std::string answer = status_line(kind);
  answer += via;
  // All four headers must be present, and they are copied in this order, or no answer is built.
  for (std::string_view name : {"From: ", "To: ", "Call-ID: ", "CSeq: "}) {
    if (!copy_header(request, name, answer)) return -1;
  }
  if (kind == AutoAnswer::busy) {
    answer += "Allow: PRACK, INVITE, ACK, BYE, CANCEL, UPDATE, INFO, SUBSCRIBE, NOTIFY, REFER, MESSAGE, OPTIONS\r\n";
  }
  // These answers carry no body, so Content-Length 0 and the empty line end them.
  answer += "Content-Length:  0\r\n\r\n";
  if (answer.size() > kSipMaxText) {
    drop_too_long(out, "build_auto_answer", answer.size());
    return -1;
  }
  out = std::move(answer);
  return 0;
}

std::string request_terminated_answer(std::string_view cancel_ok) {
  std::string text(cancel_ok);
  constexpr std::string_view kOk = "SIP/2.0 200 OK\r\n";
  // The status line grows from 16 to 32 bytes, and each "CANCEL", as in the CSeq, becomes "INVITE"
  // of the same length; the caller checks the size.
  if (text.compare(0, kOk.size(), kOk) == 0) text.replace(0, kOk.size(), "SIP/2.0 487 Request terminated\r\n");
  for (size_t hit = text.find("CANCEL"); hit != std::string::npos; hit = text.find("CANCEL", hit + 6)) {
    text.replace(hit, 6, "INVITE");
  }
  return text;
}

std::vector<LanAnswer> auto_answer_datagrams(AutoAnswer kind, std::string_view source, std::string_view request,
                                             std::string_view gateway) {
  std::vector<LanAnswer> answers;
  std::string text;
  // A request missing Via, From, To, Call-ID or CSeq yields no datagrams.
  if (build_auto_answer(kind, request, text) != 0) return answers;
  // A source equal to kPhoneSelfAddress is answered at the gateway address instead; every answer
  // goes to kDeviceSipPort.
  const std::string destination(source == kPhoneSelfAddress ? gateway : source);
  answers.push_back({text, destination, kDeviceSipPort, answer_log_line(kind, destination)});
  // A CANCEL gets two datagrams, its 200 OK and then a 487 for the INVITE; a 487 too long to send
  // leaves only the 200 OK.
  if (kind == AutoAnswer::cancel_ok) {
    std::string terminated = request_terminated_answer(text);
    if (terminated.size() > kSipMaxText) {
      drop_too_long(terminated, "request_terminated_answer", terminated.size());
      return answers;
    }
    answers.push_back({terminated, destination, kDeviceSipPort,
                       fmt::sprintf("auto send : 487 Request terminated to %s\n", destination)});
  }
  return answers;
}

}  // namespace relay
