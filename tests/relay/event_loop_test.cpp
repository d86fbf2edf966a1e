// The relay's event loop as other subsystems use it: tasks posted from any thread run on the loop's
// thread in order, a watched socket's reads arrive there, and nothing posted is lost around a stop.
#include "relay/event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(EventLoop, PostedTasksRunOnTheLoopThreadInOrder) {
  relay::EventLoop loop;
  ASSERT_TRUE(loop.create());
  std::promise<void> started;
  ASSERT_TRUE(loop.start("test-loop", [&] { started.set_value(); }, nullptr));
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

}  // namespace
