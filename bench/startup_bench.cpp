// Start-up benchmark: time from exec to "pid file written", and after 10 s idle the resident memory, the
// threads (by name) and the private anonymous memory, next to the time to start and reap a trivial
// program measured in the same run.
//   bench_startup [runs]      (goals: under 200 ms, under 12 MB resident, at most 30 threads and 4 MB
//                              anonymous memory)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

pid_t spawn(const std::string& binary, const std::string& dir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The number after "name:" in a /proc file of pid ("status", "smaps_rollup"), -1 when missing.
long proc_field(pid_t pid, const std::string& file, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

// The name of the thread whose /proc task folder is task, the digits at its end dropped ("relay-cmd3"
// counts as "relay-cmd").
std::string thread_kind(const std::filesystem::path& task) {
  std::ifstream comm(task / "comm");
  std::string name;
  std::getline(comm, name);
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.pop_back();
  return name;
}

// "name xN" for each kind of thread of pid.
std::string thread_names(pid_t pid) {
  std::map<std::string, int> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++counts[thread_kind(task.path())];
  }
  std::string text;
  for (const auto& [name, n] : counts) text += (text.empty() ? "" : ", ") + name + " x" + std::to_string(n);
  return text;
}

// Context switches of each kind of thread of pid: each one is a wake-up.
std::map<std::string, long> switches_by_thread(pid_t pid) {
  std::map<std::string, long> counts;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string name = thread_kind(task.path());
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        counts[name] += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return counts;
}

// Wake-ups per second between two samples, in all and for the three threads waking most.
std::string wakeups_per_second(const std::map<std::string, long>& before, const std::map<std::string, long>& after,
                               double seconds) {
  std::vector<std::pair<double, std::string>> rates;
  double total = 0;
  for (const auto& [name, n] : after) {
    const auto it = before.find(name);
    const double rate = static_cast<double>(n - (it != before.end() ? it->second : 0)) / seconds;
    total += rate;
    rates.emplace_back(rate, name);
  }
  std::sort(rates.rbegin(), rates.rend());
  std::string text = std::to_string(static_cast<long>(total + 0.5)) + " per second";
  for (size_t i = 0; i < rates.size() && i < 3; ++i) {
    text += (i == 0 ? " (" : ", ") + rates[i].second + " " + std::to_string(static_cast<long>(rates[i].first + 0.5));
  }
  return text + (rates.empty() ? "" : ")");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string binary = std::string(MIREVALE_BINARY_DIR) + "/src/app/Mirevale";
  std::string lab = std::filesystem::temp_directory_path() / "mirevale-bench-startup";
  std::filesystem::remove_all(lab);
  std::string prepare = std::string(MIREVALE_SOURCE_DIR) + "/scripts/lab --no-start " + lab + " >/dev/null";
  if (std::system(prepare.c_str()) != 0) return 1;
  std::string pidfile = lab + "/root/var/run/Mirevale.pid";

  std::vector<double> baseline, startup;
  pid_t last = -1;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t p = spawn("/bin/true", lab);
    waitpid(p, nullptr, 0);
    baseline.push_back(ms_since(t0));

    std::filesystem::remove(pidfile);
    std::filesystem::remove(lab + "/Mirevale.ini");  // every run starts from the factory file
    t0 = Clock::now();
    pid_t d = spawn(binary, lab);
    while (!std::filesystem::exists(pidfile) && ms_since(t0) < 10'000)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    startup.push_back(ms_since(t0));
    if (i + 1 < runs) {
      kill(d, SIGTERM);
      waitpid(d, nullptr, 0);
    } else {
      last = d;
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::map<std::string, long> switches_before = switches_by_thread(last);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::string wakeups = wakeups_per_second(switches_before, switches_by_thread(last), 5.0);
  const long rss = proc_field(last, "status", "VmRSS");
  const long threads = proc_field(last, "status", "Threads");
  const long anonymous = proc_field(last, "smaps_rollup", "Anonymous");
  const long private_dirty = proc_field(last, "smaps_rollup", "Private_Dirty");
  const std::string names = thread_names(last);
  kill(last, SIGTERM);
  waitpid(last, nullptr, 0);
  std::filesystem::remove_all(lab);

  double b = median(baseline), s = median(startup);
  std::printf("start to pid file : %.1f ms (median of %d; goal < 200 ms)\n", s, runs);
  std::printf("baseline exec     : %.1f ms (start and reap /bin/true)\n", b);
  std::printf("ratio             : %.1fx the baseline\n", s / b);
  std::printf("resident memory   : %.1f MB after 10 s idle (goal < 12 MB)\n", rss / 1024.0);
  std::printf("threads           : %ld (goal <= 30): %s\n", threads, names.c_str());
  std::printf("anonymous memory  : %.1f MB (goal <= 4 MB); private dirty %.1f MB\n", anonymous / 1024.0,
              private_dirty / 1024.0);
  std::printf("idle wake-ups     : %s\n", wakeups.c_str());
  return 0;
}
