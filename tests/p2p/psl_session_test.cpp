// PSL sessions and channels: a device table and a client table wired back to back, moved by a fake clock.
#include "p2p/psl_session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace p2p {
namespace {

// Random ID shared by both ends of every session that connect() opens. On P2P and LAN paths its
// short form from psl_short_id is the header's session ID, as DataPacketsOnEveryPath checks.
const RandomId kId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// Addresses of the device end, the client end and the relay. The tests compare them only as whole
// values, except that Check expects the device's local_ip and the relay's address in their dotted
// text forms.
const Ipv4Address kDeviceAddr{0xC0A8010A, 40000};
const Ipv4Address kClientAddr{0xC0A80114, 50000};
const Ipv4Address kRelayAddr{0x03030303, 9000};
// Header session ID on udp_relay and tcp_relay paths, in place of the short form of kId.
constexpr uint16_t kRelaySessionId = 0x0777;

// One datagram handed to a send function, kept with its path so a test can parse it, drop it or
// forward it later.
struct Sent {
  PslSendPath path;
  std::vector<uint8_t> bytes;
};

// Copies the characters byte for byte with no terminator, so "hello phone" gives 11 bytes and
// Write reports 11.
std::vector<uint8_t> text_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Two session tables wired back to back. Neither sees the other's output until pump() or a test
// moves the parsed packets across by calling on_packet.
class PslSessionTest : public ::testing::Test {
 public:
  // Starts at 0 and moves only when a test or a sleep function advances it. Keep-alives, time-outs
  // and resends therefore fire only on explicit advances.
  base::FakeClock clock{0};
  // Members are built in declaration order. Declaring the clock and both outboxes before the
  // tables means they exist when the tables take a reference to the clock and the capture lambdas
  // take a reference to their outbox.
  std::vector<Sent> device_out;
  std::vector<Sent> client_out;
  // The third argument is the table size. With 8, SIDs run 0 to 7, so StatusOfEveryState expects
  // SID 8 to be invalid.
  PslSessionTable device{clock, capture(device_out), 8};
  PslSessionTable client{clock, capture(client_out), 8};
  // Both stay -1 until connect() stores the SIDs of the two ends.
  int dsid = -1;
  int csid = -1;
  PslPathKind path_kind = PslPathKind::p2p;  // of the sessions connect() opened

  // Where the device's packets reach the client from (device_side) and the client's the device: the peer itself on
  // P2P and LAN paths, the relay (over its TCP connection on the TCP-relay path) on relay paths.
  PslSource device_side() const { return source_for(kDeviceAddr); }
  PslSource client_side() const { return source_for(kClientAddr); }
  // Gives what a received packet appears to come from, for the path kind connect() last used. The
  // second field marks arrival over the relay's TCP connection, which only the tcp_relay path
  // uses.
  PslSource source_for(const Ipv4Address& peer) const {
    if (path_kind == PslPathKind::udp_relay) return PslSource{kRelayAddr};
    if (path_kind == PslPathKind::tcp_relay) return PslSource{kRelayAddr, true};
    return PslSource{peer};
  }

  // The returned send function records each datagram and reports every byte as sent. Writes made
  // through it therefore never see a short or failed send; FailedResendDropsTheQueue builds its
  // own table to get failures.
  static PslSendFn capture(std::vector<Sent>& out) {
    return [&out](const PslSendPath& path, std::span<const uint8_t> bytes) {
      out.push_back({path, std::vector<uint8_t>(bytes.begin(), bytes.end())});
      return static_cast<int>(bytes.size());
    };
  }

  // Opens the two ends of one session on the given path; the client speaks `version`.
  void connect(PslPathKind kind = PslPathKind::p2p, uint32_t version = PSL_PROTOCOL_VERSION) {
    // On either relay path both ends address the relay instead of each other.
    const bool relay = kind == PslPathKind::udp_relay || kind == PslPathKind::tcp_relay;
    path_kind = kind;
    PslSessionSetup d;
    d.role = PslRole::device;
    d.peer_uid = "PHONE000000000000001";
    d.random_id = kId;
    d.has_random_id = true;
    // Both ends put the full random ID in their packets only for version 11 and later.
    // DataPacketsOnEveryPath checks this through PSL_FLAG_RANDOM_ID.
    d.send_random_id = version >= 11;
    d.relay_session_id = kRelaySessionId;
    d.path = {kind, relay ? kRelayAddr : kClientAddr};
    d.local_address = kDeviceAddr;
    // The device end believes the client speaks `version`. ReliableWriteErrors uses this to give
    // the device an unknown, old or current peer.
    d.remote_protocol_version = version;
    // The client's setup starts as a copy of the device's, so both share the random ID, the relay
    // session ID and send_random_id. Only role, peer UID, path, local address and the peer's
    // version differ.
    PslSessionSetup c = d;
    c.role = PslRole::client;
    c.peer_uid = "ABCD1234567890EFGHIJ";
    c.path = {kind, relay ? kRelayAddr : kDeviceAddr};
    c.local_address = kClientAddr;
    // The client always believes the device speaks the current version, whatever `version` is.
    c.remote_protocol_version = PSL_PROTOCOL_VERSION;
    dsid = device.open_session(d);
    csid = client.open_session(c);
    // An ASSERT in a void helper returns only from the helper. The calling test goes on, with -1
    // left in dsid or csid.
    ASSERT_GE(dsid, 0);
    ASSERT_GE(csid, 0);
  }

  // Ends whatever the previous case left open (its close packets are thrown away) and connects anew.
  void reconnect(PslPathKind kind = PslPathKind::p2p, uint32_t version = PSL_PROTOCOL_VERSION) {
    // On the first call dsid and csid are still -1. Return values are ignored.
    device.PSL_Session_Close(dsid);
    client.PSL_Session_Close(csid);
    // Without clearing, the next pump would carry the old sessions' close packets to the new
    // sessions' tables.
    device_out.clear();
    client_out.clear();
    connect(kind, version);
  }

  // Drains the outbox it is given. Clearing the outbox is what lets pump's loop see an empty
  // outbox and stop.
  static std::vector<PslPacket> parse_all(std::vector<Sent>& out) {
    std::vector<PslPacket> packets;
    for (const Sent& s : out) {
      PslPacket p;
      EXPECT_TRUE(psl_parse_packet(s.bytes, p));
      packets.push_back(std::move(p));
    }
    out.clear();
    return packets;
  }

  // Counts packets of one message kind whose reliable flag equals reliable_ack. With the default
  // false, reliable messages and their acknowledgements are left out. For example, count_type(p,
  // data, true) counts only reliable data packets.
  static int count_type(const std::vector<PslPacket>& packets, PslSessionMessage kind, bool reliable_ack = false) {
    int n = 0;
    for (const PslPacket& p : packets) {
      if (psl_session_message(p.header.type) != kind) continue;
      const bool is_reliable = (p.header.flags & PSL_FLAG_RELIABLE) != 0;
      if (reliable_ack != is_reliable) continue;
      n++;
    }
    return n;
  }

  // Moves everything sent so far to the other side, until both sides are quiet.
  void pump(bool to_device = true, bool to_client = true) {
    // Packets may answer packets (acknowledgements, keep-alive replies), so rounds repeat until
    // both outboxes are empty. Both outboxes are emptied every round. A direction switched off
    // therefore loses its packets rather than delaying them, which models a silent or unreachable
    // peer.
    while (!device_out.empty() || !client_out.empty()) {
      // Both sides are parsed before anything is delivered. Replies made during delivery wait for
      // the next round.
      std::vector<PslPacket> from_device = parse_all(device_out);
      std::vector<PslPacket> from_client = parse_all(client_out);
      if (to_client) {
        for (const PslPacket& p : from_device) client.on_packet(p, device_side());
      }
      if (to_device) {
        for (const PslPacket& p : from_client) device.on_packet(p, client_side());
      }
    }
  }

  // Advances the clock in steps, running both tables' tasks; packets flow as `pump` says.
  void run_for(int64_t ms, int64_t step, bool to_device = true, bool to_client = true) {
    for (int64_t t = 0; t < ms; t += step) {
      clock.advance_ms(step);
      device.run_due_tasks();
      client.run_due_tasks();
      pump(to_device, to_client);
    }
  }

