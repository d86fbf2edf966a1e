// The phone channel table: search by devid, login and heartbeat windows, logout, connection records and
// the fields a call sets.
#include "relay/channel_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "testutil.h"

namespace {

using relay::ChannelTable;
using relay::ConnKind;

// Every one of the kChannelCount entries starts with no devid, offline, and a watchdog state of
// -1, the same value login leaves in place before any heartbeat is answered.
TEST(ChannelTable, StartsClearedWithWatchdogPending) {
  base::FakeClock clock;
  ChannelTable table(clock);
  for (int sid = 0; sid < relay::kChannelCount; ++sid) {
    relay::ChannelEntry entry = table.entry(sid);
    EXPECT_TRUE(entry.devid.empty());
    EXPECT_EQ(entry.watchdog_state, -1);
    EXPECT_EQ(entry.online, 0);
  }
  // With no devid stored, a search returns -1 rather than a SID.
  EXPECT_EQ(table.p2p_search_channel("00000012_1"), -1);
}

TEST(ChannelTable, SearchFindsOnlyTheExactDevid) {
  testutil::LogCapture log;
  base::FakeClock clock;
  ChannelTable table(clock);
  ASSERT_EQ(table.login(2, "00000012_1"), 1);
  ASSERT_EQ(table.login(5, "0000abcd_2"), 1);

  struct Case {
    std::string target;
    int sid;
  };
  const std::vector<Case> cases = {
      {"00000012_1", 2},
      {"0000abcd_2", 5},
      // A LAN INVITE names its user through the upper-case copy: a lower-case devid is never found.
      {base::str_toupper("0000abcd_2"), -1},
      {"00000012_", -1},
      {"00000012_10", -1},
      {"", -1},
  };
  // The match must be exact: a prefix, a longer devid, a different case or an empty target all
  // give -1.
  for (const Case& c : cases) EXPECT_EQ(table.p2p_search_channel(c.target), c.sid) << c.target;
  // A successful search logs the target, then the SID in brackets and the devid stored there.
  EXPECT_NE(log.text().find("search_channel 00000012_1 [2]00000012_1\n"), std::string::npos);
}

TEST(ChannelTable, LoginSetsTheHeartbeatWindowAndKeepsItForTheSameUser) {
  testutil::LogCapture log;
  base::FakeClock clock;
  ChannelTable table(clock);
  clock.advance_ms(100'000);
  ASSERT_EQ(table.login(3, "00000012_1"), 1);
  relay::ChannelEntry entry = table.entry(3);
  EXPECT_EQ(entry.devid, "00000012_1");
  EXPECT_EQ(entry.online, 1);
  EXPECT_EQ(entry.watchdog_state, -1);
  // Deadlines are in whole seconds of the fake clock, so a login at 100,000 ms gives 100 plus the
  // window.
  EXPECT_EQ(entry.alive_deadline, 100 + relay::kHeartbeatWindow);
  EXPECT_NE(log.text().find("Login channel [3] device id : [00000012_1]\n"), std::string::npos);

  // The same user logging in again on the same SID keeps the old deadline.
  clock.advance_ms(10'000);
  // A repeated login by the same user returns 0 and leaves the deadline untouched, so logging in
  // again cannot stand in for a heartbeat.
  EXPECT_EQ(table.login(3, "00000012_1"), 0);
  EXPECT_EQ(table.entry(3).alive_deadline, 100 + relay::kHeartbeatWindow);

  // Another user on that SID takes the entry over with a fresh window.
  EXPECT_EQ(table.login(3, "00000012_2"), 1);
  EXPECT_EQ(table.entry(3).alive_deadline, 110 + relay::kHeartbeatWindow);

  // Login returns -1 for SID 8, for a negative SID and for an empty devid, and stores nothing.
  EXPECT_EQ(table.login(8, "00000012_1"), -1);
  EXPECT_EQ(table.login(-1, "00000012_1"), -1);
  EXPECT_EQ(table.login(0, ""), -1);
}

// With a login at 0 s the deadline is 16 s; at 16 s nothing expires and at 17 s the channel does,
// so a channel expires only once the clock is past its deadline.
TEST(ChannelTable, SilentPhoneExpiresAfterSixteenSecondsAndNotBefore) {
  base::FakeClock clock;
  ChannelTable table(clock);
  table.login(1, "00000012_1");
  clock.advance_ms(16'000);
  EXPECT_TRUE(table.expired_channels().empty());
  clock.advance_ms(1'000);
  EXPECT_EQ(table.expired_channels(), std::vector<int>{1});
}

TEST(ChannelTable, HeartbeatMovesTheWindowAndEndsTheNotices) {
  base::FakeClock clock;
  ChannelTable table(clock);
  table.login(4, "00000012_1");
  // Login queues a watchdog notice of the SID and "[SID]devid" at once, before any heartbeat.
  ASSERT_EQ(table.watchdog_notices().size(), 1u);
  EXPECT_EQ(table.watchdog_notices()[0], (std::pair<int, std::string>{4, "[4]00000012_1"}));

  // Not answered (no command connection yet): the window moves but the notices go on.
  clock.advance_ms(10'000);
  table.heartbeat(4, false);
  EXPECT_EQ(table.entry(4).watchdog_state, -1);
  // Any heartbeat, answered or not, sets the deadline to now plus the window: 10 + 16 = 26.
  EXPECT_EQ(table.entry(4).alive_deadline, 26);

  clock.advance_ms(10'000);
  table.heartbeat(4, true);
  EXPECT_EQ(table.entry(4).watchdog_state, 1);
  EXPECT_TRUE(table.watchdog_notices().empty());
  // The answered heartbeat at 20 s moved the deadline to 36, so at 36 s the channel is not yet
  // past it.
  clock.advance_ms(16'000);
  EXPECT_TRUE(table.expired_channels().empty());
  // A heartbeat for SID 9 is rejected with -1.
  EXPECT_EQ(table.heartbeat(9, true), -1);
}

TEST(ChannelTable, ChannelWhoseCallEndedIsNoLongerTimedOut) {
  base::FakeClock clock;
  ChannelTable table(clock);
  table.login(0, "00000012_1");
  table.login(1, "00000034_1");
  table.attach_connection(ConnKind::sip_cmd, 0, 9, "127.0.0.1");
  // Channel 0's call audio relay ran and ended: online is 0, only the tunnel's disconnect tears it down.
  table.set_online(0, 1);
  // Setting online back to 0 leaves channel 0 out of the expiry check at 30 s, though its deadline
  // of 16 s has passed; channel 1, still online from its login, expires.
  table.set_online(0, 0);
  clock.advance_ms(30'000);
  EXPECT_EQ(table.expired_channels(), std::vector<int>{1});
  EXPECT_EQ(table.logout(0).sip_cmd_fd, 9);
  EXPECT_TRUE(table.entry(0).devid.empty());
  EXPECT_EQ(table.set_online(8, 1), -1);
}

TEST(ChannelTable, LogoutFreesTheEntryAndHandsBackItsSockets) {
  testutil::LogCapture log;
  base::FakeClock clock;
  ChannelTable table(clock);
  table.login(6, "00000012_1");
  table.attach_connection(ConnKind::sip_cmd, 6, 11, "127.0.0.1");
  table.attach_connection(ConnKind::audio, 6, 12, "127.0.0.1");
  table.attach_connection(ConnKind::video, 6, 13, "127.0.0.1");

  // Logout returns the socket descriptors the entry held so the caller can close them; the table
  // does not close them.
  relay::ClosedSockets closed = table.logout(6);
  EXPECT_EQ(closed.sip_cmd_fd, 11);
  EXPECT_EQ(closed.audio_fd, 12);
  EXPECT_EQ(closed.video_fd, 13);
  relay::ChannelEntry entry = table.entry(6);
  EXPECT_TRUE(entry.devid.empty());
  EXPECT_EQ(entry.online, 0);
  EXPECT_EQ(entry.watchdog_state, -1);
  EXPECT_EQ(entry.p2pclient.active, 0);
  // After logout the SIP-command record reads 0, so a late lookup finds no connection for the
  // freed SID.
  EXPECT_EQ(table.sip_cmd_fd(6), 0);
  EXPECT_NE(log.text().find("============== close channel[6] TCP cmd ===================\n"), std::string::npos);

  // A free entry: nothing to close, and the connection records are left alone.
  table.attach_connection(ConnKind::sip_cmd, 7, 21, "127.0.0.1");
  // Logout of an entry with no login returns zeros and leaves the stored connection record in
  // place, which is why SID 7 still reports 21 afterwards.
  relay::ClosedSockets none = table.logout(7);
  EXPECT_EQ(none.sip_cmd_fd, 0);
  EXPECT_EQ(table.sip_cmd_fd(7), 21);
}

TEST(ChannelTable, SecondConnectionReplacesTheFirst) {
  base::FakeClock clock;
  ChannelTable table(clock);
  struct Case {
    ConnKind kind;
    int tag;
  };
  const std::vector<Case> cases = {{ConnKind::sip_cmd, 21}, {ConnKind::audio, 31}, {ConnKind::video, 41}};
  for (const Case& c : cases) {
    // Attach returns the descriptor it replaced, 0 when there was none.
    EXPECT_EQ(table.attach_connection(c.kind, 1, 5, "127.0.0.1"), 0);
    EXPECT_EQ(table.attach_connection(c.kind, 1, 6, "10.0.0.7"), 5);  // the first is handed back to close
    // Detach hands back the current descriptor once; a second detach finds nothing and returns 0.
    EXPECT_EQ(table.detach_connection(c.kind, 1), 6);
    EXPECT_EQ(table.detach_connection(c.kind, 1), 0);
  }
  table.attach_connection(ConnKind::sip_cmd, 1, 6, "10.0.0.7");
  relay::ChannelEntry entry = table.entry(1);
  // After a SIP-command attach, the p2pclient record shows active 21 and the IP given by the
  // latest attach.
  EXPECT_EQ(entry.p2pclient.active, 21);
  EXPECT_EQ(entry.p2pclient.ip, "10.0.0.7");
  EXPECT_EQ(table.sip_cmd_fd(1), 6);
  // Attach, like the other per-SID calls, returns -1 for SID 8.
  EXPECT_EQ(table.attach_connection(ConnKind::audio, 8, 5, "127.0.0.1"), -1);
}

TEST(ChannelTable, CallFieldsSetAtTheTwoHundredOkAndClearedAtBye) {
  base::FakeClock clock;
  ChannelTable table(clock);
  table.login(2, "00000012_1");
  relay::CallEntry call;
  call.callid = "6F1C2A9E4B7D8C0E1F2A3B4C5D6E7F80";
  call.ip = "192.168.0.10";
  call.audio_port = 7078;
  call.video_pt = 96;
  call.phone_type = relay::kPhoneIos;
  ASSERT_EQ(table.start_call(2, call), 0);
  relay::ChannelEntry entry = table.entry(2);
  EXPECT_EQ(entry.lanip, "192.168.0.10");
  EXPECT_EQ(entry.callid, call.callid);
  EXPECT_EQ(entry.audio_port, 7078);
  EXPECT_EQ(entry.video_pt, 96);
  EXPECT_EQ(entry.phone_type, relay::kPhoneIos);
  // Starting a call copies the LAN INVITE's address, call id, ports, payload type and phone type
  // into the entry and sets media mode 1; ending it puts media mode back to 0.
  EXPECT_EQ(entry.media_mode, 1);
  ASSERT_EQ(table.end_call(2), 0);
  EXPECT_EQ(table.entry(2).media_mode, 0);
  EXPECT_EQ(table.start_call(8, call), -1);
}

// A phone is ready for SIP once a heartbeat is answered on its current SIP-command connection; a new
// connection must be heard from again.
TEST(ChannelTable, ReadyForSipAfterAHeartbeatOnTheCurrentConnection) {
  base::FakeClock clock;
  relay::ChannelTable table(clock);
  struct Step {
    const char* what;
    std::function<int()> act;
    int result;
    bool ready;
  };
  // Each step's result is the called function's return value; heartbeat returns 1 only for the
  // first answered heartbeat on the current connection and 0 otherwise, including when no
  // connection is attached.
  const std::vector<Step> steps = {
      {"logged in", [&] { return table.login(1, "00000012_1"); }, 1, false},
      {"connection opened", [&] { return table.attach_connection(relay::ConnKind::sip_cmd, 1, 7, "127.0.0.1"); }, 0,
       false},
      {"heartbeat not answered", [&] { return table.heartbeat(1, false); }, 0, false},
      {"first answered heartbeat", [&] { return table.heartbeat(1, true); }, 1, true},
      {"another heartbeat", [&] { return table.heartbeat(1, true); }, 0, true},
      {"connection replaced", [&] { return table.attach_connection(relay::ConnKind::sip_cmd, 1, 8, "127.0.0.1"); }, 7,
       false},
      {"first heartbeat on the new one", [&] { return table.heartbeat(1, true); }, 1, true},
      {"connection closed", [&] { return table.detach_connection(relay::ConnKind::sip_cmd, 1); }, 8, false},
      {"heartbeat with no connection", [&] { return table.heartbeat(1, true); }, 0, false},
      {"connection again, heard",
       [&] { return table.attach_connection(relay::ConnKind::sip_cmd, 1, 9, "127.0.0.1") + table.heartbeat(1, true); },
       1, true},
      {"logged out", [&] { return table.logout(1).sip_cmd_fd; }, 9, false},
  };
  // Readiness is checked after every step, so the table shows it being lost as soon as the
  // connection is replaced, closed or logged out.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(), s.result);
    EXPECT_EQ(table.sip_ready(1), s.ready);
  }
  // An out-of-range SID is never ready.
  EXPECT_FALSE(table.sip_ready(9));
}

}  // namespace
