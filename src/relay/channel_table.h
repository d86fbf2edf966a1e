// The phone channel table `p2p_ch_data`: one entry per P2P session (SID 0..7) of a resident's phone, its
// login state, its call fields and the records of its three tunnel connections, with the per-channel locks.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "relay/ports.h"
#include "relay/sip_inspect.h"

namespace relay {

// A phone that stops sending heartbeats is logged out 16 s after its last one (or after its login).
inline constexpr int64_t kHeartbeatWindow = 16;

// Longest texts the entry keeps (its buffers hold one more byte for the terminator).
inline constexpr size_t kDevidMax = 31;
inline constexpr size_t kLanipMax = 15;
inline constexpr size_t kChannelCallidMax = 33;
inline constexpr size_t kClientIpMax = 23;

// Accept tags of the three tunnel connections: tag base + SID.
inline constexpr int kSipCmdTag = 20;
inline constexpr int kAudioTag = 30;
inline constexpr int kVideoTag = 40;

enum class ConnKind { sip_cmd, audio, video };

// A tunnel connection record (`tunnel_client`). The socket is only a number here: whoever owns the
// sockets closes the descriptors this table hands back.
struct TunnelClient {
  int32_t fd = 0;      // accepted socket; 0 = none
  int32_t active = 0;  // 0 = no connection, else the accept tag (20/30/40 + SID)
  std::string ip;      // peer address, dotted
  bool heard = false;  // SIP-command connection: a heartbeat came on it since it opened
};

// One entry of `p2p_ch_data`; `p2pclient` is the entry's sip_cmd record.
struct ChannelEntry {
  std::string devid;           // user name of the logged-in phone; empty = entry free
  std::string lanip;           // LAN device of the current call
  int32_t audio_port = 0;      // that device's RTP audio port
  int64_t alive_deadline = 0;  // seconds on the table's clock; logged out once now passes it
  int32_t audio_pkts = 0;
  int32_t watchdog_state = -1;  // -1 from login until the first heartbeat, then 1
  int32_t online = 0;           // 1 = the timeout check applies; also the audio thread's run flag
  int32_t video_pt = 0;
  int16_t phone_type = 0;
  int32_t media_mode = 0;  // 0 none, 1 the SIP call's RTP, 2 an RTSP stream
  std::string callid;      // Call-ID of the current call
  uint16_t vstat = 0;
  uint16_t vskip = 0;
  uint16_t rtcp_seqno = 0;
  uint16_t last_seq = 0;
  uint32_t rtcp_ts = 0;
  uint16_t vlag_cnt = 0;
  uint16_t audio_wait = 0;
  TunnelClient p2pclient;     // `p2pcmd_client` [SID]
  TunnelClient audio_client;  // `p2paudio_client` [SID]
  TunnelClient video_client;  // `p2pvideo_client` [SID]
};

// What a teardown or replaced connection leaves for the socket owner to close (0 = nothing).
struct ClosedSockets {
  int32_t sip_cmd_fd = 0;
  int32_t audio_fd = 0;
  int32_t video_fd = 0;
};

// The eight entries behind one short-held lock (table_mutex_), taken by every read and write of a field
// and never held while another lock is taken, so it sits below every other lock of the relay. The
// per-channel `p2p_sip_mutex` serialises writes on a channel's SIP-command connection; the INVITE table's
// lock is taken before it, never after.
class ChannelTable {
 public:
  explicit ChannelTable(const base::Clock& clock) : clock_(clock) { reset(); }

  // Clears every entry and sets every `watchdog_state` to -1 (tunnel start-up).
  void reset();

  // A copy of entry sid (a cleared entry for a SID outside 0..7).
  ChannelEntry entry(int sid) const;

  // The SID of the channel whose devid equals target exactly, or -1. Prints
  // "search_channel %s [%d]%s\n" for every non-empty entry examined. A LAN INVITE names its user in upper
  // case, so a devid with lower-case letters is never found from the LAN.
  int p2p_search_channel(std::string_view target) const;

