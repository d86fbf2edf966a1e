// PSL sessions and channels.
#include "p2p/psl_session.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include "p2p/byte_order.h"

namespace p2p {

namespace {

// Chosen so it can never be mistaken for a byte count, which is never negative, or for one of the
// PSL_ERROR codes that try_read returns. PSL_Session_Read_Check_Lost keeps waiting only while it
// sees this value.
constexpr int kReadEmpty = INT_MIN;  // try_read found nothing queued

// Channel numbers run from 0 to PSL_CHANNEL_COUNT - 1. With a count of 8, for example, 7 passes
// and both -1 and 8 fail.
bool valid_channel(int ch) { return ch >= 0 && ch < PSL_CHANNEL_COUNT; }

// Reliable messages need a peer that told us its protocol version, and not a very old one.
constexpr uint32_t kReliableMinVersion = 8;
// Peers from this version on get the 16-byte reliable sub-header and flag bit 3.
constexpr uint32_t kReliableLongFormVersion = 11;

}  // namespace

// Maps a PSL_ERROR code to fixed text for logs. Any other value, including positive byte counts,
// gives "unknown error", so the result is never null.
const char* psl_error_text(int code) {
  switch (code) {
    case PSL_ERROR_NO_ERROR: return "no error";
    case PSL_ERROR_NO_SERVER_ANSWER: return "no P2P server answered the hello";
    case PSL_ERROR_RESOLVE_FAILED: return "master names cannot be resolved";
    case PSL_ERROR_ALREADY_INITIALIZED: return "already initialised";
    case PSL_ERROR_INVALID_UID: return "invalid UID";
    case PSL_ERROR_ALREADY_LOGGED_IN: return "already logged in";
    case PSL_ERROR_NOT_INITIALIZED: return "not initialised";
    case PSL_ERROR_TIME_OUT: return "time-out";
    case PSL_ERROR_INVALID_SESSION: return "invalid or unused session";
    case PSL_ERROR_LISTEN_RUNNING: return "a listen is already running";
    case PSL_ERROR_SESSION_TABLE_FULL: return "the session table is full";
    case PSL_ERROR_SESSION_CLOSED_REMOTE: return "the peer closed the session";
    case PSL_ERROR_SESSION_CLOSED_TIMEOUT: return "the session timed out";
    case PSL_ERROR_CHANNEL_NOT_ON: return "channel not on";
    case PSL_ERROR_NO_FREE_CHANNEL: return "no free channel";
    case PSL_ERROR_MASTER_TCP_FAILED: return "the TCP connection to a master failed";
    case PSL_ERROR_SERVER_TCP_FAILED: return "the TCP connection to a server failed";
    case PSL_ERROR_LISTEN_EXIT: return "the listen was ended";
    case PSL_ERROR_NETWORK_UNREACHABLE: return "the network is unreachable";
    case PSL_ERROR_VPG_NOT_LISTED: return "the device's VPG is not in the server list";
    case PSL_ERROR_INVALID_ARG: return "invalid argument or length";
    case PSL_ERROR_RELIABLE_UNSUPPORTED: return "the peer does not support reliable messages";
    case PSL_ERROR_RELIABLE_ABORTED: return "reliable sending was aborted";
    case PSL_ERROR_RELIABLE_TOO_LONG: return "reliable message too long";
    case PSL_ERROR_RELIABLE_OLD_PEER: return "the peer is too old for reliable messages";
    case PSL_ERROR_NO_SEND_PATH: return "no send path";
    case PSL_ERROR_OUT_OF_MEMORY: return "out of memory";
    case PSL_ERROR_BANNED: return "the device was banned by the service";
    case PSL_ERROR_NO_QUERY_ANSWER: return "no answer to the query";
    case PSL_ERROR_NO_RESOURCES: return "out of resources";
    case PSL_ERROR_RELIABLE_QUEUE_FULL: return "reliable queue full";
    default: return "unknown error";
  }
}

// A max_sessions of zero or less still gives one slot, so the table is never empty. Session ids
// are indexes into sessions_.
PslSessionTable::PslSessionTable(base::Clock& clock, PslSendFn send, int max_sessions)
    : clock_(clock), send_(std::move(send)), sessions_(static_cast<size_t>(std::max(1, max_sessions))) {
  // Both periodic tasks are first due one full period after construction. run_due_tasks moves them
  // on from there.
  const int64_t now = clock_.monotonic_ms();
  next_keepalive_ms_ = now + PSL_KEEPALIVE_PERIOD_MS;
  next_reliable_ms_ = now + PSL_RELIABLE_PERIOD_MS;
}

// ---------------------------------------------------------------------------------------------
// Kit state

void PslSessionTable::set_debug_mode(bool on) {
  std::lock_guard lock(lock_);
  debug_mode_ = on;
}

void PslSessionTable::set_banned(bool banned) {
  std::lock_guard lock(lock_);
  banned_ = banned;
}

void PslSessionTable::set_deinitializing(bool on) {
  std::lock_guard lock(lock_);
  deinitializing_ = on;
}

void PslSessionTable::set_device_vpg(const PslVpg& vpg) {
  std::lock_guard lock(lock_);
  device_vpg_ = vpg;
}

void PslSessionTable::set_own_nat(uint8_t nat_type, bool udp_blocked) {
  std::lock_guard lock(lock_);
  own_nat_type_ = nat_type;
  udp_blocked_ = udp_blocked;
}

void PslSessionTable::set_sleep_function(std::function<void(int ms)> sleep) {
  std::lock_guard lock(lock_);
  sleep_ = std::move(sleep);
}

// The counter is raised under arrival_mutex_, and waiters are woken after that mutex is released.
// A reader that noted the old count therefore sees the change, even if the packet came before it
// began waiting.
void PslSessionTable::signal_arrival() {
  {
    std::lock_guard lock(arrival_mutex_);
    ++arrivals_;
  }
  arrival_cv_.notify_all();
}

uint64_t PslSessionTable::arrivals() const {
  std::lock_guard lock(arrival_mutex_);
  return arrivals_;
}

// Returns true when the counter has moved past `seen`. It returns false after `ms` without a
// change. Spurious wake-ups are covered by the predicate.
bool PslSessionTable::wait_arrival(uint64_t seen, int ms) {
  std::unique_lock lock(arrival_mutex_);
  return arrival_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return arrivals_ != seen; });
}

// ---------------------------------------------------------------------------------------------
// Table helpers

PslSessionTable::Session* PslSessionTable::used_session(int sid) {
  // A slot counts only while its state is not free. Ids past the table, or slots that were freed,
  // give nullptr, and callers then report PSL_ERROR_INVALID_SESSION.
  if (sid < 0 || sid >= max_sessions()) return nullptr;
  Session& s = sessions_[static_cast<size_t>(sid)];
  return s.state == PslSessionState::free ? nullptr : &s;
}

