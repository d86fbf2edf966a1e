// Small fixtures shared by the unit tests: a temporary directory that is removed afterwards,
// and a capture of everything the gateway logs while it lives.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log.h"

namespace testutil {

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to a port of the system's choice on
// 127.0.0.1; port receives the number. Returns the descriptor (-1 on failure).
inline int bind_loopback(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that was free a moment ago.
inline uint16_t free_loopback_port(int type = SOCK_STREAM) {
  uint16_t port = 0;
  close(bind_loopback(type, port));
  return port;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirevale-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream(file(name), std::ios::binary) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

 private:
  std::string path_;
};

// Collects the log while it lives (both streams, in order).
class LogCapture {
 public:
  LogCapture() {
    base::set_log_sink([this](base::LogStream, std::string_view text) {
      std::lock_guard lock(mutex_);
      text_.append(text);
    });
  }
  ~LogCapture() { base::set_log_sink(nullptr); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Runs a command line through the shell (tests only) and returns its exit status.
inline int shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace testutil
