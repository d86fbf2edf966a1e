// The INVITE table on a fake clock: delivery once the phone logs in, re-sending until 180 or 48x, the
// 486 after the hold time, CANCEL, replacement by a second INVITE, and the re-send thread's writes.
#include "relay/invite_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/text.h"
#include "relay/sip_samples.h"
#include "relay/tunnel_frame.h"
#include "testutil.h"

namespace {

using relay::InviteAction;
using relay_test::kDoor;
using relay_test::kGateway;

constexpr const char* kUser = "00000012_1";
constexpr const char* kDoorCallid = "6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091";
constexpr const char* kSecondDoor = "192.168.0.11";
constexpr const char* kSecondCallid = "aa1c2a9e4b7d8c0e1f2a3b4c5d6e7f8022";

// The door INVITE under another Call-ID and Via address.
std::string invite_from(std::string_view source, std::string_view callid) {
  std::string text = relay_test::door_invite();
  std::string step;
  base::str_replace(step, text, kDoorCallid, callid);
  base::str_replace(text, step, "UDP 192.168.0.10:", std::string("UDP ") + std::string(source) + ":");
  return text;
}

std::string cancel_for(std::string_view callid) {
  return relay_test::sip({
      "CANCEL sip:00000012_1@192.168.0.100:5061 SIP/2.0",
      "Via: SIP/2.0/UDP 192.168.0.10:5060;rport;branch=z9hG4bK-524287-1",
      "To: <sip:00000012_1@192.168.0.100:5061>",
      "From: \"Door\" <sip:door@192.168.0.10:5060>;tag=4fa1",
      std::string("Call-ID: ") + std::string(callid) + "@192.168.0.10",
      "CSeq: 1 CANCEL",
      "Content-Length: 0",
      "",
  });
}

// The call list key of a Call-ID: upper case, first 32 characters.
std::string key_of(std::string_view callid) { return base::str_toupper(callid.substr(0, 32)); }

class InviteTableTest : public ::testing::Test {
 public:
  // What the LAN dispatcher does with a new INVITE: a call list entry, then the held record.
  void hold(std::string_view source, std::string_view callid) {
    relay::CallEntry entry;
    entry.callid = key_of(callid);
    entry.ip = std::string(source);
    entry.channel = channels.p2p_search_channel(kUser);
    if (entry.channel < 0) entry.channel = relay::kNoChannel;
    ASSERT_EQ(calls.add_listnote(entry), 0);
    relay::InviteRecord record;
    record.user = kUser;
    record.callid = key_of(callid);
    record.message = invite_from(source, callid);
    record.source = std::string(source);
    ASSERT_EQ(table.add_invite_cmd(record, kGateway, busy), 0);
  }

  // Passes every 2 s from the next even second up to and including `to`, with the time of each.
  std::vector<std::pair<int64_t, InviteAction>> passes_until(int64_t to) {
    std::vector<std::pair<int64_t, InviteAction>> out;
    for (int64_t t = now() / 2 * 2 + 2; t <= to; t += 2) {
      advance_to(t);
      for (InviteAction& action : table.pass(now(), kGateway)) out.emplace_back(t, std::move(action));
    }
    return out;
  }

  int64_t now() const { return clock.monotonic_ms() / 1000; }
  void advance_to(int64_t seconds) { clock.advance_ms(seconds * 1000 - clock.monotonic_ms()); }

