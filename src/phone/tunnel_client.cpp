// The phone's side of the tunnel: open handshake and connections as byte streams over one RCT channel.
#include "phone/tunnel_client.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "p2p/rct_channel.h"

namespace tunnel {
namespace {

constexpr int kReadStepMs = 100;  // the reader looks at its stop flag this often
constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace

Bytes phone_auth_data(const std::string& user, const std::string& password_field) {
  // The buffer is zero-filled, so the user name's terminator and the trailing NUL come from the
  // fill. For example, user "alice" with a 24-byte password field gives 89 bytes: bytes 5..63 and
  // byte 88 stay zero.
  Bytes auth(64 + password_field.size() + 1, 0);
  // Copying at most 63 bytes keeps byte 63 zero even for a longer user name.
  std::memcpy(auth.data(), user.data(), std::min<size_t>(user.size(), 63));
  std::memcpy(auth.data() + 64, password_field.data(), password_field.size());
  return auth;
}

TunnelClient::TunnelClient(p2p::RctStack& rct, int rct_id) : rct_(rct), id_(rct_id) {}

TunnelClient::~TunnelClient() { stop(); }

void TunnelClient::stop() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

// The request goes out as urgent data under write_mutex_. The reply is then read here, before any
// reader thread exists, so nothing else takes its bytes off the channel.
int TunnelClient::open_session(std::span<const uint8_t> auth, int timeout_ms, int32_t& result) {
  const Bytes request = encode_open_request(kTunnelVersion, auth);
  int rc = 0;
  {
    std::lock_guard lock(write_mutex_);
    rc = rct_.Write_UrgentData(p2p::kRctInternalGuard, id_, request.data(), request.size());
  }
  if (rc < 0) return rc;
  // The reply: 4-byte header and its payload (0 or 4 bytes).
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes reply;
  // The loop ends once the header and the payload length that the header names have both arrived.
  // For example, a header with length 4 needs 8 bytes in all: after 3 bytes want is 1, and after 4
  // bytes want is 4.
  while (reply.size() < kTunnelHeaderSize ||
         reply.size() < kTunnelHeaderSize + decode_tunnel_header(reply.data()).length) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return p2p::RCT_ERR_TIMEOUT;
    const size_t want = reply.size() < kTunnelHeaderSize
                            ? kTunnelHeaderSize - reply.size()
                            : kTunnelHeaderSize + decode_tunnel_header(reply.data()).length - reply.size();
    uint8_t buffer[16];
    // Each read asks for no byte beyond the reply, so any later message stays on the channel for
    // read_loop. What is left of the deadline becomes the read's time-out.
    const int n = rct_.Read(id_, buffer, std::min(want, sizeof buffer), static_cast<int>(left.count()));
    if (n < 0) return n;
    reply.insert(reply.end(), buffer, buffer + n);
  }
  const std::optional<OpenReply> parsed = parse_open_reply(reply);
  // A reply that does not parse counts as a closed channel.
  if (!parsed) return p2p::RCT_ERR_CLOSED;
  result = parsed->result;
  // On rejection, result is still set, but no reader starts.
  if (!parsed->accepted) return 1;
  reader_ = std::thread([this] { read_loop(); });
  return 0;
}

int TunnelClient::write_message(uint8_t type, uint8_t index, std::span<const uint8_t> payload) {
  return write_messages(tunnel_message(type, index, payload));
}

// Whole messages go out at once: their last bytes do not wait for the next write.
int TunnelClient::write_messages(const Bytes& messages) {
  std::lock_guard lock(write_mutex_);
  int rc = rct_.Write(id_, messages.data(), messages.size());
  // The flush runs only when the write succeeded. Any negative code is returned; a positive byte
  // count becomes 0.
  if (rc >= 0) rc = rct_.Flush(id_);
  return rc < 0 ? rc : 0;
}

int TunnelClient::open(uint8_t index, uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    // The slot is reset under mutex_, because the reader thread writes it. This happens before the
    // request is sent, so an inbox or finished flag left from an earlier use of this index cannot
    // reach the new connection.
    connections_[index] = Connection{};
  }
  return write_message(TUNNEL_MSG_OPEN, index, encode_open_address({kLoopback, port}));
}

int TunnelClient::send(uint8_t index, std::span<const uint8_t> bytes) {
  // Empty input sends no message at all.
  if (bytes.empty()) return 0;
  Bytes messages;
  encode_data_messages(index, bytes, messages);
  return write_messages(messages);
}

int TunnelClient::finish(uint8_t index) { return write_message(TUNNEL_MSG_FINISHED, index, {}); }

int TunnelClient::close(uint8_t index) { return write_message(TUNNEL_MSG_CLOSE, index, {}); }

size_t TunnelClient::receive(uint8_t index, uint8_t* out, size_t size, int timeout_ms) {
  std::unique_lock lock(mutex_);
  Connection& c = connections_[index];
  // The wait ends on data, a finish or close, the reader ending, or the time-out. A time-out with
  // nothing taken returns 0.
  arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return !c.inbox.empty() || c.finished || ended_.load(); });
  const size_t n = std::min(size, c.inbox.size());
  std::memcpy(out, c.inbox.data(), n);
  c.inbox.erase(0, n);
  return n;
}

bool TunnelClient::closed(uint8_t index) {
  std::lock_guard lock(mutex_);
  const Connection& c = connections_[index];
  // A connection counts as closed only once its inbox is drained; bytes that arrived before the
  // close can still be received.
  return c.inbox.empty() && (c.finished || ended_.load());
}

bool TunnelClient::read_exactly(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (stopping_) return false;
    // Reads run in 100 ms steps, so stop() is seen within about one step. A time-out simply
    // retries, while 0 or an error ends the reader.
    const int r = rct_.Read(id_, out + got, n - got, kReadStepMs);
    if (r == p2p::RCT_ERR_TIMEOUT) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void TunnelClient::read_loop() {
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t head[kTunnelHeaderSize];
    if (!read_exactly(head, sizeof head)) break;
    const TunnelHeader h = decode_tunnel_header(head);
    // The buffer is reused across messages; a header with length 0 reads no payload.
    payload.resize(h.length);
    if (h.length > 0 && !read_exactly(payload.data(), h.length)) break;
    std::lock_guard lock(mutex_);
    Connection& c = connections_[h.index];
    if (h.type == TUNNEL_MSG_DATA) {
      c.inbox.append(payload.begin(), payload.end());
    } else if (h.type == TUNNEL_MSG_FINISHED || h.type == TUNNEL_MSG_CLOSE) {
      c.finished = true;
    }
    // Pause, resume and one-more (5, 6, 7) are not acted on: the phone sends little, in small pieces.
    arrived_.notify_all();
  }
  // ended_ is set before the final notify. Taking mutex_ for the notify means a receive() that
  // tested its predicate before ended_ was set is already waiting, so it wakes instead of sleeping
  // until its time-out.
  ended_ = true;
  std::lock_guard lock(mutex_);
  arrived_.notify_all();
}

}  // namespace tunnel
