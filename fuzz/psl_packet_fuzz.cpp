// One received P2P datagram through the packet parser, every payload decoder and a live session table.
#include <cstdint>

#include "base/clock.h"
#include "p2p/psl_receive_one.h"

// Every input goes to one session table that lives across inputs, on a fake clock moved 100 ms
// after each datagram, so session state and timed tasks carry from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static base::FakeClock clock(0);
  static p2p::PslSessionTable table(
      clock, [](const p2p::PslSendPath&, std::span<const uint8_t> b) { return int(b.size()); }, 4);
  static const int sid = [] {
    p2p::PslSessionSetup setup;
    setup.random_id = {1, 2, 3, 4, 5, 6, 7, 8};
    setup.has_random_id = true;
    setup.send_random_id = true;
    setup.remote_protocol_version = 11;
    setup.path = {p2p::PslPathKind::p2p, {0xC0A80114, 50000}};
    int s = table.open_session(setup);
    // Opens the odd channels 1, 3, … 31 (sixteen of them), so the session has open channels for
    // datagrams to reach.
    for (int ch = 1; ch < 32; ch += 2) table.PSL_Session_Channel_ON(s, ch);
    return s;
  }();
  (void)sid;
  p2p::receive_one(table, std::span<const uint8_t>(data, size));
  clock.advance_ms(100);
  // Runs whatever the 100 ms advance made due.
  table.run_due_tasks();
  return 0;
}
