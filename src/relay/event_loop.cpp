// The relay's event loop on its own thread: watched sockets, buffered connections and posted tasks.
#include "relay/event_loop.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace relay {
namespace {

// Shared by every EventLoop in the process, so libevent's pthread locking is switched on exactly
// once, before the first event base is made.
std::once_flag evthread_once;

}  // namespace

EventLoop::~EventLoop() { stop(); }

bool EventLoop::create() {
  if (base_ != nullptr) return true;
  // Locking must be on before event_base_new, because post() activates posted_event_ from other
  // threads.
  std::call_once(evthread_once, [] { evthread_use_pthreads(); });
  base_ = event_base_new();
  if (base_ == nullptr) return false;
  // No socket and no event flags: this event never fires by itself, only when post() makes it
  // active.
  posted_event_ = event_new(base_, -1, 0, &EventLoop::run_posted, this);
  return posted_event_ != nullptr;
}

bool EventLoop::start(const std::string& name, Task setup, Task teardown) {
  if (base_ == nullptr || worker_.running()) return false;
  return worker_.start(name, [this, setup = std::move(setup), teardown = std::move(teardown)](base::Worker& self) {
    // setup() runs while state_ is still idle, so a task it posts runs at once on this thread
    // instead of being queued.
    if (setup) setup();
    // A quiet timer lets stop() end the loop even when its break came before the loop started.
    struct event* stop_check = event_new(
        base_, -1, EV_PERSIST,
        [](int, short, void* p) {
          auto* loop = static_cast<EventLoop*>(p);
          if (loop->worker_.stopping()) event_base_loopbreak(loop->base_);
        },
        this);
    // 200000 microseconds, so a break that stop() sent too early is caught within 0.2 s.
    const timeval period{0, 200000};
    event_add(stop_check, &period);
    {
      base::MutexLock lock(mutex_);
      state_ = State::running;
      running_ = true;
    }
    drain_posted();  // what was posted while the loop started
    while (!self.stopping()) {
      // A break that was not a stop request enters the loop again; any nonzero return ends it for
      // good.
      if (event_base_loop(base_, 0) != 0) break;
    }
    {
      base::MutexLock lock(mutex_);
      // While ending, post() from another thread blocks until idle and then runs its task on its
      // own thread.
      state_ = State::ending;
      running_ = false;
    }
    event_free(stop_check);
    // Runs before watched sockets and connections are freed, so late tasks can still use them.
    drain_posted();
    for (auto& [fd, w] : watched_) event_free(w->ev);
    watched_.clear();
    drop_all_connections();
    if (teardown) teardown();
    {
      base::MutexLock lock(mutex_);
      state_ = State::idle;
    }
    ended_.notify_all();
  });
}

// Order matters: the stop request first, so the loop and its 0.2 s timer see it; the break then
// wakes a loop already running; the event and base are freed only after the worker has ended, so
// no callback can still use them.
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
    // Callers on other threads wait out the ending state; the loop's own thread never waits here,
    // or it would block itself.
    ended_.wait(lock.native(), [this]() REQUIRES(mutex_) { return state_ != State::ending || on_loop_thread(); });
    if (state_ == State::running || (state_ == State::ending && on_loop_thread())) {
      posted_.push_back(std::move(task));
      if (state_ == State::running) event_active(posted_event_, EV_TIMEOUT, 0);
      return;
    }
  }
  // Not running (before start, or idle after stop): the task runs here, with the lock already
  // released.
  task();
}

void EventLoop::run_posted(int, short, void* arg) { static_cast<EventLoop*>(arg)->drain_posted(); }

// Each round swaps the whole queue out under the lock and runs it unlocked, so tasks may post;
// tasks posted meanwhile run in the next round, in order, until a round finds the queue empty.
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
  // The old watch of fd goes only after the new event was added, so a failed watch leaves the
  // previous handler in place.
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

