// The media relay's per-packet work: RTP headers, the H.264 packet classifier, video pacing against the
// phone's feedback, the audio transforms of each direction, and the ring that queues phone audio frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/settings.h"

namespace relay {

inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr uint8_t kRtpTelephoneEvent = 101;  // payload type of DTMF events, passed unchanged
inline constexpr uint8_t kRtpPcmu = 0;

// Largest datagrams read from the LAN RTP ports and from PSL channel 2.
inline constexpr size_t kLanAudioMax = 1344;
inline constexpr size_t kLanVideoMax = 1536;
inline constexpr size_t kPslAudioMax = 1388;

// Media modes of a channel.
inline constexpr int kMediaIdle = 0;
inline constexpr int kMediaSip = 1;
inline constexpr int kMediaRtsp = 2;

// ---- RTP ----

struct RtpHeader {
  uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  uint8_t csrc_count = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
};

// Reads the fixed 12-byte header; false when the packet is shorter.
bool parse_rtp_header(std::span<const uint8_t> rtp, RtpHeader& header);

// Replaces the 7 payload-type bits of byte 1, keeping the marker bit. false when the packet is too short
// to have byte 1.
bool set_rtp_payload_type(std::span<uint8_t> rtp, uint8_t payload_type);

// ---- H.264 classifier ----

// Codes of video_streaming_pars.
inline constexpr int kH264Bad = -1;
inline constexpr int kH264Sei = 6;
inline constexpr int kH264Sps = 7;
inline constexpr int kH264Pps = 8;
inline constexpr int kH264FuIdr = 28;  // fragment of an IDR slice: with kind 1, the start of a key frame
inline constexpr int kH264Other = 29;
inline constexpr int kH264FuSps = 38;  // fragment of a sequence parameter set

// Kinds: 0 a single NAL unit, 1 the first fragment, 2 a middle one, 3 the last (marker set).
inline constexpr int kNalSingle = 0;
inline constexpr int kFragmentStart = 1;
inline constexpr int kFragmentMiddle = 2;
inline constexpr int kFragmentEnd = 3;

// Classifies one H.264 RTP packet (RFC 6184) and sets kind; see the codes above. Never reads past rtp.
int video_streaming_pars(std::span<const uint8_t> rtp, int& kind);

// True for the first packet of a key frame (an FU-A start of an IDR slice), the points where pacing acts.
bool is_key_frame_start(std::span<const uint8_t> rtp);

// ---- LAN video to the phone ----

// The pacing and sequence state of one channel's video (channel fields of the same names).
struct VideoPacing {
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kRunning = 1;
  static constexpr uint8_t kHeld = 255;
  // The phone may fall this far behind the key frames (5 s of the 90 kHz clock) ...
  static constexpr uint32_t kMaxLag = 450000;
  // ... and must report before vlag_cnt passes this many key frames.
  static constexpr int kMaxUnreported = 4;
  // Key frames held back after a hold: the next one restarts the stream.
  static constexpr int kHoldKeyFrames = 4;
  // Key frames dropped for a missing video connection before the phone is told.
  static constexpr int kNoTunnelKeyFrames = 5;

  uint8_t vstat = kIdle;
  int vskip = 0;
  uint32_t rtcp_ts = 0;  // RTP timestamp the phone last reported playing ("videortcp"), or the restart's
  int vlag_cnt = 0;
  uint16_t last_seq = 0;
  uint32_t rtp_size_sum = 0;  // frame bytes relayed since the pacing (re)started