const PslSessionTable::Session* PslSessionTable::used_session(int sid) const {
  // Shares the lookup with the non-const overload. The result is handed back as a pointer to
  // const.
  return const_cast<PslSessionTable*>(this)->used_session(sid);
}

// Only a connected session reads as 0. A session still connecting falls to the default and reads
// as PSL_ERROR_INVALID_SESSION, so writes and reads on it are refused.
int PslSessionTable::status_of(const Session& s) const {
  switch (s.state) {
    case PslSessionState::connected: return 0;
    case PslSessionState::closed_by_peer: return PSL_ERROR_SESSION_CLOSED_REMOTE;
    case PslSessionState::timed_out: return PSL_ERROR_SESSION_CLOSED_TIMEOUT;
    default: return PSL_ERROR_INVALID_SESSION;
  }
}

void PslSessionTable::reset_channel(Channel& c) { c = Channel{}; }

// Leaves incarnation alone, so the next open_session on this slot gives a new, higher number.
// Resetting the channels also drops their callbacks and reliable state.
void PslSessionTable::free_session(Session& s) {
  s.state = PslSessionState::free;
  s.setup = PslSessionSetup{};
  s.missed_alive = 0;
  s.handed_out = false;
  s.closing = false;
  s.close_cb = nullptr;
  for (Channel& c : s.channels) reset_channel(c);
}

// ---------------------------------------------------------------------------------------------
// Session creation

int PslSessionTable::open_session(const PslSessionSetup& setup, PslSessionState state) {
  // Takes the first free slot, so the lowest free id is always handed out first.
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  for (size_t sid = 0; sid < sessions_.size(); ++sid) {
    Session& s = sessions_[sid];
    if (s.state != PslSessionState::free) continue;
    free_session(s);
    // A caller passing free gets connecting instead, so a slot it has taken never reads as unused.
    s.state = state == PslSessionState::free ? PslSessionState::connecting : state;
    s.setup = setup;
    // Tells apart two sessions that reuse the same id one after the other. A caller holding an id
    // can compare session_incarnation to notice that the slot was reused.
    s.incarnation = ++sessions_opened_;
    // The short ID is derived from the random ID and overrides whatever short_id the setup
    // carried.
    if (setup.has_random_id) s.setup.short_id = psl_short_id(setup.random_id);
    // Channel 0 is on from the start.
    s.channels[0].on = true;
    // Channel 0 gets reliable state here. PSL_Session_Channel_OFF never resets it, so reliable
    // messages on channel 0 work from the start.
    s.channels[0].reliable = std::make_unique<ReliableState>();
    return static_cast<int>(sid);
  }
  return PSL_ERROR_SESSION_TABLE_FULL;
}

// Replaces the whole setup, for example the path found by the set-up, and clears missed_alive so
// the first keep-alive rounds treat the peer as fresh.
int PslSessionTable::mark_connected(int sid, const PslSessionSetup& setup) {
  std::lock_guard lock(lock_);
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  s->setup = setup;
  if (setup.has_random_id) s->setup.short_id = psl_short_id(setup.random_id);
  s->state = PslSessionState::connected;
  s->missed_alive = 0;
  return 0;
}

bool PslSessionTable::is_full() const {
  std::lock_guard lock(lock_);
  return std::none_of(sessions_.begin(), sessions_.end(),
                      [](const Session& s) { return s.state == PslSessionState::free; });
}

// Connecting sessions are included, so a set-up still under way for the same random ID is found
// and not opened twice. Returns -1 when there is no match.
int PslSessionTable::find_by_random_id(const RandomId& id) const {
  std::lock_guard lock(lock_);
  for (size_t sid = 0; sid < sessions_.size(); ++sid) {
    const Session& s = sessions_[sid];
    if ((s.state == PslSessionState::connected || s.state == PslSessionState::connecting) && s.setup.has_random_id &&
        s.setup.random_id == id) {
      return static_cast<int>(sid);
    }
  }
  return -1;
}

std::optional<PslSendPath> PslSessionTable::path_of(int sid) const {
  std::lock_guard lock(lock_);
  const Session* s = used_session(sid);
  if (!s) return std::nullopt;
  return s->setup.path;
}

// Looks through the bounded list that PSL_Session_Close fills for device-side sessions.
bool PslSessionTable::is_recently_closed(const RandomId& id) const {
  std::lock_guard lock(lock_);
  return std::find(recently_closed_.begin(), recently_closed_.end(), id) != recently_closed_.end();
}

// Hands each connected session out once. The handed_out flag keeps a later call from returning the
// same id again, and -1 means none is waiting.
int PslSessionTable::take_new_session() {
  std::lock_guard lock(lock_);
  for (size_t sid = 0; sid < sessions_.size(); ++sid) {
    Session& s = sessions_[sid];
    if (s.state == PslSessionState::connected && !s.handed_out) {
      s.handed_out = true;
      return static_cast<int>(sid);
    }
  }
  return -1;
}

void PslSessionTable::mark_handed_out(int sid) {
  std::lock_guard lock(lock_);
  if (Session* s = used_session(sid)) s->handed_out = true;
}

// ---------------------------------------------------------------------------------------------
// Status and channels

int PslSessionTable::PSL_Check_Session_Status(int sid) const {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  const Session* s = used_session(sid);
  return s ? status_of(*s) : PSL_ERROR_INVALID_SESSION;
}

int PslSessionTable::peer_protocol_version(int sid) const {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  const Session* s = used_session(sid);
  return s ? static_cast<int>(s->setup.remote_protocol_version) : PSL_ERROR_INVALID_SESSION;
}

// Returns 0 for an unused slot.
uint64_t PslSessionTable::session_incarnation(int sid) const {
  std::lock_guard lock(lock_);
  const Session* s = used_session(sid);
  return s ? s->incarnation : 0;
}

int PslSessionTable::PSL_Session_Channel_ON(int sid, int ch) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (!valid_channel(ch)) return PSL_ERROR_CHANNEL_NOT_ON;
  Channel& c = s->channels[static_cast<size_t>(ch)];
  // A channel that was switched off keeps any reliable state it still has. One reset by OFF, or
  // never used, gets a fresh state, which numbers its messages from the start.
  if (!c.reliable) c.reliable = std::make_unique<ReliableState>();
  c.on = true;
  return 0;
}

int PslSessionTable::PSL_Session_Channel_OFF(int sid, int ch) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (!valid_channel(ch)) return PSL_ERROR_CHANNEL_NOT_ON;
  // Channel 0 is never reset, so its sequence numbers, queues and reliable state carry on.
  if (ch == 0) return 0;  // channel 0 stays on
  Channel& c = s->channels[static_cast<size_t>(ch)];
  // The callbacks stay registered; everything else starts again.
  PSL_RcvCb rcv = std::move(c.rcv_cb);
  PSL_RcvIdleCb idle = std::move(c.idle_cb);
  PSL_ChannelCloseCb close = std::move(c.close_cb);
  reset_channel(c);
  c.rcv_cb = std::move(rcv);
  c.idle_cb = std::move(idle);
  c.close_cb = std::move(close);
  return 0;
}

