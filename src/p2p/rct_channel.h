// One reliable channel transport (RCT) channel as a pure state machine: packets and time in,
// packets to send and state out. No sockets, threads, locks or clock; the caller serialises calls.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "p2p/rct_packet.h"

namespace p2p {

// Return codes of the RCT layer.
enum RctError : int {
  RCT_ERR_NOT_INITIALIZED = -10000,
  RCT_ERR_ALREADY_INITIALIZED = -10001,
  RCT_ERR_NO_FREE_CHANNEL = -10002,
  RCT_ERR_OUT_OF_MEMORY = -10003,
  RCT_ERR_SEND_THREAD = -10004,
  RCT_ERR_CLOSED = -10006,  // closed, or writing no longer allowed
  RCT_ERR_TIMEOUT = -10007,
  RCT_ERR_INVALID_ID = -10008,
  RCT_ERR_PEER_FINISHED = -10009,  // the peer sent FIN and everything has been read
  RCT_ERR_PEER_ABORTED = -10010,
  RCT_ERR_LOCAL_ABORTED = -10011,
  RCT_ERR_CHANNEL_EXISTS = -10012,
  RCT_ERR_INVALID_ARGUMENT = -10014,
  RCT_ERR_CREATE_CANCELLED = -10015,
  RCT_ERR_PEER_DESTROYED = -10016,  // the peer gave up creating or destroyed the channel
  RCT_ERR_SEND_BUFFER_FULL = -10017,
  RCT_ERR_CHANNELS_EXIST = -10018,
  RCT_ERR_INVALID_SESSION = -14,
};

constexpr int kRctAliveLimit = 120;                // heartbeats without a packet before the peer counts as gone
constexpr int kRctAliveLimitFast = 5;              // the same once the channel is being destroyed
constexpr int64_t kRctWriterQueueLimit = 1048576;  // writers wait while more than this is queued
// A waiting writer is woken once the queue is down to this, so that it refills a good part of the queue
// in one go instead of waking for every acknowledged packet.
constexpr int64_t kRctWriterWakeBytes = 786432;
constexpr int64_t kRctInitialRtoUs = 3'000'000;
constexpr int64_t kRctRtoMinUs = 3'000'000;
constexpr int64_t kRctRtoMaxUs = 15'000'000;
constexpr uint32_t kRctInitialLimit = 1000;  // in-flight limit and W_max once connected
constexpr uint32_t kRctSaturatedLimit = 65000;
constexpr int kRctPassMinMs = 20;
constexpr int kRctPassMaxMs = 100;
constexpr int kRctTickMs = 5;  // between passes the send thread ticks this often
// Pacing: packets leave at about 5/4 of the in-flight limit per round trip, in bursts of at most one
// tick's worth (at least kRctPaceMinBurst packets).
constexpr int kRctPaceGainPercent = 125;
constexpr double kRctPaceMinBurst = 8.0;
constexpr int64_t kRctPaceDefaultRttUs = 100'000;  // until a heartbeat or a packet has been timed
// A thin stream (at most this many packets in the send list) sends each new data packet a second
// time one tick later, so that one lost datagram does not cost a round trip of loss recovery.
constexpr size_t kRctThinPackets = 4;
// Within one receive burst an in-order acknowledgement still goes out every this many packets, so the
// sender's window keeps moving during a long burst.
constexpr uint32_t kRctBurstAckPackets = 32;
// Packet buffers kept for reuse per channel: about one writer queue, as acknowledgements free a large
// part of it at once. A channel with nothing queued either way keeps only a few of them.
constexpr size_t kRctSpareBuffers = 1024;
constexpr size_t kRctIdleSpareBuffers = 16;
// While more than this is received and not yet read, packets in order are not acknowledged: the peer's
// writer then waits at its queue limit instead of filling this end's memory with data nobody reads yet.
// The read that brings the queue back to this acknowledges them all. A new gap is still reported at once
// (its SACK must acknowledge what arrived in order); a packet that arrives twice gets the last ACK2 again.
// Peers of protocol version 4 and older, answered packet by packet, are not held back.
constexpr int64_t kRctReceiveHoldBytes = 524288;
// Acknowledgements are held at most this long, well under the peer's minimum RTO: a reader that stops
// (even one that waits for its own write to the peer) costs the peer neither a retransmission nor a
// stall longer than this, and lets in at most about one writer queue more per period.
constexpr int64_t kRctReceiveHoldMaxUs = 1'000'000;

// The receive window: a data packet this many sequence numbers or more beyond the next one expected is
// dropped unanswered, as if lost, and the sender resends it later. Packets acknowledged selectively leave
// the sender's queue, so beyond a gap a healthy stream runs as far as the link carries until the gap is
// repaired: about 2,550 packets at most over the benchmarks' links (20 Mbit/s, RTT 50 ms, mostly in the
// first second, when the initial window overflows the bottleneck). The window is about three times that.
constexpr uint32_t kRctReceiveWindowPackets = 8192;
// What the receive side of one channel may hold (packets beyond a gap plus those delivered in order and
// not yet read); a data packet that would take it past this is dropped unanswered, as if lost. The same
// benchmarks held at most 3.4 MB. Packets beyond a gap may take all but 1 MiB of it, so that the packet
// filling the gap finds room once the reader has taken what is in order.
constexpr int64_t kRctReceiveCapBytes = 8 * 1048576;
constexpr int64_t kRctReceiveAheadCapBytes = kRctReceiveCapBytes - 1048576;
// Counted against the cap for every packet held, besides its data: its buffer's bookkeeping, so that a
// stream of tiny packets cannot hold many times the cap. Packets of less than half the maximum size are
// held in a buffer of their own size.
constexpr int64_t kRctHeldPacketCost = 64;

// Round-trip estimate, microseconds.
struct RctRtt {
  int64_t rto_us = kRctInitialRtoUs;
  int64_t srtt_us = 0;
  int64_t rttvar_us = 0;
  bool has_sample = false;
};

// Feeds one round-trip sample into the estimate (___CalcRTO). A negative sample (the clock went
// backwards) leaves it unchanged.
void CalcRTO(RctRtt& rtt, int64_t sample_us);

// Integer cube root of a 32-bit value, digit by digit.
uint32_t icbrt(uint32_t x);

// Cubic in-flight limit state.
struct RctCubic {
  uint32_t limit = kRctInitialLimit;
  uint16_t w_max = kRctInitialLimit;
  int64_t epoch_us = 0;
  bool saturated = false;
};

// Recomputes the in-flight limit (_RCT_SetDynamicLimit) from the time since the epoch, the packets in
// the send list and the number of channels that share the link.
void RCT_SetDynamicLimit(RctCubic& cubic, int64_t now_us, size_t packets_in_list, int channel_count);

// The cubic reaction to a retransmission: W_max becomes the limit the packet was sent with.
void rct_cubic_on_loss(RctCubic& cubic, uint32_t limit_at_send, int64_t now_us, size_t packets_in_list,
                       int channel_count);

struct RctChannelOptions {
  uint8_t local_index = 1;
  // Remote index of the channel that used this table entry before; heartbeats still carrying it
  // do not bind the remote index.
  uint8_t previous_remote_index = 0;
  // PSL protocol version of the session's peer: above 5 both heartbeats must be seen to connect.
  int psl_peer_version = 6;
  bool debug_mode = false;  // heartbeats never count the alive counter down
  int channel_count = 1;    // gnRCTNumber
  RctSeq first_sequence{};  // where both directions start counting (0; tests start near the wrap)
};

// What RCT_Status_Check and RCT_Private_Status_Check report.
struct RctStatus {
  uint16_t heartbeats_missed = 0;  // 120 minus the alive counter
  uint16_t alive_limit = kRctAliveLimit;
  uint32_t send_queue_bytes = 0;  // BufSizeInSendQueue
  uint32_t recv_queue_bytes = 0;  // BufSizeInRecvQueue
  uint16_t in_flight_limit = 0;
  uint16_t channel_count = 0;
};

class RctChannel {
 public:
  RctChannel(const RctChannelOptions& options, int64_t now_ms);

