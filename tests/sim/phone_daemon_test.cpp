// The gateway's main job against the built daemon in a lab directory: SIPp as the door station calls a
// registered household, the call push reaches sim/push-relay, sim/phone logs in through sim/p2p-service
// and the tunnel and takes the call, and RTP flows both ways until a BYE. Each test runs in a network
// namespace of its own (root only), so the daemon's fixed ports never meet another test's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "sim/call_lab.h"

namespace {

using namespace std::chrono_literals;
using testutil::CallLab;
using testutil::Child;
using testutil::DoorMedia;
using testutil::wait_until;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testutil::count_of;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class DaemonCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { namespace_ready_ = testutil::enter_call_namespace(); }

  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    lab_ = std::make_unique<CallLab>();
    const std::string failure = lab_->start();
    ASSERT_EQ(failure, "");
  }

  void TearDown() override { lab_.reset(); }

  // An online phone: logged in with the household password, its heartbeat answered.
  std::unique_ptr<Child> online_phone(const std::vector<std::string>& flags) {
    std::vector<std::string> args = lab_->phone_args(false);
    args.insert(args.end(), flags.begin(), flags.end());
    auto phone = std::make_unique<Child>(args);
    EXPECT_TRUE(phone->read_until("heartbeat answered", 30s)) << phone->output();
    return phone;
  }

  static bool namespace_ready_;
  std::unique_ptr<CallLab> lab_;
};

bool DaemonCallTest::namespace_ready_ = false;

