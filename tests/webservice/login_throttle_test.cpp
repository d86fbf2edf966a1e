// Failed logins per address on a fake clock: the lock, its end, the counting window, a success, other
// addresses, and the bound of the table under a flood of addresses.
#include "webservice/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using webservice::LoginThrottle;

enum class Step { kFail, kSucceed };

// One attempt. Events are listed in time order, so each clock advance is the gap from the previous
// event.
struct Event {
  int64_t at_s;  // seconds since the scenario began
  const char* address;
  Step step;
  bool allowed_before;  // what allowed() says just before the attempt
};

// A run of events, then one allowed() check of final_address once the clock has reached
// final_at_s.
struct Scenario {
  const char* name;
  std::vector<Event> events;
  const char* final_address;
  int64_t final_at_s;
  bool final_allowed;
};

// Five failures inside 300 s lock for 300 s from the fifth: failures at 0 to 4 s leave the address
// shut at 303 s and open at 305 s. In the spread case, the failure at 100 s must no longer count
// at 400 s, so a failure exactly 300 s old has left the window. Otherwise the failures at 100,
// 200, 300, 301 and 400 s would make five.
TEST(LoginThrottle, ScenariosOnAFakeClock) {
  const char* a = "192.168.1.30";
  const char* b = "192.168.1.31";
  const Scenario scenarios[] = {
      {"four failures leave the address open",
       {{0, a, Step::kFail, true}, {1, a, Step::kFail, true}, {2, a, Step::kFail, true}, {3, a, Step::kFail, true}},
       a,
       4,
       true},
      {"the fifth failure locks it, for 300 s",
       {{0, a, Step::kFail, true},
        {1, a, Step::kFail, true},
        {2, a, Step::kFail, true},
        {3, a, Step::kFail, true},
        {4, a, Step::kFail, true}},
       a,
       303,
       false},
      {"the lock ends after 300 s",
       {{0, a, Step::kFail, true},
        {1, a, Step::kFail, true},
        {2, a, Step::kFail, true},
        {3, a, Step::kFail, true},
        {4, a, Step::kFail, true}},
       a,
       305,
       true},
      {"a locked address does not lock another one",
       {{0, a, Step::kFail, true},
        {1, a, Step::kFail, true},
        {2, a, Step::kFail, true},
        {3, a, Step::kFail, true},
        {4, a, Step::kFail, true}},
       b,
       5,
       true},
      {"failures spread wider than 300 s never lock",
       {{0, a, Step::kFail, true},
        {100, a, Step::kFail, true},
        {200, a, Step::kFail, true},
        {300, a, Step::kFail, true},
        {301, a, Step::kFail, true},
        {400, a, Step::kFail, true}},
       a,
       401,
       true},
      {"a success clears the count",
       {{0, a, Step::kFail, true},
        {1, a, Step::kFail, true},
        {2, a, Step::kFail, true},
        {3, a, Step::kFail, true},
        {4, a, Step::kSucceed, true},
        {5, a, Step::kFail, true},
        {6, a, Step::kFail, true},
        {7, a, Step::kFail, true},
        {8, a, Step::kFail, true}},
       a,
       9,
       true},
      {"after the lock the count starts again",
       {{0, a, Step::kFail, true},
        {1, a, Step::kFail, true},
        {2, a, Step::kFail, true},
        {3, a, Step::kFail, true},
        {4, a, Step::kFail, true},
        {305, a, Step::kFail, true}},
       a,
       306,
       true},
  };
  // Each scenario gets a new clock and throttle, so no failures or locks carry over from the one
  // before.
  for (const Scenario& s : scenarios) {
    base::FakeClock clock;
    LoginThrottle throttle(clock);
    int64_t now_s = 0;
    for (const Event& e : s.events) {
      clock.advance_ms((e.at_s - now_s) * 1000);
      now_s = e.at_s;
      // The check comes before the attempt is recorded, so allowed_before describes the state left
      // by the earlier events.
      EXPECT_EQ(throttle.allowed(e.address), e.allowed_before) << s.name << " at " << e.at_s << " s";
      if (e.step == Step::kFail) throttle.record_failure(e.address);
      if (e.step == Step::kSucceed) throttle.record_success(e.address);
    }
    clock.advance_ms((s.final_at_s - now_s) * 1000);
    EXPECT_EQ(throttle.allowed(s.final_address), s.final_allowed) << s.name;
  }
}

// All five failures happen at time 0, so the lock runs to 300 s and 300'001 ms is just past it.
// The return value is false for the first four calls and the sixth, and true only for the call
// that sets the lock.
TEST(LoginThrottle, TheFifthFailureReportsTheLock) {
  base::FakeClock clock;
  LoginThrottle throttle(clock);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(throttle.record_failure("10.0.0.1")) << i;
  EXPECT_TRUE(throttle.record_failure("10.0.0.1"));
  EXPECT_FALSE(throttle.record_failure("10.0.0.1"));  // refused attempts do not stretch the lock
  clock.advance_ms(300'001);
  EXPECT_TRUE(throttle.allowed("10.0.0.1"));
}

TEST(LoginThrottle, AFloodOfAddressesStaysBoundedAndKeepsALockWhileOthersCanGo) {
  base::FakeClock clock;
  LoginThrottle throttle(clock, {.max_failures = 5, .window_ms = 300'000, .lock_ms = 300'000, .max_addresses = 4});
  throttle.record_failure("10.0.0.2");
  throttle.record_failure("10.0.0.3");
  clock.advance_ms(100'000);
  for (int i = 0; i < 5; ++i) throttle.record_failure("10.0.0.1");  // locked until 400 s
  clock.advance_ms(100'000);
  throttle.record_failure("10.0.0.4");
  clock.advance_ms(100'001);  // .2 and .3 fall out of their window: they are the ones to go
  for (int i = 10; i < 12; ++i) throttle.record_failure("10.0.0." + std::to_string(i));
  EXPECT_EQ(throttle.tracked(), 4u);
  EXPECT_FALSE(throttle.allowed("10.0.0.1"));
  EXPECT_TRUE(throttle.allowed("10.0.0.4"));
  // A flood of fresh addresses: the table never grows past its bound.
  for (int i = 0; i < 1000; ++i)
    throttle.record_failure("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  EXPECT_EQ(throttle.tracked(), 4u);
}

}  // namespace
