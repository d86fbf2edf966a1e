// One long-lived thread of the gateway: a name, a stop request and a wake-up. Every thread the daemon
// runs for its whole life is a Worker, so shutdown can stop and join each one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace base {

class Worker {
 public:
  Worker() = default;
  ~Worker() { stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs body on a new thread named name (the first 15 characters show in ps and gdb). The body returns
  // once stopping() is true; it waits with wait_for so that a stop request or a wake() ends its wait at
  // once. False when the thread cannot be created (or is already running).
  bool start(std::string name, std::function<void(Worker&)> body);
  // Asks the body to return and ends any wait it is in; does not wait for it.
  void request_stop();
  // request_stop, then joins the thread. Safe to call more than once, and when never started.
  void stop();
  // Waits for a body that ends by itself (its work done) without asking it to stop.
  void join();

  bool running() const { return thread_.joinable(); }
  // True on the worker's own thread.
  bool is_current_thread() const { return thread_.get_id() == std::this_thread::get_id(); }
  bool stopping() const { return stop_.load(std::memory_order_acquire); }
  const std::string& name() const { return name_; }

  // Ends the body's current (or next) wait_for early.
  void wake();
  // Waits until woken, asked to stop, or limit passes. False when the worker is stopping.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;  // guarded by mutex_
};

}  // namespace base