  testutil::LogCapture log;
  std::vector<relay::LanAnswer> busy;  // the 486 answers of INVITEs that gave way
  base::FakeClock clock;
  relay::CallList calls{clock};
  relay::ChannelTable channels{clock};
  relay::InviteTable table{clock, calls, channels};
};

TEST_F(InviteTableTest, HeldInviteReachesThePhoneAfterLoginUntilItRings) {
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> written;
  relay::InviteResenderHooks hooks;
  hooks.write_frame = [&](int fd, std::span<const uint8_t> frame) {
    EXPECT_EQ(fd, 17);
    written.emplace_back(clock.monotonic_ms() / 1000, std::vector<uint8_t>(frame.begin(), frame.end()));
    return static_cast<int>(frame.size());
  };
  hooks.send_lan = [](const relay::LanAnswer& answer) { ADD_FAILURE() << "unexpected " << answer.log_line; };
  hooks.gateway = [] { return std::string(kGateway); };
  relay::InviteResender resender(table, channels, clock, hooks);

  hold(kDoor, kDoorCallid);
  auto pass_at = [&](int64_t t) {
    advance_to(t);
    resender.run_once();
  };
  pass_at(2);
  advance_to(3);  // the woken phone logs in 3 s after the INVITE and connects its SIP-command port
  channels.login(2, kUser);
  channels.attach_connection(relay::ConnKind::sip_cmd, 2, 17, "127.0.0.1");
  pass_at(4);  // first sight of the phone only arms the record
  EXPECT_TRUE(written.empty());
  pass_at(6);
  pass_at(8);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].first, 6);
  EXPECT_EQ(written[1].first, 8);

  relay::TunnelHeader header;
  ASSERT_TRUE(relay::decode_tunnel_header(written[0].second, header));
  EXPECT_EQ(header.type, relay::kTunnelSip);
  std::string payload(written[0].second.begin() + relay::kTunnelHeaderSize,
                      written[0].second.begin() + relay::kTunnelHeaderSize + header.length);
  EXPECT_EQ(payload.rfind("INVITE sip:00000012_1@127.0.0.1:5060 SIP/2.0\r\n", 0), 0u);
  EXPECT_NE(payload.find("profile-level-id=428014"), std::string::npos);
  // Every address is the phone's loopback view, except in the Call-ID, which names the dialog unchanged.
  const size_t callid_line = payload.find("\r\nCall-ID: ");
  ASSERT_NE(callid_line, std::string::npos);
  std::string without_callid = payload;
  without_callid.erase(callid_line, payload.find("\r\n", callid_line + 2) - callid_line);
  EXPECT_EQ(without_callid.find("192.168.0.10"), std::string::npos);

  // The call list now knows the phone's channel.
  relay::CallEntry call;
  call.callid = key_of(kDoorCallid);
  ASSERT_EQ(calls.find_listnote(call), 1);
  EXPECT_EQ(call.channel, 2);

  advance_to(9);  // the phone's 180 Ringing
  EXPECT_EQ(table.set_invite_ack_bycallid(key_of(kDoorCallid)), 1);
  pass_at(10);
  pass_at(12);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_TRUE(table.records().empty());
  EXPECT_NE(log.text().find("Delete [2]00000012_1 auto invite cmd\n"), std::string::npos);
}

