// The Mirevale gateway daemon: runs in its working directory, takes no arguments, starts every
// subsystem in its fixed order and then ticks once a second for ever. Wiring only.
#include <cstdlib>

#include "app/p2p_wiring.h"
#include "cloud/push.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/settings.h"
#include "core/startup.h"
#include "data/community_db.h"
#include "data/community_ops.h"
#include "data/list_files.h"
#include "data/push_directory.h"
#include "host/host.h"
#include "relay/relay_service.h"
#include "webservice/web_service.h"

namespace {

data::CommunityPushDirectory push_directory(data::s_cdb_handle);
cloud::PushService push_service(push_directory, base::system_clock());

cloud::PushIdentity push_identity() {
  core::SettingsData s = core::g_uConfig.snapshot();
  return {s.CID, s.CIDNAME, s.DEVNAME, s.DEVTYPE, s.IP, s.UID_aes};
}

cloud::RelayRoute push_route() {
  core::SettingsData s = core::g_uConfig.snapshot();
  // The first MQTT broker's host comes with the URL list of the cloud client.
  return {s.PushServer, s.DnsServer, "", s.CloudGatewayHost, 9009};
}

// The community master writes the registered households and compares them with the stored digest.
void registration_check() {
  if (data::s_cdb_handle.masterflg != 1) return;
  std::string path = host::system_path("/tmp/reglist.txt");
  data::community_op_queryReg(path, data::s_cdb_handle, core::g_uConfig.get(&core::SettingsData::CID));
  // A changed list (-1) is reported to the cloud by the file transfer client.
  data::check_reglist(core::g_uConfig, path);
}

}  // namespace

int main() {
  const std::string dir = ".";
  core::startup_settings(dir);

  // The web service's thread opens and checks the community database before it serves on port 8008.
  webservice::start_web_service();

  // The ID numbering rule.
  data::convert_id2name_init(core::g_uConfig);

  // The web thread opens and checks the database; start-up's own database steps must not run before that.
  webservice::wait_database_ready(10000);
  // The community master and the manager's external cameras, from the device list.
  data::checkCommunityMaster(data::s_cdb_handle, dir + "/devicelist.json");
  data::importManagerExtCam(core::g_uConfig, dir + "/devicelist.json");

  push_service.identity = push_identity;
  push_service.tea_key = [] { return crypto::cipher_keys().tea; };
  push_service.push_proc_init(push_route);
  webservice::set_push_service(&push_service);

  // The relay: audio and command queues with their threads, the event loop with its ports, the call list
  // and the INVITE table with its re-send thread; started once the push service takes call pushes.
  relay::RelayHooks relay_hooks;
  relay_hooks.mobilecall_push = [](const std::string& r) { push_service.set_mobilecall_pushdata(nullptr, r); };
  relay_hooks.ios_mobilecall_push = [](const std::string& r, int sub_id, const std::string& sip_id) {
    push_service.set_iosmobilecall_pushdata(nullptr, r, sub_id, sip_id);
  };
  relay_hooks.check_watchdog = app::check_tunnel_watchdog;
  relay::RelayService& relay_service =
      relay::relay_start(base::system_clock(), core::g_uConfig, std::move(relay_hooks));
  std::atexit([] { relay::relay_stop(); });

  // The P2P tunnel on the relay's channel table: phone logins (with the push's one-time call password),
  // the watchdog notice and timeout, and call audio on the phones' sessions.
  app::start_p2p_tunnel(relay_service, push_service);
  std::atexit([] { app::stop_p2p_tunnel(); });

  if (core::startup_pidfile() != 0) return EXIT_FAILURE;

  // A master whose database changed since its last backup starts the backup countdown.
  std::string hex;
  if (data::community_db_md5(data::s_cdb_handle, hex) >= 0 && data::s_cdb_handle.masterflg == 1 &&
      core::g_uConfig.get(&core::SettingsData::DBMD5) != core::g_uConfig.get(&core::SettingsData::DBBACKUPMD5)) {
    data::s_cdb_handle.arm_backup_countdown(core::g_uConfig.get(&core::SettingsData::DBBackupTM));
  }
  core::startup_certificate_and_device_digests(dir);

  core::main_loop(registration_check);
}
