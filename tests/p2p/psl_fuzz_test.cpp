// Received PSL packets from a hostile network: random datagrams and damaged valid packets go through the
// packet parser, every payload decoder and a live session table. Nothing may crash or read out of bounds.
#include <gtest/gtest.h>

#include <random>

#include "p2p/psl_packet.h"
#include "p2p/psl_receive_one.h"
#include "p2p/psl_session.h"

namespace p2p {
namespace {

// Valid packets of every session kind, to be damaged.
std::vector<std::vector<uint8_t>> seeds(const RandomId& id) {
  std::vector<std::vector<uint8_t>> out;
  const uint16_t types[] = {MSG_P2P_PACKET_C2D, MSG_P2P_ALIVE_C2D,    MSG_RLY_PACKET_RCV_B,
                            MSG_P2P_CLOSE_C2D,  MSG_QUERY_DEVICE_ACK, MSG_LAN_SEARCH};
  for (uint16_t type : types) {
    for (uint8_t flags : {uint8_t(0x02), uint8_t(0x0A), uint8_t(0x06), uint8_t(0x0F)}) {
      PslHeader h;
      h.type = type;
      h.flags = flags;
      h.channel = 1;
      h.session_id = psl_short_id(id);
      PslReliableHeader sub;
      sub.random_id = id;
      sub.long_form = (flags & PSL_FLAG_RANDOM_ID) != 0;
      std::vector<uint8_t> payload = (flags & PSL_FLAG_RELIABLE)
                                         ? psl_encode_reliable(sub, std::vector<uint8_t>(30, 'r'))
                                         : psl_encode_data_payload(id, std::vector<uint8_t>(90, 'd'));
      out.push_back(psl_build_packet(h, payload));
    }
  }
  return out;
}

TEST(PslFuzz, RandomAndDamagedPacketsNeverCrash) {
  base::FakeClock clock(0);
  const RandomId id = {1, 2, 3, 4, 5, 6, 7, 8};
  PslSessionTable table(
      clock, [](const PslSendPath&, std::span<const uint8_t> b) { return int(b.size()); }, 4);
  PslSessionSetup setup;
  setup.random_id = id;
  setup.has_random_id = true;
  setup.send_random_id = true;
  setup.remote_protocol_version = 11;
  setup.path = {PslPathKind::p2p, {0xC0A80114, 50000}};
  const int sid = table.open_session(setup);
  for (int ch = 1; ch < 32; ch += 2) table.PSL_Session_Channel_ON(sid, ch);

  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };

  // Pure noise of every size up to a large datagram.
  for (size_t n = 0; n < 1600; ++n) {
    std::vector<uint8_t> noise(n);
    for (uint8_t& b : noise) b = byte();
    receive_one(table, noise);
  }

  // Valid packets, damaged before scrambling (so they reach the decoders) and after it.
  const std::vector<std::vector<uint8_t>> valid = seeds(id);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = valid[rng() % valid.size()];
    std::vector<uint8_t> plain = bytes;
    psl_unscramble_packet(plain);
    const bool before = (rng() & 1) != 0;
    std::vector<uint8_t>& target = before ? plain : bytes;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0: target[rng() % target.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: target.resize(rng() % (target.size() + 1) + (target.empty() ? 1 : 0)); break;
        case 2: target.push_back(byte()); break;
      }
      if (target.empty()) target.push_back(byte());
    }
    if (before) {
      psl_scramble_packet(plain);
      receive_one(table, plain);
    } else {
      receive_one(table, bytes);
    }
    if (round % 1000 == 0) {
      clock.advance_ms(1000);
      table.run_due_tasks();
    }
  }
  // The table still works afterwards.
  if (table.PSL_Check_Session_Status(sid) == 0) {
    const uint8_t b = 1;
    EXPECT_EQ(table.PSL_Session_Write(sid, &b, 1, 0), 1);
  }
}

}  // namespace
}  // namespace p2p
