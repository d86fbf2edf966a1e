// The media relay's per-packet work: RTP header and payload-type rewrite, the H.264 classifier, video
// pacing (hold and restart), the missing-connection and mode rules, audio gains per direction, and the
// audio queue.
#include "relay/media.h"

#include <gtest/gtest.h>

#include <vector>

#include "relay/g711.h"
#include "relay/tunnel_frame.h"

namespace relay {
namespace {

// Builds a version 2 RTP packet with no padding, extension or CSRC (first byte 0x80). Byte 1 holds
// the marker in its top bit over the payload type, bytes 2-7 hold the sequence number and
// timestamp big-endian, and the SSRC is fixed at 0x11223344, which ParseHeader expects. For
// example, pt 99 with the marker set gives byte 1 = 0x80 | 0x63 = 0xE3.
std::vector<uint8_t> rtp_packet(uint8_t pt, bool marker, uint16_t seq, uint32_t ts,
                                const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> p(kRtpHeaderSize + payload.size());
  p[0] = 0x80;
  p[1] = uint8_t((marker ? 0x80 : 0) | pt);
  p[2] = uint8_t(seq >> 8);
  p[3] = uint8_t(seq);
  p[4] = uint8_t(ts >> 24);
  p[5] = uint8_t(ts >> 16);
  p[6] = uint8_t(ts >> 8);
  p[7] = uint8_t(ts);
  p[8] = 0x11;
  p[9] = 0x22;
  p[10] = 0x33;
  p[11] = 0x44;
  std::copy(payload.begin(), payload.end(), p.begin() + kRtpHeaderSize);
  return p;
}

// An FU-A fragment of an IDR slice (start bit set) and a middle fragment.
const std::vector<uint8_t> kIdrStart = {0x7C, 0x85, 0xAA, 0xBB};
// In both fragments 0x7C is the FU indicator (NAL type 28, FU-A), and the low five bits of the FU
// header give the fragmented NAL type 5, IDR. 0x85 carries the start bit 0x80, while 0x05 has
// neither the start nor the end bit, so it is a middle piece.
const std::vector<uint8_t> kIdrMiddle = {0x7C, 0x05, 0xAA, 0xBB};

// The last check hands the parser 11 bytes, one short of the fixed header, and that must fail.
TEST(Rtp, ParseHeader) {
  const auto p = rtp_packet(99, true, 0x1234, 0xDEADBEEF, {1, 2, 3});
  RtpHeader h;
  ASSERT_TRUE(parse_rtp_header(p, h));
  EXPECT_EQ(h.version, 2);
  EXPECT_FALSE(h.extension);
  EXPECT_TRUE(h.marker);
  EXPECT_EQ(h.payload_type, 99);
  EXPECT_EQ(h.seq, 0x1234);
  EXPECT_EQ(h.timestamp, 0xDEADBEEFu);
  EXPECT_EQ(h.ssrc, 0x11223344u);
  EXPECT_FALSE(parse_rtp_header(std::vector<uint8_t>(11, 0x80), h));
}

// set_rtp_payload_type replaces only the low seven bits of byte 1. The {0xFF, 0} case keeps the
// marker and clears the type to give 0x80. The {0x00, 0xFF} case shows that the new type is masked
// to 0x7F, so it never sets the marker. Byte 0 must stay untouched, and a packet without a byte 1
// is refused.
TEST(Rtp, PayloadTypeRewriteKeepsMarker) {
  struct Case {
    uint8_t byte1;
    uint8_t pt;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {0x80 | 99, 96, 0x80 | 96},
      {99, 96, 96},
      {0xFF, 0, 0x80},
      {0x00, 0xFF, 0x7F},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.byte1));
    std::vector<uint8_t> p = {0x80, c.byte1};
    ASSERT_TRUE(set_rtp_payload_type(p, c.pt));
    EXPECT_EQ(p[1], c.expected);
    EXPECT_EQ(p[0], 0x80);
  }
  std::vector<uint8_t> one = {0x80};
  EXPECT_FALSE(set_rtp_payload_type(one, 96));
}

