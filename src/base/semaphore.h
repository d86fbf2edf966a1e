// A counting semaphore whose timed wait sleeps on a condition variable, so an idle reader wakes only for
// a post or at its time limit (the standard library's timed wait polls, waking it tens of times a second).
#pragma once

#include <chrono>
#include <condition_variable>

#include "base/mutex.h"

namespace base {

class Semaphore {
 public:
  // Adds one post and wakes one waiter.
  void release() EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      ++posts_;
    }
    cv_.notify_one();
  }

  // Takes one post, waiting for it as long as it takes.
  void acquire() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    cv_.wait(lock.native(), [this]() REQUIRES(mutex_) { return posts_ > 0; });
    --posts_;
  }

  // Takes one post, waiting for it at most timeout; false when none came in time.
  bool try_acquire_for(std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (!cv_.wait_for(lock.native(), timeout, [this]() REQUIRES(mutex_) { return posts_ > 0; })) return false;
    --posts_;
    return true;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  long posts_ GUARDED_BY(mutex_) = 0;
};

}  // namespace base
