// A real emulated link (scripts/linkem-up): two namespaces joined by linkem. UDP crosses it no sooner
// than the configured delay, is dropped or doubled as configured, and linkem-down removes everything.
// Needs root and /dev/net/tun; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "linkem_fixture.h"
#include "netns.h"

namespace {

using linkemtest::EmulatedLink;
using linkemtest::skip_reason;

// The addresses scripts/linkem-up gives the two namespaces.
constexpr const char* kAddrA = "10.211.0.1";
constexpr const char* kAddrB = "10.211.0.2";
constexpr uint16_t kPort = 47000;

// Both ends live in this process, so sender and receiver read the same steady clock and their
// times compare directly.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A UDP socket bound to address:port inside a namespace, with a receive time-out.
int udp_socket_in(const std::string& netns, const char* address, uint16_t port, int timeout_ms) {
  int fd = -1;
  // A socket belongs to the namespace it was created in and keeps using that namespace's network
  // after the call returns.
  linkem::run_in_netns(netns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    // For example, 400 ms becomes {0 s, 400,000 µs}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      // A bind failure gives -1, which the callers assert against.
      fd = -1;
    }
  });
  return fd;
}

// Sent raw, so a datagram is sizeof(Datagram) bytes, padding included, and only datagrams of
// exactly that size are counted.
struct Datagram {
  uint32_t number;
  int64_t sent_us;
};

struct Crossing {
  std::map<uint32_t, int> copies;  // datagram number -> times received
  // Stays INT64_MAX when nothing arrives; the tests check it only when copies are expected.
  int64_t min_delay_us = INT64_MAX;
};

// Sends `count` numbered datagrams from one socket to the other's address, 5 ms apart, then collects
// what arrives until the receiver has been quiet for its time-out.
Crossing send_across(int from, int to, const char* to_address, int count) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kPort);
  inet_pton(AF_INET, to_address, &dest.sin_addr);
  // All datagrams are sent before any is read, so early arrivals wait in the receiver's socket
  // buffer.
  for (int i = 0; i < count; ++i) {
    Datagram d{static_cast<uint32_t>(i), now_us()};
    sendto(from, &d, sizeof d, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    usleep(5000);
  }
  Crossing c;
  Datagram d{};
  // Reading ends when recv times out (400 ms of quiet) or returns anything other than a whole
  // datagram.
  while (recv(to, &d, sizeof d, 0) == static_cast<ssize_t>(sizeof d)) {
    c.copies[d.number]++;
    // Measured at read time, so this is only an upper bound on each crossing, but the minimum
    // still cannot fall below the configured delay.
    c.min_delay_us = std::min(c.min_delay_us, now_us() - d.sent_us);
  }
  return c;
}

struct LinkCase {
  const char* name;
  const char* options;
  int delay_ms;
  // Only consulted when nonzero: 0 checks that nothing arrives at all.
  int copies;  // of each datagram that arrives: 0 (all lost), 1 or 2
};

TEST(Linkem, UdpCrossesTheLinkAsConfigured) {
  const std::string why = skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::vector<LinkCase> cases = {
      {"delay", "--delay 30 --jitter 5 --seed 3", 30, 1},
      {"all lost", "--delay 5 --loss 100", 5, 0},
      {"all doubled", "--delay 5 --duplicate 100", 5, 2},
      {"rate and reordering", "--delay 10 --rate 2000 --reorder 30 --seed 9", 10, 1},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedLink link(c.options);
    ASSERT_TRUE(link.up_ok()) << link.up_output();
    const int a = udp_socket_in(link.ns_a(), kAddrA, kPort, 400);
    const int b = udp_socket_in(link.ns_b(), kAddrB, kPort, 400);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Each direction has its own queue, so both directions are checked over the same link.
    for (bool a_to_b : {true, false}) {
      SCOPED_TRACE(a_to_b ? "a to b" : "b to a");
      Crossing got = a_to_b ? send_across(a, b, kAddrB, 20) : send_across(b, a, kAddrA, 20);
      if (c.copies == 0) {
        EXPECT_TRUE(got.copies.empty());
        continue;
      }
      EXPECT_EQ(got.copies.size(), 20u);
      for (const auto& [number, n] : got.copies) EXPECT_EQ(n, c.copies) << "datagram " << number;
      // Jitter only adds to the delay, so even the fastest datagram takes the base delay.
      EXPECT_GE(got.min_delay_us, c.delay_ms * 1000);
    }
    close(a);
    close(b);
    EXPECT_TRUE(link.down());
    // linkem's log must record traffic from a to b, and the namespaces must be gone after down.
    EXPECT_NE(link.linkem_log().find("a->b offered"), std::string::npos) << link.linkem_log();
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + link.ns_a()));
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + link.ns_b()));
  }
}

TEST(Linkem, UpRefusesANameInUseAndLeavesItAlone) {
  const std::string why = skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  EmulatedLink first("--delay 1");
  ASSERT_TRUE(first.up_ok()) << first.up_output();
  // A second link over the same namespaces is refused and must not take the first one down.
  const std::string name = first.ns_a().substr(0, first.ns_a().size() - 2);
  testutil::TempDir state;
  const std::string again = "LINKEM=" MIREVALE_BINARY_DIR "/sim/linkem/linkem LINKEM_STATE_DIR=" + state.path() +
                            " " MIREVALE_SOURCE_DIR "/scripts/linkem-up " + name + " >/dev/null 2>&1";
  // The second linkem-up, with its own state directory and the same name, must fail.
  EXPECT_NE(std::system(again.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists("/run/netns/" + first.ns_a()));
  const int a = udp_socket_in(first.ns_a(), kAddrA, kPort, 400);
  const int b = udp_socket_in(first.ns_b(), kAddrB, kPort, 400);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The first link must still carry datagrams after the refused attempt.
  EXPECT_EQ(send_across(a, b, kAddrB, 3).copies.size(), 3u);
  close(a);
  close(b);
}

TEST(Linkem, UpWithABadOptionFailsAndLeavesNothing) {
  const std::string why = skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  // A loss of 300 percent is out of range, so the script must fail and create neither namespace.
  EmulatedLink link("--delay 5 --loss 300");
  EXPECT_FALSE(link.up_ok());
  EXPECT_NE(link.up_output().find("bad value for --loss"), std::string::npos) << link.up_output();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + link.ns_a()));
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + link.ns_b()));
}

TEST(Linkem, RefusesBadOptions) {
  // No root or namespace is needed here: linkem itself must reject the option with exit status 2.
  const std::string cmd = MIREVALE_BINARY_DIR "/sim/linkem/linkem --dev-a x --dev-b y --loss 150 >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
