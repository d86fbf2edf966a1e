/*
 * Turns LAN and phone media packets into what the other side expects, and queues phone audio.
 * relay_lan_video is the video path: it wraps a LAN RTP datagram in a tunnel frame, rewrites its
 * payload type, and tracks its sequence number. It then lets the packet through or drops it
 * according to the media mode, the video connection and the channel's VideoPacing. That state
 * changes only at key-frame starts, found by video_streaming_pars, and at the phone's reports.
 * AudioQueue is a byte ring: push stores whole tagged pieces, and pop reads them back as frames
 * whose first two bytes hold their little-endian total length.
 */
#include "relay/media.h"

#include <algorithm>

#include "relay/g711.h"
#include "relay/tunnel_frame.h"

namespace relay {
namespace {

// Reads bytes[at] and bytes[at + 1] unchecked, so callers first check the length.
uint16_t read_be16(std::span<const uint8_t> bytes, size_t at) { return uint16_t((bytes[at] << 8) | bytes[at + 1]); }

uint32_t read_be32(std::span<const uint8_t> bytes, size_t at) {
  return (uint32_t(bytes[at]) << 24) | (uint32_t(bytes[at + 1]) << 16) | (uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
}

// The FU-A part of the classifier, shared by the plain and the header-extension forms.
int classify_fragment(std::span<const uint8_t> rtp, uint8_t fu_header, int& kind) {
  // The RTP marker bit, not the FU end bit, marks the last fragment; a fragment with both marker
  // and start bits counts as the end.
  if (rtp[1] & 0x80) {
    kind = kFragmentEnd;
  } else if (fu_header & 0x80) {
    kind = kFragmentStart;
  } else {
    kind = kFragmentMiddle;
  }
  switch (fu_header & 0x1F) {
    case 5: return kH264FuIdr;
    case 7: return kH264FuSps;
    default: return kH264Other;
  }
}

// How far the phone plays behind a key frame of timestamp now. A reported timestamp ahead of the key frame
// counts as far behind (the difference wraps), one less than the plain modulo.
uint32_t video_lag(uint32_t now, uint32_t reported) {
  // Example: now 100, reported 200 gives 4294967196 after the wrap, then 4294967195, far above
  // kMaxLag, so the stream is held.
  uint32_t lag = now - reported;
  if (now < reported) --lag;
  return lag;
}

// The key-frame part of the pacing. Returns false when the packet is held back.
bool pace_key_frame(uint32_t timestamp, int media_mode, VideoPacing& p, LanVideoResult& r) {
  // In the held state the first three key frames are skipped (vskip 1 to 3) and the fourth
  // restarts the stream. In the running state vlag_cnt counts key frames since the phone's last
  // report, so the fifth unreported one (count 5 > 4) holds the stream.
  bool restart = p.vstat == VideoPacing::kIdle;
  if (p.vstat == VideoPacing::kHeld) {
    ++p.vskip;
    if (p.vskip < VideoPacing::kHoldKeyFrames) return false;
    restart = true;
  } else if (p.vstat == VideoPacing::kRunning) {
    r.lag = video_lag(timestamp, p.rtcp_ts);
    r.lag_checked = true;
    ++p.vlag_cnt;
    if (r.lag > VideoPacing::kMaxLag || p.vlag_cnt > VideoPacing::kMaxUnreported) {
      r.tunnel_fail = true;
      p.vstat = VideoPacing::kHeld;
      p.vlag_cnt = 0;
      p.vskip = 0;
      return false;
    }
  }
  if (restart) {
    p.rtcp_ts = timestamp;
    p.vstat = VideoPacing::kRunning;
    p.rtp_size_sum = 0;  // this frame is counted when it is written
    // In SIP mode the restarting frame already counts as one unreported key frame. In RTSP mode
    // every sent packet zeroes the count, so only the lag check can hold the stream.
    p.vlag_cnt = media_mode == kMediaSip ? 1 : 0;
    r.restarted = true;
  }
  return true;
}

}  // namespace

bool parse_rtp_header(std::span<const uint8_t> rtp, RtpHeader& header) {
  if (rtp.size() < kRtpHeaderSize) return false;
  header.version = rtp[0] >> 6;
  header.padding = (rtp[0] & 0x20) != 0;
  header.extension = (rtp[0] & 0x10) != 0;
  header.csrc_count = rtp[0] & 0x0F;
  header.marker = (rtp[1] & 0x80) != 0;
  header.payload_type = rtp[1] & 0x7F;
  header.seq = read_be16(rtp, 2);
  header.timestamp = read_be32(rtp, 4);
  header.ssrc = read_be32(rtp, 8);
  return true;
}

bool set_rtp_payload_type(std::span<uint8_t> rtp, uint8_t payload_type) {
  if (rtp.size() < 2) return false;
  rtp[1] = uint8_t((rtp[1] & 0x80) | (payload_type & 0x7F));
  return true;
}

int video_streaming_pars(std::span<const uint8_t> rtp, int& kind) {
  // Byte 12 is the first byte after the fixed header, so at least 13 bytes are needed. The 0xDF
  // mask ignores only the padding bit.
  if (rtp.size() <= kRtpHeaderSize) return kH264Bad;
  const uint8_t nal_type = rtp[12] & 0x1F;

  if ((rtp[0] & 0xDF) == 0x80) {  // version 2, no extension, no CSRC
    if (nal_type == 0) return kH264Bad;
    if (nal_type <= 23) {
      kind = kNalSingle;
      switch (nal_type) {
        case 7: return kH264Sps;
        case 8: return kH264Pps;
        case 6: return kH264Sei;
        default: return kH264Other;
      }
    }
    // Only FU-A (type 28) is accepted among the aggregation and fragment types; it needs byte 13
    // for its FU header.
    if (nal_type != 28 || rtp.size() < 14) return kH264Bad;
    return classify_fragment(rtp, rtp[13], kind);
  }

  // Some devices put a header extension in front of their FU-A packets.
  if (!(rtp[0] & 0x10) || nal_type != 0 || rtp.size() < 16) return kH264Bad;
  // The extension length is in 32-bit words after the 4-byte extension header at byte 12. The FU
  // indicator follows it, then the FU header: one word puts the FU header at byte 21.
  const size_t words = read_be16(rtp, 14);
  const size_t fu_at = 17 + 4 * words;
  if (fu_at >= rtp.size()) return kH264Bad;
  return classify_fragment(rtp, rtp[fu_at], kind);
}

bool is_key_frame_start(std::span<const uint8_t> rtp) {
  int kind = -1;
  return video_streaming_pars(rtp, kind) == kH264FuIdr && kind == kFragmentStart;
}

LanVideoResult relay_lan_video(std::span<uint8_t> frame, size_t rtp_length, const LanVideoContext& context,
                               VideoPacing& pacing, uint32_t time_ms) {
  LanVideoResult r;
  // A packet out of this range returns with total -1.
  if (rtp_length < kRtpHeaderSize || rtp_length > kLanVideoMax) return r;
  r.total = convert2TunnelData(frame, rtp_length, kTunnelJson, time_ms);
  if (r.total < 0) return r;
  // The RTP packet lies right after the tunnel header that convert2TunnelData put at the start of
  // frame.
  const std::span<uint8_t> rtp = frame.subspan(kTunnelHeaderSize, rtp_length);

  if (context.video_pt != 0) set_rtp_payload_type(rtp, context.video_pt);

  const uint16_t seq = read_be16(rtp, 2);
  // Example: last_seq 10 and seq 8 give a gap with seq_diff int16(65534) = -2. Going from 65535 to
  // 0 is no gap.
  if (seq != uint16_t(pacing.last_seq + 1)) {
    r.seq_gap = true;
    r.seq_diff = int16_t(uint16_t(seq - pacing.last_seq));
  }
  pacing.last_seq = seq;

  if (context.media_mode == kMediaRtsp) {
    if (!context.rtsp_playing) {
      r.not_playing = true;
      return r;
    }
  } else if (context.media_mode != kMediaSip) {
    return r;
  }

  const bool key_frame = is_key_frame_start(rtp);
  // Without a connection, key frames share vlag_cnt with the pacing, and every fifth one asks for
  // "videotunnelfail".
  if (!context.video_connected) {
    if (key_frame) {
      r.not_ready = true;
      if (++pacing.vlag_cnt >= VideoPacing::kNoTunnelKeyFrames) {
        pacing.vlag_cnt = 0;
        r.tunnel_fail = true;
      }
    }
    return r;
  }

  if (key_frame && !pace_key_frame(read_be32(rtp, 4), context.media_mode, pacing, r)) return r;
  // Packets between key frames follow the last key frame's verdict: dropped while held, sent while
  // running and also while still idle.
  if (pacing.vstat == VideoPacing::kHeld) return r;

  r.send = true;
  pacing.rtp_size_sum += uint32_t(r.total);
  if (context.media_mode == kMediaRtsp) pacing.vlag_cnt = 0;
  return r;
}

int device_to_phone_gain(const core::SettingsData& settings, int phone_type) {
  switch (phone_type) {
    case 1: return settings.iosFromDeviceVolume;
    case 2: return settings.pvpFromDeviceVolume;
    default: return settings.FromDeviceVolume;
  }
}

int phone_to_device_gain(const core::SettingsData& settings, int phone_type) {
  switch (phone_type) {
    case 1: return settings.iosFromPhoneVolume;
    case 2: return settings.pvpFromPhoneVolume;
    default: return settings.FromPhoneVolume;
  }
}

int scale_lan_audio(std::span<uint8_t> rtp, int gain) {
  if (rtp.size() < kRtpHeaderSize) return -1;
  scale_ulaw(rtp.subspan(kRtpHeaderSize), gain);
  return 0;
}

int scale_phone_audio(std::span<uint8_t> rtp, int gain) {
  if (rtp.size() < kRtpHeaderSize) return -1;
  // Telephone events carry DTMF codes, not samples, so scaling would corrupt them.
  if ((rtp[1] & 0x7F) != kRtpTelephoneEvent) scale_ulaw(rtp.subspan(kRtpHeaderSize), gain);
  return 0;
}

int scale_queued_phone_audio(std::span<uint8_t> rtp, int gain) {
  if (rtp.size() <= 100 || (rtp[1] & 0x7F) != kRtpPcmu) return -1;
  scale_ulaw(rtp.subspan(kRtpHeaderSize), gain);
  return 0;
}

bool tag_audio_piece(std::span<uint8_t> piece, int sid) {
  // Byte 2 is the frame's type byte. The SID is truncated to its low 8 bits.
  if (piece.size() < 3) return false;
  piece[2] = uint8_t(sid);
  return true;
}

size_t AudioQueue::free_space() const {
  // One byte stays unused so that read_ == write_ means empty. Example: read 10, write 5 leaves 4
  // bytes; read = write = 0 leaves kSize - 1.
  if (write_ < read_) return read_ - write_ - 1;
  return read_ + kSize - 1 - write_;
}

bool AudioQueue::push(std::span<const uint8_t> bytes) {
  if (bytes.size() > free_space()) return false;
  // Bytes that do not fit before the ring's end continue at index 0; the second copy is empty when
  // there is no wrap.
  const size_t first = std::min(bytes.size(), kSize - write_);
  std::copy(bytes.begin(), bytes.begin() + first, ring_.get() + write_);
  std::copy(bytes.begin() + first, bytes.end(), ring_.get());
  write_ = (write_ + bytes.size()) % kSize;
  return true;
}

bool AudioQueue::pop(std::span<uint8_t> frame, AudioFrame& info) {
  const size_t available = used();
  if (available < 2) return false;  // the total needs both of its bytes
  const size_t total = size_t(at(0)) | (size_t(at(1)) << 8);
  // A total out of range means the framing is lost, so all queued bytes are dropped.
  if (total > kTunnelFrameMax || total < kTunnelHeaderSize) {
    reset();
    return false;
  }
  // An incomplete frame stays queued for a later pop.
  if (available < total || frame.size() < total) return false;

  const size_t first = std::min(total, kSize - read_);
  std::copy(ring_.get() + read_, ring_.get() + read_ + first, frame.begin());
  std::copy(ring_.get(), ring_.get() + (total - first), frame.begin() + first);
  read_ = (read_ + total) % kSize;

  size_t length = total - kTunnelHeaderSize;
  // Type byte 1 marks one trailing pad byte. Example: total 172 gives length 162, or 161 with the
  // pad.
  if (frame[3] == 1 && length > 0) --length;
  info.sid = frame[2];
  info.length = length;
  return true;
}

}  // namespace relay
