// The well-known tools the benchmarks compare with (kcptun, rtpengine) as child processes: whether one is
// installed, and the CPU time a running one has used.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace benchutil {

// True when `program` is an executable file in one of PATH's directories.
inline bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// User and system CPU seconds of a process and all its threads so far (from /proc/PID/stat, in clock
// ticks of 10 ms); -1 when it cannot be read.
inline double cpu_seconds_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char text[1024] = {0};
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = 0;
  // The command name is in parentheses and may hold spaces: count the fields after its closing one.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return -1;
  unsigned long utime = 0;
  unsigned long stime = 0;
  // Fields 3 to 13 come first (state, ppid, ..., cmajflt), then utime (14) and stime (15).
  if (std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace benchutil
