// The phone channel table: login, heartbeat and logout of phone sessions, their connection records and
// the fields a call sets.
#include "relay/channel_table.h"

#include "base/log.h"

namespace relay {

namespace {

std::string clipped(std::string_view text, size_t max) { return std::string(text.substr(0, max)); }

// A cleared record has fd 0, active 0, an empty ip and heard false.
void clear_record(TunnelClient& client) { client = TunnelClient{}; }

// The socket an active record gives up, clearing it.
int32_t release_record(TunnelClient& client) {
  // An inactive record gives back 0 even if fd holds a number.
  int32_t fd = client.active != 0 ? client.fd : 0;
  clear_record(client);
  return fd;
}

int tag_base(ConnKind kind) {
  switch (kind) {
    case ConnKind::sip_cmd: return kSipCmdTag;
    case ConnKind::audio: return kAudioTag;
    case ConnKind::video: return kVideoTag;
  }
  // This is reached only for a value outside the three enumerators.
  return kSipCmdTag;
}

}  // namespace

// Callers hold table_mutex_; this returns a reference into entries_.
TunnelClient& ChannelTable::record(ChannelEntry& entry, ConnKind kind) {
  switch (kind) {
    case ConnKind::sip_cmd: return entry.p2pclient;
    case ConnKind::audio: return entry.audio_client;
    case ConnKind::video: return entry.video_client;
  }
  return entry.p2pclient;
}

void ChannelTable::reset() {
  std::lock_guard lock(table_mutex_);
  for (ChannelEntry& entry : entries_) {
    entry = ChannelEntry{};
    // watchdog_state is set explicitly after the reset; every entry ends up free, with no
    // connection records.
    entry.watchdog_state = -1;
  }
}

ChannelEntry ChannelTable::entry(int sid) const {
  // A bad SID returns a cleared entry without taking the lock. The copy includes the entry's
  // strings.
  if (!is_channel(sid)) return ChannelEntry{};
  std::lock_guard lock(table_mutex_);
  return entries_[static_cast<size_t>(sid)];
}

int ChannelTable::p2p_search_channel(std::string_view target) const {
  std::lock_guard lock(table_mutex_);
  // Entries are scanned in SID order and the first exact match wins. Free entries are skipped
  // without a log line.
  for (int sid = 0; sid < kChannelCount; ++sid) {
    const ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
    if (entry.devid.empty()) continue;
    base::logf("search_channel %s [%d]%s\n", std::string(target), sid, entry.devid);
    if (entry.devid == target) return sid;
  }
  return -1;
}

int ChannelTable::login(int sid, std::string_view user) {
  if (!is_channel(sid) || user.empty()) return -1;
  // The user name is clipped before the comparison. For example, a 40-character user whose first
  // 31 characters equal the stored devid counts as the same user.
  std::string devid = clipped(user, kDevidMax);
  {
    std::lock_guard lock(table_mutex_);
    ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
    // A repeat login of the same user returns 0 and does not refresh alive_deadline.
    if (entry.devid == devid) return 0;
    entry.devid = devid;
    // The connection records are not touched here; only the login fields change.
    entry.alive_deadline = now_seconds() + kHeartbeatWindow;
    entry.watchdog_state = -1;
    entry.online = 1;
  }
  const std::string rule(65, '=');
  base::logf("Login channel [%d] device id : [%s]\n", sid, devid);
  base::logf("%s\n===================== [%d] %s  ===========================\n%s\n", rule, sid, devid, rule);
  return 1;
}

int ChannelTable::heartbeat(int sid, bool answered) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  // An unanswered heartbeat still refreshes the deadline but leaves watchdog_state at -1.
  if (answered && entry.watchdog_state == -1) entry.watchdog_state = 1;
  entry.alive_deadline = now_seconds() + kHeartbeatWindow;
  // heard goes true only once per connection: release_record clears it when a connection is
  // attached or detached, so the next answered heartbeat can return 1 again.
  if (!answered || entry.p2pclient.active == 0 || entry.p2pclient.heard) return 0;
  entry.p2pclient.heard = true;
  return 1;
}

bool ChannelTable::sip_ready(int sid) const {
  if (!is_channel(sid)) return false;
  std::lock_guard lock(table_mutex_);
  const ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  // All four conditions must hold. An open socket with no heartbeat answered on it is not yet
  // ready.
  return !entry.devid.empty() && entry.p2pclient.active != 0 && entry.p2pclient.fd != 0 && entry.p2pclient.heard;
}

std::vector<int> ChannelTable::expired_channels() const {
  std::vector<int> expired;
  // The time is read before the lock, and the comparison is strict. For example, a login at second
  // 100 sets the deadline to 116, and the channel expires from second 117.
  const int64_t now = now_seconds();
  std::lock_guard lock(table_mutex_);
  for (int sid = 0; sid < kChannelCount; ++sid) {
    const ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
    if (entry.online == 0) continue;
    base::logf("SID[%d] check.....\n", sid);
    if (now > entry.alive_deadline) expired.push_back(sid);
  }
  return expired;
}

