// The tunnel transport played in memory for tests: each session's reliable channel is two byte pipes,
// the test plays the phone on the other end, and every PSL call the server makes is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/psl_session.h"
#include "p2p/rct_channel.h"
#include "tunnel/tunnel_transport.h"
#include "tunnel/tunnel_wire.h"

namespace tunneltest {

using tunnel::Bytes;

// All state sits behind one mutex and one condition variable. Every change notifies cv_, so each
// waiter (listen, rct_read, write, phone_read and the wait_ helpers) rechecks its own predicate.
class FakeTransport : public tunnel::TunnelTransport {
 public:
  // SIDs run from 0 to 7. connect_phone returns -1 when all eight are open.
  static constexpr int kSessions = 8;

  // This is a decoded tunnel message as phone_read splits it: type from byte 0, index from byte 1,
  // and the payload length from bytes 2 and 3, low byte first.
  struct Message {
    uint8_t type = 0;
    uint8_t index = 0;
    Bytes payload;
  };

  // --- the kit
  int initialize(int max_sessions) override {
    std::lock_guard lock(mutex_);
    max_sessions_ = max_sessions;
    return 0;
  }
  void deinitialize() override {}
  // Every login attempt is recorded. It returns whatever set_login_result last stored, which is 0
  // until set.
  int device_login(const std::string& uid) override {
    std::lock_guard lock(mutex_);
    logins_.push_back(uid);
    return login_result_;
  }
  // The call waits up to timeout_ms for connect_phone or listen_exit. An exit request wins over
  // queued sessions and is consumed, so the next listen waits normally again.
  int listen(int timeout_ms) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [this] { return !new_sessions_.empty() || listen_exit_; });
    if (listen_exit_) {
      listen_exit_ = false;
      return p2p::PSL_ERROR_LISTEN_EXIT;
    }
    if (new_sessions_.empty()) return p2p::PSL_ERROR_TIME_OUT;
    const int sid = new_sessions_.front();
    new_sessions_.pop_front();
    return sid;
  }
  void listen_exit() override {
    std::lock_guard lock(mutex_);
    listen_exit_ = true;
    cv_.notify_all();
  }

  // --- sessions
  int session_check(int sid, p2p::PSL_Session_Info& info) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    info.mode = 2;
    info.remote_ip = sessions_[sid].remote_ip;
    info.remote_port = static_cast<uint16_t>(40000 + sid);
    info.peer_uid = "PHONE";
    return 0;
  }
  // Closing an already closed session still succeeds and is counted. The notify wakes a blocked
  // rct_read, which then reports a remote close, and blocked writers, which then return
  // RCT_ERR_CLOSED.
  int session_close(int sid) override {
    std::lock_guard lock(mutex_);
    if (sid < 0 || sid >= kSessions) return p2p::PSL_ERROR_INVALID_SESSION;
    sessions_[sid].open = false;
    ++sessions_[sid].closes;
    cv_.notify_all();
    return 0;
  }
  // The callback is kept until lose_session calls it. A new connect_phone on the same SID discards
  // it.
  int report_session_loss(int sid, std::function<void(int, int)> on_loss) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    sessions_[sid].on_loss = std::move(on_loss);
    return 0;
  }
  int channel_on(int sid, int ch) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    sessions_[sid].channels[ch] = true;
    return 0;
  }
  int channel_off(int sid, int ch) override {
    std::lock_guard lock(mutex_);
    // The count rises before the session check, so calls on closed or invalid sessions are counted
    // too.
    ++channel_offs_;
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    sessions_[sid].channels[ch] = false;
    return 0;
  }
  // Each write is kept as a separate packet per channel, in order, for written() to return.
  // operator[] on an unknown channel yields false, so a channel never turned on refuses writes.
  int session_write(int sid, int ch, const uint8_t* data, size_t length) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    if (!sessions_[sid].channels[ch]) return p2p::PSL_ERROR_CHANNEL_NOT_ON;
    sessions_[sid].written[ch].emplace_back(data, data + length);
    return static_cast<int>(length);
  }
  int session_write_reliable(int sid, int ch, const uint8_t* data, size_t length) override {
    return session_write(sid, ch, data, length);
  }
  // The call never waits, and it returns a timeout when no packet is queued. A packet longer than
  // size is cut: a 100-byte packet read into 60 bytes returns 60, and the other 40 are dropped
  // with it.
  int session_read(int sid, int ch, uint8_t* buffer, size_t size, int) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::PSL_ERROR_INVALID_SESSION;
    auto& queue = sessions_[sid].to_read[ch];
    if (queue.empty()) return p2p::PSL_ERROR_TIME_OUT;
    const Bytes packet = queue.front();
    queue.pop_front();
    const size_t n = std::min(size, packet.size());
    std::copy_n(packet.begin(), n, buffer);
    return static_cast<int>(n);
  }

  // --- the reliable channel: its ID is the SID
  int rct_create(int sid, int, int) override {
    std::lock_guard lock(mutex_);
    if (!open(sid)) return p2p::RCT_ERR_INVALID_SESSION;
    sessions_[sid].rct_open = true;
    return sid;
  }
  // Reads are a byte stream and ignore message boundaries. A local abort is checked first. Then an
  // empty queue means a timeout while the session is open, or a remote close once it is not.
  int rct_read(int id, uint8_t* buffer, size_t size, int timeout_ms) override {
    std::unique_lock lock(mutex_);
    if (id < 0 || id >= kSessions) return p2p::RCT_ERR_INVALID_ID;
    Session& s = sessions_[id];
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                 [&] { return !s.to_server.empty() || !s.rct_open || !s.open; });
    if (!s.rct_open) return p2p::RCT_ERR_LOCAL_ABORTED;
    if (s.to_server.empty())
      return s.open ? static_cast<int>(p2p::RCT_ERR_TIMEOUT) : static_cast<int>(p2p::PSL_ERROR_SESSION_CLOSED_REMOTE);
    const size_t n = std::min(size, s.to_server.size());
    std::copy_n(s.to_server.begin(), n, buffer);
    s.to_server.erase(s.to_server.begin(), s.to_server.begin() + static_cast<std::ptrdiff_t>(n));
    // This wakes wait_taken, which waits for to_server to drain.
    cv_.notify_all();  // for wait_taken
    return static_cast<int>(n);
  }
  int rct_write(int id, const uint8_t* data, size_t length) override { return write(id, data, length, false); }
  int rct_write_urgent(int id, const uint8_t* data, size_t length) override { return write(id, data, length, true); }
  // A flush is an urgent write of zero bytes. It moves whatever sits in unsent to the phone and
  // counts no urgent type.
  int rct_flush(int id) override { return write(id, nullptr, 0, true); }
  // Only recv_queue_bytes is filled in, with the bytes the phone sent that the server has not read
  // yet. Everything else stays zeroed.
  int rct_status(int id, p2p::RctPrivateStatusCheck& status) override {
    std::lock_guard lock(mutex_);
    if (id < 0 || id >= kSessions || !sessions_[id].rct_open || !sessions_[id].open) return p2p::RCT_ERR_CLOSED;
    status = {};
    status.status.recv_queue_bytes = static_cast<uint32_t>(sessions_[id].to_server.size());
    return 0;
  }
  // Abort and destroy both only mark the channel ended and leave the session open.
  int rct_abort(int id) override { return end_rct(id); }
  int rct_destroy(int id) override { return end_rct(id); }

  // --- the phone's end
  // A new session on the first free SID, handed to the server's listen; returns the SID.
  int connect_phone(const std::string& remote_ip = "127.0.0.1") {
    // The Session is reset wholesale, so nothing from an earlier session on this SID (callback,
    // queues, counts) carries over. Only sessions that are not open can be reused.
    std::lock_guard lock(mutex_);
    for (int sid = 0; sid < kSessions; ++sid) {
      Session& s = sessions_[sid];
      if (!s.open) {
        s = Session{};
        s.open = true;
        s.remote_ip = remote_ip;
        new_sessions_.push_back(sid);
        cv_.notify_all();
        return sid;
      }
    }
    return -1;
  }
  void phone_send(int sid, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    // The bytes are appended raw with no framing, so a test can split a message across calls or
    // send several in one.
    sessions_[sid].to_server.insert(sessions_[sid].to_server.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
  }
  void phone_send(int sid, uint8_t type, uint8_t index, const Bytes& payload = {}) {
    phone_send(sid, tunnel::tunnel_message(type, index, payload));
  }
  // The next whole message the server sent to the phone, or nullopt after timeout_ms.
  std::optional<Message> phone_read(int sid, int timeout_ms = 5000) {
    std::unique_lock lock(mutex_);
    Session& s = sessions_[sid];
    auto whole = [&] {
      // A message is whole once the 4 header bytes and its payload are there. For example, bytes 2
      // and 3 of 0x10 and 0x01 give a length of 272, so 276 bytes are needed.
      if (s.to_phone.size() < tunnel::kTunnelHeaderSize) return false;
      const uint16_t length = static_cast<uint16_t>(s.to_phone[2] | (s.to_phone[3] << 8));
      return s.to_phone.size() >= tunnel::kTunnelHeaderSize + length;
    };
    // On timeout the bytes stay queued for a later read.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), whole)) return std::nullopt;
    Message m;
    m.type = s.to_phone[0];
    m.index = s.to_phone[1];
    const size_t length = static_cast<size_t>(s.to_phone[2] | (s.to_phone[3] << 8));
    m.payload.assign(s.to_phone.begin() + 4, s.to_phone.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    s.to_phone.erase(s.to_phone.begin(), s.to_phone.begin() + 4 + static_cast<std::ptrdiff_t>(length));
    return m;
  }
  // The next message of one of these types (others are counted and skipped), or nullopt.
  std::optional<Message> phone_read_type(int sid, std::vector<uint8_t> types, int timeout_ms = 5000) {
    // Each phone_read gets the time still left, but at least 1 ms. Messages of other types are
    // consumed and dropped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      auto m = phone_read(sid, std::max(left, 1));
      if (!m) return std::nullopt;
      if (std::find(types.begin(), types.end(), m->type) != types.end()) return m;
    }
    return std::nullopt;
  }
  // The session is lost: the loss report the server registered is called (as the PSL layer would).
  void lose_session(int sid) {
    // The callback is copied under the lock and called after it is released. The server's callback
    // may call back into this object, and std::mutex cannot be locked twice by one thread.
    std::function<void(int, int)> on_loss;
    {
      std::lock_guard lock(mutex_);
      on_loss = sessions_[sid].on_loss;
      sessions_[sid].open = false;
      cv_.notify_all();
    }
    if (on_loss) on_loss(sid, p2p::PSL_ERROR_SESSION_CLOSED_REMOTE);
  }
  // Waits until the server has read everything the phone sent (false after timeout_ms).
  bool wait_taken(int sid, int timeout_ms = 2000) {
    std::unique_lock lock(mutex_);
    // The wait ends true as soon as to_server is empty. rct_read notifies after every take.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return sessions_[sid].to_server.empty(); });
  }
  // The phone aborts the session's reliable channel (the session itself stays open).
  void phone_aborts_channel(int sid) { end_rct(sid); }
  // A packet from the phone on a PSL channel, for session_read.
  void phone_packet(int sid, int ch, const Bytes& packet) {
    std::lock_guard lock(mutex_);
    sessions_[sid].to_read[ch].push_back(packet);
  }

  // --- what the server did
  std::vector<Bytes> written(int sid, int ch) {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can inspect it without holding the lock.
    return sessions_[sid].written[ch];
  }
  bool channel_is_on(int sid, int ch) {
    std::lock_guard lock(mutex_);
    return sessions_[sid].channels[ch];
  }
  int closes(int sid) {
    std::lock_guard lock(mutex_);
    return sessions_[sid].closes;
  }
  int channel_offs() {
    std::lock_guard lock(mutex_);
    return channel_offs_;
  }
  int urgent_count(int sid, uint8_t type) {
    std::lock_guard lock(mutex_);
    // Urgent writes are counted by their first byte, which is the message type. operator[] yields
    // 0 for types never seen.
    return sessions_[sid].urgent_types[type];
  }
  std::vector<std::string> logins() {
    std::lock_guard lock(mutex_);
    return logins_;
  }
  void set_login_result(int rc) {
    std::lock_guard lock(mutex_);
    login_result_ = rc;
  }
  // While held, ordinary writes on the session's channel wait, as RCT's do while its send queue is full
  // (urgent writes and flushes still go); wait_blocked_writes waits for that many writers to wait.
  void hold_writes(int sid, bool held) {
    std::lock_guard lock(mutex_);
    // Releasing the hold wakes the writers blocked in write.
    sessions_[sid].writes_held = held;
    cv_.notify_all();
  }
  bool wait_blocked_writes(int sid, int count, int timeout_ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return sessions_[sid].blocked_writes >= count; });
  }
  // This is true once session_close has run at least once since connect_phone reset the session.
  bool wait_closed(int sid, int timeout_ms = 5000) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return sessions_[sid].closes > 0; });
  }

 private:
  // One phone session and its reliable channel. to_server and to_phone are the two byte pipes, and
  // to_server is read by rct_read and filled by phone_send.
  struct Session {
    bool open = false;
    std::string remote_ip;
    bool rct_open = false;
    int closes = 0;
    std::deque<uint8_t> to_server;
    std::deque<uint8_t> to_phone;
    // Like RCT, written bytes go out in whole packets of 1,280; the rest waits for a flush (or an
    // urgent write), which this fake has no send pass to stand in for.
    Bytes unsent;
    std::map<int, bool> channels;
    std::map<int, std::vector<Bytes>> written;
    std::map<int, std::deque<Bytes>> to_read;
    // The urgent write count, keyed by the first byte of each urgent write.
    std::map<uint8_t, int> urgent_types;
    std::function<void(int, int)> on_loss;
    bool writes_held = false;
    // The number of ordinary writes currently waiting in write, for wait_blocked_writes.
    int blocked_writes = 0;
  };

  // The bounds check comes first, so an invalid sid never indexes sessions_.
  bool open(int sid) const { return sid >= 0 && sid < kSessions && sessions_[sid].open; }

  // While writes are held, an ordinary write counts itself as blocked and notifies
  // wait_blocked_writes. It then waits with no timeout until the hold is lifted or the channel or
  // session ends.
  int write(int id, const uint8_t* data, size_t length, bool urgent) {
    std::unique_lock lock(mutex_);
    if (id < 0 || id >= kSessions) return p2p::RCT_ERR_CLOSED;
    Session& s = sessions_[id];
    if (!urgent && s.writes_held) {
      ++s.blocked_writes;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !s.writes_held || !s.rct_open || !s.open; });
      --s.blocked_writes;
    }
    if (!s.rct_open || !s.open) return p2p::RCT_ERR_CLOSED;
    if (urgent && length >= 1) ++s.urgent_types[data[0]];
    s.unsent.insert(s.unsent.end(), data, data + length);
    // Plain writes release only whole 1,280-byte packets. With 3000 bytes unsent, 2560 reach the
    // phone and 440 wait, while an urgent write or flush moves all 3000.
    const size_t whole = urgent ? s.unsent.size() : s.unsent.size() / kPacketBytes * kPacketBytes;
    s.to_phone.insert(s.to_phone.end(), s.unsent.begin(), s.unsent.begin() + static_cast<std::ptrdiff_t>(whole));
    s.unsent.erase(s.unsent.begin(), s.unsent.begin() + static_cast<std::ptrdiff_t>(whole));
    cv_.notify_all();
    return static_cast<int>(length);
  }
  static constexpr size_t kPacketBytes = 1280;

  // This wakes rct_read, which then returns RCT_ERR_LOCAL_ABORTED, and blocked writers, which then
  // return RCT_ERR_CLOSED.
  int end_rct(int id) {
    std::lock_guard lock(mutex_);
    if (id < 0 || id >= kSessions) return p2p::RCT_ERR_INVALID_ID;
    sessions_[id].rct_open = false;
    cv_.notify_all();
    return 0;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Session sessions_[kSessions];
  // SIDs from connect_phone wait here in order until listen hands them out.
  std::deque<int> new_sessions_;
  bool listen_exit_ = false;
  int max_sessions_ = 0;
  int login_result_ = 0;
  // This count covers all sessions and is never reset by connect_phone.
  int channel_offs_ = 0;
  std::vector<std::string> logins_;
};

}  // namespace tunneltest
