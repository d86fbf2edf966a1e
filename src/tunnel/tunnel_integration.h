// The gateway's side of the P2P tunnel: the tunnel server under the gateway's UID with its login thread,
// phone authorisation and channel binding, the watchdog notice and timeout, teardown, and call audio on
// a session's channel 2.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/worker.h"
#include "cloud/push.h"
#include "crypto/encrypt.h"
#include "relay/channel_table.h"
#include "relay/phone_session_io.h"
#include "tunnel/tunnel_server.h"

namespace tunnel {

// PSL channels of every accepted phone session (channel 0 is the tunnel's own reliable channel).
inline constexpr int kWatchdogChannel = 1;
inline constexpr int kAudioChannel = relay::kSessionAudioChannel;  // 2
inline constexpr int kVideoChannel = 3;

inline constexpr int kTunnelSessions = 8;  // the channel table's size
inline constexpr int64_t kAcceptedSessionBufSize = 5120000;
inline constexpr int kLoginRetryPeriodS = 15;
inline constexpr int kLoginErrorPauseS = 5;
inline constexpr int kSessionInfoNoAuth = -777;
inline constexpr int kLoginWithoutUid = -10;  // the login thread's result while UID is empty (invalid UID)
inline constexpr const char* kCallbackArg = "My arg Pass to call back function";
inline constexpr const char* kRegisterUser = "RegisterUser";

// The login thread's schedule: an attempt at once, then every 15 s; an unexpected error adds 5 s.
class LoginRetry {
 public:
  // One second of the loop: true when an attempt is due now.
  bool second_passed() { return ++counter_ % kLoginRetryPeriodS == 0; }
  // The codes that mean no Internet connection: -1, -41, -60, -32.
  static bool no_internet(int rc) { return rc == -1 || rc == -41 || rc == -60 || rc == -32; }
  // Extra seconds to wait after an attempt's result.
  static int extra_wait_s(int rc) { return rc < 0 && !no_internet(rc) ? kLoginErrorPauseS : 0; }

 private:
  int counter_ = kLoginRetryPeriodS - 1;
};

// The login loop: every second while not logged in, LoginRetry decides whether to call attempt(); after
// an attempt its result is handled by on_result, and an unexpected error waits 5 s more. Waits through
// wait_s(seconds), which returns false to stop. Returns the last attempt's result (-1 when none ran).
int run_login_loop(const std::function<int()>& attempt, const std::function<void(int rc, bool first)>& on_result,
                   const std::function<bool(int seconds)>& wait_s);

// The accounts a phone may log in with besides its household password.
struct TunnelAccounts {
  std::string service_password;        // any user name; empty: account disabled
  std::string register_user_password;  // user name "RegisterUser"; empty: account disabled
  crypto::TeaKey tea;                  // the shared key of the household password text
};

// community_op_getloginpasswd for the gateway's community: 0 with the expected text, or negative.
using LoginPasswordLookup = std::function<int(const std::string& id, const std::string& subid, std::string& expected)>;

// Links to subsystems that are wired by start-up; an empty one is skipped.
struct TunnelHooks {
  std::function<void(int)> set_wan_led;                       // the cloud LED: 1 flashing, 9999 on
  std::function<void(const std::string&)> send_internal_cmd;  // JSON to the internal command port
  std::function<int(int sid)> rtsp_stat;                      // p2p_rtsp_ch_data[sid].stat
  std::function<bool()> extern_cam_running;                   // extern_cam_runflg
  std::function<void(int sid)> extern_cam_ctrl_off;
  // `close channel N`: the relay closes the connections a torn-down channel's entry held.
  std::function<void(int sid, const relay::ClosedSockets&)> close_channel;
};

// Whether the phone of session sid may open a loopback port through the tunnel: only its own channel's
// ports (SIP commands, audio, video, RTSP). The board's other services (the web service, the I/O daemon,
// the management application) and every other channel's ports are refused like a closed port.
inline bool phone_may_open_port(int sid, uint16_t port) { return relay::channel_of_port(port) == sid; }

class TunnelIntegration : public relay::PhoneSessionWriter {
 public:
  TunnelIntegration(TunnelServer& server, relay::ChannelTable& channels, base::Clock& clock, TunnelAccounts accounts,
                    LoginPasswordLookup lookup, const cloud::CallLoginPassword* lpasswd, TunnelHooks hooks = {});
  ~TunnelIntegration() override;
  TunnelIntegration(const TunnelIntegration&) = delete;
  TunnelIntegration& operator=(const TunnelIntegration&) = delete;

  // Clears the channel table, initialises the tunnel server for 8 sessions and starts the login and
  // audio threads; the login thread reads the UID through `uid` at each attempt. 0, or -1 when the
  // server cannot be initialised or a thread cannot be started.
  int p2p_init(std::function<std::string()> uid);
  // Stops the login and audio threads and de-initialises the tunnel server.
  void stop();

  int TunnelSessionInfoCB(const TunnelSessionInfo& info, const char* user_arg);
  void TunnelStatusCB(int code, int sid, const char* user_arg);
  void TunnelServer_Disconnect(int sid);
  void new_p2p_channel_proc(int sid);
  void NoticeID();
  void checkWatchDog();

  // The SID of the call in progress (-1: none); the relay's, once start-up shares it.
  std::atomic<int>& active_channel() { return *active_channel_; }
  void share_active_channel(std::atomic<int>& relay_active_channel) { active_channel_ = &relay_active_channel; }
  bool logged_in() const { return login_done_.load(); }

  // Call audio: the relay writes a packet to channel 2 of session sid ...
  int write_session_audio(int sid, std::span<const uint8_t> packet) override;
  // ... and every packet read from channel 2 of a logged-in session goes to the sink (null: none).
  void set_audio_sink(relay::PhoneAudioSink* sink);

 private:
  // The accept/reject decision of one login (no channel-table change); the user name when accepted.
  bool check_login(const std::string& user, const std::string& password);
  void login_loop(base::Worker& self, const std::function<std::string()>& uid);
  void audio_loop(base::Worker& self);
  // Reads channel 2 of every logged-in session while it has packets.
  enum class AudioRead { no_phone, nothing, packets };
  AudioRead read_session_audio(std::vector<uint8_t>& packet);

  TunnelServer& server_;
  relay::ChannelTable& channels_;
  base::Clock& clock_;
  const TunnelAccounts accounts_;
  LoginPasswordLookup lookup_;
  const cloud::CallLoginPassword* lpasswd_;
  TunnelHooks hooks_;

  // One login or teardown of a channel's entry at a time (it guards no member: the table has its own lock).
  std::array<base::Mutex, kTunnelSessions> teardown_mutexes_;
  std::atomic<bool> login_done_{false};
  // Logs the device in (at once, then every 15 s) until it succeeds, then ends.
  base::Worker login_thread_;
  // Hands call audio from the phones to the sink; looks every 5 ms while none comes.
  base::Worker audio_thread_;
  std::atomic<relay::PhoneAudioSink*> audio_sink_{nullptr};
  std::atomic<int> own_active_channel_{-1};
  std::atomic<int>* active_channel_ = &own_active_channel_;
};

}  // namespace tunnel
