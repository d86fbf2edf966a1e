// The RCT channel table and its blocking API, one send thread per channel.
#include "p2p/rct_api.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/log.h"

namespace p2p {

namespace {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

constexpr int kCreateStepMs = 5;
constexpr int kReadStepMs = 10;
constexpr int kWriterStepMs = 100;
constexpr int kBlockedWriterWaits = 50;  // of 100 ms

}  // namespace

RctStack::RctStack(RctLower& lower, base::Clock& clock, int max_channels, bool debug_mode)
    : lower_(lower), clock_(clock), debug_mode_(debug_mode) {
  if (max_channels <= 0) max_channels = 128;
  for (int i = 0; i < max_channels; ++i) entries_.push_back(std::make_unique<Entry>());
}

RctStack::~RctStack() {
  for (auto& e : entries_) stop_sender(*e);
  // The session layer must not call back into a stack that is gone.
  std::lock_guard lock(lower_.session_lock());
  for (auto& e : entries_) {
    if (e->used) lower_.detach(e->sid, e->psl_channel);
  }
}

int RctStack::channels_in_use() const {
  std::lock_guard lock(lower_.session_lock());
  int n = 0;
  for (const auto& e : entries_) n += e->used ? 1 : 0;
  return n;
}

RctStack::Entry* RctStack::entry_for(int id) {
  if (id < 0 || id >= size()) return nullptr;
  Entry* e = entries_[id].get();
  return e->used && e->channel ? e : nullptr;
}

RctStack::Entry* RctStack::entry_for(int sid, int psl_channel) {
  for (auto& e : entries_) {
    if (e->used && e->sid == sid && e->psl_channel == psl_channel) return e.get();
  }
  return nullptr;
}

void RctStack::send_output(Entry& e) {
  // Runs for every packet received and written: the callback captures one pointer, so making the
  // std::function from it allocates nothing.
  struct Output {
    RctLower& lower;
    const Entry& entry;
    int failure = 0;
  } out{lower_, e};
  lower_.begin_output();
  e.channel->drain_output([&out](const uint8_t* data, size_t length) {
    const int r = out.lower.write(out.entry.sid, out.entry.psl_channel, data, length);
    if (r < 0) out.failure = r;
    return r >= 0;
  });
  const int flushed = lower_.end_output();
  if (out.failure == 0 && flushed < 0) out.failure = flushed;
  if (out.failure < 0) e.channel->on_session_error(out.failure);
}

void RctStack::send_loop(Entry* e, base::Worker& self) {
  for (;;) {
    int period;
    {
      std::lock_guard lock(lower_.session_lock());
      if (e->stop) return;
      period = e->channel->on_send_pass(now_ms());
      send_output(*e);
      wake_waiters(*e);
      if (e->channel->send_ended()) return;
    }
    // Sleep the pass period in ticks: queued acknowledgements go out, and so do the packets that
    // pacing has allowed since the last tick.
    for (int slept = 0; slept < period; slept += kRctTickMs) {
      if (!self.wait_for(std::chrono::milliseconds(kRctTickMs))) return;
      std::lock_guard lock(lower_.session_lock());
      if (e->stop) return;
      e->channel->on_tick(now_ms());
      send_output(*e);
    }
  }
}

void RctStack::stop_sender(Entry& e) {
  e.stop = true;
  e.sender.stop();
}

void RctStack::release(Entry& e) {
  std::lock_guard lock(lower_.session_lock());
  lower_.detach(e.sid, e.psl_channel);
  if (e.channel) e.last_remote_index = e.channel->remote_index();
  e.last_session = e.session;
  e.last_psl_channel = e.psl_channel;
  e.channel.reset();
  e.used = false;
  e.creating = false;
  e.sid = -1;
  e.psl_channel = -1;
  if (created_count_ > 0) --created_count_;
  for (auto& other : entries_) {
    if (other->used && other->channel) other->channel->set_channel_count(created_count_);
  }
}

int RctStack::Create(int sid, int timeout_ms, int psl_channel) {
  if (sid < 0) return RCT_ERR_INVALID_SESSION;
  if (psl_channel < 0 || psl_channel > 31) return RCT_ERR_INVALID_ARGUMENT;
  Entry* e = nullptr;
  int id = -1;
  {
    std::lock_guard lock(lower_.session_lock());
    int st = lower_.session_status(sid);
    if (st < 0) return st;
    if (entry_for(sid, psl_channel) != nullptr) return RCT_ERR_CHANNEL_EXISTS;
    for (int k = 1; k <= size(); ++k) {
      int i = (last_created_ + k) % size();
      if (!entries_[i]->used) {
        id = i;
        break;
      }
    }
    if (id < 0) return RCT_ERR_NO_FREE_CHANNEL;
    last_created_ = id;
    e = entries_[id].get();
    RctChannelOptions options;
    options.local_index = next_local_index_;
    next_local_index_ = next_local_index_ >= 254 ? 1 : next_local_index_ + 1;
    // The previous peer's index is refused only where its late packets can still arrive: on the same
    // session and PSL channel. A peer on a new session is a new process whose counter may well give it
    // the same index (a phone's first channel always has index 1); refusing it would leave this entry
    // unusable for every restarted phone, and the whole table once each entry has served one.
    e->session = lower_.session_incarnation(sid);
    const bool same_path = e->last_session == e->session && e->last_psl_channel == psl_channel;
    options.previous_remote_index = same_path ? e->last_remote_index : 0;
    options.psl_peer_version = lower_.peer_version(sid);
    options.debug_mode = debug_mode_;
    ++created_count_;
    options.channel_count = created_count_;
    for (auto& other : entries_) {
      if (other->used && other->channel) other->channel->set_channel_count(created_count_);
    }
    e->used = true;
    e->creating = true;
    e->sid = sid;
    e->psl_channel = psl_channel;
    e->stop = false;
    e->channel = std::make_unique<RctChannel>(options, now_ms());
  }
  int r = lower_.attach(sid, psl_channel, this);
  if (r < 0) {
    release(*e);
    return r;
  }
  if (!e->sender.start("rct_send", [this, e](base::Worker& self) { send_loop(e, self); })) {
    release(*e);
    return RCT_ERR_SEND_THREAD;
  }

  int64_t start = now_ms();
  int steps = 0;
  for (;;) {
    int failure = 0;
    {
      std::lock_guard lock(lower_.session_lock());
      RctChannel& ch = *e->channel;
      failure = ch.create_failure();
      if (failure == 0 && lower_.session_status(sid) < 0) failure = lower_.session_status(sid);
      if (failure == 0 && ch.peer_ready()) {
        ch.mark_connected(now_ms());
        e->creating = false;
        return id;
      }
    }
    if (failure == 0 && timeout_ms > 0 && (now_ms() - start > timeout_ms || steps > timeout_ms / kCreateStepMs + 1)) {
      failure = RCT_ERR_TIMEOUT;
    }
    if (failure != 0) {
      stop_sender(*e);
      release(*e);
      return failure;
    }
    sleep_ms(kCreateStepMs);
    ++steps;
  }
}

int RctStack::Write(int id, const uint8_t* data, size_t length) {
  std::unique_lock lock(lower_.session_lock());
  for (;;) {
    Entry* e = entry_for(id);
    if (e == nullptr) return RCT_ERR_INVALID_ID;
    RctChannel& ch = *e->channel;
    bool must_wait = ch.writer_must_wait() && !ch.fast_mode() && ch.write_allowed() && !ch.closed();
    if (!must_wait) {
      int r = ch.write(data, length, now_ms());
      send_output(*e);
      return r;
    }
    // A full queue: wait at most one 100 ms step, or less once acknowledgements have drained the queue to
    // 768 KiB, then check the session. The early wake keeps a fast link full; the step bounds the session
    // check.
    const int sid = e->sid;
    ++e->blocked_writers;
    e->writers_woken = false;
    writer_room_.wait_for(lock, std::chrono::milliseconds(kWriterStepMs));
    --e->blocked_writers;
    int st = lower_.session_status(sid);
    if (st < 0) return st;
  }
}

int RctStack::Wait_Send_Queue(int id, int64_t bytes, int timeout_ms) {
  std::unique_lock lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  const RctChannel& ch = *e->channel;
  if (ch.send_queue_bytes() <= bytes || timeout_ms <= 0) return 0;
  ++e->queue_waiters;
  e->queue_mark = bytes;
  writer_room_.wait_for(lock, std::chrono::milliseconds(timeout_ms));
  if (e->queue_waiters > 0) --e->queue_waiters;
  return 0;
}

int RctStack::Write_UrgentData(uint32_t guard, int id, const uint8_t* data, size_t length) {
  if (guard != kRctInternalGuard) return RCT_ERR_INVALID_ARGUMENT;
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  int r = e->channel->write_urgent(data, length, now_ms());
  send_output(*e);
  return r;
}

int RctStack::Flush(int id) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  e->channel->flush(now_ms());
  send_output(*e);
  return 0;
}

