// The relay's call flow: a SIP message from a LAN device or from a phone in, the actions it calls for out
// (datagrams to send, frames for a phone, a resident to wake, a call's media to start or stop).
#pragma once

#include <string>
#include <vector>

#include "relay/call_list.h"
#include "relay/channel_table.h"
#include "relay/invite_table.h"
#include "relay/sip_inspect.h"
#include "relay/sip_rewrite.h"

namespace relay {

// What the shell does for a message, in order.
struct SipAction {
  enum class Kind {
    send_lan,        // text as a datagram from the SIP port to address:port, logging log_line first
    send_phone,      // text as a SIP frame on the SIP-command connection of sid
    alert_resident,  // wake the called user's phones (push, snapshot); text is the INVITE
    start_call,      // start the media of call on sid
    end_call,        // stop the media of sid
    deliver_invite,  // send the INVITE held for user to its phone now if the phone is ready
  };
  Kind kind = Kind::send_lan;
  std::string text;
  std::string address;
  int port = 0;
  std::string log_line;
  int sid = -1;
  std::string user;
  CallEntry call;

  bool operator==(const SipAction&) const = default;
};

// The settings a decision needs.
struct SipFacts {
  std::string gateway;     // the gateway's eth0 address
  std::string manager_ip;  // the manager station
};

// The decisions of the LAN and phone SIP dispatchers over the call list, the INVITE table and the channel
// table, which it changes as the calls go; every other effect is returned as an action. The tables lock
// themselves, so the dispatcher may run on several threads at once.
class SipDispatcher {
 public:
  SipDispatcher(CallList& calls, InviteTable& invites, ChannelTable& channels)
      : calls_(calls), invites_(invites), channels_(channels) {}

  // `lan_sip_cmd_pars`: a message from the LAN device at source (dotted address).
  std::vector<SipAction> lan_message(const std::string& source, const std::string& message, const SipFacts& facts);
  // `p2p_sip_cmd_pars`: a message from the phone of channel sid.
  std::vector<SipAction> phone_message(int sid, const std::string& text, const SipFacts& facts);

 private:
  CallList& calls_;
  InviteTable& invites_;
  ChannelTable& channels_;
};

}  // namespace relay
