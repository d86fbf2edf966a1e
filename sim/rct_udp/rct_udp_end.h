// One end of RCT on a PSL session over a real UDP socket, for the tests and benchmarks that run RCT
// across linkem: the socket (in a namespace), a session table with one session to the peer, an RCT stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "core/clock.h"
#include "p2p/psl_session.h"
#include "p2p/rct_api.h"
#include "p2p/rct_psl.h"

namespace rctudp {

struct EndConfig {
  std::string netns;       // where the socket lives; empty: the current namespace
  uint32_t local_ip = 0;   // host order, e.g. 0x0AD30001 for 10.211.0.1
  uint32_t peer_ip = 0;
  uint16_t port = 45000;   // both ends use the same port
  p2p::PslRole role = p2p::PslRole::device;
};

// A thread plays the PSL receive thread and its timers: it hands every datagram to the session table
// (which calls the RCT stack back) and runs the table's due tasks every 5 ms.
class RctUdpEnd {
 public:
  explicit RctUdpEnd(const EndConfig& config);
  ~RctUdpEnd();
  RctUdpEnd(const RctUdpEnd&) = delete;
  RctUdpEnd& operator=(const RctUdpEnd&) = delete;

  bool ok() const { return fd_ >= 0 && sid_ >= 0; }
  p2p::RctStack& rct() { return *stack_; }
  int sid() const { return sid_; }

 private:
  int send(const p2p::PslSendPath& path, std::span<const uint8_t> datagram);
  void receive_loop();

  core::SystemClock clock_;
  p2p::PslSessionTable table_;
  p2p::RctPslLower lower_{table_};
  std::unique_ptr<p2p::RctStack> stack_;
  int fd_ = -1;
  int sid_ = -1;
  std::atomic<bool> done_{false};
  std::thread receiver_;
};

}  // namespace rctudp
