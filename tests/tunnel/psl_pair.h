// A gateway and a phone joined in memory by real PSL session tables and RCT stacks: the gateway side is
// a tunnel transport (PslRctTransport) whose listen hands out the sessions the test opens, the phone side
// an RCT stack on its own table. Each end has a receive thread that takes the datagrams as they are
// sent and runs its table's timers at least every millisecond.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "p2p/psl_packet.h"
#include "p2p/psl_session.h"
#include "p2p/rct_psl.h"
#include "tunnel/psl_transport.h"

namespace tunneltest {

// The gateway's transport over a session table it is given.
class PairTransport : public tunnel::PslRctTransport {
 public:
  PairTransport(std::shared_ptr<p2p::PslSessionTable> table, base::Clock& clock)
      : PslRctTransport(clock), table_(std::move(table)) {}
  ~PairTransport() override { detach_table(); }

  int initialize(int) override { return attach_table(table_); }
  void deinitialize() override { detach_table(); }
  int device_login(const std::string&) override { return 0; }
  int listen(int timeout_ms) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !offered_.empty() || exit_; });
    if (exit_) {
      exit_ = false;
      return p2p::PSL_ERROR_LISTEN_EXIT;
    }
    if (offered_.empty()) return p2p::PSL_ERROR_TIME_OUT;
    const int sid = offered_.front();
    offered_.pop_front();
    return sid;
  }
  void listen_exit() override {
    std::lock_guard lock(mutex_);
    exit_ = true;
    cv_.notify_all();
  }
  void offer(int sid) {
    std::lock_guard lock(mutex_);
    offered_.push_back(sid);
    cv_.notify_all();
  }

 private:
  std::shared_ptr<p2p::PslSessionTable> table_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int> offered_;
  bool exit_ = false;
};

class PslPair {
 public:
  PslPair() {
    device_ = std::make_shared<p2p::PslSessionTable>(clock_, sender(to_phone_), 8);
    phone_ = std::make_shared<p2p::PslSessionTable>(clock_, sender(to_gateway_), 8);
    device_->set_batch_sender(batch_sender(to_phone_));
    phone_->set_batch_sender(batch_sender(to_gateway_));
    transport = std::make_unique<PairTransport>(device_, clock_);
    phone_lower_ = std::make_unique<p2p::RctPslLower>(*phone_);
    phone_rct = std::make_unique<p2p::RctStack>(*phone_lower_, clock_, 8);
    phone_thread_ = std::thread([this] { receive_loop(to_phone_, *phone_, kGatewayAddr); });
    gateway_thread_ = std::thread([this] { receive_loop(to_gateway_, *device_, kPhoneAddr); });
  }
  ~PslPair() {
    phone_rct.reset();
    done_ = true;
    if (phone_thread_.joinable()) phone_thread_.join();
    if (gateway_thread_.joinable()) gateway_thread_.join();
    transport.reset();
  }