  // A reliable packet from the client to the device, built by hand.
  std::vector<uint8_t> client_reliable(uint32_t number, bool long_form, bool ack = false, uint8_t ch = 1) {
    // A function-local static, so header sequence numbers keep rising across every call and every
    // test in the process.
    static uint16_t sequence = 0;
    PslHeader h;
    // The long form sets the random-ID flag and carries the 16-byte reliable sub-header. The short
    // form carries the 12-byte one.
    h.flags = PSL_FLAG_SENDER | PSL_FLAG_RELIABLE | (long_form ? PSL_FLAG_RANDOM_ID : 0);
    h.type = MSG_P2P_PACKET_C2D;
    h.direction = PSL_DIR_CLIENT;
    // The short form of kId, so the packet matches sessions on P2P and LAN paths, where that short
    // form is the session ID.
    h.session_id = psl_short_id(kId);
    h.sequence = sequence++;
    h.channel = ch;
    PslReliableHeader sub;
    sub.number = number;
    sub.random_id = kId;
    sub.is_ack = ack;
    sub.long_form = long_form;
    // The payload reads "msg" plus the number, so "msg3" is 4 bytes. Reads show which numbers were
    // delivered.
    return psl_build_packet(h, psl_encode_reliable(sub, text_bytes("msg" + std::to_string(number))));
  }

  // Hands one wire packet to the device as if it came from the client's side of the current path.
  void deliver_to_device(const std::vector<uint8_t>& wire) {
    PslPacket p;
    ASSERT_TRUE(psl_parse_packet(wire, p));
    device.on_packet(p, client_side());
  }

  // Reads without waiting (timeout 0) until a read returns 0 or less. An error ends the list just
  // as an empty queue does.
  std::vector<std::string> read_all(PslSessionTable& table, int sid, int ch) {
    std::vector<std::string> out;
    uint8_t buf[2048];
    for (;;) {
      const int n = table.PSL_Session_Read(sid, buf, sizeof buf, 0, ch);
      if (n <= 0) break;
      out.emplace_back(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
    return out;
  }
};

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(PslSessionTest, WriteChecksLengthChannelAndSession) {
  // prepare runs after reconnect and may put the table or the session into the state a case needs.
  struct Case {
    const char* name;
    std::function<void(PslSessionTest&)> prepare;
    int sid_offset;  // added to the device's SID
    int length;
    int ch;
    int expected;
  };
  // A plain write takes at most 1388 bytes. An empty write is accepted and still sends one
  // datagram.
  const std::vector<Case> cases = {
      {"largest payload", nullptr, 0, 1388, 0, 1388},
      {"one byte too many", nullptr, 0, 1389, 0, PSL_ERROR_INVALID_ARG},
      {"empty", nullptr, 0, 0, 0, 0},
      {"negative length", nullptr, 0, -1, 0, PSL_ERROR_INVALID_ARG},
      {"channel off", nullptr, 0, 10, 5, PSL_ERROR_CHANNEL_NOT_ON},
      {"channel 32", nullptr, 0, 10, 32, PSL_ERROR_CHANNEL_NOT_ON},
      {"unused session", nullptr, 5, 10, 0, PSL_ERROR_INVALID_SESSION},
      {"banned", [](PslSessionTest& t) { t.device.set_banned(true); }, 0, 10, 0, PSL_ERROR_BANNED},
      {"de-initialising", [](PslSessionTest& t) { t.device.set_deinitializing(true); }, 0, 10, 0,
       PSL_ERROR_NOT_INITIALIZED},
      {"peer closed",
       [](PslSessionTest& t) {
         t.client.PSL_Session_Close(t.csid);
         t.pump();
       },
       0, 10, 0, PSL_ERROR_SESSION_CLOSED_REMOTE},
  };
  // 1400 bytes cover the largest length tried. Each case writes only its first `length` bytes.
  const std::vector<uint8_t> data(1400, 0x5A);
  for (const Case& c : cases) {
    PslSessionTest& t = *this;
    // Banned and de-initialising are table-wide and survive reconnect, so every case starts with
    // both cleared.
    t.device.set_banned(false);
    t.device.set_deinitializing(false);
    t.reconnect();
    if (c.prepare) c.prepare(t);
    EXPECT_EQ(t.device.PSL_Session_Write(t.dsid + c.sid_offset, data.data(), c.length, c.ch), c.expected) << c.name;
    // A refused write sends nothing; an accepted one sends exactly one datagram.
    if (c.expected < 0) {
      EXPECT_TRUE(t.device_out.empty()) << c.name;
    }
    if (c.expected >= 0) {
      EXPECT_EQ(t.device_out.size(), 1u) << c.name;
    }
  }
}

// A default PslSessionSetup opens a session with no send path, so a write fails with NO_SEND_PATH.
TEST_F(PslSessionTest, WriteWithoutPathFails) {
  PslSessionSetup setup;
  const int sid = device.open_session(setup);
  const uint8_t byte = 1;
  EXPECT_EQ(device.PSL_Session_Write(sid, &byte, 1, 0), PSL_ERROR_NO_SEND_PATH);
}

TEST_F(PslSessionTest, DataPacketsOnEveryPath) {
  struct Case {
    PslPathKind kind;
    uint32_t version;
    uint16_t device_type;
    uint8_t direction;
  };
  // Versions alternate between 11 and 10, so each path kind is seen once or twice with the
  // random-ID flag on and off.
  const std::vector<Case> cases = {
      {PslPathKind::p2p, 11, MSG_P2P_PACKET_D2C, PSL_DIR_DEVICE},
      {PslPathKind::lan, 10, MSG_P2P_PACKET_D2C, PSL_DIR_DEVICE},
      {PslPathKind::udp_relay, 11, MSG_RLY_PACKET_FROM_DEVICE, PSL_DIR_DEVICE_RELAY},
      {PslPathKind::tcp_relay, 10, MSG_RLY_PACKET_FROM_DEVICE, PSL_DIR_DEVICE_RELAY},
  };
  for (const Case& c : cases) {
    reconnect(c.kind, c.version);
    device_out.clear();
    // Channel 2 must be on at both ends. The writer needs it to send, and the reader needs it to
    // keep the packet.
    ASSERT_EQ(device.PSL_Session_Channel_ON(dsid, 2), 0);
    ASSERT_EQ(client.PSL_Session_Channel_ON(csid, 2), 0);
    const std::vector<uint8_t> hello = text_bytes("hello phone");
    ASSERT_EQ(device.PSL_Session_Write(dsid, hello.data(), static_cast<int>(hello.size()), 2), 11);
    ASSERT_EQ(device_out.size(), 1u);
    PslPacket p;
    ASSERT_TRUE(psl_parse_packet(device_out[0].bytes, p));
    EXPECT_EQ(p.header.type, c.device_type);
    EXPECT_EQ(p.header.direction, c.direction);
    EXPECT_EQ(p.header.channel, 2);
    EXPECT_EQ(p.header.flags & PSL_FLAG_SENDER, PSL_FLAG_SENDER);
    // The flag follows send_random_id, which connect() set from the version.
    EXPECT_EQ((p.header.flags & PSL_FLAG_RANDOM_ID) != 0, c.version >= 11);
    const bool relay = c.kind == PslPathKind::udp_relay || c.kind == PslPathKind::tcp_relay;
    // Relay paths carry kRelaySessionId; P2P and LAN carry the short form of kId.
    EXPECT_EQ(p.header.session_id, relay ? kRelaySessionId : psl_short_id(kId));
    pump();
    EXPECT_EQ(read_all(client, csid, 2), std::vector<std::string>{"hello phone"});
    // And back from the client.
    const std::vector<uint8_t> answer = text_bytes("hello gateway");
    ASSERT_EQ(client.PSL_Session_Write(csid, answer.data(), static_cast<int>(answer.size()), 2), 13);
    pump();
    EXPECT_EQ(read_all(device, dsid, 2), std::vector<std::string>{"hello gateway"});
  }
}

TEST_F(PslSessionTest, WriteBatchGoesOutTogetherInOrderWhenItsOutermostEnds) {
  struct Batch {
    PslSendPath path;
    std::vector<std::vector<uint8_t>> datagrams;
  };
  std::vector<Batch> batches;
  int take = -1;  // how many of a batch the sender takes; -1: all
  // The batch arrives as one byte run plus end offsets. For example, ends {3, 6} give datagrams
  // [0, 3) and [3, 6). The return value is how many datagrams the sender took.
  device.set_batch_sender([&](const PslSendPath& path, std::span<const uint8_t> bytes, std::span<const size_t> ends) {
    Batch b{path, {}};
    size_t begin = 0;
    for (const size_t end : ends) {
      b.datagrams.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                               bytes.begin() + static_cast<std::ptrdiff_t>(end));
      begin = end;
    }
    batches.push_back(std::move(b));
    // take lets a case report fewer datagrams taken than were handed over.
    return take < 0 ? static_cast<int>(ends.size()) : take;
  });
  connect();
  ASSERT_EQ(device.PSL_Session_Channel_ON(dsid, 2), 0);
  ASSERT_EQ(client.PSL_Session_Channel_ON(csid, 2), 0);
  auto write = [&](const std::string& text) {
    const std::vector<uint8_t> bytes = text_bytes(text);
    return device.PSL_Session_Write(dsid, bytes.data(), static_cast<int>(bytes.size()), 2);
  };

  // Outside a batch every datagram goes out at once, as before.
  ASSERT_EQ(write("alone"), 5);
  EXPECT_EQ(device_out.size(), 1u);
  EXPECT_TRUE(batches.empty());

  // Nested batches: nothing leaves until the outermost ends, then all of it in one call, in order.
  device.begin_write_batch();
  device.begin_write_batch();
  ASSERT_EQ(write("one"), 3);
  ASSERT_EQ(write("two"), 3);
  EXPECT_EQ(device.end_write_batch(), 0);
  ASSERT_EQ(write("three"), 5);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(device.end_write_batch(), 0);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].path, (PslSendPath{PslPathKind::p2p, kClientAddr}));
  ASSERT_EQ(batches[0].datagrams.size(), 3u);
  // Batched datagrams never pass through device_out. The test copies them there so pump can
  // deliver them to the client.
  for (const auto& d : batches[0].datagrams) device_out.push_back({batches[0].path, d});
  pump();
  // Order holds across the plain send and the batch: "alone" first, then the batch in write order.
  EXPECT_EQ(read_all(client, csid, 2), (std::vector<std::string>{"alone", "one", "two", "three"}));

