/*
 * Turns the clock's millisecond readings into local calendar fields and reads the two system
 * clocks. local_time works from whatever wall_ms the concrete clock returns, so a FakeClock's
 * moved time also shows in the calendar fields. system_clock hands out one shared SystemClock.
 */
#include "base/clock.h"

#include <ctime>

namespace base {

LocalTime Clock::local_time() const {
  int64_t ms = wall_ms();
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm_local {};
  localtime_r(&seconds, &tm_local);
  LocalTime t;
  t.year = tm_local.tm_year + 1900;
  t.month = tm_local.tm_mon + 1;
  t.day = tm_local.tm_mday;
  t.hour = tm_local.tm_hour;
  t.minute = tm_local.tm_min;
  t.second = tm_local.tm_sec;
  t.millisecond = static_cast<int>(ms % 1000);
  return t;
}

int64_t SystemClock::wall_ms() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Example: 5 s and 250000000 ns give 5250 ms; parts below a millisecond are dropped.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

int64_t SystemClock::monotonic_ms() const {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
