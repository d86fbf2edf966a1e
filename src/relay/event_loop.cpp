// The relay's event loop on its own thread: watched sockets and posted tasks.
#include "relay/event_loop.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <mutex>

#include "base/log.h"

namespace relay {
namespace {

std::once_flag evthread_once;

}  // namespace

EventLoop::~EventLoop() { stop(); }

bool EventLoop::create() {
  if (base_ != nullptr) return true;
  std::call_once(evthread_once, [] { evthread_use_pthreads(); });
  base_ = event_base_new();
  if (base_ == nullptr) return false;
  posted_event_ = event_new(base_, -1, 0, &EventLoop::run_posted, this);
  return posted_event_ != nullptr;
}

bool EventLoop::start(const std::string& name, Task setup, Task teardown) {
  if (base_ == nullptr || worker_.running()) return false;
  return worker_.start(name, [this, setup = std::move(setup), teardown = std::move(teardown)](base::Worker& self) {
    if (setup) setup();
    // A quiet timer lets stop() end the loop even when its break came before the loop started.
    struct event* stop_check = event_new(
        base_, -1, EV_PERSIST,
        [](int, short, void* p) {
          auto* loop = static_cast<EventLoop*>(p);
          if (loop->worker_.stopping()) event_base_loopbreak(loop->base_);
        },
        this);
    const timeval period{0, 200000};
    event_add(stop_check, &period);
    {
      base::MutexLock lock(mutex_);
      state_ = State::running;
      running_ = true;
    }
    drain_posted();  // what was posted while the loop started
    while (!self.stopping()) {
      if (event_base_loop(base_, 0) != 0) break;
    }
    {
      base::MutexLock lock(mutex_);
      state_ = State::ending;
      running_ = false;
    }
    event_free(stop_check);
    drain_posted();
    for (auto& [fd, w] : watched_) event_free(w->ev);
    watched_.clear();
    if (teardown) teardown();
    {
      base::MutexLock lock(mutex_);
      state_ = State::idle;
    }
    ended_.notify_all();
  });
}

void EventLoop::stop() {
  worker_.request_stop();
  if (base_ != nullptr) event_base_loopbreak(base_);
  worker_.stop();
  if (posted_event_ != nullptr) {
    event_free(posted_event_);
    posted_event_ = nullptr;
  }
  if (base_ != nullptr) {
    event_base_free(base_);
    base_ = nullptr;
  }
}

bool EventLoop::on_loop_thread() const { return worker_.is_current_thread(); }

void EventLoop::post(Task task) {
  {
    base::MutexLock lock(mutex_);
    ended_.wait(lock.native(), [this]() REQUIRES(mutex_) { return state_ != State::ending || on_loop_thread(); });
    if (state_ == State::running || (state_ == State::ending && on_loop_thread())) {
      posted_.push_back(std::move(task));
      if (state_ == State::running) event_active(posted_event_, EV_TIMEOUT, 0);
      return;
    }
  }
  task();
}

void EventLoop::run_posted(int, short, void* arg) { static_cast<EventLoop*>(arg)->drain_posted(); }

void EventLoop::drain_posted() {
  for (;;) {
    std::vector<Task> tasks;
    {
      base::MutexLock lock(mutex_);
      tasks.swap(posted_);
    }
    if (tasks.empty()) return;
    for (Task& task : tasks) task();
  }
}

bool EventLoop::watch(int fd, ReadHandler on_readable) {
  if (base_ == nullptr) return false;
  auto w = std::make_unique<Watched>();
  w->loop = this;
  w->fd = fd;
  w->handler = std::move(on_readable);
  w->ev = event_new(base_, fd, EV_READ | EV_PERSIST, &EventLoop::on_readable, w.get());
  if (w->ev == nullptr || event_add(w->ev, nullptr) != 0) {
    if (w->ev != nullptr) event_free(w->ev);
    return false;
  }
  unwatch(fd);
  watched_[fd] = std::move(w);
  return true;
}

void EventLoop::unwatch(int fd) {
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  event_free(it->second->ev);
  it->second->ev = nullptr;
  // A handler that unwatches its own socket is still running: its state is freed once it returns.
  if (it->second.get() == dispatching_) retired_ = std::move(it->second);
  watched_.erase(it);
}

void EventLoop::on_readable(int fd, short, void* arg) {
  auto* w = static_cast<Watched*>(arg);
  EventLoop* loop = w->loop;
  loop->dispatching_ = w;
  w->handler(fd);
  loop->dispatching_ = nullptr;
  loop->retired_.reset();
}

}  // namespace relay