// Each row gives the classifier's return code and the kind it writes. Kind stays at -1 on every
// rejected packet, so a rejection must leave the out parameter alone. Only FU-A fragments of IDR
// or SPS get codes of their own: a single IDR NAL counts as kH264Other, and STAP-A or NAL type 0
// is bad.
TEST(H264, ClassifierTable) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    int code;
    int kind;  // -1: not set
  };
  auto plain = [](bool marker, std::vector<uint8_t> payload) { return rtp_packet(96, marker, 1, 0, payload); };
  // Header extension of one word in front of an FU-A: FU indicator at 16 + 4, FU header at 17 + 4.
  auto extended = [](std::vector<uint8_t> after_header, bool marker) {
    auto p = rtp_packet(96, marker, 1, 0, after_header);
    // 0x90 is version 2 with the extension bit set. The first four bytes after the header are then
    // a profile, which must be zero, and a length in 32-bit words, so {0,0,0,1} skips four more
    // bytes before the FU-A.
    p[0] = 0x90;
    return p;
  };
  // In the "end by marker" row, {0x7C, 0x85} has the start bit set, yet the marker makes it
  // kFragmentEnd. The 65535-word extension claims 262140 bytes in an 18-byte packet, and the
  // classifier must reject it.
  const std::vector<Case> cases = {
      {"single SPS", plain(false, {0x67, 1}), kH264Sps, kNalSingle},
      {"single PPS", plain(false, {0x68, 1}), kH264Pps, kNalSingle},
      {"single SEI", plain(false, {0x06, 1}), kH264Sei, kNalSingle},
      {"single IDR is not a fragment", plain(false, {0x65, 1}), kH264Other, kNalSingle},
      {"single slice", plain(true, {0x41, 1}), kH264Other, kNalSingle},
      {"NAL type 0", plain(false, {0x00, 1}), kH264Bad, -1},
      {"STAP-A", plain(false, {0x78, 1}), kH264Bad, -1},
      {"FU-A IDR start", plain(false, kIdrStart), kH264FuIdr, kFragmentStart},
      {"FU-A IDR middle", plain(false, kIdrMiddle), kH264FuIdr, kFragmentMiddle},
      {"FU-A IDR end by marker", plain(true, {0x7C, 0x85}), kH264FuIdr, kFragmentEnd},
      {"FU-A SPS start", plain(false, {0x7C, 0x87}), kH264FuSps, kFragmentStart},
      {"FU-A slice start", plain(false, {0x7C, 0x81}), kH264Other, kFragmentStart},
      {"FU-A without its header", plain(false, {0x7C}), kH264Bad, -1},
      {"header only", plain(false, {}), kH264Bad, -1},
      {"version 1",
       [] {
         auto p = rtp_packet(96, false, 1, 0, {0x7C, 0x85});
         // 0x40 puts version 1 in the top two bits. The payload is a valid FU-A IDR start, so only
         // the version makes this packet bad.
         p[0] = 0x40;
         return p;
       }(),
       kH264Bad, -1},
      {"with CSRC",
       [] {
         auto p = rtp_packet(96, false, 1, 0, {0x7C, 0x85});
         // 0x81 keeps version 2 but sets a CSRC count of 1, and the classifier reports such a
         // packet as bad.
         p[0] = 0x81;
         return p;
       }(),
       kH264Bad, -1},
      {"extension, IDR start", extended({0x00, 0x00, 0x00, 0x01, 9, 9, 9, 9, 0x7C, 0x85}, false), kH264FuIdr,
       kFragmentStart},
      {"extension, end", extended({0x00, 0x00, 0x00, 0x01, 9, 9, 9, 9, 0x7C, 0x05}, true), kH264FuIdr, kFragmentEnd},
      {"extension, FU header missing", extended({0x00, 0x00, 0x00, 0x01, 9, 9, 9, 9, 0x7C}, false), kH264Bad, -1},
      {"extension of 65535 words", extended({0x00, 0x00, 0xFF, 0xFF, 9, 9}, false), kH264Bad, -1},
      {"extension with a non-zero profile", extended({0x01, 0x00, 0x00, 0x00, 0x7C, 0x85}, false), kH264Bad, -1},
      {"extension too short for its length", extended({0x00, 0x00}, false), kH264Bad, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int kind = -1;
    // Kind starts at -1 in every row, so a leftover value from an earlier row cannot pass for one
    // the call left untouched.
    EXPECT_EQ(video_streaming_pars(c.packet, kind), c.code);
    EXPECT_EQ(kind, c.kind);
  }
}

