// The relay's media on its sockets and threads: LAN RTP to the phone (audio on the session, video as
// frames on the video connection), the phone's audio back to the LAN device, and the audio queue thread.
#include <fmt/printf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/log.h"
#include "net/sockets.h"
#include "relay/g711.h"
#include "relay/relay_service.h"
#include "relay/relay_shell.h"
#include "relay/tunnel_frame.h"

namespace relay {
namespace {

using shell::kEquals55;
using shell::kUdpCmdMax;
using shell::kWorkerWake;
using shell::peer_text;

// The gain of one direction for a phone type, read without copying the settings record.
int gain_for(const core::Settings& settings, int phone_type, bool to_phone) {
  using D = core::SettingsData;
  // iOS phones use the ios volume pair, the indoor type uses the pvp pair, and any other type uses
  // the plain pair; to_phone picks the FromDevice field (audio headed to the phone comes from the
  // device), otherwise the FromPhone field.
  if (phone_type == kPhoneIos) return settings.get(to_phone ? &D::iosFromDeviceVolume : &D::iosFromPhoneVolume);
  if (phone_type == kPhoneIndoor) return settings.get(to_phone ? &D::pvpFromDeviceVolume : &D::pvpFromPhoneVolume);
  return settings.get(to_phone ? &D::FromDeviceVolume : &D::FromPhoneVolume);
}

// A log line of the media path, formatted on the stack: the per-packet lines allocate nothing.
__attribute__((format(printf, 1, 2))) void log_packet_line(const char* format, ...) {
  char line[96];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length it would have written, so a 120-character line gives 120 and is
  // clipped to the 95 characters that fit before the terminator; a negative result (a format
  // error) logs nothing.
  if (length > 0)
    base::log_write(base::LogStream::out, std::string_view(line, std::min(size_t(length), sizeof line - 1)));
}

}  // namespace

void RelayService::new_p2p_avstream_proc(int sid) {
  const std::string hashes(49, '#');
  ChannelEntry entry = channels_.entry(sid);
  base::logf("%s\nnew audio ip:%s port:%d\n", hashes, entry.lanip, entry.audio_port);
  base::logf("new [sid:%d] P2PAudio PSL channel\n%s\n", sid, hashes);
  // Only one channel relays call audio at a time: sipchannel_ holds that SID plus one (SID 3 is
  // stored as 4) and 0 means none, so a second channel's stream leaves the first one's destination
  // and gains in place.
  if (sipchannel_.load() != 0) return;
  {
    // The destination and both gains change together under audio_dest_mutex_, the lock under which
    // read_lan_audio_stream, on_session_audio and send_lan_audio read them.
    std::lock_guard lock(audio_dest_mutex_);
    sip_audio_addr_ = sockaddr_in{};
    net::make_server_addr(sip_audio_addr_, entry.lanip, uint16_t(entry.audio_port));
    // phone_gain_ scales what this phone sends and follows the phone's own type; device_gain_
    // scales LAN audio headed to the phone and follows the configured call phone type.
    phone_gain_ = gain_for(settings_, entry.phone_type, false);
    device_gain_ = gain_for(settings_, settings_.get(&core::SettingsData::CallPhoneType), true);
  }
  channels_.set_online(sid, 1);
  // Set only after the destination and gains are stored, so a reader that sees sid + 1 here also
  // finds them in place.
  sipchannel_ = sid + 1;
}

void RelayService::del_p2p_avstream_proc(int sid) {
  const std::string hashes(49, '#');
  base::logf("%s\ndel [sid:%d] P2PAudio PSL channel\n%s\n", hashes, sid, hashes);
  int expected = sid + 1;
  // The compare-exchange clears the claim only while it is still this channel's, so a claim
  // another channel made in the meantime stays; the camera hook runs in either case.
  if (sipchannel_.load() == expected) {
    channels_.set_online(sid, 0);
    sipchannel_.compare_exchange_strong(expected, 0);
  }
  if (hooks_.extern_cam_ctrl_off) hooks_.extern_cam_ctrl_off(sid);
}

void RelayService::on_lan_audio(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->read_lan_audio_stream(fd, a->n);
}

void RelayService::on_lan_video(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->read_lan_video_stream(fd, a->n);
}

void RelayService::read_lan_audio_stream(int fd, int sid) {
  // The RTP is received kTunnelHeaderSize bytes into the buffer, so convert2TunnelData can put the
  // tunnel header in front of it in place, with no copy.
  uint8_t frame[kTunnelHeaderSize + kLanAudioMax + 1];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, frame + kTunnelHeaderSize, kLanAudioMax, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    base::logf("lan audio[%d] stream recvfrom() Error\n", sid);
    return;
  }
  if (n == 0) {
    base::logf("lan audio[%d] stream Connection Closed\n", sid);
    return;
  }
  const ChannelTable::MediaFacts facts = channels_.media_facts(sid);
  const int audio_tag = facts.audio_connected ? kAudioTag + sid : 0;
  log_packet_line("=====> lan read send audio [%d, %d, %d, %d]\n", sid, audio_tag, facts.media_mode,
                  sipchannel_.load());
  const std::span<uint8_t> rtp(frame + kTunnelHeaderSize, size_t(n));

