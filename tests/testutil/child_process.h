// Child processes for the integration tests and benches (simulators, SIPp, the phone), with their output
// on a pipe or in a log file, killed when they go away; and a shell command's output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/wait.h"

namespace testutil {

// Runs a shell command (tests only) and returns its standard output.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class Child {
 public:
  // Runs argv (looked up in PATH) with standard input from /dev/null and standard output and error on a
  // pipe, or appended to log_path when one is given.
  explicit Child(const std::vector<std::string>& argv, const std::string& log_path = "") {
    int out[2] = {-1, -1};
    if (log_path.empty() && pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = log_path.empty() ? out[1] : open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const int null_in = open("/dev/null", O_RDONLY);
      if (null_in >= 0) dup2(null_in, 0);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    if (log_path.empty()) {
      close(out[1]);
      out_ = out[0];
    }
  }
  ~Child() {
    kill_now();
    if (out_ >= 0) close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output within limit; empty when none came. Everything read is kept in output().
  std::string read_line(std::chrono::milliseconds limit) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      output_ += c;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Reads lines until one contains text; false when limit passes or the output ends first.
  bool read_until(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const std::string line = read_line(left);
      if (line.find(text) != std::string::npos) return true;
      if (line.empty() && !running()) return false;
    }
    return false;
  }

  // Reads the rest of its output until it ends or limit passes.
  void read_rest(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      output_.append(buffer, static_cast<size_t>(n));
    }
  }

  const std::string& output() const { return output_; }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    exit_status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }

  // The exit status once it ends within limit, else -1.
  int wait(std::chrono::milliseconds limit) {
    if (!wait_until([this] { return !running(); }, limit)) return -1;
    return exit_status_;
  }

  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int exit_status_ = -1;
  std::string output_;
};

}  // namespace testutil