  // The phone's "videortcp" report.
  void on_phone_report(uint32_t timestamp) {
    rtcp_ts = timestamp;
    vlag_cnt = 0;
  }
};

// What the read callback knows about the channel besides its pacing.
struct LanVideoContext {
  int media_mode = kMediaIdle;
  bool rtsp_playing = false;     // the channel's RTSP proxy is in its PLAY state
  bool video_connected = false;  // the phone's video TCP connection is active with a socket
  uint8_t video_pt = 0;          // payload type the phone expects; 0 keeps the device's
};

// The outcome for one LAN video packet; the caller logs and sends accordingly.
struct LanVideoResult {
  int total = -1;            // frame size (header and packet); -1: not an RTP packet or too big, dropped
  bool send = false;         // write frame[0, total) to the video connection
  bool tunnel_fail = false;  // tell the phone "videotunnelfail"
  bool seq_gap = false;      // the sequence number was not last_seq + 1
  int seq_diff = 0;          // sequence number - last_seq (16-bit signed) when seq_gap
  bool not_playing = false;  // RTSP mode while the stream is not playing: "stat != PLAY"
  bool not_ready = false;    // key frame without a video connection: "video tunnel not reday"
  bool lag_checked = false;  // a running stream's key frame: "video buf size" with lag
  uint32_t lag = 0;
  bool restarted = false;  // pacing (re)started on this key frame
};

// One LAN video datagram of rtp_length bytes, received at offset 10 of frame (a buffer of at least
// 10 + kLanVideoMax + 1 bytes), turned in place into a tunnel frame for the phone: header (type 0),
// payload type rewritten, sequence watched, mode and pacing applied.
LanVideoResult relay_lan_video(std::span<uint8_t> frame, size_t rtp_length, const LanVideoContext& context,
                               VideoPacing& pacing, uint32_t time_ms);

// ---- Audio ----

// The gain of each direction for a phone type (0 Android, 1 iOS, 2 indoor station; others as Android).
int device_to_phone_gain(const core::SettingsData& settings, int phone_type);
int phone_to_device_gain(const core::SettingsData& settings, int phone_type);

// LAN audio of a SIP call on its way to the phone: the payload after the RTP header is rescaled in place.
// -1 when the packet is shorter than an RTP header.
int scale_lan_audio(std::span<uint8_t> rtp, int gain);

// Phone audio from PSL channel 2 on its way to the LAN: rescaled in place unless it is a telephone
// event. -1 when shorter than an RTP header.
int scale_phone_audio(std::span<uint8_t> rtp, int gain);

// Phone audio that came as a queued frame: only mu-law packets longer than 100 bytes are relayed
// (rescaled in place, 0); anything else -1.
int scale_queued_phone_audio(std::span<uint8_t> rtp, int gain);

// A piece read from a phone's audio connection is taken to begin with a frame; its type byte is replaced
// by the channel's SID so that the queue's reader knows where it came from. false when too short.
bool tag_audio_piece(std::span<uint8_t> piece, int sid);

// One frame taken out of the audio queue: where it came from and its RTP packet, which lies at offset 10
// of the caller's buffer.
struct AudioFrame {
  int sid = 0;        // the frame's type byte, set by tag_audio_piece
  size_t length = 0;  // payload length: total - 10, less the pad byte when pad is 1
};

// The audio queue shared by all channels: a ring of 262144 bytes (one byte kept free) filled by the event
// loop with tagged pieces and emptied frame by frame by the audio thread. No lock of its own: its owner
// holds one. Nothing is allocated after construction.
class AudioQueue {
 public:
  static constexpr size_t kSize = 262144;

  AudioQueue() : ring_(std::make_unique_for_overwrite<uint8_t[]>(kSize)) {}

  size_t free_space() const;
  size_t used() const { return kSize - 1 - free_space(); }
  bool empty() const { return read_ == write_; }

  // Appends all of bytes, or nothing (false) when there is not room for all of them.
  bool push(std::span<const uint8_t> bytes);

  // Copies one complete frame into frame (at least 2048 bytes) and describes it (true). false when none
  // is complete yet or frame is too small; a total outside 10..2048 empties the queue.
  bool pop(std::span<uint8_t> frame, AudioFrame& info);

  void reset() { read_ = write_ = 0; }

 private:
  uint8_t at(size_t offset) const { return ring_[(read_ + offset) % kSize]; }

  // Left uninitialised: only bytes written are ever read, and pages not yet written take no memory.
  std::unique_ptr<uint8_t[]> ring_;
  size_t write_ = 0;
  size_t read_ = 0;
};

}  // namespace relay
