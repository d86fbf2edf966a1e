// Failed logins per client address: after too many failures in a short time the address is refused for a
// while. A bounded table on a Clock, so a flood of addresses cannot grow memory and tests need no sleep.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace webservice {

struct ThrottleLimits {
  int max_failures = 5;         // failures within the window that lock the address
  int64_t window_ms = 300'000;  // counted from the first failure of a run
  int64_t lock_ms = 300'000;    // how long a locked address is refused
  size_t max_addresses = 256;   // entries kept at most
};

class LoginThrottle {
 public:
  explicit LoginThrottle(const base::Clock& clock, ThrottleLimits limits = {});

  // False while the address is locked: the attempt is refused without looking at the password.
  bool allowed(std::string_view address);
  // Counts a failed login; returns true when this failure locks the address.
  bool record_failure(std::string_view address);
  // A successful login clears the address's count.
  void record_success(std::string_view address);
  size_t tracked() const;

 private:
  struct Entry {
    std::string address;
    int failures = 0;
    int64_t first_failure_ms = 0;
    int64_t last_failure_ms = 0;
    int64_t locked_until_ms = 0;  // 0: not locked
  };

  bool locked(const Entry& e, int64_t now) const { return e.locked_until_ms > now; }
  bool forgotten(const Entry& e, int64_t now) const;
  Entry* find(std::string_view address);
  Entry& find_or_add(std::string_view address, int64_t now);

  const base::Clock& clock_;
  const ThrottleLimits limits_;
  mutable std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace webservice
