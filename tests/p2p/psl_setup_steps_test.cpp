// The set-up steps of the device and of the client: when each knocks, asks for the relay, waits or gives up.
#include "p2p/psl_setup_steps.h"

#include <gtest/gtest.h>

namespace p2p {
namespace {

// Each device case gives five values in order: the current time, a start time of 1000, the time of
// the last relay request (-1 for none), whether the punch has arrived and whether the link is TCP.
// For example, with a punch at 1000 the device knocks through 3999 and asks for the relay at 4000.
// After asking at 4000 it waits at 4499 and asks again at 4500, and at 14000 it gives up because
// 13 s have passed since 1000.
TEST(PslSetupSteps, DeviceKnocksThenAsksForTheRelayThenGivesUp) {
  struct Case {
    const char* name;
    PslDeviceSetupTimes times;
    PslSetupStep step;
  };
  // start_ms is 1000 throughout.
  const Case cases[] = {
      {"a connection request waits for its punch", {1000, 1000, -1, false, false}, PslSetupStep::wait},
      {"and is dropped when none comes in 13 s", {14000, 1000, -1, false, false}, PslSetupStep::give_up},
      {"knocks at once after the punch", {1000, 1000, -1, true, false}, PslSetupStep::knock},
      {"knocks until the 3 s are over", {3999, 1000, -1, true, false}, PslSetupStep::knock},
      {"then asks for the relay", {4000, 1000, -1, true, false}, PslSetupStep::ask_relay},
      {"not again within 500 ms", {4499, 1000, 4000, true, false}, PslSetupStep::wait},
      {"again after 500 ms", {4500, 1000, 4000, true, false}, PslSetupStep::ask_relay},
      {"gives up 13 s after the punch", {14000, 1000, 13900, true, false}, PslSetupStep::give_up},
      {"over TCP asks for the relay at once", {1000, 1000, -1, true, true}, PslSetupStep::ask_relay},
      {"over TCP waits 500 ms between requests", {1200, 1000, 1000, true, true}, PslSetupStep::wait},
      {"over TCP gives up after 13 s too", {14000, 1000, 13600, true, true}, PslSetupStep::give_up},
  };
  // SCOPED_TRACE attaches the case name to any failure, so a broken row in the table can be told
  // apart from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(psl_device_setup_step(c.times), c.step);
  }
}

// Unlike the device, the client keeps sending requests every PSL_REQUEST_PERIOD_MS until a punch
// arrives, and only then knocks and asks for the relay.
TEST(PslSetupSteps, ClientRequestsUntilThePunchKnocksThenAsksForTheRelay) {
  struct Case {
    const char* name;
    PslClientSetupTimes times;
    PslSetupStep step;
  };
  // Each client case gives the current time, the punch time (-1 for none) and the time of the last
  // request. The first request is seeded as 0 - PSL_REQUEST_PERIOD_MS, so at time 0 a full period
  // has already passed. With the punch at 700 the client knocks through 3699 and asks for the
  // relay at 3700; after that, 4100 is only 400 ms later and waits, while 4200 asks again.
  const Case cases[] = {
      {"the first request goes at once", {0, -1, -PSL_REQUEST_PERIOD_MS}, PslSetupStep::request},
      {"no request within 500 ms of the last", {499, -1, 0}, PslSetupStep::wait},
      {"the next after 500 ms", {500, -1, 0}, PslSetupStep::request},
      {"knocks from the punch", {700, 700, 500}, PslSetupStep::knock},
      {"knocks for 3 s", {3699, 700, 500}, PslSetupStep::knock},
      {"then asks for the relay", {3700, 700, 500}, PslSetupStep::ask_relay},
      {"not again within 500 ms", {4100, 700, 3700}, PslSetupStep::wait},
      {"again after 500 ms", {4200, 700, 3700}, PslSetupStep::ask_relay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(psl_client_setup_step(c.times), c.step);
  }
}

}  // namespace
}  // namespace p2p
