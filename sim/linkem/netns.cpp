// Network namespace and TUN helpers.
#include "netns.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace linkem {

// setns moves only the calling thread, so the work runs on a fresh thread that ends afterwards;
// result is written there and read after join.
int run_in_netns(const std::string& netns, const std::function<void()>& work) {
  if (netns.empty()) {
    work();
    return 0;
  }
  int result = -1;
  std::thread([&] {
    const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    // If the namespace cannot be opened or joined, work never runs and -1 is returned.
    if (fd < 0) return;
    const int joined = setns(fd, CLONE_NEWNET);
    close(fd);
    if (joined != 0) return;
    work();
    result = 0;
  }).join();
  return result;
}

int open_tun(const std::string& netns, const std::string& dev, std::string& error) {
  if (dev.empty() || dev.size() >= IFNAMSIZ) {
    error = "bad device name '" + dev + "'";
    return -1;
  }
  int tun = -1;
  int saved_errno = 0;
  const char* step = "";
  // The descriptor made on the helper thread stays attached to the device in that namespace after
  // the thread exits.
  const int joined = run_in_netns(netns, [&] {
    // The device is looked up in the namespace /dev/net/tun is opened in.
    tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (tun < 0) {
      saved_errno = errno;
      step = "open /dev/net/tun";
      return;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The zeroed ifr keeps the name terminated, since at most IFNAMSIZ - 1 bytes are copied.
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun, TUNSETIFF, &ifr) != 0) {
      saved_errno = errno;
      step = "TUNSETIFF";
      close(tun);
      tun = -1;
    }
  });
  if (joined != 0) {
    error = "cannot join network namespace '" + netns + "'";
    return -1;
  }
  if (tun < 0) error = std::string(step) + " " + dev + ": " + std::strerror(saved_errno);
  return tun;
}

}  // namespace linkem
