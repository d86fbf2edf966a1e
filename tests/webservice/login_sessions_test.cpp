/*
 * Checks LoginSessions against a fake clock: at most ten sessions are kept, and a new login evicts
 * the least recently used one. check_sessions drops any session unused for more than 600 seconds.
 * get_session both looks a session up and marks it as used, so the tests call it to refresh a
 * session. Also covers session ids, which are never zero and never repeat, the parsing and
 * formatting of the mgs cookie, and check_pass.
 */
#include "webservice/login_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "testutil.h"

namespace {

using webservice::LoginSessions;

// Sessions are created one second apart, so without the later refresh user0 would be the oldest.
TEST(LoginSessions, EleventhLoginEvictsTheLeastRecentlyUsed) {
  base::FakeClock clock;
  LoginSessions sessions(clock);
  std::vector<uint64_t> ids;
  for (int i = 0; i < 10; ++i) {
    ids.push_back(sessions.create_session("user" + std::to_string(i)));
    clock.advance_ms(1000);
  }
  sessions.get_session(ids[0]);  // user0 is now recent; user1 is the least recently used
  testutil::LogCapture log;
  uint64_t eleventh = sessions.create_session("user10");
  EXPECT_EQ(sessions.active(), 10u);
  EXPECT_FALSE(sessions.get_session(ids[1]));
  EXPECT_EQ(sessions.get_session(ids[0]), "user0");
  EXPECT_EQ(sessions.get_session(eleventh), "user10");
  EXPECT_TRUE(log.contains("Session of user1 evicted by a new login\n"));
}

// Id 0 never opens a session, even once sessions exist. A destroyed id is gone, and destroying it
// again returns nothing.
TEST(LoginSessions, IdZeroAndUnknownIdsOpenNothing) {
  base::FakeClock clock;
  LoginSessions sessions(clock);
  EXPECT_FALSE(sessions.get_session(0));
  uint64_t id = sessions.create_session("admin");
  EXPECT_FALSE(sessions.get_session(0));
  EXPECT_FALSE(sessions.get_session(id ^ 1));
  EXPECT_EQ(sessions.destroy_session(id), "admin");
  EXPECT_FALSE(sessions.get_session(id));
  EXPECT_FALSE(sessions.destroy_session(id));
}

// busy is refreshed at minutes 9, 18 and 27, so it is never unused for ten minutes. idle passes
// 600 s at minute 11 and is dropped.
TEST(LoginSessions, IdleExpiry) {
  base::FakeClock clock;
  LoginSessions sessions(clock);
  uint64_t busy = sessions.create_session("busy");
  uint64_t idle = sessions.create_session("idle");
  for (int minute = 1; minute <= 30; ++minute) {  // the 60-second timer
    clock.advance_ms(60'000);
    if (minute % 9 == 0) sessions.get_session(busy);
    sessions.check_sessions();
  }
  EXPECT_EQ(sessions.get_session(busy), "busy");
  EXPECT_FALSE(sessions.get_session(idle));

  uint64_t edge = sessions.create_session("edge");
  clock.advance_ms(600'000);
  sessions.check_sessions();
  EXPECT_EQ(sessions.get_session(edge), "edge");  // exactly 600 s is not more than 600 s
  clock.advance_ms(600'001);
  sessions.check_sessions();
  EXPECT_FALSE(sessions.get_session(edge));
}

TEST(LoginSessions, IdsAreUniqueAndNeverZero) {
  base::FakeClock clock;
  LoginSessions sessions(clock);
  std::set<uint64_t> seen;
  // Two hundred logins overflow the ten-session cap many times, yet no id is reused.
  for (int i = 0; i < 200; ++i) {
    uint64_t id = sessions.create_session("u");
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Cookies, SessionIdFromTheHeader) {
  struct Case {
    const char* header;
    std::optional<uint64_t> want;
  } cases[] = {
      {"mgs=1a2b", 0x1a2b},
      {"theme=dark; mgs=ffffffffffffffff; x=1", 0xffffffffffffffffull},
      {"mgs=0", 0},
      {"mgsx=12", std::nullopt},
      {"other=1", std::nullopt},
      {"", std::nullopt},
      {"mgs=12zz", 0x12},
  };
  // The id is the hex after the exact name mgs=, anywhere in the header, read up to the first
  // non-hex character. mgs=0 still parses to 0, which get_session then refuses.
  for (const auto& c : cases) EXPECT_EQ(webservice::session_id_from_cookie(c.header), c.want) << c.header;
}

TEST(Cookies, SetAndClear) {
  // The id is written in lowercase hex with no padding.
  EXPECT_EQ(webservice::session_cookie(0xabc), "mgs=abc; path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(webservice::cleared_session_cookie(), "mgs=");
}

TEST(CheckPass, ExactAndCaseSensitive) {
  // Both the name and the password must match exactly, with case counted. An empty password never
  // stands in for the stored one.
  EXPECT_TRUE(webservice::check_pass("admin", "pw", "admin", "pw"));
  EXPECT_FALSE(webservice::check_pass("Admin", "pw", "admin", "pw"));
  EXPECT_FALSE(webservice::check_pass("admin", "PW", "admin", "pw"));
  EXPECT_FALSE(webservice::check_pass("admin", "pw2", "admin", "pw"));
  EXPECT_FALSE(webservice::check_pass("admin", "", "admin", "pw"));
}

}  // namespace
