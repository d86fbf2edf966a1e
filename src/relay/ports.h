// The relay's fixed ports: the two SIP ports of the LAN side and, per phone channel (SID 0..7), the local
// TCP ports reached through the tunnel and the LAN RTP ports named in the session descriptions.
#pragma once

#include <array>

namespace relay {

inline constexpr int kChannelCount = 8;

// LAN devices send SIP to the gateway's port 5061 and expect their peers on 5060.
inline constexpr int kGatewaySipPort = 5061;
inline constexpr int kDeviceSipPort = 5060;

// TCP ports of each channel: SIP commands 55040 + n, RTSP 54784 + n, audio and video below.
inline constexpr int kSipCmdBasePort = 55040;
inline constexpr int kRtspBasePort = 54784;
inline constexpr std::array<int, kChannelCount> src_audioport = {55048, 55049, 55050, 55051,
                                                                 55056, 55057, 55058, 55059};
inline constexpr std::array<int, kChannelCount> src_videoport = {55052, 55053, 55054, 55055,
                                                                 55060, 55061, 55062, 55063};

// UDP ports on which LAN devices send the RTP of channel n.
inline constexpr std::array<int, kChannelCount> def_audioport = {4100, 4102, 4104, 4106, 4108, 4110, 4112, 4114};
inline constexpr std::array<int, kChannelCount> def_videoport = {4200, 4202, 4204, 4206, 4208, 4210, 4212, 4214};

inline bool is_channel(int sid) { return sid >= 0 && sid < kChannelCount; }

// The channel whose own TCP port this is (SIP commands, RTSP, audio or video), -1 for any other port.
inline int channel_of_port(int port) {
  for (int n = 0; n < kChannelCount; ++n) {
    if (port == kSipCmdBasePort + n || port == kRtspBasePort + n || port == src_audioport[size_t(n)] ||
        port == src_videoport[size_t(n)]) {
      return n;
    }
  }
  return -1;
}

}  // namespace relay
