// The call alert gate: a resident called from the LAN is alerted (snapshot, Android call push) at most once
// every 3 s, each resident on its own, so calls to one resident cannot hold back another resident's alert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace relay {

// Seconds after an alert during which the same resident is not alerted again.
inline constexpr int64_t kCallAlertGapSeconds = 3;
// Residents remembered at once. When a flood of calls to ever new residents fills the gate, the resident
// whose gap ends first is forgotten (so might be alerted a little early): every new resident is alerted and
// the gate's memory stays bounded.
inline constexpr size_t kCallAlertResidentsMax = 256;

// Not locked: used by one thread (the LAN dispatcher's).
class CallAlertGate {
 public:
  // True when resident may be alerted at now (seconds); the gap then starts for it.
  bool allow(std::string_view resident, int64_t now);

  size_t remembered() const { return next_alert_.size(); }

 private:
  void forget_one(int64_t now);

  std::unordered_map<std::string, int64_t> next_alert_;  // resident -> first second it may be alerted again
};

}  // namespace relay
