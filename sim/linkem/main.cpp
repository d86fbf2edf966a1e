// linkem: forwards IP packets between two TUN devices (usually one in each of two network namespaces)
// with delay, jitter, loss, duplication, reordering and a rate limit. Runs until SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "link_model.h"
#include "netns.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads every packet waiting on `from` into the link.
void read_packets(int from, linkem::LinkDirection& link) {
  uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0) return;  // EAGAIN: drained; errors are retried on the next wake-up
    link.offer(linkem::Packet(buffer, buffer + n), now_us());
  }
}

// Writes what has arrived to `to`. A device that refuses a packet (down, full) loses it.
uint64_t write_due(linkem::LinkDirection& link, int to) {
  uint64_t failed = 0;
  for (const linkem::Packet& p : link.take_due(now_us())) {
    if (write(to, p.data(), p.size()) != static_cast<ssize_t>(p.size())) ++failed;
  }
  return failed;
}

// How long to wait for the next packet or the next arrival (at most 200 ms).
timespec wait_time(const linkem::LinkDirection& ab, const linkem::LinkDirection& ba) {
  int64_t wait = 200'000;
  for (const linkem::LinkDirection* d : {&ab, &ba}) {
    const int64_t due = d->next_due_us();
    if (due >= 0) wait = std::min(wait, std::max<int64_t>(0, due - now_us()));
  }
  return timespec{static_cast<time_t>(wait / 1'000'000), static_cast<long>(wait % 1'000'000) * 1000};
}

void log_counters(const char* direction, const linkem::LinkCounters& c, uint64_t write_failures) {
  base::logf("linkem: %s offered %u lost %u queue-drops %u duplicated %u reordered %u delivered %u write-failures %u\n",
             direction, c.offered, c.lost, c.queue_drops, c.duplicated, c.reordered, c.delivered, write_failures);
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  auto options = linkem::parse_linkem_args(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!options) {
    std::fprintf(stderr, "linkem: %s\n%s", error.c_str(), linkem::usage_text());
    return 2;
  }
  const int tun_a = linkem::open_tun(options->netns_a, options->dev_a, error);
  if (tun_a < 0) {
    std::fprintf(stderr, "linkem: %s\n", error.c_str());
    return 1;
  }
  const int tun_b = linkem::open_tun(options->netns_b, options->dev_b, error);
  if (tun_b < 0) {
    std::fprintf(stderr, "linkem: %s\n", error.c_str());
    close(tun_a);
    return 1;
  }

  // The stop signals are let through only while waiting, so none is missed between check and wait.
  sigset_t stop_signals;
  sigset_t wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  linkem::LinkDirection a_to_b(options->profile, options->seed * 2);
  linkem::LinkDirection b_to_a(options->profile, options->seed * 2 + 1);
  uint64_t failed_ab = 0;
  uint64_t failed_ba = 0;
  base::logf("linkem: ready, %s/%s <-> %s/%s, delay %d ms, seed %u\n", options->netns_a, options->dev_a,
             options->netns_b, options->dev_b, options->profile.delay_us / 1000, options->seed);

  pollfd fds[2] = {{tun_a, POLLIN, 0}, {tun_b, POLLIN, 0}};
  while (!g_stop) {
    const timespec wait = wait_time(a_to_b, b_to_a);
    const int ready = ppoll(fds, 2, &wait, &wait_mask);
    if (ready < 0 && errno != EINTR) {
      std::perror("linkem: ppoll");
      break;
    }
    if (ready > 0) {
      if (fds[0].revents & POLLIN) read_packets(tun_a, a_to_b);
      if (fds[1].revents & POLLIN) read_packets(tun_b, b_to_a);
    }
    failed_ab += write_due(a_to_b, tun_b);
    failed_ba += write_due(b_to_a, tun_a);
  }

  log_counters("a->b", a_to_b.counters(), failed_ab);
  log_counters("b->a", b_to_a.counters(), failed_ba);
  close(tun_a);
  close(tun_b);
  return 0;
}
