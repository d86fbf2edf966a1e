// The blocking RCT API with its send threads, over an in-process loopback session layer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>

#include "p2p/rct_api.h"
#include "rct_sim.h"

namespace p2p {
namespace {

using rcttest::Bytes;

// Two ends of one session joined in memory; a delivery thread plays the session layer's receive
// thread and calls the other end's stack with the shared session lock held.
class Loopback {
 public:
  // Each End is one side's RctLower, and anything written on it is queued for the opposite side (1
  // - side_).
  class End : public RctLower {
   public:
    End(Loopback& link, int side) : link_(link), side_(side) {}
    // The call reports the full length as sent even when deliver is false and post drops the
    // bytes, so the stack cannot tell that the datagram was lost.
    int write(int, int channel, const uint8_t* data, size_t length) override {
      link_.post(1 - side_, channel, Bytes(data, data + length));
      return static_cast<int>(length);
    }
    // Every session query returns the shared session_error, so a test can set it to make the stack
    // see a failing session.
    int session_status(int) override { return link_.session_error.load(); }
    int peer_version(int) override { return 6; }
    uint64_t session_incarnation(int) override { return link_.incarnation.load(); }
    // Attach and detach take lock_, which is the lock the delivery thread holds while it reads
    // stacks_, so a stack cannot be swapped out during a delivery.
    int attach(int, int channel, RctStack* stack) override {
      std::lock_guard lock(link_.lock_);
      link_.stacks_[side_][channel] = stack;
      return 0;
    }
    void detach(int, int channel) override {
      std::lock_guard lock(link_.lock_);
      link_.stacks_[side_][channel] = nullptr;
    }
    // The delivery thread calls on_receive while holding this lock, and the mutex is recursive, so
    // code running inside on_receive can take it again on the same thread without deadlocking.
    std::recursive_mutex& session_lock() override { return link_.lock_; }

   private:
    Loopback& link_;
    int side_;
  };

