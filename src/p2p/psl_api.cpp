// The PSL kit's public face: the master names setting, initialisation and tear-down, and the session
// calls. The shell is in psl_kit_shell.cpp, the device login in psl_kit_login.cpp, the set-up of
// connecting clients in psl_kit_setup.cpp.
#include "p2p/psl_api.h"

#include <filesystem>
#include <new>

#include "base/log.h"
#include "p2p/psl_kit_sockets.h"

namespace p2p {

namespace {

// Strips spaces and tabs at both ends only. An all-blank string gives "".
std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

// The loop runs while start <= size, so the field after a trailing comma is still visited. Empty
// fields are skipped: "a,,b, " gives {"a","b"}, and "" gives an empty list.
std::vector<std::string> psl_split_master_names(const std::string& names) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= names.size()) {
    const size_t comma = names.find(',', start);
    const std::string name = trim(names.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!name.empty()) out.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Text before the first ';' is masters, text after it is backups. Any later ';' stays inside the
// backup text. Without a ';', substr(0, npos) takes the whole setting and the backups stay empty.
void psl_apply_master_names_setting(PslKitConfig& config, const std::string& setting) {
  const size_t semicolon = setting.find(';');
  config.master_names = psl_split_master_names(setting.substr(0, semicolon));
  config.backup_master_names.clear();
  if (semicolon != std::string::npos)
    config.backup_master_names = psl_split_master_names(setting.substr(semicolon + 1));
}

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down

PslKit::PslKit(PslKitConfig config, base::Clock& clock)
    : config_(std::move(config)), clock_(clock), random_(std::random_device{}()) {}

// Tears down only after a successful PSL_Initialize2, so the threads are stopped before the
// members they use are destroyed.
PslKit::~PslKit() {
  if (initialized_) PSL_DeInitialize();
}

std::shared_ptr<PslSessionTable> PslKit::sessions() const {
  base::MutexLock lock(table_mutex_);
  return table_;
}

// A second call without PSL_DeInitialize is refused. The table's send callbacks route by path
// kind: TCP-relay paths go over the TCP connection, all others as UDP datagrams. A bad_alloc while
// building the table is the only failure reported as out-of-memory.
int PslKit::PSL_Initialize2(uint16_t udp_port) {
  if (initialized_) return PSL_ERROR_ALREADY_INITIALIZED;
  std::shared_ptr<PslSessionTable> table;
  try {
    table = std::make_shared<PslSessionTable>(
        clock_,
        [this](const PslSendPath& path, std::span<const uint8_t> datagram) {
          if (path.kind == PslPathKind::tcp_relay) return send_tcp(datagram);
          return send_to(path.address, datagram);
        },
        config_.max_sessions);
    table->set_batch_sender([this](const PslSendPath& path, std::span<const uint8_t> bytes,
                                   std::span<const size_t> ends) { return send_batch(path, bytes, ends); });
  } catch (const std::bad_alloc&) {
    return PSL_ERROR_OUT_OF_MEMORY;
  }
  std::error_code ec;
  // A file named "notimeout" in the working directory turns on the table's debug mode. An error
  // while checking counts as absent.
  table->set_debug_mode(std::filesystem::exists("notimeout", ec));
  {
    // Published under table_mutex_ before the threads start, because they read table_ without that
    // lock.
    base::MutexLock lock(table_mutex_);
    table_ = table;
  }

  // Login, set-up and NAT state are reset so that a kit re-initialised after PSL_DeInitialize
  // starts afresh. instance_id_ and the port-probe start are drawn anew, the latter in
  // 0..kPortProbeRange-1.
  schedule_ = PslLoginSchedule{};
  nat_.reset();
  lan_ = PslLanSetup{};
  tasks_.clear();
  uid_.clear();
  logged_in_call_done_ = false;
  banned_ = false;
  multi_login_alarm_ = false;
  login_info_ = 0;
  login_serial_ = 0;
  hello_serial_ = 0;
  instance_id_ = static_cast<uint16_t>(random_());
  port_probe_start_ = static_cast<uint32_t>(random_() % kPortProbeRange);
  setups_.clear();
  outstanding_.clear();
  drop_note_ = PslDropNote{};
  dropped_ = 0;
  masters_.clear();
  tcp_mode_ = false;
  has_device_info_ = false;
  vpg_servers_.clear();
  login_task_id_ = 0;

  // The wake pipe is opened before the sockets and threads, since the connection manager is woken
  // through it.
  if (!open_wake_pipe()) return PSL_ERROR_NO_RESOURCES;
  // fixed_port_ records whether the caller named a port (0 lets the system choose).
  fixed_port_ = udp_port != 0;
  if (open_udp_socket(udp_port) != 0) {
    close_sockets();
    return PSL_ERROR_NO_RESOURCES;
  }
  running_ = true;
  // If either thread fails to start, both are stopped and the sockets closed. initialized_ then
  // stays false, so the destructor does nothing.
  if (!connection_manager_.start("psl_connmgr", [this](base::Worker& w) { connection_manager_loop(w); }) ||
      !task_manager_.start("psl_sktaskmgr", [this](base::Worker& w) { task_manager_loop(w); })) {
    stop_threads();
    close_sockets();
    return PSL_ERROR_NO_RESOURCES;
  }
  initialized_ = true;
  base::logf("PSL: UDP socket on port %d\n", static_cast<int>(udp_port_.load()));
  return 0;
}

int PslKit::PSL_DeInitialize() {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  // Every session is closed while the threads still run, then the table is marked deinitializing.
  // The table itself is kept, so sessions() still returns it.
  for (int sid = 0; sid < table->max_sessions(); ++sid) table->PSL_Session_Close(sid);
  table->set_deinitializing(true);
  stop_threads();
  close_sockets();
  {
    // The session lock guards this state, so it is taken even though the threads are already
    // stopped.
    std::lock_guard lock(table->session_lock());
    tasks_.clear();
    setups_.clear();
    outstanding_.clear();
    lan_.clear();
    uid_.clear();
    logged_in_call_done_ = false;
    login_info_ = 0;
  }
  initialized_ = false;
  return 0;
}

// Both threads are stopped and joined; a wait_task_pass in progress returns.
void PslKit::stop_threads() {
  // running_ is cleared before the wake-up so the woken loops see they must exit. The notify under
  // pass_mutex_ releases any wait_task_pass waiter.
  running_ = false;
  wake_threads();  // the connection manager waits in poll, not on its worker
  connection_manager_.stop();
  task_manager_.stop();
  {
    base::MutexLock lock(pass_mutex_);
    pass_cv_.notify_all();
  }
}

// Before initialisation there is no table and no receive thread, so the hook is swapped without a
// lock.
void PslKit::set_packet_hook(PslPacketHook* hook) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) {
    hook_ = hook;
    return;
  }
  std::lock_guard lock(table->session_lock());  // not while the receive thread is in the old hook
  hook_ = hook;
}

