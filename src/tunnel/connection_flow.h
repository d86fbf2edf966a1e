// The life cycle and flow control of one tunnel connection as pure decisions: events in (the phone's
// messages, bytes buffered and written, the local socket's end, time), what to send or do out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace tunnel {

// Once the local socket has taken this many bytes since the last one-more (message 7), a paused phone
// gets another one.
inline constexpr size_t kOneMoreChunkBytes = 8196;
// What a phone may still send after being asked to pause (its reliable channel's send queue and the
// packets in flight) on top of twice the high mark, before its backlog counts as over the bound.
inline constexpr size_t kPauseAllowance = 4u << 20;
// A phone still sending this long after its backlog went over the bound ignores the pause.
inline constexpr int64_t kIgnoredPauseMs = 3000;

enum class SlotState : uint8_t { kFree = 0, kOpen = 1, kReleased = 2 };

// A session's marks: the phone is asked to pause above `high` bytes of backlog and to resume below `low`.
struct FlowMarks {
  uint32_t high = 0;
  uint32_t low = 0;
};

// What the server does after an event. On the local socket, in this order: shut it, read and drop its
// unread input, close it (with the slot's buffer). To the phone: the urgent messages 5, 6, 7 while the
// session's lock is still held (so that a pause and a resume arrive in the order they were decided), the
// ordinary messages 3 and 4 after it. Then the wake-ups.
struct FlowActions {
  bool shut_both = false;      // shutdown(SHUT_RDWR)
  bool shut_write = false;     // shutdown(SHUT_WR): the local peer reads its end of stream
  bool discard_input = false;  // a socket closed with input unread is reset, losing what it still held
  bool release = false;        // close the socket and free the buffer; the slot is released
  bool send_pause = false;     // message 5
  bool send_resume = false;    // message 6
  bool send_one_more = false;  // message 7
  bool send_finished = false;  // message 3
  bool send_close = false;     // message 4
  bool wake_sender = false;    // the buffer has bytes for the local socket
  bool wake_reader = false;    // the local socket is to be read again

  bool operator==(const FlowActions&) const = default;
};

// One connection slot: free, then open (type 1) until released; the half closes (local end of stream,
// sending side shut, the phone finished or closed) and the pause rule in between. Every method is a
// decision on the slot's own fields and the facts it is given; the caller holds the session's lock.
class ConnectionFlow {
 public:
  SlotState state() const { return state_; }
  bool is_open() const { return state_ == SlotState::kOpen; }
  bool connected() const { return connected_; }
  bool local_eof() const { return local_eof_; }
  bool write_shut() const { return write_shut_; }
  bool peer_paused() const { return peer_paused_; }
  bool peer_finished() const { return peer_finished_; }
  bool phone_closed() const { return phone_closed_; }
  uint8_t pause_count() const { return pause_count_; }

  // --- the phone's messages
  // Type 1. A connection still open on the index goes first (the actions are for its socket); then the
  // slot is open again with everything cleared, not yet connected.
  FlowActions open();
  // The local connect has finished: from now on the socket is read and written.
  void connect_done();
  // Type 2: whether its data is kept (an open slot whose sending side is not shut and that the phone
  // has not closed); otherwise it is dropped.
  bool takes_phone_data() const;
  // After data was added: `held` bytes in the buffer, `backlog` what the pause rule counts (the buffer
  // and the channel's unread bytes). A phone still sending kIgnoredPauseMs after its buffer went past
  // the bound (twice the high mark plus kPauseAllowance), or past four times the bound, has its
  // connection closed; otherwise the pause rule.
  FlowActions phone_data(size_t held, size_t backlog, FlowMarks marks, const base::Clock& clock);
  FlowActions phone_finished();  // type 3
  // Type 4. What the phone sent before its close still goes to the local peer: with bytes held, the
  // slot stays until they are written out (nothing more is taken from the phone, read from the local
  // peer or sent to the phone for it); otherwise the socket's sending side is shut and it is released.
  FlowActions phone_close(size_t held);
  FlowActions phone_pause();     // type 5: two more steps of pause
  FlowActions phone_resume();    // type 6
  FlowActions phone_one_more();  // type 7: one more read, then stopped again

  // --- the local socket's reading side (to the phone)
  // Whether the socket is watched: open, connected, before its end of stream, not paused by the phone.
  bool wants_read() const;
  // Before a read: how many bytes to read (0: none). A flowing connection reads `flowing` bytes; the
  // read that message 7 allows is one message's worth, and the connection stops after it.
  size_t start_read(size_t flowing);
  // End of stream or an error: message 3, or message 4 and the release when the sending side is shut
  // already (both directions finished). Nothing for a slot the phone has closed.
  FlowActions local_end();

  // --- the local socket's sending side (from the phone)
  // Whether the buffer is written to the socket: open, connected, sending side not shut.
  bool wants_write() const;
  // A write failed: once the local end of stream was seen the connection is over (message 4 unless the
  // phone closed it); before that only the sending side counts as shut.
  FlowActions write_failed();
  // A write took `sent` bytes (0 when the socket took none) and left `held` in the buffer, `backlog` in
  // all. An empty buffer after the phone finished shuts the sending side (releases the slot once the
  // local end of stream was seen too); otherwise the pause rule. A paused phone gets message 7 for every
  // kOneMoreChunkBytes written while the backlog is above the low mark.
  FlowActions written(size_t sent, size_t held, size_t backlog, FlowMarks marks);

  // --- the server's own decisions
  // The slot is given up (a failed open or channel write, the session's end): released if open.
  FlowActions release();

 private:
  // Message 5 above the high mark, 6 below the low mark, each once per crossing.
  FlowActions pause_rule(size_t backlog, FlowMarks marks);
  bool ignores_pause(size_t held, FlowMarks marks, const base::Clock& clock);
  FlowActions released();

  SlotState state_ = SlotState::kFree;
  bool connected_ = false;      // the local connect has finished (a connecting socket is left alone)
  bool local_eof_ = false;      // the local socket reported end of stream (or failed), or the phone closed
  bool write_shut_ = false;     // the socket's sending side is shut, or writing to it failed
  bool peer_paused_ = false;    // message 5 sent, 6 not yet
  bool peer_finished_ = false;  // the phone sent message 3 (or 4 with data still held)
  bool phone_closed_ = false;   // the phone sent message 4 while data was still held
  uint8_t pause_count_ = 0;     // asked by the phone: 0 or 1 flowing, 2 one more read, 3 or more stopped
  size_t sent_since_one_more_ = 0;
  int64_t over_bound_since_ms_ = -1;  // when the buffer went past the bound, -1 while under it
};

}  // namespace tunnel
