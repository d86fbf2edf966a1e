// The daemon's P2P tunnel: the PSL kit, the tunnel server and the gateway's tunnel integration, bound to
// the relay's channel table and call audio, the community database and the push's one-time password.
#include "app/p2p_wiring.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "crypto/encrypt.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "data/community_db.h"
#include "data/community_ops.h"
#include "p2p/psl_api.h"
#include "relay/ports.h"
#include "tunnel/psl_transport.h"
#include "tunnel/tunnel_integration.h"
#include "tunnel/tunnel_server.h"

namespace app {
namespace {

constexpr int kNoticePeriodS = 2;
constexpr uint16_t kAnyUdpPort = 0;

p2p::PslKitConfig kit_config() {
  p2p::PslKitConfig config;
  config.max_sessions = tunnel::kTunnelSessions;  // the PSL session limit is the channel table's size
  p2p::psl_apply_master_names_setting(config, core::g_uConfig.get(&core::SettingsData::P2PMasterNames));
  return config;
}

tunnel::TunnelAccounts tunnel_accounts() {
  const core::Secrets secrets = core::secrets();
  tunnel::TunnelAccounts accounts;
  accounts.service_password = secrets.ServicePassword;
  accounts.register_user_password = secrets.RegisterUserPassword;
  accounts.tea = crypto::cipher_keys().tea;
  return accounts;
}

int lookup_login_password(const std::string& id, const std::string& subid, std::string& expected) {
  const std::string cid = core::g_uConfig.get(&core::SettingsData::CID);
  return data::community_op_getloginpasswd(data::s_cdb_handle, cid, id, subid, expected);
}

// The channel of an accepted tunnel connection, from the local port it was accepted on; -1 when unknown.
int channel_of_socket(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) return -1;
  return channel_of_local_port(ntohs(local.sin_port));
}

// Everything the tunnel needs, made once and kept for the life of the process.
struct P2pTunnel {
  P2pTunnel(relay::RelayService& relay, const cloud::PushService& push)
      : relay(relay),
        kit(kit_config()),
        transport(kit, kAnyUdpPort),
        server(transport, base::system_clock(), server_options()),
        integration(server, relay.channels(), base::system_clock(), tunnel_accounts(), lookup_login_password,
                    &push.lpasswd(), hooks(relay)) {}

  static tunnel::TunnelServerOptions server_options() {
    tunnel::TunnelServerOptions options;
    options.may_open_port = tunnel::phone_may_open_port;
    return options;
  }

  static tunnel::TunnelHooks hooks(relay::RelayService& relay) {
    tunnel::TunnelHooks h;
    h.close_sockets = [&relay](const relay::ClosedSockets& closed) { close_channel_sockets(relay, closed); };
    return h;
  }

  // The watchdog notice every 2 s, until the timer thread takes it over.
  void notice_loop() {
    pthread_setname_np(pthread_self(), "p2p_notice");
    std::unique_lock lock(mutex);
    while (!stop_cv.wait_for(lock, std::chrono::seconds(kNoticePeriodS), [this] { return stopping; })) {
      lock.unlock();
      integration.NoticeID();
      lock.lock();
    }
  }

  relay::RelayService& relay;
  p2p::PslKit kit;
  tunnel::KitTransport transport;
  tunnel::TunnelServer server;
  tunnel::TunnelIntegration integration;

  std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread notice_thread;
};

// Reachable for the whole run (never freed: other threads may use it until the process ends).
P2pTunnel* process_tunnel = nullptr;
std::atomic<tunnel::TunnelIntegration*> running_integration{nullptr};

}  // namespace

int channel_of_local_port(int port) {
  const bool rtsp = port >= relay::kRtspBasePort && port < relay::kRtspBasePort + relay::kChannelCount;
  return rtsp ? -1 : relay::channel_of_port(port);
}

// The tunnel's teardown logs the entry out and hands back the channel's sockets. Their buffered events
// belong to the relay's event loop, which must free them before a socket may be closed (a socket closed
// under a live event could be reused by the next accept). So the sockets go back into the entry's records
// and the relay's logout frees the events and closes the sockets on its own thread.
void close_channel_sockets(relay::RelayService& relay, const relay::ClosedSockets& closed) {
  const std::pair<relay::ConnKind, int> sockets[] = {{relay::ConnKind::sip_cmd, closed.sip_cmd_fd},
                                                     {relay::ConnKind::audio, closed.audio_fd},
                                                     {relay::ConnKind::video, closed.video_fd}};
  int sid = -1;
  for (const auto& [kind, fd] : sockets) {
    if (fd > 0 && sid < 0) sid = channel_of_socket(fd);
  }
  if (sid < 0) return;
  for (const auto& [kind, fd] : sockets) {
    if (fd <= 0) continue;
    const int displaced = relay.channels().attach_connection(kind, sid, fd, "");
    if (displaced > 0) {
      // A connection accepted during the teardown has already replaced this one's event, so this socket
      // is closed here and the new one goes back into the record (the logout below closes it too).
      const int own = relay.channels().attach_connection(kind, sid, displaced, "");
      if (own > 0) close(own);
    }
  }
  relay.logout_channel(sid);
}

int start_p2p_tunnel(relay::RelayService& relay, const cloud::PushService& push) {
  if (process_tunnel != nullptr) return 0;
  process_tunnel = new P2pTunnel(relay, push);
  P2pTunnel& t = *process_tunnel;
  t.integration.share_active_channel(relay.active_channel());
  const int rc = t.integration.p2p_init([] { return core::g_uConfig.get(&core::SettingsData::UID); });
  if (rc < 0) return rc;  // the gateway runs on without remote access

  t.integration.set_audio_sink(&relay);
  relay.set_session_writer(&t.integration);
  running_integration = &t.integration;
  t.notice_thread = std::thread([&t] { t.notice_loop(); });
  return 0;
}

void check_tunnel_watchdog() {
  tunnel::TunnelIntegration* integration = running_integration.load();
  if (integration != nullptr) integration->checkWatchDog();
}

void stop_p2p_tunnel() {
  if (process_tunnel == nullptr) return;
  P2pTunnel& t = *process_tunnel;
  running_integration = nullptr;
  {
    std::lock_guard lock(t.mutex);
    t.stopping = true;
  }
  t.stop_cv.notify_all();
  if (t.notice_thread.joinable()) t.notice_thread.join();
  t.relay.set_session_writer(nullptr);
  t.integration.set_audio_sink(nullptr);
  t.integration.stop();
}

}  // namespace app
