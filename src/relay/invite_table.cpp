// The INVITE table, its 2-second re-send pass and the thread that runs it.
#include "relay/invite_table.h"

#include <algorithm>
#include <chrono>

#include "base/log.h"
#include "base/text.h"
#include "relay/tunnel_frame.h"

namespace relay {

namespace {

// substr clamps, so text shorter than max is kept whole.
std::string clipped(std::string_view text, size_t max) { return std::string(text.substr(0, max)); }

// A copy of record with its four text fields cut to the table's limits; every other field comes
// over unchanged.
InviteRecord clipped_record(const InviteRecord& record) {
  InviteRecord out = record;
  out.user = clipped(record.user, kInviteUserMax);
  out.callid = clipped(record.callid, kInviteCallidMax);
  out.message = clipped(record.message, kInviteMessageMax);
  out.source = clipped(record.source, kInviteSourceMax);
  return out;
}

void log_auto_send_banner() {
  const std::string rule(68, '>');
  base::logf("%s\n%s\n>>>>>>>>>>>>>>>>>>>> IOT GW Auto send INVITE CMD >>>>>>>>>>>>>>>>>>>\n%s\n%s\n", rule, rule, rule,
             rule);
}

}  // namespace

// The INVITE held longest from held's device goes when that device has its full share, or else the one
// held longest of all when the table is full; its door station is answered 486 Busy Here. The record of
// held's own user is not counted: held takes its place.
void InviteTable::make_room_locked(const InviteRecord& held, std::string_view gateway, std::vector<LanAnswer>& busy) {
  // Records of held's own user are left out: add overwrites that record instead of adding one, so
  // it takes no extra room.
  const auto others = [&](const InviteRecord& r) { return r.user != held.user; };
  const auto same_device = [&](const InviteRecord& r) { return others(r) && r.source == held.source; };
  const auto held_longest = [](const InviteRecord& a, const InviteRecord& b) { return a.expiry < b.expiry; };
  // Example with a per-source limit of 2: two other users' records from held.source make the
  // device full, and one of those two goes even if the table has room.
  const bool device_full = size_t(std::count_if(records_.begin(), records_.end(), same_device)) >= kInvitePerSource;
  const bool table_full = size_t(std::count_if(records_.begin(), records_.end(), others)) >= kInviteTableMax;
  if (!device_full && !table_full) return;
  auto victim = records_.end();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    // A full device picks its victim among that device's records only; otherwise among all other
    // users' records.
    if (!(device_full ? same_device(*it) : others(*it))) continue;
    // Expiry is the add time plus a fixed hold, so the smallest expiry is the oldest add; on a tie
    // the earlier record in the list stays chosen.
    if (victim == records_.end() || held_longest(*it, *victim)) victim = it;
  }
  if (victim == records_.end()) return;
  base::logf("INVITE table full: the held call to %s from %s is answered busy\n", victim->user, victim->source);
  // Busy answers are only collected for the caller; nothing is sent here, and at most one record
  // goes per call.
  for (LanAnswer& answer : auto_answer_datagrams(AutoAnswer::busy, victim->source, victim->message, gateway)) {
    busy.push_back(std::move(answer));
  }
  records_.erase(victim);
}

int InviteTable::add_invite_cmd(const InviteRecord& record, std::string_view gateway, std::vector<LanAnswer>& busy) {
  // An empty user is refused before anything is held or answered.
  if (record.user.empty()) return -1;
  InviteRecord held = clipped_record(record);
  std::lock_guard lock(hashmap_mutex_);
  base::logf("%%%%%%%%%%%%%%%%%%==> [add_invite_cmd] id:%s\n", held.user);
  make_room_locked(held, gateway, busy);
  // Set for a replacement too: each new call to a user restarts the hold.
  held.expiry = now_seconds() + kInviteHoldSeconds;
  // add keeps at most one record per user, so the first match is the only one.
  auto it = std::find_if(records_.begin(), records_.end(), [&](const InviteRecord& r) { return r.user == held.user; });
  if (it == records_.end()) {
    records_.push_back(held);
    return 0;
  }
  // Another call to the same resident replaces the held one: its door station is not left waiting for a
  // final answer. A call the phone already took (180 or 48x) gets its answer from the phone.
  if (it->acknowledged == 0 && sipidcmp(it->callid, held.callid) != 0) {
    base::logf("[%s] held call from %s replaced by a call from %s: busy\n", it->user, it->source, held.source);
    for (LanAnswer& answer : auto_answer_datagrams(AutoAnswer::busy, it->source, it->message, gateway)) {
      busy.push_back(std::move(answer));
    }
  }
  *it = held;
  return 0;
}

int InviteTable::set_invite_ack_bycallid(std::string_view callid) {
  std::lock_guard lock(hashmap_mutex_);
  for (InviteRecord& record : records_) {
    // Only the first match is marked; the next pass drops it once the phone's channel and call
    // entry are found.
    if (sipidcmp(record.callid, callid) == 0) {
      record.acknowledged = 1;
      return 1;
    }
  }
  return 0;
}

