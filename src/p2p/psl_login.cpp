// PSL device login and LAN set-up decisions (see psl_login.h).
#include "p2p/psl_login.h"

#include <algorithm>
#include <cctype>

namespace p2p {

// ---------------------------------------------------------------------------------------------
// UID check

bool psl_uid_is_valid(const std::string& uid) {
  // The length test comes first, so an empty or over-long string is refused without scanning its
  // characters.
  if (uid.size() != PSL_UID_LENGTH) return false;
  // Each char is cast to unsigned char before isalnum, because passing a negative char value to it
  // is undefined. Any byte that is not a digit or a letter fails the whole UID, including a space
  // or a NUL.
  return std::all_of(uid.begin(), uid.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Works on a copy. on_search compares this form with the UID stored by set_device exactly as it
// was given, so a target matches only when that stored UID is already upper case.
std::string psl_uid_upper(const std::string& uid) {
  std::string out = uid;
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The limit is tested before validity, so once three invalid UIDs have been counted even a valid
// one gets -10. The counter never goes down. Example: three bad UIDs and then a good one return
// -10, -10, -10 and -10.
int PslUidGuard::check(const std::string& uid) {
  if (invalid_ >= MAX_INVALID) return -10;
  if (psl_uid_is_valid(uid)) return 0;
  ++invalid_;
  return -10;
}

// ---------------------------------------------------------------------------------------------
// Login period

bool PslLoginSchedule::before_login() {
  // unanswered_ is 1 when exactly one login has gone out unanswered since the last reply. With the
  // 25 s default this drops the period to 10 s; a period already at 10 s or less is left alone.
  if (unanswered_ == 1 && default_period_s_ > PSL_LOGIN_SLOW_PERIOD_S && period_s_ > PSL_LOGIN_SLOW_PERIOD_S) {
    period_s_ = PSL_LOGIN_SLOW_PERIOD_S;
  }
  // The test is equality, not >=, so it fires only on the run where the count reaches six, and
  // later runs keep counting past it. The period drops to 1 s either way, and true is returned
  // only for the change from logged in to logged out.
  if (unanswered_ == PSL_LOGIN_LOST_AFTER) {
    period_s_ = PSL_LOGIN_FIRST_PERIOD_S;
    if (logged_in_) {
      logged_in_ = false;
      return true;
    }
  }
  return false;
}

bool PslLoginSchedule::on_reply() {
  // Any reply clears the missed count and restores the current default period, which on_server_wan
  // may have lowered.
  unanswered_ = 0;
  reopened_ = false;  // the count dropped below 150: a later outage may move the port again
  period_s_ = default_period_s_;
  // True only on the change into the logged-in state; further replies while logged in report
  // nothing new.
  if (logged_in_) return false;
  logged_in_ = true;
  return true;
}

void PslLoginSchedule::on_server_wan(const Ipv4Address& server, const Ipv4Address& wan) {
  // Servers are keyed by IP and port. A server's first report only stores its WAN address, so it
  // can never count a change.
  auto [it, inserted] = servers_.try_emplace({server.ip, server.port});
  ServerRecord& record = it->second;
  // A change counts only when the WAN IP is unchanged and the port differs. A new IP just replaces
  // the stored address without counting.
  if (!inserted && record.wan.ip == wan.ip && record.wan.port != wan.port) {
    ++record.port_changes;
    // Only a count above every earlier best lowers the default. Example: with the default at 25,
    // server A's first change gives 1 > 0 and the default becomes 20. Server B's first change also
    // gives 1, which is not above 1, so the default stays 20. A's second change gives 2 and the
    // default becomes 15.
    if (record.port_changes > max_port_changes_) {
      max_port_changes_ = record.port_changes;
      // This is taken before the default changes. A device running a shortened period from
      // before_login, or one that is not logged in, keeps its current period until the next reply
      // sets it to the new default.
      const bool at_default = period_s_ == default_period_s_;
      default_period_s_ = std::max(PSL_LOGIN_MIN_PERIOD_S, default_period_s_ - PSL_LOGIN_PERIOD_STEP_S);
      if (logged_in_ && at_default) period_s_ = default_period_s_;
    }
  }
  record.wan = wan;
}

bool PslLoginSchedule::reopen_due(bool sessions_busy, bool fixed_port) {
  // The once-only flag is cleared whenever the count is below the threshold, so each new run of
  // missed replies may reopen the socket once.
  if (unanswered_ < PSL_LOGIN_REOPEN_AFTER) reopened_ = false;
  // Example: at 149 missed replies, with no busy session and no fixed port, the call returns true.
  // Calls at 150, 151 and later return false until a reply or a count below 149 clears reopened_.
  if (fixed_port || reopened_ || sessions_busy || unanswered_ < PSL_LOGIN_REOPEN_AFTER) return false;
  reopened_ = true;
  return true;
}

// ---------------------------------------------------------------------------------------------
// NAT type and WAN address list

void PslNatState::reset() {
  // Clears the type, the remembered port and every WAN slot and flag, so the next report is
  // treated as a first report.
  nat_type_ = PSL_NAT_UNKNOWN;
  previous_port_.reset();
  wan_ = {};
  flags_ = {};
}

void PslNatState::on_wan_report(const Ipv4Address& wan) {
  // The first report after a reset only records its port; the type is judged from the second
  // report on.
  if (previous_port_) {
    if (wan.port != *previous_port_) {
      nat_type_ = 3;
    } else if (wan.ip != wan_[0].ip) {
      nat_type_ = 3;
    } else if (nat_type_ != 3 && nat_type_ != 1) {
      nat_type_ = 2;
    }
  }
  // The port is stored after the comparison, so each report is compared with the one just before
  // it.
  previous_port_ = wan.port;
  add_to_wan_list(wan);
}

void PslNatState::add_to_wan_list(const Ipv4Address& wan) {
  // An address already anywhere in the list changes nothing, neither its position nor its flag.
  for (const Ipv4Address& known : wan_) {
    if (known == wan) return;
  }
  // Under type 3, a new port for a known IP replaces that entry's port in place and sets flag bit
  // 0 without moving the entry. Entries with port 0 are not reused this way.
  if (nat_type_ == 3) {
    for (size_t i = 0; i < wan_.size(); ++i) {
      if (wan_[i].ip == wan.ip && wan_[i].port != 0) {
        wan_[i].port = wan.port;
        flags_[i] |= 1;
        return;
      }
    }
  }
  // Otherwise every entry moves down one slot and the oldest is dropped, so the new address lands
  // at index 0 with flag 0.
  for (size_t i = wan_.size() - 1; i > 0; --i) {
    wan_[i] = wan_[i - 1];
    flags_[i] = flags_[i - 1];
  }
  wan_[0] = wan;
  flags_[0] = 0;
}

// ---------------------------------------------------------------------------------------------
// LAN search answers and pre-sessions

PslLanSetup::PslLanSetup(size_t capacity) : table_(capacity) {}

void PslLanSetup::set_device(const std::string& uid, const std::string& name) {
  uid_ = uid;
  name_ = name;
}

PslSearchReply PslLanSetup::reply_to(const PslLanSearch& search, uint32_t status) const {
  PslSearchReply reply;
  reply.uid = uid_;
  reply.device_name = name_;
  reply.kit_version = PSL_KIT_VERSION;
  // A plain search keeps the default random ID; connect requests and confirms get their own ID
  // echoed back.
  if (search.sub_type != PSL_SEARCH) reply.random_id = search.random_id;
  reply.status = status;
  return reply;
}

PslPreSession* PslLanSetup::find(const RandomId& id) {
  // A linear scan over every slot. The returned pointer stays valid until that slot is reset by
  // expire, clear or a confirm.
  for (auto& entry : table_) {
    if (entry && entry->random_id == id) return &*entry;
  }
  return nullptr;
}

bool PslLanSetup::has_pre_session(const RandomId& id) const {
  return const_cast<PslLanSetup*>(this)->find(id) != nullptr;
}

size_t PslLanSetup::used() const {
  // Counts occupied slots; the number of slots is fixed at construction.
  return static_cast<size_t>(std::count_if(table_.begin(), table_.end(), [](const auto& e) { return e.has_value(); }));
}

PslLanAction PslLanSetup::on_search(std::span<const uint8_t> payload, const Ipv4Address& from, bool table_full,
                                    bool session_exists, int64_t now_ms) {
  PslLanAction action;
  if (uid_.empty()) return action;  // not logged in: nothing to answer for
  PslLanSearch search;
  // A payload too short to decode gets the short reply, even if it named another device.
  if (!psl_decode_lan_search(payload, search)) {
    // An older, shorter request: the shorter reply, whatever it asked.
    action.kind = PslLanAction::Kind::reply;
    action.reply = reply_to(PslLanSearch{}, PSL_SEARCH_ANSWER);
    action.old_form = true;
    return action;
  }
  // A plain search is answered before the target UID check, so any device that has a UID answers
  // it.
  if (search.sub_type == PSL_SEARCH) {
    action.kind = PslLanAction::Kind::reply;
    action.reply = reply_to(search, PSL_SEARCH_ANSWER);
    return action;
  }
  if (psl_uid_upper(search.target_uid) != uid_) return action;  // for another device

  if (search.sub_type == PSL_CONNECT_REQUEST) {
    action.kind = PslLanAction::Kind::reply;
    // A repeated request for a known ID refreshes the client's address and is accepted again,
    // without a new slot or a new expiry.
    if (PslPreSession* known = find(search.random_id)) {
      known->address = from;
      action.reply = reply_to(search, PSL_CONNECT_ACCEPTED);
      return action;
    }
    // An ID that already belongs to a connected session is accepted without taking a slot.
    if (session_exists) {
      action.reply = reply_to(search, PSL_CONNECT_ACCEPTED);
      return action;
    }
    auto free_entry = std::find_if(table_.begin(), table_.end(), [](const auto& e) { return !e.has_value(); });
    // Refused when either the session table is full or every pre-session slot is taken.
    if (table_full || free_entry == table_.end()) {
      action.reply = reply_to(search, PSL_CONNECT_REFUSED);
      return action;
    }
    *free_entry = PslPreSession{search.client_uid,       search.random_id, from,
                                search.protocol_version, search.channel,   now_ms + PSL_PRE_SESSION_LIFETIME_MS};
    action.reply = reply_to(search, PSL_CONNECT_ACCEPTED);
    return action;
  }

  if (search.sub_type == PSL_CONNECT_CONFIRM) {
    for (auto& entry : table_) {
      // Only a confirm matching a stored ID produces a connect action. An unknown ID, or any other
      // sub-type, leaves the default ignore action.
      if (!entry || entry->random_id != search.random_id) continue;
      action.kind = PslLanAction::Kind::connect;
      action.confirmed = *entry;
      action.confirmed.address = from;  // the LAN address of the confirm
      action.confirmed.protocol_version = search.protocol_version;
      action.confirmed.channel = search.channel;
      // The slot is freed as soon as the action is built, so a second confirm with the same ID is
      // ignored.
      entry.reset();
      return action;
    }
  }
  return action;
}

void PslLanSetup::expire(int64_t now_ms) {
  for (auto& entry : table_) {
    // Expiry is inclusive: a pre-session created at 1000 ms is dropped by a call at exactly 31000
    // ms.
    if (entry && now_ms >= entry->expires_ms) entry.reset();
  }
}

void PslLanSetup::clear() {
  // Empties every slot but keeps the slot count and the device UID and name.
  for (auto& entry : table_) entry.reset();
}

}  // namespace p2p
