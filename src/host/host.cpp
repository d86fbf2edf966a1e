/*
 * Keeps one process-wide HostConfig and the reboot and exit handlers behind a single mutex, and
 * builds the machine operations on them. Readers copy what they need under the lock and act only
 * after releasing it, so a handler or a child program never runs with the mutex held. system_path
 * and query_interface consult the configuration, so configure should run before them. Until it
 * does, HostConfig's defaults apply.
 */
#include "host/host.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"

namespace host {
namespace {

// Guards the configuration and both handlers below.
std::mutex g_mutex;
HostConfig g_config;
std::function<void()> g_reboot_handler;
std::function<void(int)> g_exit_handler;

// Maps the gateway's two names to the configured devices. Any other name, e.g. "wlan0", is queried
// as given.
std::string real_device(const std::string& ifname) {
  std::lock_guard lock(g_mutex);
  if (ifname == "eth0") return g_config.eth0_device;
  if (ifname == "eth1") return g_config.eth1_device;
  return ifname;
}

std::optional<uint32_t> query_address(int fd, const std::string& dev, unsigned long request) {
  struct ifreq ifr {};
  // Copying at most IFNAMSIZ-1 bytes into a zeroed struct keeps the name NUL-terminated. A longer
  // name is cut.
  strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, request, &ifr) < 0) return std::nullopt;
  // The address, netmask and broadcast requests all answer in the same union slot.
  const auto* sin = reinterpret_cast<const struct sockaddr_in*>(&ifr.ifr_addr);
  return sin->sin_addr.s_addr;
}

}  // namespace

void configure(const HostConfig& config) {
  HostConfig c = config;
  if (c.system_root.empty()) c.system_root.assign(1, '/');
  std::lock_guard lock(g_mutex);
  g_config = std::move(c);
}

HostConfig config() {
  std::lock_guard lock(g_mutex);
  return g_config;
}

std::string system_path(const std::string& absolute) {
  if (absolute.empty() || absolute[0] != '/') return absolute;
  std::string root = config().system_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return absolute;
  return root + absolute;
}

RunResult run_program(const std::vector<std::string>& argv, bool capture_output) {
  RunResult result;
  if (argv.empty()) return result;
  int pipe_fds[2] = {-1, -1};
  // The pipe is close-on-exec. The child's dup2 copy on stdout survives exec because dup2 clears
  // that flag on the new descriptor.
  if (capture_output && pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    if (capture_output) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
    }
    return result;
  }
  if (pid == 0) {
    // Stdin becomes /dev/null. stderr, and stdout when not captured, are inherited from this
    // process.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    if (capture_output) dup2(pipe_fds[1], STDOUT_FILENO);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers and stdio buffers copied by fork. 127 marks an exec that
    // failed.
    _exit(127);
  }
  if (capture_output) {
    close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    // Reads until EOF, retrying on EINTR, and only then waits. Draining first means a child that
    // writes more than the pipe holds cannot stall on a full pipe.
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) result.output.append(buf, size_t(n));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Exit code 127 is taken as a failed start, so a program that itself exits 127 also reports
  // started false. A death by signal gives -1 with started true.
  result.started = result.exit_status != 127;
  return result;
}

// Precedence: an installed handler wins, then a no-op configuration only logs, and only otherwise
// is the reboot program run.
void request_reboot() {
  std::function<void()> handler;
  bool noop;
  {
    std::lock_guard lock(g_mutex);
    handler = g_reboot_handler;
    noop = g_config.reboot_is_noop;
  }
  if (handler) {
    handler();
    return;
  }
  if (noop) {
    base::logf("reboot requested: this installation does not reboot its host\n");
    return;
  }
  run_program({"reboot"}, false);
}

// As with reboot, the handler is copied out and called without the lock, so it may itself replace
// the handlers.
void request_exit(int status) {
  std::function<void(int)> handler;
  {
    std::lock_guard lock(g_mutex);
    handler = g_exit_handler;
  }
  if (handler) {
    handler(status);
    return;
  }
  std::exit(status);
}

void set_reboot_handler(std::function<void()> handler) {
  std::lock_guard lock(g_mutex);
  g_reboot_handler = std::move(handler);
}

void set_exit_handler(std::function<void(int)> handler) {
  std::lock_guard lock(g_mutex);
  g_exit_handler = std::move(handler);
}

InterfaceFacts query_interface(const std::string& ifname) {
  InterfaceFacts facts;
  std::string dev = real_device(ifname);
  // A datagram socket is enough for these requests and needs no privilege.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return facts;
  facts.socket_ok = true;
  // Each request is independent. A device with no IPv4 address still gets its hardware address,
  // and any fact whose ioctl fails stays nullopt.
  facts.address = query_address(fd, dev, SIOCGIFADDR);
  facts.netmask = query_address(fd, dev, SIOCGIFNETMASK);
  facts.broadcast = query_address(fd, dev, SIOCGIFBRDADDR);
  struct ifreq ifr {};
  strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) {
    std::array<uint8_t, 6> mac{};
    // Only the first six bytes of sa_data are copied, the length of an Ethernet MAC.
    memcpy(mac.data(), ifr.ifr_hwaddr.sa_data, 6);
    facts.hwaddr = mac;
  }
  close(fd);
  return facts;
}

}  // namespace host