int PslSessionTable::PSL_Session_Channel_Check_ON_OFF(int sid, int ch) const {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  const Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (!valid_channel(ch)) return PSL_ERROR_CHANNEL_NOT_ON;
  return s->channels[static_cast<size_t>(ch)].on ? 1 : 0;
}

// Channel 0 is never offered. The OFF/ON pair on the first channel that is off gives it fresh
// state and switches it on. Both calls take lock_ again on this thread, so that lock must allow
// the same thread to take it twice.
int PslSessionTable::PSL_Session_Get_Free_Channel(int sid) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  for (int ch = 1; ch < PSL_CHANNEL_COUNT; ++ch) {
    if (s->channels[static_cast<size_t>(ch)].on) continue;
    PSL_Session_Channel_OFF(sid, ch);
    PSL_Session_Channel_ON(sid, ch);
    return ch;
  }
  return PSL_ERROR_NO_FREE_CHANNEL;
}

// ---------------------------------------------------------------------------------------------
// Sending

bool PslSessionTable::via_relay(const Session& s) const {
  // Both relay kinds count. UDP relays and TCP relays share the relay message types, headers and
  // session IDs.
  return s.setup.path.kind == PslPathKind::udp_relay || s.setup.path.kind == PslPathKind::tcp_relay;
}

uint16_t PslSessionTable::header_session_id(const Session& s) const {
  // Over a relay the header carries the ID the relay gave the session. On direct paths it carries
  // the short ID derived from the random ID.
  return via_relay(s) ? s.setup.relay_session_id : s.setup.short_id;
}

// The message type depends on three things: whether the session runs over a relay, whether this
// side is the device or the client, and the kind of message. Anything that is not close or alive
// is sent as a data packet.
uint16_t PslSessionTable::send_type(const Session& s, PslSessionMessage message) const {
  const bool device = s.setup.role == PslRole::device;
  if (via_relay(s)) {
    switch (message) {
      case PslSessionMessage::close: return device ? MSG_RLY_CLOSE_FROM_DEVICE : MSG_RLY_CLOSE_FROM_CLIENT;
      case PslSessionMessage::alive: return device ? MSG_RLY_ALIVE_FROM_DEVICE : MSG_RLY_ALIVE_FROM_CLIENT;
      default: return device ? MSG_RLY_PACKET_FROM_DEVICE : MSG_RLY_PACKET_FROM_CLIENT;
    }
  }
  switch (message) {
    case PslSessionMessage::close: return device ? MSG_P2P_CLOSE_D2C : MSG_P2P_CLOSE_C2D;
    case PslSessionMessage::alive: return device ? MSG_P2P_ALIVE_D2C : MSG_P2P_ALIVE_C2D;
    default: return device ? MSG_P2P_PACKET_D2C : MSG_P2P_PACKET_C2D;
  }
}

PslHeader PslSessionTable::session_header(const Session& s, uint16_t type, uint8_t ch) const {
  PslHeader h;
  h.flags = PSL_FLAG_SENDER;
  h.type = type;
  const bool device = s.setup.role == PslRole::device;
  if (via_relay(s)) {
    h.direction = device ? PSL_DIR_DEVICE_RELAY : PSL_DIR_CLIENT_RELAY;
  } else {
    h.direction = device ? PSL_DIR_DEVICE : PSL_DIR_CLIENT;
  }
  h.session_id = header_session_id(s);
  h.channel = ch;
  return h;
}

int PslSessionTable::send_packet(const Session& s, const PslHeader& header, std::span<const uint8_t> payload) {
  // Reports PSL_ERROR_NO_SEND_PATH both when the session has no path and when the send function
  // fails. Otherwise it passes on the count returned by send_.
  if (s.setup.path.kind == PslPathKind::none || !send_) return PSL_ERROR_NO_SEND_PATH;
  const std::vector<uint8_t> packet = psl_build_packet(header, payload);
  const int sent = send_(s.setup.path, packet);
  return sent < 0 ? PSL_ERROR_NO_SEND_PATH : sent;
}

int PslSessionTable::send_alive(Session& s) {
  PslHeader h = session_header(s, send_type(s, PslSessionMessage::alive), 0);
  std::vector<uint8_t> payload;
  // Peers that expect the random ID get all of it as the payload, flagged in the header. Other
  // peers get an empty alive.
  if (s.setup.send_random_id) {
    h.flags |= PSL_FLAG_RANDOM_ID;
    payload.assign(s.setup.random_id.begin(), s.setup.random_id.end());
  }
  return send_packet(s, h, payload);
}

int PslSessionTable::PSL_Session_Write(int sid, const uint8_t* data, int length, int ch) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  // The arguments are checked before banned_ and the session state, so a bad length is reported as
  // PSL_ERROR_INVALID_ARG even for a banned kit. A length of zero with null data is allowed.
  if (length < 0 || length > static_cast<int>(PSL_MAX_WRITE_SIZE) || (!data && length > 0)) {
    return PSL_ERROR_INVALID_ARG;
  }
  if (banned_) return PSL_ERROR_BANNED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (const int status = status_of(*s); status != 0) return status;
  if (!valid_channel(ch) || !s->channels[static_cast<size_t>(ch)].on) return PSL_ERROR_CHANNEL_NOT_ON;
  if (s->setup.path.kind == PslPathKind::none) return PSL_ERROR_NO_SEND_PATH;

  Channel& c = s->channels[static_cast<size_t>(ch)];
  PslHeader h = session_header(*s, send_type(*s, PslSessionMessage::data), static_cast<uint8_t>(ch));
  h.flags |= PSL_FLAG_SCRAMBLE_64;  // data packets scramble only their first 64 bytes
  // Counts up for each packet on this channel, wrapping at 16 bits. The receiver compares it with
  // the number it expects next to flag a gap.
  h.sequence = c.send_sequence++;
  std::optional<RandomId> id;
  if (s->setup.send_random_id) {
    h.flags |= PSL_FLAG_RANDOM_ID;
    id = s->setup.random_id;
  }
  if (!send_) return PSL_ERROR_NO_SEND_PATH;
  const std::span<const uint8_t> payload(data, static_cast<size_t>(length));
  // Between begin_write_batch and end_write_batch, packets are only gathered. A send failure then
  // shows up in end_write_batch, not in this return value.
  if (batch_depth_ > 0 && send_batch_) {
    add_to_write_batch(s->setup.path, h, id, payload);
  } else {
    // The table's buffer is reused from write to write; a write made from inside the send function (a
    // loopback that delivers at once) builds in its own.
    std::vector<uint8_t> nested;
    // Only the outermost write clears write_buffer_busy_. A write nested inside send_ leaves the
    // flag set for the write that is still building in write_buffer_.
    std::vector<uint8_t>& packet = write_buffer_busy_ ? nested : write_buffer_;
    const bool outer = !write_buffer_busy_;
    write_buffer_busy_ = true;
    psl_build_data_packet(h, id, payload, packet);
    // The return of send_ counts only as success or failure. The caller gets the full length back
    // on success.
    const int sent = send_(s->setup.path, packet) < 0 ? PSL_ERROR_NO_SEND_PATH : 0;
    if (outer) write_buffer_busy_ = false;
    if (sent < 0) return sent;
  }
  // The counters also go up for a batched packet whose send is still pending.
  c.tx_packets++;
  c.tx_bytes += static_cast<uint64_t>(length);
  return length;
}

