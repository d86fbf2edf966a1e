// The daemon's P2P tunnel: the PSL kit, the tunnel server and the gateway's tunnel integration, bound to
// the relay's channel table and call audio, the community database and the push's one-time passwords.
#pragma once

#include <atomic>

#include "base/worker.h"
#include "cloud/push.h"
#include "core/settings.h"
#include "data/community_db.h"
#include "p2p/psl_api.h"
#include "relay/relay_service.h"
#include "tunnel/psl_transport.h"
#include "tunnel/tunnel_integration.h"
#include "tunnel/tunnel_server.h"

namespace app {

class P2pTunnel {
 public:
  // The kit (8 sessions, masters from [P2P] MasterNames), the tunnel server and the integration.
  P2pTunnel(relay::RelayService& relay, const cloud::PushService& push, core::Settings& settings,
            data::CommunityDb& db);
  ~P2pTunnel();
  P2pTunnel(const P2pTunnel&) = delete;
  P2pTunnel& operator=(const P2pTunnel&) = delete;

  // Runs `p2p_init` and, when it succeeded, hands the relay its session writer and the tunnel its audio
  // sink and starts the watchdog notice every 2 s. p2p_init's result (0 or -1: no remote access).
  int start();
  // Stops the notice, the integration's threads and the tunnel server; the relay is stopped after it.
  void stop();

  // The tunnel's channel timeout check (`checkWatchDog`); nothing before start() or after stop(). The
  // relay's INVITE thread calls it every pass.
  void check_watchdog();

 private:
  relay::RelayService& relay_;
  core::Settings& settings_;
  data::CommunityDb& db_;
  p2p::PslKit kit_;
  tunnel::KitTransport transport_;
  tunnel::TunnelServer server_;
  tunnel::TunnelIntegration integration_;
  base::Worker notice_;
  std::atomic<bool> running_{false};
};

}  // namespace app
