// Which phone channel a local tunnel port belongs to: the teardown finds a channel from the ports its
// handed-back sockets were accepted on.
#include <gtest/gtest.h>

#include "app/p2p_wiring.h"

namespace {

TEST(P2pWiring, ChannelOfLocalPort) {
  const struct {
    int port;
    int channel;
  } cases[] = {
      {55040, 0}, {55047, 7},            // SIP commands, 55040 + n
      {55048, 0}, {55051, 3}, {55056, 4}, {55059, 7},  // audio: the table jumps after channel 3
      {55052, 0}, {55055, 3}, {55060, 4}, {55063, 7},  // video
      {55064, -1}, {55039, -1},          // next to the range
      {54784, -1}, {54791, -1},          // RTSP ports are not tunnel connections of the relay
      {8008, -1}, {0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(app::channel_of_local_port(c.port), c.channel) << "port " << c.port;
}

}  // namespace
