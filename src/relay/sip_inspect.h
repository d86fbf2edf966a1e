// SIP inspection: what the relay learns from a SIP message read as text (INVITE, 200 OK or BYE, Call-ID,
// called user, RTP ports and payload types, kind of phone client) and the user parts of From, To, Call-ID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace relay {

// A SIP message fits a 1344-byte buffer with its terminator.
inline constexpr size_t kSipMaxText = 1343;

// Which side a message came from.
inline constexpr int kSidePhone = 0;
inline constexpr int kSideLan = 1;

// Channel of a call whose called phone is not connected.
inline constexpr int32_t kNoChannel = 255;

// Only the first 32 characters of a Call-ID take part in the call list's key.
inline constexpr size_t kCallIdKeyLength = 32;

// Kinds of phone client, from the User-Agent text of its SIP stack.
inline constexpr int16_t kPhoneAndroid = 0;
inline constexpr int16_t kPhoneIos = 1;
inline constexpr int16_t kPhoneIndoor = 2;

// A call as the relay knows it: an entry of the call list, and the out-record of the inspection routines.
struct CallEntry {
  std::string callid;      // key, upper case, at most 32 characters
  int64_t expiry = 0;      // seconds on the call list's clock after which the entry goes
  std::string ip;          // dotted address of the LAN device in the call
  int32_t video_pt = 0;    // RTP payload type of H.264 (0 = none seen)
  int32_t audio_pt = 0;    // RTP payload type of the audio (always 0, PCMU)
  int32_t video_port = 0;  // port of the "m=video" line
  int32_t audio_port = 0;  // port of the "m=audio" line
  int32_t channel = 0;     // SID 0..7 of the phone, kNoChannel when it is not connected
  int16_t phone_type = 0;  // kPhoneAndroid, kPhoneIos or kPhoneIndoor

  bool operator==(const CallEntry&) const = default;
};

// The SID of the logged-in phone whose devid equals the user text, or -1 (the channel table's search).
using PhoneLookup = std::function<int(std::string_view user)>;

// The request or status line of a message, up to its first "\r\n": a status line whole, otherwise the
// first blank-separated word (the method).
std::string sip_first_line(std::string_view text);

// Inspects the upper-case copy of a message as an INVITE. side: kSideLan or kSidePhone. From the LAN the
// called user is looked up with find_phone (not found: "Can not find phone[%s]!\n", channel kNoChannel);
// from a phone a 12-digit user names a LAN device by address, any other user the manager station
// (manager_ip). 0: an INVITE with a session description whose target was resolved; -2: an INVITE from the
// LAN for a phone that is not connected; -1: anything else.
int isINVITE(int side, std::string_view upper, CallEntry& entry, std::string& first_line, std::string& target,
             const PhoneLookup& find_phone, std::string_view manager_ip);

// 0 when the upper-case copy is a "SIP/2.0 200 OK" with a session description (media fields filled as
// for its side), else -1.
int is200OK(int side, std::string_view upper, CallEntry& entry);

// 0 when a line of the upper-case copy contains "BYE SIP:", else -1.
int isBYE(std::string_view upper);

// User parts of the message as received: From and To ("<sip:" up to "@" on that header's line), Call-ID
// (up to "@" on its line). 0, or -1 when a piece is missing.
int get_sipcmd_FromTag(std::string_view message, std::string& out);
int get_sipcmd_ToTag(std::string_view message, std::string& out);
int get_sipcmd_CallIDTag(std::string_view message, std::string& out);

// The address a 12-digit user names ("192168000010" -> "192.168.0.10", each group modulo 256);
// empty when the user is not 12 decimal digits.
std::string user_to_ip(std::string_view user);

// The device address used in rewrites: the call's LAN address, or "127.0.0.1" when that is the gateway's.
std::string sip_device_address(std::string_view ip, std::string_view gateway);

}  // namespace relay