  // SIP mode: the packet goes to the session only while this channel holds the call audio and a
  // P2P stack is attached, and is dropped otherwise; it is scaled only when the audio connection
  // is up.
  if (facts.media_mode == kMediaSip) {
    if (facts.audio_connected) {
      int gain;
      {
        std::lock_guard lock(audio_dest_mutex_);
        gain = device_gain_;
      }
      scale_lan_audio(rtp, gain);
    }
    PhoneSessionWriter* writer = session_writer_.load();
    if (sipchannel_.load() == sid + 1 && writer != nullptr) writer->write_session_audio(sid, rtp);
    // The counter is bumped first, so the listnote update happens on every 167th packet: the 167th
    // makes it 167, which passes 166, and it restarts from 0.
    if (++audio_pkts_[size_t(sid)] > 166) {
      const std::string callid = channels_.entry(sid).callid;
      base::logf("******************** update listnote[%d] callid : %s, ip:%s ******************\n", sid, callid,
                 peer_text(from));
      audio_pkts_[size_t(sid)] = 0;
      calls_.update_listnote(callid);
    }
    return;
  }
  if (facts.media_mode == kMediaRtsp && hooks_.rtsp_playing && hooks_.rtsp_playing(sid)) {
    uint16_t& wait = audio_wait_[size_t(sid)];
    // In RTSP mode, while the phone's audio connection is missing, each packet counts a miss; with
    // the counter at 1, the 63rd miss logs (64), and the 255th reaches 256, which logs, sends
    // audiotunnelfail and restarts the count at 1.
    if (facts.audio_connected && audio_fd_[size_t(sid)] > 0) {
      int total =
          convert2TunnelData(std::span<uint8_t>(frame, sizeof frame), size_t(n), kTunnelMedia, tunnel_time_ms(clock_));
      if (total > 0) net::writes(audio_fd_[size_t(sid)], frame, size_t(total));
      wait = 1;
    } else {
      ++wait;
      if ((wait & 0x3F) == 0) base::logf("read lan audio, but audio tunnel not reday![%X]\n", wait);
      if (wait >= 256) {
        send_phone_cmd(sid, "{\"action\":\"audiotunnelfail\",\"data\":{\"sid\":\"0\"}}");
        wait = 1;
      }
    }
  }
}

