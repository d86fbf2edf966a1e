// RCT on real PSL session tables: two RctStacks, each over its own PslSessionTable through RctPslLower,
// the tables joined by a seeded lossy datagram link in memory, with real threads and the real clock.
#include "p2p/rct_psl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "rct_sim.h"

namespace p2p {
namespace {

using rcttest::Bytes;

const RandomId kId = {0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98};
const Ipv4Address kDeviceAddr{0xC0A8010A, 40000};
const Ipv4Address kClientAddr{0xC0A80114, 50000};

// The datagram link between the two tables, and the thread that plays both PSL receive threads and
// their timers: every millisecond it hands over what has arrived and runs the tables' due tasks.
class PslLink {
 public:
  PslLink(uint32_t seed, rcttest::LinkProfile profile)
      : to_client_(seed * 2 + 1, profile), to_device_(seed * 2 + 2, profile) {}
  ~PslLink() { stop(); }

  PslSendFn sender(bool from_device) {
    return [this, from_device](const PslSendPath&, std::span<const uint8_t> datagram) {
      std::lock_guard lock(mutex_);
      (from_device ? to_client_ : to_device_).send(Bytes(datagram.begin(), datagram.end()), clock.monotonic_ms());
      return static_cast<int>(datagram.size());
    };
  }

  // The same link taking a write batch at once (as one sendmmsg would); counts the batches.
  PslSendBatchFn batch_sender(bool from_device) {
    return [this, from_device](const PslSendPath&, std::span<const uint8_t> bytes, std::span<const size_t> ends) {
      std::lock_guard lock(mutex_);
      size_t begin = 0;
      for (const size_t end : ends) {
        (from_device ? to_client_ : to_device_)
            .send(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                        bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                  clock.monotonic_ms());
        begin = end;
      }
      if (ends.size() > 1) ++batches_of_several;
      return fail_batches ? 0 : static_cast<int>(ends.size());
    };
  }
  std::atomic<int> batches_of_several{0};
  std::atomic<bool> fail_batches{false};  // the batch sender reports nothing sent

  void start(PslSessionTable& device, PslSessionTable& client) {
    thread_ = std::thread([this, &device, &client] {
      while (!done_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<Bytes> for_client;
        std::vector<Bytes> for_device;
        {
          std::lock_guard lock(mutex_);
          for_client = to_client_.due(clock.monotonic_ms());
          for_device = to_device_.due(clock.monotonic_ms());
        }
        hand_over(for_client, client, kDeviceAddr);
        hand_over(for_device, device, kClientAddr);
        device.run_due_tasks();
        client.run_due_tasks();
      }
    });
  }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  base::SystemClock clock;

 private:
  static void hand_over(std::vector<Bytes>& datagrams, PslSessionTable& table, const Ipv4Address& from) {
    for (const Bytes& d : datagrams) {
      PslPacket p;
      if (psl_parse_packet(d, p)) table.on_packet(p, from);
    }
  }

  std::mutex mutex_;
  rcttest::Link to_client_;
  rcttest::Link to_device_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A device and a client with one connected session, each with an RCT stack on it.
struct Ends {
  explicit Ends(rcttest::LinkProfile profile = {}, uint32_t seed = 1, bool batched = false) : link(seed, profile) {
    if (batched) {
      device.set_batch_sender(link.batch_sender(true));
      client.set_batch_sender(link.batch_sender(false));
    }
    PslSessionSetup d;
    d.role = PslRole::device;
    d.peer_uid = "PHONE000000000000001";
    d.random_id = kId;
    d.has_random_id = true;
    d.send_random_id = true;
    d.path = {PslPathKind::p2p, kClientAddr};
    d.local_address = kDeviceAddr;
    d.remote_protocol_version = PSL_PROTOCOL_VERSION;
    PslSessionSetup c = d;
    c.role = PslRole::client;
    c.peer_uid = "ABCD1234567890EFGHIJ";
    c.path = {PslPathKind::p2p, kDeviceAddr};
    c.local_address = kClientAddr;
    dsid = device.open_session(d);
    csid = client.open_session(c);
    link.start(device, client);
  }
  // The link thread stops first: the stacks leave their callbacks registered in the tables.
  ~Ends() { link.stop(); }

  // Both sides create the channel at once; returns the two IDs.
  std::pair<int, int> create(int channel) {
    auto other = std::async(std::launch::async, [&] { return client_rct.Create(csid, 5000, channel); });
    const int on_device = device_rct.Create(dsid, 5000, channel);
    return {on_device, other.get()};
  }