TEST_F(InviteTableTest, WithoutAPhoneTheDoorHearsBusyAfterTheHoldAndNotBefore) {
  hold(kDoor, kDoorCallid);
  auto actions = passes_until(70);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].first, 60);  // expiry 58 is not yet earlier than now at 58
  const InviteAction& busy = actions[0].second;
  EXPECT_EQ(busy.kind, InviteAction::Kind::answer_busy);
  ASSERT_EQ(busy.answers.size(), 1u);
  const std::string& text = busy.answers[0].text;
  EXPECT_EQ(text.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u);
  for (const char* line :
       {"CSeq: 1 INVITE\r\n", "Call-ID: 6f1c2a9e4b7d8c0e1f2a3b4c5d6e7f8091@192.168.0.10\r\n", "Allow: PRACK, INVITE"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(busy.answers[0].destination, kDoor);
  EXPECT_TRUE(table.records().empty());
}

// How a held INVITE ends once the phone is logged in, by what the phone answers.
TEST_F(InviteTableTest, PhoneAnswerDecidesBetweenDropAndBusy) {
  struct Case {
    const char* name;
    int64_t ack_at;  // when the phone's 180 or 48x marks the record (set_invite_ack_bycallid); -1 never
    InviteAction::Kind last;
    int64_t last_at;
    size_t writes;
  };
  const std::vector<Case> cases = {
      {"180 after the first write", 5, InviteAction::Kind::drop, 6, 1},
      {"48x after three writes", 9, InviteAction::Kind::drop, 10, 3},
      {"200 OK without 180 is no acknowledgement", -1, InviteAction::Kind::answer_busy, 60, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::InviteTable fresh(clock, calls, channels);
    int64_t start = now() / 2 * 2;
    channels.login(1, kUser);
    channels.attach_connection(relay::ConnKind::sip_cmd, 1, 5, "127.0.0.1");
    relay::CallEntry entry;
    entry.callid = key_of(kDoorCallid);
    entry.ip = kDoor;
    entry.channel = 1;
    calls.add_listnote(entry);
    relay::InviteRecord record{kUser, key_of(kDoorCallid), invite_from(kDoor, kDoorCallid), kDoor, 0, 0, 0};
    fresh.add_invite_cmd(record, kGateway, busy);

    std::vector<std::pair<int64_t, InviteAction>> seen;
    for (int64_t t = start + 2; t <= start + 70; t += 2) {
      if (c.ack_at > 0 && t - 2 < start + c.ack_at && start + c.ack_at < t) {
        advance_to(start + c.ack_at);
        fresh.set_invite_ack_bycallid(key_of(kDoorCallid));
      }
      advance_to(t);
      for (InviteAction& action : fresh.pass(now(), kGateway)) seen.emplace_back(t - start, std::move(action));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().second.kind, c.last);
    EXPECT_EQ(seen.back().first, c.last_at);
    EXPECT_EQ(seen.front().first, 4);  // armed at 2, written from 4
    EXPECT_EQ(seen.front().second.kind, InviteAction::Kind::write_invite);
    size_t writes = 0;
    for (const auto& [at, action] : seen) writes += action.kind == InviteAction::Kind::write_invite ? 1 : 0;
    EXPECT_EQ(writes, c.writes);
    EXPECT_TRUE(fresh.records().empty());
    channels.logout(1);
  }
}

TEST_F(InviteTableTest, CancelAnswersTwiceAndNoBusyFollows) {
  hold(kDoor, kDoorCallid);
  passes_until(10);
  std::vector<relay::LanAnswer> answers =
      table.cancel_held_invite(key_of(kDoorCallid), cancel_for(kDoorCallid), kDoor, kGateway);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  EXPECT_NE(answers[0].text.find("CSeq: 1 CANCEL\r\n"), std::string::npos);
  EXPECT_EQ(answers[1].text.rfind("SIP/2.0 487 Request terminated\r\n", 0), 0u);
  EXPECT_NE(answers[1].text.find("CSeq: 1 INVITE\r\n"), std::string::npos);
  EXPECT_TRUE(table.records().empty());
  EXPECT_TRUE(passes_until(80).empty());
}

TEST_F(InviteTableTest, SecondInviteForTheSameUserReplacesTheFirst) {
  hold(kDoor, kDoorCallid);
  passes_until(30);
  ASSERT_TRUE(busy.empty());
  hold(kSecondDoor, kSecondCallid);
  // The first door station hears 486 Busy Here at once, for its own call.
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].destination, kDoor);
  EXPECT_EQ(busy[0].text.rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u);
  EXPECT_NE(busy[0].text.find(std::string("Call-ID: ") + kDoorCallid), std::string::npos);
  std::vector<relay::InviteRecord> held = table.records();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].source, kSecondDoor);
  EXPECT_EQ(held[0].callid, key_of(kSecondCallid));
  EXPECT_EQ(held[0].expiry, 30 + relay::kInviteHoldSeconds);
  EXPECT_NE(held[0].message.find(kSecondCallid), std::string::npos);

  // The first call's CANCEL no longer finds a held INVITE; the second still gets its 486 at 90.
  EXPECT_EQ(table.delete_invite_cmd_bycallid(key_of(kDoorCallid)), 0);
  auto actions = passes_until(100);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].first, 90);
  ASSERT_EQ(actions[0].second.answers.size(), 1u);
  EXPECT_EQ(actions[0].second.answers[0].destination, kSecondDoor);
}

TEST_F(InviteTableTest, RecordsOfOtherUsersAreHeldSide) {
  hold(kDoor, kDoorCallid);
  relay::InviteRecord other{
      "00000034_2", key_of(kSecondCallid), invite_from(kSecondDoor, kSecondCallid), kSecondDoor, 0, 0, 0};
  ASSERT_EQ(table.add_invite_cmd(other, kGateway, busy), 0);
  EXPECT_EQ(table.records().size(), 2u);
  EXPECT_EQ(table.set_invite_ack_bycallid(key_of(kSecondCallid)), 1);
  EXPECT_EQ(table.set_invite_ack_bycallid("NOSUCHCALL"), 0);
  EXPECT_EQ(table.add_invite_cmd(relay::InviteRecord{}, kGateway, busy), -1);
  EXPECT_TRUE(busy.empty());
  EXPECT_EQ(table.delete_invite_cmd_bycallid(key_of(kDoorCallid)), 1);
  ASSERT_EQ(table.records().size(), 1u);
  EXPECT_EQ(table.records()[0].user, "00000034_2");
}

