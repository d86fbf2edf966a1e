// The life cycle and flow control of one tunnel connection: pure decisions, no sockets.
#include "tunnel/connection_flow.h"

#include <algorithm>

#include "tunnel/tunnel_wire.h"

namespace tunnel {

// Reopening a slot that is still open asks the caller to shut both directions and release the old
// connection; then every flag returns to its default.
FlowActions ConnectionFlow::open() {
  FlowActions a;
  if (is_open()) {
    a.shut_both = true;
    a.release = true;
  }
  *this = ConnectionFlow{};
  state_ = SlotState::kOpen;
  return a;
}

void ConnectionFlow::connect_done() {
  // Ignored on a slot that is not open, so a late connect result does not mark a released slot as
  // connected.
  if (is_open()) connected_ = true;
}

bool ConnectionFlow::takes_phone_data() const { return is_open() && !write_shut_ && !phone_closed_; }

FlowActions ConnectionFlow::phone_data(size_t held, size_t backlog, FlowMarks marks, const base::Clock& clock) {
  if (!takes_phone_data()) return {};
  // A phone holding data beyond the bound ends the connection: the slot is released and both the
  // socket and the phone are told to close.
  if (ignores_pause(held, marks, clock)) {
    FlowActions a = released();
    a.shut_both = true;
    a.send_close = true;
    return a;
  }
  return pause_rule(backlog, marks);
}

// A phone reads the pause only after the data queued ahead of it towards the phone, so one that obeys may
// still overshoot the high mark by what it sent meanwhile: the bound leaves room for that, and for
// kIgnoredPauseMs of catching up.
bool ConnectionFlow::ignores_pause(size_t held, FlowMarks marks, const base::Clock& clock) {
  const size_t bound = 2 * static_cast<size_t>(marks.high) + kPauseAllowance;
  if (held <= bound) {
    over_bound_since_ms_ = -1;
    return false;
  }
  // The timer starts the first time held passes the bound and is cleared as soon as held falls
  // back. Going above four times the bound ends the connection at once, without waiting.
  const int64_t now = clock.monotonic_ms();
  if (over_bound_since_ms_ < 0) over_bound_since_ms_ = now;
  return now - over_bound_since_ms_ >= kIgnoredPauseMs || held > 4 * bound;
}

FlowActions ConnectionFlow::pause_rule(size_t backlog, FlowMarks marks) {
  FlowActions a;
  // Pause and resume are sent once per crossing of a mark; a backlog between low and high changes
  // nothing, so it cannot repeat messages.
  if (backlog > marks.high && !peer_paused_) {
    peer_paused_ = true;
    a.send_pause = true;
  } else if (backlog < marks.low && peer_paused_) {
    peer_paused_ = false;
    a.send_resume = true;
  }
  return a;
}

FlowActions ConnectionFlow::phone_finished() {
  if (!is_open()) return {};
  peer_finished_ = true;
  return {.wake_sender = true};
}

FlowActions ConnectionFlow::phone_close(size_t held) {
  if (!is_open()) return {};
  // With data left for a connected local peer, the close is deferred: these flags let written()
  // release the slot once held reaches zero.
  if (held > 0 && connected_ && !write_shut_) {
    phone_closed_ = true;
    peer_finished_ = true;
    local_eof_ = true;  // nothing more is read from the local peer for a phone that has closed
    return {.wake_sender = true};
  }
  FlowActions a = released();
  a.shut_write = true;
  a.discard_input = true;
  return a;
}

FlowActions ConnectionFlow::phone_pause() {
  // From 0 a pause gives 2, which still allows one read of kTunnelMaxData (count 3). From 1,
  // during a flowing read, it gives 3, which stops reading until a resume or a one-more.
  if (is_open()) pause_count_ = static_cast<uint8_t>(std::min(pause_count_ + 2, 255));
  return {};
}

FlowActions ConnectionFlow::phone_resume() {
  if (!is_open()) return {};
  pause_count_ = 0;
  return {.wake_reader = true};
}

FlowActions ConnectionFlow::phone_one_more() {
  if (!is_open()) return {};
  pause_count_ = 2;
  return {.wake_reader = true};
}

bool ConnectionFlow::wants_read() const { return is_open() && connected_ && !local_eof_ && pause_count_ <= 2; }

size_t ConnectionFlow::start_read(size_t flowing) {
  if (!wants_read()) return 0;
  const uint8_t asked = pause_count_;
  if (asked == 0) pause_count_ = 1;
  if (asked == 2) pause_count_ = 3;
  return asked == 2 ? kTunnelMaxData : flowing;
}

FlowActions ConnectionFlow::local_end() {
  if (!is_open() || phone_closed_) return {};
  local_eof_ = true;
  // While the local peer can still be written to, the phone is only told that no more data will
  // come, and the slot stays open for the phone's data.
  if (!write_shut_) return {.send_finished = true};
  FlowActions a = released();
  a.send_close = true;
  return a;
}

bool ConnectionFlow::wants_write() const { return is_open() && connected_ && !write_shut_; }

FlowActions ConnectionFlow::write_failed() {
  if (!is_open()) return {};
  // Before local EOF a failed write only stops writing, so reading can still carry data to the
  // phone. After it nothing is left to do, and the slot is released, telling the phone unless it
  // closed first.
  if (!local_eof_) {
    write_shut_ = true;
    return {};
  }
  const bool tell_phone = !phone_closed_;
  FlowActions a = released();
  a.send_close = tell_phone;
  return a;
}

FlowActions ConnectionFlow::written(size_t sent, size_t held, size_t backlog, FlowMarks marks) {
  if (!is_open()) return {};
  sent_since_one_more_ += sent;
  FlowActions a;
  // Everything held has been written and the phone has finished: the slot is released if the local
  // side has also ended; otherwise only the write side is shut.
  if (held == 0 && peer_finished_) {
    if (local_eof_) {
      const bool closed_by_phone = phone_closed_;
      a = released();
      a.discard_input = closed_by_phone;
      return a;
    }
    write_shut_ = true;
    a.shut_write = true;
  } else if (!phone_closed_) {
    a = pause_rule(backlog, marks);
  }
  if (phone_closed_) return a;
  // A one-more is considered at most once per kOneMoreChunkBytes written while the backlog stays
  // above low, and is sent only while the phone is paused. The counter resets even when none is
  // sent.
  if (backlog > marks.low && sent_since_one_more_ > kOneMoreChunkBytes) {
    sent_since_one_more_ = 0;
    a.send_one_more = peer_paused_;
  }
  return a;
}

FlowActions ConnectionFlow::release() {
  if (!is_open()) return {};
  return released();
}

// Unlike release(), this does not check is_open. It sets the flags as though both directions had
// ended, so wants_read and wants_write turn false.
FlowActions ConnectionFlow::released() {
  state_ = SlotState::kReleased;
  connected_ = false;
  local_eof_ = true;
  write_shut_ = true;
  return {.release = true};
}

}  // namespace tunnel
