// The gateway process as one object: it owns every process-wide instance, starts them in the order the
// start-up sequence gives and stops them in reverse; main() runs one until SIGTERM or SIGINT.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/p2p_wiring.h"
#include "base/clock.h"
#include "base/worker.h"
#include "cloud/push.h"
#include "core/settings.h"
#include "core/startup.h"
#include "data/community_db.h"
#include "data/push_directory.h"
#include "relay/relay_service.h"
#include "webservice/http_server.h"
#include "webservice/login_sessions.h"
#include "webservice/rest_api.h"

namespace app {

class Daemon {
 public:
  // Everything in dir, the working directory ("."); nothing runs before start().
  explicit Daemon(std::string dir = ".");
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The start-up sequence. 0, or the exit status when the daemon cannot run (no pid file).
  int start();
  // The main loop: a tick every second (the registration-list check when the counters say so) until
  // SIGTERM or SIGINT arrives. start() blocks both in every thread, so only this loop takes them.
  void run();
  // Stops every worker and subsystem in reverse order of start and joins their threads. Idempotent.
  void stop();
  // The status the process ends with: 0, or what a subsystem asked for through host::request_exit.
  int exit_status() const { return exit_status_.load(); }

  // The described names, as members: the settings record and the community database connection.
  core::Settings g_uConfig;
  data::CommunityDb s_cdb_handle;

 private:
  relay::RelayHooks relay_hooks();
  void start_web_service();
  void start_relay();
  void start_p2p_tunnel();
  void registration_check();
  cloud::PushIdentity push_identity() const;
  cloud::RelayRoute push_route() const;
  // One line for every hook whose subsystem is here but that start-up left unset.
  void report_unset_hooks() const;

  const std::string dir_;
  base::Clock& clock_;
  bool database_ok_ = false;
  core::MainLoopCounters counters_;

  data::CommunityPushDirectory push_directory_;
  cloud::PushService push_;
  webservice::LoginSessions sessions_;
  webservice::RestContext rest_;
  webservice::HttpServer http_;
  base::Worker http_timer_;
  bool http_running_ = false;
  relay::RelayService relay_;
  std::unique_ptr<P2pTunnel> tunnel_;
  bool stopped_ = false;
  std::atomic<int> exit_status_{0};
};

}  // namespace app
