// Where the relay meets a phone's P2P session for call audio: the audio channel (channel 2) of session SID
// is written by the relay and read by the tunnel integration, which hands every packet it reads to the relay.
#pragma once

#include <cstdint>
#include <span>

namespace relay {

// The session's audio channel number: call audio travels on channel 2 of a phone's session.
inline constexpr int kSessionAudioChannel = 2;

// Implemented by the tunnel integration. The relay holds it by pointer; a null pointer means no P2P
// stack is running, and LAN audio for the phone is then dropped.
class PhoneSessionWriter {
 public:
  virtual ~PhoneSessionWriter() = default;

  // Writes one RTP packet to channel 2 of session sid (0..7). Returns the bytes accepted, or a negative
  // code (no session on that SID, channel closed, buffer full). Called on the relay's event-loop thread:
  // it must not block for long.
  virtual int write_session_audio(int sid, std::span<const uint8_t> packet) = 0;
};

// Implemented by the relay (relay::MediaRelay). The tunnel integration calls it with every packet it reads
// from channel 2 of session sid, on its own thread; the relay sends it on to the LAN device of the call
// when that channel's call audio is relayed, and drops it otherwise.
class PhoneAudioSink {
 public:
  virtual ~PhoneAudioSink() = default;

  virtual void on_session_audio(int sid, std::span<const uint8_t> packet) = 0;
};

}  // namespace relay