  // A full batch is handed over at once and the batch goes on; an empty batch sends nothing.
  batches.clear();
  device.begin_write_batch();
  // This writes PSL_WRITE_BATCH_MAX + 1 datagrams. The first PSL_WRITE_BATCH_MAX fill the batch
  // and are handed over at once. The last waits for end_write_batch and goes out as a second,
  // one-datagram call.
  for (size_t i = 0; i <= PSL_WRITE_BATCH_MAX; ++i) ASSERT_EQ(write("x"), 1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].datagrams.size(), PSL_WRITE_BATCH_MAX);
  EXPECT_EQ(device.end_write_batch(), 0);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].datagrams.size(), 1u);
  // An empty batch does not call the batch sender.
  device.begin_write_batch();
  EXPECT_EQ(device.end_write_batch(), 0);
  EXPECT_EQ(batches.size(), 2u);

  // A datagram the sender did not take fails the batch; the next batch starts clean.
  take = 1;
  device.begin_write_batch();
  ASSERT_EQ(write("a"), 1);
  ASSERT_EQ(write("b"), 1);
  EXPECT_EQ(device.end_write_batch(), PSL_ERROR_NO_SEND_PATH);
  take = -1;
  // After the failure, a new batch sends "c" and ends with 0.
  device.begin_write_batch();
  ASSERT_EQ(write("c"), 1);
  EXPECT_EQ(device.end_write_batch(), 0);
}

// With no batch sender set, begin and end change nothing. The write goes out through the plain
// send function at once, and the end sends nothing more.
TEST_F(PslSessionTest, WriteBatchWithoutABatchSenderSendsAtOnce) {
  connect();
  ASSERT_EQ(device.PSL_Session_Channel_ON(dsid, 2), 0);
  device_out.clear();
  device.begin_write_batch();
  const uint8_t byte = 7;
  ASSERT_EQ(device.PSL_Session_Write(dsid, &byte, 1, 2), 1);
  EXPECT_EQ(device_out.size(), 1u);
  EXPECT_EQ(device.end_write_batch(), 0);
  EXPECT_EQ(device_out.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(PslSessionTest, ReadReportsSequenceLossAndTruncates) {
  connect();
  const std::vector<std::string> texts = {"zero", "one", "two", "three"};
  for (const std::string& t : texts) {
    const std::vector<uint8_t> b = text_bytes(t);
    // All four go out on channel 0 with header sequences 0, 1, 2 and 3.
    device.PSL_Session_Write(dsid, b.data(), static_cast<int>(b.size()), 0);
  }
  // Removes index 2, the datagram of "two". The client sees sequences 0, 1 and 3.
  device_out.erase(device_out.begin() + 2);  // "two" is lost
  pump();
  struct Expect {
    int size;
    std::string text;
    uint16_t sequence;
    bool lost;
  };
  // The third read has a 3-byte buffer: "three" comes back cut to "thr", with sequence 3 and lost
  // set for the gap before it.
  const std::vector<Expect> expected = {{64, "zero", 0, false}, {64, "one", 1, false}, {3, "thr", 3, true}};
  for (const Expect& e : expected) {
    uint8_t buf[64];
    uint16_t seq = 0;
    bool lost = false;
    // Timeout 0 and channel 0. The sequence and the loss flag come back through the two pointers.
    const int n = client.PSL_Session_Read_Check_Lost(csid, buf, e.size, 0, 0, &seq, &lost);
    ASSERT_EQ(n, static_cast<int>(e.text.size())) << e.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)), e.text);
    EXPECT_EQ(seq, e.sequence);
    EXPECT_EQ(lost, e.lost);
  }
}

TEST_F(PslSessionTest, ReadWaitsOnlyAsLongAsAsked) {
  connect();
  int sleeps = 0;
  // The sleep function moves the fake clock, so the time a read waits can be measured exactly.
  device.set_sleep_function([&](int ms) {
    sleeps++;
    clock.advance_ms(ms);
  });
  struct Case {
    int timeout_ms;
    int expected;
    int64_t waited_ms;
  };
  // With no data, timeout 0 returns 0 at once, 50 waits exactly 50 ms and then times out, and a
  // negative timeout is handled like 0.
  const std::vector<Case> cases = {{0, 0, 0}, {50, PSL_ERROR_TIME_OUT, 50}, {-5, 0, 0}};
  uint8_t buf[16];
  for (const Case& c : cases) {
    const int64_t start = clock.monotonic_ms();
    EXPECT_EQ(device.PSL_Session_Read(dsid, buf, sizeof buf, c.timeout_ms, 0), c.expected) << c.timeout_ms;
    EXPECT_EQ(clock.monotonic_ms() - start, c.waited_ms) << c.timeout_ms;
  }
  // A zero-length buffer is refused. Channel 9 was never switched on.
  EXPECT_EQ(device.PSL_Session_Read(dsid, buf, 0, 0, 0), PSL_ERROR_INVALID_ARG);
  EXPECT_EQ(device.PSL_Session_Read(dsid, buf, sizeof buf, 0, 9), PSL_ERROR_CHANNEL_NOT_ON);
}

