// Start-up of the daemon in its working directory (settings, secrets, host layer, interfaces, digests,
// pid file) and the one-second main loop with its minute counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace core {

// Set by the banner; the timer thread keeps the hardware watchdog alive only when it is 1.
extern std::atomic<int> arm_flag;

void show_program_ver();

// Writes the process id and a newline; -1 (with "failed to open pid file:%s:%s\n" on standard error)
// when the file cannot be opened.
int pidfile_write(const std::string& path);

// The main loop's counters: one call per second; true when the registration-list check runs now.
// The check runs in the first minute after start and again two minutes after each end of a backup
// countdown (which sets deferred_countdown to 2).
struct MainLoopCounters {
  uint8_t minute_counter = 0;
  std::atomic<uint8_t> deferred_countdown{0};
  uint8_t startup_step = 0;

  bool second_tick();
};
extern MainLoopCounters main_loop_counters;

// Runs every start-up step in order. Returns 0, or -1 when the daemon cannot run (pid file).
int run_startup(const std::string& dir);
// Never returns.
[[noreturn]] void main_loop();

}  // namespace core