// A channel's LAN video read: the packet goes into the payload area of one frame buffer.
struct VideoChannel {
  LanVideoContext context;
  VideoPacing pacing;
  // The buffer holds a tunnel header plus kLanVideoMax + 1 bytes. A packet of the largest allowed
  // size still fits with a pad byte, and RejectsPacketsThatAreNotRtp can hand in one byte over the
  // limit.
  std::vector<uint8_t> frame = std::vector<uint8_t>(kTunnelHeaderSize + kLanVideoMax + 1);
  // Receive increments seq before building the packet, so the first packet carries sequence 1.
  // Tests set seq to make the sequence jump.
  uint16_t seq = 0;

  // SIP mode with the video connection up lets packets pass the mode and connection checks. Tests
  // change these fields to reach those rules.
  VideoChannel() {
    context.media_mode = kMediaSip;
    context.video_connected = true;
  }

  // The RTP packet is copied in after the header area because relay_lan_video writes the tunnel
  // header in front of it, in place. The time 0x01020304 must appear in that header.
  LanVideoResult receive(uint32_t ts, const std::vector<uint8_t>& payload, bool marker = false) {
    const auto p = rtp_packet(99, marker, ++seq, ts, payload);
    std::copy(p.begin(), p.end(), frame.begin() + kTunnelHeaderSize);
    return relay_lan_video(frame, p.size(), context, pacing, 0x01020304);
  }
  // key_frame sends the IDR start fragment and middle sends the IDR middle fragment, so only
  // key_frame drives the pacing restarts and lag checks.
  LanVideoResult key_frame(uint32_t ts) { return receive(ts, kIdrStart); }
  LanVideoResult middle(uint32_t ts) { return receive(ts, kIdrMiddle); }
};

TEST(LanVideo, FrameHeaderAndPayloadTypeRewrite) {
  VideoChannel ch;
  ch.context.video_pt = 96;
  const LanVideoResult r = ch.receive(1000, {0x41, 1, 2}, true);  // 15-byte packet: odd, padded
  ASSERT_TRUE(r.send);
  // The 15-byte packet is padded to 16, so a total of 26 means a 10-byte tunnel header, while
  // length keeps the unpadded 15.
  EXPECT_EQ(r.total, 26);
  TunnelHeader h;
  ASSERT_TRUE(decode_tunnel_header(ch.frame, h));
  EXPECT_EQ(h.total, 26);
  EXPECT_EQ(h.type, kTunnelJson);
  EXPECT_EQ(h.length, 15);
  EXPECT_EQ(h.time, 0x01020304u);
  EXPECT_EQ(ch.frame[kTunnelHeaderSize + 1], 0x80 | 96);  // payload type 96, marker kept

  ch.context.video_pt = 0;  // none negotiated: the device's payload type passes
  ASSERT_TRUE(ch.receive(1000, {0x41, 1}).send);
  // With no negotiated type the byte stays as built: 99, without a marker, since this packet had
  // none.
  EXPECT_EQ(ch.frame[kTunnelHeaderSize + 1], 99);
}

TEST(LanVideo, RejectsPacketsThatAreNotRtp) {
  VideoChannel ch;
  // 11 bytes cannot hold an RTP header, which gives a total of -1. The next call is one byte over
  // kLanVideoMax, and the last claims 40 bytes in a buffer with room for only 20 after the header.
  EXPECT_EQ(relay_lan_video(ch.frame, 11, ch.context, ch.pacing, 0).total, -1);
  EXPECT_FALSE(relay_lan_video(ch.frame, kLanVideoMax + 1, ch.context, ch.pacing, 0).send);
  std::vector<uint8_t> small(kTunnelHeaderSize + 20);
  EXPECT_FALSE(relay_lan_video(small, 40, ch.context, ch.pacing, 0).send);
}