TEST_F(PslSessionTest, ReadEndsWhenTheSessionTimesOutMeanwhile) {
  connect();
  // Each sleep runs the device's tasks and discards what it sends, so the client never answers.
  // The session reaches its time-out while the read is still waiting, and the read returns that
  // close status.
  device.set_sleep_function([&](int ms) {
    clock.advance_ms(ms);
    device.run_due_tasks();
    device_out.clear();
  });
  uint8_t buf[16];
  EXPECT_EQ(device.PSL_Session_Read(dsid, buf, sizeof buf, 120000, 0), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
}

// ---------------------------------------------------------------------------------------------
// Keep-alive and time-out

TEST_F(PslSessionTest, SilentPeerTimesOutAfter61Seconds) {
  struct Case {
    const char* name;
    bool peer_talks;
    bool debug;
    bool times_out;
  };
  // A peer that keeps talking, or debug mode, keeps the session open. Only a silent peer outside
  // debug mode times out.
  const std::vector<Case> cases = {
      {"silent peer", false, false, true},
      {"peer sends keep-alives", true, false, false},
      {"silent peer in debug mode", false, true, false},
  };
  for (const Case& c : cases) {
    reconnect();
    // Debug mode is table-wide. It is cleared at the end of every case, since reconnect leaves it
    // as it was.
    device.set_debug_mode(c.debug);
    std::vector<std::pair<int64_t, int>> closes;
    int channel_status = 0;
    const int64_t start = clock.monotonic_ms();
    // Records when the session-level callback fires, measured from the case's start, and the
    // status it gets.
    device.PSL_Session_Check_ByCallBackFn(
        dsid, [&](int, int status) { closes.emplace_back(clock.monotonic_ms() - start, status); });
    // Channel 0's receive callback also gets the close status when the session times out.
    device.PSL_Session_Set_Channel_RcvCb(
        dsid, 0, [&](int, int, const uint8_t*, int, int status) { channel_status = status; }, PSL_INTERNAL_CALL_GUARD);

    // to_device is peer_talks. When it is false, the client's keep-alives are dropped while the
    // device's still reach the client.
    run_for(61000, 100, c.peer_talks, true);
    EXPECT_EQ(device.PSL_Check_Session_Status(dsid), 0) << c.name << ": still there after 61 s";
    // This brings the total to 120 s, well past the time-out, so a close must have been reported
    // by now.
    run_for(59000, 100, c.peer_talks, true);
    if (c.times_out) {
      ASSERT_EQ(closes.size(), 1u) << c.name;
      // With 100 ms steps, the close lands in the first step after 61 s, so it falls in (61000,
      // 62000].
      EXPECT_GT(closes[0].first, 61000) << c.name;
      EXPECT_LE(closes[0].first, 62000) << c.name;
      EXPECT_EQ(closes[0].second, PSL_ERROR_SESSION_CLOSED_TIMEOUT);
      EXPECT_EQ(channel_status, PSL_ERROR_SESSION_CLOSED_TIMEOUT);
      EXPECT_EQ(device.PSL_Check_Session_Status(dsid), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
      const uint8_t byte = 0;
      // A timed-out session keeps its slot and answers with the time-out status instead of
      // sending.
      EXPECT_EQ(device.PSL_Session_Write(dsid, &byte, 1, 0), PSL_ERROR_SESSION_CLOSED_TIMEOUT);
    } else {
      EXPECT_TRUE(closes.empty()) << c.name;
      EXPECT_EQ(device.PSL_Check_Session_Status(dsid), 0) << c.name;
    }
    device.set_debug_mode(false);
  }
}

TEST_F(PslSessionTest, KeepAliveEveryOtherSecondThenEverySecond) {
  connect();
  device_out.clear();
  std::vector<int> per_second;
  // Only the device's tasks run and nothing is pumped, so the device hears nothing back. Each
  // entry counts the keep-alives sent during one second.
  for (int s = 0; s < 8; ++s) {
    clock.advance_ms(1000);
    device.run_due_tasks();
    std::vector<PslPacket> sent = parse_all(device_out);
    per_second.push_back(count_type(sent, PslSessionMessage::alive));
    // Every packet sent is a device-to-client keep-alive; nothing else goes out.
    for (const PslPacket& p : sent) EXPECT_EQ(p.header.type, MSG_P2P_ALIVE_D2C);
  }
  // Keep-alives go out at 2 s and 4 s, then every second from 5 s on.
  EXPECT_EQ(per_second, (std::vector<int>{0, 1, 0, 1, 1, 1, 1, 1}));
}

TEST_F(PslSessionTest, DeviceAnswersKeepAliveAtOnceClientDoesNot) {
  connect();
  for (int i = 0; i < 2; ++i) {
    clock.advance_ms(1000);
    client.run_due_tasks();  // at 2 s the client's counter reaches 2: it sends a keep-alive
  }
  std::vector<PslPacket> from_client = parse_all(client_out);
  ASSERT_EQ(count_type(from_client, PslSessionMessage::alive), 1);
  EXPECT_EQ(from_client[0].header.type, MSG_P2P_ALIVE_C2D);
  // The device answers the client's keep-alive at once with one keep-alive of its own.
  device.on_packet(from_client[0], client_side());
  std::vector<PslPacket> answer = parse_all(device_out);
  ASSERT_EQ(count_type(answer, PslSessionMessage::alive), 1);
  client.on_packet(answer[0], device_side());
  // The client does not answer the device's answer, so the exchange stops after one round.
  EXPECT_TRUE(client_out.empty());
}

// ---------------------------------------------------------------------------------------------
// Close

TEST_F(PslSessionTest, CloseSendsCopiesAndTellsEveryone) {
  struct Case {
    PslPathKind kind;
    int copies;
    uint16_t type;
  };
  // A close goes out as 3 copies on P2P and LAN and as 5 copies through the UDP relay.
  const std::vector<Case> cases = {{PslPathKind::p2p, 3, MSG_P2P_CLOSE_D2C},
                                   {PslPathKind::lan, 3, MSG_P2P_CLOSE_D2C},
                                   {PslPathKind::udp_relay, 5, MSG_RLY_CLOSE_FROM_DEVICE}};
  for (const Case& c : cases) {
    // connect(), not reconnect(). The previous case has already closed the device's session and
    // freed the client's at the end.
    connect(c.kind);
    device.PSL_Session_Channel_ON(dsid, 3);
    std::vector<std::pair<int, int>> channel_closes;
    // Close callbacks on channels 0 and 3. The test expects them to be called in that order, each
    // with status 2.
    for (int ch : {0, 3}) {
      device.PSL_Session_Set_CloseCb(
          dsid, ch, [&](int, int channel, int status) { channel_closes.emplace_back(channel, status); },
          PSL_INTERNAL_CALL_GUARD);
    }
    int client_status = 0;
    client.PSL_Session_Check_ByCallBackFn(csid, [&](int, int status) { client_status = status; });
    device_out.clear();

    ASSERT_EQ(device.PSL_Session_Close(dsid), 0);
    std::vector<PslPacket> sent = parse_all(device_out);
    ASSERT_EQ(static_cast<int>(sent.size()), c.copies);
    for (const PslPacket& p : sent) {
      EXPECT_EQ(p.header.type, c.type);
      // Every copy carries the full random ID.
      EXPECT_EQ(psl_decode_id_payload(p.header.flags, p.payload), kId);
    }
    EXPECT_EQ(channel_closes, (std::vector<std::pair<int, int>>{{0, 2}, {3, 2}}));
    // A local close frees the slot at once, so the SID reads as invalid. The random ID is
    // remembered as recently closed.
    EXPECT_EQ(device.PSL_Check_Session_Status(dsid), PSL_ERROR_INVALID_SESSION);
    EXPECT_TRUE(device.is_recently_closed(kId));

    // All copies are delivered to the client. The extra copies leave the remote-closed status
    // unchanged.
    for (const PslPacket& p : sent) client.on_packet(p, device_side());
    EXPECT_EQ(client.PSL_Check_Session_Status(csid), PSL_ERROR_SESSION_CLOSED_REMOTE);
    EXPECT_EQ(client_status, PSL_ERROR_SESSION_CLOSED_REMOTE);
    // Closing the ended session frees it without sending.
    EXPECT_EQ(client.PSL_Session_Close(csid), 0);
    EXPECT_TRUE(client_out.empty());
  }
}

TEST_F(PslSessionTest, StatusOfEveryState) {
  connect();
  EXPECT_EQ(device.PSL_Check_Session_Status(dsid), 0);
  // -1 and 8 are outside the 8-slot table; dsid + 1 is an unused slot.
  EXPECT_EQ(device.PSL_Check_Session_Status(-1), PSL_ERROR_INVALID_SESSION);
  EXPECT_EQ(device.PSL_Check_Session_Status(8), PSL_ERROR_INVALID_SESSION);
  EXPECT_EQ(device.PSL_Check_Session_Status(dsid + 1), PSL_ERROR_INVALID_SESSION);
  // A session opened in the connecting state is not reported as a usable session.
  const int connecting = device.open_session(PslSessionSetup{}, PslSessionState::connecting);
  EXPECT_EQ(device.PSL_Check_Session_Status(connecting), PSL_ERROR_INVALID_SESSION);
  EXPECT_EQ(device.peer_protocol_version(dsid), static_cast<int>(PSL_PROTOCOL_VERSION));
  EXPECT_EQ(device.peer_protocol_version(7), PSL_ERROR_INVALID_SESSION);
  // take_new_session hands out the connected session once. The connecting one is never handed out.
  EXPECT_EQ(device.take_new_session(), dsid);
  EXPECT_EQ(device.take_new_session(), -1);
  device.set_deinitializing(true);
  // De-initialising overrides the status of an open session.
  EXPECT_EQ(device.PSL_Check_Session_Status(dsid), PSL_ERROR_NOT_INITIALIZED);
}

TEST_F(PslSessionTest, FullTableRefusesNewSessions) {
  // On a fresh table SIDs are handed out in order, 0 to max_sessions() - 1.
  for (int i = 0; i < device.max_sessions(); ++i) ASSERT_EQ(device.open_session(PslSessionSetup{}), i);
  EXPECT_TRUE(device.is_full());
  EXPECT_EQ(device.open_session(PslSessionSetup{}), PSL_ERROR_SESSION_TABLE_FULL);
}

TEST_F(PslSessionTest, PacketsOfUnknownSessionsAreDropped) {
  connect();
  const std::vector<uint8_t> b = text_bytes("late");
  // The packet is kept by the test and delivered only after the device's session has closed.
  client.PSL_Session_Write(csid, b.data(), 4, 0);
  std::vector<PslPacket> sent = parse_all(client_out);
  ASSERT_EQ(sent.size(), 1u);
  device.PSL_Session_Close(dsid);
  device_out.clear();
  // The same client connects again under a new random ID: the old one's late packet is not taken.
  PslSessionSetup again;
  again.role = PslRole::device;
  again.random_id = {9, 9, 9, 9, 9, 9, 9, 9};
  again.has_random_id = true;
  again.path = {PslPathKind::p2p, kClientAddr};
  const int sid = device.open_session(again);
  // on_packet returns true for a session message even when no session takes it. The packet is
  // consumed but dropped.
  EXPECT_TRUE(device.on_packet(sent[0], client_side()));
  EXPECT_TRUE(read_all(device, sid, 0).empty());
  // Not a session message at all.
  PslPacket login;
  login.header.type = MSG_DEV_LOGIN_ACK;
  // A message type outside the session set returns false.
  EXPECT_FALSE(device.on_packet(login, client_side()));
}

TEST_F(PslSessionTest, OlderPeerFoundByShortIdAndAddress) {
  // With version 10 neither end sends the random ID, so the device can find the session only by
  // short ID or by address.
  connect(PslPathKind::lan, 10);  // no random-ID extension
  const std::vector<uint8_t> b = text_bytes("by short id");
  client.PSL_Session_Write(csid, b.data(), static_cast<int>(b.size()), 0);
  pump();
  EXPECT_EQ(read_all(device, dsid, 0), std::vector<std::string>{"by short id"});
  // A packet with another short ID from the session's address still finds it; the address is learnt again.
  PslHeader h;
  h.type = MSG_P2P_PACKET_C2D;
  // A short ID that differs from the session's. The packet is still taken because it comes from
  // the session's address.
  h.session_id = 0xFFFF;
  const std::vector<uint8_t> wire = psl_build_packet(h, text_bytes("by address"));
  PslPacket p;
  ASSERT_TRUE(psl_parse_packet(wire, p));
  device.on_packet(p, client_side());
  EXPECT_EQ(read_all(device, dsid, 0), std::vector<std::string>{"by address"});
}

// A packet may move a session's peer address only when it carries the session's full random ID, and a
// relay session takes packets only from its relay (over its connection on the TCP-relay path).
TEST_F(PslSessionTest, OnlyTheFullRandomIdMovesThePeerAndRelaySessionsHearOnlyTheirRelay) {
  const Ipv4Address kNew{0xC6336401, 50001};  // a stranger, or the peer behind a rebound NAT
  // The random ID whose short form is the session's: its first two 16-bit words swapped.
  const RandomId twin = {0x33, 0x44, 0x11, 0x22, 0x55, 0x66, 0x77, 0x88};
  // The twin shares the session's short ID but not its random ID. The twin case therefore checks
  // that a short-ID match alone does not move the peer.
  ASSERT_EQ(psl_short_id(twin), psl_short_id(kId));
  enum class Packet { written, twin_id };  // what the client's data packet carries
  struct Case {
    const char* name;
    PslPathKind kind;
    uint32_t version;  // 11: the client sends its random ID; 10: the short ID (relay session ID) alone
    Packet packet;
    PslSource from;
    bool taken;
    Ipv4Address peer_after;
  };
  // taken says whether the device's session keeps the data. peer_after is the address the session
  // sends to afterwards, so a moved peer shows up as kNew.
  const std::vector<Case> cases = {
      {"full random ID from a new address (NAT rebinding)", PslPathKind::p2p, 11, Packet::written, {kNew}, true, kNew},
      {"short ID alone from a new address", PslPathKind::p2p, 10, Packet::written, {kNew}, false, kClientAddr},
      {"short ID alone from the peer's address",
       PslPathKind::lan,
       10,
       Packet::written,
       {kClientAddr},
       true,
       kClientAddr},
      {"another random ID with the session's short ID",
       PslPathKind::p2p,
       11,
       Packet::twin_id,
       {kNew},
       false,
       kClientAddr},
      {"full random ID over the TCP connection",
       PslPathKind::lan,
       11,
       Packet::written,
       {kClientAddr, true},
       false,
       kClientAddr},
      {"UDP relay: full random ID from outside the relay",
       PslPathKind::udp_relay,
       11,
       Packet::written,
       {kNew},
       false,
       kRelayAddr},
      {"UDP relay: relay session ID from outside the relay",
       PslPathKind::udp_relay,
       10,
       Packet::written,
       {kNew},
       false,
       kRelayAddr},
      {"UDP relay: from the relay", PslPathKind::udp_relay, 11, Packet::written, {kRelayAddr}, true, kRelayAddr},
      {"TCP relay: over UDP from the relay's address",
       PslPathKind::tcp_relay,
       10,
       Packet::written,
       {kRelayAddr},
       false,
       kRelayAddr},
      {"TCP relay: over its connection",
       PslPathKind::tcp_relay,
       10,
       Packet::written,
       {kRelayAddr, true},
       true,
       kRelayAddr},
  };
  for (const Case& c : cases) {
    reconnect(c.kind, c.version);
    const std::vector<uint8_t> data = text_bytes("moved?");
    std::vector<uint8_t> wire;
    if (c.packet == Packet::written) {
      ASSERT_EQ(client.PSL_Session_Write(csid, data.data(), static_cast<int>(data.size()), 0), 6) << c.name;
      ASSERT_EQ(client_out.size(), 1u) << c.name;
      wire = client_out[0].bytes;
      client_out.clear();
    } else {
      PslHeader h;
      h.type = MSG_P2P_PACKET_C2D;
      h.direction = PSL_DIR_CLIENT;
      h.flags = PSL_FLAG_SENDER | PSL_FLAG_SCRAMBLE_64 | PSL_FLAG_RANDOM_ID;
      h.session_id = psl_short_id(kId);
      wire = psl_build_packet(h, psl_encode_data_payload(twin, data));
    }
    PslPacket p;
    ASSERT_TRUE(psl_parse_packet(wire, p)) << c.name;
    // on_packet reports the packet as handled in every case, including those where the session
    // refuses it.
    EXPECT_TRUE(device.on_packet(p, c.from)) << c.name;
    EXPECT_EQ(read_all(device, dsid, 0), c.taken ? std::vector<std::string>{"moved?"} : std::vector<std::string>{})
        << c.name;
    // The session's send path after the packet. Its address shows whether the packet moved the
    // peer.
    const std::optional<PslSendPath> path = device.path_of(dsid);
    ASSERT_TRUE(path.has_value()) << c.name;
    EXPECT_EQ(path->address, c.peer_after) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Channels

TEST_F(PslSessionTest, ChannelSwitching) {
  connect();
  struct Step {
    const char* name;
    std::function<int(PslSessionTable&, int)> call;
    int expected;
  };
  // Channel 0 cannot be switched off: OFF returns 0 and the channel stays on. Channels run 0 to
  // 31, so 32 and -1 are refused. Get_Free_Channel returns the lowest channel that is off and
  // switches it on, which is why the next call gives 2.
  const std::vector<Step> steps = {
      {"channel 0 is on", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_Check_ON_OFF(s, 0); }, 1},
      {"switching 0 off", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_OFF(s, 0); }, 0},
      {"leaves it on", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_Check_ON_OFF(s, 0); }, 1},
      {"channel 5 starts off", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_Check_ON_OFF(s, 5); }, 0},
      {"on", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_ON(s, 5); }, 0},
      {"is on", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_Check_ON_OFF(s, 5); }, 1},
      {"off", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_OFF(s, 5); }, 0},
      {"is off", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_Check_ON_OFF(s, 5); }, 0},
      {"channel 32", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_ON(s, 32); },
       PSL_ERROR_CHANNEL_NOT_ON},
      {"channel -1", [](PslSessionTable& t, int s) { return t.PSL_Session_Channel_OFF(s, -1); },
       PSL_ERROR_CHANNEL_NOT_ON},
      {"unused session", [](PslSessionTable& t, int) { return t.PSL_Session_Channel_ON(7, 1); },
       PSL_ERROR_INVALID_SESSION},
      {"first free", [](PslSessionTable& t, int s) { return t.PSL_Session_Get_Free_Channel(s); }, 1},
      {"next free", [](PslSessionTable& t, int s) { return t.PSL_Session_Get_Free_Channel(s); }, 2},
  };
  for (const Step& s : steps) EXPECT_EQ(s.call(device, dsid), s.expected) << s.name;
  // Channels 0, 1 and 2 are already on, so this switches on every remaining channel 3 to 31 and
  // leaves no free channel.
  for (int ch = 3; ch < 32; ++ch) device.PSL_Session_Channel_ON(dsid, ch);
  EXPECT_EQ(device.PSL_Session_Get_Free_Channel(dsid), PSL_ERROR_NO_FREE_CHANNEL);
}