  // --- creation
  // True once the peer is known to be there (both heartbeats seen, or any packet for old peers).
  bool peer_ready() const;
  // Opens the channel for writing; the in-flight limit and W_max start at 1,000.
  void mark_connected(int64_t now_ms);
  // RCT_Create_Exit: tells the peer we gave up (0x70 and QUIT); creation then fails with -10015.
  void create_exit();
  // 0 while creation may go on, else the code RCT_Create returns.
  int create_failure() const;

  // --- input
  void on_packet(const uint8_t* data, size_t length, int64_t now_ms);
  // The PSL channel went quiet: flush pending acknowledgements.
  void on_receive_idle();
  // A negative PSL status for the session (a failed write, a lost session): recorded and returned.
  void on_session_error(int code);
  // One pass of the send thread; returns the milliseconds to sleep before the next pass.
  int on_send_pass(int64_t now_ms);
  // A tick of the send thread between passes (every kRctTickMs): sends new packets and packets marked
  // lost as far as pacing allows, and a thin stream's second copies. Heartbeats, RTO checks and urgent
  // repeats stay with the pass.
  void on_tick(int64_t now_ms);

  // --- application
  // Queues data; returns length or an error. A full queue (writer_must_wait) is the caller's to wait
  // out; in fast mode it fails with -10006, with a maximum send buffer set it fails with -10017.
  int write(const uint8_t* data, size_t length, int64_t now_ms);
  // One urgent packet (at most 1,280 bytes), sent at once and at every pass until acknowledged.
  int write_urgent(const uint8_t* data, size_t length, int64_t now_ms);
  // RCT_Flush: the temp buffer becomes a packet now.
  void flush(int64_t now_ms);
  // Copies up to size bytes in order; RCT_ERR_TIMEOUT when nothing is there yet, or the error that
  // ends reading.
  int read(uint8_t* buffer, size_t size);
  bool writer_must_wait() const;
  // True when a waiting writer should be woken: the queue has drained to kRctWriterWakeBytes.
  bool writer_room() const;
  // True when read() would return at once: bytes in order, or the error that ends reading.
  bool readable() const;
  int set_max_send_buffer_size(int64_t size);
  void set_max_pending_ack_number(uint32_t n) { max_pending_ack_ = n; }
  // The layer below reports the end of each receive burst (on_receive_idle): in-order packets are then
  // acknowledged once per burst, or every kRctBurstAckPackets within a long one, instead of one by one.
  void set_ack_at_burst_end(bool on) { ack_at_burst_end_ = on; }
  void set_channel_count(int n) { options_.channel_count = n > 0 ? n : 1; }

