// The call list: adding and replacing calls, lookups that copy the call out and keep it alive, expiry
// 60 s after the last add or lookup (30 s after a media refresh), and the 32-character key.
#include "relay/call_list.h"

#include <gtest/gtest.h>

#include <thread>

#include "testutil.h"

namespace relay {
namespace {

CallEntry call(const std::string& callid, int32_t channel, const std::string& ip = "192.168.0.10") {
  CallEntry e;
  e.callid = callid;
  e.ip = ip;
  e.channel = channel;
  e.audio_port = 7078;
  e.video_port = 9078;
  e.video_pt = 96;
  e.phone_type = kPhoneIos;
  return e;
}

bool listed(CallList& list, const std::string& callid) {
  CallEntry probe;
  probe.callid = callid;
  return list.find_listnote(probe) == 1;
}

TEST(CallList, FindCopiesTheCallOut) {
  base::FakeClock clock;
  CallList list(clock);
  ASSERT_EQ(list.add_listnote(call("A1", 3)), 0);

  CallEntry probe;
  probe.callid = "A1";
  ASSERT_EQ(list.find_listnote(probe), 1);
  EXPECT_EQ(probe.ip, "192.168.0.10");
  EXPECT_EQ(probe.channel, 3);
  EXPECT_EQ(probe.audio_port, 7078);
  EXPECT_EQ(probe.video_port, 9078);
  EXPECT_EQ(probe.video_pt, 96);
  EXPECT_EQ(probe.phone_type, kPhoneIos);

  CallEntry unknown;
  unknown.callid = "B2";
  EXPECT_EQ(list.find_listnote(unknown), 0);
  EXPECT_EQ(unknown.channel, 0);
}

TEST(CallList, AddingAListedCallReplacesItsFields) {
  base::FakeClock clock;
  CallList list(clock);
  list.add_listnote(call("A1", kNoChannel));
  list.add_listnote(call("A1", 5, "192.168.0.11"));
  EXPECT_EQ(list.size(), 1u);
  CallEntry probe;
  probe.callid = "A1";
  ASSERT_EQ(list.find_listnote(probe), 1);
  EXPECT_EQ(probe.channel, 5);
  EXPECT_EQ(probe.ip, "192.168.0.11");
}

TEST(CallList, KeyIsTheFirst32Characters) {
  base::FakeClock clock;
  CallList list(clock);
  const std::string base(32, 'C');
  list.add_listnote(call(base + "-first", 1));
  list.add_listnote(call(base + "-second", 2));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(listed(list, base));
  EXPECT_FALSE(listed(list, std::string(31, 'C') + "D"));
  EXPECT_EQ(sipidcmp(base + "x", base + "y"), 0);
  EXPECT_NE(sipidcmp("ABC", "ABD"), 0);
}

// Steps of (seconds to advance, what to do) and whether the call is still listed at the end.
struct ExpiryCase {
  const char* name;
  std::vector<std::pair<int, char>> steps;  // action: 'f' lookup, 'u' media refresh, 'n' nothing
  bool listed;
};

TEST(CallList, ExpiryTable) {
  const std::vector<ExpiryCase> cases = {
      {"60 s after the add it is still there", {{60, 'n'}}, true},
      {"gone on the first lookup more than 60 s later", {{61, 'n'}}, false},
      {"a lookup keeps it another 60 s", {{50, 'f'}, {50, 'n'}}, true},
      {"a media refresh sets 30 s from now, not 60", {{10, 'u'}, {31, 'n'}}, false},
      {"a media refresh within the last seconds extends it", {{55, 'u'}, {30, 'n'}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    CallList list(clock);
    list.add_listnote(call("A1", 1));
    for (auto [seconds, action] : c.steps) {
      clock.advance_ms(seconds * 1000);
      if (action == 'f') listed(list, "A1");
      if (action == 'u') {
        EXPECT_EQ(list.update_listnote("A1"), 1);
      }
    }
    EXPECT_EQ(listed(list, "A1"), c.listed);
  }
}

TEST(CallList, AddPurgesExpiredCalls) {
  base::FakeClock clock;
  CallList list(clock);
  list.add_listnote(call("OLD", 1));
  clock.advance_ms(61'000);
  list.add_listnote(call("NEW", 2));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(listed(list, "NEW"));
}

TEST(CallList, WallClockJumpsDoNotExpireCalls) {
  base::FakeClock clock;
  CallList list(clock);
  list.add_listnote(call("A1", 1));
  clock.set_wall_ms(clock.wall_ms() + 86'400'000);
  EXPECT_TRUE(listed(list, "A1"));
}

TEST(CallList, UpdateOfUnknownCallAndInit) {
  base::FakeClock clock;
  CallList list(clock);
  EXPECT_EQ(list.update_listnote("NONE"), 0);
  list.add_listnote(call("A1", 1));
  list.init_linklist();
  EXPECT_EQ(list.size(), 0u);
}

TEST(CallList, ConcurrentAddsAndLookupsKeepOneEntryPerCall) {
  base::FakeClock clock;
  CallList list(clock);
  auto worker = [&list](int channel) {
    for (int i = 0; i < 2000; ++i) {
      list.add_listnote(call("CALL" + std::to_string(i % 10), channel));
      listed(list, "CALL" + std::to_string((i + 5) % 10));
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(list.size(), 10u);
}

// The list is bounded in all and per LAN device: a new call beyond a share takes the place of the entry of
// that device (or of the list) used longest ago, one that never reached a phone first, so a call in
// progress outlives a flood of INVITEs from its own door station.
TEST(CallList, TotalAndPerDeviceSharesAreCapped) {
  testutil::LogCapture log;
  base::FakeClock clock;
  CallList list(clock);
  const std::string door = "192.168.0.10";
  list.add_listnote(call("LIVECALL", 2, door));
  for (int n = 0; n < 1000; ++n) {
    if (n % 100 == 0) clock.advance_ms(1000);
    ASSERT_EQ(list.add_listnote(call("FLOOD" + std::to_string(n), kNoChannel, door)), 0);
  }
  EXPECT_EQ(list.size(), kCallListPerSource);
  EXPECT_EQ(list.update_listnote("LIVECALL"), 1);
  EXPECT_TRUE(listed(list, "FLOOD999"));
  EXPECT_FALSE(listed(list, "FLOOD0"));

  // Other devices keep their own share; together they fill the list and no more, the oldest going first.
  list.add_listnote(call("OTHERDOOR", kNoChannel, "192.168.0.11"));
  EXPECT_TRUE(listed(list, "OTHERDOOR"));
  for (int n = 0; n < 1000; ++n) {
    const std::string device = "10.1." + std::to_string(n % 50) + ".1";
    ASSERT_EQ(list.add_listnote(call("MANY" + std::to_string(n), kNoChannel, device)), 0);
  }
  EXPECT_EQ(list.size(), kCallListMax);
  EXPECT_TRUE(listed(list, "MANY999"));
  EXPECT_FALSE(listed(list, "MANY0"));
  EXPECT_EQ(list.update_listnote("LIVECALL"), 1);  // it reached a phone
  EXPECT_NE(log.text().find("call list full: call FLOOD0 of 192.168.0.10 dropped\n"), std::string::npos);
}

}  // namespace
}  // namespace relay
