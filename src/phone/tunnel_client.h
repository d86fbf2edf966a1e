// The phone's side of the tunnel: the session-open handshake with the phone's login data, and up to 255
// connections to the gateway's loopback ports carried as byte streams over the session's RCT channel.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "p2p/rct_api.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel {

// The auth data of the open request: the user name in bytes 0..63 (NUL-terminated), then the password
// field (Base64 of the TEA-encrypted password) with its NUL. Pure.
Bytes phone_auth_data(const std::string& user, const std::string& password_field);

class TunnelClient {
 public:
  // `rct` carries the channel `rct_id` (RCT_Create on PSL channel 0 of the phone's session).
  TunnelClient(p2p::RctStack& rct, int rct_id);
  ~TunnelClient();
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  // Sends the open request and waits for the reply. 0 when accepted (result = the gateway's result),
  // 1 when rejected, or a negative RCT error (time-out included). On acceptance the reader thread starts.
  int open_session(std::span<const uint8_t> auth, int timeout_ms, int32_t& result);

  // Asks the gateway to connect connection `index` (1..255) to 127.0.0.1:port. A refusal arrives later
  // as a close (closed() becomes true). 0 or the RCT error.
  int open(uint8_t index, uint16_t port);
  // Data for the connection, cut into messages of at most 8,192 bytes. 0 or the RCT error.
  int send(uint8_t index, std::span<const uint8_t> bytes);
  // Half-closes the connection (message 3): the gateway writes out what it holds for the local socket,
  // then shuts its sending side; the gateway's own end of stream follows (closed() becomes true).
  int finish(uint8_t index);
  // Closes the connection at once (message 4); bytes the gateway has not written out yet are dropped.
  int close(uint8_t index);

  // Takes up to `size` bytes that arrived for the connection, waiting up to timeout_ms for the first.
  // 0 when none came (see closed()).
  size_t receive(uint8_t index, uint8_t* out, size_t size, int timeout_ms);
  // The gateway closed the connection or reached its end of stream, and every byte was taken.
  bool closed(uint8_t index);
  // The reader ended (the RCT channel failed or the session ended).
  bool ended() const { return ended_.load(); }

  // Stops the reader thread; the RCT channel itself is left to its owner.
  void stop();

 private:
  struct Connection {
    std::string inbox;
    bool finished = false;  // 3 or 4 received
  };
  void read_loop();
  bool read_exactly(uint8_t* out, size_t n);
  int write_message(uint8_t type, uint8_t index, std::span<const uint8_t> payload);
  int write_messages(const Bytes& messages);

  p2p::RctStack& rct_;
  const int id_;
  std::mutex write_mutex_;  // one message at a time on the channel
  std::mutex mutex_;        // guards connections_
  std::condition_variable arrived_;
  std::array<Connection, kTunnelConnections> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  std::thread reader_;
};

}  // namespace tunnel
