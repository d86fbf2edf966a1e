// Start-up of the daemon in its working directory (settings, secrets, host layer, interfaces, digests,
// pid file) and the one-second main loop with its minute counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/settings.h"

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

// The first start-up steps: secrets, settings repair and load, version stamp, banner, interfaces,
// serial and UID lines, the URL list's digest.
void startup_settings(const std::string& dir, Settings& settings);
// Writes the pid file below the system root. 0, or -1 when the daemon cannot run.
int startup_pidfile();
// The push certificates' and the device list's digests.
void startup_certificate_and_device_digests(const std::string& dir, Settings& settings);

}  // namespace core