int RctStack::Read(int id, uint8_t* buffer, size_t size, int timeout_ms) {
  // Waits for the receive path's signal in steps of at most 10 ms. The timeout counts on the stack's clock
  // and on real time, so a test's clock that does not move cannot make the wait endless.
  const int64_t start = now_ms();
  const auto real_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  std::unique_lock lock(lower_.session_lock());
  for (;;) {
    Entry* e = entry_for(id);
    if (e == nullptr) return RCT_ERR_INVALID_ID;
    int r = e->channel->read(buffer, size);
    if (e->channel->has_output()) send_output(*e);  // acknowledgements the read released
    if (r != RCT_ERR_TIMEOUT) return r;
    if (timeout_ms <= 0) return RCT_ERR_TIMEOUT;
    const auto now = std::chrono::steady_clock::now();
    if (now_ms() - start >= timeout_ms || now >= real_deadline) return RCT_ERR_TIMEOUT;
    ++e->waiting_readers;
    read_ready_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(kReadStepMs),
                                                                             real_deadline - now));
    if (e->waiting_readers > 0) --e->waiting_readers;
  }
}

namespace {

void copy_status(const RctStatus& st, RctStatusCheck& status) {
  status.heartbeats_missed = st.heartbeats_missed;
  status.alive_limit = st.alive_limit;
  status.send_queue_bytes = st.send_queue_bytes;
  status.recv_queue_bytes = st.recv_queue_bytes;
}

}  // namespace

