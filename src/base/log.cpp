/*
 * Routes every log text either to a sink set by set_log_sink or to stdout or stderr, with one
 * mutex serializing both paths; prn_datatime formats the local time of the shared system clock.
 */
#include "base/log.h"

#include "base/clock.h"

#include <cstdio>
#include <mutex>

namespace base {
namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

LogSink& log_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void log_write(LogStream stream, std::string_view text) {
  // The sink runs with the lock held, so sink calls never overlap.
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(stream, text);
    return;
  }
  FILE* f = stream == LogStream::out ? stdout : stderr;
  fwrite(text.data(), 1, text.size(), f);
  fflush(f);
}

void set_log_sink(LogSink sink) {
  std::lock_guard lock(log_mutex());
  log_sink() = std::move(sink);
}

std::string prn_datatime() {
  LocalTime t = system_clock().local_time();
  return fmt::sprintf("[%02d/%02d/%02d %02d:%02d:%02d]", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace base
