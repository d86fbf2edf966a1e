// The worker thread: named, woken early, stopped and joined from a wait of any length.
#include "base/worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(Worker, StopEndsAWaitOfAnyLengthAndJoins) {
  base::Worker worker;
  std::atomic<int> rounds{0};
  std::promise<std::string> name;
  ASSERT_TRUE(worker.start("test-worker-long-name", [&](base::Worker& self) {
    char text[16] = {};
    pthread_getname_np(pthread_self(), text, sizeof text);
    name.set_value(text);
    while (self.wait_for(24h)) ++rounds;
  }));
  EXPECT_EQ(name.get_future().get(), "test-worker-lon");  // the system keeps 15 characters
  EXPECT_TRUE(worker.running());
  EXPECT_FALSE(worker.start("again", [](base::Worker&) {}));  // one thread per worker
  worker.stop();
  EXPECT_FALSE(worker.running());
  EXPECT_EQ(rounds.load(), 0);
  worker.stop();  // a second stop does nothing
}

TEST(Worker, WakeEndsTheCurrentOrNextWait) {
  base::Worker worker;
  std::promise<void> first, second;
  std::atomic<bool> woken_before_wait{false};
  ASSERT_TRUE(worker.start("waker", [&](base::Worker& self) {
    first.set_value();
    if (self.wait_for(24h)) second.set_value();
    // A wake that came before the wait started is not lost.
    while (!woken_before_wait.load()) std::this_thread::yield();
    if (self.wait_for(24h)) woken_before_wait = false;
    while (self.wait_for(24h)) {
    }
  }));
  first.get_future().wait();
  worker.wake();
  second.get_future().wait();
  worker.wake();
  woken_before_wait = true;
  while (woken_before_wait.load()) std::this_thread::yield();
  worker.stop();
}

TEST(Worker, NeverStartedStopsQuietly) {
  base::Worker worker;
  EXPECT_FALSE(worker.running());
  worker.stop();
}

}  // namespace