TEST(LanVideo, SequenceGapsAreReported) {
  VideoChannel ch;
  // last_seq and seq both start at 9, so the first packet, 10, is the expected successor.
  ch.pacing.last_seq = 9;
  ch.seq = 9;
  EXPECT_FALSE(ch.middle(0).seq_gap);  // 10
  ch.seq = 14;
  LanVideoResult r = ch.middle(0);  // 15
  EXPECT_TRUE(r.seq_gap);
  // seq_diff is 15 - 10: the five packets 10 through 14 were skipped.
  EXPECT_EQ(r.seq_diff, 5);
  EXPECT_EQ(ch.pacing.last_seq, 15);
  EXPECT_FALSE(ch.middle(0).seq_gap);  // 16: back in step
  ch.seq = 65534;
  // The last packet was 16, so 65535 is a gap. The next packet wraps to 0, which counts as the
  // successor of 65535.
  EXPECT_TRUE(ch.middle(0).seq_gap);   // 65535
  EXPECT_FALSE(ch.middle(0).seq_gap);  // wraps to 0
  EXPECT_TRUE(r.send);                 // lost packets are only reported
}

TEST(LanVideo, LagHoldsVideoUntilTheFourthKeyFrame) {
  VideoChannel ch;
  // The first key frame on idle pacing starts it. rtcp_ts takes the frame's timestamp, vlag_cnt
  // counts one key frame, and rtp_size_sum starts from this frame's total.
  LanVideoResult r = ch.key_frame(1000);
  EXPECT_TRUE(r.restarted);
  EXPECT_TRUE(r.send);
  EXPECT_EQ(ch.pacing.vstat, VideoPacing::kRunning);
  EXPECT_EQ(ch.pacing.rtcp_ts, 1000u);
  EXPECT_EQ(ch.pacing.vlag_cnt, 1);
  EXPECT_EQ(ch.pacing.rtp_size_sum, uint32_t(r.total));

  // on_phone_report records the timestamp the phone last reported. The lag is the key frame's
  // timestamp minus it: 450000 ticks is 5 s at 90000 per second, and a lag of exactly that is
  // still accepted.
  ch.pacing.on_phone_report(2000);
  r = ch.key_frame(2000 + 450000);  // exactly 5 s behind: still fine
  EXPECT_TRUE(r.lag_checked);
  EXPECT_EQ(r.lag, 450000u);
  EXPECT_TRUE(r.send);

  ch.pacing.on_phone_report(2000);
  // One tick more holds the stream and sets tunnel_fail once. The held key frames that follow do
  // not report it again.
  r = ch.key_frame(2000 + 450001);  // further behind: held, the phone is told
  EXPECT_TRUE(r.tunnel_fail);
  EXPECT_FALSE(r.send);
  EXPECT_EQ(ch.pacing.vstat, VideoPacing::kHeld);

  // While the stream is held every packet is dropped. The three key frames in this loop do not
  // restart it; only the fourth after the hold does.
  for (int held = 1; held <= 3; ++held) {
    SCOPED_TRACE(held);
    EXPECT_FALSE(ch.middle(500000).send);
    r = ch.key_frame(500000 + held);
    EXPECT_FALSE(r.send);
    EXPECT_FALSE(r.tunnel_fail);
  }
  EXPECT_FALSE(ch.middle(600000).send);
  r = ch.key_frame(700000);  // the fourth key frame restarts
  EXPECT_TRUE(r.restarted);
  EXPECT_TRUE(r.send);
  // After the restart, rtcp_ts, vlag_cnt and rtp_size_sum start afresh from the fourth key frame,
  // just as on the first start.
  EXPECT_EQ(ch.pacing.rtcp_ts, 700000u);
  EXPECT_EQ(ch.pacing.vlag_cnt, 1);
  EXPECT_EQ(ch.pacing.rtp_size_sum, uint32_t(r.total));
  EXPECT_TRUE(ch.middle(700000).send);
}

TEST(LanVideo, LagCountsAReportedTimestampAheadAsFarBehind) {
  VideoChannel ch;
  ch.key_frame(1000);
  // The phone reports 5000 while the key frame is at 4000. Instead of a small negative gap, the
  // lag comes out as 0xFFFFFFFF - 1000, far over the 450000 limit, so the stream is held.
  ch.pacing.on_phone_report(5000);
  const LanVideoResult r = ch.key_frame(4000);
  EXPECT_EQ(r.lag, 0xFFFFFFFFu - 1000u);
  EXPECT_TRUE(r.tunnel_fail);
}

