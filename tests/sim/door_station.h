// The LAN side of the call tests: the namespace with the gateway's and the door station's addresses, the
// door station's media (RTP to a channel's LAN ports, a count of what comes back) and the phone's counts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "relay/ports.h"
#include "testutil/netns.h"
#include "testutil/ports.h"

namespace testutil {

// The number after "name " in sim/phone's RTP count line, -1 when missing.
inline int count_of(const std::string& transcript, const std::string& name) {
  const size_t at = transcript.find(name + " ");
  return at == std::string::npos ? -1 : std::atoi(transcript.c_str() + at + name.size() + 1);
}

class DoorMedia {
 public:
  DoorMedia() {
    audio_ = bound_udp(kDoorStationAddress, kDoorAudioPort);
    video_ = bound_udp(kDoorStationAddress, 0);
  }
  ~DoorMedia() {
    if (audio_ >= 0) close(audio_);
    if (video_ >= 0) close(video_);
  }
  DoorMedia(const DoorMedia&) = delete;
  DoorMedia& operator=(const DoorMedia&) = delete;
  bool ready() const { return audio_ >= 0 && video_ >= 0; }

  // Sends audio every 20 ms and video every 40 ms to the ports of channel sid for the given time while
  // counting the audio that arrives.
  void talk(std::chrono::milliseconds how_long, int sid = 0) {
    std::vector<uint8_t> audio(172, 0xFF);
    audio[0] = 0x80;
    audio[1] = 0;
    std::vector<uint8_t> video(200, 0x11);
    video[0] = 0x80;
    video[1] = 0x80 | 96;  // marker, the door station's payload type
    video[12] = 0x7C;      // FU-A
    video[13] = 0x85;      // start of an IDR slice
    const auto end = std::chrono::steady_clock::now() + how_long;
    for (uint16_t seq = 1; std::chrono::steady_clock::now() < end; ++seq) {
      audio[2] = video[2] = uint8_t(seq >> 8);
      audio[3] = video[3] = uint8_t(seq);
      send_to(audio_, audio, relay::def_audioport[static_cast<size_t>(sid)]);
      ++audio_sent;
      if (seq % 2 == 0) {
        send_to(video_, video, relay::def_videoport[static_cast<size_t>(sid)]);
        ++video_sent;
      }
      pollfd p{audio_, POLLIN, 0};
      while (poll(&p, 1, 0) > 0) {
        char buffer[2048];
        if (recv(audio_, buffer, sizeof buffer, 0) > 0) ++audio_received;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int audio_sent = 0;
  int video_sent = 0;
  int audio_received = 0;

 private:
  static void send_to(int fd, const std::vector<uint8_t>& packet, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, kGatewayAddress, &to.sin_addr);
    sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int audio_ = -1;
  int video_ = -1;
};

}  // namespace testutil