  // Binds an accepted phone session to entry sid. When devid differs from user (at most 31 characters
  // kept) the entry is logged in: devid = user, alive_deadline = now + 16, watchdog_state -1, online 1,
  // and 1 is returned. The same user already there leaves the entry as it is (0). -1 for a bad SID or an
  // empty user.
  int login(int sid, std::string_view user);

  // A heartbeat on channel sid: alive_deadline = now + 16; watchdog_state goes from -1 to 1 when
  // answered (the SIP-command connection had a socket to answer on), and the connection counts as heard.
  // -1 for a bad SID; 1 when this is the first answered heartbeat on the connection (the phone has just
  // become ready for SIP), else 0.
  int heartbeat(int sid, bool answered);

  // True when the phone of channel sid is ready for SIP: logged in, its SIP-command connection open, and
  // a heartbeat answered on that connection since it opened.
  bool sip_ready(int sid) const;

  // The channels checkWatchDog logs out now: online and now past alive_deadline, in SID order. Prints
  // "SID[%d] check.....\n" for every online channel.
  std::vector<int> expired_channels() const;

  // Teardown of entry sid: when devid is set, clears the three connection records (printing
  // "============== close channel[%d] TCP cmd ===================\n"), clears devid, online 0,
  // watchdog_state -1. Returns the sockets to close.
  ClosedSockets logout(int sid);

  // The watchdog notices due: "[%d]%s" (SID, devid) for every logged-in entry still at watchdog_state -1.
  std::vector<std::pair<int, std::string>> watchdog_notices() const;

  // An accepted tunnel connection for channel sid. A record that held a connection gives it up first;
  // its socket is returned for closing (0 when there was none). -1 for a SID outside 0..7 (the caller
  // closes the new socket).
  int attach_connection(ConnKind kind, int sid, int fd, std::string_view peer_ip);

  // The connection of that kind closed: the record is cleared and its socket returned (0 when inactive).
  int detach_connection(ConnKind kind, int sid);

  // The socket of the channel's SIP-command connection when it is active with one, else 0.
  int sip_cmd_fd(int sid) const;

  // A call's 200 OK seen on channel sid: lanip, callid, video_pt, audio_port, phone_type from entry,
  // audio_pkts 0, and when media_mode was not 1: media_mode 1, vstat 0, rtcp_ts 0. -1 for a bad SID.
  int start_call(int sid, const CallEntry& call);

  // The call's BYE: media_mode 0. -1 for a bad SID.
  int end_call(int sid);

  // The audio relay's run flag: 1 when a call's audio relay starts, 0 when it ends (after which the
  // timeout check skips the channel). -1 for a bad SID.
  int set_online(int sid, int32_t online);

  // A call's media mode changed outside a 200 OK or BYE: "p2pdisconnect" or an RTSP stream added (0),
  // an RTSP stream playing (2). -1 for a bad SID.
  int set_media_mode(int sid, int32_t mode);

  // The phone's "videortcp" report: rtcp_seqno, rtcp_ts, vlag_cnt 0. -1 for a bad SID.
  int video_report(int sid, uint16_t seqno, uint32_t timestamp);

  // The few numbers the media path reads for every packet, without copying the entry's texts.
  struct MediaFacts {
    int32_t media_mode = 0;
    int32_t video_pt = 0;
    int16_t phone_type = 0;
    int32_t online = 0;
    bool audio_connected = false;  // the audio connection is active with a socket
    bool video_connected = false;
  };
  MediaFacts media_facts(int sid) const;

  // The lock of writes on channel sid's SIP-command connection (sid must be 0..7).
  std::mutex& p2p_sip_mutex(int sid) { return sip_mutexes_[static_cast<size_t>(sid)]; }

 private:
  int64_t now_seconds() const { return clock_.monotonic_ms() / 1000; }
  static TunnelClient& record(ChannelEntry& entry, ConnKind kind);

  const base::Clock& clock_;
  mutable std::mutex table_mutex_;
  std::array<ChannelEntry, kChannelCount> entries_;
  std::array<std::mutex, kChannelCount> sip_mutexes_;
};

}  // namespace relay