  // --- ending
  // RCT_Destroy, first half: fast mode, and for a healthy channel the rest of the data and a FIN.
  void begin_destroy(int64_t now_ms);
  // RCT_Destroy, second half, once send_ended(): QUIT. Returns -10010 if the peer aborted, else 0.
  int finish_destroy();
  // RCT_Abort. Returns -10010 if the peer aborted first, else 0.
  int abort();

  // True when datagrams wait in the output queue (a read may release held acknowledgements).
  bool has_output() const { return !output_ends_.empty(); }
  // Datagrams to write on the PSL channel, in order; the queue is emptied.
  std::vector<std::vector<uint8_t>> take_output();
  // The same without a copy: hands each datagram to write in order until write returns false, then
  // empties the queue (what was not written is dropped, as with take_output).
  void drain_output(const std::function<bool(const uint8_t* data, size_t length)>& write);

  // --- state
  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  bool send_ended() const { return send_ended_; }
  bool write_allowed() const { return write_allowed_; }
  bool peer_finished() const { return peer_finished_; }
  bool peer_aborted() const { return peer_force_stop_; }
  bool local_aborted() const { return local_abort_; }
  bool fast_mode() const { return fast_mode_; }
  int alive() const { return alive_; }
  int fin_flags() const { return fin_flags_; }
  uint8_t local_index() const { return options_.local_index; }
  uint8_t remote_index() const { return remote_index_; }
  int session_error() const { return session_error_; }
  const RctRtt& rtt() const { return rtt_; }
  const RctCubic& cubic() const { return cubic_; }
  // Round trip used for pacing: SRTT, or before the first sample the heartbeat's, else 100 ms.
  int64_t pace_rtt_us() const;
  // Packets per second that pacing allows now.
  double pace_rate_per_s() const;
  uint64_t resends() const { return resends_; }
  uint64_t copies() const { return copies_; }
  size_t send_list_packets() const { return send_list_.size(); }
  size_t temp_bytes() const { return temp_.size(); }
  int64_t send_queue_bytes() const { return send_list_bytes_ + static_cast<int64_t>(temp_.size()); }
  int64_t recv_queue_bytes() const { return recv_bytes_; }
  // What the receive side holds as counted against kRctReceiveCapBytes, and its part beyond a gap.
  int64_t held_cost() const;
  int64_t ahead_cost() const;
  // Data packets dropped for the receive window or the cap.
  uint64_t receive_drops() const { return receive_drops_; }
  size_t spare_buffers() const { return spare_buffers_.size(); }
  // RCT_Status_Check's record; -10006 once both the channel and its send thread are closed.
  int status(RctStatus& out) const;