// Who hears 486 at once when a new INVITE takes the place of a held one.
TEST_F(InviteTableTest, ReplacedInviteIsAnsweredBusyUnlessThePhoneTookIt) {
  struct Case {
    const char* name;
    const char* second_callid;
    bool acknowledged;  // the phone answered 180 to the first call before the second came
    size_t answers;
  };
  const std::vector<Case> cases = {
      {"another call, not yet taken", kSecondCallid, false, 1},
      {"another call, the phone rings for the first", kSecondCallid, true, 0},
      {"the same call again", kDoorCallid, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay::InviteTable fresh(clock, calls, channels);
    std::vector<relay::LanAnswer> answers;
    relay::InviteRecord first{kUser, key_of(kDoorCallid), invite_from(kDoor, kDoorCallid), kDoor, 0, 0, 0};
    ASSERT_EQ(fresh.add_invite_cmd(first, kGateway, answers), 0);
    if (c.acknowledged) fresh.set_invite_ack_bycallid(key_of(kDoorCallid));
    relay::InviteRecord second{
        kUser, key_of(c.second_callid), invite_from(kSecondDoor, c.second_callid), kSecondDoor, 0, 0, 0};
    ASSERT_EQ(fresh.add_invite_cmd(second, kGateway, answers), 0);
    EXPECT_EQ(answers.size(), c.answers);
    ASSERT_EQ(fresh.records().size(), 1u);
    EXPECT_EQ(fresh.records()[0].source, kSecondDoor);
  }
}

// A host that calls ever new users fills its own share of the table and no more: each new INVITE beyond
// the share pushes out the one held longest from that host, whose caller hears 486 at once. INVITEs of
// other door stations stay held until the table itself is full.
TEST_F(InviteTableTest, TableAndEachDeviceShareAreCapped) {
  const auto user_of = [](size_t n) { return "F" + std::to_string(100000 + n) + "_1"; };
  const auto callid_of = [](size_t n) { return "FLOOD" + std::to_string(100000 + n) + "0123456789ABCDEFGHIJKLMNOP"; };
  const auto hold_from = [&](std::string_view source, size_t n) {
    relay::InviteRecord r{
        user_of(n), key_of(callid_of(n)), invite_from(source, callid_of(n)), std::string(source), 0, 0, 0};
    return table.add_invite_cmd(r, kGateway, busy);
  };
  hold(kSecondDoor, kSecondCallid);  // a real call from another door station, held first
  const size_t flood = 1000;
  for (size_t n = 0; n < flood; ++n) {
    if (n % 100 == 0) advance_to(now() + 1);  // later INVITEs are held later
    ASSERT_EQ(hold_from(kDoor, n), 0);
  }
  std::vector<relay::InviteRecord> held = table.records();
  EXPECT_EQ(held.size(), relay::kInvitePerSource + 1);
  EXPECT_EQ(busy.size(), flood - relay::kInvitePerSource);
  for (const relay::LanAnswer& answer : busy) EXPECT_EQ(answer.destination, kDoor);
  // The newest INVITEs of the flooding host are the ones held; the other door station's call is still there.
  EXPECT_EQ(held.back().user, user_of(flood - 1));
  EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const auto& r) { return r.user == kUser; }), 1);

  // Many hosts together: the table holds at most its cap, giving way by age.
  busy.clear();
  for (size_t n = 0; n < 200; ++n) {
    if (n % 50 == 0) advance_to(now() + 1);
    ASSERT_EQ(hold_from("10.1.0." + std::to_string(n % 100 + 1), flood + n), 0);
  }
  EXPECT_EQ(table.records().size(), relay::kInviteTableMax);
  EXPECT_EQ(busy.size(), relay::kInvitePerSource + 1 + 200 - relay::kInviteTableMax);
  EXPECT_NE(log.text().find("INVITE table full: the held call to"), std::string::npos);
}

// Writes by the re-send thread's object, as the seconds at which they happened.
struct Deliveries {
  explicit Deliveries(InviteTableTest& t) : test(t) {
    relay::InviteResenderHooks hooks;
    hooks.write_frame = [this](int, std::span<const uint8_t> frame) {
      at.push_back(test.now());
      return static_cast<int>(frame.size());
    };
    hooks.send_lan = [](const relay::LanAnswer& answer) { ADD_FAILURE() << "unexpected " << answer.log_line; };
    hooks.gateway = [] { return std::string(kGateway); };
    resender = std::make_unique<relay::InviteResender>(t.table, t.channels, t.clock, hooks);
  }
  void pass_at(int64_t t) {
    test.advance_to(t);
    resender->run_once();
  }
  InviteTableTest& test;
  std::vector<int64_t> at;
  std::unique_ptr<relay::InviteResender> resender;
};

