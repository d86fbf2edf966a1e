// sim/phone against a gateway made in this process from the libraries: the relay, the tunnel server on a
// real PSL kit and the tunnel integration, with sim/p2p-service as the P2P service; SIPp plays the door
// station. Each test process moves into a network namespace of its own (root only), so the fixed ports
// never meet another test's: the gateway is 10.77.0.1 and the door station 10.77.0.2 there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "cloud/push.h"
#include "core/settings.h"
#include "crypto/encrypt.h"
#include "host/host.h"
#include "p2p/psl_api.h"
#include "relay/ports.h"
#include "relay/relay_service.h"
#include "sim/door_station.h"
#include "testutil/child_process.h"
#include "tunnel/psl_transport.h"
#include "tunnel/tunnel_integration.h"
#include "tunnel/tunnel_server.h"

namespace {

using namespace std::chrono_literals;
using testutil::Child;
using testutil::DoorMedia;
using testutil::wait_until;

constexpr const char* kGateway = testutil::kGatewayAddress;
constexpr const char* kDoorStation = testutil::kDoorStationAddress;
// The UID the gateway registers with in p2p_init and the one phone_args passes as --gateway-uid;
// the phone finds its gateway by it, so both must stay equal.
constexpr const char* kGatewayUid = "MVGW0000000000000001";
// lookup accepts this user only as id "00000012" with subid "1", and the one-time password test
// stores its password and names its callee under the same "00000012".
constexpr const char* kUser = "00000012_1";
constexpr const char* kHouseholdPassword = "secret208518";  // as community_op_getloginpasswd gives it
// Thirty-two hex digits make the 16 key bytes; the gateway gets them through test_tea_key and the
// phone as --tea-key, so both sides hold the same key.
constexpr const char* kTeaKeyHex = "0123456789ABCDEF0F1E2D3C4B5A6978";

// Resolves paths under the build directory; besides the simulators, the push file and the SIPp
// logs are written there too.
std::string binary(const std::string& relative) { return std::string(MIREVALE_BINARY_DIR) + "/" + relative; }

crypto::TeaKey test_tea_key() {
  uint8_t bytes[16];
  const std::string hex = kTeaKeyHex;
  // Two hex digits per byte: the first pair "01" gives bytes[0] = 0x01, the last pair "78" gives
  // bytes[15] = 0x78; std::stoul throws on a non-hex pair.
  for (size_t i = 0; i < 16; ++i) bytes[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return crypto::tea_key_from_bytes(bytes, 0x9E3779B9);
}

// The gateway's relay and tunnel, wired as start-up wires them.
class Gateway {
 public:
  // Members are built in declaration order, not in this list's order: settings_ and relay_ come
  // first, so relay_.channels() is ready when integration_ receives it, and kit_, transport_,
  // server_ and lpasswd_ each exist before the member that takes them.
  explicit Gateway(uint16_t master_port)
      : kit_(kit_config(master_port)),
        transport_(kit_, 0),
        server_(transport_, base::system_clock(), server_options()),
        integration_(server_, relay_.channels(), base::system_clock(), tunnel::TunnelAccounts{"", "", test_tea_key()},
                     lookup, &lpasswd_, {}) {}
  // stop() returns at once when already stopping, so an explicit stop before destruction is
  // harmless.
  ~Gateway() { stop(); }

  // Returns false at the first step that fails, and SetUp asserts on it; stop() still cleans up
  // after a partial start because it checks whether the notice thread was ever started.
  bool start() {
    // The gateway address goes into the settings before the relay starts, since relay_ was built
    // on settings_.
    settings_.set(&core::SettingsData::IP, kGateway);
    relay::RelayHooks hooks;
    hooks.check_watchdog = [this] { integration_.checkWatchDog(); };
    relay_.set_hooks(std::move(hooks));
    relay_.start();
    // The active channel is shared with the integration only once the relay loop runs; a loop that
    // does not come up within 5 s fails the start.
    if (!wait_until([&] { return relay_.loop_running(); }, 5s)) return false;
    integration_.share_active_channel(relay_.active_channel());
    // p2p_init reports failure with a non-zero result; the callback hands it the fixed gateway
    // UID.
    if (integration_.p2p_init([] { return std::string(kGatewayUid); }) != 0) return false;
    integration_.set_audio_sink(&relay_);
    relay_.set_session_writer(&integration_);
    // The notice thread starts last, after every hook is wired, and stop() joins it before undoing
    // any of them.
    notice_ = std::thread([this] { notice_loop(); });
    // A first login that finds the service slow is retried 15 s later.
    return wait_until([&] { return integration_.logged_in(); }, 40s);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    // Wakes notice_loop from its 2 s wait at once instead of letting it finish the interval.
    stop_cv_.notify_all();
    if (notice_.joinable()) notice_.join();
    // The two cross references are cleared before either side stops, the reverse of how start()
    // set them.
    relay_.set_session_writer(nullptr);
    integration_.set_audio_sink(nullptr);
    integration_.stop();
    relay_.stop();
  }

  relay::RelayService& relay() { return relay_; }
  cloud::CallLoginPassword& lpasswd() { return lpasswd_; }

 private:
  static tunnel::TunnelServerOptions server_options() {
    tunnel::TunnelServerOptions options;
    options.may_open_port = tunnel::phone_may_open_port;
    return options;
  }
  // The kit reaches only the P2P service's master on loopback, at the port the service reported,
  // and holds at most kTunnelSessions sessions.
  static p2p::PslKitConfig kit_config(uint16_t master_port) {
    p2p::PslKitConfig config;
    config.max_sessions = tunnel::kTunnelSessions;
    config.master_names = {"127.0.0.1:" + std::to_string(master_port)};
    return config;
  }
  // The community database's answer for the household of kUser.
  static int lookup(const std::string& id, const std::string& subid, std::string& expected) {
    // Only the household of kUser is known; any other id or subid gets -1 and no expected
    // password.
    if (id != "00000012" || subid != "1") return -1;
    expected = kHouseholdPassword;
    return 0;
  }
  // Calls NoticeID every 2 s until stop() sets stopping_; the mutex is released around the call so
  // stop() can take it while a notice is being sent.
  void notice_loop() {
    std::unique_lock lock(mutex_);
    while (!stop_cv_.wait_for(lock, 2s, [this] { return stopping_; })) {
      lock.unlock();
      integration_.NoticeID();
      lock.lock();
    }
  }

  core::Settings settings_;
  relay::RelayService relay_{base::system_clock(), settings_};
  p2p::PslKit kit_;
  tunnel::KitTransport transport_;
  tunnel::TunnelServer server_;
  cloud::CallLoginPassword lpasswd_;
  tunnel::TunnelIntegration integration_;
  // mutex_ guards stopping_ and pairs with stop_cv_ between stop() and notice_loop.
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread notice_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using testutil::count_of;

class PhoneSimTest : public ::testing::Test {
 protected:
  // Moving into the namespace happens once per process; every test that follows runs inside it,
  // and a failure leaves namespace_ready_ false so SetUp skips.
  static void SetUpTestSuite() { namespace_ready_ = testutil::enter_loopback_namespace(); }

  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    // With every port set to 0 the service picks its own, and its first output line reports the
    // master port: "READY master=40123" gives master_port_ 40123. An empty line after 5 s fails
    // the sscanf assertion.
    service_ =
        std::make_unique<Child>(std::vector<std::string>{binary("sim/p2p-service/p2p-service"), "--master-port", "0",
                                                         "--server-port", "0", "--relay-port", "0", "--quiet"});
    const std::string ready = service_->read_line(5s);
    int master = 0;
    ASSERT_EQ(std::sscanf(ready.c_str(), "READY master=%d", &master), 1) << ready;
    master_port_ = uint16_t(master);
    // The gateway starts after the service because its kit logs in through that master port.
    gateway_ = std::make_unique<Gateway>(master_port_);
    ASSERT_TRUE(gateway_->start());
  }

  void TearDown() override {
    // The gateway goes first, so it shuts down while the P2P service it talks to is still running.
    gateway_.reset();
    service_.reset();
  }

  // "lan" makes the phone search for the gateway by sending to loopback; any other path goes
  // through the P2P service's master.
  std::vector<std::string> phone_args(const std::string& path, const std::string& password) {
    std::vector<std::string> args = {binary("sim/phone/phone"),
                                     "--gateway-uid",
                                     kGatewayUid,
                                     "--user",
                                     kUser,
                                     "--password",
                                     password,
                                     "--tea-key",
                                     kTeaKeyHex};
    if (path == "lan") {
      args.insert(args.end(), {"--lan", "--search-to", "127.0.0.1"});
    } else {
      args.insert(args.end(), {"--service", "127.0.0.1:" + std::to_string(master_port_)});
    }
    return args;
  }

  // A channel counts as free when its devid is empty; every one of the kChannelCount channels must
  // be free.
  bool all_channels_free() {
    for (int sid = 0; sid < relay::kChannelCount; ++sid) {
      if (!gateway_->relay().channels().entry(sid).devid.empty()) return false;
    }
    return true;
  }

  // Static, so the outcome of SetUpTestSuite reaches each test's SetUp.
  static bool namespace_ready_;
  uint16_t master_port_ = 0;
  std::unique_ptr<Child> service_;
  std::unique_ptr<Gateway> gateway_;
};

bool PhoneSimTest::namespace_ready_ = false;

TEST_F(PhoneSimTest, PhoneLogsInOpensItsChannelAndIsAnswered) {
  struct Case {
    const char* path;
    const char* password;
    int exit_status;
    std::vector<std::string> lines;
  };
  // The LAN case also checks that the session took channel 0 with its tunnel ports; the wrong
  // password must make the phone exit with 1 and report result -1.
  const std::vector<Case> cases = {
      {"lan",
       kHouseholdPassword,
       0,
       {"(LAN)", "logged in as 00000012_1 with the household password", "channel 0",
        "tunnel connections opened: command 55040, audio 55048, video 55052", "heartbeat answered:", "\"sid\":\"0\"",
        "done: success"}},
      {"service", kHouseholdPassword, 0, {"logged in as 00000012_1", "heartbeat answered:", "done: success"}},
      {"lan", "secret000000", 1, {"login refused (result -1)", "done: failure"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.password);
    std::vector<std::string> args = phone_args(c.path, c.password);
    args.insert(args.end(), {"--wait-seconds", "3"});
    // Blocks until the phone exits, at the latest after its three-second wait, and returns
    // everything it printed.
    const host::RunResult r = host::run_program(args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    // The phone's session ended: its channel is free again.
    EXPECT_TRUE(wait_until([&] { return all_channels_free(); }, 10s));
  }
}

// The call push as sim/push-relay records it: one line per request, line breaks escaped.
std::string recorded_call_push(const std::string& callee, const std::string& login_password) {
  // The \\r\\n pairs are literal backslash sequences, as the recorder writes them, so the whole
  // request stays on one line that ends with a real newline.
  return "POST /push HTTP/1.1\\r\\nContent-Type: application/json\\r\\n\\r\\n{\"tokens\":[\"t1\"],\"message\":"
         "{\"action\":\"CommunityCall\",\"data\": {\"CommunityID\":\"C1\",\"CalleeID\":\"" +
         callee + "\",\"LoginPassword\":\"" + login_password + "\",\"LoginUID\":\"x\"}}}\n";
}

TEST_F(PhoneSimTest, PhoneLogsInWithTheOneTimePasswordOfTheCallPush) {
  // The one-time password is stored for "00000012" and expires 90 s from now on the wall clock,
  // well past the run of both cases.
  gateway_->lpasswd().store("00000012", "OTP1234567", base::system_clock().wall_seconds() + 90);
  const std::string push_file = binary("phone_test_push.log");
  struct Case {
    const char* name;
    const char* password;  // the one-time password the push carries
    int exit_status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"the announced password", "OTP1234567", 0, "logged in as 00000012_1 with the one-time call password"},
      {"another password", "OTP7654321", 1, "login refused (result -1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "w" truncates the file, so each case's phone reads only that case's push.
    FILE* f = std::fopen(push_file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The one-time password travels encrypted with the test key, as the push's LoginPassword
    // field.
    std::fputs(recorded_call_push("00000012", crypto::mqttTeaEncrypt(c.password, test_tea_key())).c_str(), f);
    std::fclose(f);
    // No --password here: the phone has to take its password from the push file.
    const std::vector<std::string> args = {binary("sim/phone/phone"),
                                           "--gateway-uid",
                                           kGatewayUid,
                                           "--user",
                                           kUser,
                                           "--push-file",
                                           push_file,
                                           "--lan",
                                           "--search-to",
                                           "127.0.0.1",
                                           "--wait-seconds",
                                           "3"};
    const host::RunResult r = host::run_program(args);
    EXPECT_EQ(r.exit_status, c.exit_status) << r.output;
    EXPECT_TRUE(contains(r.output, c.line)) << r.output;
    EXPECT_TRUE(wait_until([&] { return all_channels_free(); }, 10s));
  }
  // Reached only when no ASSERT above ended the test early.
  std::remove(push_file.c_str());
}

TEST_F(PhoneSimTest, DoorStationCallIsAnsweredByThePhoneWithRtpBothWays) {
  // run_program returns a negative status when the program cannot be started.
  if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
  struct Case {
    const char* scenario;
    std::vector<std::string> phone_flags;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"door_hangs_up.xml", {}, {"BYE received: BYE sip:00000012_1@", "200 OK sent for the BYE"}},
      {"phone_hangs_up.xml",
       {"--hangup", "--talk-seconds", "3"},
       {"BYE sent: BYE sip:door1@", "200 OK received for the BYE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // A fresh gateway, so the phone's session is SID 0 again (the scenarios expect channel 0's ports).
    if (&c != &cases.front()) {
      gateway_.reset();
      gateway_ = std::make_unique<Gateway>(master_port_);
      ASSERT_TRUE(gateway_->start());
    }
    const std::string log = binary(std::string("phone_sipp_") + c.scenario + ".log");
    // SIPp plays one call from the door station's address on port 5060 as service user kUser
    // towards the gateway's port 5061, with a 60 s limit and no keyboard input.
    Child sipp({"sipp", "-sf", std::string(MIREVALE_SOURCE_DIR) + "/tests/relay/sipp/" + c.scenario, "-i", kDoorStation,
                "-p", "5060", "-s", kUser, "-m", "1", "-timeout", "60s", "-nostdin", std::string(kGateway) + ":5061"},
               log);
    // Exactly one recorded INVITE means the door station's call is held at the gateway before any
    // phone is logged in.
    ASSERT_TRUE(wait_until([&] { return gateway_->relay().invites().records().size() == 1; }, 10s));

    // The phone was offline when the door station called; it logs in now and takes the held call.
    DoorMedia door;
    ASSERT_TRUE(door.ready());
    std::vector<std::string> args = phone_args("lan", kHouseholdPassword);
    args.insert(args.end(), {"--answer", "--wait-seconds", "30"});
    args.insert(args.end(), c.phone_flags.begin(), c.phone_flags.end());
    host::RunResult phone;
    // The phone runs on a thread because it blocks for up to 30 s while this thread watches for
    // the call and sends the door station's media.
    std::thread phone_thread([&] { phone = host::run_program(args); });
    // Channel 0's media_mode turning 1 marks the answered call; only then does the door station
    // talk for 2.5 s.
    const bool call_started = wait_until([&] { return gateway_->relay().channels().entry(0).media_mode == 1; }, 15s);
    if (call_started) door.talk(2500ms);
    // Joined before the ASSERT below, since destroying a still-joinable std::thread calls
    // std::terminate.
    phone_thread.join();
    std::printf("%s", phone.output.c_str());  // the phone's transcript, for the test log
    ASSERT_TRUE(call_started) << phone.output;

    // wait returns -1 when SIPp has not ended within 15 s.
    EXPECT_EQ(sipp.wait(15s), 0) << "see " << log;
    EXPECT_EQ(phone.exit_status, 0) << phone.output;
    const std::vector<std::string> call_lines = {"INVITE received: INVITE sip:00000012_1@", "180 Ringing sent",
                                                 "200 OK sent (audio 7078, video 9078)", "video feedback sent"};
    for (const std::string& line : call_lines) {
      EXPECT_TRUE(contains(phone.output, line)) << line << "\n" << phone.output;
    }
    for (const std::string& line : c.lines) EXPECT_TRUE(contains(phone.output, line)) << line << "\n" << phone.output;
    EXPECT_GT(count_of(phone.output, "audio sent"), 0) << phone.output;
    EXPECT_GT(count_of(phone.output, "audio received"), 0) << phone.output;
    EXPECT_GT(count_of(phone.output, "video received"), 0) << phone.output;
    EXPECT_GT(door.audio_received, 0) << "no phone audio reached the door station";
    // Once the call has ended, channel 0 goes back to media_mode 0.
    EXPECT_EQ(gateway_->relay().channels().entry(0).media_mode, 0);
    EXPECT_TRUE(wait_until([&] { return all_channels_free(); }, 10s));
  }
}

}  // namespace
