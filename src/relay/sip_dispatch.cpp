// The relay's call flow: SIP from the LAN and from phones, as actions.
#include "relay/sip_dispatch.h"

#include "base/log.h"
#include "base/text.h"
#include "relay/ports.h"

namespace relay {
namespace {

// log_line defaults to empty for datagrams that bring no log line of their own; the shell is to
// log it before the send.
SipAction send_lan(std::string text, std::string address, int port, std::string log_line = "") {
  SipAction a;
  a.kind = SipAction::Kind::send_lan;
  a.text = std::move(text);
  a.address = std::move(address);
  a.port = port;
  a.log_line = std::move(log_line);
  return a;
}

// An action that names only its kind and channel; every other field keeps its default (empty text,
// port 0).
SipAction for_channel(SipAction::Kind kind, int sid) {
  SipAction a;
  a.kind = kind;
  a.sid = sid;
  return a;
}

// Appends one send_lan action per answer, in the answers' order, so an empty list adds nothing and
// a CANCEL's 200 OK stays ahead of its 487.
void add_answers(std::vector<SipAction>& actions, const std::vector<LanAnswer>& answers) {
  for (const LanAnswer& answer : answers) {
    actions.push_back(send_lan(answer.text, answer.destination, answer.port, answer.log_line));
  }
}

}  // namespace

std::vector<SipAction> SipDispatcher::lan_message(const std::string& source, const std::string& message,
                                                  const SipFacts& facts) {
  std::vector<SipAction> actions;
  // Inspection runs on an upper-case copy, while every rewrite and forward below uses the message
  // as received.
  const std::string upper = base::str_toupper(message);
  CallEntry entry;
  std::string first_line, target;
  const PhoneLookup find_phone = [this](std::string_view user) { return channels_.p2p_search_channel(user); };
  // From the LAN, r is 0 when the called phone is logged in (entry.channel holds its SID), -2 when
  // it is not (channel kNoChannel), and -1 for any other message, which falls to the call lookup
  // below.
  const int r = isINVITE(kSideLan, upper, entry, first_line, target, find_phone, facts.manager_ip);
  base::logf("[LAN  sip cmd : %s] from %s <<%d>>\n%s\n", first_line, source, r, entry.callid);

  // An INVITE for a resident: answered 100 Trying, recorded and held until the phone takes it.
  if (r == -2 || r == 0) {
    if (r == -2) base::logf("destid:%s, templist.id:%s\n", target, entry.callid);
    CallEntry known;
    known.callid = entry.callid;
    // Only the Call-ID is filled, so the lookup matches on the key alone; a known Call-ID gets no
    // actions at all, not even another 100 Trying.
    if (calls_.find_listnote(known) == 1) return actions;  // a retransmission
    entry.ip = source;
    // The entry is listed before any answer goes out, so a later CANCEL or BYE with this Call-ID
    // finds it; with r == -2 its channel is kNoChannel, which sends those to the gateway's own
    // answers below.
    calls_.add_listnote(entry);
    if (r == -2) {
      SipAction alert;
      alert.kind = SipAction::Kind::alert_resident;
      alert.user = target;
      alert.text = message;
      actions.push_back(std::move(alert));
    }
    // The actions come out as alert, 100 Trying, whatever add_invite_cmd put in busy, then
    // deliver_invite, and the shell performs them in that order.
    add_answers(actions, auto_answer_datagrams(AutoAnswer::trying, source, message, facts.gateway));
    InviteRecord record;
    record.user = target;
    record.callid = entry.callid;
    record.message = message;
    record.source = source;
    std::vector<LanAnswer> busy;
    invites_.add_invite_cmd(record, facts.gateway, busy);
    add_answers(actions, busy);
    if (r == 0) {
      // The phone is logged in: it need not wait for the next pass when it is ready.
      SipAction deliver;
      deliver.kind = SipAction::Kind::deliver_invite;
      deliver.user = target;
      actions.push_back(std::move(deliver));
    }
    return actions;
  }

  // Any other message of a call.
  const int found = calls_.find_listnote(entry);
  const std::string device = sip_device_address(entry.ip, facts.gateway);
  base::logf("index:%d, ip:%s, channel:%d, call id:%s\n", found == 1 ? 0 : -1, entry.ip, entry.channel, entry.callid);
  if (found != 1) return actions;

  // The first word of first_line: a request's method; for a status line it is "SIP/2.0", which
  // matches neither CANCEL nor BYE.
  const std::string method = first_line.substr(0, first_line.find(' '));
  if (entry.channel == kNoChannel) {
    // The phone never took the call: the gateway answers for it.
    if (method == "CANCEL") {
      // cancel_held_invite gives the datagrams that answer the CANCEL; any method other than
      // CANCEL or BYE on an untaken call is dropped without an answer.
      add_answers(actions, invites_.cancel_held_invite(entry.callid, message, source, facts.gateway));
    } else if (method == "BYE") {
      add_answers(actions, auto_answer_datagrams(AutoAnswer::bye_ok, source, message, facts.gateway));
    }
    return actions;
  }
  const int sid = entry.channel;

  std::string out;
  // Non-zero means not a 200 OK with a session description; such messages, BYE included, get only
  // the plain LAN-to-phone rewrite.
  if (is200OK(kSideLan, upper, entry) != 0) {
    if (isBYE(upper) == 0) {
      base::logf("BYE Cmd=>[%d]\n", sid);
      // end_call is placed ahead of the forwarded BYE in the action list, so the channel's media
      // stops first.
      actions.push_back(for_channel(SipAction::Kind::end_call, sid));
    } else {
      base::logf("Other Cmd=>[%d]\n", sid);
    }
    lan_convert_sip_cmd(out, message, facts.gateway, device);
  } else {
    base::logf("200OK Cmd=>[%d, A:%d, V:%d]%s\n", sid, entry.audio_pt, entry.video_pt,
               entry.phone_type != 0 ? " IOS Phone" : " Android Phone");
    // A 200 OK that cannot be rewritten yields no actions, so the media is not started for an
    // answer the phone never gets.
    if (rewrite_lan_200ok(out, message, facts.gateway, device) != 0) return actions;
    SipAction start = for_channel(SipAction::Kind::start_call, sid);
    // The start action carries the entry with the device ports is200OK has just read.
    start.call = entry;
    actions.push_back(std::move(start));
  }
  if (out.empty()) return actions;  // the rewrite would not fit: dropped with its log line
  SipAction deliver = for_channel(SipAction::Kind::send_phone, sid);
  deliver.text = std::move(out);
  actions.push_back(std::move(deliver));
  return actions;
}

std::vector<SipAction> SipDispatcher::phone_message(int sid, const std::string& text, const SipFacts& facts) {
  std::vector<SipAction> actions;
  // Four bytes or fewer hold no SIP and are logged as null; texts over kSipMaxText are dropped
  // before the upper-case copy is made.
  if (text.size() <= 4) {
    base::logf("[P2P SIP cmd : null][ch:%d](%d)\n", sid, -1);
    return actions;
  }
  if (text.size() > kSipMaxText) {
    base::logf("[P2P SIP cmd : too long][ch:%d](%d)\n", sid, int(text.size()));
    return actions;
  }
  const std::string upper = base::str_toupper(text);
  CallEntry entry;
  std::string first_line, target;
  const PhoneLookup find_phone = [this](std::string_view user) { return channels_.p2p_search_channel(user); };
  // From a phone, r is 0 for an INVITE with a session description, with entry.ip set to the device
  // a 12-digit user names or else to manager_ip; -2 never occurs on this side.
  const int r = isINVITE(kSidePhone, upper, entry, first_line, target, find_phone, facts.manager_ip);
  base::logf("[P2P SIP cmd : %s][ch:%d](%d)\n", first_line, sid, r);

  std::string out;
  std::string device;
  if (r == 0) {
    // The phone calls a LAN device (or the manager station).
    device = sip_device_address(entry.ip, facts.gateway);
    base::logf("INVITE Cmd=>[%s, a:%d, v:%d]\n", device, entry.audio_pt, entry.video_pt);
    entry.channel = sid;
    // The call is listed under sid before the rewrite, so it stays listed even when the rewrite
    // fails and nothing is sent.
    calls_.add_listnote(entry);
    if (rewrite_phone_invite(out, text, facts.gateway, device, sid) != 0) return actions;
  } else {
    const int found = calls_.find_listnote(entry);
    base::logf("index:%d, ip:%s, channel:%d, call id:%s\n", found == 1 ? 0 : -1, entry.ip, entry.channel, entry.callid);
    if (found != 1) {
      base::logf("find list note Error !\n");
      return actions;
    }
    device = sip_device_address(entry.ip, facts.gateway);
    if (is200OK(kSidePhone, upper, entry) == 0) {
      base::logf("200OK Cmd=>[%s, a:%d, v:%d]%s\n", device, entry.audio_pt, entry.video_pt,
                 entry.phone_type != 0 ? " IOS Phone" : " Android Phone");
      if (rewrite_phone_200ok(out, text, facts.gateway, device, sid) != 0) return actions;
      base::logf("=================== %d %d %d ==========================\n", entry.channel, entry.audio_port,
                 entry.video_pt);
      // start_call uses the channel stored in the call list, not sid.
      SipAction start = for_channel(SipAction::Kind::start_call, entry.channel);
      start.call = entry;
      actions.push_back(std::move(start));
    } else if (isBYE(upper) == 0) {
      base::logf("BYE Cmd=>[%s]\n", device);
      // The channel table ends the call on sid itself, while the end_call action names the listed
      // channel; the BYE is still forwarded to the device below.
      channels_.end_call(sid);
      actions.push_back(for_channel(SipAction::Kind::end_call, entry.channel));
      rewrite_phone_other(out, text, facts.gateway, device);
    } else {
      base::logf("Other Cmd=>[%s]\n", device);
      // A ringing or refusing phone has taken the held INVITE: it is not sent again.
      if (first_line.find("SIP/2.0 180") != std::string::npos) {
        if (invites_.set_invite_ack_bycallid(entry.callid) == 1) {
          base::logf("Mobile Phone %s answer 180 Ring\n", channels_.entry(sid).devid);
        }
      } else if (first_line.find("SIP/2.0 48") != std::string::npos) {
        if (invites_.set_invite_ack_bycallid(entry.callid) == 1) {
          base::logf("Mobile Phone %s answer 48x ...., Delete Auto ReSend INVITE Command\n",
                     channels_.entry(sid).devid);
        }
      }
      rewrite_phone_other(out, text, facts.gateway, device);
    }
  }
  if (out.empty()) return actions;  // the rewrite would not fit: dropped with its log line
  // Every forward goes to the device address on kDeviceSipPort; for a device at the gateway's own
  // address that address is 127.0.0.1.
  actions.push_back(send_lan(std::move(out), device, kDeviceSipPort));
  return actions;
}

}  // namespace relay
