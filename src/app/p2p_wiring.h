// The daemon's P2P tunnel: the PSL kit, the tunnel server and the gateway's tunnel integration, bound to
// the relay's channel table and call audio, the community database and the push's one-time password.
#pragma once

#include "cloud/push.h"
#include "relay/channel_table.h"
#include "relay/relay_service.h"

namespace app {

// Makes the kit (8 sessions, masters from [P2P] MasterNames), the tunnel server and the integration,
// runs `p2p_init` and, when it succeeded, hands the relay its session writer and the tunnel its audio
// sink and starts the watchdog notice every 2 s. Called once; returns p2p_init's result (0 or -1).
int start_p2p_tunnel(relay::RelayService& relay, const cloud::PushService& push);

// The tunnel's channel timeout check (`checkWatchDog`); does nothing before the tunnel runs. The relay's
// INVITE thread calls it every pass.
void check_tunnel_watchdog();

// Stops the notice thread and the tunnel's threads (process exit); the relay is stopped after it.
void stop_p2p_tunnel();

// The channel whose local TCP port (command, audio or video) is `port`, or -1.
int channel_of_local_port(int port);

// The tunnel's teardown hook: the sockets a logged-out channel handed back go to the relay, which frees
// their buffered events and closes them on its event loop.
void close_channel_sockets(relay::RelayService& relay, const relay::ClosedSockets& closed);

}  // namespace app
