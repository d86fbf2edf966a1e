#include "relay/relay_queues.h"

#include <thread>

#include "base/log.h"

namespace relay {
namespace {

// Waits until ring has room for bytes, then appends them under lock; the shared part of both queues.
template <typename Ring>
bool push_waiting(std::mutex& mutex, Ring& ring, std::span<const uint8_t> bytes, const std::atomic<bool>& stopping) {
  if (bytes.size() > Ring::kSize - 1) return false;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (ring.push(bytes)) return true;
    }
    if (stopping.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

bool LockedCmdQueue::push(std::span<const uint8_t> bytes, const std::atomic<bool>& stopping) {
  if (!push_waiting(mutex_, queue_, bytes, stopping)) return false;
  sem_.release();
  return true;
}

bool LockedCmdQueue::pop(TunnelFrame& frame) {
  std::lock_guard lock(mutex_);
  return queue_.pop(frame);
}

void LockedCmdQueue::reset() {
  std::lock_guard lock(mutex_);
  queue_.reset();
}

size_t LockedCmdQueue::end_stream() {
  std::lock_guard lock(mutex_);
  return queue_.drop_unfinished();
}

bool PhoneCmdQueues::push_CmdDataQ(int sid, std::span<const uint8_t> bytes, const std::atomic<bool>& stopping) {
  if (sid < 0 || sid >= kCmdQueueCount) {
    base::logf("push_CmdDataQ() SID[%d] > %d\n", sid, kCmdQueueCount - 1);
    return false;
  }
  return queue(sid).push(bytes, stopping);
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

bool LockedAudioQueue::push(std::span<const uint8_t> bytes, const std::atomic<bool>& stopping) {
  if (!push_waiting(mutex_, queue_, bytes, stopping)) return false;
  sem_.release();
  return true;
}

bool LockedAudioQueue::pop(std::span<uint8_t> frame, AudioFrame& info) {
  std::lock_guard lock(mutex_);
  return queue_.pop(frame, info);
}

void LockedAudioQueue::reset() {
  std::lock_guard lock(mutex_);
  queue_.reset();
}

}  // namespace relay