  // Members are built in declaration order and thread_ is declared last, so the queue, the
  // condition variable and stacks_ already exist when run() starts.
  Loopback() : a(*this, 0), b(*this, 1), thread_([this] { run(); }) {}
  // Setting done_ under queue_mutex_ before notifying means the worker cannot miss the wake-up.
  // Datagrams still in the queue are dropped, because run() checks done_ before it looks at the
  // queue.
  ~Loopback() {
    {
      std::lock_guard lock(queue_mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  End a;
  End b;
  std::atomic<int> session_error{0};
  // Raising this number models a new session on the same sid.
  std::atomic<uint64_t> incarnation{1};  // a new session on the same sid: a new number
  // When this is false, post discards every datagram, so the peer never answers.
  std::atomic<bool> deliver{true};

 private:
  struct Datagram {
    int to;
    int channel;
    Bytes bytes;
  };

  void post(int to, int channel, Bytes bytes) {
    if (!deliver) return;
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(Datagram{to, channel, std::move(bytes)});
    }
    cv_.notify_one();
  }

  // The thread releases queue_mutex_ before taking lock_, so a stack that writes from inside
  // on_receive can post again without blocking on the queue.
  void run() {
    for (;;) {
      Datagram d;
      {
        std::unique_lock lock(queue_mutex_);
        cv_.wait(lock, [this] { return done_ || !queue_.empty(); });
        if (done_) return;
        d = std::move(queue_.front());
        queue_.pop_front();
      }
      std::lock_guard lock(lock_);
      // A datagram for a channel with no attached stack is silently dropped.
      RctStack* stack = stacks_[d.to][d.channel];
      if (stack != nullptr) stack->on_receive(0, d.channel, d.bytes.data(), d.bytes.size(), 0);
    }
  }

  std::recursive_mutex lock_;
  // The table holds two sides of 32 channels each, which is why channel 32 is out of range.
  RctStack* stacks_[2][32] = {};
  std::mutex queue_mutex_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  bool done_ = false;
  std::thread thread_;
};

// link is declared first, so it is destroyed last and both stacks are torn down while the delivery
// thread is still running.
struct Stacks {
  Loopback link;
  base::SystemClock clock;
  // The third argument is the size of the channel table, as the one-entry gateway further down
  // shows.
  RctStack a{link.a, clock, 8};
  RctStack b{link.b, clock, 8};

  // Both sides create the channel at once; returns the two IDs.
  std::pair<int, int> create(int channel = 0) {
    // Create blocks until the peer answers, so b has to create on a second thread while a creates
    // on this one.
    auto other = std::async(std::launch::async, [&] { return b.Create(0, 5000, channel); });
    int ida = a.Create(0, 5000, channel);
    return {ida, other.get()};
  }
};

// Reads with a 2 s limit until n bytes have arrived. On an error or a zero result it returns the
// shorter buffer, so the comparison fails instead of the test hanging.
Bytes read_exactly(RctStack& s, int id, size_t n) {
  Bytes got;
  uint8_t buf[3000];
  while (got.size() < n) {
    int r = s.Read(id, buf, sizeof buf, 2000);
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

TEST(RctApi, StreamsBothWaysAndClosesFromOneSide) {
  Stacks s;
  const auto ids = s.create();
  const int ida = ids.first;  // plain names: the writer lambda captures them
  const int idb = ids.second;
  ASSERT_GE(ida, 0);
  ASSERT_GE(idb, 0);
  EXPECT_EQ(s.a.Create(0, 100, 0), RCT_ERR_CHANNEL_EXISTS);

  uint8_t buf[16];
  EXPECT_EQ(s.b.Read(idb, buf, sizeof buf, 0), RCT_ERR_TIMEOUT);  // nothing buffered: at once

  Bytes ab = rcttest::pattern(300'000, 1);
  Bytes ba = rcttest::pattern(200'000, 2);
  // a writes on its own thread while b writes on this one, so both directions are in flight at the
  // same time.
  auto writer = std::async(std::launch::async, [&] {
    int r1 = s.a.Write(ida, ab.data(), ab.size());
    int r2 = s.a.Flush(ida);
    return r1 == static_cast<int>(ab.size()) && r2 == 0;
  });
  ASSERT_EQ(s.b.Write(idb, ba.data(), ba.size()), static_cast<int>(ba.size()));
  ASSERT_EQ(s.b.Flush(idb), 0);
  EXPECT_EQ(read_exactly(s.b, idb, ab.size()), ab);
  EXPECT_EQ(read_exactly(s.a, ida, ba.size()), ba);
  EXPECT_TRUE(writer.get());

  RctPrivateStatusCheck st;
  // The call is rejected unless its first argument is kRctInternalGuard.
  EXPECT_EQ(s.a.Private_Status_Check(0, ida, st), RCT_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(s.a.Private_Status_Check(kRctInternalGuard, ida, st), 0);
  EXPECT_EQ(st.channel_count, 1);
  EXPECT_EQ(st.status.alive_limit, 120);

  // After a destroys its end, b's Read reports PEER_FINISHED. Once both ends are destroyed neither
  // table holds a channel, and the old ID is no longer valid.
  EXPECT_EQ(s.a.Destroy(ida), 0);
  EXPECT_EQ(s.b.Read(idb, buf, sizeof buf, 2000), RCT_ERR_PEER_FINISHED);
  EXPECT_EQ(s.b.Destroy(idb), 0);
  EXPECT_EQ(s.a.channels_in_use(), 0);
  EXPECT_EQ(s.b.channels_in_use(), 0);
  EXPECT_EQ(s.a.Read(ida, buf, sizeof buf, 0), RCT_ERR_INVALID_ID);
}

TEST(RctApi, AbortReachesThePeer) {
  Stacks s;
  auto [ida, idb] = s.create(3);
  ASSERT_GE(ida, 0);
  ASSERT_GE(idb, 0);
  // An abort from b makes a's Read, Write and Abort all return PEER_ABORTED.
  EXPECT_EQ(s.b.Abort(idb), 0);
  uint8_t buf[16];
  EXPECT_EQ(s.a.Read(ida, buf, sizeof buf, 2000), RCT_ERR_PEER_ABORTED);
  EXPECT_EQ(s.a.Write(ida, buf, sizeof buf), RCT_ERR_PEER_ABORTED);
  EXPECT_EQ(s.a.Abort(ida), RCT_ERR_PEER_ABORTED);
}

TEST(RctApi, CreationEndsWithTheRightCode) {
  {
    Stacks s;
    s.link.deliver = false;  // nobody answers
    // With no reply, Create gives up after its 60 ms limit and leaves no channel behind.
    EXPECT_EQ(s.a.Create(0, 60, 0), RCT_ERR_TIMEOUT);
    EXPECT_EQ(s.a.channels_in_use(), 0);
  }
  {
    Stacks s;
    s.link.deliver = false;
    // Create_Exit is polled until it returns 0, because it can run before the blocked Create has
    // registered channel 1.
    auto creating = std::async(std::launch::async, [&] { return s.a.Create(0, 0, 1); });  // no time limit
    while (s.a.Create_Exit(0, 1) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(creating.get(), RCT_ERR_CREATE_CANCELLED);
  }
  {
    Stacks s;
    s.link.session_error = -22;
    // A session error is handed back unchanged from Create.
    EXPECT_EQ(s.a.Create(0, 1000, 0), -22);
  }
  Stacks s;
  EXPECT_EQ(s.a.Create(-1, 10, 0), RCT_ERR_INVALID_SESSION);
  EXPECT_EQ(s.a.Create(0, 10, 32), RCT_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s.a.Write(5, nullptr, 0), RCT_ERR_INVALID_ID);
}

// A table entry remembers its previous peer's index so that that peer's late packets cannot bind the next
// channel; but a phone that starts again gives its first channel index 1 every time, so the rule holds
// only on the same session.
TEST(RctApi, EntryRefusesItsPreviousPeerOnlyOnTheSameSession) {
  struct Case {
    const char* name;
    bool new_session;
    bool binds;
  };
  const Case cases[] = {
      {"a restarted phone on a new session", true, true},
      {"the previous peer's index on the same session", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback link;
    base::SystemClock clock;
    // The gateway has a single table entry, so the second Create reuses the one that the first
    // channel freed.
    RctStack gateway(link.a, clock, 1);  // one entry: every channel reuses it
    {
      RctStack phone(link.b, clock, 8);  // a fresh process: its first channel has index 1
      auto other = std::async(std::launch::async, [&] { return phone.Create(0, 5000, 0); });
      const int id = gateway.Create(0, 5000, 0);
      const int phone_id = other.get();
      ASSERT_GE(id, 0);
      ASSERT_GE(phone_id, 0);
      EXPECT_EQ(gateway.Destroy(id), 0);
      EXPECT_EQ(phone.Destroy(phone_id), 0);
      EXPECT_EQ(gateway.channels_in_use(), 0);
    }
    // Only a raised incarnation lets the entry forget the peer index it remembers.
    if (c.new_session) ++link.incarnation;
    RctStack phone(link.b, clock, 8);  // started again: index 1 again
    // When binding is expected to fail, the 500 ms limit keeps the timeout short.
    auto other = std::async(std::launch::async, [&] { return phone.Create(0, c.binds ? 5000 : 500, 0); });
    const int id = gateway.Create(0, c.binds ? 5000 : 500, 0);
    // The phone's result is ignored; get() only makes the test wait for the thread to finish
    // before phone and link go out of scope.
    other.get();
    if (c.binds) {
      EXPECT_GE(id, 0);
    } else {
      EXPECT_EQ(id, RCT_ERR_TIMEOUT);
    }
  }
}

// Set_Max_Channel_Number fixes the table size, and Initialize returns that size. While the table
// is initialized, a second Initialize and any resize are both refused; after DeInitialize a resize
// is accepted again.
TEST(RctApi, ProcessWideTable) {
  Loopback link;
  base::SystemClock clock;
  EXPECT_EQ(RCT_GetRCTApiVer(), 0x03010513u);
  EXPECT_EQ(RCT_Create(0, 10, 0), RCT_ERR_NOT_INITIALIZED);
  EXPECT_EQ(RCT_DeInitialize(), RCT_ERR_NOT_INITIALIZED);
  EXPECT_EQ(RCT_Set_Max_Channel_Number(16), 0);
  EXPECT_EQ(RCT_Initialize(link.a, clock), 16);
  EXPECT_EQ(RCT_Initialize(link.a, clock), RCT_ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(RCT_Set_Max_Channel_Number(8), RCT_ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(RCT_DeInitialize(), 0);
  EXPECT_EQ(RCT_Set_Max_Channel_Number(128), 0);
}

}  // namespace
}  // namespace p2p
