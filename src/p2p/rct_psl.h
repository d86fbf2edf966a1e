// RCT on the PSL sessions: the `RctLower` an RctStack needs, made of a PslSessionTable's channel
// switching, data writes, receive and receive-idle callbacks and its session lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "p2p/psl_session.h"
#include "p2p/rct_api.h"

namespace p2p {

class RctPslLower : public RctLower {
 public:
  explicit RctPslLower(PslSessionTable& sessions) : sessions_(sessions) {}

  // PSL_Session_Write on (sid, channel): bytes written or the PSL error.
  int write(int sid, int channel, const uint8_t* data, size_t length) override;
  // 0 while connected; -22 closed by the peer, -23 timed out, -14 no such session, -12 de-initialising.
  int session_status(int sid) override;
  // The peer's protocol version learnt when the session was set up.
  int peer_version(int sid) override;
  uint64_t session_incarnation(int sid) override { return sessions_.session_incarnation(sid); }
  // Channel off and on again (fresh sequence numbers, nothing queued), then its packets go to
  // stack->on_receive and its quiet periods to stack->on_receive_idle. All under the session lock.
  int attach(int sid, int channel, RctStack* stack) override;
  // Removes both callbacks and switches the channel off (channel 0 stays on, as PSL keeps it).
  void detach(int sid, int channel) override;
  std::recursive_mutex& session_lock() override { return sessions_.session_lock(); }
  bool receive_bursts_reported() override { return sessions_.receive_bursts_reported(); }
  // An output pass is one PSL write batch.
  void begin_output() override { sessions_.begin_write_batch(); }
  int end_output() override { return sessions_.end_write_batch(); }

 private:
  PslSessionTable& sessions_;
};

}  // namespace p2p