TEST_F(PslSessionTest, SwitchingOffDropsQueuedPacketsAndPacketsForOffChannels) {
  connect();
  client.PSL_Session_Channel_ON(csid, 4);
  device.PSL_Session_Channel_ON(dsid, 4);
  const std::vector<uint8_t> b = text_bytes("queued");
  client.PSL_Session_Write(csid, b.data(), 6, 4);
  pump();
  // Off then on drops the packet that was already queued.
  device.PSL_Session_Channel_OFF(dsid, 4);
  device.PSL_Session_Channel_ON(dsid, 4);
  EXPECT_TRUE(read_all(device, dsid, 4).empty());
  // A packet arriving while its channel is off is dropped, not kept for when the channel comes
  // back on.
  device.PSL_Session_Channel_OFF(dsid, 4);
  client.PSL_Session_Write(csid, b.data(), 6, 4);
  pump();
  device.PSL_Session_Channel_ON(dsid, 4);
  EXPECT_TRUE(read_all(device, dsid, 4).empty());
}

// What one session holds for its readers is capped in packets per channel and in bytes across its
// channels; a reliable message beyond the cap goes unacknowledged and is taken when it comes again.
TEST_F(PslSessionTest, ReceivedPacketsAreCappedPerChannelAndPerSession) {
  // Each held packet is charged its payload plus PSL_RECEIVED_PACKET_COST against the session's
  // byte budget.
  const size_t full_cost = PSL_MAX_WRITE_SIZE + PSL_RECEIVED_PACKET_COST;
  const size_t channel_fit = PSL_RECEIVE_QUEUE_MAX;
  // The number of full-size packets the session's byte budget can hold.
  const size_t session_fit = PSL_SESSION_RECEIVE_BYTES_MAX / full_cost;
  // Needed so that in the one-channel case the per-channel packet count is reached before the byte
  // budget.
  ASSERT_LT(channel_fit, session_fit);
  // Room left once session_fit full packets are held: three 4-byte reliable messages, not four.
  const size_t left = PSL_SESSION_RECEIVE_BYTES_MAX - session_fit * full_cost;
  ASSERT_EQ(left / (4 + PSL_RECEIVED_PACKET_COST), 3u);
  struct Case {
    const char* name;
    size_t on_channel_1;
    size_t on_channel_2;
    size_t kept_1;
    size_t kept_2;
    bool fourth_reliable_dropped;
  };
  // In the two-channel case, channel 1 keeps its channel_fit. Channel 2 stops at session_fit -
  // channel_fit, when the session's bytes run out with only `left` bytes remaining, room for three
  // of the 4-byte reliable messages.
  const Case cases[] = {
      {"one channel: its packet count", channel_fit + 10, 0, channel_fit, 0, false},
      {"two channels: the session's bytes", channel_fit, channel_fit, channel_fit, session_fit - channel_fit, true},
      {"below both", 100, 100, 100, 100, false},
  };
  const std::vector<uint8_t> full(PSL_MAX_WRITE_SIZE, 0x5A);
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    reconnect();
    for (int ch : {1, 2}) {
      device.PSL_Session_Channel_ON(dsid, ch);
      client.PSL_Session_Channel_ON(csid, ch);
    }
    // The client's writes are plain, not reliable, so packets past either cap are lost without any
    // answer.
    for (size_t i = 0; i < t.on_channel_1; ++i) {
      ASSERT_GT(client.PSL_Session_Write(csid, full.data(), static_cast<int>(full.size()), 1), 0);
    }
    for (size_t i = 0; i < t.on_channel_2; ++i) {
      ASSERT_GT(client.PSL_Session_Write(csid, full.data(), static_cast<int>(full.size()), 2), 0);
    }
    pump();
    // A message counts as taken exactly when the device answers it. Only an acknowledgement can
    // come back.
    auto acknowledged = [&](uint32_t number) {
      device_out.clear();
      // Reliable messages go on channel 2 in long form. Each call carries a new header sequence.
      deliver_to_device(client_reliable(number, true, false, 2));
      return !device_out.empty();
    };
    // msg0 to msg2 fit in every case.
    for (uint32_t n = 0; n < 3; ++n) EXPECT_TRUE(acknowledged(n)) << n;
    EXPECT_EQ(acknowledged(3), !t.fourth_reliable_dropped);
    std::vector<std::string> on_1;
    // Reading channel 1 frees its bytes from the session's budget, so the repeated msg3 now fits.
    if (t.fourth_reliable_dropped) {
      // A read makes room; the peer's next send of it is taken.
      on_1 = read_all(device, dsid, 1);
      EXPECT_TRUE(acknowledged(3));
    }
    const std::vector<std::string> rest = read_all(device, dsid, 1);
    on_1.insert(on_1.end(), rest.begin(), rest.end());
    EXPECT_EQ(on_1.size(), t.kept_1);
    const std::vector<std::string> on_2 = read_all(device, dsid, 2);
    // Channel 2 holds its plain packets plus the four reliable messages, with msg3 last.
    ASSERT_EQ(on_2.size(), t.kept_2 + 4);
    EXPECT_EQ(on_2.back(), "msg3");
  }
}