int RctStack::Status_Check(int id, RctStatusCheck& status) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  RctStatus st;
  int r = e->channel->status(st);
  if (r < 0) return r;
  copy_status(st, status);
  return 0;
}

int RctStack::Private_Status_Check(uint32_t guard, int id, RctPrivateStatusCheck& status) {
  if (guard != kRctInternalGuard) return RCT_ERR_INVALID_ARGUMENT;
  // The tunnel asks for every message it queues: one look at the channel under one hold of the lock.
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  RctStatus st;
  int r = e->channel->status(st);
  if (r < 0) return r;
  copy_status(st, status.status);
  status.in_flight_limit = st.in_flight_limit;
  status.channel_count = static_cast<uint16_t>(created_count_);
  return 0;
}

int RctStack::Destroy(int id) {
  Entry* e;
  {
    std::lock_guard lock(lower_.session_lock());
    e = entry_for(id);
    if (e == nullptr || e->creating) return RCT_ERR_INVALID_ID;
    e->channel->begin_destroy(now_ms());
    send_output(*e);
    wake_waiters(*e);
  }
  for (int i = 0; i < kBlockedWriterWaits && e->blocked_writers > 0; ++i) sleep_ms(kWriterStepMs);
  e->sender.join();  // ends once everything is acknowledged or the peer is gone
  int r;
  {
    std::lock_guard lock(lower_.session_lock());
    r = e->channel->finish_destroy();
    send_output(*e);
  }
  release(*e);
  return r;
}

int RctStack::Abort(int id) {
  Entry* e;
  int r;
  {
    std::lock_guard lock(lower_.session_lock());
    e = entry_for(id);
    if (e == nullptr || e->creating) return RCT_ERR_INVALID_ID;
    r = e->channel->abort();
    send_output(*e);
    wake_waiters(*e);
  }
  for (int i = 0; i < kBlockedWriterWaits && e->blocked_writers > 0; ++i) sleep_ms(kWriterStepMs);
  stop_sender(*e);
  release(*e);
  return r;
}

int RctStack::Create_Exit(int sid, int psl_channel) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(sid, psl_channel);
  if (e == nullptr || !e->creating) return RCT_ERR_INVALID_ID;
  e->channel->create_exit();
  send_output(*e);
  return 0;
}

int RctStack::Set_Max_SendBuffer_Size(int id, int64_t size) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  return e->channel->set_max_send_buffer_size(size);
}

int RctStack::Set_Max_Pending_ACK_Number(int id, uint32_t n) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(id);
  if (e == nullptr) return RCT_ERR_INVALID_ID;
  e->channel->set_max_pending_ack_number(n);
  return 0;
}

void RctStack::on_receive(int sid, int psl_channel, const uint8_t* data, size_t length, int session_status) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(sid, psl_channel);
  if (e == nullptr) return;
  if (session_status < 0) e->channel->on_session_error(session_status);
  // When the layer reports the end of each burst, the in-order acknowledgement and the waiters'
  // wake-up wait for it: one of each per burst instead of one per packet.
  const bool bursts = lower_.receive_bursts_reported();
  e->channel->set_ack_at_burst_end(bursts);
  e->channel->on_packet(data, length, now_ms());
  send_output(*e);
  if (!bursts) wake_waiters(*e);
}

