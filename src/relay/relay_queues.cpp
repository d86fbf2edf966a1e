/*
 * Puts a mutex around each command ring and the audio ring, and follows each successful push with
 * one semaphore post. A reader thread sleeps in wait() and then drains with pop() until it returns
 * false. PhoneCmdQueues checks the SID range before it reaches any of the four command queues.
 */
#include "relay/relay_queues.h"

#include "base/log.h"

namespace relay {

bool LockedCmdQueue::push(std::span<const uint8_t> bytes) {
  {
    base::MutexLock lock(mutex_);
    if (!queue_.push(bytes)) return false;
  }
  // The post comes after the lock is released, so the woken reader can take the mutex at once.
  // There is one post per push, not per frame, so a reader must keep popping until pop() returns
  // false.
  sem_.release();
  return true;
}

bool LockedCmdQueue::pop(TunnelFrame& frame) {
  base::MutexLock lock(mutex_);
  return queue_.pop(frame);
}

void LockedCmdQueue::reset() {
  base::MutexLock lock(mutex_);
  queue_.reset();
}

size_t LockedCmdQueue::end_stream() {
  base::MutexLock lock(mutex_);
  return queue_.drop_unfinished();
}

CmdPush PhoneCmdQueues::push_CmdDataQ(int sid, std::span<const uint8_t> bytes) {
  // Negative SIDs also take this branch and print the same "SID > 3" line.
  if (sid < 0 || sid >= kCmdQueueCount) {
    base::logf("push_CmdDataQ() SID[%d] > %d\n", sid, kCmdQueueCount - 1);
    return CmdPush::no_queue;
  }
  // A full queue appends nothing, so the caller can tell a refused read from a channel that has no
  // queue.
  return queue(sid).push(bytes) ? CmdPush::queued : CmdPush::full;
}

void PhoneCmdQueues::reset_cmdQ_pointer(int sid) {
  if (sid < 0 || sid >= kCmdQueueCount) {
    base::logf("reset_cmdQ_pointer() SID[%d] > %d\n", sid, kCmdQueueCount - 1);
    return;
  }
  queue(sid).reset();
}

void PhoneCmdQueues::end_stream(int sid) {
  if (sid < 0 || sid >= kCmdQueueCount) return;
  const size_t dropped = queue(sid).end_stream();
  if (dropped > 0) base::logf("SIP Cmd[%d] unfinished frame of %d bytes dropped\n", sid, int(dropped));
}

bool LockedAudioQueue::push(std::span<const uint8_t> bytes) {
  {
    base::MutexLock lock(mutex_);
    if (!queue_.push(bytes)) return false;
  }
  sem_.release();
  return true;
}

bool LockedAudioQueue::pop(std::span<uint8_t> frame, AudioFrame& info) {
  base::MutexLock lock(mutex_);
  return queue_.pop(frame, info);
}

void LockedAudioQueue::reset() {
  base::MutexLock lock(mutex_);
  queue_.reset();
}

}  // namespace relay
