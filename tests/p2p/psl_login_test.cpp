// Login and LAN set-up decisions: UID check, login period, NAT type, WAN list, search answers.
#include "p2p/psl_login.h"

#include <gtest/gtest.h>

#include "base/clock.h"

namespace p2p {
namespace {

// Twenty letters and digits, the form the validity table accepts; the device UID in every test
// below.
const std::string kUid = "ABCD0123456789EFGHIJ";

// Builds an address from an integer IP and a port, so each step table fits on one line.
Ipv4Address addr(uint32_t ip, uint16_t port) { return Ipv4Address{ip, port}; }

// ---------------------------------------------------------------------------------------------
// UID

TEST(PslUid, ValidityTable) {
  // One UID and whether psl_uid_is_valid must accept it.
  struct Case {
    std::string uid;
    bool valid;
  };
  // Lower case is accepted, so the check ignores case. A hyphen, a space or an embedded NUL fails
  // even at exactly 20 characters, and 19, 21 or 0 characters fail. The NUL case is built with an
  // explicit length of 20, so the string really holds a trailing NUL instead of stopping at 19.
  const std::vector<Case> cases = {
      {kUid, true},
      {"abcd0123456789efghij", true},
      {"ABCD-123456789EFGHIJ", false},   // hyphen among 20 characters
      {"ABCD0123456789EFGHI", false},    // 19
      {"ABCD0123456789EFGHIJK", false},  // 21
      {"", false},
      {std::string("ABCD0123456789EFGHI\0", 20), false},
      {"ABCD0123456789EFGH J", false},
  };
  // Streaming the UID names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(psl_uid_is_valid(c.uid), c.valid) << c.uid;
}

// The guard counts invalid UIDs across calls. A valid check between failures does not reset that
// count, and from the third failure on every UID gets -10.
TEST(PslUid, ThreeInvalidUidsLockOutEvenValidOnes) {
  PslUidGuard guard;
  EXPECT_EQ(guard.check(kUid), 0);
  EXPECT_EQ(guard.check("ABCD-123456789EFGHIJ"), -10);
  EXPECT_EQ(guard.check(kUid), 0);  // two failures still allow a valid UID
  EXPECT_EQ(guard.check("ABCD-123456789EFGHIJ"), -10);
  EXPECT_EQ(guard.check("ABCD-123456789EFGHIJ"), -10);
  // Three failures reached: the valid UID that passed earlier is now refused too.
  EXPECT_EQ(guard.check(kUid), -10);
  // The refused valid UID did not add to the count: only the three hyphenated UIDs did.
  EXPECT_EQ(guard.invalid_count(), 3);
}

// ---------------------------------------------------------------------------------------------
// Login period

// Runs one login task pass the way the shell does: adapt, then send.
bool run_login(PslLoginSchedule& s) {
  // The order matters. before_login reads the unanswered count left by earlier sends, adapts the
  // period and reports a lost login. login_sent then counts this send as unanswered until on_reply
  // clears it.
  const bool lost = s.before_login();
  s.login_sent();
  return lost;
}

// The period starts at 1 s until the server first answers. on_reply returns true only for the
// reply that logs in, and sets the period to the default of 25 s.
TEST(PslLoginSchedule, FirstReplyMovesPeriodFromOneTo25) {
  PslLoginSchedule s;
  EXPECT_EQ(s.period_s(), 1);
  run_login(s);
  EXPECT_FALSE(s.logged_in());
  EXPECT_TRUE(s.on_reply());
  EXPECT_TRUE(s.logged_in());
  EXPECT_EQ(s.period_s(), 25);
  run_login(s);
  EXPECT_FALSE(s.on_reply());  // only the first reply logs in
  EXPECT_EQ(s.period_s(), 25);
}

TEST(PslLoginSchedule, MissedRepliesSlowThenSpeedUpAndLoseTheLogin) {
  PslLoginSchedule s;
  run_login(s);
  s.on_reply();
  // Unanswered count expected before a pass, period after it, and whether that pass reports the
  // login as lost.
  struct Step {
    int unanswered_before;
    int period_after;
    bool lost;
  };
  // With 0 unanswered the period stays 25. From 1 to 5 unanswered it drops to 10. At 6 the pass
  // reports the login lost and falls back to 1. At 7 it is not reported again, so loss is
  // signalled once per run.
  const std::vector<Step> steps = {
      {0, 25, false}, {1, 10, false}, {2, 10, false}, {3, 10, false},
      {4, 10, false}, {5, 10, false}, {6, 1, true},   {7, 1, false},
  };
  // ASSERT stops at the first wrong count, since every later step depends on it.
  for (const Step& step : steps) {
    ASSERT_EQ(s.unanswered(), step.unanswered_before);
    EXPECT_EQ(run_login(s), step.lost) << step.unanswered_before;
    EXPECT_EQ(s.period_s(), step.period_after) << step.unanswered_before;
  }
  EXPECT_FALSE(s.logged_in());
  // After a loss the next reply counts as a first reply again: it logs in, restores the default
  // period and clears the unanswered count.
  EXPECT_TRUE(s.on_reply());  // contact again: logged in at the default period
  EXPECT_EQ(s.period_s(), 25);
  EXPECT_EQ(s.unanswered(), 0);
}

// Before any reply, unanswered logins never count as a lost login and the period stays at 1 s.
TEST(PslLoginSchedule, BeforeTheFirstReplyLoginsStayFast) {
  PslLoginSchedule s;
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(run_login(s));
    EXPECT_EQ(s.period_s(), 1);
  }
}

// Each server's last WAN port is remembered separately, and port changes are counted per server.
// Whenever one server's count exceeds the largest count seen so far, the period drops by 5 from
// 25: a maximum of 1 gives 20, 2 gives 15, 3 gives 10, and 4 or more gives 5.
TEST(PslLoginSchedule, WanPortChangesLowerPeriodAtEachNewMaximum) {
  PslLoginSchedule s;
  run_login(s);
  s.on_reply();
  const Ipv4Address server_a = addr(0x0A000001, 10240);
  const Ipv4Address server_b = addr(0x0A000002, 10240);
  struct Step {
    Ipv4Address server;
    Ipv4Address wan;
    int period_after;
  };
  const uint32_t ip = 0xC6336401;
  const std::vector<Step> steps = {
      {server_a, addr(ip, 1000), 25},       // first report: nothing to compare
      {server_a, addr(ip, 1000), 25},       // same port
      {server_a, addr(ip, 1001), 20},       // A: 1 change, new maximum
      {server_b, addr(ip, 2000), 20},       // B: first report
      {server_b, addr(ip, 2001), 20},       // B: 1 change, not above the maximum
      {server_b, addr(ip, 2002), 15},       // B: 2
      {server_a, addr(0xC6336402, 5), 15},  // another IP is no port change
      {server_b, addr(ip, 2003), 10},       // 3
      {server_b, addr(ip, 2004), 5},        // 4
      {server_b, addr(ip, 2005), 5},        // 5: never below 5
      {server_b, addr(ip, 2006), 5},
  };
  // The step index identifies the failing row.
  for (size_t i = 0; i < steps.size(); ++i) {
    s.on_server_wan(steps[i].server, steps[i].wan);
    EXPECT_EQ(s.period_s(), steps[i].period_after) << "step " << i;
  }
  // The lowered period becomes the default period, and server B's six changes are the maximum.
  EXPECT_EQ(s.default_period_s(), 5);
  EXPECT_EQ(s.max_port_changes(), 6);
}

// reopen_due takes whether a session is being set up and whether the local port is fixed. It is
// true only after 149 unanswered logins with both false, and only once until a reply rearms it.
// Misses before the first reply count as well.
TEST(PslLoginSchedule, SocketReopensOncePerRunOfMissedReplies) {
  PslLoginSchedule s;
  for (int i = 0; i < 148; ++i) run_login(s);
  // 148 unanswered logins are one short of the threshold.
  EXPECT_FALSE(s.reopen_due(false, false));
  run_login(s);                             // 149 missed
  EXPECT_FALSE(s.reopen_due(true, false));  // a session is being set up
  EXPECT_FALSE(s.reopen_due(false, true));  // fixed local port
  EXPECT_TRUE(s.reopen_due(false, false));
  run_login(s);
  EXPECT_FALSE(s.reopen_due(false, false));  // once
  s.on_reply();
  for (int i = 0; i < 149; ++i) run_login(s);
  EXPECT_TRUE(s.reopen_due(false, false));  // allowed again after replies came back
}

// ---------------------------------------------------------------------------------------------
// NAT type and WAN list

TEST(PslNatState, SamePortGivesTwoThenPortChangeGivesThreeAndStays) {
  // The NAT type is derived from successive WAN addresses the servers report back.
  PslNatState nat;
  const uint32_t ip = 0xC6336401;
  struct Step {
    Ipv4Address wan;
    uint32_t type_after;
  };
  // A first report gives 0, since there is nothing to compare. The same address again gives 2. A
  // changed port gives 3, which stays even when the port stops changing.
  const std::vector<Step> steps = {
      {addr(ip, 4000), 0}, {addr(ip, 4000), 2}, {addr(ip, 4001), 3}, {addr(ip, 4001), 3}, {addr(ip, 4001), 3},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    nat.on_wan_report(steps[i].wan);
    EXPECT_EQ(nat.nat_type(), steps[i].type_after) << "step " << i;
  }
}

// A second report with a different IP also yields 3. on_nat_check_reply sets type 1, which a
// repeated address keeps and a port change overrides with 3.
TEST(PslNatState, TypeTable) {
  const uint32_t ip = 0xC6336401;
  struct Case {
    const char* name;
    bool check_reply_first;
    std::vector<Ipv4Address> reports;
    uint32_t type;
  };
  const std::vector<Case> cases = {
      {"no reports", false, {}, 0},
      {"one report", false, {addr(ip, 1)}, 0},
      {"same port other IP", false, {addr(ip, 1), addr(ip + 1, 1)}, 3},
      {"type 1 kept on same address", true, {addr(ip, 1), addr(ip, 1)}, 1},
      {"type 1 replaced by a port change", true, {addr(ip, 1), addr(ip, 2)}, 3},
      {"check reply alone", true, {}, 1},
  };
  // A fresh state per case, so no case inherits another's reports.
  for (const Case& c : cases) {
    PslNatState nat;
    if (c.check_reply_first) nat.on_nat_check_reply();
    for (const Ipv4Address& a : c.reports) nat.on_wan_report(a);
    EXPECT_EQ(nat.nat_type(), c.type) << c.name;
  }
}

// The WAN list holds eight entries, newest first. A known address is ignored, and a new port for a
// known IP is inserted as a new entry unless the type is 3.
TEST(PslNatState, WanListNewestFirstDropsEighthAndUpdatesPortUnderTypeThree) {
  PslNatState nat;
  for (uint32_t i = 1; i <= 9; ++i) nat.add_to_wan_list(addr(0x0A000000 + i, 100));
  // After nine inserts the newest is at index 0 and the oldest kept, .2, is at index 7, so .1 was
  // pushed out.
  EXPECT_EQ(nat.wan_list()[0], addr(0x0A000009, 100));
  EXPECT_EQ(nat.wan_list()[7], addr(0x0A000002, 100));  // the first one dropped out
  nat.add_to_wan_list(addr(0x0A000005, 100));           // known: nothing changes
  EXPECT_EQ(nat.wan_list()[0], addr(0x0A000009, 100));
  nat.add_to_wan_list(addr(0x0A000005, 200));  // not type 3: inserted at the front
  EXPECT_EQ(nat.wan_list()[0], addr(0x0A000005, 200));

  PslNatState sym;
  sym.on_wan_report(addr(0x0A000001, 100));
  sym.on_wan_report(addr(0x0A000002, 100));  // another IP: type 3, inserted
  ASSERT_EQ(sym.nat_type(), 3u);
  // Under type 3 the entry for this IP keeps its place in the list and only its port changes. Its
  // flag reads 1 while the newer entry's reads 0.
  sym.on_wan_report(addr(0x0A000001, 300));  // type 3 and the IP is known: its port is updated
  EXPECT_EQ(sym.wan_list()[0], addr(0x0A000002, 100));
  EXPECT_EQ(sym.wan_list()[1], addr(0x0A000001, 300));
  EXPECT_EQ(sym.wan_flags()[1], 1u);
  EXPECT_EQ(sym.wan_flags()[0], 0u);
  // reset clears both the NAT type and the WAN list.
  sym.reset();
  EXPECT_EQ(sym.nat_type(), 0u);
  EXPECT_EQ(sym.wan_list()[0], Ipv4Address{});
}

// ---------------------------------------------------------------------------------------------
// LAN search

std::vector<uint8_t> search(uint32_t sub_type, const RandomId& id, const std::string& target = kUid) {
  // Encodes a LAN search from a fixed client UID at protocol version 11 on channel 0. The target
  // defaults to this device's UID.
  PslLanSearch s;
  s.target_uid = target;
  s.client_uid = "CLIENT00000000000001";
  s.random_id = id;
  s.sub_type = sub_type;
  s.protocol_version = 11;
  s.channel = 0;
  return psl_encode_lan_search(s);
}

// on_search takes the datagram, its sender, whether the session table is full, whether a session
// for this client already exists, and the time in ms. A plain search is answered whatever its
// target, here "OTHER". The answer is the full 184-byte form with a zero random ID.
TEST(PslLanSetup, SearchIsAnsweredWithFullReplyAndDeviceName) {
  PslLanSetup lan;
  lan.set_device(kUid, "Gate A");
  const Ipv4Address from = addr(0x7F000001, 5000);
  const PslLanAction a = lan.on_search(search(PSL_SEARCH, {1, 2, 3, 4, 5, 6, 7, 8}, "OTHER"), from, false, false, 0);
  ASSERT_EQ(a.kind, PslLanAction::Kind::reply);
  EXPECT_FALSE(a.old_form);
  const std::vector<uint8_t> bytes = psl_encode_search_reply(a.reply, a.old_form);
  ASSERT_EQ(bytes.size(), 184u);
  PslSearchReply r;
  ASSERT_TRUE(psl_decode_search_reply(bytes, r));
  EXPECT_EQ(r.uid, kUid);
  EXPECT_EQ(r.device_name, "Gate A");
  EXPECT_EQ(r.kit_version, PSL_KIT_VERSION);
  EXPECT_EQ(r.random_id, RandomId{});  // zero in answer to a plain search
  EXPECT_EQ(r.status, PSL_SEARCH_ANSWER);

  // Forty bytes is below the 52-byte minimum request form, so it is handled as an older search and
  // answered in the 172-byte old form.
  const std::vector<uint8_t> shorter(40, 0);
  const PslLanAction old = lan.on_search(shorter, from, false, false, 0);
  ASSERT_EQ(old.kind, PslLanAction::Kind::reply);
  EXPECT_TRUE(old.old_form);
  EXPECT_EQ(psl_encode_search_reply(old.reply, old.old_form).size(), 172u);
}

TEST(PslLanSetup, ConnectRequestStatusTable) {
  const RandomId id = {9, 9, 9, 9, 1, 2, 3, 4};
  const Ipv4Address from = addr(0x7F000001, 5000);
  // capacity is the number of pre-session slots. table_full and session_exists are passed to
  // on_search as they stand. ask_twice repeats the request with a full table.
  struct Case {
    const char* name;
    size_t capacity;
    bool table_full;
    bool session_exists;
    bool ask_twice;
    std::string target;
    PslLanAction::Kind kind;
    uint32_t status;
  };
  // Zero slots or a full table refuse, unless a session already exists or this random ID already
  // holds a pre-session. The target is compared ignoring case, and a request for another UID is
  // not answered at all.
  const std::vector<Case> cases = {
      {"accepted", 4, false, false, false, kUid, PslLanAction::Kind::reply, PSL_CONNECT_ACCEPTED},
      {"lower-case target", 4, false, false, false, "abcd0123456789efghij", PslLanAction::Kind::reply,
       PSL_CONNECT_ACCEPTED},
      {"no free pre-session", 0, false, false, false, kUid, PslLanAction::Kind::reply, PSL_CONNECT_REFUSED},
      {"session table full", 4, true, false, false, kUid, PslLanAction::Kind::reply, PSL_CONNECT_REFUSED},
      {"known client again", 1, false, false, true, kUid, PslLanAction::Kind::reply, PSL_CONNECT_ACCEPTED},
      {"already connected", 0, false, true, false, kUid, PslLanAction::Kind::reply, PSL_CONNECT_ACCEPTED},
      {"another device", 4, false, false, false, "ZZZZ0123456789EFGHIJ", PslLanAction::Kind::ignore, 0},
  };
  for (const Case& c : cases) {
    PslLanSetup lan(c.capacity);
    lan.set_device(kUid, "Gate");
    PslLanAction a = lan.on_search(search(PSL_CONNECT_REQUEST, id, c.target), from, c.table_full, c.session_exists, 0);
    // The repeat claims a full table to show that an existing pre-session for the same random ID
    // still gets accepted.
    if (c.ask_twice) a = lan.on_search(search(PSL_CONNECT_REQUEST, id, c.target), from, true, false, 0);
    ASSERT_EQ(a.kind, c.kind) << c.name;
    // An ignored request carries no reply to inspect.
    if (c.kind != PslLanAction::Kind::reply) continue;
    EXPECT_EQ(a.reply.status, c.status) << c.name;
    // Every reply echoes the requester's random ID, refused ones included.
    EXPECT_EQ(a.reply.random_id, id) << c.name;
  }
}

// Pre-sessions are created at 0 ms and 1000 ms. A confirm moves a pre-session out into a connect
// action. That action carries the confirm's sender address with the request's protocol version and
// client UID.
TEST(PslLanSetup, ConfirmMovesPreSessionOutAndExpiryFreesIt) {
  PslLanSetup lan(2);
  lan.set_device(kUid, "Gate");
  const RandomId a = {1, 1, 1, 1, 1, 1, 1, 1};
  const RandomId b = {2, 2, 2, 2, 2, 2, 2, 2};
  const Ipv4Address from = addr(0x7F000001, 5000);
  lan.on_search(search(PSL_CONNECT_REQUEST, a), from, false, false, 0);
  lan.on_search(search(PSL_CONNECT_REQUEST, b), from, false, false, 1000);
  // used counts occupied pre-session slots.
  EXPECT_EQ(lan.used(), 2u);

  const Ipv4Address confirm_from = addr(0x7F000001, 5001);
  const PslLanAction c = lan.on_search(search(PSL_CONNECT_CONFIRM, a), confirm_from, false, false, 2000);
  ASSERT_EQ(c.kind, PslLanAction::Kind::connect);
  EXPECT_EQ(c.confirmed.random_id, a);
  EXPECT_EQ(c.confirmed.address, confirm_from);
  EXPECT_EQ(c.confirmed.protocol_version, 11u);
  EXPECT_EQ(c.confirmed.client_uid, "CLIENT00000000000001");
  EXPECT_FALSE(lan.has_pre_session(a));
  // A second confirm finds nothing left to move.
  EXPECT_EQ(lan.on_search(search(PSL_CONNECT_CONFIRM, a), from, false, false, 2000).kind, PslLanAction::Kind::ignore);

  // b was created at 1000 ms, so at 30999 ms it has lived 29999 ms and survives. At 31000 ms it
  // reaches 30000 ms and is freed.
  lan.expire(30999);
  EXPECT_TRUE(lan.has_pre_session(b));
  lan.expire(31000);
  EXPECT_FALSE(lan.has_pre_session(b));
  // Both slots are free now: a was freed by the confirm, b by expiry.
  EXPECT_EQ(lan.used(), 0u);
}

// Without set_device there is no identity to answer for, so even a plain search is ignored.
TEST(PslLanSetup, NothingIsAnsweredBeforeLogin) {
  PslLanSetup lan;
  EXPECT_EQ(lan.on_search(search(PSL_SEARCH, {}), addr(1, 1), false, false, 0).kind, PslLanAction::Kind::ignore);
}

}  // namespace
}  // namespace p2p