// A phone ready when the INVITE comes (logged in, SIP-command connection open, a heartbeat heard on it)
// gets the INVITE at once, with no pass in between; the passes send it again every 2 s until its 180.
TEST_F(InviteTableTest, ReadyPhoneGetsTheInviteAtOnceThenEveryTwoSeconds) {
  Deliveries sent(*this);
  channels.login(2, kUser);
  channels.attach_connection(relay::ConnKind::sip_cmd, 2, 17, "127.0.0.1");
  ASSERT_EQ(channels.heartbeat(2, true), 1);
  advance_to(1);
  hold(kDoor, kDoorCallid);
  EXPECT_TRUE(sent.resender->deliver_held(kUser));
  EXPECT_EQ(sent.at, (std::vector<int64_t>{1}));
  relay::CallEntry call;
  call.callid = key_of(kDoorCallid);
  ASSERT_EQ(calls.find_listnote(call), 1);
  EXPECT_EQ(call.channel, 2);

  for (int64_t t = 2; t <= 8; t += 2) sent.pass_at(t);
  EXPECT_EQ(sent.at, (std::vector<int64_t>{1, 4, 6, 8}));  // not again at 2, within 2 s of the first
  advance_to(9);
  EXPECT_EQ(table.set_invite_ack_bycallid(key_of(kDoorCallid)), 1);
  EXPECT_FALSE(sent.resender->deliver_held(kUser));  // taken: never sent again
  sent.pass_at(10);
  sent.pass_at(12);
  EXPECT_EQ(sent.at.size(), 4u);
  EXPECT_TRUE(table.records().empty());
  EXPECT_NE(log.text().find("[2]00000012_1 is ready: INVITE sent now\n"), std::string::npos);
}

// A phone that logs in after the INVITE: its open SIP-command connection alone is not enough; its first
// heartbeat on it is, and the INVITE goes out then rather than at the passes.
TEST_F(InviteTableTest, HeldInviteGoesOutOnThePhonesFirstHeartbeat) {
  Deliveries sent(*this);
  hold(kDoor, kDoorCallid);
  EXPECT_FALSE(sent.resender->deliver_held(kUser));  // nobody logged in
  sent.pass_at(2);
  advance_to(3);
  channels.login(2, kUser);
  channels.attach_connection(relay::ConnKind::sip_cmd, 2, 17, "127.0.0.1");
  EXPECT_FALSE(sent.resender->deliver_held(kUser));  // connected, but nothing heard yet
  sent.pass_at(4);                                   // the pass only arms the record
  EXPECT_TRUE(sent.at.empty());
  advance_to(5);
  EXPECT_EQ(channels.heartbeat(2, false), 0);  // not answered: no connection to answer on
  ASSERT_EQ(channels.heartbeat(2, true), 1);
  EXPECT_TRUE(sent.resender->deliver_held(kUser));
  EXPECT_EQ(sent.at, (std::vector<int64_t>{5}));
  sent.pass_at(6);
  sent.pass_at(8);
  sent.pass_at(10);
  EXPECT_EQ(sent.at, (std::vector<int64_t>{5, 8, 10}));
}

TEST(SendInviteFrame, AttemptsByConnectionAndWriteResult) {
  struct Case {
    const char* name;
    bool connected;
    int write_result;  // -1 fails, 0 means the whole frame
    int result;
    int writes;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"written", true, 0, 0, 1, "P2P data send ok"},
      {"no connection ends quietly", false, 0, 0, 0, "P2P data send ok"},
      {"four failed writes", true, -1, -1, 4, "P2P data resemd[4]\nP2P data send err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture log;
    base::FakeClock clock;
    relay::ChannelTable channels(clock);
    if (c.connected) channels.attach_connection(relay::ConnKind::sip_cmd, 3, 8, "127.0.0.1");
    int writes = 0;
    relay::FrameWriter write = [&](int, std::span<const uint8_t> frame) {
      ++writes;
      return c.write_result < 0 ? -1 : static_cast<int>(frame.size());
    };
    EXPECT_EQ(relay::send_invite_frame(channels, 3, "INVITE sip:x SIP/2.0\r\n\r\n", write, clock), c.result);
    EXPECT_EQ(writes, c.writes);
    EXPECT_NE(log.text().find(c.log), std::string::npos);
  }
}

TEST(InviteResender, StartsAndStopsPromptly) {
  testutil::LogCapture log;
  base::FakeClock clock;
  relay::CallList calls(clock);
  relay::ChannelTable channels(clock);
  relay::InviteTable table(clock, calls, channels);
  relay::InviteResender resender(table, channels, clock, relay::InviteResenderHooks{});
  resender.start();
  resender.stop();
  resender.stop();
  EXPECT_NE(log.text().find("Start Thread thread_check_invite_cmdQ"), std::string::npos);
}

}  // namespace