void PslSessionTable::set_batch_sender(PslSendBatchFn send) {
  std::lock_guard lock(lock_);
  send_batch_ = std::move(send);
}

void PslSessionTable::begin_write_batch() {
  std::lock_guard lock(lock_);
  ++batch_depth_;
}

// Batches nest. Only the call that brings the depth back to 0 sends the gathered packets, and it
// reports, then clears, any failure seen since. Inner calls return 0.
int PslSessionTable::end_write_batch() {
  std::lock_guard lock(lock_);
  if (batch_depth_ > 0) --batch_depth_;
  if (batch_depth_ > 0) return 0;
  flush_write_batch();
  const int failure = batch_failure_;
  batch_failure_ = 0;
  return failure;
}

// Caller holds the lock. A full batch, or one on another path, is handed over before the datagram joins.
void PslSessionTable::add_to_write_batch(const PslSendPath& path, const PslHeader& header,
                                         const std::optional<RandomId>& id, std::span<const uint8_t> payload) {
  // A batch holds packets for one path only. Once it reaches PSL_WRITE_BATCH_MAX packets it is
  // sent before the next one is added.
  if (!batch_ends_.empty() && (!(batch_path_ == path) || batch_ends_.size() >= PSL_WRITE_BATCH_MAX)) {
    flush_write_batch();
  }
  batch_path_ = path;
  psl_append_data_packet(header, id, payload, batch_bytes_);
  // batch_ends_ holds the end offset of each packet in batch_bytes_. For example, packets of 100
  // and 60 bytes give ends 100 and 160.
  batch_ends_.push_back(batch_bytes_.size());
}

// Caller holds the lock. The batch is taken out before it is sent, so a send function that delivers at
// once and makes the table write again starts a batch of its own. A datagram not sent is remembered
// for end_write_batch.
void PslSessionTable::flush_write_batch() {
  if (batch_ends_.empty()) return;
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  bytes.swap(batch_bytes_);
  ends.swap(batch_ends_);
  const int sent = send_batch_(batch_path_, bytes, ends);
  // Any shortfall, for example 3 of 4 datagrams sent, marks the whole batch as failed. The caller
  // cannot tell which datagram was lost.
  if (sent != static_cast<int>(ends.size())) batch_failure_ = PSL_ERROR_NO_SEND_PATH;
  // Keep the storage for the next batch unless the send wrote a new one meanwhile.
  if (batch_ends_.empty()) {
    bytes.clear();
    ends.clear();
    bytes.swap(batch_bytes_);
    ends.swap(batch_ends_);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading

int PslSessionTable::try_read(int sid, int ch, uint8_t* buffer, int size, uint16_t* sequence, bool* lost_before) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  if (banned_) return PSL_ERROR_BANNED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (const int status = status_of(*s); status != 0) return status;
  if (!valid_channel(ch) || !s->channels[static_cast<size_t>(ch)].on) return PSL_ERROR_CHANNEL_NOT_ON;
  Channel& c = s->channels[static_cast<size_t>(ch)];
  // Nothing queued is reported as kReadEmpty, not as 0, so a packet that really is empty still
  // reads as 0 bytes.
  if (c.received.empty()) return kReadEmpty;
  PslReceived packet = std::move(c.received.front());
  c.received.pop_front();
  // The freed bytes include the fixed cost added for each packet when it was queued, so held_bytes
  // stays in line with has_receive_room.
  c.held_bytes -= packet.data.size() + PSL_RECEIVED_PACKET_COST;
  // A packet longer than the buffer is cut to fit, and the rest is dropped. For example, 1500
  // bytes read into 1024 gives 1024, and the packet is gone from the queue.
  const size_t n = std::min(packet.data.size(), static_cast<size_t>(size));
  if (n > 0) std::memcpy(buffer, packet.data.data(), n);
  if (sequence) *sequence = packet.sequence;
  if (lost_before) *lost_before = packet.lost_before;
  return static_cast<int>(n);
}

int PslSessionTable::PSL_Session_Read(int sid, uint8_t* buffer, int size, int timeout_ms, int ch) {
  return PSL_Session_Read_Check_Lost(sid, buffer, size, timeout_ms, ch, nullptr, nullptr);
}

int PslSessionTable::PSL_Session_Read_Check_Lost(int sid, uint8_t* buffer, int size, int timeout_ms, int ch,
                                                 uint16_t* sequence, bool* lost_before) {
  // The buffer is checked before anything else, so a bad buffer gives PSL_ERROR_INVALID_ARG even
  // for an unknown session.
  if (!buffer || size <= 0) return PSL_ERROR_INVALID_ARG;
  std::function<void(int)> sleep;
  {
    std::lock_guard lock(lock_);
    sleep = sleep_;
  }
  // With a sleep function set, time is counted only by the steps taken. A 25 ms timeout with 10 ms
  // steps tries at 0, 10, 20 and 30 waited, then gives PSL_ERROR_TIME_OUT.
  if (sleep) {  // a test's clock: waits in 10 ms steps of that clock
    for (int waited = 0;; waited += PSL_READ_STEP_MS) {
      const int result = try_read(sid, ch, buffer, size, sequence, lost_before);
      if (result != kReadEmpty) return result;
      // A timeout of zero or less makes one attempt and returns 0 when nothing is queued.
      if (timeout_ms <= 0) return 0;
      if (waited >= timeout_ms) return PSL_ERROR_TIME_OUT;
      sleep(PSL_READ_STEP_MS);
    }
  }
  // Waits without holding the session lock, in steps of at most 10 ms, and wakes as soon as a packet
  // arrives or a session ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  for (;;) {
    // The counter is read before try_read, so a packet arriving between try_read and wait_arrival
    // changes the count, and the wait returns at once.
    const uint64_t seen = arrivals();
    const int result = try_read(sid, ch, buffer, size, sequence, lost_before);
    if (result != kReadEmpty) return result;
    if (timeout_ms <= 0) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return PSL_ERROR_TIME_OUT;
    wait_arrival(seen, static_cast<int>(std::min<int64_t>(left, PSL_READ_STEP_MS)));
  }
}

// ---------------------------------------------------------------------------------------------
// Reliable messages