void RctStack::wake_waiters(Entry& e) {
  // Caller holds the session lock. Waiters are woken once when their condition holds, not on every
  // packet: a wake-up costs a system call, and a woken thread takes the lock from the receive path.
  const RctChannel& ch = *e.channel;
  const bool room = ch.writer_room() || ch.fast_mode() || !ch.write_allowed() || ch.closed();
  if (e.blocked_writers > 0 && !e.writers_woken && room) {
    e.writers_woken = true;
    writer_room_.notify_all();
  }
  if (e.queue_waiters > 0 && (ch.send_queue_bytes() <= e.queue_mark || ch.closed())) {
    e.queue_waiters = 0;
    writer_room_.notify_all();
  }
  if (e.waiting_readers > 0 && ch.readable()) {
    e.waiting_readers = 0;
    read_ready_.notify_all();
  }
}

void RctStack::on_receive_idle(int sid, int psl_channel) {
  std::lock_guard lock(lower_.session_lock());
  Entry* e = entry_for(sid, psl_channel);
  if (e == nullptr) return;
  e->channel->on_receive_idle();
  send_output(*e);
  wake_waiters(*e);
}

// ---------------------------------------------------------------- the process-wide table

namespace {

std::mutex g_rct_mutex;
std::unique_ptr<RctStack> g_rct;
int gMaxInfoNumber = 128;

RctStack* rct() {
  std::lock_guard lock(g_rct_mutex);
  return g_rct.get();
}

}  // namespace

int RCT_Set_Max_Channel_Number(int n) {
  std::lock_guard lock(g_rct_mutex);
  if (g_rct) return RCT_ERR_ALREADY_INITIALIZED;
  if (n > 0) gMaxInfoNumber = n;
  return 0;
}

int RCT_Initialize(RctLower& lower, base::Clock& clock) {
  std::lock_guard lock(g_rct_mutex);
  if (g_rct) return RCT_ERR_ALREADY_INITIALIZED;
  bool debug = std::filesystem::exists("notimeout");
  if (debug) base::logf("RCT_DebugMode ON\n");
  g_rct = std::make_unique<RctStack>(lower, clock, gMaxInfoNumber, debug);
  return g_rct->size();
}

int RCT_DeInitialize() {
  std::lock_guard lock(g_rct_mutex);
  if (!g_rct) return RCT_ERR_NOT_INITIALIZED;
  if (g_rct->channels_in_use() > 0) return RCT_ERR_CHANNELS_EXIST;
  g_rct.reset();
  return 0;
}

uint32_t RCT_GetRCTApiVer() { return kRctApiVersion; }

int RCT_Create(int sid, int timeout_ms, int psl_channel) {
  RctStack* s = rct();
  return s ? s->Create(sid, timeout_ms, psl_channel) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Write(int id, const uint8_t* data, size_t length) {
  RctStack* s = rct();
  return s ? s->Write(id, data, length) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Write_UrgentData(uint32_t guard, int id, const uint8_t* data, size_t length) {
  RctStack* s = rct();
  return s ? s->Write_UrgentData(guard, id, data, length) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Flush(int id) {
  RctStack* s = rct();
  return s ? s->Flush(id) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Read(int id, uint8_t* buffer, size_t size, int timeout_ms) {
  RctStack* s = rct();
  return s ? s->Read(id, buffer, size, timeout_ms) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Status_Check(int id, RctStatusCheck& status) {
  RctStack* s = rct();
  return s ? s->Status_Check(id, status) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Private_Status_Check(uint32_t guard, int id, RctPrivateStatusCheck& status) {
  RctStack* s = rct();
  return s ? s->Private_Status_Check(guard, id, status) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Destroy(int id) {
  RctStack* s = rct();
  return s ? s->Destroy(id) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Abort(int id) {
  RctStack* s = rct();
  return s ? s->Abort(id) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Create_Exit(int sid, int psl_channel) {
  RctStack* s = rct();
  return s ? s->Create_Exit(sid, psl_channel) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Set_Max_SendBuffer_Size(int id, int64_t size) {
  RctStack* s = rct();
  return s ? s->Set_Max_SendBuffer_Size(id, size) : RCT_ERR_NOT_INITIALIZED;
}
int RCT_Set_Max_Pending_ACK_Number(int id, uint32_t n) {
  RctStack* s = rct();
  return s ? s->Set_Max_Pending_ACK_Number(id, n) : RCT_ERR_NOT_INITIALIZED;
}

}  // namespace p2p
