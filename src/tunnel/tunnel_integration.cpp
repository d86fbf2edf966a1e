// The gateway's side of the P2P tunnel: start-up and login thread, phone authorisation and channel
// binding, watchdog notices and timeouts, teardown, call audio on channel 2.
#include "tunnel/tunnel_integration.h"

#include <string>

#include "base/log.h"
#include "tunnel/phone_login.h"

namespace tunnel {
namespace {

// While a phone is logged in, its call audio is looked for every 5 ms; with no phone logged in there is
// nothing to read, and the thread looks every 100 ms so that an idle board is not woken 200 times a second.
constexpr int kAudioIdleMs = 5;
constexpr int kAudioNoPhoneMs = 100;
// This is the size of the buffer that one audio-channel packet is read into.
constexpr size_t kAudioPacketMax = 1500;

// Logs a line made of n copies of c.
void print_rule(char c, int n) { base::logf("%s\n", std::string(static_cast<size_t>(n), c)); }

// Names connection modes 0 and 1; any other mode value is reported as LAN.
const char* mode_name(uint8_t mode) {
  switch (mode) {
    case 0: return "P2P";
    case 1: return "RLY";
    default: return "LAN";
  }
}

}  // namespace

// Tries the login only when retry.second_passed() allows it, and otherwise waits one second and
// asks again. Each result goes to on_result, with first true only for the first attempt. The extra
// wait from extra_wait_s comes before the success check. Whenever wait_s returns false (a stop was
// requested), the loop returns the last rc, which starts at -1.
int run_login_loop(const std::function<int()>& attempt, const std::function<void(int rc, bool first)>& on_result,
                   const std::function<bool(int seconds)>& wait_s) {
  LoginRetry retry;
  int rc = -1;
  bool first = true;
  while (rc < 0) {
    if (retry.second_passed()) {
      rc = attempt();
      on_result(rc, first);
      first = false;
      const int extra = LoginRetry::extra_wait_s(rc);
      if (extra > 0 && !wait_s(extra)) return rc;
      if (rc >= 0) break;
    }
    if (!wait_s(1)) return rc;
  }
  return rc;
}

TunnelIntegration::TunnelIntegration(TunnelServer& server, relay::ChannelTable& channels, base::Clock& clock,
                                     TunnelAccounts accounts, LoginPasswordLookup lookup,
                                     const cloud::CallLoginPassword* lpasswd, TunnelHooks hooks)
    : server_(server),
      channels_(channels),
      clock_(clock),
      accounts_(std::move(accounts)),
      lookup_(std::move(lookup)),
      lpasswd_(lpasswd),
      hooks_(std::move(hooks)) {}

TunnelIntegration::~TunnelIntegration() { stop(); }

// ---------------------------------------------------------------- start-up and login

int TunnelIntegration::p2p_init(std::function<std::string()> uid) {
  *active_channel_ = -1;
  // Start-up begins with no active channel and an empty channel table.
  channels_.reset();
  // The status callback is registered before the server is initialized, so a disconnect reported
  // later reaches TunnelStatusCB.
  server_.PeerTunnelServer_GetStatus([this](int code, int sid, const char* arg) { TunnelStatusCB(code, sid, arg); },
                                     kCallbackArg);
  base::logf("Tunnel Version[%X]\n", TunnelServer::PeerTunnel_Version());
  // Any failure here returns -1 and no thread is started.
  const int rc = server_.PeerTunnelServerInitialize(kTunnelSessions);
  if (rc < 0) {
    base::logf("PeerTunnelServerInitialize error[%d]!\n", rc);
    return -1;
  }
  base::logf("PeerTunnelServerInitialize OK\n");
  // If either thread fails to start, stop() stops the threads and deinitializes the server.
  if (!login_thread_.start("tnl_login", [this, uid = std::move(uid)](base::Worker& self) { login_loop(self, uid); }) ||
      !audio_thread_.start("tnl_audio", [this](base::Worker& self) { audio_loop(self); })) {
    base::logf("tunnel: login or audio thread not started\n");
    stop();
    return -1;
  }
  return 0;
}

// The threads are stopped before the server is deinitialized, so the login and audio loops do not
// call into it afterwards. The destructor also calls this.
void TunnelIntegration::stop() {
  login_thread_.stop();
  audio_thread_.stop();
  server_.PeerTunnelServerDeInitialize();
}

void TunnelIntegration::login_loop(base::Worker& self, const std::function<std::string()>& uid) {
  // uid() is called once here for the log, and again inside each attempt, so a UID that arrives
  // later is the one used.
  const std::string first_uid = uid();
  base::logf("P2P UID : [%s]\n", first_uid);
  if (hooks_.set_wan_led) hooks_.set_wan_led(1);
  auto on_result = [this](int rc, bool first) {
    if (rc >= 0) {
      base::logf("PeerTunnelServer_Start Success, I can connected by Internet.\n");
      if (hooks_.set_wan_led) hooks_.set_wan_led(9999);
      login_done_ = true;
    } else if (LoginRetry::no_internet(rc)) {
      base::logf("No Internet, error[%d]!! Reconnect after 15sec...\n", rc);
    } else {
      base::logf("PeerTunnelServer_Start error[%d]!\n", rc);
    }
    // The session-info callback is registered after the first attempt, whether or not it
    // succeeded, so phones are checked from then on.
    if (first) {
      server_.PeerTunnelServer_GetSessionInfo(
          [this](const TunnelSessionInfo& info, const char* arg) { return TunnelSessionInfoCB(info, arg); },
          kCallbackArg);
      print_rule('=', 55);
      base::logf("Call PeerTunnelServer_GetSessionInfo ret[%d]\n", 0);
      const int fd = channels_.sip_cmd_fd(0);
      base::logf(fd != 0 ? "p2p_ch_data[%d].p2pclient != NULL\n" : "p2p_ch_data[%d].p2pclient == NULL\n", 0);
      print_rule('=', 55);
    }
  };
  auto attempt = [&] {
    // A gateway without a UID yet does not try: the P2P layer refuses every UID for good after three
    // invalid ones, and the UID fetched from the cloud later must still log in at its next attempt.
    const std::string id = uid();
    if (id.empty()) return kLoginWithoutUid;
    return server_.PeerTunnelServer_Start(id);
  };
  // The waits end at once when the worker is asked to stop (nothing else wakes it).
  run_login_loop(attempt, on_result, [&self](int seconds) { return self.wait_for(std::chrono::seconds(seconds)); });
  // Logged in: keeping the device reachable is the P2P layer's job from now on.
}

// ---------------------------------------------------------------- phone authorisation

bool TunnelIntegration::check_login(const std::string& user, const std::string& password) {
  // Built-in accounts compare the password field as received.
  if (password_matches(password, accounts_.service_password)) return true;
  // The service password is accepted with any user name, but the register password only with
  // kRegisterUser. An empty setting never matches.
  if (user == kRegisterUser && password_matches(password, accounts_.register_user_password)) return true;

  const std::optional<ResidentName> name = split_user_name(user);
  if (!name) {
    base::logf("login refused: malformed user name\n");
    return false;
  }
  std::string expected;
  // The lookup fills expected with the household's login text, its stored password followed by six
  // code digits. Without a lookup, every household login is refused.
  if (!lookup_ || lookup_(name->id, name->subid, expected) < 0) {
    base::logf("login refused: no household %s_%s\n", name->id, name->subid);
    return false;
  }
  // Unlike the built-in accounts, a household password arrives TEA-encrypted and Base64-encoded.
  std::optional<std::string> given = decode_phone_password(password, accounts_.tea);
  if (!given) {
    std::fill(expected.begin(), expected.end(), '\0');
    return false;
  }
  base::logf("login ID[%s] SubID[%s]\n", name->id, name->subid);
  // The household text is tried first. Only when it fails is the call-out password checked, and
  // only when lpasswd_ is set, against the current wall-clock seconds. Both password copies are
  // overwritten with NULs before returning.
  const bool household = household_password_matches(*given, expected);
  std::fill(expected.begin(), expected.end(), '\0');
  bool accepted = household;
  if (!household) {
    base::logf("call-out login ID[%s] SubID[%s]\n", name->id, name->subid);
    accepted = lpasswd_ != nullptr && lpasswd_->accepts(name->id, *given, clock_.wall_seconds());
  }
  std::fill(given->begin(), given->end(), '\0');
  return accepted;
}

// A phone with no auth data gets kSessionInfoNoAuth without being disconnected. Every other
// refusal (bad sid, empty user, failed login, buffer size error) disconnects the sid and returns
// -1. On acceptance, the login is recorded under the sid's teardown mutex and its channels are
// switched on.
int TunnelIntegration::TunnelSessionInfoCB(const TunnelSessionInfo& info, const char* user_arg) {
  base::logf("TunnelSessionInfoCB trigger\n");
  if (user_arg) base::logf("pArg = %s\n", user_arg);
  base::logf("[Client Session Info]\n");
  base::logf("  Connection Mode = %d, NAT type = %d\n", info.mode, info.nat_type);
  base::logf("  PeerTunnel Version = %X, SID = %d\n", info.version, info.sid);
  base::logf("  IP Address = %s:%d\n", info.remote_ip, info.remote_port);
  base::logf(
      channels_.sip_cmd_fd(0) != 0 ? "p2p_ch_data[%d].p2pclient != NULL\n" : "p2p_ch_data[%d].p2pclient == NULL\n", 0);
  if (info.auth_length <= 0 || info.auth == nullptr) return kSessionInfoNoAuth;
  const PhoneLogin login =
      parse_phone_login(std::span<const uint8_t>(info.auth, static_cast<size_t>(info.auth_length)));
  base::logf("auth data len %d, user [%s]\n", info.auth_length, login.user);

  const int sid = info.sid;
  auto reject = [&] {
    server_.PeerTunnelServer_Disconnect(sid);
    return -1;
  };
  // The sid is range-checked here, before it indexes teardown_mutexes_ below.
  if (sid < 0 || sid >= kTunnelSessions || login.user.empty()) return reject();
  if (!check_login(login.user, login.password)) return reject();

  if (server_.PeerTunnel_SetBufSize(sid, kAcceptedSessionBufSize) < 0) {
    base::logf("PeerTunnel_SetBufSize error SID[%d]\n", sid);
    return reject();
  }
  base::logf("PeerTunnel_SetBufSize SID[%d]\n", sid);
  {
    // TunnelServer_Disconnect takes the same per-sid mutex, so recording a login and tearing the
    // sid down do not interleave.
    base::MutexLock lock(teardown_mutexes_[static_cast<size_t>(sid)]);
    channels_.login(sid, login.user);  // prints the login line and its banner for a new user
  }
  // Channels are switched on only after the login is recorded; a failed channel is only logged.
  new_p2p_channel_proc(sid);
  return 0;
}

void TunnelIntegration::new_p2p_channel_proc(int sid) {
  TunnelTransport& t = server_.transport();
  p2p::PSL_Session_Info s;
  // The session check feeds only the log; if it fails, nothing is printed and the channels are
  // still switched on.
  if (t.session_check(sid, s) >= 0) {
    base::logf("Client is from %s:%d[%s] Mode=%s\n", s.remote_ip, s.remote_port, s.peer_uid, mode_name(s.mode));
    base::logf("VPG [%d:%d:%d] Remote NAT[%d]\n", s.vpg.vendor, s.vpg.product, s.vpg.group, s.remote_nat_type);
  }
  const struct {
    int ch;
    const char* name;
  } channels[] = {
      {kWatchdogChannel, "WATCHDOG_CHANNEL"}, {kAudioChannel, "AUDIO_CHANNEL"}, {kVideoChannel, "VIDEO_CHANNEL"}};
  for (const auto& c : channels) {
    const int rc = t.channel_on(sid, c.ch);
    if (rc < 0) {
      base::logf("%s PSL_Session_Channel_ON[%d] Error [%d]\n", c.name, sid, rc);
    } else {
      base::logf("%s PSL_Session_Channel_ON[%d] OK\n", c.name, sid);
    }
  }
}

// ---------------------------------------------------------------- watchdog, status, teardown

void TunnelIntegration::NoticeID() {
  for (const auto& [sid, text] : channels_.watchdog_notices()) {
    // Each notice is cut to at most 35 characters and sent reliably on the watchdog channel; the
    // write result is not checked.
    const std::string notice = text.substr(0, 35);
    print_rule('=', 52);
    base::logf("watchdog send data(len:%d):%s\n", static_cast<int>(notice.size()), notice);
    print_rule('=', 52);
    server_.transport().session_write_reliable(sid, kWatchdogChannel, reinterpret_cast<const uint8_t*>(notice.data()),
                                               notice.size());
  }
}

// For each expired channel that is also the active one, the external camera is switched off if its
// hooks are present and it is running. The active channel is then cleared only if it still holds
// that sid, so a change made meanwhile is kept. Every expired channel is disconnected.
void TunnelIntegration::checkWatchDog() {
  for (const int sid : channels_.expired_channels()) {
    int expected = sid;
    if (active_channel_->load() == sid) {
      if (hooks_.extern_cam_running && hooks_.extern_cam_running() && hooks_.extern_cam_ctrl_off) {
        hooks_.extern_cam_ctrl_off(sid);
      }
      active_channel_->compare_exchange_strong(expected, -1);
    }
    // The device id is logged before the disconnect clears the entry.
    base::logf("Logout channel [%d] device id : [%s]\n", sid, channels_.entry(sid).devid);
    TunnelServer_Disconnect(sid);
  }
}

void TunnelIntegration::TunnelStatusCB(int code, int sid, const char* user_arg) {
  base::logf("<<<<<<<<<<<<<<<<<<<<<<<   >>>>>>>>>>>>>>>>>>>>>>>>>>>\n");
  // Only TUNNEL_ER_DISCONNECTED leads to a teardown; other codes just print the banner line.
  if (code != TUNNEL_ER_DISCONNECTED) return;
  base::logf("SID[%d] TUNNEL_ER_DISCONNECTED Log file here!\n", sid);
  if (user_arg) base::logf("MyArg = %s\n", user_arg);
  TunnelServer_Disconnect(sid);
}

void TunnelIntegration::TunnelServer_Disconnect(int sid) {
  if (sid < 0 || sid >= kTunnelSessions) return;
  // When the RTSP hook reports 4 for this sid, a DelRtsp command is sent. The doubled braces are
  // fmt escapes, so sid 3 gives {"action":"DelRtsp","data":{"sid":"3"}}.
  if (hooks_.rtsp_stat && hooks_.rtsp_stat(sid) == 4) {
    base::logf("Close Rtsp link\n");
    if (hooks_.send_internal_cmd) {
      hooks_.send_internal_cmd(fmt::format("{{\"action\":\"DelRtsp\",\"data\":{{\"sid\":\"{}\"}}}}", sid));
    }
  }
  // The status thread and the INVITE thread may tear the same channel down at once: the second finds
  // the entry already free.
  base::MutexLock lock(teardown_mutexes_[static_cast<size_t>(sid)]);
  // An empty device id means the channel is already free, and only the closing log line is
  // printed.
  if (!channels_.entry(sid).devid.empty()) {
    // logout returns the sockets it closed, which are handed to the close_channel hook.
    const relay::ClosedSockets closed = channels_.logout(sid);
    if (hooks_.close_channel) hooks_.close_channel(sid, closed);
    TunnelTransport& t = server_.transport();
    const struct {
      int ch;
      const char* name;
    } channels[] = {
        {kWatchdogChannel, "WATCHDOG_CHANNEL"}, {kAudioChannel, "AUDIO_CHANNEL"}, {kVideoChannel, "VIDEO_CHANNEL"}};
    bool failed = false;
    for (const auto& c : channels) {
      const int rc = t.channel_off(sid, c.ch);
      if (rc < 0) {
        failed = true;
        base::logf("%s PSL_Session_Channel_OFF[%d] Error [%d]\n", c.name, sid, rc);
      } else {
        base::logf("%s PSL_Session_Channel_OFF[%d] OK\n", c.name, sid);
      }
    }
    // If any channel fails to switch off, the session is closed directly. The server disconnect
    // follows in every case.
    if (failed) t.session_close(sid);
    server_.PeerTunnelServer_Disconnect(sid);
  }
  base::logf("PeerTunnelServer_Disconnect [%d]\n", sid);
}

// ---------------------------------------------------------------- call audio on channel 2

int TunnelIntegration::write_session_audio(int sid, std::span<const uint8_t> packet) {
  // Out-of-range sids are refused. Audio goes out with the plain session_write, not the reliable
  // one.
  if (sid < 0 || sid >= kTunnelSessions) return TUNNEL_ER_INVALID_ARG;
  return server_.transport().session_write(sid, kAudioChannel, packet.data(), packet.size());
}

void TunnelIntegration::set_audio_sink(relay::PhoneAudioSink* sink) { audio_sink_ = sink; }

// After packets are read the loop goes again at once; otherwise it waits 5 ms (phones but no
// audio) or 100 ms (no phone or no sink). wait_for ends early when a stop is requested.
void TunnelIntegration::audio_loop(base::Worker& self) {
  std::vector<uint8_t> packet(kAudioPacketMax);
  while (!self.stopping()) {
    switch (read_session_audio(packet)) {
      case AudioRead::packets: break;
      case AudioRead::nothing: self.wait_for(std::chrono::milliseconds(kAudioIdleMs)); break;
      case AudioRead::no_phone: self.wait_for(std::chrono::milliseconds(kAudioNoPhoneMs)); break;
    }
  }
}

// The sink is read once per pass. Each logged-in sid is drained with zero-timeout reads until a
// read returns 0 or less. The result is packets if any read returned data, nothing if phones were
// logged in but silent, and no_phone otherwise.
TunnelIntegration::AudioRead TunnelIntegration::read_session_audio(std::vector<uint8_t>& packet) {
  relay::PhoneAudioSink* sink = audio_sink_;
  if (sink == nullptr) return AudioRead::no_phone;
  bool any_phone = false;
  bool got_any = false;
  for (int sid = 0; sid < kTunnelSessions; ++sid) {
    if (channels_.entry(sid).devid.empty()) continue;
    any_phone = true;
    for (;;) {
      const int n = server_.transport().session_read(sid, kAudioChannel, packet.data(), packet.size(), 0);
      if (n <= 0) break;
      got_any = true;
      sink->on_session_audio(sid, std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)));
    }
  }
  if (got_any) return AudioRead::packets;
  return any_phone ? AudioRead::nothing : AudioRead::no_phone;
}

}  // namespace tunnel
