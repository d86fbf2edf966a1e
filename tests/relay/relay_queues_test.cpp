// The locked command and audio queues: a full queue makes the producer wait instead of dropping, frames
// come out whole and in order, and SIDs without a queue are refused with their log line.
#include "relay/relay_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testutil.h"

namespace {

using namespace std::chrono_literals;

TEST(RelayQueues, FullCommandQueueMakesTheProducerWaitAndLosesNothing) {
  relay::LockedCmdQueue queue;
  std::atomic<bool> stopping{false};
  // 16 frames of 2048 bytes do not fit the 32767 usable bytes at once.
  const std::string payload(2038, 'x');
  const std::vector<uint8_t> frame = relay::make_tunnel_frame(relay::kTunnelSip, payload, 0);
  ASSERT_EQ(frame.size(), 2048u);
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(queue.push(frame, stopping));
      ++pushed;
    }
  });
  // The producer stops at 15 until the reader makes room.
  for (int i = 0; i < 250 && pushed.load() < 15; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(pushed.load(), 15);
  int popped = 0;
  relay::TunnelFrame out;
  while (popped < 16) {
    if (queue.pop(out)) {
      EXPECT_EQ(out.payload, payload);
      ++popped;
    } else {
      ASSERT_TRUE(queue.wait(2s));
    }
  }
  producer.join();
  EXPECT_EQ(pushed.load(), 16);
}

TEST(RelayQueues, StoppingReleasesAWaitingProducer) {
  relay::LockedAudioQueue queue;
  std::atomic<bool> stopping{false};
  std::vector<uint8_t> big(relay::AudioQueue::kSize - 1, 0);
  ASSERT_TRUE(queue.push(big, stopping));
  std::atomic<int> result{-1};
  std::thread producer([&] { result = queue.push(std::vector<uint8_t>(10, 0), stopping) ? 1 : 0; });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(result.load(), -1);
  stopping = true;
  producer.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(RelayQueues, EndedStreamKeepsWholeFramesForTheReader) {
  testutil::LogCapture log;
  relay::PhoneCmdQueues queues;
  std::atomic<bool> stopping{false};
  std::vector<uint8_t> bytes = relay::make_tunnel_frame(relay::kTunnelJson, "{\"action\":\"AppCmd\"}", 0);
  const std::vector<uint8_t> next = relay::make_tunnel_frame(relay::kTunnelSip, "BYE", 0);
  bytes.insert(bytes.end(), next.begin(), next.begin() + 5);  // the start of a frame that never ends
  ASSERT_TRUE(queues.push_CmdDataQ(2, bytes, stopping));
  queues.end_stream(2);
  EXPECT_TRUE(log.contains("SIP Cmd[2] unfinished frame of 5 bytes dropped\n"));
  relay::TunnelFrame out;
  ASSERT_TRUE(queues.queue(2).pop(out));
  EXPECT_EQ(out.payload, "{\"action\":\"AppCmd\"}");
  ASSERT_TRUE(queues.push_CmdDataQ(2, next, stopping));
  ASSERT_TRUE(queues.queue(2).pop(out));
  EXPECT_EQ(out.payload, "BYE");
}

TEST(RelayQueues, ChannelsWithoutAQueueAreRefused) {
  testutil::LogCapture log;
  relay::PhoneCmdQueues queues;
  std::atomic<bool> stopping{false};
  const std::vector<uint8_t> bytes(12, 0);
  EXPECT_FALSE(queues.push_CmdDataQ(5, bytes, stopping));
  queues.reset_cmdQ_pointer(4);
  queues.end_stream(6);
  EXPECT_TRUE(log.contains("push_CmdDataQ() SID[5] > 3\n"));
  EXPECT_TRUE(log.contains("reset_cmdQ_pointer() SID[4] > 3\n"));
  EXPECT_TRUE(queues.push_CmdDataQ(3, bytes, stopping));
}

}  // namespace
