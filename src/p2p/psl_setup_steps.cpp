// The set-up steps of the device and of the client (see psl_setup_steps.h).
#include "p2p/psl_setup_steps.h"

namespace p2p {

PslSetupStep psl_device_setup_step(const PslDeviceSetupTimes& t) {
  const int64_t elapsed = t.now_ms - t.start_ms;
  if (elapsed >= PSL_KNOCK_LIMIT_MS + PSL_RELAY_LIMIT_MS) return PslSetupStep::give_up;
  if (!t.punched) return PslSetupStep::wait;  // a connection request waits for its punch
  if (elapsed < PSL_KNOCK_LIMIT_MS && !t.over_tcp) return PslSetupStep::knock;
  if (t.last_relay_ms >= 0 && t.now_ms - t.last_relay_ms < PSL_RELAY_PERIOD_MS) return PslSetupStep::wait;
  return PslSetupStep::ask_relay;
}

PslSetupStep psl_client_setup_step(const PslClientSetupTimes& t) {
  if (t.punched_ms < 0) {
    return t.now_ms - t.last_sent_ms >= PSL_REQUEST_PERIOD_MS ? PslSetupStep::request : PslSetupStep::wait;
  }
  if (t.now_ms - t.punched_ms < PSL_KNOCK_LIMIT_MS) return PslSetupStep::knock;
  return t.now_ms - t.last_sent_ms >= PSL_RELAY_PERIOD_MS ? PslSetupStep::ask_relay : PslSetupStep::wait;
}

}  // namespace p2p