 private:
  struct SendItem {
    RctHeader header;
    std::vector<uint8_t> data;
    int64_t sent_us = -1;  // never sent
    uint32_t limit_at_send = 0;
    uint8_t loss_mark = 0;  // 0 none, 1 resend now, 2 resent
    bool copy_due = false;  // thin stream: the second copy is still to go
  };

  void packetise(int64_t now_us);
  void append_packet(uint8_t type, std::vector<uint8_t> data, int64_t now_us);
  void send_item(SendItem& item, int64_t now_us);
  void nCheckSendQ(int64_t now_us);
  // Walks the window and sends what is due as far as pacing allows; the pass (full) also resends on
  // RTO and repeats urgent packets, a tick only sends new packets and packets marked lost.
  void send_due(int64_t now_us, bool full_pass);
  void recompute_limit(int64_t now_us);
  void follow_send_list(int64_t now_us);
  size_t remove_acked(RctSeq first, RctSeq last, int64_t now_us);
  void remove_fin();
  void mark_lost_before(RctSeq first);
  void advance_sent_prefix();
  void mark_lost_resends();
  void send_copies(int64_t now_us);
  void refill_pace(int64_t now_us);
  bool pace_allows(int64_t now_us);
  void take_pace_token();
  double pace_burst() const;

  void handle_heartbeat(const RctPacket& p);
  void handle_data(RctPacket& p, int64_t now_us);
  // Sends the acknowledgements held for a lagging reader once they have waited kRctReceiveHoldMaxUs.
  void release_held_acks(int64_t now_us);
  void handle_ack2(const RctPacket& p, int64_t now_us);
  void handle_sack2(const RctPacket& p, int64_t now_us);
  void handle_data_ack(const RctPacket& p, int64_t now_us);
  void handle_fin(const RctPacket& p);
  void handle_fin_ack();
  void advance_expected();
  bool holds_received(RctSeq seq) const;
  // The application lags behind: in-order acknowledgements wait for its reads.
  bool reader_behind() const { return recv_bytes_ > kRctReceiveHoldBytes; }
  // False when a new data packet falls beyond the receive window or would take the receive side past its
  // cap: it is then dropped unanswered, as if lost.
  bool has_room_for(const RctPacket& p) const;
  void queue_received(RctPacket& p);

  // Packet buffers are reused: a packet acknowledged, or read by the application, gives its buffer
  // back for the next packet written or received. The threads that write, read and receive then
  // hand buffers round instead of allocating and freeing one per packet across threads.
  std::vector<uint8_t> take_buffer();
  void give_buffer(std::vector<uint8_t>&& buffer);

  void send_control(uint8_t type, RctSeq seq, uint8_t index);
  void send_answer(const RctHeader& received, uint8_t type);
  void send_ack2();
  // The last ACK2 again, for a duplicate that arrives while acknowledgements are held.
  void repeat_ack2();
  void send_sack2();
  void reset_alive();
  void close();

  RctChannelOptions options_;