int PslSessionTable::send_reliable(Session& s, int ch, const PslReliableHeader& sub_in,
                                   std::span<const uint8_t> message) {
  Channel& c = s.channels[static_cast<size_t>(ch)];
  PslReliableHeader sub = sub_in;
  sub.random_id = s.setup.random_id;
  // Peers at version 11 or later get the long sub-header, which carries the random ID. The
  // random-ID flag in the header tells the receiver to decode that form.
  sub.long_form = s.setup.remote_protocol_version >= kReliableLongFormVersion;
  PslHeader h = session_header(s, send_type(s, PslSessionMessage::data), static_cast<uint8_t>(ch));
  h.flags |= PSL_FLAG_RELIABLE | PSL_FLAG_SCRAMBLE_64;
  if (sub.long_form) h.flags |= PSL_FLAG_RANDOM_ID;
  h.sequence = c.send_sequence++;
  const std::vector<uint8_t> payload = psl_encode_reliable(sub, message);
  const int sent = send_packet(s, h, payload);
  // Only the packet count goes up. Reliable traffic does not add to tx_bytes.
  if (sent >= 0) c.tx_packets++;
  return sent;
}

int PslSessionTable::PSL_Session_Write_Reliable_NB(int sid, const uint8_t* data, int length, int ch) {
  // A message that is too long is reported before the other argument checks. The lock is not taken
  // for either.
  if (length > static_cast<int>(PSL_MAX_RELIABLE_SIZE)) return PSL_ERROR_RELIABLE_TOO_LONG;
  if (length < 0 || (!data && length > 0)) return PSL_ERROR_INVALID_ARG;
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  if (banned_) return PSL_ERROR_BANNED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (const int status = status_of(*s); status != 0) return status;
  const uint32_t version = s->setup.remote_protocol_version;
  // Version 0 means the peer never told its protocol version. That is reported apart from a
  // version that is known but too low.
  if (version == 0) return PSL_ERROR_RELIABLE_UNSUPPORTED;
  if (version < kReliableMinVersion) return PSL_ERROR_RELIABLE_OLD_PEER;
  if (!valid_channel(ch)) return PSL_ERROR_CHANNEL_NOT_ON;
  Channel& c = s->channels[static_cast<size_t>(ch)];
  if (!c.on || !c.reliable) return PSL_ERROR_CHANNEL_NOT_ON;
  ReliableState& r = *c.reliable;
  // A full queue is checked before an earlier failure. Both leave the message unqueued.
  if (r.queue.size() >= PSL_RELIABLE_QUEUE_MAX) return PSL_ERROR_RELIABLE_QUEUE_FULL;
  if (r.send_failed) return PSL_ERROR_RELIABLE_ABORTED;

  ReliableState::Outgoing out;
  // Numbers are given out per channel, counting up from the state's start and wrapping at 32 bits.
  out.number = r.next_number++;
  out.message.assign(data, data + length);
  r.queue.push_back(std::move(out));
  // First try at once; the 50 ms task repeats it until the acknowledgement comes.
  PslReliableHeader sub;
  sub.number = r.queue.back().number;
  // Returns 0, not the length, even when this first send fails. The failure sets send_failed, and
  // the next reliable_task then drops the whole queue.
  if (send_reliable(*s, ch, sub, r.queue.back().message) < 0) r.send_failed = true;
  return 0;
}

// The caller holds lock_ when this runs from run_due_tasks. Each queued message is sent again on
// each run until its acknowledgement removes it from the queue.
void PslSessionTable::reliable_task() {
  std::lock_guard lock(lock_);
  for (Session& s : sessions_) {
    if (s.state != PslSessionState::connected) continue;
    for (int ch = 0; ch < PSL_CHANNEL_COUNT; ++ch) {
      Channel& c = s.channels[static_cast<size_t>(ch)];
      if (!c.reliable) continue;
      ReliableState& r = *c.reliable;
      // After a failed send, every message still queued on the channel is dropped and the flag is
      // cleared. Writes made between the failure and this run get PSL_ERROR_RELIABLE_ABORTED.
      if (r.send_failed) {
        r.queue.clear();
        r.send_failed = false;
        continue;
      }
      for (const ReliableState::Outgoing& out : r.queue) {
        PslReliableHeader sub;
        sub.number = out.number;
        if (send_reliable(s, ch, sub, out.message) < 0) {
          r.send_failed = true;
          break;
        }
      }
    }
  }
}

void PslSessionTable::receive_reliable(int sid, const PslPacketView& packet) {
  Session& s = sessions_[static_cast<size_t>(sid)];
  PslReliableHeader sub;
  std::span<const uint8_t> message;
  const bool long_form = (packet.header.flags & PSL_FLAG_RANDOM_ID) != 0;
  // The decode form follows the sender's random-ID flag. A payload that does not decode is
  // ignored, with no acknowledgement.
  if (!psl_decode_reliable(packet.payload, long_form, sub, message)) return;
  const int ch = packet.header.channel;
  if (!valid_channel(ch)) return;
  Channel& c = s.channels[static_cast<size_t>(ch)];
  if (!c.on || !c.reliable) return;
  ReliableState& r = *c.reliable;
  // Keeps the plain-data sequence check in step, so the next unreliable packet on this channel is
  // not flagged lost because a reliable one came between.
  c.expected_sequence = static_cast<uint16_t>(packet.header.sequence + 1);

  if (sub.is_ack) {
    // Only numbers we have handed out count.
    if (static_cast<int32_t>(sub.number - r.next_number) < 0) {
      std::erase_if(r.queue, [&](const ReliableState::Outgoing& o) { return o.number == sub.number; });
    }
    return;
  }

  PslReceived received{std::vector<uint8_t>(message.begin(), message.end()), packet.header.sequence, false};
  // Signed position relative to the next expected number. With expected 10: number 10 gives 0 and
  // is delivered, 12 gives 2 and is held, 9 gives -1, which is a duplicate that is only
  // acknowledged.
  const int32_t ahead = static_cast<int32_t>(sub.number - r.expected);
  // No room: dropped without acknowledgement, so the peer sends it again.
  if ((ahead == 0 || (ahead > 0 && !r.held.contains(sub.number))) && !has_receive_room(s, c, message.size())) return;
  if (ahead == 0) {
    r.expected++;
    deliver(sid, ch, std::move(received));
    // Whatever was held right behind it follows in order.
    while (s.state == PslSessionState::connected && c.reliable) {
      auto next = c.reliable->held.find(c.reliable->expected);
      if (next == c.reliable->held.end()) break;
      PslReceived held = std::move(next->second);
      c.reliable->held.erase(next);
      c.reliable->expected++;
      // The held bytes are removed here and added back by deliver, which skips its room check
      // because of the counted flag. The session's total is unchanged for that packet.
      c.held_bytes -= held.data.size() + PSL_RECEIVED_PACKET_COST;
      deliver(sid, ch, std::move(held), true);
    }
  } else if (ahead > 0 && !r.held.contains(sub.number)) {
    if (r.held.size() > PSL_RELIABLE_HOLD_MAX) return;  // no room: dropped without acknowledgement
    c.held_bytes += received.data.size() + PSL_RECEIVED_PACKET_COST;
    r.held.emplace(sub.number, std::move(received));
  }
  // Delivered, held, already held or a duplicate: acknowledged at once.
  if (s.state != PslSessionState::connected) return;
  PslReliableHeader ack;
  ack.number = sub.number;
  ack.is_ack = true;
  send_reliable(s, ch, ack, {});
}