TEST(LanVideo, APhoneThatStopsReportingIsHeldAtTheFifthKeyFrame) {
  VideoChannel ch;
  // Without any report, vlag_cnt rises by one per key frame: four key frames pass and the fifth
  // fails.
  for (int k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    const LanVideoResult r = ch.key_frame(1000 * k);
    EXPECT_TRUE(r.send);
    EXPECT_EQ(ch.pacing.vlag_cnt, k);
  }
  EXPECT_TRUE(ch.key_frame(5000).tunnel_fail);

  // Reporting in between keeps it running.
  VideoChannel reporting;
  for (int k = 1; k <= 10; ++k) {
    EXPECT_TRUE(reporting.key_frame(1000 * k).send) << k;
    // A report after each key frame keeps each lag at 1000 and keeps the stream below the
    // fifth-frame limit, so all ten key frames pass.
    reporting.pacing.on_phone_report(1000 * k);
  }
}

TEST(LanVideo, RtspModeNeedsPlayAndIgnoresTheReportCount) {
  VideoChannel ch;
  ch.context.media_mode = kMediaRtsp;
  // In RTSP mode nothing is sent until rtsp_playing is set, and the refusal is flagged as
  // not_playing.
  LanVideoResult r = ch.key_frame(1000);
  EXPECT_TRUE(r.not_playing);
  EXPECT_FALSE(r.send);

  ch.context.rtsp_playing = true;
  for (int k = 1; k <= 8; ++k) {
    r = ch.key_frame(1000 * k);
    EXPECT_TRUE(r.send) << k;
    EXPECT_FALSE(r.tunnel_fail) << k;
    // vlag_cnt stays 0 in RTSP mode, so eight unreported key frames never trip the fifth-frame
    // rule.
    EXPECT_EQ(ch.pacing.vlag_cnt, 0);
  }

  ch.context.media_mode = kMediaIdle;
  // Idle mode drops the packet without flagging not_playing.
  r = ch.key_frame(9000);
  EXPECT_FALSE(r.send);
  EXPECT_FALSE(r.not_playing);
}

TEST(LanVideo, MissingConnectionToldAtTheFifthKeyFrame) {
  VideoChannel ch;
  ch.context.video_connected = false;
  for (int k = 1; k <= 4; ++k) {
    // Without the video connection, middle fragments are dropped silently while each key frame is
    // flagged not_ready. Only the fifth such key frame reports tunnel_fail.
    const LanVideoResult middle = ch.middle(0);
    EXPECT_FALSE(middle.send);
    EXPECT_FALSE(middle.not_ready);
    const LanVideoResult r = ch.key_frame(0);
    EXPECT_TRUE(r.not_ready);
    EXPECT_FALSE(r.tunnel_fail) << k;
  }
  const LanVideoResult r = ch.key_frame(0);
  EXPECT_TRUE(r.tunnel_fail);
  EXPECT_FALSE(r.send);
  // Nothing was relayed, so pacing never leaves kIdle and counts no key frames.
  EXPECT_EQ(ch.pacing.vlag_cnt, 0);
  EXPECT_EQ(ch.pacing.vstat, VideoPacing::kIdle);  // pacing starts with the first relayed key frame
}

TEST(Audio, GainFollowsPhoneType) {
  core::SettingsData s;
  s.FromDeviceVolume = 1;
  s.iosFromDeviceVolume = 2;
  s.pvpFromDeviceVolume = 3;
  s.FromPhoneVolume = 4;
  s.iosFromPhoneVolume = 5;
  s.pvpFromPhoneVolume = 6;
  struct Case {
    int phone_type;
    int to_phone;
    int to_device;
  };
  // Phone type 1 picks the ios settings and type 2 the pvp ones. Type 0 and any other value, such
  // as 7 or -1, fall back to the plain volumes. device_to_phone_gain reads the FromDevice settings
  // and phone_to_device_gain the FromPhone ones.
  for (const Case& c : std::vector<Case>{{0, 1, 4}, {1, 2, 5}, {2, 3, 6}, {7, 1, 4}, {-1, 1, 4}}) {
    SCOPED_TRACE(c.phone_type);
    EXPECT_EQ(device_to_phone_gain(s, c.phone_type), c.to_phone);
    EXPECT_EQ(phone_to_device_gain(s, c.phone_type), c.to_device);
  }
}

