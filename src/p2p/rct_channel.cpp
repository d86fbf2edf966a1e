// One reliable channel transport (RCT) channel as a pure state machine.
#include "p2p/rct_channel.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"

namespace p2p {

namespace {

constexpr int64_t kNeverSentAgeUs = 30'000'000;  // a packet never sent counts as 30 seconds old

bool is_data_type(uint8_t type) { return type == RCT_MSG_DATA || type == RCT_MSG_URGENT_DATA; }

int64_t held_packet_cost(size_t data_bytes) { return static_cast<int64_t>(data_bytes) + kRctHeldPacketCost; }

}  // namespace

// ---------------------------------------------------------------- round trip and cubic window

void CalcRTO(RctRtt& rtt, int64_t sample_us) {
  if (sample_us < 0) {
    base::logf("___CalcRTO time backward!\n");
    return;
  }
  if (!rtt.has_sample) {
    rtt.srtt_us = sample_us;
    rtt.rttvar_us = sample_us / 2;
    rtt.has_sample = true;
  } else {
    int64_t diff = rtt.srtt_us > sample_us ? rtt.srtt_us - sample_us : sample_us - rtt.srtt_us;
    rtt.rttvar_us = (250 * diff + 750 * rtt.rttvar_us) / 1000;
    rtt.srtt_us = (125 * sample_us + 875 * rtt.srtt_us) / 1000;
  }
  int64_t rto = rtt.srtt_us + std::max<int64_t>(4 * rtt.rttvar_us, 500'000);
  rtt.rto_us = std::clamp(rto, kRctRtoMinUs, kRctRtoMaxUs);
}

uint32_t icbrt(uint32_t x) {
  uint64_t rest = x;
  uint64_t y = 0;
  for (int s = 30; s >= 0; s -= 3) {
    y *= 2;
    uint64_t b = (3 * y * (y + 1) + 1) << s;
    if (rest >= b) {
      rest -= b;
      y += 1;
    }
  }
  return static_cast<uint32_t>(y);
}

void RCT_SetDynamicLimit(RctCubic& cubic, int64_t now_us, size_t packets_in_list, int channel_count) {
  if (cubic.saturated) return;
  int64_t since = now_us - cubic.epoch_us;
  if (since < 0) {
    base::logf("_RCT_SetDynamicLimit backward!!\n");
    cubic.epoch_us = now_us;
    since = 0;
  }
  int64_t k = icbrt(static_cast<uint32_t>(cubic.w_max / 2) * 1000u);
  int64_t d = (since - k * 100'000) / 1000;
  // Past about a minute beyond K the window is saturated anyway; the cap keeps the products in range.
  if (d > 1'000'000) d = 1'000'000;
  int64_t w = (((d * ((d * (d / 1000)) / 1000)) / 1000) * 400) / 1000 + cubic.w_max;
  if (w >= 65001) {
    cubic.limit = kRctSaturatedLimit;
    cubic.saturated = true;
    return;
  }
  int64_t floor = channel_count > 0 ? 80 / channel_count : 80;
  if (floor < 1) floor = 1;
  int64_t limit = w;
  if (limit > static_cast<int64_t>(packets_in_list)) limit = static_cast<int64_t>(packets_in_list);
  if (limit < floor) limit = floor;
  cubic.limit = static_cast<uint32_t>(limit);
}

void rct_cubic_on_loss(RctCubic& cubic, uint32_t limit_at_send, int64_t now_us, size_t packets_in_list,
                       int channel_count) {
  cubic.w_max = static_cast<uint16_t>(std::min<uint32_t>(limit_at_send, 0xFFFF));
  cubic.epoch_us = now_us;
  cubic.saturated = false;
  RCT_SetDynamicLimit(cubic, now_us, packets_in_list, channel_count);
}

// ---------------------------------------------------------------- creation

RctChannel::RctChannel(const RctChannelOptions& options, int64_t now_ms)
    : options_(options),
      last_heartbeat_ms_(now_ms - 1000),
      next_send_seq_(options.first_sequence),
      next_read_seq_(options.first_sequence),
      in_order_end_(options.first_sequence),
      next_expected_(options.first_sequence) {
  if (options_.channel_count < 1) options_.channel_count = 1;
  cubic_.epoch_us = now_ms * 1000;
}

bool RctChannel::peer_ready() const {
  if (options_.psl_peer_version > 5) return peer_heartbeat_seen_ && our_heartbeat_acked_;
  return any_packet_;
}

void RctChannel::mark_connected(int64_t now_ms) {
  connected_ = true;
  write_allowed_ = true;
  cubic_.limit = kRctInitialLimit;
  cubic_.w_max = kRctInitialLimit;
  cubic_.epoch_us = now_ms * 1000;
  cubic_.saturated = false;
}

void RctChannel::create_exit() {
  send_control(RCT_MSG_CREATE_EXIT, RctSeq{}, remote_index_);
  if (!quit_sent_) {
    send_control(RCT_MSG_QUIT, RctSeq{}, remote_index_);
    quit_sent_ = true;
  }
  create_exit_ = true;
  stop_ = true;
  write_allowed_ = false;
}

int RctChannel::create_failure() const {
  if (create_exit_) return RCT_ERR_CREATE_CANCELLED;
  if (peer_destroyed_) return RCT_ERR_PEER_DESTROYED;
  if (session_error_ != 0) return session_error_;
  return 0;
}

// ---------------------------------------------------------------- application side

bool RctChannel::writer_must_wait() const { return max_send_buffer_ <= 0 && send_queue_bytes() > kRctWriterQueueLimit; }

bool RctChannel::writer_room() const { return max_send_buffer_ > 0 || send_queue_bytes() <= kRctWriterWakeBytes; }

int RctChannel::write(const uint8_t* data, size_t length, int64_t now_ms) {
  if ((data == nullptr && length > 0) || length > static_cast<size_t>(INT_MAX)) return RCT_ERR_INVALID_ARGUMENT;
  if (session_error_ != 0) return session_error_;
  if (peer_force_stop_) return RCT_ERR_PEER_ABORTED;
  if (local_abort_) return RCT_ERR_LOCAL_ABORTED;
  if (!write_allowed_ || closed_) return RCT_ERR_CLOSED;
  if (max_send_buffer_ > 0) {
    if (send_queue_bytes() + static_cast<int64_t>(length) > max_send_buffer_) return RCT_ERR_SEND_BUFFER_FULL;
  } else if (writer_must_wait() && fast_mode_) {
    return RCT_ERR_CLOSED;
  }
  int64_t now_us = now_ms * 1000;
  size_t done = 0;
  while (done < length) {
    size_t take = std::min(length - done, kRctMaxData - temp_.size());
    temp_.insert(temp_.end(), data + done, data + done + take);
    done += take;
    if (temp_.size() == kRctMaxData) packetise(now_us);
  }
  return static_cast<int>(length);
}

int RctChannel::write_urgent(const uint8_t* data, size_t length, int64_t now_ms) {
  if (data == nullptr || length == 0 || length > kRctMaxData) return RCT_ERR_INVALID_ARGUMENT;
  if (session_error_ != 0) return session_error_;
  if (peer_force_stop_) return RCT_ERR_PEER_ABORTED;
  if (local_abort_) return RCT_ERR_LOCAL_ABORTED;
  if (!write_allowed_ || closed_) return RCT_ERR_CLOSED;
  int64_t now_us = now_ms * 1000;
  packetise(now_us);  // bytes written before stay before it in the stream
  append_packet(RCT_MSG_URGENT_DATA, std::vector<uint8_t>(data, data + length), now_us);
  return static_cast<int>(length);
}

void RctChannel::flush(int64_t now_ms) { packetise(now_ms * 1000); }

int RctChannel::read(uint8_t* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return RCT_ERR_INVALID_ARGUMENT;
  if (size > static_cast<size_t>(INT_MAX)) size = static_cast<size_t>(INT_MAX);
  size_t copied = 0;
  while (copied < size) {
    if (read_pos_ < read_buffer_.size()) {
      size_t n = std::min(size - copied, read_buffer_.size() - read_pos_);
      std::memcpy(buffer + copied, read_buffer_.data() + read_pos_, n);
      read_pos_ += n;
      copied += n;
      continue;
    }
    if (in_order_.empty()) break;
    give_buffer(std::move(read_buffer_));
    read_buffer_ = std::move(in_order_.front());
    read_pos_ = 0;
    in_order_.pop_front();
    next_read_seq_ = rct_seq_next(next_read_seq_);
  }
  const bool was_behind = reader_behind();
  recv_bytes_ -= static_cast<int64_t>(copied);
  if (was_behind && !reader_behind() && unacked_ > 0) send_ack2();
  if (copied > 0) return static_cast<int>(copied);
  if (peer_finished_) return RCT_ERR_PEER_FINISHED;
  if (local_abort_) return RCT_ERR_LOCAL_ABORTED;
  if (peer_force_stop_) return RCT_ERR_PEER_ABORTED;
  if (peer_destroyed_) return RCT_ERR_PEER_DESTROYED;
  if (session_error_ != 0) return session_error_;
  if (closed_) return RCT_ERR_CLOSED;
  return RCT_ERR_TIMEOUT;
}

bool RctChannel::readable() const {
  if (read_pos_ < read_buffer_.size()) return true;
  if (!in_order_.empty()) return true;
  return peer_finished_ || local_abort_ || peer_force_stop_ || peer_destroyed_ || session_error_ != 0 || closed_;
}

int RctChannel::set_max_send_buffer_size(int64_t size) {
  if (peer_force_stop_) return RCT_ERR_PEER_ABORTED;
  if (!connected_ || closed_) return RCT_ERR_CLOSED;
  max_send_buffer_ = size > 0 ? size : -1;
  return 0;
}

int RctChannel::status(RctStatus& out) const {
  if (closed_ && send_ended_) return RCT_ERR_CLOSED;
  out.heartbeats_missed = static_cast<uint16_t>(std::max(0, kRctAliveLimit - alive_));
  out.alive_limit = kRctAliveLimit;
  out.send_queue_bytes = static_cast<uint32_t>(send_queue_bytes());
  out.recv_queue_bytes = static_cast<uint32_t>(recv_bytes_);
  out.in_flight_limit = static_cast<uint16_t>(std::min<uint32_t>(cubic_.limit, 0xFFFF));
  out.channel_count = static_cast<uint16_t>(options_.channel_count);
  return 0;
}

std::vector<std::vector<uint8_t>> RctChannel::take_output() {
  std::vector<std::vector<uint8_t>> out;
  size_t begin = 0;
  for (size_t end : output_ends_) {
    out.emplace_back(output_bytes_.begin() + static_cast<std::ptrdiff_t>(begin),
                     output_bytes_.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  output_bytes_.clear();
  output_ends_.clear();
  return out;
}

void RctChannel::drain_output(const std::function<bool(const uint8_t* data, size_t length)>& write) {
  // The queue is taken out first: a write may come back into this channel (a loopback that delivers at
  // once) and queue more. Its buffers go back afterwards when nothing was queued meanwhile, so they are
  // reused rather than allocated again.
  std::vector<uint8_t> bytes;
  std::vector<size_t> ends;
  bytes.swap(output_bytes_);
  ends.swap(output_ends_);
  size_t begin = 0;
  for (size_t end : ends) {
    if (!write(bytes.data() + begin, end - begin)) break;
    begin = end;
  }
  if (output_ends_.empty()) {
    bytes.clear();
    ends.clear();
    output_bytes_.swap(bytes);
    output_ends_.swap(ends);
  }
}

void RctChannel::output_packet(const RctHeader& header, const uint8_t* payload, size_t length) {
  rct_append_packet(header, payload, length, output_bytes_);
  output_ends_.push_back(output_bytes_.size());
}

void RctChannel::output_header(const RctHeader& header) {
  rct_append_header(header, output_bytes_);
  output_ends_.push_back(output_bytes_.size());
}

void RctChannel::on_session_error(int code) {
  if (code >= 0) return;
  session_error_ = code;
}

// ---------------------------------------------------------------- ending

void RctChannel::begin_destroy(int64_t now_ms) {
  fast_mode_ = true;
  if (alive_ > kRctAliveLimitFast) alive_ = kRctAliveLimitFast;
  bool healthy = connected_ && !closed_ && !local_abort_ && !peer_force_stop_ && session_error_ == 0;
  if (!healthy) {
    write_allowed_ = false;
    stop_ = true;
    return;
  }
  int64_t now_us = now_ms * 1000;
  packetise(now_us);
  write_allowed_ = false;
  SendItem fin;
  fin.header.type = RCT_MSG_FIN;
  fin.header.seq = kRctSeqAllOnes;
  fin.header.index = remote_index_;
  send_list_.push_back(std::move(fin));
  ++unsent_count_;
}

int RctChannel::finish_destroy() {
  if (!quit_sent_) {
    send_control(RCT_MSG_QUIT, RctSeq{}, remote_index_);
    quit_sent_ = true;
  }
  closed_ = true;
  stop_ = true;
  send_ended_ = true;
  write_allowed_ = false;
  return peer_force_stop_ ? RCT_ERR_PEER_ABORTED : 0;
}

int RctChannel::abort() {
  bool peer_first = peer_force_stop_;
  send_list_.clear();
  sent_prefix_ = 0;
  unsent_count_ = 0;
  send_list_bytes_ = 0;
  temp_.clear();
  in_order_.clear();
  in_order_end_ = next_read_seq_;
  ahead_.clear();
  ahead_bytes_ = 0;
  read_buffer_.clear();
  read_pos_ = 0;
  recv_bytes_ = 0;
  unacked_ = 0;
  held_since_us_ = -1;
  if (!peer_first) {
    send_control(RCT_MSG_ABORT, RctSeq{}, remote_index_);
    if (!quit_sent_) {
      send_control(RCT_MSG_QUIT, RctSeq{}, remote_index_);
      quit_sent_ = true;
    }
  }
  stop_ = true;
  recv_ended_ = true;
  local_abort_ = true;
  closed_ = true;
  write_allowed_ = false;
  return peer_first ? RCT_ERR_PEER_ABORTED : 0;
}

void RctChannel::close() {
  closed_ = true;
  stop_ = true;
  write_allowed_ = false;
  if (!quit_sent_) {
    send_control(RCT_MSG_QUIT, RctSeq{}, remote_index_);
    quit_sent_ = true;
  }
}

// ---------------------------------------------------------------- send side

void RctChannel::packetise(int64_t now_us) {
  if (temp_.empty()) return;
  std::vector<uint8_t> data = take_buffer();
  data.swap(temp_);
  append_packet(RCT_MSG_DATA, std::move(data), now_us);
}

std::vector<uint8_t> RctChannel::take_buffer() {
  if (spare_buffers_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

void RctChannel::give_buffer(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() < kRctMaxData || spare_buffers_.size() >= kRctSpareBuffers) return;
  buffer.clear();
  spare_buffers_.push_back(std::move(buffer));
}

void RctChannel::append_packet(uint8_t type, std::vector<uint8_t> data, int64_t now_us) {
  bool previous_is_fin = !send_list_.empty() && send_list_.back().header.type == RCT_MSG_FIN;
  bool all_sent = unsent_count_ == 0;
  SendItem item;
  item.header.type = type;
  item.header.length = static_cast<uint16_t>(data.size());
  item.header.seq = next_send_seq_;
  item.header.index = remote_index_;
  next_send_seq_ = rct_seq_next(next_send_seq_);
  item.data = std::move(data);
  send_list_bytes_ += static_cast<int64_t>(item.data.size());
  send_list_.push_back(std::move(item));
  ++unsent_count_;
  bool send_now = type == RCT_MSG_URGENT_DATA ||
                  (send_list_.size() <= cubic_.limit && all_sent && !previous_is_fin && pace_allows(now_us));
  if (!send_now) return;
  SendItem& sent = send_list_.back();
  send_item(sent, now_us);
  sent.copy_due = type == RCT_MSG_DATA && send_list_.size() <= kRctThinPackets;
}

void RctChannel::send_item(SendItem& item, int64_t now_us) {
  item.copy_due = false;
  output_packet(item.header, item.data.data(), item.data.size());
  if (item.sent_us < 0 && unsent_count_ > 0) --unsent_count_;
  item.sent_us = now_us;
  item.limit_at_send = cubic_.limit;
  if (item.loss_mark == 1) {
    item.loss_mark = 2;
    maybe_resent_ = true;
  }
  take_pace_token();
}

// ---------------------------------------------------------------- pacing

int64_t RctChannel::pace_rtt_us() const {
  if (rtt_.has_sample && rtt_.srtt_us > 0) return rtt_.srtt_us;
  if (heartbeat_rtt_us_ > 0) return heartbeat_rtt_us_;
  return kRctPaceDefaultRttUs;
}

double RctChannel::pace_rate_per_s() const {
  double limit = std::max<uint32_t>(cubic_.limit, 1);
  double rtt_us = static_cast<double>(std::max<int64_t>(pace_rtt_us(), 1000));
  return limit * kRctPaceGainPercent / 100.0 * 1e6 / rtt_us;
}

double RctChannel::pace_burst() const { return std::max(kRctPaceMinBurst, pace_rate_per_s() * kRctTickMs / 1000.0); }

void RctChannel::refill_pace(int64_t now_us) {
  double burst = pace_burst();
  if (pace_at_us_ == INT64_MIN || now_us < pace_at_us_) {
    // The first packet, or a clock that went backwards: start from a full burst.
    if (pace_at_us_ == INT64_MIN) pace_tokens_ = burst;
    pace_at_us_ = now_us;
    return;
  }
  double earned = pace_rate_per_s() * static_cast<double>(now_us - pace_at_us_) / 1e6;
  pace_tokens_ = std::min(burst, pace_tokens_ + earned);
  pace_at_us_ = now_us;
}

void RctChannel::take_pace_token() {
  // Packets sent regardless of pacing (urgent repeats) borrow at most one burst ahead.
  pace_tokens_ = std::max(pace_tokens_ - 1.0, -pace_burst());
}

bool RctChannel::pace_allows(int64_t now_us) {
  refill_pace(now_us);
  return pace_tokens_ >= 1.0;
}

void RctChannel::recompute_limit(int64_t now_us) {
  RCT_SetDynamicLimit(cubic_, now_us, send_list_.size(), options_.channel_count);
}

void RctChannel::follow_send_list(int64_t now_us) {
  // A pass caps the limit at the packets then in the send list. A writer that was idle at that moment
  // would be held to its short list until the next pass, up to 100 ms; once the list has grown past the
  // limit it is recomputed (at most once a millisecond), which raises it again up to the cubic curve.
  if (cubic_.saturated || send_list_.size() <= cubic_.limit) return;
  if (limit_followed_us_ != INT64_MIN && now_us >= limit_followed_us_ && now_us - limit_followed_us_ < 1000) return;
  limit_followed_us_ = now_us;
  recompute_limit(now_us);
}

void RctChannel::nCheckSendQ(int64_t now_us) {
  packetise(now_us);
  pass_period_ms_ = 1000;
  recompute_limit(now_us);
  send_due(now_us, true);
}

void RctChannel::advance_sent_prefix() {
  while (sent_prefix_ < send_list_.size() && send_list_[sent_prefix_].sent_us >= 0) ++sent_prefix_;
}

void RctChannel::send_due(int64_t now_us, bool full_pass) {
  follow_send_list(now_us);
  size_t walk = std::max<uint32_t>(cubic_.limit, 1);
  // A tick only sends new packets and packets marked lost; with none marked, the walk starts at the
  // first packet never sent.
  size_t first = 0;
  if (!full_pass && !maybe_lost_) {
    advance_sent_prefix();
    first = sent_prefix_;
  }
  size_t i = first;
  bool stopped = false;
  for (; i < send_list_.size() && i < walk; ++i) {
    SendItem& item = send_list_[i];
    int64_t age = item.sent_us < 0 ? kNeverSentAgeUs : now_us - item.sent_us;
    if (age < 0) {
      base::logf("nCheckSendQ system time backward!!!!!\n");
      item.sent_us = now_us;
      age = 0;
    }
    bool urgent = item.header.type == RCT_MSG_URGENT_DATA;
    bool is_fin = item.header.type == RCT_MSG_FIN;
    bool resend = item.sent_us >= 0;
    if (is_fin && send_list_.size() != 1) continue;
    if (!full_pass) {
      if (resend && item.loss_mark != 1) continue;  // RTO and urgent repeats wait for the pass
    } else if (age < rtt_.rto_us && item.loss_mark != 1 && !urgent) {
      int due_ms = static_cast<int>((rtt_.rto_us - age + 999) / 1000);
      pass_period_ms_ = std::min(pass_period_ms_, due_ms);
      continue;
    }
    // Urgent packets go regardless of pacing; everything else waits for the next tick when the
    // pacing allowance is used up.
    if (!urgent && !pace_allows(now_us)) {
      stopped = true;
      break;
    }
    int64_t sent_before = item.sent_us;
    uint32_t limit_then = item.limit_at_send;
    send_item(item, now_us);
    if (is_fin) {
      if (!closing_) {
        closing_ = true;
        closing_since_us_ = now_us;
      }
      continue;
    }
    if (!resend || urgent) continue;
    ++resends_;
    // Packets of one flight lost together are one loss: the window is cut again only for a packet
    // sent after the last cut.
    if (sent_before >= last_loss_us_) {
      rct_cubic_on_loss(cubic_, limit_then, now_us, send_list_.size(), options_.channel_count);
      last_loss_us_ = now_us;
    }
  }
  // A walk over the whole list leaves no packet marked lost behind it.
  if (first == 0 && !stopped && i >= send_list_.size()) maybe_lost_ = false;
}

size_t RctChannel::remove_acked(RctSeq first, RctSeq last, int64_t now_us) {
  if (last == kRctSeqAllOnes || last < first) return 0;
  // The list is in sequence order with the FIN (all ones) last.
  size_t begin = 0;
  while (begin < send_list_.size() && send_list_[begin].header.seq < first) ++begin;
  size_t end = begin;
  while (end < send_list_.size() && send_list_[end].header.seq <= last && send_list_[end].header.type != RCT_MSG_FIN) {
    const SendItem& item = send_list_[end];
    // A resent packet's answer may be for either send: it gives no RTT sample and no send time.
    bool first_send = item.sent_us >= 0 && item.loss_mark != 2;
    if (item.header.seq == last && first_send) CalcRTO(rtt_, now_us - item.sent_us);
    if (first_send) newest_acked_sent_us_ = std::max(newest_acked_sent_us_, item.sent_us);
    send_list_bytes_ -= static_cast<int64_t>(item.data.size());
    if (item.sent_us < 0 && unsent_count_ > 0) --unsent_count_;
    give_buffer(std::move(send_list_[end].data));
    ++end;
  }
  send_list_.erase(send_list_.begin() + static_cast<std::ptrdiff_t>(begin),
                   send_list_.begin() + static_cast<std::ptrdiff_t>(end));
  if (sent_prefix_ > begin) sent_prefix_ -= std::min(sent_prefix_, end) - begin;
  return end - begin;
}

void RctChannel::remove_fin() {
  for (size_t i = 0; i < send_list_.size(); ++i) {
    if (send_list_[i].header.type != RCT_MSG_FIN) continue;
    if (send_list_[i].sent_us < 0 && unsent_count_ > 0) --unsent_count_;
    send_list_.erase(send_list_.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < sent_prefix_) --sent_prefix_;
    return;
  }
}

void RctChannel::mark_lost_before(RctSeq first) {
  for (SendItem& item : send_list_) {
    if (!(item.header.seq < first)) break;
    if (!is_data_type(item.header.type)) continue;
    // A packet already resent once is left to its RTO, so a stream of SACKs does not resend it
    // again before the resend can have arrived.
    if (item.sent_us >= 0 && item.loss_mark == 0) {
      item.loss_mark = 1;
      maybe_lost_ = true;
    }
  }
}

void RctChannel::mark_lost_resends() {
  // A resend is lost too when a packet first sent clearly after it (a quarter round trip, for
  // reordering) has been acknowledged; it is marked for another resend instead of waiting for the RTO.
  if (newest_acked_sent_us_ < 0 || !maybe_resent_) return;
  int64_t window = std::max<int64_t>(pace_rtt_us() / 4, 1000);
  bool resent_left = false;
  for (SendItem& item : send_list_) {
    if (item.loss_mark != 2) continue;
    if (is_data_type(item.header.type) && item.sent_us + window < newest_acked_sent_us_) {
      item.loss_mark = 1;
      maybe_lost_ = true;
    } else {
      resent_left = true;
    }
  }
  maybe_resent_ = resent_left;
}

void RctChannel::release_held_acks(int64_t now_us) {
  if (held_since_us_ < 0 || unacked_ == 0 || stop_) return;
  if (now_us < held_since_us_) held_since_us_ = now_us;  // the clock went backwards
  if (now_us - held_since_us_ >= kRctReceiveHoldMaxUs) send_ack2();
}

void RctChannel::on_tick(int64_t now_ms) {
  release_held_acks(now_ms * 1000);
  if (send_ended_ || stop_ || session_error_ != 0 || !connected_) return;
  send_due(now_ms * 1000, false);
  send_copies(now_ms * 1000);
}

void RctChannel::send_copies(int64_t now_us) {
  for (size_t i = 0; i < send_list_.size() && i < kRctThinPackets; ++i) {
    SendItem& item = send_list_[i];
    if (!item.copy_due || item.sent_us < 0 || now_us - item.sent_us < kRctTickMs * 1000) continue;
    // The copy leaves the send time alone: the RTT sample and the RTO stay with the first send.
    output_packet(item.header, item.data.data(), item.data.size());
    item.copy_due = false;
    take_pace_token();
    ++copies_;
  }
}

int RctChannel::on_send_pass(int64_t now_ms) {
  release_held_acks(now_ms * 1000);
  if (send_ended_) return kRctPassMaxMs;
  if (stop_ || session_error_ != 0 || alive_ <= 0 || (connected_ && !write_allowed_ && send_list_.empty())) {
    send_ended_ = true;
    return kRctPassMaxMs;
  }
  int64_t now_us = now_ms * 1000;

  if (now_ms < last_heartbeat_ms_) last_heartbeat_ms_ = now_ms;
  int64_t interval = connected_ ? 1000 : 100;
  if (now_ms - last_heartbeat_ms_ >= interval) {
    last_heartbeat_ms_ = now_ms;
    send_control(RCT_MSG_HEARTBIT, RctSeq{}, options_.local_index);
    heartbeat_sent_us_ = now_us;
    if (connected_ && !options_.debug_mode) {
      --alive_;
      if (alive_ <= 0) {
        alive_ = 0;
        close();
        send_ended_ = true;
        return kRctPassMaxMs;
      }
    }
    recompute_limit(now_us);
  }

  packetise(now_us);
  nCheckSendQ(now_us);
  if (send_list_.empty() && in_order_.empty() && ahead_.empty() && spare_buffers_.size() > kRctIdleSpareBuffers) {
    spare_buffers_.resize(kRctIdleSpareBuffers);
  }

  if (closing_ && now_us - closing_since_us_ >= 4 * rtt_.rto_us) {
    send_ended_ = true;
    return kRctPassMaxMs;
  }
  if (!connected_) return kRctPassMinMs;
  return std::clamp(pass_period_ms_, kRctPassMinMs, kRctPassMaxMs);
}

// ---------------------------------------------------------------- receive side

void RctChannel::on_packet(const uint8_t* data, size_t length, int64_t now_ms) {
  RctPacket p;
  if (length > 4 && is_data_type(data[4])) p.payload = take_buffer();
  if (rct_decode_packet(data, length, p) != 0) {
    give_buffer(std::move(p.payload));
    return;
  }
  const RctHeader& h = p.header;

  if (h.type == RCT_MSG_HEARTBIT) {
    if (h.version >= 4) {
      if (!remote_bound_) {
        if (h.index == options_.previous_remote_index) return;  // the entry's previous peer
        remote_index_ = h.index;
        remote_bound_ = true;
      } else if (h.index != remote_index_) {
        return;
      }
    }
  } else if (h.index != options_.local_index && (remote_bound_ || h.index != 0)) {
    // Meant for another incarnation of this channel: before the peer is bound, a QUIT or data still in
    // flight from the previous channel on the same PSL channel must not reach the new one.
    return;
  }

  if (recv_ended_ || peer_force_stop_ || (connected_ && alive_ == 0) || local_abort_) close();

  int64_t now_us = now_ms * 1000;
  any_packet_ = true;
  reset_alive();

  switch (h.type) {
    case RCT_MSG_HEARTBIT: handle_heartbeat(p); break;
    case RCT_MSG_HEARTBIT_ACK:
      our_heartbeat_acked_ = true;
      if (heartbeat_sent_us_ >= 0 && now_us >= heartbeat_sent_us_) heartbeat_rtt_us_ = now_us - heartbeat_sent_us_;
      heartbeat_sent_us_ = -1;
      break;
    case RCT_MSG_DATA:
    case RCT_MSG_URGENT_DATA: handle_data(p, now_us); break;
    case RCT_MSG_DATA_ACK2: handle_ack2(p, now_us); break;
    case RCT_MSG_DATA_SACK2: handle_sack2(p, now_us); break;
    case RCT_MSG_DATA_ACK:
    case RCT_MSG_URGENT_DATA_ACK: handle_data_ack(p, now_us); break;
    case RCT_MSG_FIN: handle_fin(p); break;
    case RCT_MSG_FIN_ACK: handle_fin_ack(); break;
    case RCT_MSG_QUIT:
      remove_fin();
      close();
      break;
    case RCT_MSG_ABORT:
      send_answer(h, RCT_MSG_ABORT_ACK);
      peer_force_stop_ = true;
      close();
      break;
    case RCT_MSG_ABORT_ACK: recv_ended_ = true; break;
    case RCT_MSG_CREATE_EXIT:
      peer_destroyed_ = true;
      recv_ended_ = true;
      break;
    default: base::logf("MsgType Unknown!!\n"); break;
  }
}

void RctChannel::reset_alive() { alive_ = fast_mode_ ? kRctAliveLimitFast : kRctAliveLimit; }

void RctChannel::handle_heartbeat(const RctPacket& p) {
  peer_heartbeat_seen_ = true;
  send_answer(p.header, RCT_MSG_HEARTBIT_ACK);
}

bool RctChannel::holds_received(RctSeq seq) const {
  if (next_read_seq_ <= seq && seq < in_order_end_) return true;
  return !ahead_.empty() && ahead_.count(seq) != 0;
}

void RctChannel::advance_expected() {
  while (holds_received(next_expected_)) {
    last_inorder_ = next_expected_;
    has_inorder_ = true;
    next_expected_ = rct_seq_next(next_expected_);
  }
}

void RctChannel::handle_data(RctPacket& p, int64_t now_us) {
  const RctHeader& h = p.header;
  if (!has_room_for(p)) {
    ++receive_drops_;
    give_buffer(std::move(p.payload));
    return;
  }
  if (h.type == RCT_MSG_DATA && h.version >= 5) {
    if (h.seq == next_expected_) {
      last_inorder_ = h.seq;
      has_inorder_ = true;
      next_expected_ = rct_seq_next(h.seq);
      advance_expected();
      ++unacked_;
      if (sack_active_) {
        if (next_expected_ > sack_high_) {
          sack_active_ = false;
          sack_pending_ = 0;
        } else if (next_expected_ > sack_low_) {
          sack_low_ = next_expected_;
        }
      }
      const bool hold_for_burst_end = ack_at_burst_end_ && unacked_ < kRctBurstAckPackets;
      if (reader_behind()) {
        if (held_since_us_ < 0) held_since_us_ = now_us;
      } else if (unacked_ > max_pending_ack_ && !hold_for_burst_end) {
        send_ack2();
      }
    } else if (h.seq > next_expected_) {
      if (holds_received(h.seq)) {
        // Already held ahead of a gap: repeat what we know (what we told already while the reader lags).
        if (reader_behind()) {
          repeat_ack2();
        } else {
          send_ack2();
          if (sack_active_) send_sack2();
        }
      } else {
        // A new gap is reported at once even while the reader lags: a SACK names everything before its
        // range as missing, so its cumulative part must cover what arrived in order.
        send_ack2();
        if (sack_active_ && h.seq == rct_seq_next(sack_high_)) {
          sack_high_ = h.seq;
          ++sack_pending_;
        } else {
          if (sack_active_) send_sack2();
          sack_active_ = true;
          sack_low_ = h.seq;
          sack_high_ = h.seq;
          sack_pending_ = 1;
        }
        if (sack_pending_ > max_pending_ack_) send_sack2();
      }
    } else if (reader_behind()) {
      repeat_ack2();  // an old packet again: what we told already, the rest waits for the reader
    } else {
      send_ack2();
    }
  } else {
    send_answer(h, h.type == RCT_MSG_URGENT_DATA ? RCT_MSG_URGENT_DATA_ACK : RCT_MSG_DATA_ACK);
  }
  queue_received(p);
  if (h.type == RCT_MSG_URGENT_DATA && h.seq == next_expected_) {
    // Urgent packets share the data sequence: step the cumulative position over them too.
    advance_expected();
  }
}

int64_t RctChannel::held_cost() const {
  const auto packets = static_cast<int64_t>(in_order_.size() + ahead_.size());
  return recv_bytes_ + packets * kRctHeldPacketCost;
}

int64_t RctChannel::ahead_cost() const {
  return ahead_bytes_ + static_cast<int64_t>(ahead_.size()) * kRctHeldPacketCost;
}

bool RctChannel::has_room_for(const RctPacket& p) const {
  const RctSeq seq = p.header.seq;
  const bool in_order = seq == in_order_end_;
  // Read already or held already (answered as before), or nobody reads any more: nothing new is held.
  if (seq < in_order_end_ || local_abort_ || (!in_order && ahead_.count(seq) != 0)) return true;
  if (!(seq < rct_seq_advance(in_order_end_, kRctReceiveWindowPackets))) return false;
  const int64_t cost = held_packet_cost(p.payload.size());
  if (held_cost() + cost > kRctReceiveCapBytes) return false;
  return in_order || ahead_cost() + cost <= kRctReceiveAheadCapBytes;
}

void RctChannel::queue_received(RctPacket& p) {
  const RctSeq seq = p.header.seq;
  if (seq < in_order_end_ || local_abort_) {  // read already, held in order, or nobody reads any more
    give_buffer(std::move(p.payload));
    return;
  }
  if (p.payload.capacity() - p.payload.size() > kRctMaxData / 2) {
    // A small packet in a reused full-size buffer is held in one of its own size, so that what the cap
    // counts is what it holds.
    std::vector<uint8_t> exact(p.payload.begin(), p.payload.end());
    give_buffer(std::move(p.payload));
    p.payload = std::move(exact);
  }
  if (!(seq == in_order_end_)) {
    auto [it, inserted] = ahead_.try_emplace(seq, std::move(p.payload));
    if (inserted) {
      recv_bytes_ += static_cast<int64_t>(it->second.size());
      ahead_bytes_ += static_cast<int64_t>(it->second.size());
    } else {
      give_buffer(std::move(p.payload));  // a second copy of a packet held beyond the gap
    }
    return;
  }
  recv_bytes_ += static_cast<int64_t>(p.payload.size());
  in_order_.push_back(std::move(p.payload));
  in_order_end_ = rct_seq_next(in_order_end_);
  // A gap just filled: what arrived beyond it joins the run.
  while (!ahead_.empty() && ahead_.begin()->first == in_order_end_) {
    ahead_bytes_ -= static_cast<int64_t>(ahead_.begin()->second.size());
    in_order_.push_back(std::move(ahead_.begin()->second));
    ahead_.erase(ahead_.begin());
    in_order_end_ = rct_seq_next(in_order_end_);
  }
}

void RctChannel::handle_ack2(const RctPacket& p, int64_t now_us) {
  size_t removed = remove_acked(RctSeq{0, 0}, p.header.seq, now_us);
  if (removed == 0) return;
  mark_lost_resends();
  send_due(now_us, false);
}

void RctChannel::handle_sack2(const RctPacket& p, int64_t now_us) {
  // The header carries the receiver's last in-order sequence: everything up to it has arrived.
  remove_acked(RctSeq{0, 0}, p.header.seq, now_us);
  std::vector<RctSackRange> ranges;
  if (rct_decode_sack(p.payload, ranges) == 0) {
    for (const RctSackRange& r : ranges) {
      remove_acked(r.first, r.last, now_us);
      if (r.first <= r.last && !(r.last == kRctSeqAllOnes)) mark_lost_before(r.first);
    }
  }
  mark_lost_resends();
  // Packets reported missing go out now, as far as pacing allows, rather than at the next pass.
  send_due(now_us, false);
  pass_period_ms_ = std::min(pass_period_ms_, kRctPassMaxMs);
}

void RctChannel::handle_data_ack(const RctPacket& p, int64_t now_us) {
  const RctHeader& h = p.header;
  size_t removed = remove_acked(h.seq, h.seq, now_us);
  if (h.type == RCT_MSG_DATA_ACK && h.version >= 5) mark_lost_before(h.seq);
  if (removed > 0) mark_lost_resends();
  send_due(now_us, false);
}

void RctChannel::handle_fin(const RctPacket& p) {
  if (!connected_) return;
  send_answer(p.header, RCT_MSG_FIN_ACK);
  peer_finished_ = true;
  fin_flags_ |= 1;
  if (fin_flags_ == 3) {
    remove_fin();
    recv_ended_ = true;
    close();
  }
}

void RctChannel::handle_fin_ack() {
  remove_fin();
  fin_flags_ |= 2;
  if (connected_ && fin_flags_ == 3) {
    recv_ended_ = true;
    close();
  }
}

// ---------------------------------------------------------------- control packets

void RctChannel::send_control(uint8_t type, RctSeq seq, uint8_t index) {
  RctHeader h;
  h.type = type;
  h.seq = seq;
  h.index = index;
  output_header(h);
}

void RctChannel::send_answer(const RctHeader& received, uint8_t type) {
  output_header(rct_answer_header(received, type, remote_index_));
}

void RctChannel::send_ack2() {
  unacked_ = 0;
  held_since_us_ = -1;
  if (!has_inorder_) return;
  send_control(RCT_MSG_DATA_ACK2, last_inorder_, remote_index_);
  last_ack2_ = last_inorder_;
}

void RctChannel::repeat_ack2() {
  if (!(last_ack2_ == kRctSeqAllOnes)) send_control(RCT_MSG_DATA_ACK2, last_ack2_, remote_index_);
}

void RctChannel::send_sack2() {
  sack_pending_ = 0;
  RctHeader h;
  h.type = RCT_MSG_DATA_SACK2;
  h.seq = has_inorder_ ? last_inorder_ : kRctSeqAllOnes;
  h.index = remote_index_;
  std::vector<uint8_t> payload = rct_encode_sack({RctSackRange{sack_low_, sack_high_}});
  output_packet(h, payload.data(), payload.size());
}

void RctChannel::on_receive_idle() {
  if (unacked_ > 0 && !reader_behind()) send_ack2();
  if (sack_active_ && sack_pending_ > 0) send_sack2();
}

}  // namespace p2p