  // Opens a session on both tables and offers the gateway's side to the server's listen. Returns
  // {gateway SID, phone SID}.
  std::pair<int, int> open_session() {
    const p2p::RandomId id = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, static_cast<uint8_t>(++sessions_)};
    p2p::PslSessionSetup d;
    d.role = p2p::PslRole::device;
    d.peer_uid = "PHONE000000000000001";
    d.random_id = id;
    d.has_random_id = true;
    d.send_random_id = true;
    d.path = {p2p::PslPathKind::lan, kPhoneAddr};
    d.local_address = kGatewayAddr;
    d.remote_protocol_version = p2p::PSL_PROTOCOL_VERSION;
    p2p::PslSessionSetup c = d;
    c.role = p2p::PslRole::client;
    c.peer_uid = "GATEWAY0000000000001";
    c.path = {p2p::PslPathKind::lan, kGatewayAddr};
    c.local_address = kPhoneAddr;
    const int gateway_sid = device_->open_session(d);
    const int phone_sid = phone_->open_session(c);
    transport->offer(gateway_sid);
    return {gateway_sid, phone_sid};
  }

  std::unique_ptr<PairTransport> transport;
  std::unique_ptr<p2p::RctStack> phone_rct;

 private:
  static constexpr p2p::Ipv4Address kGatewayAddr{0xC0A8010A, 40000};
  static constexpr p2p::Ipv4Address kPhoneAddr{0xC0A80114, 50000};

  // Datagrams back to back in one buffer, with where each ends, so that a datagram costs no allocation.
  // A chunk holds a whole write batch from the start: grown piece by piece, a fresh chunk reallocated
  // several times and touched new pages each time (a third of an echo's page faults).
  static constexpr size_t kDatagramMax = p2p::PSL_HEADER_SIZE + p2p::PSL_RANDOM_ID_EXT_SIZE + p2p::PSL_MAX_WRITE_SIZE;
  struct Chunk {
    Chunk() {
      bytes.reserve(p2p::PSL_WRITE_BATCH_MAX * kDatagramMax);
      ends.reserve(p2p::PSL_WRITE_BATCH_MAX);
    }
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;
  };

  // One direction of the link: chunks of datagrams on their way to one end; its receive thread takes
  // them all at once. The sending table makes every send under its session lock, so it fills `staged`
  // without the link's lock and hands the whole chunk over by a move; the receive thread hands finished
  // chunks back as spares. The link's lock is never held for a copy.
  struct Direction {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Chunk> queued;
    std::vector<Chunk> spare;
    bool idle = false;  // the receive thread waits for datagrams
    Chunk staged;
  };

  static void hand_over(Direction& to) {
    bool wake = false;
    {
      std::lock_guard lock(to.mutex);
      to.queued.push_back(std::move(to.staged));
      if (to.spare.empty()) {
        to.staged = Chunk{};
      } else {
        to.staged = std::move(to.spare.back());
        to.spare.pop_back();
      }
      wake = to.idle;
      to.idle = false;
    }
    to.staged.bytes.clear();
    to.staged.ends.clear();
    if (wake) to.cv.notify_one();
  }

  static p2p::PslSendFn sender(Direction& to) {
    return [&to](const p2p::PslSendPath&, std::span<const uint8_t> datagram) {
      to.staged.bytes.insert(to.staged.bytes.end(), datagram.begin(), datagram.end());
      to.staged.ends.push_back(to.staged.bytes.size());
      hand_over(to);
      return static_cast<int>(datagram.size());
    };
  }

  // A write batch goes onto the link as one chunk.
  static p2p::PslSendBatchFn batch_sender(Direction& to) {
    return [&to](const p2p::PslSendPath&, std::span<const uint8_t> bytes, std::span<const size_t> ends) {
      to.staged.bytes.insert(to.staged.bytes.end(), bytes.begin(), bytes.end());
      to.staged.ends.insert(to.staged.ends.end(), ends.begin(), ends.end());
      hand_over(to);
      return static_cast<int>(ends.size());
    };
  }

  // An end's receive thread: hands the datagrams to its table as they come, ends a burst after each
  // batch and runs the table's timers at least every millisecond.
  void receive_loop(Direction& from_link, p2p::PslSessionTable& table, const p2p::Ipv4Address& from) {
    std::vector<Chunk> chunks;
    // One burst is parsed (in the chunk's own bytes) before the session lock is taken, so the lock is
    // held only for handing the packets on.
    std::vector<p2p::PslPacketView> parsed(p2p::PSL_RECEIVE_BURST_MAX);
    pthread_setname_np(pthread_self(), &from_link == &to_phone_ ? "link_rx_phone" : "link_rx_gw");
    while (!done_) {
      {
        std::unique_lock lock(from_link.mutex);
        for (Chunk& done : chunks) from_link.spare.push_back(std::move(done));
        chunks.clear();
        if (from_link.queued.empty()) {
          from_link.idle = true;
          from_link.cv.wait_for(lock, std::chrono::milliseconds(1));
          from_link.idle = false;
        }
        chunks.swap(from_link.queued);
      }
      for (Chunk& chunk : chunks) {
        size_t begin = 0;
        for (size_t next = 0; next < chunk.ends.size();) {
          size_t count = 0;
          for (; count < parsed.size() && next < chunk.ends.size(); ++next) {
            const size_t end = chunk.ends[next];
            if (p2p::psl_parse_packet_in_place(std::span<uint8_t>(chunk.bytes.data() + begin, end - begin),
                                               parsed[count]))
              ++count;
            begin = end;
          }
          // At most one burst's worth under one hold of the session lock, so writers get it in between.
          std::lock_guard session(table.session_lock());
          for (size_t i = 0; i < count; ++i) table.on_packet(parsed[i], from);
        }
      }
      table.end_receive_burst();
      table.run_due_tasks();
    }
  }

  base::SystemClock clock_;
  Direction to_phone_;
  Direction to_gateway_;
  std::shared_ptr<p2p::PslSessionTable> device_;
  std::shared_ptr<p2p::PslSessionTable> phone_;
  std::unique_ptr<p2p::RctPslLower> phone_lower_;
  std::atomic<bool> done_{false};
  std::thread phone_thread_;
  std::thread gateway_thread_;
  int sessions_ = 0;
};

// Reads one whole tunnel message from the phone's RCT channel (type 0 on failure).
struct PhoneMessage {
  uint8_t type = 0;
  uint8_t index = 0;
  std::vector<uint8_t> payload;
};
inline PhoneMessage read_phone_message(p2p::RctStack& rct, int id, int timeout_ms = 5000) {
  auto read_exactly = [&](uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
      const int r = rct.Read(id, buffer + got, n - got, timeout_ms);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  PhoneMessage m;
  uint8_t head[4];
  if (!read_exactly(head, 4)) return m;
  const size_t length = static_cast<size_t>(head[2] | (head[3] << 8));
  m.payload.resize(length);
  if (length > 0 && !read_exactly(m.payload.data(), length)) return m;
  m.type = head[0];
  m.index = head[1];
  return m;
}

}  // namespace tunneltest
