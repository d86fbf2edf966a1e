// One long-lived thread: name, stop request, wake-up.
#include "base/worker.h"

#include <pthread.h>

#include <system_error>

namespace base {

// A thread that is running, or has finished but was never joined, makes start fail; stop() or
// join() has to come first.
bool Worker::start(std::string name, std::function<void(Worker&)> body) {
  if (thread_.joinable()) return false;
  name_ = std::move(name);
  // The stop flag and any old wake are cleared before the thread exists, so a worker started again
  // after stop() does not end its first wait at once.
  stop_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
  }
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      // Linux thread names hold 15 characters plus the terminating NUL.
      pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
      body(*this);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Worker::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

void Worker::stop() {
  request_stop();
  // A body that calls stop() on its own thread only sets the flag, because joining itself would
  // deadlock.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Worker::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool Worker::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups. Clearing woken_ afterwards makes one wake()
  // end one wait.
  cv_.wait_for(lock, limit, [this] { return woken_ || stopping(); });
  woken_ = false;
  return !stopping();
}

}  // namespace base
