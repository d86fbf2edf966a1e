// One end of RCT on a PSL session over a real UDP socket, for the tests and benchmarks that run RCT
// across linkem: the socket (in a namespace), a session table with one session to the peer, an RCT stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/clock.h"
#include "p2p/psl_session.h"
#include "p2p/rct_api.h"
#include "p2p/rct_psl.h"

namespace rctudp {

struct EndConfig {
  std::string netns;      // where the socket lives; empty: the current namespace
  uint32_t local_ip = 0;  // host order, e.g. 0x0AD30001 for 10.211.0.1
  uint32_t peer_ip = 0;
  uint16_t port = 45000;  // both ends use the same port
  p2p::PslRole role = p2p::PslRole::device;
};

// The PSL part of an end: the socket and a session table with one session to the peer. A thread plays
// the PSL receive thread and its timers: it hands every datagram to the session table (which calls the
// layers above back) and runs the table's due tasks every 5 ms. The table is shared so that a tunnel
// transport can be put on it.
class PslUdpEnd {
 public:
  explicit PslUdpEnd(const EndConfig& config);
  ~PslUdpEnd();
  PslUdpEnd(const PslUdpEnd&) = delete;
  PslUdpEnd& operator=(const PslUdpEnd&) = delete;

  bool ok() const { return fd_ >= 0 && sid_ >= 0; }
  int sid() const { return sid_; }
  const std::shared_ptr<p2p::PslSessionTable>& table() const { return table_; }
  base::Clock& clock() { return clock_; }
  // Ends the receive thread; the layers above may then be torn down.
  void stop();

 private:
  int send(const p2p::PslSendPath& path, std::span<const uint8_t> datagram);
  void receive_loop();

  base::SystemClock clock_;
  std::shared_ptr<p2p::PslSessionTable> table_;
  int fd_ = -1;
  int sid_ = -1;
  std::atomic<bool> done_{false};
  std::thread receiver_;
};

// A PslUdpEnd with an RCT stack on its table.
class RctUdpEnd {
 public:
  explicit RctUdpEnd(const EndConfig& config);
  ~RctUdpEnd();
  RctUdpEnd(const RctUdpEnd&) = delete;
  RctUdpEnd& operator=(const RctUdpEnd&) = delete;

  bool ok() const { return end_.ok(); }
  p2p::RctStack& rct() { return *stack_; }
  int sid() const { return end_.sid(); }

 private:
  PslUdpEnd end_;
  p2p::RctPslLower lower_{*end_.table()};
  std::unique_ptr<p2p::RctStack> stack_;
};

}  // namespace rctudp
