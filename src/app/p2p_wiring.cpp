// The daemon's P2P tunnel: kit, tunnel server and integration over the relay, database and push.
#include "app/p2p_wiring.h"

#include <chrono>

#include "base/clock.h"
#include "base/log.h"
#include "core/secrets.h"
#include "crypto/encrypt.h"
#include "data/community_ops.h"
#include "relay/ports.h"

namespace app {
namespace {

constexpr auto kNoticePeriod = std::chrono::seconds(2);
constexpr uint16_t kAnyUdpPort = 0;

p2p::PslKitConfig kit_config(const core::Settings& settings) {
  p2p::PslKitConfig config;
  config.max_sessions = tunnel::kTunnelSessions;  // the PSL session limit is the channel table's size
  p2p::psl_apply_master_names_setting(config, settings.get(&core::SettingsData::P2PMasterNames));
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

tunnel::TunnelServerOptions server_options() {
  tunnel::TunnelServerOptions options;
  options.may_open_port = tunnel::phone_may_open_port;
  return options;
}

tunnel::TunnelHooks tunnel_hooks(relay::RelayService& relay) {
  tunnel::TunnelHooks h;
  h.send_internal_cmd = [&relay](const std::string& text) { relay.handle_cmd(relay::kInternalCmdSid, text); };
  h.close_channel = [&relay](int sid, const relay::ClosedSockets& closed) { relay.close_channel(sid, closed); };
  return h;
}

}  // namespace

// Members are built in declaration order, each on the one before: kit_, then transport_ over it,
// server_ over transport_, integration_ over server_; reordering the declarations in the header
// would hand a later member an unbuilt one. The hooks and the password lookup keep references to
// relay, db and settings, so those must outlive this object.
P2pTunnel::P2pTunnel(relay::RelayService& relay, const cloud::PushService& push, core::Settings& settings,
                     data::CommunityDb& db)
    : relay_(relay),
      settings_(settings),
      db_(db),
      kit_(kit_config(settings)),
      transport_(kit_, kAnyUdpPort),
      server_(transport_, base::system_clock(), server_options()),
      integration_(
          server_, relay.channels(), base::system_clock(), tunnel_accounts(),
          [this](const std::string& id, const std::string& subid, std::string& expected) {
            // The community id is read from the settings on each lookup, not once at construction.
            return data::community_op_getloginpasswd(db_, settings_.get(&core::SettingsData::CID), id, subid, expected);
          },
          &push.lpasswd(), tunnel_hooks(relay)) {}

P2pTunnel::~P2pTunnel() { stop(); }

int P2pTunnel::start() {
  // The relay's active channel is shared before p2p_init, so the integration already has it when
  // init runs.
  integration_.share_active_channel(relay_.active_channel());
  const int rc = integration_.p2p_init([this] { return settings_.get(&core::SettingsData::UID); });
  if (rc < 0) return rc;  // the gateway runs on without remote access
  // The audio sink and session writer are set only after p2p_init succeeded; on failure the relay
  // never writes to the integration.
  integration_.set_audio_sink(&relay_);
  relay_.set_session_writer(&integration_);
  // Set before the notice thread starts, so check_watchdog() calls from the relay's INVITE thread
  // reach the integration from here on.
  running_ = true;
  // The watchdog notice every 2 s, until the timer thread takes it over.
  notice_.start("p2p-notice", [this](base::Worker& self) {
    while (self.wait_for(kNoticePeriod)) integration_.NoticeID();
  });
  return 0;
}

void P2pTunnel::stop() {
  // Cleared first so check_watchdog() stops calling into the integration; the writer and sink are
  // then cleared in the reverse order start() set them, before the integration itself stops.
  running_ = false;
  notice_.stop();
  relay_.set_session_writer(nullptr);
  integration_.set_audio_sink(nullptr);
  integration_.stop();
}

void P2pTunnel::check_watchdog() {
  if (running_.load()) integration_.checkWatchDog();
}

}  // namespace app