std::vector<uint8_t> ulaw_codes(size_t n) {
  std::vector<uint8_t> codes(n);
  // Multiplying by 37 and keeping the low byte gives codes that change from one sample to the
  // next. Because 37 is odd, any 256 consecutive codes are all different.
  for (size_t i = 0; i < n; ++i) codes[i] = uint8_t(i * 37);
  return codes;
}

TEST(Audio, ScaledPayloadKeepsTheHeader) {
  struct Case {
    const char* name;
    int (*scale)(std::span<uint8_t>, int);
    uint8_t pt;
    size_t payload;
    int gain;
    int result;
    bool scaled;
  };
  // A gain of 512 is unity, so 1024 doubles and 0 mutes. Only scale_queued_phone_audio insists on
  // payload type 0 and a long enough packet: 89 payload bytes plus the 12-byte header pass, while
  // 88 return -1. scale_phone_audio returns 0 and leaves type 101 unchanged, and scale_lan_audio
  // scales any type.
  const std::vector<Case> cases = {
      {"LAN, doubled", scale_lan_audio, 0, 160, 1024, 0, true},
      {"LAN, muted", scale_lan_audio, 0, 160, 0, 0, true},
      {"LAN, any payload type", scale_lan_audio, 101, 160, 0, 0, true},
      {"phone, doubled", scale_phone_audio, 0, 160, 1024, 0, true},
      {"phone, telephone event unchanged", scale_phone_audio, 101, 4, 0, 0, false},
      {"queued, doubled", scale_queued_phone_audio, 0, 160, 1024, 0, true},
      {"queued, 101 bytes is enough", scale_queued_phone_audio, 0, 89, 0, 0, true},
      {"queued, 100 bytes is too short", scale_queued_phone_audio, 0, 88, 0, -1, false},
      {"queued, not mu-law", scale_queued_phone_audio, 8, 160, 0, -1, false},
      {"queued, telephone event", scale_queued_phone_audio, 101, 160, 0, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto original = rtp_packet(c.pt, true, 7, 160, ulaw_codes(c.payload));
    auto packet = original;
    EXPECT_EQ(c.scale(packet, c.gain), c.result);
    ASSERT_EQ(packet.size(), original.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.begin() + kRtpHeaderSize, original.begin()));
    for (size_t i = kRtpHeaderSize; i < packet.size(); ++i) {
      const int sample = ulaw_to_linear(original[i]);
      const uint8_t expected =
          c.scaled ? linear_to_ulaw(int16_t(std::clamp(sample * c.gain / 512, -32768, 32767))) : original[i];
      ASSERT_EQ(packet[i], expected) << i;
    }
  }
  std::vector<uint8_t> short_packet(11);
  // An 11-byte packet has no full RTP header, and each scaler returns -1 for it.
  EXPECT_EQ(scale_lan_audio(short_packet, 512), -1);
  EXPECT_EQ(scale_phone_audio(short_packet, 512), -1);
  EXPECT_EQ(scale_queued_phone_audio(short_packet, 512), -1);
}

// A piece as read from a phone's audio connection: one frame with its type byte tagged.
std::vector<uint8_t> audio_piece(int sid, size_t payload, uint8_t fill = 0x55) {
  // The frame is built with time 0, and then tag_audio_piece writes the channel number into it, so
  // that pop can report it as info.sid.
  auto frame = make_tunnel_frame(kTunnelMedia, rtp_packet(0, false, 1, 0, std::vector<uint8_t>(payload, fill)), 0);
  EXPECT_TRUE(tag_audio_piece(frame, sid));
  return frame;
}