ClosedSockets ChannelTable::logout(int sid) {
  ClosedSockets closed;
  if (!is_channel(sid)) return closed;
  {
    std::lock_guard lock(table_mutex_);
    ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
    // A free entry returns all zeros, and none of its fields change.
    if (entry.devid.empty()) return closed;
    closed.sip_cmd_fd = release_record(entry.p2pclient);
    closed.audio_fd = release_record(entry.audio_client);
    closed.video_fd = release_record(entry.video_client);
    entry.devid.clear();
    entry.online = 0;
    entry.watchdog_state = -1;
  }
  base::logf("============== close channel[%d] TCP cmd ===================\n", sid);
  return closed;
}

std::vector<std::pair<int, std::string>> ChannelTable::watchdog_notices() const {
  std::vector<std::pair<int, std::string>> notices;
  std::lock_guard lock(table_mutex_);
  for (int sid = 0; sid < kChannelCount; ++sid) {
    const ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
    if (entry.devid.empty() || entry.watchdog_state != -1) continue;
    // The text is clipped to 35 characters. "[3]" plus a 31-character devid comes to 34, so a
    // one-digit SID always fits whole.
    notices.emplace_back(sid, clipped(fmt::sprintf("[%d]%s", sid, entry.devid), 35));
  }
  return notices;
}

int ChannelTable::attach_connection(ConnKind kind, int sid, int fd, std::string_view peer_ip) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  TunnelClient& client = record(entries_[static_cast<size_t>(sid)], kind);
  // Any earlier connection of this kind is released before the new one is written, so its socket
  // is handed back rather than lost.
  int32_t previous = release_record(client);
  client.fd = fd;
  client.ip = clipped(peer_ip, kClientIpMax);
  // For example, audio on SID 5 gets the tag 35.
  client.active = tag_base(kind) + sid;
  return previous;
}

int ChannelTable::detach_connection(ConnKind kind, int sid) {
  if (!is_channel(sid)) return 0;
  std::lock_guard lock(table_mutex_);
  return release_record(record(entries_[static_cast<size_t>(sid)], kind));
}

int ChannelTable::sip_cmd_fd(int sid) const {
  if (!is_channel(sid)) return 0;
  std::lock_guard lock(table_mutex_);
  const TunnelClient& client = entries_[static_cast<size_t>(sid)].p2pclient;
  return client.active != 0 ? client.fd : 0;
}

int ChannelTable::start_call(int sid, const CallEntry& call) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  entry.lanip = clipped(call.ip, kLanipMax);
  entry.callid = clipped(call.callid, kChannelCallidMax);
  // When media_mode is already 1, vstat and rtcp_ts are kept, so a repeated 200 OK during a call
  // does not reset the video figures.
  if (entry.media_mode != 1) {
    entry.media_mode = 1;
    entry.vstat = 0;
    entry.rtcp_ts = 0;
  }
  entry.video_pt = call.video_pt;
  entry.audio_port = call.audio_port;
  entry.phone_type = call.phone_type;
  entry.audio_pkts = 0;
  return 0;
}

int ChannelTable::end_call(int sid) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  entries_[static_cast<size_t>(sid)].media_mode = 0;
  return 0;
}

int ChannelTable::set_online(int sid, int32_t online) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  entries_[static_cast<size_t>(sid)].online = online;
  return 0;
}

int ChannelTable::set_media_mode(int sid, int32_t mode) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  entry.media_mode = mode;
  return 0;
}

int ChannelTable::video_report(int sid, uint16_t seqno, uint32_t timestamp) {
  if (!is_channel(sid)) return -1;
  std::lock_guard lock(table_mutex_);
  ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  entry.rtcp_seqno = seqno;
  entry.rtcp_ts = timestamp;
  // A new report restarts vlag_cnt at 0.
  entry.vlag_cnt = 0;
  return 0;
}

ChannelTable::MediaFacts ChannelTable::media_facts(int sid) const {
  MediaFacts facts;
  if (!is_channel(sid)) return facts;
  std::lock_guard lock(table_mutex_);
  const ChannelEntry& entry = entries_[static_cast<size_t>(sid)];
  facts.media_mode = entry.media_mode;
  facts.video_pt = entry.video_pt;
  facts.phone_type = entry.phone_type;
  facts.online = entry.online;
  // A connection counts as connected only when the record is active and holds a socket.
  facts.audio_connected = entry.audio_client.active != 0 && entry.audio_client.fd != 0;
  facts.video_connected = entry.video_client.active != 0 && entry.video_client.fd != 0;
  return facts;
}

}  // namespace relay
