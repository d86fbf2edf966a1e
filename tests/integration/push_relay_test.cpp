// Call pushes reach the push relay simulator as the exact request texts; a relay that is down loses only
// its own request.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include "cloud/push.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

class OnePhone : public cloud::PushDirectory {
 public:
  std::vector<cloud::PhoneRow> resident_rows(const std::string&, const std::string&, int) override {
    return {cloud::PhoneRow{"1", "2", "jpush-id", "fcm-token", "1"}};
  }
  std::string call_flags(const std::string&, const std::string&) override { return "1,1,1,1,1,1,1,1"; }
  std::vector<cloud::BroadcastRow> broadcast_rows(const std::string&) override { return {}; }
  std::string call_list_text(const std::string&, const std::string&) override { return ""; }
};

// Runs the built relay program as a child process for as long as the object lives. The child
// writes each request it receives as one line of the `out` file. Construct it before anything that
// sends to `port`.
class PushRelaySim {
 public:
  PushRelaySim(const std::string& out, uint16_t port) {
    pid_ = fork();
    // In the child, execl replaces the process image. `_exit(127)` runs only when exec fails, and
    // it skips the at-exit handlers of the copied test process that a plain exit would run.
    if (pid_ == 0) {
      std::string binary = std::string(MIREVALE_BINARY_DIR) + "/sim/push-relay/push-relay";
      std::string p = std::to_string(port);
      execl(binary.c_str(), "push-relay", "--port", p.c_str(), "--out", out.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(300ms);  // until it listens
  }
  // SIGTERM followed by waitpid reaps the child, so no zombie is left and the relay has exited
  // before the temporary folder goes away.
  ~PushRelaySim() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

// Splits on '\n'. A trailing newline adds no empty entry, so "a\nb\n" gives two lines, and an
// empty file gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PushRelay, CallPushArrivesAsTheExactRequest) {
  testutil::TempDir dir;
  const uint16_t port = 29009;
  PushRelaySim relay(dir.file("requests.txt"), port);

  OnePhone phones;
  base::FakeClock clock;
  cloud::PushService service(
      phones, clock,
      {[] { return cloud::PushIdentity{"TWN001", "Lab", "Gate", "270_2_00000001_1", "127.0.0.1", "U"}; },
       [] {
         return crypto::TeaKey{{1, 2, 3, 4}, 0x9e3779b9};
       }});
  // The callee id "00000012" passed here reappears inside the JPush request checked at the end.
  ASSERT_EQ(service.set_mobilecall_pushdata(nullptr, "00000012"), 0);

  std::vector<std::string> expected;
  std::vector<cloud::PushRequest> queued;
  while (auto e = service.queue().pop_PushData()) queued.push_back(*e);
  ASSERT_EQ(queued.size(), 2u);  // JPush and FCM
  for (const auto& e : queued) {
    expected.push_back(*cloud::relay_request_text(e));
    service.queue().push_PushData(e.type, e.tokens, e.message);
  }
  // The first goes to a relay address where nothing listens; the FCM one, by the DNS rule, to 127.0.0.1.
  service.drain({"127.0.0.2", "223.5.5.5", "", "gateway", port});
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> got = lines_of(dir.read("requests.txt"));
  // Only one line arrives: the JPush request to the silent relay is lost, and the FCM request
  // still goes out after it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], expected[1]);

  // Re-queues both requests. The relay appends to the file, so the second and third lines belong
  // to this drain, in queue order.
  for (const auto& e : queued) service.queue().push_PushData(e.type, e.tokens, e.message);
  service.drain({"127.0.0.1", "", "", "", port});
  std::this_thread::sleep_for(300ms);
  got = lines_of(dir.read("requests.txt"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], expected[0]);
  EXPECT_EQ(got[2], expected[1]);
  // Parses the JPush request to check its action and where the callee id sits inside the nested
  // data.
  auto doc = nlohmann::json::parse(got[1]);
  EXPECT_EQ(doc["action"], "JPUSH_PUSH");
  EXPECT_EQ(doc["data"]["message"]["data"]["CalleeID"], "00000012");
}

}  // namespace
