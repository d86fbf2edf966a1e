// Soak: many door-station calls in a row against the built daemon, to see whether it keeps anything per
// call. Each call: sim/phone logs in through sim/p2p-service, SIPp as the door station calls it, the phone
// answers, RTP flows both ways for a second, the phone hangs up (BYE) and leaves. The daemon's resident
// memory, open descriptors and threads are printed at the start, every tenth of the run, in the middle
// and at the end, with a verdict on whether they grew.
//   bench_soak [calls]      (as root: it runs in a network namespace of its own; default 20 calls)
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/call_lab.h"
#include "testutil/proc_status.h"

namespace {

using namespace std::chrono_literals;

struct Sample {
  long rss_kib = -1;
  long descriptors = -1;
  long threads = -1;
};

Sample sample_of(pid_t pid) {
  Sample s;
  s.rss_kib = testutil::proc_status_field(pid, "VmRSS");
  s.threads = testutil::proc_status_field(pid, "Threads");
  std::error_code error;
  s.descriptors = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++s.descriptors;
  }
  return s;
}

void print_sample(const char* when, int calls_done, const Sample& s) {
  std::printf("%-7s after %5d calls: resident %6.1f MB, descriptors %3ld, threads %3ld\n", when, calls_done,
              s.rss_kib / 1024.0, s.descriptors, s.threads);
  std::fflush(stdout);
}

// One call from the door station to the online phone; an empty string, or what went wrong.
std::string one_call(testutil::CallLab& lab) {
  std::vector<std::string> args = lab.phone_args(false);
  args.insert(args.end(), {"--answer", "--hangup", "--talk-seconds", "1", "--wait-seconds", "30"});
  testutil::Child phone(args);
  if (!phone.read_until("heartbeat answered", 30s)) return "the phone did not come online\n" + phone.output();
  const int relays_before = lab.log_count("del [sid:0] P2PAudio PSL channel");
  std::filesystem::remove(lab.lab_path("sipp-soak.log"));
  std::unique_ptr<testutil::Child> door = lab.door_station_call("phone_hangs_up.xml", "sipp-soak.log");
  if (!phone.read_until("200 OK sent", 15s)) return "the phone did not answer\n" + phone.output();
  testutil::DoorMedia media;
  if (!media.ready()) return "the door station's media ports are taken";
  media.talk(1s);
  if (door->wait(20s) != 0) return "SIPp failed\n" + lab.lab_file("sipp-soak.log");
  if (phone.wait(20s) != 0) {
    phone.read_rest(1s);
    return "the phone failed\n" + phone.output();
  }
  phone.read_rest(1s);
  if (testutil::count_of(phone.output(), "audio received") <= 0 || media.audio_received <= 0) {
    return "no RTP both ways\n" + phone.output();
  }
  if (!testutil::wait_until([&] { return lab.log_count("del [sid:0] P2PAudio PSL channel") > relays_before; }, 10s)) {
    return "the call's relay did not stop";
  }
  std::this_thread::sleep_for(3s);  // the gateway closes the PSL session 2 s after the phone leaves
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  if (!testutil::enter_call_namespace()) {
    std::fprintf(stderr, "bench_soak: needs root for a private network namespace\n");
    return 2;
  }
  testutil::CallLab lab;
  const std::string failure = lab.start();
  if (failure.empty() == false) {
    std::fprintf(stderr, "bench_soak: %s\n", failure.c_str());
    return 1;
  }
  const pid_t pid = lab.daemon_pid();
  const auto started = std::chrono::steady_clock::now();
  const Sample start = sample_of(pid);
  print_sample("start", 0, start);

  Sample middle;
  const int step = std::max(1, calls / 10);
  int failed = 0, failed_in_a_row = 0;
  for (int i = 1; i <= calls; ++i) {
    const std::string error = one_call(lab);
    if (!error.empty()) {
      ++failed;
      std::fprintf(stderr, "bench_soak: call %d: %s\n", i, error.c_str());
      if (++failed_in_a_row == 5 || !lab.daemon_running()) {
        std::fprintf(stderr, "bench_soak: stopped after call %d\n", i);
        return 1;
      }
      std::this_thread::sleep_for(5s);
    } else {
      failed_in_a_row = 0;
    }
    if (i == calls / 2) {
      middle = sample_of(pid);
      print_sample("middle", i, middle);
    } else if (i % step == 0 && i != calls) {
      print_sample("", i, sample_of(pid));
    }
  }
  std::this_thread::sleep_for(5s);  // every session closed, every queue drained
  const Sample end = sample_of(pid);
  print_sample("end", calls, end);

  // The first calls warm the allocator's caches up, so memory is judged from the middle on; descriptors
  // and threads must be back where they started.
  const long rss_slack = std::max(512L, middle.rss_kib / 50);
  const bool rss_grew = end.rss_kib > middle.rss_kib + rss_slack;
  const bool fds_grew = end.descriptors > start.descriptors;
  const bool threads_grew = end.threads > start.threads;
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
  std::printf("%d calls in %.1f min, %d failed\n", calls, minutes, failed);
  std::printf("resident memory: %s (middle to end %+ld kB, allowed %ld kB)\n", rss_grew ? "GREW" : "steady",
              end.rss_kib - middle.rss_kib, rss_slack);
  std::printf("descriptors    : %s (start to end %+ld)\n", fds_grew ? "GREW" : "steady",
              end.descriptors - start.descriptors);
  std::printf("threads        : %s (start to end %+ld)\n", threads_grew ? "GREW" : "steady",
              end.threads - start.threads);
  return rss_grew || fds_grew || threads_grew || failed > 0 ? 1 : 0;
}
