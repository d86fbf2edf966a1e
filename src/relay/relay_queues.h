// The hand-off rings between the event loop and the worker threads: the phone command queues of channels
// 0..3 and the audio queue of all channels, each behind its mutex with a counting semaphore for its reader.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "base/mutex.h"
#include "base/semaphore.h"
#include "relay/media.h"
#include "relay/tunnel_frame.h"

namespace relay {

// Channels 0..3 have a command queue; what channels 4..7 send is discarded.
inline constexpr int kCmdQueueCount = 4;

// One channel's command queue (`Cmd_Q`, `Cmd_mutex`, `Cmd_sem`). The event loop fills it and never
// waits for room: a queue without room for a read refuses it whole, and the loop decides what to do
// about that phone.
class LockedCmdQueue {
 public:
  // Appends all of bytes and posts the semaphore once; false (nothing appended) when there is not room.
  bool push(std::span<const uint8_t> bytes);

  // Takes one complete frame under the lock (false: none complete; a bad total empties the queue).
  bool pop(TunnelFrame& frame);

  // Empties the queue (start-up).
  void reset();

  // The connection that filled the queue has ended: whole frames stay for the queue's thread, an
  // unfinished one is dropped. Returns the bytes dropped.
  size_t end_stream();

  // Waits for a post of the semaphore; false after timeout.
  bool wait(std::chrono::milliseconds timeout) { return sem_.try_acquire_for(timeout); }

 private:
  base::Mutex mutex_;
  CmdQueue queue_ GUARDED_BY(mutex_);
  base::Semaphore sem_;
};

// What became of bytes offered to a channel's command queue.
enum class CmdPush {
  queued,
  no_queue,  // channels 4..7: discarded with their log line
  full,      // the channel's queue has no room for them: nothing appended
};

// The four command queues, addressed by SID.
class PhoneCmdQueues {
 public:
  // `push_CmdDataQ`: SID above 3 prints "push_CmdDataQ() SID[%d] > %d\n" and discards.
  CmdPush push_CmdDataQ(int sid, std::span<const uint8_t> bytes);
  // `reset_cmdQ_pointer`: SID above 3 prints "reset_cmdQ_pointer() SID[%d] > %d\n".
  void reset_cmdQ_pointer(int sid);
  // The SID's connection ended (LockedCmdQueue::end_stream); nothing for SIDs without a queue.
  void end_stream(int sid);
  // The queue of sid 0..3 (sid must be one).
  LockedCmdQueue& queue(int sid) { return queues_[static_cast<size_t>(sid)]; }

 private:
  std::array<LockedCmdQueue, kCmdQueueCount> queues_;
};

// The audio queue (`RecordA_Q`): pieces of all channels' audio connections, tagged with their SID. Like
// the command queues it never makes the event loop wait: a piece without room is refused.
class LockedAudioQueue {
 public:
  // `push_RecordADataQ`: appends all of bytes and posts once; false (nothing appended) without room.
  bool push(std::span<const uint8_t> bytes);
  // Copies one complete frame into frame (at least 2048 bytes) under the lock.
  bool pop(std::span<uint8_t> frame, AudioFrame& info);
  void reset();
  bool wait(std::chrono::milliseconds timeout) { return sem_.try_acquire_for(timeout); }

 private:
  base::Mutex mutex_;
  AudioQueue queue_ GUARDED_BY(mutex_);
  base::Semaphore sem_;
};

}  // namespace relay