int InviteTable::delete_invite_cmd_bycallid(std::string_view callid) {
  std::lock_guard lock(hashmap_mutex_);
  // Every record with this callid goes; the count returned may be 0.
  int removed = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    if (sipidcmp(it->callid, callid) == 0) {
      base::logf("%%%%%%%%%%%%%%%%%%==> [delete_invite_cmd_bycallid] id:%s\n", it->user);
      it = records_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

std::vector<LanAnswer> InviteTable::cancel_held_invite(std::string_view callid, std::string_view request,
                                                       std::string_view source, std::string_view gateway) {
  // Built from the request and source before the record is removed, and returned even when no
  // record was held.
  std::vector<LanAnswer> answers = auto_answer_datagrams(AutoAnswer::cancel_ok, source, request, gateway);
  delete_invite_cmd_bycallid(callid);
  return answers;
}

std::vector<InviteRecord> InviteTable::records() const {
  std::lock_guard lock(hashmap_mutex_);
  return records_;
}

std::vector<InviteAction> InviteTable::pass(int64_t now, std::string_view gateway) {
  std::lock_guard lock(hashmap_mutex_);
  return pass_locked(now, gateway);
}

void InviteTable::pass_and_run(int64_t now, std::string_view gateway,
                               const std::function<void(const InviteAction&)>& run) {
  std::lock_guard lock(hashmap_mutex_);
  // run is called while the table stays locked, so no add or delete can come between the pass and
  // its actions.
  for (const InviteAction& action : pass_locked(now, gateway)) run(action);
}

// send_invite_to_p2p up to the write: the INVITE inspected again, the call list told the phone's channel,
// the text rewritten for the phone. false when there is nothing to send.
bool InviteTable::prepare_invite(const InviteRecord& record, std::string_view gateway, InviteAction& action) {
  // The held text is parsed again in upper case; only a zero result from isINVITE leads on.
  std::string upper = base::str_toupper(record.message);
  CallEntry entry;
  std::string first_line;
  std::string target;
  PhoneLookup find_phone = [this](std::string_view user) { return channels_.p2p_search_channel(user); };
  int result = isINVITE(kSideLan, upper, entry, first_line, target, find_phone, "");
  base::logf("[LAN  sip cmd : %s] from %s <<%d>>\n%s\n", first_line, record.source, result, entry.callid);
  if (result != 0) return false;

  base::logf("INVITE Cmd=>[%d, A:%d, V:%d]\n", entry.channel, entry.audio_pt, entry.video_pt);
  std::string device = sip_device_address(record.source, gateway);
  entry.ip = record.source;
  calls_.add_listnote(entry);

  base::logf("send_invite_to_p2p dest_ip:%s\n", device);
  std::string text;
  // A failed rewrite, like a failed parse, leaves action untouched and returns false.
  if (rewrite_held_invite(text, record.message, gateway, device) != 0) return false;

  action.kind = InviteAction::Kind::write_invite;
  action.user = record.user;
  action.channel = entry.channel;
  action.text = std::move(text);
  return true;
}

std::vector<InviteAction> InviteTable::pass_locked(int64_t now, std::string_view gateway) {
  std::vector<InviteAction> actions;
  for (auto it = records_.begin(); it != records_.end();) {
    InviteRecord& record = *it;
    // Checked before the phone's channel, so a held call expires and is answered busy even if the
    // phone never connects; a record expiring exactly at now stays one more pass.
    if (record.expiry < now) {
      InviteAction busy;
      busy.kind = InviteAction::Kind::answer_busy;
      busy.user = record.user;
      busy.answers = auto_answer_datagrams(AutoAnswer::busy, record.source, record.message, gateway);
      actions.push_back(std::move(busy));
      base::logf("%%%%%%%%%%%%%%%%%%==> [delete_invite_cmd] id:%s\n", record.user);
      it = records_.erase(it);
      continue;
    }
    base::logf("[%s] %d\n", record.user, static_cast<int>(record.expiry - now));
    int sid = channels_.p2p_search_channel(record.user);
    CallEntry call;
    call.callid = record.callid;
    // When no channel is found or find_listnote returns 0, the record waits untouched.
    if (sid < 0 || calls_.find_listnote(call) == 0) {
      ++it;
      continue;
    }
    // An acknowledged call leaves the table; its drop action carries nothing to send.
    if (record.acknowledged != 0) {
      base::logf("Delete [%d]%s auto invite cmd\n", sid, record.user);
      InviteAction drop;
      drop.kind = InviteAction::Kind::drop;
      drop.user = record.user;
      drop.channel = sid;
      actions.push_back(std::move(drop));
      it = records_.erase(it);
      continue;
    }
    // The first eligible pass only marks the record. Example with next_send 0 and passes at 10, 12
    // and 14 with an interval of 2: 10 sets resend, 12 sends and sets next_send to 14, and 14
    // sends again.
    if (record.resend == 0) {
      record.resend = 1;
    } else if (now >= record.next_send) {
      log_auto_send_banner();
      InviteAction write;
      if (prepare_invite(record, gateway, write)) actions.push_back(std::move(write));
      record.next_send = now + kInvitePassSeconds;
    }
    ++it;
  }
  return actions;
}

bool InviteTable::deliver_now(std::string_view user, std::string_view gateway,
                              const std::function<void(const InviteAction&)>& run) {
  std::lock_guard lock(hashmap_mutex_);
  auto it = std::find_if(records_.begin(), records_.end(), [&](const InviteRecord& r) { return r.user == user; });
  // Acknowledged records are not sent again; the periodic pass drops them.
  if (it == records_.end() || it->acknowledged != 0) return false;
  const int sid = channels_.p2p_search_channel(it->user);
  if (sid < 0 || !channels_.sip_ready(sid)) return false;
  CallEntry call;
  call.callid = it->callid;
  if (calls_.find_listnote(call) == 0) return false;
  base::logf("[%d]%s is ready: INVITE sent now\n", sid, it->user);
  log_auto_send_banner();
  InviteAction write;
  if (!prepare_invite(*it, gateway, write)) return false;
  // Marked and next_send pushed one interval on, so the periodic pass does not send it again at
  // once.
  it->resend = 1;
  it->next_send = now_seconds() + kInvitePassSeconds;
  // Runs with the table still locked, as in pass_and_run.
  run(write);
  return true;
}

int write_sip_frame(ChannelTable& channels, int sid, std::string_view text, const FrameWriter& write,
                    const base::Clock& clock, NoConnection no_connection, bool log_text) {
  if (!is_channel(sid)) return -1;
  const std::string stars(55, '*');
  // Built once, so every attempt sends the same bytes with the same time stamp.
  const std::vector<uint8_t> frame = make_tunnel_frame(kTunnelSip, text, tunnel_time_ms(clock));
  // Up to four attempts back to back with no wait; each holds the channel's SIP mutex only for its
  // own write.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    bool done = false;
    {
      std::lock_guard lock(channels.p2p_sip_mutex(sid));
      if (log_text) base::logf("sip cmd ==>\n%s\n", std::string(text));
      int fd = channels.sip_cmd_fd(sid);
      // An fd of 0 means no connection: that ends as sent, or counts as a failed attempt, as
      // no_connection says.
      if (fd == 0) {
        done = no_connection == NoConnection::ends_as_sent;
      } else {
        // Only a complete write counts; an empty frame or a missing writer fails the attempt.
        done = !frame.empty() && write && write(fd, frame) == static_cast<int>(frame.size());
      }
    }
    if (done) {
      base::logf("%s\nP2P data send ok\n%s\n", stars, stars);
      return 0;
    }
    base::logf("P2P data resemd[%d]\n", attempt);
  }
  base::logf("P2P data send err\n");
  return -1;
}

int send_invite_frame(ChannelTable& channels, int sid, std::string_view text, const FrameWriter& write,
                      const base::Clock& clock) {
  // INVITEs treat a missing connection as sent and log their text.
  return write_sip_frame(channels, sid, text, write, clock, NoConnection::ends_as_sent, true);
}

void InviteResender::start() {
  // One pass after each kInvitePassSeconds wait, until wait_for returns false.
  worker_.start("invite-resend", [this](base::Worker& self) {
    base::logf("Start Thread thread_check_invite_cmdQ\n");
    while (self.wait_for(std::chrono::seconds(kInvitePassSeconds))) run_once();
  });
}

void InviteResender::stop() { worker_.stop(); }

void InviteResender::run_once() {
  if (hooks_.check_watchdog) hooks_.check_watchdog();
  // Without a gateway hook the pass runs with an empty gateway.
  std::string gateway = hooks_.gateway ? hooks_.gateway() : std::string();
  table_.pass_and_run(table_.now_seconds(), gateway, [this](const InviteAction& action) { carry_out(action); });
}

bool InviteResender::deliver_held(std::string_view user) {
  std::string gateway = hooks_.gateway ? hooks_.gateway() : std::string();
  return table_.deliver_now(user, gateway, [this](const InviteAction& action) { carry_out(action); });
}

void InviteResender::carry_out(const InviteAction& action) {
  switch (action.kind) {
    case InviteAction::Kind::write_invite:
      // The result is not checked; a record still held and unacknowledged is sent again by a later
      // pass.
      send_invite_frame(channels_, action.channel, action.text, hooks_.write_frame, clock_);
      break;
    case InviteAction::Kind::answer_busy:
      // Each busy datagram goes out only when a send_lan hook is set.
      for (const LanAnswer& answer : action.answers) {
        if (hooks_.send_lan) hooks_.send_lan(answer);
      }
      break;
    // The pass has already erased the record, so nothing is left to do.
    case InviteAction::Kind::drop: break;
  }
}

}  // namespace relay
