// The P2P service simulator as a child process, for benchmarks whose device kit must log in (a kit
// answers LAN searches and accepts sessions only once logged in).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace benchutil {

// MIREVALE_BINARY_DIR must be defined for the file that includes this.
struct ServiceProcess {
  pid_t pid = -1;
  std::string master;  // "127.0.0.1:port" of its master server

  bool start() {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string binary = std::string(MIREVALE_BINARY_DIR) + "/sim/p2p-service/p2p-service";
    pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      execl(binary.c_str(), "p2p-service", "--master-port", "0", "--server-port", "0", "--relay-port", "0", "--quiet",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[128] = {0};
    pollfd p{out[0], POLLIN, 0};
    const bool ready = poll(&p, 1, 5000) > 0 && read(out[0], line, sizeof line - 1) > 0;
    close(out[0]);
    int port = 0;
    if (!ready || std::sscanf(line, "READY master=%d", &port) != 1) return false;
    master = "127.0.0.1:" + std::to_string(port);
    return true;
  }
  ~ServiceProcess() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace benchutil