TEST(AudioQueue, FramesComeOutWithTheirChannel) {
  AudioQueue q;
  std::vector<uint8_t> out(kTunnelFrameMax);
  AudioFrame info;
  // pop on an empty queue returns false.
  EXPECT_FALSE(q.pop(out, info));

  const auto a = audio_piece(2, 160);
  const auto b = audio_piece(5, 161, 0x66);  // odd: padded
  ASSERT_TRUE(q.push(a));
  ASSERT_TRUE(q.push(b));
  ASSERT_TRUE(q.pop(out, info));
  EXPECT_EQ(info.sid, 2);
  // info.length is the RTP packet's size, 160 + 12 = 172, not the whole frame's size. The second
  // piece's 161 payload bytes give 173, and its last payload byte lands at offset 10 + 172, before
  // the pad.
  EXPECT_EQ(info.length, 172u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
  ASSERT_TRUE(q.pop(out, info));
  EXPECT_EQ(info.sid, 5);
  EXPECT_EQ(info.length, 173u);
  EXPECT_EQ(out[kTunnelHeaderSize + 172], 0x66);
  EXPECT_TRUE(q.empty());

  std::vector<uint8_t> tiny(2);
  // Two bytes are too few to tag, so tag_audio_piece fails.
  EXPECT_FALSE(tag_audio_piece(tiny, 1));
}

TEST(AudioQueue, SplitFramesWaitAndBadTotalsEmptyTheQueue) {
  AudioQueue q;
  std::vector<uint8_t> out(kTunnelFrameMax);
  AudioFrame info;
  const auto a = audio_piece(1, 160);
  // A frame pushed in pieces of 1 byte, 20 bytes and the rest comes out only once all of its bytes
  // are in the queue.
  ASSERT_TRUE(q.push(std::span(a).first(1)));
  EXPECT_FALSE(q.pop(out, info));
  ASSERT_TRUE(q.push(std::span(a).subspan(1, 20)));
  EXPECT_FALSE(q.pop(out, info));
  ASSERT_TRUE(q.push(std::span(a).subspan(21)));
  ASSERT_TRUE(q.pop(out, info));
  EXPECT_EQ(info.length, 172u);

  // A too-small buffer leaves the frame queued.
  ASSERT_TRUE(q.push(a));
  std::vector<uint8_t> small(100);
  // A 100-byte buffer is smaller than the 182-byte frame, so pop fails and leaves the whole frame
  // queued for a larger buffer.
  EXPECT_FALSE(q.pop(small, info));
  EXPECT_EQ(q.used(), a.size());
  ASSERT_TRUE(q.pop(out, info));

  for (uint16_t total : {uint16_t(9), uint16_t(2049), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(total);
    std::vector<uint8_t> bad = a;
    // The total is written little-endian into the first two bytes. 9 is below the 10-byte header,
    // and 2049 and 0xFFFF are refused too. Any of these makes pop fail and discard everything
    // queued.
    bad[0] = uint8_t(total);
    bad[1] = uint8_t(total >> 8);
    ASSERT_TRUE(q.push(bad));
    EXPECT_FALSE(q.pop(out, info));
    EXPECT_TRUE(q.empty());
  }
}

TEST(AudioQueue, WrapsAndRefusesWhatDoesNotFit) {
  AudioQueue q;
  std::vector<uint8_t> out(kTunnelFrameMax);
  AudioFrame info;
  const auto a = audio_piece(3, 1000);  // 1022 bytes
  // Fill, drain and refill so that frames straddle the ring's end.
  size_t pushed = 0;
  while (q.push(a)) ++pushed;
  // The ring always keeps one byte unused, so its kSize - 1 bytes take as many whole 1022-byte
  // frames as fit, and the space left is too small for another.
  EXPECT_EQ(pushed, (AudioQueue::kSize - 1) / a.size());
  EXPECT_LT(q.free_space(), a.size());
  // Each round pops one frame and pushes one back, so the read and write positions travel around
  // the ring many times and frames get split across its end. Every popped copy must still match
  // the original.
  for (int round = 0; round < 600; ++round) {
    ASSERT_TRUE(q.pop(out, info)) << round;
    ASSERT_EQ(info.sid, 3);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), out.begin())) << round;
    ASSERT_TRUE(q.push(a)) << round;
  }
  // reset empties the queue, leaving kSize - 1 free bytes again.
  q.reset();
  EXPECT_EQ(q.free_space(), AudioQueue::kSize - 1);
}

}  // namespace
}  // namespace relay
