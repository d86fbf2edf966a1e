// Time from a door station's INVITE to the phone's 180 Ringing when the phone is already online: the built
// daemon in a lab, sim/p2p-service, sim/phone logged in through the tunnel, SIPp as the door station. The
// gateway holds every INVITE and hands it to the phone at its next 2-second pass, so 2-4 s is expected.
//   bench_call [calls]      (as root: it runs in a network namespace of its own; default 5 calls)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/call_lab.h"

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

  std::vector<double> delays;
  for (int i = 0; i < calls; ++i) {
    std::vector<std::string> args = lab.phone_args(false);
    args.insert(args.end(), {"--answer", "--hangup", "--talk-seconds", "1", "--wait-seconds", "30"});
    testutil::Child phone(args);
    if (!phone.read_until("heartbeat answered", std::chrono::seconds(30))) {
      std::fprintf(stderr, "bench_call: the phone did not come online\n%s", phone.output().c_str());
      return 1;
    }
    const auto invite = std::chrono::steady_clock::now();
    std::unique_ptr<testutil::Child> door = lab.door_station_call("phone_hangs_up.xml", "sipp-bench.log");
    if (!phone.read_until("180 Ringing sent", std::chrono::seconds(15))) {
      std::fprintf(stderr, "bench_call: call %d was not answered\n%s", i + 1, phone.output().c_str());
      return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - invite).count();
    delays.push_back(seconds);
    std::printf("call %d: INVITE to 180 Ringing %.2f s\n", i + 1, seconds);
    door->wait(std::chrono::seconds(20));
    phone.wait(std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the session closes 2 s after the phone leaves
  }
  std::sort(delays.begin(), delays.end());
  std::printf(
      "INVITE to 180 Ringing, phone online, %d calls: min %.2f s, median %.2f s, max %.2f s "
      "(held INVITEs go out at the next 2 s pass: 2-4 s expected)\n",
      calls, delays.front(), delays[delays.size() / 2], delays.back());
  return 0;
}
