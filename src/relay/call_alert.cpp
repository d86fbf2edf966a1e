// The per-resident call alert gate.
#include "relay/call_alert.h"

#include <algorithm>

namespace relay {

void CallAlertGate::forget_one(int64_t now) {
  // Every slot whose gap has ended is dropped first. Only when the map is still full is the single
  // slot whose gap ends earliest removed.
  std::erase_if(next_alert_, [now](const auto& slot) { return slot.second <= now; });
  if (next_alert_.size() < kCallAlertResidentsMax) return;
  auto first = std::min_element(next_alert_.begin(), next_alert_.end(),
                                [](const auto& a, const auto& b) { return a.second < b.second; });
  next_alert_.erase(first);
}

bool CallAlertGate::allow(std::string_view resident, int64_t now) {
  const std::string key(resident);
  auto it = next_alert_.find(key);
  if (it != next_alert_.end()) {
    if (now < it->second) return false;
    it->second = now + kCallAlertGapSeconds;
    return true;
  }
  // Room is made before the insert, so the map never holds more than kCallAlertResidentsMax
  // residents.
  if (next_alert_.size() >= kCallAlertResidentsMax) forget_one(now);
  next_alert_.emplace(key, now + kCallAlertGapSeconds);
  return true;
}

}  // namespace relay
