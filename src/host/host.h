// The one door to the machine outside the working directory: absolute paths under a system root,
// programs run from argument vectors, reboot and exit through one handler, interface queries.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct HostConfig {
  // Every absolute path the gateway touches lives below this directory ("/" on the board).
  std::string system_root = "/";
  // A lab installation logs a reboot request instead of rebooting the machine.
  bool reboot_is_noop = false;
  // The device really queried for the gateway's "eth0" and "eth1" (a lab maps them, e.g. to "lo").
  std::string eth0_device = "eth0";
  std::string eth1_device = "eth1";
};

void configure(const HostConfig& config);
HostConfig config();

// "/etc/network/interfaces" -> "<root>/etc/network/interfaces"; relative paths are returned unchanged.
std::string system_path(const std::string& absolute);

// Runs a program (looked up in PATH) with separate argument words, no shell, standard input closed.
struct RunResult {
  bool started = false;  // false when the program could not be started
  int exit_status = -1;  // exit code, or -1 when it died by a signal
  std::string output;    // standard output (when captured)
};
RunResult run_program(const std::vector<std::string>& argv, bool capture_output = true);

// Reboot of the host and exit of the process. Tests install their own handlers.
void request_reboot();
void request_exit(int status);
void set_reboot_handler(std::function<void()> handler);
void set_exit_handler(std::function<void(int)> handler);

// Facts of one of the gateway's interfaces ("eth0" or "eth1", mapped by the configuration).
struct InterfaceFacts {
  bool socket_ok = false;
  std::optional<uint32_t> address;  // IPv4, network byte order
  std::optional<uint32_t> netmask;
  std::optional<uint32_t> broadcast;
  std::optional<std::array<uint8_t, 6>> hwaddr;
};
InterfaceFacts query_interface(const std::string& ifname);

}  // namespace host