TEST_F(PslSessionTest, ReceiveCallbackAndIdleCallback) {
  connect();
  std::vector<std::string> received;
  std::vector<int64_t> idle_at;
  // Null callbacks are refused for receive, idle and close alike.
  EXPECT_EQ(device.PSL_Session_Set_Channel_RcvCb(dsid, 0, nullptr, 1234), PSL_ERROR_INVALID_ARG);
  EXPECT_EQ(device.PSL_Session_Set_Channel_RcvIdleCb(dsid, 0, nullptr, 0), PSL_ERROR_INVALID_ARG);
  EXPECT_EQ(device.PSL_Session_Set_CloseCb(dsid, 0, nullptr, 0), PSL_ERROR_INVALID_ARG);
  // The guard value PSL_INTERNAL_CALL_GUARD is passed with each callback that is accepted.
  ASSERT_EQ(device.PSL_Session_Set_Channel_RcvCb(
                dsid, 0,
                [&](int sid, int ch, const uint8_t* data, int length, int status) {
                  EXPECT_EQ(sid, dsid);
                  EXPECT_EQ(ch, 0);
                  EXPECT_EQ(status, 0);
                  received.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
                },
                PSL_INTERNAL_CALL_GUARD),
            0);
  ASSERT_EQ(device.PSL_Session_Set_Channel_RcvIdleCb(
                dsid, 0, [&](int, int) { idle_at.push_back(clock.monotonic_ms()); }, PSL_INTERNAL_CALL_GUARD),
            0);
  const int64_t start = clock.monotonic_ms();
  for (const char* t : {"a", "b"}) {
    client.PSL_Session_Write(csid, reinterpret_cast<const uint8_t*>(t), 1, 0);
  }
  pump();
  EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
  uint8_t buf[8];
  // Packets handed to the receive callback are not also queued for Read.
  EXPECT_EQ(device.PSL_Session_Read(dsid, buf, sizeof buf, 0, 0), 0);  // nothing queued
  // Twenty steps of 50 ms make one second. The writes and the pump do not move the clock, so the
  // idle callback fires once, 500 ms after the last packet, and does not fire again.
  for (int i = 0; i < 20; ++i) {
    clock.advance_ms(50);
    device.idle_check();
  }
  ASSERT_EQ(idle_at.size(), 1u);
  EXPECT_EQ(idle_at[0] - start, 500);
}