// ---------------------------------------------------------------------------------------------
// Receiving

void PslSessionTable::deliver_to_callback(int sid, int ch, std::span<const uint8_t> data) {
  Session& s = sessions_[static_cast<size_t>(sid)];
  Channel& c = s.channels[static_cast<size_t>(ch)];
  // Taking a copy keeps the function alive while it runs, even if the callback replaces or clears
  // c.rcv_cb.
  PSL_RcvCb callback = c.rcv_cb;  // the callback may switch the channel off or close the session
  c.rx_packets++;
  c.rx_bytes += data.size();
  c.idle_pending = true;
  burst_pending_ = true;
  // Each packet moves the idle deadline, so the idle callbacks come PSL_IDLE_FIRST_MS after the
  // last packet of a burst.
  idle_deadline_ms_ = clock_.monotonic_ms() + PSL_IDLE_FIRST_MS;
  callback(sid, ch, data.data(), static_cast<int>(data.size()), status_of(s));
  // In a long burst, idle callbacks are also called every PSL_RECEIVE_BURST_MAX packets, once the
  // receive loop has reported the end of a burst at least once.
  if (++burst_packets_ >= PSL_RECEIVE_BURST_MAX && receive_bursts_reported()) call_pending_idle_callbacks();
}

bool PslSessionTable::has_receive_room(const Session& s, const Channel& c, size_t size) const {
  // Channels with a receive callback never queue, so they are never short of room.
  if (c.rcv_cb) return true;  // handed on at once
  if (c.received.size() >= PSL_RECEIVE_QUEUE_MAX) return false;
  size_t held = size + PSL_RECEIVED_PACKET_COST;
  // The byte limit is for the whole session: the new packet plus its fixed cost, plus what every
  // channel already holds, counting both queued and reliable-held packets.
  for (const Channel& other : s.channels) held += other.held_bytes;
  return held <= PSL_SESSION_RECEIVE_BYTES_MAX;
}

void PslSessionTable::deliver(int sid, int ch, PslReceived&& packet, bool counted) {
  Session& s = sessions_[static_cast<size_t>(sid)];
  Channel& c = s.channels[static_cast<size_t>(ch)];
  // A callback gets the data even when the channel is off. Only queued delivery checks on.
  if (c.rcv_cb) {
    deliver_to_callback(sid, ch, packet.data);
    return;
  }
  if (!c.on) return;  // packets for a channel that is off are dropped
  if (!counted && !has_receive_room(s, c, packet.data.size())) return;
  c.held_bytes += packet.data.size() + PSL_RECEIVED_PACKET_COST;
  c.rx_packets++;
  c.rx_bytes += packet.data.size();
  c.received.push_back(std::move(packet));
  // Wakes readers that are blocked in PSL_Session_Read_Check_Lost on any session.
  signal_arrival();
}

void PslSessionTable::receive_data(int sid, const PslPacketView& packet, std::span<const uint8_t> data) {
  const int ch = packet.header.channel;
  if (!valid_channel(ch)) return;
  Session& s = sessions_[static_cast<size_t>(sid)];
  Channel& c = s.channels[static_cast<size_t>(ch)];
  // Any sequence other than the one after the last packet counts as a gap. The 16-bit wrap is
  // included, so after 65535 the next expected number is 0.
  const bool lost_before = packet.header.sequence != c.expected_sequence;
  c.expected_sequence = static_cast<uint16_t>(packet.header.sequence + 1);
  if (c.rcv_cb) {
    deliver_to_callback(sid, ch, data);  // where the bytes are, without a queued copy
    return;
  }
  deliver(sid, ch, PslReceived{std::vector<uint8_t>(data.begin(), data.end()), packet.header.sequence, lost_before});
}

// With full_id set, a packet carrying the session's random ID is taken from any UDP address.
// Without it, a direct path also needs the known address. A TCP relay path only needs TCP.
bool PslSessionTable::comes_by_path(const Session& s, const PslSource& from, bool full_id) const {
  switch (s.setup.path.kind) {
    case PslPathKind::tcp_relay: return from.over_tcp;
    case PslPathKind::udp_relay: return !from.over_tcp && from.address == s.setup.path.address;
    default: return !from.over_tcp && (full_id || from.address == s.setup.path.address);
  }
}

int PslSessionTable::find_session(const PslPacketView& packet, const std::optional<RandomId>& id,
                                  const PslSource& from) const {
  auto connected = [](const Session& s) { return s.state == PslSessionState::connected; };
  // A packet that carries the random ID is matched only on it. When the source fails the path
  // check, no other lookup is tried.
  if (id) {
    for (size_t sid = 0; sid < sessions_.size(); ++sid) {
      const Session& s = sessions_[sid];
      if (connected(s) && s.setup.has_random_id && s.setup.random_id == *id) {
        return comes_by_path(s, from, true) ? static_cast<int>(sid) : -1;
      }
    }
    return -1;  // an ID we do not know: a late packet of a closed session
  }
  // By the short ID (relay session ID on relay paths); two sessions may share one, so the one whose path
  // the packet came by.
  const bool relay = psl_is_relay_type(packet.header.type);
  for (size_t sid = 0; sid < sessions_.size(); ++sid) {
    const Session& s = sessions_[sid];
    // Relay and direct sessions are never matched across, because their IDs come from different
    // sources, as header_session_id shows.
    if (!connected(s) || via_relay(s) != relay || header_session_id(s) != packet.header.session_id) continue;
    if (comes_by_path(s, from, false)) return static_cast<int>(sid);
  }
  // By the source address, for peers that send no ID: P2P and LAN sessions only (a relay carries many).
  if (relay || from.over_tcp) return -1;
  for (size_t sid = 0; sid < sessions_.size(); ++sid) {
    const Session& s = sessions_[sid];
    if (connected(s) && !via_relay(s) && s.setup.path.address == from.address) return static_cast<int>(sid);
  }
  return -1;
}

