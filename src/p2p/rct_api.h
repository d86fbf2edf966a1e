// The RCT channel table and its blocking API (RCT_Create, RCT_Write, RCT_Read, ...) with one send
// thread per channel, on top of any datagram layer that offers (session, channel) writes and callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/worker.h"
#include "p2p/rct_channel.h"

namespace p2p {

class RctStack;

// What RCT needs from the session layer underneath (PSL sessions on the gateway).
class RctLower {
 public:
  virtual ~RctLower() = default;
  // One datagram on (sid, channel): bytes sent, or a negative session error.
  virtual int write(int sid, int channel, const uint8_t* data, size_t length) = 0;
  // 0 while the session is connected, else its negative error.
  virtual int session_status(int sid) = 0;
  // Protocol version of the session's peer (above 5: both heartbeats are needed to connect).
  virtual int peer_version(int sid) = 0;
  // Tells apart the sessions that one sid number holds in turn (a new one for every session opened on
  // it); 0 when the layer does not know.
  virtual uint64_t session_incarnation(int /*sid*/) { return 0; }
  // Switches the channel off and on and hands its packets to stack->on_receive and its quiet
  // periods to stack->on_receive_idle (called with the session lock held). 0 or a negative error.
  virtual int attach(int sid, int channel, RctStack* stack) = 0;
  // Switches the channel off and removes the callbacks.
  virtual void detach(int sid, int channel) = 0;
  // The session lock, recursive, held by the layer while it calls back.
  virtual std::recursive_mutex& session_lock() = 0;
  // True when the layer calls on_receive_idle at the end of every receive burst, not only after a
  // quiet period: acknowledgements and reader wake-ups may then wait for the burst's end.
  virtual bool receive_bursts_reported() { return false; }
  // Around the writes of one output pass (session lock held): the layer may keep the datagrams and send
  // them together at the end. end_output returns 0, or a negative session error when one was not sent.
  virtual void begin_output() {}
  virtual int end_output() { return 0; }
};

struct RctStatusCheck {
  uint16_t heartbeats_missed = 0;
  uint16_t alive_limit = kRctAliveLimit;
  uint32_t send_queue_bytes = 0;
  uint32_t recv_queue_bytes = 0;
};

struct RctPrivateStatusCheck {
  RctStatusCheck status;
  uint16_t in_flight_limit = 0;
  uint16_t channel_count = 0;
};

// The internal-call guard that RCT_Write_UrgentData and RCT_Private_Status_Check require.
constexpr uint32_t kRctInternalGuard = 0x5AC3E1D7;

class RctStack {
 public:
  // max_channels: gMaxInfoNumber (128 when 0). debug_mode: heartbeats never count down.
  RctStack(RctLower& lower, base::Clock& clock, int max_channels = 128, bool debug_mode = false);
  ~RctStack();
  RctStack(const RctStack&) = delete;
  RctStack& operator=(const RctStack&) = delete;

  int size() const { return static_cast<int>(entries_.size()); }
  int channels_in_use() const;

  int Create(int sid, int timeout_ms, int psl_channel);
  int Write(int id, const uint8_t* data, size_t length);
  int Write_UrgentData(uint32_t guard, int id, const uint8_t* data, size_t length);
  int Flush(int id);
  int Read(int id, uint8_t* buffer, size_t size, int timeout_ms);
  int Status_Check(int id, RctStatusCheck& status);
  int Private_Status_Check(uint32_t guard, int id, RctPrivateStatusCheck& status);
  int Destroy(int id);
  int Abort(int id);
  int Create_Exit(int sid, int psl_channel);
  int Set_Max_SendBuffer_Size(int id, int64_t size);
  int Set_Max_Pending_ACK_Number(int id, uint32_t n);
  // Waits at most timeout_ms until the channel's send queue holds at most `bytes`; ends as soon as an
  // acknowledgement brings it there (or the channel closes). 0, or -10008 for an unknown channel.
  int Wait_Send_Queue(int id, int64_t bytes, int timeout_ms);

  // Called by the lower layer with the session lock held.
  void on_receive(int sid, int psl_channel, const uint8_t* data, size_t length, int session_status);
  void on_receive_idle(int sid, int psl_channel);

 private:
  struct Entry {
    bool used = false;
    bool creating = false;
    int sid = -1;
    int psl_channel = -1;
    uint64_t session = 0;  // the session incarnation the channel runs on
    // The previous channel in this entry: its peer's index, session incarnation and PSL channel.
    uint8_t last_remote_index = 0;
    uint64_t last_session = 0;
    int last_psl_channel = -1;
    std::unique_ptr<RctChannel> channel;
    base::Worker sender;  // "rct_send": passes and ticks of the channel's send side
    std::atomic<bool> stop{false};
    std::atomic<int> blocked_writers{0};
    // Under the session lock: readers waiting for data, and whether the blocked writers have been woken
    // since they began to wait (one wake-up per wait, not one per acknowledgement).
    int waiting_readers = 0;
    bool writers_woken = false;
    int queue_waiters = 0;   // threads in Wait_Send_Queue
    int64_t queue_mark = 0;  // the mark the latest of them waits for
  };

  Entry* entry_for(int id);
  Entry* entry_for(int sid, int psl_channel);
  void send_output(Entry& e);
  void wake_waiters(Entry& e);
  void send_loop(Entry* e, base::Worker& self);
  void stop_sender(Entry& e);
  void release(Entry& e);
  int64_t now_ms() const { return clock_.monotonic_ms(); }

  RctLower& lower_;
  base::Clock& clock_;
  bool debug_mode_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int last_created_ = -1;
  uint8_t next_local_index_ = 1;
  int created_count_ = 0;                    // gnRCTNumber
  std::condition_variable_any writer_room_;  // writers and Wait_Send_Queue; notified when the queue has drained
  std::condition_variable_any read_ready_;   // readers waiting for data; notified when a read can return
};

// The process-wide table behind the RCT_ functions.
// RCT_Initialize checks for a file "notimeout" in the working directory (debug mode) and returns
// the table size; -10001 when already initialised.
int RCT_Set_Max_Channel_Number(int n);
int RCT_Initialize(RctLower& lower, base::Clock& clock);
int RCT_DeInitialize();
uint32_t RCT_GetRCTApiVer();
int RCT_Create(int sid, int timeout_ms, int psl_channel);
int RCT_Write(int id, const uint8_t* data, size_t length);
int RCT_Write_UrgentData(uint32_t guard, int id, const uint8_t* data, size_t length);
int RCT_Flush(int id);
int RCT_Read(int id, uint8_t* buffer, size_t size, int timeout_ms);
int RCT_Status_Check(int id, RctStatusCheck& status);
int RCT_Private_Status_Check(uint32_t guard, int id, RctPrivateStatusCheck& status);
int RCT_Destroy(int id);
int RCT_Abort(int id);
int RCT_Create_Exit(int sid, int psl_channel);
int RCT_Set_Max_SendBuffer_Size(int id, int64_t size);
int RCT_Set_Max_Pending_ACK_Number(int id, uint32_t n);

}  // namespace p2p
