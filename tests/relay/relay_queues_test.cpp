// The locked command and audio queues: a queue without room refuses what it is offered at once and whole
// (the event loop never waits for one), takes again once its reader has made room, and an ended stream
// keeps its whole frames; SIDs without a queue are refused with their log line.
#include "relay/relay_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// 2048-byte frames: 15 fit the command queue's 32767 usable bytes, the 16th does not.
std::vector<uint8_t> full_size_frame() {
  return relay::make_tunnel_frame(relay::kTunnelSip, std::string(2038, 'x'), 0);
}

TEST(RelayQueues, FullQueueRefusesAtOnceAndTakesAgainOnceTheReaderMadeRoom) {
  const std::vector<uint8_t> frame = full_size_frame();
  ASSERT_EQ(frame.size(), 2048u);
  struct Case {
    const char* name;
    size_t fits;  // how many frames the queue takes before it refuses
    std::function<bool(const std::vector<uint8_t>&)> push;
    std::function<bool()> pop;
    std::function<bool()> posted;  // the reader's semaphore, without waiting
  };
  relay::LockedCmdQueue commands;
  relay::LockedAudioQueue audio;
  std::vector<uint8_t> audio_frame(relay::kTunnelFrameMax);
  const Case cases[] = {
      {"command queue", 15, [&](const std::vector<uint8_t>& b) { return commands.push(b); },
       [&] {
         relay::TunnelFrame out;
         return commands.pop(out) && out.payload == std::string(2038, 'x');
       },
       [&] { return commands.wait(0ms); }},
      {"audio queue", 127, [&](const std::vector<uint8_t>& b) { return audio.push(b); },
       [&] {
         relay::AudioFrame info;
         return audio.pop(audio_frame, info) && info.length == 2038;
       },
       [&] { return audio.wait(0ms); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(c.push(frame)) << i;
    for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(c.posted()) << "one post per push";
    EXPECT_FALSE(c.push(frame)) << "a full queue refuses";
    EXPECT_FALSE(c.posted()) << "a refused push posts nothing";
    ASSERT_TRUE(c.pop());
    EXPECT_TRUE(c.push(frame)) << "room again once the reader has taken a frame";
    for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(c.pop()) << "frames come out whole, refused bytes left none";
    EXPECT_FALSE(c.pop());
  }
}

TEST(RelayQueues, EndedStreamKeepsWholeFramesForTheReader) {
  testutil::LogCapture log;
  relay::PhoneCmdQueues queues;
  std::vector<uint8_t> bytes = relay::make_tunnel_frame(relay::kTunnelJson, "{\"action\":\"AppCmd\"}", 0);
  const std::vector<uint8_t> next = relay::make_tunnel_frame(relay::kTunnelSip, "BYE", 0);
  bytes.insert(bytes.end(), next.begin(), next.begin() + 5);  // the start of a frame that never ends
  ASSERT_EQ(queues.push_CmdDataQ(2, bytes), relay::CmdPush::queued);
  queues.end_stream(2);
  EXPECT_TRUE(log.contains("SIP Cmd[2] unfinished frame of 5 bytes dropped\n"));
  relay::TunnelFrame out;
  ASSERT_TRUE(queues.queue(2).pop(out));
  EXPECT_EQ(out.payload, "{\"action\":\"AppCmd\"}");
  ASSERT_EQ(queues.push_CmdDataQ(2, next), relay::CmdPush::queued);
  ASSERT_TRUE(queues.queue(2).pop(out));
  EXPECT_EQ(out.payload, "BYE");
}

TEST(RelayQueues, ChannelsWithoutAQueueAreRefused) {
  testutil::LogCapture log;
  relay::PhoneCmdQueues queues;
  const std::vector<uint8_t> bytes(12, 0);
  EXPECT_EQ(queues.push_CmdDataQ(5, bytes), relay::CmdPush::no_queue);
  queues.reset_cmdQ_pointer(4);
  queues.end_stream(6);
  EXPECT_TRUE(log.contains("push_CmdDataQ() SID[5] > 3\n"));
  EXPECT_TRUE(log.contains("reset_cmdQ_pointer() SID[4] > 3\n"));
  EXPECT_EQ(queues.push_CmdDataQ(3, bytes), relay::CmdPush::queued);
}

}  // namespace
