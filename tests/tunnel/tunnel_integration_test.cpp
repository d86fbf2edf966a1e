// The tunnel integration over the tunnel server and an in-memory transport, with a real community
// database: phone logins, channel binding, watchdog notices and logout, teardown, call audio.
#include "tunnel/tunnel_integration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../data/db_fixture.h"
#include "data/community_ops.h"
#include "fake_transport.h"

namespace tunnel {
namespace {

using datatest::exec_sql;
using tunneltest::FakeTransport;

// The same key goes into TunnelAccounts and into every mqttTeaEncrypt call below, so each password
// the test encrypts matches what the integration was built with.
const crypto::TeaKey kTea = {{0x01234567, 0x89ABCDEF, 0x0F1E2D3C, 0x4B5A6978}, 0x9E3779B9};
// Built-in account passwords: LoginDecisions expects them to be accepted without a database lookup
// and checks that neither one reaches the log.
const std::string kServicePassword = "svc-Pa55";
const std::string kRegisterPassword = "reg-Pa55";

// Builds the open request's auth data: 64 zero bytes with the user name copied to the front, then
// the password after the 64th byte and a closing NUL. For example, "00010101_1" fills bytes 0..9,
// bytes 10..63 stay zero, and the password starts at byte 64. The user name must fit in the 64
// bytes it is copied into.
Bytes auth_data(const std::string& user, const std::string& password) {
  Bytes auth(64, 0);
  std::copy(user.begin(), user.end(), auth.begin());
  auth.insert(auth.end(), password.begin(), password.end());
  auth.push_back(0);
  return auth;
}

// Records each audio packet the integration delivers, with its session ID. The mutex is there
// because the test polls got while a delivery may still be coming in.
class AudioSink : public relay::PhoneAudioSink {
 public:
  void on_session_audio(int sid, std::span<const uint8_t> packet) override {
    std::lock_guard lock(mutex);
    got.emplace_back(sid, Bytes(packet.begin(), packet.end()));
  }
  std::mutex mutex;
  std::vector<std::pair<int, Bytes>> got;
};

// SetUp seeds the password table, captures the log, starts the integration and waits for its
// login, so every TEST_F starts with a gateway that is already logged in.
class TunnelIntegrationTest : public datatest::DbTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.open(), 0);
    // Household 00010101: phones 1 and 2; household 00020202: phone 1; household 00030303 has no password
    // (one row without a time stamp, one with).
    exec_sql(file(),
             "INSERT INTO system_user (CID, ID, SubID, Password, TimeStamp) VALUES "
             "('C1', '00010101', 1, 'secret', '20/06/24 16:00:24.123'),"
             "('C1', '00010101', 2, 'secret', '20/06/24 16:00:24.123'),"
             "('C1', '00020202', 1, 'other', '20/06/24 16:00:24.123'),"
             "('C1', '00030303', 1, '', NULL),"
             "('C1', '00030303', 2, NULL, '20/06/24 16:00:24.123');");
    // All log text is gathered in log, under log_mutex, so that tests can search for the lines the
    // integration writes from its own threads.
    base::set_log_sink([this](base::LogStream, std::string_view text) {
      std::lock_guard lock(log_mutex);
      log.append(text);
    });
    // Polls for up to 500 × 10 ms = 5 s before the ASSERT decides.
    ASSERT_EQ(integration.p2p_init([] { return std::string("GATEWAYUID0001"); }), 0);
    for (int i = 0; i < 500 && !integration.logged_in(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(integration.logged_in());
  }
  // The integration is stopped before the sink is cleared, so lines it logs while stopping still
  // land in log.
  void TearDown() override {
    integration.stop();
    base::set_log_sink(nullptr);
  }

  // A phone session presenting this login; the open reply (nullopt when none came).
  std::pair<int, std::optional<OpenReply>> phone_login(const std::string& user, const std::string& password) {
    // Opens a session as the phone, sends the open request and reads one message; when no message
    // comes back, the reply is nullopt.
    const int sid = transport.connect_phone();
    transport.phone_send(sid, encode_open_request(kTunnelVersion, auth_data(user, password)));
    auto m = transport.phone_read(sid);
    if (!m) return {sid, std::nullopt};
    return {sid, parse_open_reply(tunnel_message(m->type, m->index, m->payload))};
  }

  int logged_in_phone(const std::string& user = "00010101_1") {
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function; a refused login
    // still returns its SID.
    auto [sid, reply] = phone_login(user, crypto::mqttTeaEncrypt("secret208518", kTea));
    EXPECT_TRUE(reply && reply->accepted);
    return sid;
  }

  // Returns a copy taken under the lock, so callers can search it while logging goes on.
  std::string log_text() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  FakeTransport transport;
  TunnelServer server{transport, base::system_clock(), TunnelServerOptions{10, false, nullptr}};
  // clock is the base fixture's clock; tests move it forward with advance_ms to drive deadlines
  // and password expiry.
  relay::ChannelTable channels{clock};
  cloud::CallLoginPassword lpasswd;
  // Counts calls to the password lookup below; LoginDecisions compares it before and after each
  // login to tell whether the database was asked.
  std::atomic<int> lookups{0};
  std::vector<std::string> internal_cmds;
  std::mutex internal_cmds_mutex;  // two teardowns at once send theirs from two threads
  std::vector<int> camera_offs;
  int rtsp_stat = 0;
  bool camera_running = false;
  // Declared after server, channels, lpasswd and the hook state, so all of them are built before
  // the integration and destroyed after it.
  TunnelIntegration integration{server,
                                channels,
                                clock,
                                TunnelAccounts{kServicePassword, kRegisterPassword, kTea},
                                [this](const std::string& id, const std::string& subid, std::string& expected) {
                                  // Each database lookup is counted, then the stored password for
                                  // community C1 is fetched into expected.
                                  ++lookups;
                                  return data::community_op_getloginpasswd(db, "C1", id, subid, expected);
                                },
                                &lpasswd,
                                TunnelHooks{nullptr,
                                            [this](const std::string& cmd) {
                                              // Records each internal command, so
                                              // TwoTeardownsOfOneChannelAtOnceRunItOnce can count
                                              // the DelRtsp commands.
                                              std::lock_guard lock(internal_cmds_mutex);
                                              internal_cmds.push_back(cmd);
                                            },
                                            [this](int) { return rtsp_stat; }, [this] { return camera_running; },
                                            [this](int sid) { camera_offs.push_back(sid); }, nullptr}};
  std::mutex log_mutex;
  std::string log;
};

// The gateway logs in once, with the UID that p2p_init's function returns, and no channel is
// active yet.
TEST_F(TunnelIntegrationTest, StartUpLogsInAtOnceAndClearsTheTable) {
  EXPECT_EQ(transport.logins(), std::vector<std::string>{"GATEWAYUID0001"});
  EXPECT_EQ(integration.active_channel(), -1);
  EXPECT_NE(log_text().find("PeerTunnelServer_Start Success, I can connected by Internet."), std::string::npos);
}

// Each case logs in one phone and checks the verdict and whether the database was consulted. An
// accepted phone is bound to its channel entry with three channels on, then disconnected, so every
// case ends with its session closed.
TEST_F(TunnelIntegrationTest, LoginDecisions) {
  const std::string household = crypto::mqttTeaEncrypt("secret208518", kTea);
  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool accepted;
    bool asks_database;
  };
  const std::vector<Case> cases = {
      {"household password", "00010101_1", household, true, true},
      {"wrong household password", "00010101_2", crypto::mqttTeaEncrypt("secret000000", kTea), false, true},
      {"another household's password", "00020202_1", household, false, true},
      {"unknown phone", "00010101_7", household, false, true},
      {"household without a password, no time stamp", "00030303_1", crypto::mqttTeaEncrypt("000000", kTea), false,
       true},
      {"household without a password, its time stamp code", "00030303_2", crypto::mqttTeaEncrypt("208518", kTea), false,
       true},
      {"password not Base64", "00010101_2", "%%%%", false, true},
      {"service password, any user", "installer", kServicePassword, true, false},
      {"register user", "RegisterUser", kRegisterPassword, true, false},
      {"register password for another user", "somebody", kRegisterPassword, false, false},
      {"SubID not a digit", "00010101_X", household, false, false},
      {"user name too short", "00010101", household, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = lookups;
    auto [sid, reply] = phone_login(c.user, c.password);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->accepted, c.accepted);
    // A malformed user name and the built-in accounts are decided without a lookup; every other
    // case asks the database.
    EXPECT_EQ(lookups > before, c.asks_database);
    if (c.accepted) {
      EXPECT_EQ(channels.entry(sid).devid, c.user);
      EXPECT_EQ(channels.entry(sid).online, 1);
      EXPECT_EQ(server.high_mark(sid), 5120000u);
      EXPECT_TRUE(transport.channel_is_on(sid, kWatchdogChannel));
      EXPECT_TRUE(transport.channel_is_on(sid, kAudioChannel));
      EXPECT_TRUE(transport.channel_is_on(sid, kVideoChannel));
      // Closes the accepted session, so the wait_closed check below holds for accepted and refused
      // cases alike.
      integration.TunnelServer_Disconnect(sid);
    } else {
      EXPECT_EQ(reply->result, -1);
      EXPECT_EQ(channels.entry(sid).devid, "");
    }
    EXPECT_TRUE(transport.wait_closed(sid));
  }
  // No password, expected or given, reaches the log.
  const std::string text = log_text();
  // Both the encrypted and the plain household password are searched for, along with the two
  // built-in passwords.
  for (const std::string& secret : {household, std::string("secret208518"), kServicePassword, kRegisterPassword}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(TunnelIntegrationTest, EmptyAccountSettingsDisableTheBuiltInAccounts) {
  TunnelServer other_server{transport, base::system_clock(), TunnelServerOptions{10, false, nullptr}};
  // Only the second integration, with empty built-in passwords and a lookup that always fails, is
  // left running on the shared transport.
  integration.stop();
  relay::ChannelTable other_channels{clock};
  TunnelIntegration disabled{other_server,
                             other_channels,
                             clock,
                             TunnelAccounts{"", "", kTea},
                             [](const std::string&, const std::string&, std::string&) { return -1; },
                             nullptr};
  ASSERT_EQ(disabled.p2p_init([] { return std::string("GATEWAYUID0001"); }), 0);
  for (int i = 0; i < 500 && !disabled.logged_in(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const char* user : {"installer", "RegisterUser"}) {
    // Even an empty password, which equals the empty configured ones, is refused for the built-in
    // names.
    auto [sid, reply] = phone_login(user, "");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->accepted) << user;
    EXPECT_TRUE(transport.wait_closed(sid));
  }
  disabled.stop();
}

TEST_F(TunnelIntegrationTest, EmptyUidIsNotSentToTheP2pLayer) {
  // The P2P layer refuses every UID after three invalid ones: attempts with an empty UID must not reach it.
  integration.stop();
  TunnelServer other_server{transport, base::system_clock(), TunnelServerOptions{10, false, nullptr}};
  relay::ChannelTable other_channels{clock};
  TunnelIntegration no_uid{other_server,
                           other_channels,
                           clock,
                           TunnelAccounts{"", "", kTea},
                           [](const std::string&, const std::string&, std::string&) { return -1; },
                           nullptr};
  // An unchanged login count shows that p2p_init never passed the empty UID on; the error line
  // proves that it did try.
  const size_t logins_before = transport.logins().size();
  ASSERT_EQ(no_uid.p2p_init([] { return std::string(); }), 0);
  // Waits for up to 5 s for the start error to be logged.
  for (int i = 0; i < 500 && log_text().find("PeerTunnelServer_Start error[-10]!") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(log_text().find("PeerTunnelServer_Start error[-10]!"), std::string::npos);
  EXPECT_EQ(transport.logins().size(), logins_before);
  EXPECT_FALSE(no_uid.logged_in());
  no_uid.stop();
}

TEST_F(TunnelIntegrationTest, SessionWithoutAuthDataIsRefusedWith777) {
  const int sid = transport.connect_phone();
  // Sent directly rather than through phone_login, because auth_data would never yield empty auth
  // data: even for empty strings it gives 65 bytes.
  transport.phone_send(sid, encode_open_request(kTunnelVersion, {}));
  auto m = transport.phone_read(sid);
  ASSERT_TRUE(m);
  const auto reply = parse_open_reply(tunnel_message(m->type, m->index, m->payload));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->accepted);
  EXPECT_EQ(reply->result, kSessionInfoNoAuth);
}

TEST_F(TunnelIntegrationTest, OneTimePasswordServesItsResidentUntilItExpires) {
  // The one-time password is stored under the household ID alone, valid until 90 s from now, so
  // any SubID of 00010101 may use it.
  lpasswd.store("00010101", "call7788", clock.wall_seconds() + 90);
  const std::string otp = crypto::mqttTeaEncrypt("call7788", kTea);
  auto [sid, reply] = phone_login("00010101_2", otp);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->accepted);
  EXPECT_EQ(channels.entry(sid).devid, "00010101_2");
  EXPECT_NE(log_text().find("call-out login ID[00010101] SubID[2]"), std::string::npos);

  auto [other_sid, other] = phone_login("00020202_1", otp);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->accepted);  // another resident

