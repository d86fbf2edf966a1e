// One received reliable-channel packet: the decoder and the selective-acknowledgement ranges.
#include <cstdint>
#include <vector>

#include "p2p/rct_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  p2p::RctPacket packet;
  p2p::rct_decode_packet(data, size, packet);
  std::vector<uint8_t> payload(data, data + size);
  std::vector<p2p::RctSackRange> ranges;
  p2p::rct_decode_sack(payload, ranges);
  return 0;
}
