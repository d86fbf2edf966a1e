// Failed logins per client address, with a lock after too many of them.
#include "webservice/login_throttle.h"

#include <algorithm>

namespace webservice {

LoginThrottle::LoginThrottle(const base::Clock& clock, ThrottleLimits limits) : clock_(clock), limits_(limits) {}

bool LoginThrottle::forgotten(const Entry& e, int64_t now) const {
  // An entry stops counting once it is unlocked and either has no failures or began its run more
  // than window_ms ago.
  return !locked(e, now) && (e.failures == 0 || now - e.first_failure_ms > limits_.window_ms);
}

LoginThrottle::Entry* LoginThrottle::find(std::string_view address) {
  for (Entry& e : entries_) {
    if (e.address == address) return &e;
  }
  return nullptr;
}

// A full table first drops the entries that no longer count; if none does, the one whose last failure is
// oldest makes room.
LoginThrottle::Entry& LoginThrottle::find_or_add(std::string_view address, int64_t now) {
  if (Entry* e = find(address)) return *e;
  if (entries_.size() >= limits_.max_addresses) {
    std::erase_if(entries_, [&](const Entry& e) { return forgotten(e, now); });
  }
  // The table is still full after the sweep, so the entry with the oldest last failure is dropped.
  // The empty check keeps min_element off an empty table when max_addresses is 0.
  if (!entries_.empty() && entries_.size() >= limits_.max_addresses) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
      return a.last_failure_ms < b.last_failure_ms;
    });
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{std::string(address)});
  return entries_.back();
}

bool LoginThrottle::allowed(std::string_view address) {
  std::lock_guard lock(mutex_);
  const Entry* e = find(address);
  return e == nullptr || !locked(*e, clock_.monotonic_ms());
}

bool LoginThrottle::record_failure(std::string_view address) {
  std::lock_guard lock(mutex_);
  int64_t now = clock_.monotonic_ms();
  Entry& e = find_or_add(address, now);
  // Failures during a lock are not counted, so they do not extend the lock.
  if (locked(e, now)) return false;
  if (e.failures > 0 && now - e.first_failure_ms > limits_.window_ms) e.failures = 0;
  if (e.failures == 0) e.first_failure_ms = now;
  e.last_failure_ms = now;
  // With the default limits, failures at 0, 10, 20, 30 and 40 s make the fifth reach 5: the count
  // resets and the address is refused until 340 s.
  if (++e.failures < limits_.max_failures) return false;
  e.failures = 0;
  e.locked_until_ms = now + limits_.lock_ms;
  return true;
}

void LoginThrottle::record_success(std::string_view address) {
  std::lock_guard lock(mutex_);
  // Drops the entry entirely, so the next failure starts a fresh run.
  std::erase_if(entries_, [&](const Entry& e) { return e.address == address; });
}

size_t LoginThrottle::tracked() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace webservice