  // This brings wall time to exactly the stored expiry (now + 90 s), so the login below tests the
  // boundary itself.
  clock.advance_ms(90'000);
  auto [sid2, at_expiry] = phone_login("00010101_1", otp);
  ASSERT_TRUE(at_expiry);
  EXPECT_TRUE(at_expiry->accepted);  // valid up to and including its time stamp
  clock.advance_ms(1'000);
  auto [sid3, late] = phone_login("00010101_1", otp);
  ASSERT_TRUE(late);
  EXPECT_FALSE(late->accepted);
  (void)other_sid;
  (void)sid2;
  (void)sid3;
}

TEST_F(TunnelIntegrationTest, TwoResidentsCalledAtOnceLogInWithTheirOwnOneTimePasswords) {
  // The calls are stored 5 s apart, each with its own 90 s, so both passwords are valid at the
  // same time.
  lpasswd.store("00010101", "call-of-0101", clock.wall_seconds() + 90);
  clock.advance_ms(5'000);
  lpasswd.store("00020202", "call-of-0202", clock.wall_seconds() + 90);  // the second call comes 5 s later
  const struct {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {"00010101_2", "call-of-0101", true},
      {"00020202_1", "call-of-0202", true},
      {"00020202_1", "call-of-0101", false},  // each password serves its own resident only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password);
    auto [sid, reply] = phone_login(c.user, crypto::mqttTeaEncrypt(c.password, kTea));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->accepted, c.accepted);
    (void)sid;
  }
}

// Each tick is 2 s: checkWatchDog runs first, then NoticeID adds one notice while the phone is
// still logged in. Trace: notices go out at ticks 0..8 (0..16 s), and at tick 9 (18 s)
// checkWatchDog clears the entry. The loop stops at tick 12 at the latest.
TEST_F(TunnelIntegrationTest, SilentPhoneGetsNoticesEveryTwoSecondsAndIsLoggedOutAfter16To18) {
  const int sid = logged_in_phone();
  const int64_t login_ms = clock.monotonic_ms();
  // active_channel() is assigned through its reference, so the phone counts as in a call and its
  // logout must also stop the camera relay.
  integration.active_channel() = sid;
  camera_running = true;
  int64_t logout_after_ms = -1;
  size_t notices = 0;
  for (int tick = 0; tick <= 12 && logout_after_ms < 0; ++tick) {
    integration.checkWatchDog();  // the INVITE thread
    if (channels.entry(sid).devid.empty()) {
      logout_after_ms = clock.monotonic_ms() - login_ms;
      break;
    }
    integration.NoticeID();  // the timer thread
    const auto sent = transport.written(sid, kWatchdogChannel);
    ASSERT_EQ(sent.size(), notices + 1) << "tick " << tick;
    EXPECT_EQ(std::string(sent.back().begin(), sent.back().end()), "[" + std::to_string(sid) + "]00010101_1");
    notices = sent.size();
    clock.advance_ms(2000);
  }
  EXPECT_GE(logout_after_ms, 16'000);
  EXPECT_LE(logout_after_ms, 18'000);
  EXPECT_EQ(notices, 9u);                         // at 0, 2, ..., 16 s
  EXPECT_EQ(camera_offs, std::vector<int>{sid});  // the call's camera relay stopped first
  EXPECT_EQ(integration.active_channel(), -1);
  EXPECT_FALSE(transport.channel_is_on(sid, kWatchdogChannel));
  EXPECT_TRUE(transport.wait_closed(sid));
  EXPECT_NE(log_text().find("Logout channel [" + std::to_string(sid) + "] device id : [00010101_1]"),
            std::string::npos);
}

// After the first notice, a heartbeat comes every 2 s for 15 rounds (30 s, well past the 16 s a
// silent phone lasts); no further notice is sent and the phone stays logged in.
TEST_F(TunnelIntegrationTest, HeartbeatEndsTheNoticesAndKeepsThePhone) {
  const int sid = logged_in_phone();
  integration.NoticeID();
  EXPECT_EQ(transport.written(sid, kWatchdogChannel).size(), 1u);
  for (int i = 0; i < 15; ++i) {
    channels.heartbeat(sid, true);
    clock.advance_ms(2000);
    integration.checkWatchDog();
    integration.NoticeID();
  }
  EXPECT_EQ(transport.written(sid, kWatchdogChannel).size(), 1u);
  EXPECT_EQ(channels.entry(sid).devid, "00010101_1");
}

TEST_F(TunnelIntegrationTest, SessionEndedByThePhoneIsTornDownAndItsNextLoginStartsAfresh) {
  const int sid = logged_in_phone();
  clock.advance_ms(6000);
  // The phone aborts the tunnel's channel and leaves its session open: the session's end is reported
  // like a loss, so the entry does not stay logged in (after a call nothing else would log it out).
  transport.phone_aborts_channel(sid);
  // Waits for up to 5 s, since the teardown runs on the integration's own threads.
  for (int i = 0; i < 500 && !channels.entry(sid).devid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(channels.entry(sid).devid.empty());
  EXPECT_TRUE(transport.wait_closed(sid));
  for (int i = 0; i < 500 && transport.closes(sid) < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the session thread's last pause
  const int again = logged_in_phone();
  // The freed SID is handed out again, and its alive deadline is fresh: the current second plus
  // 16, not one left over from before the 6 s pause.
  EXPECT_EQ(again, sid);
  EXPECT_EQ(channels.entry(sid).alive_deadline, clock.monotonic_ms() / 1000 + 16);
}

TEST_F(TunnelIntegrationTest, TwoTeardownsOfOneChannelAtOnceRunItOnce) {
  const int sid = logged_in_phone();
  // With the RTSP status hook reporting 4, each teardown call sends a DelRtsp command.
  rtsp_stat = 4;
  const int offs_before = transport.channel_offs();
  std::thread status_thread([&] { integration.TunnelServer_Disconnect(sid); });
  std::thread invite_thread([&] { integration.TunnelServer_Disconnect(sid); });
  status_thread.join();
  invite_thread.join();
  // Three channel-offs in total, one for each of the watchdog, audio and video channels turned on
  // at login, even though two teardowns ran.
  EXPECT_EQ(transport.channel_offs() - offs_before, 3);
  EXPECT_EQ(channels.entry(sid).devid, "");
  EXPECT_EQ(channels.entry(sid).online, 0);
  ASSERT_EQ(internal_cmds.size(), 2u);  // the RTSP step runs for each call
  EXPECT_EQ(internal_cmds[0], "{\"action\":\"DelRtsp\",\"data\":{\"sid\":\"" + std::to_string(sid) + "\"}}");
}

TEST_F(TunnelIntegrationTest, LostSessionTearsTheChannelDown) {
  const int sid = logged_in_phone();
  // The transport reports the session as lost; the integration must clear the entry on its own and
  // log the disconnect code.
  transport.lose_session(sid);
  for (int i = 0; i < 500 && !channels.entry(sid).devid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(channels.entry(sid).devid, "");
  EXPECT_NE(log_text().find("TUNNEL_ER_DISCONNECTED"), std::string::npos);
}

TEST_F(TunnelIntegrationTest, CallAudioTravelsOnChannelTwo) {
  const int sid = logged_in_phone();
  AudioSink sink;
  integration.set_audio_sink(&sink);
  const Bytes rtp = {0x80, 0x00, 0x01, 0x02};
  // Returns the byte count written, here 4; SID 7 has no session, so the write fails with a
  // negative result.
  EXPECT_EQ(integration.write_session_audio(sid, rtp), 4);
  ASSERT_EQ(transport.written(sid, kAudioChannel).size(), 1u);
  EXPECT_EQ(transport.written(sid, kAudioChannel)[0], rtp);
  EXPECT_LT(integration.write_session_audio(7, rtp), 0);  // no session there

  // Audio from the phone arrives asynchronously, so the test polls the sink for up to 5 s under
  // its lock.
  transport.phone_packet(sid, kAudioChannel, {0x80, 0x08, 0x00, 0x09});
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(sink.mutex);
      if (!sink.got.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The sink is unset before its contents are checked, so no delivery arrives during the asserts
  // and none reaches the sink after it goes out of scope.
  integration.set_audio_sink(nullptr);
  std::lock_guard lock(sink.mutex);
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(sink.got[0].first, sid);
  EXPECT_EQ(sink.got[0].second, (Bytes{0x80, 0x08, 0x00, 0x09}));
}

// Each case pairs a SID and a port with phone_may_open_port's expected verdict; a port allowed for
// one SID is refused for another, and SID -1 is refused.
TEST(PhonePorts, APhoneMayOpenOnlyItsOwnChannelsPorts) {
  const struct {
    int sid;
    uint16_t port;
    bool allowed;
  } cases[] = {
      {0, 55040, true},
      {0, 55048, true},
      {0, 55052, true},
      {0, 54784, true},  // its own channel
      {3, 55043, true},
      {3, 55051, true},
      {3, 55055, true},
      {3, 54787, true},
      {3, 55040, false},
      {3, 55045, false},
      {3, 55048, false},
      {3, 55060, false},
      {3, 54784, false},
      {7, 55063, true},
      {7, 55062, false},
      // the board's other services and ports next to the channels'
      {3, 8008, false},
      {3, 5134, false},
      {3, 80, false},
      {3, 61696, false},
      {3, 20001, false},
      {3, 55064, false},
      {3, 55039, false},
      {3, 54792, false},
      {3, 0, false},
      {-1, 55040, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(phone_may_open_port(c.sid, c.port), c.allowed) << "sid " << c.sid << " port " << c.port;
  }
}

// Trace: the attempt at 0 s returns -1 and waits 15 s; at 15 s -5 waits 20 s; at 35 s -41 waits 15
// s; at 50 s 0 ends the loop with 0. Only the first report is marked first. The sleep function
// would end the loop once 1000 s have passed.
TEST(TunnelLoginLoop, RetriesEvery15SecondsAnd20AfterAnUnexpectedError) {
  const std::vector<int> results = {-1, -5, -41, 0};
  size_t next = 0;
  int now_s = 0;
  std::vector<int> attempts;
  std::vector<bool> firsts;
  const int rc = run_login_loop(
      [&] {
        attempts.push_back(now_s);
        return results[next++];
      },
      [&](int, bool first) { firsts.push_back(first); },
      [&](int seconds) {
        now_s += seconds;
        return now_s < 1000;
      });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(attempts, (std::vector<int>{0, 15, 35, 50}));
  EXPECT_EQ(firsts, (std::vector<bool>{true, false, false, false}));
}

}  // namespace
}  // namespace tunnel