// ---------------------------------------------------------------------------------------------
// Session calls

int PslKit::PSL_Session_Write(int sid, const uint8_t* data, int length, int ch) {
  std::shared_ptr<PslSessionTable> table = sessions();
  // Checking initialized_ as well makes calls after PSL_DeInitialize report not-initialised, even
  // though the table still exists.
  if (!table || !initialized_) return PSL_ERROR_NOT_INITIALIZED;
  return table->PSL_Session_Write(sid, data, length, ch);
}

int PslKit::PSL_Session_Read(int sid, uint8_t* buffer, int size, int timeout_ms, int ch) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table || !initialized_) return PSL_ERROR_NOT_INITIALIZED;
  return table->PSL_Session_Read(sid, buffer, size, timeout_ms, ch);
}

int PslKit::PSL_Session_Channel_ON(int sid, int ch) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table || !initialized_) return PSL_ERROR_NOT_INITIALIZED;
  return table->PSL_Session_Channel_ON(sid, ch);
}

int PslKit::PSL_Session_Close(int sid) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table || !initialized_) return PSL_ERROR_NOT_INITIALIZED;
  return table->PSL_Session_Close(sid);
}

int PslKit::PSL_Check_Session_Status(int sid) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table || !initialized_) return PSL_ERROR_NOT_INITIALIZED;
  return table->PSL_Check_Session_Status(sid);
}

}  // namespace p2p
