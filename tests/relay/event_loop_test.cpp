// The relay's event loop as other subsystems use it: tasks posted from any thread run on the loop's
// thread in order, a watched socket's reads arrive there, and nothing posted is lost around a stop.
#include "relay/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

TEST(EventLoop, PostedTasksRunOnTheLoopThreadInOrder) {
  relay::EventLoop loop;
  ASSERT_TRUE(loop.create());
  std::promise<void> started;
  ASSERT_TRUE(loop.start(
      "test-loop", [&] { started.set_value(); }, nullptr));
  started.get_future().wait();
  while (!loop.running()) std::this_thread::yield();

  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> off_loop{0};
  std::promise<void> done;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        if (!loop.on_loop_thread()) ++off_loop;
        std::lock_guard lock(mutex);
        order.push_back(i);
        if (i == 99) done.set_value();
      });
    }
  });
  poster.join();
  done.get_future().wait();
  EXPECT_EQ(off_loop.load(), 0);
  std::lock_guard lock(mutex);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[size_t(i)], i);
}

TEST(EventLoop, WatchedSocketIsReadOnTheLoopThread) {
  relay::EventLoop loop;
  ASSERT_TRUE(loop.create());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  std::promise<std::string> got;
  std::atomic<bool> on_loop{false};
  ASSERT_TRUE(loop.start(
      "test-loop",
      [&] {
        loop.watch(pair[0], [&](int fd) {
          char buffer[16] = {};
          const ssize_t n = read(fd, buffer, sizeof buffer);
          on_loop = loop.on_loop_thread();
          loop.unwatch(fd);
          got.set_value(std::string(buffer, size_t(n > 0 ? n : 0)));
        });
      },
      nullptr));
  ASSERT_EQ(write(pair[1], "ping", 4), 4);
  EXPECT_EQ(got.get_future().get(), "ping");
  EXPECT_TRUE(on_loop.load());
  loop.stop();
  close(pair[0]);
  close(pair[1]);
}

TEST(EventLoop, NothingPostedIsLostAroundTheStop) {
  relay::EventLoop loop;
  // Before the loop runs, a task runs at once on the caller's thread.
  bool inline_ran = false;
  loop.post([&] { inline_ran = true; });
  EXPECT_TRUE(inline_ran);

  ASSERT_TRUE(loop.create());
  std::atomic<int> ran{0};
  std::atomic<bool> teardown_done{false};
  std::atomic<bool> after_teardown{true};
  ASSERT_TRUE(loop.start("test-loop", nullptr, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow teardown
    teardown_done = true;
  }));
  while (!loop.running()) std::this_thread::yield();
  for (int i = 0; i < 50; ++i) loop.post([&] { ++ran; });
  std::thread stopper([&] { loop.stop(); });
  // Posted while the loop ends: runs on the loop's thread, or after its teardown on this one.
  for (int i = 0; i < 50; ++i) {
    loop.post([&] {
      ++ran;
      if (!loop.on_loop_thread() && !teardown_done.load()) after_teardown = false;
    });
  }
  stopper.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(after_teardown.load());
}

// Reads from fd until `want` bytes came or the peer closed; what came.
std::string read_some(int fd, size_t want) {
  std::string got;
  char buffer[256];
  while (got.size() < want) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

// A line service on buffered connections: each whole line comes back upper-cased, "quit" closes the
// connection from its own handler, and a peer that never ends its line is cut off at the input limit.
TEST(EventLoop, BufferedConnectionsTakeWholeMessagesAndClose) {
  relay::EventLoop loop;
  ASSERT_TRUE(loop.create());
  ASSERT_TRUE(loop.start("test-loop", nullptr, nullptr));
  while (!loop.running()) std::this_thread::yield();

  std::mutex mutex;
  std::vector<int> closed;  // ids reported closed
  auto attach = [&](int fd, size_t limit) {
    std::promise<int> id;
    loop.post([&] {
      id.set_value(loop.attach_connection(fd,
                                          {[&](int cid, std::string_view input) -> size_t {
                                             const size_t end = input.find('\n');
                                             if (end == std::string_view::npos) return 0;
                                             std::string line(input.substr(0, end));
                                             if (line == "quit") {
                                               loop.close_connection(cid);
                                               return end + 1;
                                             }
                                             for (char& ch : line) ch = char(toupper(ch));
                                             loop.send(cid, line + "\n");
                                             return end + 1;
                                           },
                                           [&](int cid) {
                                             std::lock_guard lock(mutex);
                                             closed.push_back(cid);
                                           }},
                                          limit));
    });
    return id.get_future().get();
  };

  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written by the peer one after the other
    std::string answer;               // what the peer reads back before the end
    bool peer_closes;                 // the peer closes its end after writing
    bool reported_closed;             // on_closed was called
  } cases[] = {
      {"lines cut anywhere are taken whole", {"hel", "lo\nwor", "ld\n"}, "HELLO\nWORLD\n", true, true},
      {"closed by its own handler", {"one\nquit\n"}, "ONE\n", false, false},
      {"unfinished input over the limit", {std::string(100, 'x')}, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int id = attach(pair[0], 64);
    ASSERT_GT(id, 0);
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(write(pair[1], piece.data(), piece.size()), ssize_t(piece.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // arrives as a piece of its own
    }
    if (c.peer_closes) shutdown(pair[1], SHUT_WR);
    EXPECT_EQ(read_some(pair[1], c.answer.size() + 1), c.answer);  // then end of stream: the gateway closed
    std::promise<bool> reported;
    loop.post([&] {
      std::lock_guard lock(mutex);
      reported.set_value(std::find(closed.begin(), closed.end(), id) != closed.end());
    });
    EXPECT_EQ(reported.get_future().get(), c.reported_closed);
    std::promise<bool> still_there;
    loop.post([&] { still_there.set_value(loop.send(id, "late")); });
    EXPECT_FALSE(still_there.get_future().get());  // the connection is gone either way
    close(pair[1]);
  }
  loop.stop();
}

}  // namespace
