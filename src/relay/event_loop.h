// The relay's event loop (libevent) on its own thread, as every subsystem that shares it sees it: sockets
// watched for reading, buffered TCP connections and tasks posted to the loop's thread. The management
// protocol and the RTSP proxy plug in here; the relay's own ports and connections use the event base.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/worker.h"

struct event_base;
struct event;
struct bufferevent;

namespace relay {

class EventLoop {
 public:
  using Task = std::function<void()>;
  using ReadHandler = std::function<void(int fd)>;
  // A buffered connection's callbacks. on_input sees everything received and not yet taken, and returns
  // how many bytes it takes (a whole message, say); the rest waits for more. on_closed: the peer closed
  // or the connection failed; the connection is gone when it is called.
  struct ConnectionHandlers {
    std::function<size_t(int id, std::string_view input)> on_input;
    std::function<void(int id)> on_closed;
  };
  // Input held for a connection beyond this (a peer that never completes a message) closes it.
  static constexpr size_t kDefaultInputLimit = 64 * 1024;

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Makes the event base; false when it cannot be made.
  bool create();
  // Runs the loop on a worker named name: setup() first on that thread, then the loop until stop(), then
  // teardown() on that thread. False when the thread cannot be started.
  bool start(const std::string& name, Task setup, Task teardown);
  // Ends the loop and joins its thread; the event base is freed afterwards. Idempotent.
  void stop();

  bool running() const { return running_.load(); }
  bool on_loop_thread() const;
  // The event base, for code of the loop's own thread (the relay's ports and connections).
  struct event_base* base() const {
    return base_;
  }

  // Runs task on the loop's thread, in the order posted. When the loop does not run, nothing else can touch
  // its sockets, so the task runs at once on the caller's thread (after the loop's teardown, if that is
  // under way). Tasks still queued when the loop stops run on its thread before the teardown.
  void post(Task task);
  // Calls on_readable(fd) on the loop's thread each time fd can be read, until unwatch(fd) or the stop.
  // False when the event cannot be added. Call from the loop's thread (or before start).
  bool watch(int fd, ReadHandler on_readable);
  void unwatch(int fd);

  // Buffered TCP connections (loop thread, or before start). Their writes may meet a peer that has gone:
  // the process ignores SIGPIPE (the daemon does at start). attach_connection takes the connected
  // socket fd (closed with the connection) and returns the connection's id, or -1. send queues bytes and
  // returns at once (false for an unknown id); close_connection writes what is queued as far as the socket
  // takes it at once, then closes, without on_closed.
  int attach_connection(int fd, ConnectionHandlers handlers, size_t input_limit = kDefaultInputLimit);
  bool send(int id, std::string_view bytes);
  void close_connection(int id);

 private:
  enum class State { idle, running, ending };
  static void run_posted(int fd, short what, void* arg);
  static void on_readable(int fd, short what, void* arg);
  // Runs the queued tasks (loop thread).
  void drain_posted();

  struct Connection {
    EventLoop* loop = nullptr;
    int id = 0;
    ConnectionHandlers handlers;
    size_t input_limit = 0;
    struct bufferevent* bev = nullptr;
  };
  static void on_connection_input(struct bufferevent* bev, void* arg);
  static void on_connection_event(struct bufferevent* bev, short what, void* arg);
  // Frees the connection; its handlers live on until a callback of its own has returned.
  void drop_connection(int id);
  void drop_all_connections();
  // Frees the connection, then tells its owner (peer closed, failed, or too much unfinished input).
  void close_and_report(int id);

  struct Watched {
    EventLoop* loop = nullptr;
    int fd = -1;
    ReadHandler handler;
    struct event* ev = nullptr;
  };

  struct event_base* base_ = nullptr;
  struct event* posted_event_ = nullptr;  // activated by post(); runs the queue on the loop's thread
  base::Worker worker_;
  std::atomic<bool> running_{false};
  base::Mutex mutex_;
  std::condition_variable ended_;  // state_ left `ending`
  State state_ GUARDED_BY(mutex_) = State::idle;
  std::vector<Task> posted_ GUARDED_BY(mutex_);
  std::map<int, std::unique_ptr<Watched>> watched_;         // loop thread only
  Watched* dispatching_ = nullptr;                          // the handler running now (loop thread)
  std::unique_ptr<Watched> retired_;                        // unwatched by its own handler, freed after it
  std::map<int, std::unique_ptr<Connection>> connections_;  // loop thread only
  int next_connection_id_ = 1;
  Connection* serving_ = nullptr;                   // the connection whose callback runs now
  std::unique_ptr<Connection> retired_connection_;  // closed from its own callback, freed after it
};

}  // namespace relay
