// What a hostile or busy LAN does to the built daemon's SIP port: a flood of INVITEs, two door stations
// calling one resident, an over-long datagram. The daemon runs in a lab with sim/p2p-service and
// sim/push-relay inside a network namespace of the test's own (root only); SIPp plays the door stations.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "sim/call_lab.h"
#include "testutil/child_process.h"
#include "testutil/proc_status.h"

namespace {

using namespace std::chrono_literals;
using testutil::CallLab;
using testutil::Child;
using testutil::wait_until;

constexpr const char* kSecondDoorAddress = "10.77.0.3";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One datagram of size bytes from the door station's address to the gateway's SIP port.
bool send_datagram(const std::string& text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  inet_pton(AF_INET, testutil::kDoorStationAddress, &me.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5061);
  inet_pton(AF_INET, testutil::kGatewayAddress, &to.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
                  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                      static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

class LanSipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { namespace_ready_ = testutil::enter_call_namespace(); }

  void SetUp() override {
    if (!namespace_ready_) GTEST_SKIP() << "needs root for a private network namespace";
    if (host::run_program({"sipp", "-v"}).exit_status < 0) GTEST_SKIP() << "SIPp is not installed";
    lab_ = std::make_unique<CallLab>();
    ASSERT_EQ(lab_->start(), "");
  }

  static bool namespace_ready_;
  std::unique_ptr<CallLab> lab_;
};

bool LanSipTest::namespace_ready_ = false;

// 20,000 INVITEs for as many users, each with its own Call-ID, from one LAN host; then a real call to
// resident 00000012 still gets its 100 Trying and its call push, the daemon's memory has not grown with
// the flood and it runs no more threads than an idle board allows (kMaxDaemonThreads).
TEST_F(LanSipTest, AFloodOfInvitesHidesNoRealCall) {
  const long before = testutil::proc_status_field(lab_->daemon_pid(), "VmRSS");
  ASSERT_GT(before, 0);
  const host::RunResult flood =
      host::run_program({"sipp", "-sf", std::string(MIREVALE_SOURCE_DIR) + "/tests/relay/sipp/flood.xml", "-i",
                         testutil::kDoorStationAddress, "-p", "5062", "-m", "20000", "-r", "2000", "-l", "20000",
                         "-timeout", "120s", "-nostdin", std::string(testutil::kGatewayAddress) + ":5061"});
  ASSERT_EQ(flood.exit_status, 0) << flood.output;

  // The real call: 100 Trying, then the door station gives up (200 OK and 487 for its CANCEL).
  std::unique_ptr<Child> door_station = lab_->door_station_call("cancel_held.xml", "sipp-real-call.log");
  EXPECT_EQ(door_station->wait(90s), 0) << lab_->lab_file("sipp-real-call.log");
  ASSERT_TRUE(wait_until([&] { return contains(lab_->pushes(), "\"CalleeID\":\"00000012\""); }, 30s)) << lab_->pushes();

  const long after = testutil::proc_status_field(lab_->daemon_pid(), "VmRSS");
  const std::string log = lab_->log();
  std::printf("INVITEs of the flood handled: %d; resident memory %ld KiB before, %ld KiB after\n",
              lab_->log_count("destid:F"), before, after);
  EXPECT_GT(lab_->log_count("destid:F"), 1000) << "too few of the flood reached the daemon to tell anything";
  EXPECT_TRUE(contains(log, "INVITE table full: the held call to F")) << "the table's cap was never reached";
  // A held INVITE and its call list entry take about 2 KiB, so 20,000 of them would take some 40 MiB.
  EXPECT_LT(after - before, 8 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_LE(testutil::proc_status_field(lab_->daemon_pid(), "Threads"), testutil::kMaxDaemonThreads);
  EXPECT_TRUE(lab_->daemon_running());
}

// A second door station calls the resident whose call from the first is held: the first hears 486 Busy
// Here at once (its scenario ends with it), the second is held in its place.
TEST_F(LanSipTest, SecondDoorStationTakesTheHeldCallAndTheFirstHearsBusy) {
  ASSERT_EQ(
      host::run_program({"ip", "addr", "add", std::string(kSecondDoorAddress) + "/24", "dev", "door0"}).exit_status, 0);
  std::unique_ptr<Child> first = lab_->door_station_call("busy.xml", "sipp-first-door.log");
  ASSERT_TRUE(wait_until([&] { return lab_->log_count("destid:00000012_1") == 1; }, 20s)) << lab_->log();
  std::unique_ptr<Child> second =
      lab_->door_station_call("cancel_held.xml", "sipp-second-door.log", kSecondDoorAddress);
  // The first door station's 486 comes with the second call, long before any hold could run out: the
  // second door station is still held when it cancels (200 OK and 487 for it, no 486).
  EXPECT_EQ(first->wait(50s), 0) << lab_->lab_file("sipp-first-door.log");
  EXPECT_EQ(second->wait(50s), 0) << lab_->lab_file("sipp-second-door.log");
  EXPECT_TRUE(contains(lab_->log(), "[00000012_1] held call from 10.77.0.2 replaced by a call from 10.77.0.3: busy"))
      << lab_->log();
}

// A datagram longer than the receive buffer is dropped whole with a log line, not handled cut short.
TEST_F(LanSipTest, OverLongDatagramIsDroppedWithALogLine) {
  std::string invite =
      "INVITE sip:00000012_1@10.77.0.1:5061 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.77.0.2:5060;branch=z9hG4bK-long\r\n"
      "From: <sip:door1@10.77.0.2:5060>;tag=1\r\n"
      "To: <sip:00000012_1@10.77.0.1:5061>\r\n"
      "Call-ID: 0123456789abcdef0123456789abcdef@10.77.0.2\r\n"
      "CSeq: 1 INVITE\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 0\r\n"
      "X-Padding: ";
  invite += std::string(2000 - invite.size() - 4, 'x') + "\r\n\r\n";
  ASSERT_EQ(invite.size(), 2000u);
  ASSERT_TRUE(send_datagram(invite));
  ASSERT_TRUE(wait_until([&] { return lab_->log_has("UDP SIP datagram of 2000 bytes from 10.77.0.2 dropped"); }, 10s))
      << lab_->log();
  // The next datagram is read as usual.
  ASSERT_TRUE(send_datagram("ping\r\n"));
  ASSERT_TRUE(wait_until([&] { return lab_->log_has("Sip Cmd Read: len [6]"); }, 10s)) << lab_->log();
  EXPECT_FALSE(lab_->log_has("Sip Cmd Read: len [1343]"));
  EXPECT_FALSE(lab_->log_has("destid:00000012_1"));
}

}  // namespace
