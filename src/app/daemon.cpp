// The gateway process as one object: start-up in order, the main loop, and the stop in reverse.
#include "app/daemon.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/log.h"
#include "core/netlib.h"
#include "crypto/encrypt.h"
#include "data/community_ops.h"
#include "data/list_files.h"
#include "host/host.h"

namespace app {
namespace {

// The signals that end the daemon; blocked in every thread, taken by the main loop alone.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The threads of this process still running.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

void warn_if_unset(const char* hook, bool set) {
  if (!set) base::logf("start-up: hook %s is left unset although its subsystem runs\n", hook);
}

}  // namespace

Daemon::Daemon(std::string dir)
    : s_cdb_handle(
          dir + "/localcms.db", g_uConfig, base::system_clock(),
          data::CommunityHooks{
              // The management protocol and the timer thread are not built yet: their receivers log.
              [](const std::string& md5) { base::logf("database digest %s: no management link yet\n", md5); },
              [] { base::logf("IP table announcement: no management protocol yet\n"); },
              [](int minutes) { base::logf("backup countdown of %d minutes: no timer thread yet\n", minutes); }}),
      dir_(std::move(dir)),
      clock_(base::system_clock()),
      push_directory_(s_cdb_handle),
      push_(push_directory_, clock_,
            cloud::PushHooks{[this] { return push_identity(); }, [] { return crypto::cipher_keys().tea; }}),
      sessions_(clock_),
      rest_{g_uConfig, s_cdb_handle, clock_, {&push_}, dir_, webservice::RestHooks{}},
      http_(rest_, sessions_, webservice::HttpServerConfig{}),
      relay_(clock_, g_uConfig, relay_hooks()) {
  g_uConfig.set_ini_path(dir_ + "/" + core::kIniFileName);
  rest_.hooks.appcmd_decode = [this](const std::string& text) { relay_.AppCmd_decode(text); };
  rest_.hooks.active_channel = [this] { return relay_.active_channel().load(); };
}

Daemon::~Daemon() { stop(); }

// The relay's calls into the push service and the tunnel (the management, camera and RTSP hooks wait for
// their subsystems).
relay::RelayHooks Daemon::relay_hooks() {
  relay::RelayHooks hooks;
  hooks.mobilecall_push = [this](const std::string& resident) { push_.set_mobilecall_pushdata(nullptr, resident); };
  hooks.ios_mobilecall_push = [this](const std::string& resident, int sub_id, const std::string& sip_id) {
    push_.set_iosmobilecall_pushdata(nullptr, resident, sub_id, sip_id);
  };
  hooks.check_watchdog = [this] {
    if (tunnel_) tunnel_->check_watchdog();
  };
  return hooks;
}

int Daemon::start() {
  // SIGTERM and SIGINT wait for the main loop: every thread started from here on inherits the mask.
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away while we write to it is an error of that write, never the end of the gateway.
  signal(SIGPIPE, SIG_IGN);
  // A subsystem that ends the process (a delayed exit) does it through the main loop, so that every
  // thread is stopped and joined first and the process ends with the status asked for.
  host::set_exit_handler([this](int status) {
    exit_status_ = status;
    base::logf("Exit %d requested: the gateway stops\n", status);
    kill(getpid(), SIGTERM);
  });

  core::startup_settings(dir_, g_uConfig);

  // The community database is opened and checked before anything that uses it starts.
  database_ok_ = data::community_db_startup_check(s_cdb_handle) == 0;
  if (!database_ok_) {
    base::logf("The community database cannot be opened or brought up to date: no web service, no households\n");
  }
  start_web_service();

  // The ID numbering rule, the community master and the manager's external cameras (device list).
  data::convert_id2name_init(g_uConfig);
  data::checkCommunityMaster(s_cdb_handle, dir_ + "/devicelist.json");
  data::importManagerExtCam(g_uConfig, dir_ + "/devicelist.json");

  push_.push_proc_init([this] { return push_route(); });
  start_relay();
  start_p2p_tunnel();
  report_unset_hooks();

  if (core::startup_pidfile() != 0) return EXIT_FAILURE;

  // A master whose database changed since its last backup starts the backup countdown.
  std::string hex;
  if (data::community_db_md5(s_cdb_handle, hex) >= 0 && s_cdb_handle.masterflg == 1 &&
      g_uConfig.get(&core::SettingsData::DBMD5) != g_uConfig.get(&core::SettingsData::DBBACKUPMD5)) {
    s_cdb_handle.arm_backup_countdown(g_uConfig.get(&core::SettingsData::DBBackupTM));
  }
  core::startup_certificate_and_device_digests(dir_, g_uConfig);
  return 0;
}

void Daemon::start_web_service() {
  // Without its database the web service does not start; the rest of the gateway runs on.
  if (!database_ok_ || http_.start() != 0) return;
  http_running_ = true;
  base::logf("Starting Web / RESTful Server on port %s, serving %s\n", http_.config().listening_ports,
             http_.config().document_root);
  base::logf("SQLite DataBase : %s\n", s_cdb_handle.path());
  http_timer_.start("web-timer", [this](base::Worker&) { http_.run_timer(); });
}

void Daemon::start_relay() {
  // The relay: audio and command queues with their threads, the event loop with its ports, the call list
  // and the INVITE table with its re-send thread; started once the push service takes call pushes.
  relay_.start();
}

void Daemon::start_p2p_tunnel() {
  // The P2P tunnel on the relay's channel table: phone logins (with the pushes' one-time call passwords),
  // the watchdog notice and timeout, and call audio on the phones' sessions.
  tunnel_ = std::make_unique<P2pTunnel>(relay_, push_, g_uConfig, s_cdb_handle);
  if (tunnel_->start() < 0) tunnel_.reset();  // the gateway runs on without remote access
}

void Daemon::report_unset_hooks() const {
  warn_if_unset("web appcmd -> relay", static_cast<bool>(rest_.hooks.appcmd_decode));
  warn_if_unset("web active channel -> relay", static_cast<bool>(rest_.hooks.active_channel));
}

void Daemon::run() {
  const sigset_t signals = stop_signals();
  const timespec second{1, 0};
  for (;;) {
    const int signal = sigtimedwait(&signals, nullptr, &second);
    if (signal == SIGTERM || signal == SIGINT) {
      base::logf("Signal %d: the gateway stops\n", signal);
      return;
    }
    if (signal < 0 && errno != EAGAIN && errno != EINTR) return;
    if (signal < 0 && errno == EAGAIN && counters_.second_tick()) registration_check();
  }
}

void Daemon::stop() {
  if (stopped_) return;
  stopped_ = true;
  core::cancel_delayed_run();
  host::set_exit_handler(nullptr);
  if (tunnel_) tunnel_->stop();
  relay_.stop();
  push_.stop();
  if (http_running_) {
    http_.stop_timer();
    http_timer_.stop();
    http_.stop();
  }
  s_cdb_handle.close();
  const int threads = thread_count();
  if (threads <= 1) {
    base::logf("Every thread has ended\n");
  } else {
    base::logf("Threads still running after the stop: %d\n", threads - 1);
  }
}

// The community master writes the registered households and compares them with the stored digest.
void Daemon::registration_check() {
  if (s_cdb_handle.masterflg != 1) return;
  std::string path = host::system_path("/tmp/reglist.txt");
  data::community_op_queryReg(path, s_cdb_handle, g_uConfig.get(&core::SettingsData::CID));
  // A changed list (-1) is reported to the cloud by the file transfer client.
  data::check_reglist(g_uConfig, path);
}

cloud::PushIdentity Daemon::push_identity() const {
  core::SettingsData s = g_uConfig.snapshot();
  return {s.CID, s.CIDNAME, s.DEVNAME, s.DEVTYPE, s.IP, s.UID_aes};
}

cloud::RelayRoute Daemon::push_route() const {
  core::SettingsData s = g_uConfig.snapshot();
  // The first MQTT broker's host comes with the URL list of the cloud client.
  return {s.PushServer, s.DnsServer, "", s.CloudGatewayHost, 9009};
}

}  // namespace app
