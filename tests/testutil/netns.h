// Network namespaces of the tests' own: a test process moves into one (root only) so that the gateway's
// fixed ports and the addresses below never meet the host's or another test's.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace testutil {

// A private network namespace with loopback up. False when that is not possible (not root).
inline bool enter_private_namespace() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  return host::run_program({"ip", "link", "set", "lo", "up"}).exit_status == 0;
}

// In the tests' private network namespace the gateway is 10.77.0.1 and the door station 10.77.0.2.
inline constexpr const char* kGatewayAddress = "10.77.0.1";
inline constexpr const char* kDoorStationAddress = "10.77.0.2";
inline constexpr int kDoorAudioPort = 30000;  // in the SIPp scenarios' SDP

// A private network namespace with loopback up and both addresses on it. False when that is not
// possible (not root).
inline bool enter_loopback_namespace() {
  if (!enter_private_namespace()) return false;
  return host::run_program({"ip", "addr", "add", std::string(kGatewayAddress) + "/24", "dev", "lo"}).exit_status == 0 &&
         host::run_program({"ip", "addr", "add", std::string(kDoorStationAddress) + "/24", "dev", "lo"}).exit_status ==
             0;
}

// A private network namespace with loopback up and a veth pair: gw0 10.77.0.1 (the gateway's eth0) and
// door0 10.77.0.2 (the door station). False when that is not possible (not root).
inline bool enter_call_namespace() {
  if (!enter_private_namespace()) return false;
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "gw0", "type", "veth", "peer", "name", "door0"},
      {"ip", "addr", "add", std::string(kGatewayAddress) + "/24", "dev", "gw0"},
      {"ip", "addr", "add", std::string(kDoorStationAddress) + "/24", "dev", "door0"},
      {"ip", "link", "set", "gw0", "up"},
      {"ip", "link", "set", "door0", "up"},
  };
  for (const auto& step : steps) {
    if (host::run_program(step).exit_status != 0) return false;
  }
  return true;
}

}  // namespace testutil
