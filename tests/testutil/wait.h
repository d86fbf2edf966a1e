// Waiting in tests for something that happens on another thread or in another process, with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testutil {

// True as soon as pred() is, polling every 20 ms; false when limit passes first.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace testutil