int EventLoop::attach_connection(int fd, ConnectionHandlers handlers, size_t input_limit) {
  if (base_ == nullptr || fd < 0) return -1;
  struct bufferevent* bev = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) return -1;
  auto c = std::make_unique<Connection>();
  c->loop = this;
  c->id = next_connection_id_++;
  // Ids start at 1 and this reset keeps them positive, so -1 stays free to mean failure.
  if (next_connection_id_ <= 0) next_connection_id_ = 1;
  c->handlers = std::move(handlers);
  c->input_limit = input_limit;
  c->bev = bev;
  bufferevent_setcb(bev, &EventLoop::on_connection_input, nullptr, &EventLoop::on_connection_event, c.get());
  if (bufferevent_enable(bev, EV_READ | EV_WRITE) != 0) {
    bufferevent_free(bev);
    return -1;
  }
  const int id = c->id;
  connections_[id] = std::move(c);
  return id;
}

bool EventLoop::send(int id, std::string_view bytes) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  return bufferevent_write(it->second->bev, bytes.data(), bytes.size()) == 0;
}

void EventLoop::close_connection(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  struct bufferevent* bev = it->second->bev;
  // What was queued (a last reply) goes out as far as the socket takes it now. The output buffer's front
  // is held for the bufferevent's own writer; it lets go of it as that writer does.
  struct evbuffer* output = bufferevent_get_output(bev);
  if (evbuffer_get_length(output) > 0) {
    evbuffer_unfreeze(output, 1);
    // A single write: whatever the socket does not take now goes with the bufferevent freed below.
    evbuffer_write(output, bufferevent_getfd(bev));
    evbuffer_freeze(output, 1);
  }
  // Dropped, not reported: on_closed is not called for a close the owner asked for.
  drop_connection(id);
}

void EventLoop::drop_connection(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  bufferevent_free(it->second->bev);
  it->second->bev = nullptr;
  // When this connection's input callback runs now, the Connection is kept until that callback
  // returns; bev set to null above is how the callback sees it was closed.
  if (it->second.get() == serving_) retired_connection_ = std::move(it->second);
  connections_.erase(it);
}

void EventLoop::drop_all_connections() {
  for (auto& [id, c] : connections_) bufferevent_free(c->bev);
  connections_.clear();
}

void EventLoop::on_connection_input(struct bufferevent* bev, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  EventLoop* loop = c->loop;
  const int id = c->id;
  struct evbuffer* input = bufferevent_get_input(bev);
  loop->serving_ = c;
  bool over_limit = false;
  for (;;) {
    const size_t held = evbuffer_get_length(input);
    if (held == 0 || !c->handlers.on_input) break;
    const auto* bytes = reinterpret_cast<const char*>(evbuffer_pullup(input, -1));
    const size_t taken = std::min(c->handlers.on_input(id, std::string_view(bytes, held)), held);
    if (c->bev == nullptr) break;  // closed by its own handler
    evbuffer_drain(input, taken);
    // A handler that takes nothing waits for more input, and only then is the held size checked.
    // Example with limit 65536: 70000 bytes held and none taken closes the connection; 70000 held
    // with 1000 taken loops again.
    if (taken == 0) {
      over_limit = held > c->input_limit;
      break;
    }
  }
  const bool open = c->bev != nullptr;
  loop->serving_ = nullptr;
  // Frees c only when its own handler closed it; then open is false and c is not read below.
  loop->retired_connection_.reset();
  if (open && over_limit) {
    base::logf("Event loop: connection %d holds more than %zu bytes of unfinished input: closed\n", id, c->input_limit);
    loop->close_and_report(id);
  }
}

void EventLoop::on_connection_event(struct bufferevent*, short what, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) == 0) return;
  c->loop->close_and_report(c->id);
}

void EventLoop::close_and_report(int id) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  // Copied first because drop_connection frees the Connection and its handlers; it is called
  // afterwards, so the connection is already gone when its owner hears.
  std::function<void(int)> on_closed = it->second->handlers.on_closed;
  drop_connection(id);
  if (on_closed) on_closed(id);
}

}  // namespace relay