TEST_F(PslSessionTest, EndOfReceiveBurstCallsTheIdleCallbackOfChannelsThatReceived) {
  connect();
  std::vector<int> idle_channels;
  for (int ch : {0, 3}) {
    ASSERT_EQ(device.PSL_Session_Channel_ON(dsid, ch), 0);
    ASSERT_EQ(client.PSL_Session_Channel_ON(csid, ch), 0);
    ASSERT_EQ(device.PSL_Session_Set_Channel_RcvCb(
                  dsid, ch, [](int, int, const uint8_t*, int, int) {}, PSL_INTERNAL_CALL_GUARD),
              0);
    ASSERT_EQ(device.PSL_Session_Set_Channel_RcvIdleCb(
                  dsid, ch, [&](int, int c) { idle_channels.push_back(c); }, PSL_INTERNAL_CALL_GUARD),
              0);
  }
  // receive_bursts_reported starts false and is true after any end_receive_burst, even one that
  // reported nothing.
  EXPECT_FALSE(device.receive_bursts_reported());
  device.end_receive_burst();  // nothing received yet
  EXPECT_TRUE(idle_channels.empty());
  EXPECT_TRUE(device.receive_bursts_reported());

  const uint8_t b = 'x';
  client.PSL_Session_Write(csid, &b, 1, 3);
  client.PSL_Session_Write(csid, &b, 1, 3);
  pump();
  // Channel 0 received nothing, so only channel 3's idle callback runs.
  device.end_receive_burst();
  EXPECT_EQ(idle_channels, (std::vector<int>{3}));  // once for the burst, only the channel that received
  // A second end with no new packets calls nothing.
  device.end_receive_burst();
  EXPECT_EQ(idle_channels.size(), 1u);
  // The quiet-period timer finds nothing left to flush.
  clock.advance_ms(600);
  device.idle_check();
  EXPECT_EQ(idle_channels.size(), 1u);

  // A burst that never ends by itself is ended by the table every PSL_RECEIVE_BURST_MAX packets.
  for (int i = 0; i < PSL_RECEIVE_BURST_MAX; ++i) client.PSL_Session_Write(csid, &b, 1, 3);
  pump();
  EXPECT_EQ(idle_channels.size(), 2u);
}

TEST_F(PslSessionTest, CallbackMayCloseTheSession) {
  connect();
  // The callback closes the session while the table is delivering to it.
  device.PSL_Session_Set_Channel_RcvCb(
      dsid, 0, [&](int sid, int, const uint8_t*, int, int) { device.PSL_Session_Close(sid); }, PSL_INTERNAL_CALL_GUARD);
  const uint8_t b = 'x';
  client.PSL_Session_Write(csid, &b, 1, 0);
  // A second packet arrives after the first one's callback has closed and freed the session.
  client.PSL_Session_Write(csid, &b, 1, 0);
  pump();
  EXPECT_EQ(device.PSL_Check_Session_Status(dsid), PSL_ERROR_INVALID_SESSION);
  // The device's close reached the client through the pump.
  EXPECT_EQ(client.PSL_Check_Session_Status(csid), PSL_ERROR_SESSION_CLOSED_REMOTE);
}

// ---------------------------------------------------------------------------------------------
// Reliable messages

TEST_F(PslSessionTest, ReliableReceiveOrderHoldAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<uint32_t> numbers;
    std::vector<std::string> delivered;
    std::vector<uint32_t> acks;
  };
  std::vector<uint32_t> one_to_22;
  std::vector<uint32_t> one_to_21;
  for (uint32_t n = 1; n <= 22; ++n) one_to_22.push_back(n);
  for (uint32_t n = 1; n <= 21; ++n) one_to_21.push_back(n);
  // Delivery starts at number 0 and goes in number order. Every copy received is acknowledged,
  // duplicates and held ones included. In the last case msg1 to msg21 are held while msg0 is
  // missing; msg22 is neither held nor acknowledged, and nothing is delivered.
  const std::vector<Case> cases = {
      {"duplicate", {0, 0}, {"msg0"}, {0, 0}},
      {"in order", {0, 1, 2}, {"msg0", "msg1", "msg2"}, {0, 1, 2}},
      {"gap filled later", {1, 2, 0}, {"msg0", "msg1", "msg2"}, {1, 2, 0}},
      {"held twice", {2, 2, 0, 1}, {"msg0", "msg1", "msg2"}, {2, 2, 0, 1}},
      {"old duplicate after gap", {0, 1, 0}, {"msg0", "msg1"}, {0, 1, 0}},
      {"hold list full", one_to_22, {}, one_to_21},
  };
  // Version 11 gives the long, 16-byte sub-header and version 10 the short, 12-byte one.
  // Acknowledgements must use the same form as the message they answer.
  for (const bool long_form : {false, true}) {
    for (const Case& c : cases) {
      reconnect(PslPathKind::p2p, long_form ? 11 : 10);
      device.PSL_Session_Channel_ON(dsid, 1);
      device_out.clear();
      for (uint32_t n : c.numbers) deliver_to_device(client_reliable(n, long_form));
      EXPECT_EQ(read_all(device, dsid, 1), c.delivered) << c.name;
      std::vector<uint32_t> acks;
      // Everything the device sends back is a reliable packet carrying an acknowledgement with an
      // empty message.
      for (const PslPacket& p : parse_all(device_out)) {
        ASSERT_TRUE(p.header.flags & PSL_FLAG_RELIABLE);
        EXPECT_EQ((p.header.flags & PSL_FLAG_RANDOM_ID) != 0, long_form);
        PslReliableHeader sub;
        std::span<const uint8_t> message;
        ASSERT_TRUE(psl_decode_reliable(p.payload, long_form, sub, message));
        EXPECT_TRUE(sub.is_ack);
        EXPECT_TRUE(message.empty());
        acks.push_back(sub.number);
      }
      EXPECT_EQ(acks, c.acks) << c.name << (long_form ? " (16-byte sub-header)" : " (12-byte sub-header)");
    }
  }
}

TEST_F(PslSessionTest, ReliableMessageReceivedTwiceIsDeliveredOnceAndAcknowledgedTwice) {
  connect();
  device.PSL_Session_Channel_ON(dsid, 1);
  client.PSL_Session_Channel_ON(csid, 1);
  const std::vector<uint8_t> notice = text_bytes("watchdog");
  std::vector<PslPacket> acks;
  auto client_to_device = [&] {
    for (const PslPacket& p : parse_all(client_out)) device.on_packet(p, client_side());
    // Each copy that reaches the device is acknowledged, but these acknowledgements are kept back
    // from the client.
    for (PslPacket& p : parse_all(device_out)) acks.push_back(std::move(p));  // lost on the way back
  };
  // Returns 0 once the message is queued; it does not wait for the acknowledgement.
  ASSERT_EQ(client.PSL_Session_Write_Reliable_NB(csid, notice.data(), 8, 1), 0);
  client_to_device();
  clock.advance_ms(50);
  client.reliable_task();  // so the message comes again
  client_to_device();
  EXPECT_EQ(read_all(device, dsid, 1), std::vector<std::string>{"watchdog"});
  // The message is delivered once, but both copies are acknowledged.
  EXPECT_EQ(acks.size(), 2u);
  // The second acknowledgement reaches the client: the message leaves its queue.
  client.on_packet(acks.back(), device_side());
  clock.advance_ms(50);
  client.reliable_task();
  // Once acknowledged, the message is not sent again.
  EXPECT_TRUE(client_out.empty());
}

