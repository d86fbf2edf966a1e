// What /proc tells of another process: its resident memory, peak and thread count, read the way the
// flood tests and the soak benchmark judge the daemon.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace testutil {

// The threads an idle daemon may run on the board (it runs about 23); floods must not add to them.
inline constexpr long kMaxDaemonThreads = 30;

// The number after "name:" in /proc/PID/status (VmRSS and VmHWM in KiB, Threads a count); -1 when the
// process or the field is not there.
inline long proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

}  // namespace testutil