void RelayService::read_lan_video_stream(int fd, int sid) {
  uint8_t frame[kTunnelHeaderSize + kLanVideoMax + 1];
  ssize_t n = recv(fd, frame + kTunnelHeaderSize, kLanVideoMax, 0);
  if (n < 0) {
    base::logf("lan video[%d] stream recvfrom()\n", sid);
    return;
  }
  if (n == 0) {
    base::logf("lan video[%d] stream Connection Closed\n", sid);
    return;
  }
  const ChannelTable::MediaFacts facts = channels_.media_facts(sid);
  // Read once so the readiness check inside relay_lan_video and the write below use the same
  // socket.
  const int video_fd = video_fd_[size_t(sid)];
  log_packet_line("========> V[%d:%d]:%d\n", sid, facts.video_connected ? kVideoTag + sid : 0, int(n));

  LanVideoContext context;
  context.media_mode = facts.media_mode;
  context.rtsp_playing = facts.media_mode == kMediaRtsp && hooks_.rtsp_playing && hooks_.rtsp_playing(sid);
  context.video_connected = facts.video_connected && video_fd > 0;
  context.video_pt = uint8_t(facts.video_pt);
  LanVideoResult result;
  {
    // The pacing state of a channel is only changed under video_mutex_; the log lines and writes
    // come after the lock is released.
    std::lock_guard lock(video_mutex_);
    result = relay_lan_video(std::span<uint8_t>(frame, sizeof frame), size_t(n), context, pacing_[size_t(sid)],
                             tunnel_time_ms(clock_));
    if (result.lag_checked) {
      base::logf("=====> [%d]video buf size : [%u] %u\n", sid, result.lag, pacing_[size_t(sid)].rtp_size_sum);
    }
  }
  if (result.seq_gap) {
    const std::string hashes(55, '#');
    base::logf("%s\nlost video farme number:%d\n%s\n", hashes, result.seq_diff, hashes);
  }
  if (result.not_playing) base::logf("stat != PLAY (%d)\n", facts.media_mode);
  if (result.not_ready) base::logf("land read video, but video tunnel not reday!\n");
  if (result.tunnel_fail) send_phone_cmd(sid, "{\"action\":\"videotunnelfail\",\"data\":{\"sid\":\"0\"}}");
  if (result.send && result.total > 0) net::writes(video_fd, frame, size_t(result.total));
}

void RelayService::send_lan_audio(int sid, std::span<const uint8_t> rtp) {
  sockaddr_in to;
  {
    std::lock_guard lock(audio_dest_mutex_);
    to = sip_audio_addr_;
  }
  const int fd = lansipaudio_fd_[size_t(sid)];
  // Nothing is sent when the channel has no LAN RTP socket (a failed bind leaves -1) or when no
  // destination port is set, as with a zeroed address.
  if (fd < 0 || to.sin_port == 0) return;
  sendto(fd, rtp.data(), rtp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RelayService::on_session_audio(int sid, std::span<const uint8_t> packet) {
  // Runs on the tunnel's thread. Only the channel holding call audio is passed on, and a packet
  // longer than kPslAudioMax is dropped whole.
  if (!is_channel(sid) || sipchannel_.load() != sid + 1) return;
  if (packet.size() > kPslAudioMax) return;
  uint8_t rtp[kPslAudioMax];
  // The packet is copied because scaling rewrites the bytes in place and the caller's span is
  // read-only.
  std::memcpy(rtp, packet.data(), packet.size());
  int gain;
  {
    std::lock_guard lock(audio_dest_mutex_);
    gain = phone_gain_;
  }
  const std::span<uint8_t> bytes(rtp, packet.size());
  if (scale_phone_audio(bytes, gain) < 0) return;
  send_lan_audio(sid, bytes);
}

void RelayService::thread_RecordAProc() {
  base::logf("Start Thread thread_RecordAProc\n");
  uint8_t frame[kTunnelFrameMax];
  AudioFrame info;
  // The wait returns at least every kWorkerWake, so stopping_ is checked even while no audio
  // arrives; each wake drains the whole queue.
  while (!stopping_.load()) {
    if (!audio_queue_.wait(kWorkerWake)) continue;
    while (audio_queue_.pop(std::span<uint8_t>(frame, sizeof frame), info)) {
      if (!is_channel(info.sid)) continue;
      // A popped frame keeps its tunnel header; the RTP is the info.length bytes that follow it.
      const std::span<uint8_t> rtp(frame + kTunnelHeaderSize, info.length);
      // The gain is read again for each frame, so a change in the settings applies from the next
      // frame.
      const int gain = gain_for(settings_, settings_.get(&core::SettingsData::CallPhoneType), false);
      if (scale_queued_phone_audio(rtp, gain) != 0) continue;
      send_lan_audio(info.sid, rtp);
    }
  }
}

}  // namespace relay
