// The call alert gate on a fake clock: one alert per resident every 3 s, residents independent of each
// other, and a bounded memory that still lets every new resident through.
#include "relay/call_alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CallAlertGate, EachResidentHasItsOwnGap) {
  struct Step {
    int64_t at;
    const char* resident;
    bool alerted;
  };
  const std::vector<Step> steps = {
      {100, "00000012", true},   // first call
      {100, "00000034", true},   // another resident in the same second
      {101, "00000012", false},  // the same resident within 3 s
      {102, "00000012", false}, {102, "00000056", true},  {103, "00000012", true},  // 3 s after its alert
      {103, "00000034", true},  {104, "00000034", false},
  };
  relay::CallAlertGate gate;
  for (const Step& s : steps) {
    EXPECT_EQ(gate.allow(s.resident, s.at), s.alerted) << s.resident << " at " << s.at;
  }
}

TEST(CallAlertGate, AFloodOfResidentsCannotHideANewOne) {
  relay::CallAlertGate gate;
  for (int n = 0; n < 20000; ++n) ASSERT_TRUE(gate.allow("F" + std::to_string(n), 100));
  EXPECT_LE(gate.remembered(), relay::kCallAlertResidentsMax);
  EXPECT_TRUE(gate.allow("00000012", 100));
  EXPECT_FALSE(gate.allow("00000012", 101));
  // Once the gaps are over, the forgotten residents make room again.
  EXPECT_TRUE(gate.allow("00000034", 104));
  EXPECT_LE(gate.remembered(), relay::kCallAlertResidentsMax);
}

}  // namespace