  // lifecycle
  bool connected_ = false;
  bool closed_ = false;  // state 3
  bool write_allowed_ = false;
  bool stop_ = false;
  bool send_ended_ = false;
  bool recv_ended_ = false;
  bool quit_sent_ = false;
  bool fast_mode_ = false;
  bool local_abort_ = false;
  bool peer_force_stop_ = false;
  bool peer_destroyed_ = false;
  bool create_exit_ = false;
  bool peer_finished_ = false;
  int fin_flags_ = 0;     // bit 0 FIN received, bit 1 our FIN acknowledged
  bool closing_ = false;  // our FIN is in flight
  int64_t closing_since_us_ = 0;
  int session_error_ = 0;

  // peer
  uint8_t remote_index_ = 0;
  bool remote_bound_ = false;
  bool any_packet_ = false;
  bool peer_heartbeat_seen_ = false;
  bool our_heartbeat_acked_ = false;
  int alive_ = kRctAliveLimit;
  int64_t last_heartbeat_ms_ = 0;

  // sending
  RctSeq next_send_seq_;
  std::deque<SendItem> send_list_;
  size_t unsent_count_ = 0;
  // Bookkeeping that keeps the per-acknowledgement work independent of the window: the first
  // sent_prefix_ items have all been sent; no item carries loss mark 1 (2) while maybe_lost_
  // (maybe_resent_) is false.
  size_t sent_prefix_ = 0;
  bool maybe_lost_ = false;
  bool maybe_resent_ = false;
  int64_t send_list_bytes_ = 0;
  std::vector<uint8_t> temp_;
  int64_t max_send_buffer_ = -1;
  int pass_period_ms_ = 1000;
  RctRtt rtt_;
  RctCubic cubic_;
  int64_t last_loss_us_ = INT64_MIN;       // when the window was last cut for a loss
  int64_t limit_followed_us_ = INT64_MIN;  // when a grown send list last raised the limit
  uint64_t resends_ = 0;
  uint64_t copies_ = 0;

  // pacing and loss detection
  double pace_tokens_ = kRctPaceMinBurst;  // packets that may leave now
  int64_t pace_at_us_ = INT64_MIN;         // when the tokens were last refilled
  int64_t heartbeat_sent_us_ = -1;
  int64_t heartbeat_rtt_us_ = 0;
  int64_t newest_acked_sent_us_ = -1;  // send time of the latest packet acknowledged on its first send

  // receiving
  // Received packets: the run without a gap from the next one to read (the common case costs no lookup
  // and no allocation per packet), and those that arrived beyond a gap, by sequence.
  RctSeq next_read_seq_;  // in_order_.front()'s sequence
  std::deque<std::vector<uint8_t>> in_order_;
  RctSeq in_order_end_;  // the sequence after in_order_.back()
  std::map<RctSeq, std::vector<uint8_t>> ahead_;
  int64_t ahead_bytes_ = 0;  // data bytes in ahead_
  uint64_t receive_drops_ = 0;
  std::vector<uint8_t> read_buffer_;
  size_t read_pos_ = 0;
  int64_t recv_bytes_ = 0;
  RctSeq next_expected_;
  RctSeq last_inorder_ = kRctSeqAllOnes;
  bool has_inorder_ = false;
  uint32_t unacked_ = 0;
  int64_t held_since_us_ = -1;         // when an acknowledgement was first held for a lagging reader
  RctSeq last_ack2_ = kRctSeqAllOnes;  // the sequence the last ACK2 named (all ones: none yet)
  uint32_t max_pending_ack_ = 0;
  bool ack_at_burst_end_ = false;
  bool sack_active_ = false;
  RctSeq sack_low_;
  RctSeq sack_high_;
  uint32_t sack_pending_ = 0;

  std::vector<std::vector<uint8_t>> spare_buffers_;

  // The output queue: datagrams back to back in one buffer, and where each one ends.
  std::vector<uint8_t> output_bytes_;
  std::vector<size_t> output_ends_;
  void output_packet(const RctHeader& header, const uint8_t* payload, size_t length);
  void output_header(const RctHeader& header);
};

}  // namespace p2p
