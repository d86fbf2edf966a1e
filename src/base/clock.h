// One clock for everything that expires or stamps: wall time, local calendar time and a monotonic count.
// Tables take a Clock& so tests move a FakeClock instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace base {

struct LocalTime {
  int year = 1970;  // four digits
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the epoch.
  virtual int64_t wall_ms() const = 0;
  // Milliseconds from an arbitrary start; never goes back.
  virtual int64_t monotonic_ms() const = 0;

  int64_t wall_seconds() const { return wall_ms() / 1000; }
  // The wall time in the host's time zone.
  LocalTime local_time() const;
};

class SystemClock : public Clock {
 public:
  int64_t wall_ms() const override;
  int64_t monotonic_ms() const override;
};

// A clock that moves only when told to; both counts move together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wall_ms_start = 1'592'985'624'000) : wall_(wall_ms_start) {}
  int64_t wall_ms() const override { return wall_.load(); }
  int64_t monotonic_ms() const override { return mono_.load(); }
  void advance_ms(int64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  void set_wall_ms(int64_t ms) { wall_ = ms; }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> mono_{0};
};

// The process-wide real clock.
Clock& system_clock();

}  // namespace base
