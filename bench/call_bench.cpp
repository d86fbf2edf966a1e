// Time from a door station's INVITE to the phone's 180 Ringing: the built daemon in a lab, sim/p2p-service,
// sim/phone through the tunnel, SIPp as the door station. Two figures:
// - the phone already online: INVITE to 180 Ringing (the INVITE goes to a ready phone at once);
// - the phone offline, woken by the call push: from its login to its 180 Ringing (the held INVITE goes out
//   on the phone's first heartbeat).
//   bench_call [calls]      (as root: it runs in a network namespace of its own; default 5 calls each)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/call_lab.h"

namespace {

using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) { return std::chrono::duration<double>(Steady::now() - start).count(); }

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

void print_summary(const char* what, std::vector<double> delays) {
  std::sort(delays.begin(), delays.end());
  std::printf("%s, %d calls: min %.3f s, median %.3f s, max %.3f s\n", what, int(delays.size()), delays.front(),
              delays[delays.size() / 2], delays.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!testutil::enter_call_namespace()) {
    std::fprintf(stderr, "bench_call: needs root for a private network namespace\n");
    return 2;
  }
  testutil::CallLab lab;
  const std::string failure = lab.start();
  if (!failure.empty()) {
    std::fprintf(stderr, "bench_call: %s\n", failure.c_str());
    return 1;
  }
  const std::vector<std::string> call_flags = {"--answer", "--hangup", "--talk-seconds", "1", "--wait-seconds", "30"};

  std::vector<double> online;
  for (int i = 0; i < calls; ++i) {
    std::vector<std::string> args = lab.phone_args(false);
    args.insert(args.end(), call_flags.begin(), call_flags.end());
    testutil::Child phone(args);
    if (!phone.read_until("heartbeat answered", std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench_call: the phone did not come online\n%s", phone.output().c_str());
      return 1;
    }
    const auto invite = Steady::now();
    std::unique_ptr<testutil::Child> door = lab.door_station_call("phone_hangs_up.xml", "sipp-bench.log");
    if (!phone.read_until("180 Ringing sent", std::chrono::seconds(15))) {
      std::fprintf(stderr, "bench_call: call %d was not answered\n%s", i + 1, phone.output().c_str());
      return 1;
    }
    online.push_back(seconds_since(invite));
    std::printf("online call %d: INVITE to 180 Ringing %.3f s\n", i + 1, online.back());
    door->wait(std::chrono::seconds(20));
    phone.wait(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the session closes 2 s after the phone leaves
  }

  std::vector<double> woken;
  for (int i = 0; i < calls; ++i) {
    const int pushes_before = count_of(lab.pushes(), "CommunityCall");
    std::unique_ptr<testutil::Child> door = lab.door_station_call("phone_hangs_up.xml", "sipp-bench-push.log");
    if (!testutil::wait_until([&] { return count_of(lab.pushes(), "CommunityCall") > pushes_before; },
                              std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench_call: no call push for call %d\n", i + 1);
      return 1;
    }
    std::vector<std::string> args = lab.phone_args(true);
    args.insert(args.end(), call_flags.begin(), call_flags.end());
    testutil::Child phone(args);
    if (!phone.read_until("logged in as", std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench_call: the woken phone did not log in\n%s", phone.output().c_str());
      return 1;
    }
    const auto login = Steady::now();
    if (!phone.read_until("180 Ringing sent", std::chrono::seconds(15))) {
      std::fprintf(stderr, "bench_call: woken call %d was not answered\n%s", i + 1, phone.output().c_str());
      return 1;
    }
    woken.push_back(seconds_since(login));
    std::printf("woken call %d: login to 180 Ringing %.3f s\n", i + 1, woken.back());
    door->wait(std::chrono::seconds(20));
    phone.wait(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }

  print_summary("INVITE to 180 Ringing, phone online", online);
  print_summary("login to 180 Ringing, phone woken by the call push", woken);
  return 0;
}
