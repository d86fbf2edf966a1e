// When a direct or relay set-up knocks, asks for the relay or gives up: the device's set-up of a
// connecting client and the client's own. Pure: times in, the next step out.
#pragma once

#include <cstdint>

namespace p2p {

constexpr int PSL_SETUP_STEP_MS = 50;      // how often a set-up takes its next step
constexpr int PSL_KNOCK_LIMIT_MS = 3000;   // knocking lasts this long from the punch
constexpr int PSL_RELAY_PERIOD_MS = 500;   // relay requests (and a client's connection requests) this often
constexpr int PSL_RELAY_LIMIT_MS = 10000;  // a device asks for the relay this long before it gives up
constexpr int PSL_REQUEST_PERIOD_MS = 500;

enum class PslSetupStep {
  wait,       // nothing this time
  request,    // client: ask the device's servers to connect it (no punch yet)
  knock,      // knock every candidate address
  ask_relay,  // ask the server that sent the punch for the relay
  give_up,    // device: the client is dropped
};

// The device's set-up of one client, every 50 ms. elapsed_ms counts from the first punch (or from the
// connection request that still waits for it); last_relay_ms is -1 before the first relay request.
// Knocks for 3 s, then a relay request every 500 ms, until 13 s are over. A set-up ordered over TCP
// does not knock: no UDP gets through.
struct PslDeviceSetupTimes {
  int64_t now_ms = 0;
  int64_t start_ms = 0;
  int64_t last_relay_ms = -1;
  bool punched = false;
  bool over_tcp = false;
};
PslSetupStep psl_device_setup_step(const PslDeviceSetupTimes& t);

// The client's set-up through the service, every 50 ms: connection requests every 500 ms until the
// punch; knocks for 3 s from the punch; then a relay request every 500 ms. last_sent_ms is the last
// request of either kind; punched_ms is -1 until the punch.
struct PslClientSetupTimes {
  int64_t now_ms = 0;
  int64_t punched_ms = -1;
  int64_t last_sent_ms = -PSL_REQUEST_PERIOD_MS;
};
PslSetupStep psl_client_setup_step(const PslClientSetupTimes& t);

}  // namespace p2p
