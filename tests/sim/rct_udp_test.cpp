// RCT across linkem between two processes: each end is a PSL session over a real UDP socket in its own
// namespace; with 25 ms each way, 1% loss and reordering, 20 MB cross byte-exact in both directions.
// Needs root and /dev/net/tun; skipped otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <random>
#include <vector>

#include "linkem_fixture.h"
#include "rct_udp_end.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kIpA = 0x0AD30001;  // 10.211.0.1
constexpr uint32_t kIpB = 0x0AD30002;
constexpr size_t kStreamBytes = 20u << 20;

Bytes pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    const uint32_t v = rng();
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}

// One end's whole run: open the channel, send our stream while reading the peer's, check it, destroy.
// 0 when everything arrived intact; the reason is printed otherwise.
int run_end(const std::string& netns, uint32_t local_ip, uint32_t peer_ip, p2p::PslRole role, uint32_t send_seed,
            uint32_t receive_seed) {
  const char* who = role == p2p::PslRole::device ? "device" : "client";
  rctudp::RctUdpEnd end({netns, local_ip, peer_ip, 45000, role});
  if (!end.ok()) {
    std::fprintf(stderr, "%s: no socket or session\n", who);
    return 1;
  }
  const int id = end.rct().Create(end.sid(), 20000, 1);
  if (id < 0) {
    std::fprintf(stderr, "%s: create failed with %d\n", who, id);
    return 1;
  }
  const Bytes out = pattern(kStreamBytes, send_seed);
  auto writer = std::async(std::launch::async, [&] {
    for (size_t at = 0; at < out.size(); at += 256 * 1024) {
      const size_t n = std::min<size_t>(256 * 1024, out.size() - at);
      if (end.rct().Write(id, out.data() + at, n) != static_cast<int>(n)) return false;
    }
    return end.rct().Flush(id) == 0;
  });
  Bytes in;
  in.reserve(kStreamBytes);
  std::vector<uint8_t> buffer(64 * 1024);
  while (in.size() < kStreamBytes) {
    const int n = end.rct().Read(id, buffer.data(), buffer.size(), 20000);
    if (n <= 0) {
      std::fprintf(stderr, "%s: read ended with %d after %zu bytes\n", who, n, in.size());
      break;
    }
    in.insert(in.end(), buffer.begin(), buffer.begin() + n);
  }
  const bool wrote = writer.get();
  const bool intact = in == pattern(kStreamBytes, receive_seed);
  const int destroyed = end.rct().Destroy(id);  // returns once our stream is acknowledged
  if (!wrote || !intact || destroyed != 0) {
    std::fprintf(stderr, "%s: wrote %d intact %d destroy %d\n", who, wrote, intact, destroyed);
    return 1;
  }
  return 0;
}

TEST(RctOverLinkem, TwentyMegabytesByteExactBothWaysBetweenTwoProcesses) {
  const std::string why = linkemtest::skip_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  linkemtest::EmulatedLink link("--delay 25 --loss 1 --reorder 1 --reorder-delay 10 --seed 5");
  ASSERT_TRUE(link.up_ok()) << link.up_output();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_end(link.ns_b(), kIpB, kIpA, p2p::PslRole::client, 2, 1));
  const int here = run_end(link.ns_a(), kIpA, kIpB, p2p::PslRole::device, 1, 2);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(here, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
