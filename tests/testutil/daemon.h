// Starts the built daemon in a fresh lab directory (made by scripts/lab) and stops it again;
// its standard output and error are collected in a file of the lab.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testutil/files.h"

namespace testutil {

class Daemon {
 public:
  explicit Daemon(const TempDir& lab) : lab_(lab) {}
  ~Daemon() { stop(); }

  // Prepares the lab without starting anything.
  bool prepare() const {
    return shell(std::string(MIREVALE_SOURCE_DIR) + "/scripts/lab --no-start " + lab_.path()) == 0;
  }

  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(lab_.path().c_str()) != 0) _exit(126);
      std::string log = lab_.file("daemon.log");
      if (!freopen(log.c_str(), "a", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      std::string binary = std::string(MIREVALE_BINARY_DIR) + "/src/app/Mirevale";
      execl(binary.c_str(), "Mirevale", static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0;
  }

  // Waits until the lab file exists, or the daemon ended, or the time is up.
  bool wait_for_file(const std::string& name, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (lab_.exists(name)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lab_.exists(name);
  }

  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

  // SIGTERM, then the daemon's own orderly stop; it is killed if it has not ended within 30 s. Its exit
  // status, or -1 when it was killed (or was not running).
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string log() const { return lab_.read("daemon.log"); }
  pid_t pid() const { return pid_; }

 private:
  const TempDir& lab_;
  pid_t pid_ = -1;
};

}  // namespace testutil
