// The gateway's log: printf-style texts written whole to standard output (login events to standard error).
// Safe from any thread; tests can capture what is written instead of printing it.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <string>
#include <string_view>

namespace base {

enum class LogStream { out, err };

// Writes one piece of text with a single locked write; it is never interleaved with another call's text.
void log_write(LogStream stream, std::string_view text);

// printf-style log line on standard output: logf("Gateway : %s\n", gw).
template <typename... Args>
void logf(const char* format, const Args&... args) {
  log_write(LogStream::out, fmt::sprintf(format, args...));
}

// The same on standard error (login events).
template <typename... Args>
void elogf(const char* format, const Args&... args) {
  log_write(LogStream::err, fmt::sprintf(format, args...));
}

// Local time as the log prefix "[YYYY/MM/DD hh:mm:ss]", no newline.
std::string prn_datatime();

// Sends every later log text to `sink` instead of the streams; an empty function restores them.
using LogSink = std::function<void(LogStream, std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace base