  PslLink link;
  PslSessionTable device{link.clock, link.sender(true), 4};
  PslSessionTable client{link.clock, link.sender(false), 4};
  int dsid = -1;
  int csid = -1;
  RctPslLower device_lower{device};
  RctPslLower client_lower{client};
  RctStack device_rct{device_lower, link.clock, 8};
  RctStack client_rct{client_lower, link.clock, 8};
};

Bytes read_exactly(RctStack& s, int id, size_t n) {
  Bytes got;
  uint8_t buf[4096];
  while (got.size() < n) {
    const int r = s.Read(id, buf, sizeof buf, 5000);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

// Streams `ab` from device to client and `ba` back at the same time, and checks both arrive whole.
void stream_both_ways(Ends& e, int dev_id, int cli_id, const Bytes& ab, const Bytes& ba) {
  auto writer = std::async(std::launch::async, [&] {
    return e.device_rct.Write(dev_id, ab.data(), ab.size()) == static_cast<int>(ab.size()) &&
           e.device_rct.Flush(dev_id) == 0;
  });
  auto reader = std::async(std::launch::async, [&] { return read_exactly(e.device_rct, dev_id, ba.size()); });
  EXPECT_EQ(e.client_rct.Write(cli_id, ba.data(), ba.size()), static_cast<int>(ba.size()));
  EXPECT_EQ(e.client_rct.Flush(cli_id), 0);
  EXPECT_TRUE(read_exactly(e.client_rct, cli_id, ab.size()) == ab);
  EXPECT_TRUE(reader.get() == ba);
  EXPECT_TRUE(writer.get());
}

struct LinkCase {
  const char* name;
  rcttest::LinkProfile profile;
  bool batched;  // the tables hand RCT's datagrams over in write batches
};

TEST(RctPsl, StreamsByteExactBothWaysOverTheSessions) {
  rcttest::LinkProfile clean;
  clean.delay_ms = 2;
  clean.jitter_ms = 0;
  rcttest::LinkProfile lossy;
  lossy.delay_ms = 5;
  lossy.loss = 0.02;
  lossy.duplicate = 0.01;
  lossy.reorder = 0.03;
  lossy.jitter_ms = 10;
  const std::vector<LinkCase> cases = {{"clean", clean, false},
                                       {"lossy", lossy, false},
                                       {"clean, batched", clean, true},
                                       {"lossy, batched", lossy, true}};
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e(c.profile, 11, c.batched);
    auto [dev_id, cli_id] = e.create(3);
    ASSERT_GE(dev_id, 0);
    ASSERT_GE(cli_id, 0);
    stream_both_ways(e, dev_id, cli_id, rcttest::pattern(400'000, 1), rcttest::pattern(250'000, 2));
    if (c.batched) {
      EXPECT_GT(e.link.batches_of_several.load(), 0);
    }

    // Plain PSL data on another channel is untouched by the RCT channel beside it.
    ASSERT_EQ(e.device.PSL_Session_Channel_ON(e.dsid, 1), 0);
    ASSERT_EQ(e.client.PSL_Session_Channel_ON(e.csid, 1), 0);
    const uint8_t hello[] = {'h', 'i'};
    uint8_t got[8] = {};
    int r = -1;
    for (int tries = 0; tries < 20 && r <= 0; ++tries) {  // a lossy link may drop some
      ASSERT_EQ(e.device.PSL_Session_Write(e.dsid, hello, 2, 1), 2);
      r = e.client.PSL_Session_Read(e.csid, got, sizeof got, 100, 1);
    }
    EXPECT_EQ(r, 2);

    EXPECT_EQ(e.device_rct.Destroy(dev_id), 0);
    uint8_t buf[16];
    EXPECT_EQ(e.client_rct.Read(cli_id, buf, sizeof buf, 5000), RCT_ERR_PEER_FINISHED);
    EXPECT_EQ(e.client_rct.Destroy(cli_id), 0);
  }
}

TEST(RctPsl, DestroyHandsTheChannelBackForANewChannel) {
  Ends e;
  auto [dev_id, cli_id] = e.create(5);
  ASSERT_GE(dev_id, 0);
  ASSERT_GE(cli_id, 0);
  EXPECT_EQ(e.device.PSL_Session_Channel_Check_ON_OFF(e.dsid, 5), 1);
  EXPECT_EQ(e.device_rct.Destroy(dev_id), 0);
  EXPECT_EQ(e.client_rct.Destroy(cli_id), 0);
  // Detached: switched off on both sides.
  EXPECT_EQ(e.device.PSL_Session_Channel_Check_ON_OFF(e.dsid, 5), 0);
  EXPECT_EQ(e.client.PSL_Session_Channel_Check_ON_OFF(e.csid, 5), 0);

  // At once: the old channel's last packets (a QUIT among them) may still be on the link and must not
  // reach the new channel.
  auto [dev_again, cli_again] = e.create(5);
  ASSERT_GE(dev_again, 0);
  ASSERT_GE(cli_again, 0);
  stream_both_ways(e, dev_again, cli_again, rcttest::pattern(50'000, 3), rcttest::pattern(50'000, 4));
}

TEST(RctPsl, ASessionClosedByThePeerEndsTheChannel) {
  Ends e;
  auto [dev_id, cli_id] = e.create(2);
  ASSERT_GE(dev_id, 0);
  ASSERT_GE(cli_id, 0);
  const Bytes data = rcttest::pattern(1000, 5);
  ASSERT_EQ(e.device_rct.Write(dev_id, data.data(), data.size()), 1000);
  EXPECT_EQ(read_exactly(e.client_rct, cli_id, data.size()), data);

  EXPECT_EQ(e.device.PSL_Session_Close(e.dsid), 0);
  // The client learns of the close from the session; its channel then fails with the session's code.
  int r = 0;
  uint8_t buf[16];
  for (int tries = 0; tries < 50 && r != PSL_ERROR_SESSION_CLOSED_REMOTE; ++tries) {
    r = e.client_rct.Read(cli_id, buf, sizeof buf, 100);
  }
  EXPECT_EQ(r, PSL_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(e.client_rct.Write(cli_id, buf, sizeof buf), PSL_ERROR_SESSION_CLOSED_REMOTE);
  EXPECT_EQ(e.client_rct.Create(e.csid, 100, 4), PSL_ERROR_SESSION_CLOSED_REMOTE);
}

struct LowerCase {
  const char* name;
  int sid;
  int channel;
  int expected;
};

TEST(RctPsl, LowerRefusesWhatTheSessionsRefuse) {
  Ends e;
  const std::vector<LowerCase> cases = {
      {"attach to a session that does not exist", 3, 1, PSL_ERROR_INVALID_SESSION},
      {"attach to a bad SID", -1, 1, PSL_ERROR_INVALID_SESSION},
      {"attach to channel 32", e.dsid, 32, PSL_ERROR_CHANNEL_NOT_ON},
      {"attach to a good channel", e.dsid, 31, 0},
  };
  for (const LowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.device_lower.attach(c.sid, c.channel, &e.device_rct), c.expected);
  }
  e.device_lower.detach(e.dsid, 31);
  EXPECT_EQ(e.device.PSL_Session_Channel_Check_ON_OFF(e.dsid, 31), 0);

  const uint8_t big[PSL_MAX_WRITE_SIZE + 1] = {};
  EXPECT_EQ(e.device_lower.write(e.dsid, 0, big, sizeof big), PSL_ERROR_INVALID_ARG);
  EXPECT_EQ(e.device_lower.write(e.dsid, 0, big, 20), 20);
  EXPECT_EQ(e.device_lower.write(e.dsid, 9, big, 20), PSL_ERROR_CHANNEL_NOT_ON);
  EXPECT_EQ(e.device_lower.session_status(e.dsid), 0);
  EXPECT_EQ(e.device_lower.session_status(3), PSL_ERROR_INVALID_SESSION);
  EXPECT_EQ(e.device_lower.peer_version(e.dsid), static_cast<int>(PSL_PROTOCOL_VERSION));
  EXPECT_EQ(&e.device_lower.session_lock(), &e.device.session_lock());
  EXPECT_EQ(e.device_rct.Create(3, 100, 1), PSL_ERROR_INVALID_SESSION);
}

TEST(RctPsl, AWriteBatchThatFailsFailsTheChannelLikeAFailedWrite) {
  Ends e({}, 1, true);
  auto [dev_id, cli_id] = e.create(6);
  ASSERT_GE(dev_id, 0);
  ASSERT_GE(cli_id, 0);
  e.link.fail_batches = true;
  const Bytes data = rcttest::pattern(20'000, 6);
  // The batch fails at its end, after the write took the bytes; the channel then reports the session
  // error, as it does when a single datagram cannot be sent.
  e.device_rct.Write(dev_id, data.data(), data.size());
  EXPECT_EQ(e.device_rct.Write(dev_id, data.data(), data.size()), PSL_ERROR_NO_SEND_PATH);
}

}  // namespace
}  // namespace p2p