TEST_F(PslSessionTest, ReliableMessageIsResentEvery50msUntilAcknowledged) {
  connect();
  device.PSL_Session_Channel_ON(dsid, 1);
  client.PSL_Session_Channel_ON(csid, 1);
  const std::vector<uint8_t> notice = text_bytes("notice");
  ASSERT_EQ(device.PSL_Session_Write_Reliable_NB(dsid, notice.data(), 6, 1), 0);
  std::vector<int> sends;
  // Four steps of 25 ms. The client's output is thrown away each time, so no acknowledgement comes
  // back. Each entry counts reliable data sent before that step's advance: at the write, then
  // after 25, 50 and 75 ms.
  for (int i = 0; i < 4; ++i) {
    sends.push_back(count_type(parse_all(device_out), PslSessionMessage::data, true));
    clock.advance_ms(25);
    device.run_due_tasks();
    client.run_due_tasks();
    client_out.clear();
  }
  EXPECT_EQ(sends, (std::vector<int>{1, 0, 1, 0}));  // at once, then with every 50 ms run
  run_for(100, 50);                                  // now the packets flow both ways
  EXPECT_EQ(read_all(client, csid, 1), std::vector<std::string>{"notice"});
  // The acknowledgement has reached the device by now, so no further resend follows.
  run_for(200, 50);
  clock.advance_ms(50);
  device.run_due_tasks();
  EXPECT_EQ(count_type(parse_all(device_out), PslSessionMessage::data, true), 0);
}

TEST_F(PslSessionTest, ReliableWriteErrors) {
  struct Case {
    const char* name;
    uint32_t peer_version;
    int length;
    int ch;
    int queued_before;
    int expected;
  };
  // A reliable message takes at most 1384 bytes. Peer version 0 is treated as unknown and 5 as too
  // old. The queue holds 20 messages: the 20th is accepted and the 21st refused.
  const std::vector<Case> cases = {
      {"largest message", 11, 1384, 1, 0, 0},
      {"too long", 11, 1385, 1, 0, PSL_ERROR_RELIABLE_TOO_LONG},
      {"peer version unknown", 0, 10, 1, 0, PSL_ERROR_RELIABLE_UNSUPPORTED},
      {"old peer", 5, 10, 1, 0, PSL_ERROR_RELIABLE_OLD_PEER},
      {"channel off", 11, 10, 6, 0, PSL_ERROR_CHANNEL_NOT_ON},
      {"twentieth message", 11, 10, 1, 19, 0},
      {"queue full", 11, 10, 1, 20, PSL_ERROR_RELIABLE_QUEUE_FULL},
  };
  const std::vector<uint8_t> data(1400, 1);
  for (const Case& c : cases) {
    // The peer version goes to the device's setup through connect().
    reconnect(PslPathKind::p2p, c.peer_version);
    device.PSL_Session_Channel_ON(dsid, 1);
    // Nothing is pumped, so no acknowledgement arrives and each message stays queued.
    for (int i = 0; i < c.queued_before; ++i) {
      ASSERT_EQ(device.PSL_Session_Write_Reliable_NB(dsid, data.data(), 10, 1), 0);
    }
    EXPECT_EQ(device.PSL_Session_Write_Reliable_NB(dsid, data.data(), c.length, c.ch), c.expected) << c.name;
  }
}

TEST_F(PslSessionTest, FailedResendDropsTheQueue) {
  bool fail = false;
  std::vector<Sent> out;
  // A table of two slots whose send function fails while `fail` is set. out only counts the calls.
  PslSessionTable table(
      clock,
      [&](const PslSendPath&, std::span<const uint8_t> bytes) {
        out.push_back({});
        return fail ? -1 : static_cast<int>(bytes.size());
      },
      2);
  PslSessionSetup setup;
  setup.path = {PslPathKind::p2p, kClientAddr};
  // Version 11 lets the session send reliable messages.
  setup.remote_protocol_version = 11;
  const int sid = table.open_session(setup);
  const uint8_t b = 1;
  ASSERT_EQ(table.PSL_Session_Write_Reliable_NB(sid, &b, 1, 0), 0);
  fail = true;
  table.reliable_task();  // the resend fails
  // After a failed resend, new reliable writes are refused with ABORTED until the queue is
  // dropped.
  EXPECT_EQ(table.PSL_Session_Write_Reliable_NB(sid, &b, 1, 0), PSL_ERROR_RELIABLE_ABORTED);
  fail = false;
  table.reliable_task();  // drops the queue
  out.clear();
  // The queue is empty, so nothing is resent.
  table.reliable_task();
  EXPECT_TRUE(out.empty());
  // After the drop, reliable writes are accepted again.
  EXPECT_EQ(table.PSL_Session_Write_Reliable_NB(sid, &b, 1, 0), 0);
}

// ---------------------------------------------------------------------------------------------
// Session information

TEST_F(PslSessionTest, SessionCheckRecords) {
  struct Case {
    PslPathKind kind;
    uint8_t mode;
    uint8_t relay_type;
  };
  // mode and relay_type per path: P2P 0/0, LAN 2/0, UDP relay 1/1, TCP relay 1/2.
  const std::vector<Case> paths = {{PslPathKind::p2p, 0, 0},
                                   {PslPathKind::lan, 2, 0},
                                   {PslPathKind::udp_relay, 1, 1},
                                   {PslPathKind::tcp_relay, 1, 2}};
  // Both settings are table-wide, so they are set once and hold for every reconnect.
  device.set_device_vpg({1, 2, 3});
  device.set_own_nat(3, true);
  for (const Case& c : paths) {
    reconnect(c.kind);
    const std::vector<uint8_t> b(100, 7);
    device.PSL_Session_Write(dsid, b.data(), 100, 0);
    PSL_Session_Info info;
    ASSERT_EQ(device.PSL_Session_Check(dsid, info), 0);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.relay_type, c.relay_type);
    // 1 for the device end. The test expects peer_uid to be the UID the device's setup named.
    EXPECT_EQ(info.client_or_device, 1);
    EXPECT_EQ(info.peer_uid, "PHONE000000000000001");
    // tx_bytes counts only the 100 payload bytes just written.
    EXPECT_EQ(info.tx_bytes, 100u);
    EXPECT_EQ(info.vpg, (PslVpg{1, 2, 3}));
    EXPECT_EQ(info.local_ip, "192.168.1.10");
  }

  struct RecordCase {
    uint32_t size_field;
    size_t buffer;
    int expected;
  };
  // The first four bytes hold the record size, least significant byte first. It must equal the
  // buffer length and be 92 or 156. A 3-byte buffer cannot hold the size at all.
  const std::vector<RecordCase> records = {{92, 92, 0},
                                           {156, 156, 0},
                                           {100, 156, PSL_ERROR_INVALID_ARG},
                                           {156, 92, PSL_ERROR_INVALID_ARG},
                                           {0, 3, PSL_ERROR_INVALID_ARG}};
  for (const RecordCase& r : records) {
    std::vector<uint8_t> record(r.buffer, 0xEE);
    if (r.buffer >= 4) {
      // Stores the size least significant byte first; for example, 156 gives 9C 00 00 00.
      for (int i = 0; i < 4; ++i) record[static_cast<size_t>(i)] = static_cast<uint8_t>(r.size_field >> (8 * i));
    }
    // dsid is the session from the last reconnect, on the TCP-relay path.
    ASSERT_EQ(device.PSL_Session_Check_Ex(dsid, record), r.expected) << r.size_field;
    if (r.expected != 0) continue;
    EXPECT_EQ(record[4], 1);  // TCP relay, the last path above
    EXPECT_EQ(record[63], 2);
    EXPECT_EQ(psl_get_text(record.data() + 8, 24), "PHONE000000000000001");
    EXPECT_EQ(psl_get_text(record.data() + 32, 16), "3.3.3.3");
    EXPECT_EQ(record[48], 100);
    // Bytes 92 and 96 exist only in the 156-byte record. The values 3 and 1 expected there equal
    // the arguments given to set_own_nat.
    if (r.size_field == 156) {
      EXPECT_EQ(record[92], 3);
      EXPECT_EQ(record[96], 1);
    }
  }
  // A well-formed 92-byte record, so the only fault is SID 6, which is not in use.
  std::vector<uint8_t> record(92, 0);
  record[0] = 92;
  EXPECT_EQ(device.PSL_Session_Check_Ex(6, record), PSL_ERROR_INVALID_SESSION);
}

}  // namespace
}  // namespace p2p