TEST_F(DaemonCallTest, PhoneLogsInWithItsHouseholdPasswordOnly) {
  struct Case {
    const char* password;
    int exit_status;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {testutil::kLabHouseholdPassword,
       0,
       {"logged in as 00000012_1 with the household password", "channel 0", "heartbeat answered:"}},
      {"secret000000", 1, {"login refused (result -1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    std::vector<std::string> args = lab_->phone_args(false);
    args[args.size() - 3] = c.password;  // the value after --password
    args.insert(args.end(), {"--wait-seconds", "3"});
    const host::RunResult r = host::run_program(args);
    std::printf("%s", r.output.c_str());
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    std::this_thread::sleep_for(3s);  // the gateway closes the PSL session 2 s after its end
  }
  EXPECT_TRUE(lab_->daemon_running());
}

// One door-station call on channel 0, the phone offline (it logs in with the push's one-time password once
// the push arrives) or already online; the door station or the phone hangs up after 5 s of RTP.
TEST_F(DaemonCallTest, DoorStationCallIsAnsweredByThePhoneWithRtpBothWays) {
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  struct Case {
    const char* name;
    bool phone_online;
    const char* scenario;
    std::vector<std::string> phone_flags;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"offline phone, woken by the push; the phone hangs up",
       false,
       "phone_hangs_up.xml",
       {"--hangup", "--talk-seconds", "5"},
       {"logged in as 00000012_1 with the one-time call password", "BYE sent: BYE sip:door1@",
        "200 OK received for the BYE"}},
      {"phone already online; the door station hangs up",
       true,
       "door_hangs_up.xml",
       {},
       {"logged in as 00000012_1 with the household password", "BYE received: BYE sip:00000012_1@",
        "200 OK sent for the BYE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls_before = lab_->log_count("del [sid:0] P2PAudio PSL channel");
    std::vector<std::string> phone_flags = {"--answer", "--wait-seconds", "40"};
    phone_flags.insert(phone_flags.end(), c.phone_flags.begin(), c.phone_flags.end());
    std::unique_ptr<Child> phone;
    if (c.phone_online) phone = online_phone(phone_flags);

    const std::string sipp_log = std::string("sipp-") + c.scenario + ".log";
    std::unique_ptr<Child> door_station = lab_->door_station_call(c.scenario, sipp_log);
    const auto call_start = std::chrono::steady_clock::now();
    if (!c.phone_online) {
      // The held call wakes the resident: a call push with a one-time password for the household.
      ASSERT_TRUE(wait_until([&] { return contains(lab_->pushes(), "CommunityCall"); }, 15s)) << lab_->log();
      const std::string push = lab_->pushes();
      EXPECT_TRUE(contains(push, "\"CalleeID\":\"00000012\"")) << push;
      EXPECT_TRUE(contains(push, "fcm-token-12-1")) << push;
      std::vector<std::string> args = lab_->phone_args(true);
      args.insert(args.end(), phone_flags.begin(), phone_flags.end());
      phone = std::make_unique<Child>(args);
      ASSERT_TRUE(phone->read_until("tunnel connections opened", 30s)) << phone->output();
    }
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(phone->read_until("INVITE received", 15s)) << phone->output();
    std::printf("INVITE reached the phone %.1f s after its connections opened (%.1f s after the door's INVITE)\n",
                seconds_since(connected), seconds_since(call_start));
    ASSERT_TRUE(phone->read_until("200 OK sent", 10s)) << phone->output();

    DoorMedia door;
    ASSERT_TRUE(door.ready());
    door.talk(5s);
    EXPECT_EQ(door_station->wait(20s), 0) << lab_->lab_file(sipp_log);
    EXPECT_EQ(phone->wait(20s), 0);
    phone->read_rest(1s);
    const std::string& transcript = phone->output();
    std::printf("%s", transcript.c_str());

    for (const char* line : {"180 Ringing sent", "200 OK sent (audio 7078, video 9078)", "video feedback sent"}) {
      EXPECT_TRUE(contains(transcript, line)) << line << "\n" << transcript;
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(transcript, line)) << line << "\n" << transcript;
    EXPECT_GT(count_of(transcript, "audio sent"), 100) << transcript;
    EXPECT_GT(count_of(transcript, "audio received"), 100) << transcript;
    EXPECT_GT(count_of(transcript, "video received"), 50) << transcript;
    EXPECT_GT(door.audio_received, 100) << "the phone's audio did not reach the door station";
    // The relay of channel 0 stopped with the call.
    EXPECT_TRUE(wait_until([&] { return lab_->log_count("del [sid:0] P2PAudio PSL channel") > calls_before; }, 10s));
    std::this_thread::sleep_for(3s);  // the gateway closes the PSL session 2 s after its end
  }
  EXPECT_TRUE(lab_->daemon_running());
}

TEST_F(DaemonCallTest, PhoneCallsALanDeviceWithRtpBothWays) {
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  std::unique_ptr<Child> device = lab_->lan_device("device_answers.xml", "sipp-device.log");
  std::unique_ptr<Child> phone = online_phone(
      {"--call", testutil::kDoorStationAddress, "--hangup", "--talk-seconds", "3", "--wait-seconds", "30"});
  ASSERT_TRUE(phone->read_until("200 OK received; ACK sent", 10s)) << phone->output();
  DoorMedia door;
  ASSERT_TRUE(door.ready());
  door.talk(3s);
  EXPECT_EQ(device->wait(20s), 0) << lab_->lab_file("sipp-device.log");
  EXPECT_EQ(phone->wait(20s), 0);
  phone->read_rest(1s);
  const std::string& transcript = phone->output();
  std::printf("%s", transcript.c_str());
  for (const char* line : {"INVITE sent: INVITE sip:010077000002@127.0.0.2:5061", "SIP/2.0 180 Ringing received",
                           "BYE sent: BYE sip:010077000002@", "200 OK received for the BYE"}) {
    EXPECT_TRUE(contains(transcript, line)) << line << "\n" << transcript;
  }
  EXPECT_GT(count_of(transcript, "audio received"), 50) << transcript;
  EXPECT_GT(door.audio_received, 50) << "the phone's audio did not reach the device";
}

// Phones of two other households misbehave on their command connections, one never reading it and one
// flooding it with heartbeats, while the door station calls household 00000012: the call goes through as
// usual, and the daemon stays up.
TEST_F(DaemonCallTest, PhonesMisusingTheirCommandConnectionsDoNotStallAnotherPhonesCall) {
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  struct Misuse {
    const char* household;
    std::vector<std::string> flags;
    const char* started;  // the phone's line once it misbehaves
  };
  const Misuse misuses[] = {
      {"00000034", {"--ignore-commands"}, "tunnel connections opened"},
      {"00000056", {"--flood-commands"}, "flooding the command connection"},
  };
  // The called phone logs in first (channel 0, whose ports the door station's scenario expects).
  std::unique_ptr<Child> phone = online_phone({"--answer", "--wait-seconds", "50"});
  std::vector<std::unique_ptr<Child>> misusers;
  for (const Misuse& m : misuses) {
    SCOPED_TRACE(m.household);
    // Another household with the same stored password and time stamp, so the same household password.
    const host::RunResult insert = host::run_program(
        {"sqlite3", lab_->lab_path("localcms.db"),
         std::string("INSERT INTO system_user (CID, ID, SubID, Password, TimeStamp, isCheck, FCM, PhoneType) VALUES "
                     "('TWN001000001', '") +
             m.household + "', 1, 'secret', '20/06/24 16:00:24.123', 1, 'fcm-token-" + m.household + "', 1);"});
    ASSERT_EQ(insert.exit_status, 0) << insert.output;
    std::vector<std::string> args = lab_->phone_args(false);
    args[4] = std::string(m.household) + "_1";  // the value after --user
    args.insert(args.end(), m.flags.begin(), m.flags.end());
    args.insert(args.end(), {"--wait-seconds", "60"});
    misusers.push_back(std::make_unique<Child>(args));
    ASSERT_TRUE(misusers.back()->read_until(m.started, 30s)) << misusers.back()->output();
  }

  std::unique_ptr<Child> door_station = lab_->door_station_call("door_hangs_up.xml", "sipp-misuse.log");
  ASSERT_TRUE(phone->read_until("200 OK sent", 15s)) << phone->output();
  DoorMedia door;
  ASSERT_TRUE(door.ready());
  door.talk(5s);
  EXPECT_EQ(door_station->wait(20s), 0) << lab_->lab_file("sipp-misuse.log");
  EXPECT_EQ(phone->wait(20s), 0);
  phone->read_rest(1s);
  const std::string& transcript = phone->output();
  std::printf("%s", transcript.c_str());
  for (const char* line : {"180 Ringing sent", "BYE received: BYE sip:00000012_1@", "200 OK sent for the BYE"}) {
    EXPECT_TRUE(contains(transcript, line)) << line << "\n" << transcript;
  }
  EXPECT_GT(count_of(transcript, "audio received"), 100) << transcript;
  EXPECT_GT(door.audio_received, 100) << "the phone's audio did not reach the door station";
  for (auto& misuser : misusers) {
    misuser->kill_now();
    misuser->read_rest(1s);
    std::printf("%s", misuser->output().c_str());
  }
  // How often the flooding phone lost its command connection (it opens it again each time).
  std::printf("command queue drops: %d\n", lab_->log_count("command queue full, disconnecting"));
  EXPECT_TRUE(lab_->daemon_running());
}

TEST_F(DaemonCallTest, PhoneKilledInACallIsTornDownAndTheNextCallIsServed) {
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  const std::vector<std::string> answer = {"--answer", "--wait-seconds", "40"};
  {
    const int teardowns = lab_->log_count("PeerTunnelServer_Disconnect [0]");
    std::unique_ptr<Child> phone = online_phone(answer);
    // The door station stays in the call; the phone dies without a word.
    std::unique_ptr<Child> door_station = lab_->door_station_call("door_stays.xml", "sipp-killed.log");
    ASSERT_TRUE(phone->read_until("200 OK sent", 15s)) << phone->output();
    DoorMedia door;
    door.talk(1s);
    phone->kill_now();
    // Its heartbeats stop, so channel 0 is logged out 16 s after the last one and torn down.
    EXPECT_TRUE(wait_until([&] { return lab_->log_count("PeerTunnelServer_Disconnect [0]") > teardowns; }, 30s))
        << lab_->log();
    EXPECT_TRUE(lab_->log_has("Logout channel [0] device id : [00000012_1]")) << lab_->log();
  }
  std::this_thread::sleep_for(3s);  // the gateway closes the PSL session 2 s after the teardown

  // The next call to the same household is served as usual.
  std::unique_ptr<Child> phone = online_phone(answer);
  EXPECT_TRUE(contains(phone->output(), "channel 0")) << phone->output();
  std::unique_ptr<Child> door_station = lab_->door_station_call("door_hangs_up.xml", "sipp-next.log");
  ASSERT_TRUE(phone->read_until("200 OK sent", 15s)) << phone->output();
  DoorMedia door;
  door.talk(3s);
  EXPECT_EQ(door_station->wait(20s), 0) << lab_->lab_file("sipp-next.log");
  EXPECT_EQ(phone->wait(20s), 0);
  phone->read_rest(1s);
  EXPECT_GT(count_of(phone->output(), "audio received"), 0) << phone->output();
  EXPECT_GT(door.audio_received, 0);
  EXPECT_TRUE(lab_->daemon_running());
}

}  // namespace
