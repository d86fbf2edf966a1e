// RCT on the PSL sessions.
#include "p2p/rct_psl.h"

namespace p2p {

// Lengths above PSL_MAX_WRITE_SIZE are refused before the narrowing to int. PSL takes the channel
// as its last argument.
int RctPslLower::write(int sid, int channel, const uint8_t* data, size_t length) {
  if (length > PSL_MAX_WRITE_SIZE) return PSL_ERROR_INVALID_ARG;
  return sessions_.PSL_Session_Write(sid, data, static_cast<int>(length), channel);
}

int RctPslLower::session_status(int sid) { return sessions_.PSL_Check_Session_Status(sid); }

int RctPslLower::peer_version(int sid) { return sessions_.peer_protocol_version(sid); }

int RctPslLower::attach(int sid, int channel, RctStack* stack) {
  // The channel switch and both installs run under the session lock, so no other holder of that
  // lock sees the channel half set up.
  std::lock_guard lock(sessions_.session_lock());
  int r = sessions_.PSL_Session_Channel_OFF(sid, channel);
  if (r < 0) return r;
  r = sessions_.PSL_Session_Channel_ON(sid, channel);
  if (r < 0) return r;
  // The stack is captured as a raw pointer, so it must stay alive until detach has removed both
  // callbacks.
  r = sessions_.PSL_Session_Set_Channel_RcvCb(
      sid, channel,
      [stack](int from_sid, int ch, const uint8_t* data, int length, int status) {
        // Negative lengths are dropped instead of being turned into a huge size_t.
        if (length < 0) return;
        stack->on_receive(from_sid, ch, data, static_cast<size_t>(length), status);
      },
      PSL_INTERNAL_CALL_GUARD);
  if (r < 0) return r;
  r = sessions_.PSL_Session_Set_Channel_RcvIdleCb(
      sid, channel, [stack](int from_sid, int ch) { stack->on_receive_idle(from_sid, ch); }, PSL_INTERNAL_CALL_GUARD);
  if (r < 0) {
    // Without its idle callback the channel would be half attached, so the receive callback
    // installed above is removed again; the channel itself stays on.
    sessions_.PSL_Session_Set_Channel_RcvCb(sid, channel, nullptr, PSL_INTERNAL_CALL_GUARD);
    return r;
  }
  return 0;
}

void RctPslLower::detach(int sid, int channel) {
  // Results are ignored, so every step is tried even when an earlier one fails.
  std::lock_guard lock(sessions_.session_lock());
  // A session that has gone already has nothing left to remove.
  sessions_.PSL_Session_Set_Channel_RcvCb(sid, channel, nullptr, PSL_INTERNAL_CALL_GUARD);
  sessions_.PSL_Session_Set_Channel_RcvIdleCb(sid, channel, nullptr, PSL_INTERNAL_CALL_GUARD);
  sessions_.PSL_Session_Channel_OFF(sid, channel);
}

}  // namespace p2p