// Returns false only for types that are not session messages, so the caller can route them
// elsewhere. Anything else counts as consumed, even when it is dropped.
bool PslSessionTable::on_packet(const PslPacketView& packet, const PslSource& from) {
  const PslSessionMessage kind = psl_session_message(packet.header.type);
  if (kind == PslSessionMessage::none) return false;
  std::lock_guard lock(lock_);
  // While the table is shutting down, session packets are swallowed without being looked at.
  if (deinitializing_) return true;

  const bool reliable = kind == PslSessionMessage::data && (packet.header.flags & PSL_FLAG_RELIABLE);
  std::optional<RandomId> id;
  PslDataPayload data;
  if (reliable) {
    PslReliableHeader sub;
    std::span<const uint8_t> message;
    const bool long_form = (packet.header.flags & PSL_FLAG_RANDOM_ID) != 0;
    if (!psl_decode_reliable(packet.payload, long_form, sub, message)) return true;
    if (long_form) id = sub.random_id;
  } else if (kind == PslSessionMessage::data) {
    if (!psl_decode_data_payload(packet.header.flags, packet.payload, data)) return true;
    id = data.random_id;
  } else {
    id = psl_decode_id_payload(packet.header.flags, packet.payload);
  }

  const int sid = find_session(packet, id, from);
  if (sid < 0) return true;
  Session& s = sessions_[static_cast<size_t>(sid)];
  s.missed_alive = 0;
  // A direct session follows its peer to the address the packet came from. Later sends and
  // address-only matching use that new address.
  if (!via_relay(s)) s.setup.path.address = from.address;  // the peer's current address (checked above)

  switch (kind) {
    case PslSessionMessage::data:
      if (reliable) {
        receive_reliable(sid, packet);
      } else {
        receive_data(sid, packet, data.data);
      }
      break;
    case PslSessionMessage::alive:
      // The device answers a client's keep-alive at once; the client does not answer back.
      if (s.setup.role == PslRole::device) send_alive(s);
      break;
    case PslSessionMessage::close:
      end_session(sid, PslSessionState::closed_by_peer, PSL_ERROR_SESSION_CLOSED_REMOTE);
      break;
    case PslSessionMessage::none: break;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

int PslSessionTable::set_channel_callback(int sid, int ch, uint32_t guard, const std::function<void(Channel&)>& set) {
  // A call without the expected guard value is refused with PSL_ERROR_INVALID_ARG, before the lock
  // or the session are checked.
  if (guard != PSL_INTERNAL_CALL_GUARD) return PSL_ERROR_INVALID_ARG;
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  if (!valid_channel(ch)) return PSL_ERROR_CHANNEL_NOT_ON;
  set(s->channels[static_cast<size_t>(ch)]);
  return 0;
}

int PslSessionTable::PSL_Session_Set_Channel_RcvCb(int sid, int ch, PSL_RcvCb callback, uint32_t guard) {
  return set_channel_callback(sid, ch, guard, [&](Channel& c) { c.rcv_cb = std::move(callback); });
}

int PslSessionTable::PSL_Session_Set_Channel_RcvIdleCb(int sid, int ch, PSL_RcvIdleCb callback, uint32_t guard) {
  return set_channel_callback(sid, ch, guard, [&](Channel& c) { c.idle_cb = std::move(callback); });
}

int PslSessionTable::PSL_Session_Set_CloseCb(int sid, int ch, PSL_ChannelCloseCb callback, uint32_t guard) {
  return set_channel_callback(sid, ch, guard, [&](Channel& c) { c.close_cb = std::move(callback); });
}

// Replaces any earlier close callback and returns the session's current status.
int PslSessionTable::PSL_Session_Check_ByCallBackFn(int sid, PSL_SessionCloseCb callback) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  s->close_cb = std::move(callback);
  return status_of(*s);
}

// ---------------------------------------------------------------------------------------------
// Session information

int PslSessionTable::PSL_Session_Check(int sid, PSL_Session_Info& info) const {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  const Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  info = PSL_Session_Info{};
  switch (s->setup.path.kind) {
    // mode is 2 for LAN, 1 for relay and 0 for others. relay_type is 1 for UDP and 2 for TCP.
    case PslPathKind::lan: info.mode = 2; break;
    case PslPathKind::udp_relay:
      info.mode = 1;
      info.relay_type = 1;
      break;
    case PslPathKind::tcp_relay:
      info.mode = 1;
      info.relay_type = 2;
      break;
    default: info.mode = 0; break;
  }
  info.client_or_device = s->setup.role == PslRole::device ? 1 : 0;
  info.peer_uid = s->setup.peer_uid.substr(0, PSL_UID_LENGTH);
  info.remote_ip = ipv4_text(s->setup.path.address.ip);
  info.remote_port = s->setup.path.address.port;
  // Only channels that are on are summed. Each channel's 64-bit counters are cut to 32 bits before
  // they are added.
  for (const Channel& c : s->channels) {
    if (!c.on) continue;
    info.tx_bytes += static_cast<uint32_t>(c.tx_bytes);
    info.rx_bytes += static_cast<uint32_t>(c.rx_bytes);
  }
  info.vpg = device_vpg_;
  info.remote_nat_type = s->setup.remote_nat_type;
  info.local_ip = ipv4_text(s->setup.local_address.ip);
  info.local_port = s->setup.local_address.port;
  return status_of(*s);
}

// Byte record: 0 u32 size; 4 u8 mode; 5 u8 client-or-device; 6 u16 remote port; 8 peer UID (24, NUL-padded);
// 32 remote IP text (16); 48 u32 sent bytes; 52 u32 received bytes; 56/58/60 u16 vendor, product, group;
// 62 u8 remote NAT type; 63 u8 relay type; 64 local IP text (16); 80 u16 local port; 82..91 zero.
// The 156-byte form adds 92 u32 own NAT type, 96 u32 UDP-blocked flag, 100..155 zero.
int PslSessionTable::PSL_Session_Check_Ex(int sid, std::span<uint8_t> record) const {
  // The record states its own size in its first four bytes. Only the two known sizes are accepted,
  // and only if the span is at least that long.
  if (record.size() < 4) return PSL_ERROR_INVALID_ARG;
  const uint32_t size = get_u32(record.data());
  if ((size != PSL_SESSION_INFO_SIZE && size != PSL_SESSION_INFO_EX_SIZE) || record.size() < size) {
    return PSL_ERROR_INVALID_ARG;
  }
  // PSL_Session_Check takes lock_ again on this thread. The record is filled under the same lock,
  // so own_nat_type_ and udp_blocked_ match the session data that was read.
  std::lock_guard lock(lock_);
  PSL_Session_Info info;
  const int result = PSL_Session_Check(sid, info);
  // For closed or timed-out sessions the record is still filled in, and that status is returned
  // with it.
  if (result == PSL_ERROR_NOT_INITIALIZED || result == PSL_ERROR_INVALID_SESSION) return result;
  uint8_t* p = record.data();
  // Everything after the size field is zeroed first, so unused and padded bytes read as 0 for both
  // record sizes.
  std::memset(p + 4, 0, size - 4);
  p[4] = info.mode;
  p[5] = info.client_or_device;
  put_u16(p + 6, info.remote_port);
  psl_put_text(p + 8, 24, info.peer_uid);
  psl_put_text(p + 32, 16, info.remote_ip);
  put_u32(p + 48, info.tx_bytes);
  put_u32(p + 52, info.rx_bytes);
  put_u16(p + 56, info.vpg.vendor);
  put_u16(p + 58, info.vpg.product);
  put_u16(p + 60, info.vpg.group);
  p[62] = info.remote_nat_type;
  p[63] = info.relay_type;
  psl_put_text(p + 64, 16, info.local_ip);
  put_u16(p + 80, info.local_port);
  if (size == PSL_SESSION_INFO_EX_SIZE) {
    put_u32(p + 92, own_nat_type_);
    put_u32(p + 96, udp_blocked_ ? 1 : 0);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// End of sessions

void PslSessionTable::end_session(int sid, PslSessionState state, int status) {
  Session& s = sessions_[static_cast<size_t>(sid)];
  s.state = state;
  signal_arrival();  // readers waiting on the session learn of its end
  if (s.close_cb) {
    PSL_SessionCloseCb callback = s.close_cb;
    callback(sid, status);
  }
  for (int ch = 0; ch < PSL_CHANNEL_COUNT; ++ch) {
    // When a callback closes the session, its state becomes free. The remaining channels then get
    // no end notice.
    if (s.state != state) return;  // a callback closed the session meanwhile
    Channel& c = s.channels[static_cast<size_t>(ch)];
    if (!c.rcv_cb) continue;
    PSL_RcvCb callback = c.rcv_cb;
    // The end is reported to each receive callback as null data, zero length and the status code.
    callback(sid, ch, nullptr, 0, status);
  }
}

int PslSessionTable::PSL_Session_Close(int sid) {
  std::lock_guard lock(lock_);
  if (deinitializing_) return PSL_ERROR_NOT_INITIALIZED;
  Session* s = used_session(sid);
  if (!s) return PSL_ERROR_INVALID_SESSION;
  // closing guards against a close callback calling PSL_Session_Close again on this session.
  if (s->closing) return 0;
  s->closing = true;
  // Close packets go only to a connected peer: five copies over a relay and three on a direct
  // path. A session that timed out or that the peer closed is freed quietly.
  if (s->state == PslSessionState::connected) {
    PslHeader h = session_header(*s, send_type(*s, PslSessionMessage::close), 0);
    std::vector<uint8_t> payload;
    if (s->setup.send_random_id) {
      h.flags |= PSL_FLAG_RANDOM_ID;
      payload.assign(s->setup.random_id.begin(), s->setup.random_id.end());
    }
    const int copies = via_relay(*s) ? 5 : 3;
    for (int i = 0; i < copies; ++i) send_packet(*s, h, payload);
  }
  for (int ch = 0; ch < PSL_CHANNEL_COUNT; ++ch) {
    Channel& c = s->channels[static_cast<size_t>(ch)];
    if (c.close_cb) {
      PSL_ChannelCloseCb callback = c.close_cb;
      // Channel close callbacks get 2 as their reason code.
      callback(sid, ch, 2);
    }
    c.reliable.reset();
  }
  // Late packets of this client are not taken for a new session.
  if (s->setup.role == PslRole::device && s->setup.has_random_id) {
    recently_closed_.push_back(s->setup.random_id);
    // Kept as a FIFO. Once it is full, the oldest ID falls out with each new close.
    if (recently_closed_.size() > PSL_RECENTLY_CLOSED_MAX) recently_closed_.pop_front();
  }
  free_session(*s);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Time

void PslSessionTable::keepalive_task() {
  std::lock_guard lock(lock_);
  for (size_t i = 0; i < sessions_.size(); ++i) {
    Session& s = sessions_[i];
    if (s.state != PslSessionState::connected) continue;
    // The check comes before the increment, so the session ends on the first run after
    // missed_alive has gone past PSL_ALIVE_TIMEOUT_S. In debug mode the counter never grows, so
    // sessions never time out.
    if (s.missed_alive > PSL_ALIVE_TIMEOUT_S) {
      end_session(static_cast<int>(i), PslSessionState::timed_out, PSL_ERROR_SESSION_CLOSED_TIMEOUT);
      continue;
    }
    if (!debug_mode_) s.missed_alive++;
    // Every other second while the peer is fresh, every second after that.
    if (s.missed_alive > 4 || s.missed_alive % 2 == 0) send_alive(s);
  }
}

void PslSessionTable::idle_check() {
  std::lock_guard lock(lock_);
  // A deadline of -1 means no idle call is armed.
  if (idle_deadline_ms_ < 0 || clock_.monotonic_ms() < idle_deadline_ms_) return;
  const bool called = call_pending_idle_callbacks();
  // While callbacks keep firing, the check repeats after PSL_IDLE_AGAIN_MS. A run with none
  // disarms the check until the next packet arrives.
  idle_deadline_ms_ = called ? clock_.monotonic_ms() + PSL_IDLE_AGAIN_MS : -1;
}

void PslSessionTable::end_receive_burst() {
  // The flag is set before lock_ is taken.
  bursts_reported_.store(true, std::memory_order_relaxed);
  std::lock_guard lock(lock_);
  if (!burst_pending_) return;
  call_pending_idle_callbacks();
}

// The caller holds lock_. Pending flags are cleared even on channels without an idle callback, so
// a callback set later does not fire for old packets.
bool PslSessionTable::call_pending_idle_callbacks() {
  burst_pending_ = false;
  burst_packets_ = 0;
  bool called = false;
  for (size_t i = 0; i < sessions_.size(); ++i) {
    Session& s = sessions_[i];
    if (s.state == PslSessionState::free) continue;
    for (int ch = 0; ch < PSL_CHANNEL_COUNT; ++ch) {
      Channel& c = s.channels[static_cast<size_t>(ch)];
      if (!c.idle_pending) continue;
      c.idle_pending = false;
      if (!c.idle_cb) continue;
      PSL_RcvIdleCb callback = c.idle_cb;
      callback(static_cast<int>(i), ch);
      called = true;
    }
  }
  return called;
}

void PslSessionTable::run_due_tasks() {
  std::lock_guard lock(lock_);
  const int64_t now = clock_.monotonic_ms();
  if (now >= next_keepalive_ms_) {
    keepalive_task();
    // Moves on by whole periods. If the clock jumped past the next slot, the task is rescheduled
    // from now instead of catching up. With a 1000 ms period, next at 5000 and now at 8200, 6000
    // is still past, so the next run is set for 9200.
    next_keepalive_ms_ += PSL_KEEPALIVE_PERIOD_MS;
    if (next_keepalive_ms_ <= now) next_keepalive_ms_ = now + PSL_KEEPALIVE_PERIOD_MS;
  }
  if (now >= next_reliable_ms_) {
    reliable_task();
    next_reliable_ms_ += PSL_RELIABLE_PERIOD_MS;
    if (next_reliable_ms_ <= now) next_reliable_ms_ = now + PSL_RELIABLE_PERIOD_MS;
  }
  idle_check();
}

}  // namespace p2p
