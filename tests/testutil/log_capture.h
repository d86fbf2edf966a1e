// A capture of everything the gateway logs while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace testutil {

// Collects the log while it lives (both streams, in order).
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink([this](base::LogStream, std::string_view text) {
      std::lock_guard lock(mutex_);
      text_.append(text);
    });
  }
  ~LogCapture() { base::set_log_sink(nullptr); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace testutil
