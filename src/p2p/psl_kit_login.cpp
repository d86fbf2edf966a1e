// The PSL kit's device login: the query to the masters (over UDP, else over TCP), the hello to the P2P
// servers, the periodic login with its re-login and socket move, the NAT type, the multi-login alarm and
// the sleep request.
#include "p2p/psl_api.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/log.h"
#include "p2p/psl_kit_sockets.h"

namespace p2p {

namespace {

// Registers the device with the service: the UIDs are resolved and queried at the masters for the
// device's server list, trying UDP first, then any backup masters, then TCP. Next it confirms that
// a server answers a hello, or opens a TCP connection to one, and only then starts the periodic
// tasks. The wait loops poll flags (query_answered_, hello_answered_) that the reply handlers set.
// uid_, vpg_servers_, tcp_mode_, nat_ and login_info_ are changed under the session table lock,
// and the TCP descriptor and server under socket_mutex_. After login, login_task keeps sending
// logins at the schedule's period, asks the masters again when no server list is known, and flags
// socket reopens or TCP reconnects for the connection manager threads.
constexpr int kQueryPeriodMs = 500;
constexpr int kQueryLimitMs = 5000;
constexpr int kTcpQueryPollMs = 100;
constexpr int kHelloPeriodMs = 1000;
constexpr int kHelloLimitMs = 5000;
constexpr int kNatKeepalivePeriodMs = 5000;
constexpr int kServerListRefreshMs = 86'400'000;
constexpr size_t kVpgServerEntries = 32;

std::tuple<uint16_t, uint16_t, uint16_t> vpg_key(const PslVpg& v) { return {v.vendor, v.product, v.group}; }

}  // namespace

void PslKit::on_query_reply(const PslPacket& packet, bool over_udp) {
  PslQueryReply reply;
  if (!psl_decode_query_reply(packet.header.type, packet.payload, reply)) return;
  if (over_udp) nat_.on_wan_report(reply.wan);  // taken before anything else is checked
  // A hook that claims the reply consumes it. The device state below is left alone, though a UDP
  // reply has already reached the NAT detector.
  if (PslPacketHook* hook = hook_.load(); hook && hook->take_query_reply(reply)) return;  // a client's query
  // uid_ is stored upper-cased, so the reply's UID is upper-cased before the comparison.
  if (uid_.empty() || psl_uid_upper(reply.uid) != uid_) return;
  // A reply with no servers leaves query_answered_ unset, so query_masters keeps sending until its
  // limit.
  if (!reply.has_servers || reply.servers.empty()) return;
  if (reply.has_vpg) {
    device_vpg_ = reply.vpg;
    has_device_info_ = true;
    table_->set_device_vpg(reply.vpg);
  }
  query_answered_ = true;  // answered; without a VPG of its own the device is not listed (-44)
  if (!has_device_info_) return;
  const auto key = vpg_key(device_vpg_);
  // Bounds the cache at kVpgServerEntries: a new key that would make a 33rd entry first evicts the
  // entry at begin(). A key already present is simply replaced.
  if (!vpg_servers_.count(key) && vpg_servers_.size() >= kVpgServerEntries) vpg_servers_.erase(vpg_servers_.begin());
  vpg_servers_[key] = reply.servers;
}

void PslKit::on_hello_reply(const PslPacket& packet, bool over_udp) {
  // Any hello reply ends check_servers' wait, whichever transport it came over.
  hello_answered_ = true;
  if (!over_udp) return;  // only what comes over UDP says anything of the NAT
  // The NAT1 ack goes to the NAT detector as a check reply. Any other hello reply carries the WAN
  // address the server saw.
  if (packet.header.type == MSG_HELLO_ACK_NAT1) {
    nat_.on_nat_check_reply();
  } else {
    Ipv4Address wan;
    if (psl_decode_hello_reply(packet.payload, wan)) nat_.on_wan_report(wan);
  }
}

void PslKit::on_login_reply(const PslPacket& packet, const Ipv4Address& from, bool over_udp) {
  PslLoginReply reply;
  if (!psl_decode_login_reply(packet.header.type, packet.payload, reply)) return;
  if (uid_.empty() || psl_uid_upper(reply.uid) != uid_) return;
  // The period is read before on_reply so that a change made by on_reply or on_server_wan can be
  // pushed to the task timer at the end.
  const int old_period = schedule_.period_s();
  if (schedule_.on_reply()) {
    login_info_ |= PSL_LOGIN_INFO_LOGGED_IN;
    base::logf("PSL: %s logged in to %s:%d\n", uid_, ipv4_text(from.ip), from.port);
    if (login_info_cb_) login_info_cb_(login_info_);
  }
  bool handled = false;
  // The ban latches: nothing here clears it, login_task removes itself on its next run, and
  // PSL_Device_Login refuses further calls.
  if (reply.has_flags && reply.banned && !banned_) {
    banned_ = true;
    table_->set_banned(true);
    base::logf("PSL: %s is banned by the service\n", uid_);
  }
  if (reply.has_flags && reply.sleep) {
    base::logf("PSL: sleep requested by %s:%d\n", ipv4_text(from.ip), from.port);
    if (sleep_cb_) sleep_cb_(from);
    // A handled sleep request keeps this reply's WAN address out of the NAT list.
    handled = true;
  }
  if (!handled && over_udp && reply.wan.ip != 0) {  // a TCP connection's address says nothing of the NAT
    nat_.add_to_wan_list(reply.wan);
    schedule_.on_server_wan(from, reply.wan);
  }
  // The login task is rescheduled in milliseconds, so a new period of 30 s becomes 30000 ms
  // counted from now.
  if (schedule_.period_s() != old_period) {
    tasks_.set_period(login_task_id_, schedule_.period_s() * 1000, clock_.monotonic_ms());
  }
}

// The multi-login alarm (another device logs in with our UID) and its clearing (that device went away).
void PslKit::on_multi_login(const PslPacket& packet) {
  // The payload must hold a whole UID. An empty uid_ means no login is in progress, since fail()
  // clears it.
  if (packet.payload.size() < PSL_UID_LENGTH || uid_.empty()) return;
  if (psl_uid_upper(psl_get_text(packet.payload.data(), PSL_UID_LENGTH)) != uid_) return;
  if (packet.header.type == MSG_ALARM_MULTI_LOGIN) {
    multi_login_alarm_ = true;
    base::logf("PSL: another device logged in with UID %s\n", uid_);
  } else if (multi_login_alarm_) {
    multi_login_alarm_ = false;
    base::logf("PSL: multi-login alarm for UID %s cleared\n", uid_);
  }
}

int PslKit::resolve_masters(std::vector<Ipv4Address>& out) const { return resolve_names(config_.master_names, out); }

// Each entry is "host" or "host:port", split at the last colon, so "master:9000" gives port 9000.
// A non-numeric port yields 0, and the cast keeps only the low 16 bits.
int PslKit::resolve_names(const std::vector<std::string>& names, std::vector<Ipv4Address>& out) const {
  out.clear();
  for (const std::string& entry : names) {
    std::string host = entry;
    uint16_t port = config_.master_port;
    if (const size_t colon = entry.rfind(':'); colon != std::string::npos) {
      host = entry.substr(0, colon);
      port = static_cast<uint16_t>(std::atoi(entry.c_str() + colon + 1));
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    // Only the first IPv4 result of each name is used. A name that fails is skipped, so the call
    // fails only when every name fails.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) continue;
    const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    out.push_back(Ipv4Address{ntohl(sa->sin_addr.s_addr), port});
    freeaddrinfo(result);
  }
  return out.empty() ? PSL_ERROR_RESOLVE_FAILED : 0;
}

// True when the host has no route off the machine: a UDP socket cannot even be pointed at an outside
// address (nothing is sent).
bool PslKit::network_unreachable() const {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // If no socket can be made, the network is reported reachable and the caller reports a resolve
  // error instead.
  if (fd < 0) return false;
  const sockaddr_in sa = psl_to_sockaddr(Ipv4Address{psl_parse_ip("192.0.2.1"), PSL_MASTER_PORT});
  // connect on a UDP socket only sets the default peer. ENETUNREACH from it means the routing
  // table has no route.
  const bool unreachable = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ENETUNREACH;
  close(fd);
  return unreachable;
}

void PslKit::send_query(const Ipv4Address& master, const std::string& uid) {
  PslHeader h;
  h.type = MSG_QUERY_DEVICE;
  h.direction = PSL_DIR_QUERY;
  // The request is recorded in outstanding_ with its monotonic send time before the packet leaves.
  outstanding_.sent(PslRequest::query, PslSource{master}, clock_.monotonic_ms());
  send_packet(master, h, psl_encode_query_device(uid));
}

void PslKit::send_hello(const Ipv4Address& server) {
  PslHeader h;
  h.type = MSG_HELLO;
  h.direction = PSL_DIR_HELLO;
  outstanding_.sent(PslRequest::hello, PslSource{server}, clock_.monotonic_ms());
  // The post-increment gives each hello its own serial.
  send_packet(server, h, psl_encode_hello({hello_serial_++, instance_id_}));
}

int PslKit::query_masters(const std::vector<Ipv4Address>& masters) {
  {
    std::lock_guard lock(table_->session_lock());
    query_answered_ = false;
  }
  // Each round sends to every master, then waits up to 500 ms for an answer: ten rounds within the
  // 5000 ms limit.
  for (int waited = 0; waited < kQueryLimitMs; waited += kQueryPeriodMs) {
    {
      std::lock_guard lock(table_->session_lock());
      for (const Ipv4Address& m : masters) send_query(m, uid_);
    }
    if (wait_until([this] { return query_answered_; }, kQueryPeriodMs)) return 0;
  }
  return PSL_ERROR_NO_QUERY_ANSWER;
}

// The query over TCP to every master that accepts a connection; each connection is closed afterwards.
// 0 when a master answered, -32 when none could be reached (`connect_errno` says why), -60 when none answered.
int PslKit::query_masters_tcp(const std::vector<Ipv4Address>& masters, int& connect_errno) {
  std::vector<int> fds;
  for (const Ipv4Address& m : masters) {
    // connect_errno is handed to every attempt, so it reflects the latest attempt that set it.
    const int fd = psl_connect_tcp(m, connect_errno);
    if (fd >= 0) fds.push_back(fd);
  }
  if (fds.empty()) return PSL_ERROR_MASTER_TCP_FAILED;
  {
    std::lock_guard lock(table_->session_lock());
    query_answered_ = false;
    PslHeader h;
    h.type = MSG_QUERY_DEVICE;
    h.direction = PSL_DIR_QUERY;
    const std::vector<uint8_t> query = psl_build_packet(h, psl_encode_query_device(uid_));
    for (int fd : fds) {
      // The send result is ignored, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A
      // failed send only shows up as no answer.
      [[maybe_unused]] const ssize_t n = send(fd, query.data(), query.size(), MSG_NOSIGNAL);
    }
  }
  // One reassembly buffer per connection, because TCP may split or merge packets.
  std::vector<std::vector<uint8_t>> pending(fds.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueryLimitMs);
  bool answered = false;
  // running_ lets shutdown end the wait before the deadline.
  while (!answered && running_ && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    // A poll timeout or error just goes round again to check the deadline.
    if (poll(polls.data(), polls.size(), kTcpQueryPollMs) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t chunk[2048];
      const ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
      if (n <= 0) continue;
      std::vector<uint8_t>& bytes = pending[i];
      bytes.insert(bytes.end(), chunk, chunk + n);
      // Frames by the size in each header. With 40 bytes buffered and a 32-byte packet, one packet
      // is handled and 8 bytes wait for more data. A negative size discards the buffer.
      while (bytes.size() >= PSL_HEADER_SIZE) {
        const int size = psl_packet_size_from_header(bytes.data());
        if (size < 0) {
          bytes.clear();
          break;
        }
        if (bytes.size() < static_cast<size_t>(size)) break;
        PslPacket packet;
        // A packet that fails to parse is still removed by its declared size.
        if (psl_parse_packet(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(size)), packet)) {
          std::lock_guard lock(table_->session_lock());
          const uint16_t type = packet.header.type;
          if (type == MSG_QUERY_DEVICE_ACK || type == MSG_QUERY_DEVICE_ACK_OLD1 || type == MSG_QUERY_DEVICE_ACK_OLD2) {
            on_query_reply(packet, false);
          }
          // answered follows query_answered_, so a reply for another UID or one with no servers
          // does not end the wait.
          answered = query_answered_;
        }
        bytes.erase(bytes.begin(), bytes.begin() + size);
      }
    }
  }
  for (int fd : fds) close(fd);  // the TCP master connections are closed once the query is over
  if (!answered) return PSL_ERROR_NO_QUERY_ANSWER;
  std::lock_guard lock(table_->session_lock());
  // Both the kit and the NAT detector switch to TCP mode, which makes check_servers connect to a
  // server instead of sending hellos.
  tcp_mode_ = true;
  nat_.set_tcp_mode();
  return 0;
}

// Finds the device's P2P servers: the masters over UDP; the backup masters; the masters over TCP; the
// names resolved again over UDP; TCP once more.
int PslKit::find_servers() {
  std::vector<Ipv4Address> masters;
  // masters_ is the list that login_task and the daily refresh query again.
  auto use = [&](const std::vector<Ipv4Address>& list) {
    std::lock_guard lock(table_->session_lock());
    masters_ = list;
  };
  {
    std::lock_guard lock(table_->session_lock());
    if (tcp_mode_) {  // left by an earlier attempt that failed later on: this attempt decides afresh
      tcp_mode_ = false;
      nat_.reset();
    }
  }
  // When resolution fails, the probe tells a missing route apart from a plain resolve failure.
  if (resolve_masters(masters) != 0)
    return network_unreachable() ? PSL_ERROR_NETWORK_UNREACHABLE : PSL_ERROR_RESOLVE_FAILED;
  use(masters);
  if (query_masters(masters) == 0) return 0;
  if (!config_.backup_master_names.empty()) {
    base::logf("PSL: no answer from the masters; trying the backup masters\n");
    if (resolve_names(config_.backup_master_names, masters) != 0) return PSL_ERROR_RESOLVE_FAILED;
    use(masters);
    if (query_masters(masters) == 0) return 0;
  }
  base::logf("PSL: no answer over UDP; querying the masters over TCP\n");
  int connect_errno = 0;
  // If backup masters are configured, this uses their list, resolved above.
  int rc = query_masters_tcp(masters, connect_errno);
  if (rc == 0) return 0;
  // The network is checked only when no master accepted a connection, using the connect's errno or
  // a fresh probe.
  if (rc == PSL_ERROR_MASTER_TCP_FAILED && (connect_errno == ENETUNREACH || network_unreachable())) {
    return PSL_ERROR_NETWORK_UNREACHABLE;
  }
  // The last round resolves the primary names afresh, replacing any backup list, then tries UDP
  // once more and TCP last.
  if (resolve_masters(masters) != 0) return PSL_ERROR_RESOLVE_FAILED;
  use(masters);
  if (query_masters(masters) == 0) return 0;
  return query_masters_tcp(masters, connect_errno);
}

const std::vector<Ipv4Address>* PslKit::device_servers() const {
  // Null when no VPG is known, when there is no entry for it, or when the entry is empty.
  // PSL_Device_Login uses this as its not-listed test.
  if (!has_device_info_) return nullptr;
  auto it = vpg_servers_.find(vpg_key(device_vpg_));
  return it == vpg_servers_.end() || it->second.empty() ? nullptr : &it->second;
}

int PslKit::check_servers() {
  std::vector<Ipv4Address> servers;
  bool tcp_mode = false;
  {
    std::lock_guard lock(table_->session_lock());
    hello_answered_ = false;
    // Dereferenced without a check, so this must run after PSL_Device_Login has confirmed
    // device_servers() is non-null.
    servers = *device_servers();
    tcp_mode = tcp_mode_;
  }
  if (tcp_mode) {  // UDP did not get through to the masters: a server must take a TCP connection,
                   // which then carries the logins and the set-up and relay traffic
    Ipv4Address s;
    const int fd = psl_connect_first_server(servers, s);
    if (fd < 0) return PSL_ERROR_SERVER_TCP_FAILED;
    {
      base::MutexLock lock(socket_mutex_);
      // Any earlier TCP connection is closed before the new one replaces it, and tcp_generation_
      // goes up with each replacement.
      close_tcp_locked();
      tcp_fd_ = fd;
      tcp_server_ = s;
      ++tcp_generation_;
    }
    wake_threads();  // the connection manager starts reading it
    base::logf("PSL: TCP mode: logging in over TCP to %s:%d\n", ipv4_text(s.ip), s.port);
    return 0;
  }
  // Five rounds of hellos to every server, each waiting up to 1000 ms.
  for (int waited = 0; waited < kHelloLimitMs; waited += kHelloPeriodMs) {
    {
      std::lock_guard lock(table_->session_lock());
      for (const Ipv4Address& s : servers) send_hello(s);
    }
    if (wait_until([this] { return hello_answered_; }, kHelloPeriodMs)) return 0;
  }
  return PSL_ERROR_NO_SERVER_ANSWER;
}

void PslKit::send_login(const Ipv4Address& server, bool over_tcp, PslRequest request) {
  PslLogin login;
  login.uid = uid_;
  login.local_address = local_address_towards(server);
  login.nat_type = nat_.nat_type();
  login.wan = nat_.wan_list();
  login.wan_flags = nat_.wan_flags();
  // login_serial_ rises with each login sent.
  login.serial = login_serial_++;
  login.instance_id = instance_id_;
  login.period_s = static_cast<uint16_t>(schedule_.period_s());
  PslHeader h;
  h.type = MSG_DEV_LOGIN;
  h.direction = PSL_DIR_LOGIN;
  outstanding_.sent(request, PslSource{server, over_tcp}, clock_.monotonic_ms());
  send_to_server(server, over_tcp, h, psl_encode_login(login));
}

bool PslKit::sessions_busy() const {
  // The result feeds reopen_due in login_task. A pending setup, a used LAN entry, or any session
  // id whose status is not invalid counts as busy.
  if (lan_.used() > 0 || !setups_.empty()) return true;
  for (int sid = 0; sid < table_->max_sessions(); ++sid) {
    if (table_->PSL_Check_Session_Status(sid) != PSL_ERROR_INVALID_SESSION) return true;
  }
  return false;
}

void PslKit::login_task() {
  if (banned_) {
    // After a ban the login task is removed and nothing more is sent.
    tasks_.remove(login_task_id_);
    return;
  }
  if (schedule_.before_login()) {
    // The logged-in bit is cleared and the callback told when before_login reports that replies
    // stopped.
    login_info_ &= ~PSL_LOGIN_INFO_LOGGED_IN;
    base::logf("PSL: no login reply from the service; logging in every second\n");
    if (login_info_cb_) login_info_cb_(login_info_);
  }
  if (schedule_.reopen_due(sessions_busy(), fixed_port_)) {
    // The reopen itself is done by the woken threads; this only raises the flag.
    reopen_requested_ = true;
    wake_threads();
  }
  if (tcp_mode_) {  // one login over the TCP connection; without one, the connection manager makes it
    bool connected = false;
    Ipv4Address server;
    {
      base::MutexLock lock(socket_mutex_);
      connected = tcp_fd_ >= 0;
      server = tcp_server_;
    }
    if (connected) {
      send_login(server, true);
    } else {
      tcp_reconnect_requested_ = true;
      wake_threads();
    }
  } else if (const std::vector<Ipv4Address>* servers = device_servers()) {
    // Without TCP mode, one login goes to each listed server.
    for (const Ipv4Address& s : *servers) send_login(s);
  } else {
    for (const Ipv4Address& m : masters_) send_query(m, uid_);  // no server-list entry: ask again
  }
  schedule_.login_sent();
  // The period is read after login_sent, so the next run follows whatever the schedule now sets.
  tasks_.set_period(login_task_id_, schedule_.period_s() * 1000, clock_.monotonic_ms());
}

void PslKit::nat_keepalive_task() {
  const std::vector<Ipv4Address>* servers = device_servers();
  if (!servers || tcp_mode_) return;
  // Keepalives go out every 5000 ms over UDP only, one to each listed server.
  for (const Ipv4Address& s : *servers) send_to(s, PSL_NAT_KEEPALIVE);
}

void PslKit::start_login_tasks() {
  const int64_t now = clock_.monotonic_ms();
  // The first period is PSL_LOGIN_FIRST_PERIOD_S, and login_task resets it on every run.
  login_task_id_ = tasks_.create(now, PSL_LOGIN_FIRST_PERIOD_S * 1000, 0, [this] { login_task(); });
  // Every 86,400,000 ms (24 hours) the masters are asked again, and their replies refresh
  // vpg_servers_ through on_query_reply.
  tasks_.create(now, kServerListRefreshMs, 0, [this] {
    for (const Ipv4Address& m : masters_) send_query(m, uid_);
  });
  tasks_.create(now, kNatKeepalivePeriodMs, 0, [this] { nat_keepalive_task(); });
  // Runs under the session lock that PSL_Device_Login holds around this call.
  login_task();  // the first login goes out at once
}

int PslKit::PSL_Device_Login(const std::string& uid) {
  // login_mutex_ stays held through the multi-second waits in find_servers and check_servers,
  // which take the session lock only briefly.
  base::MutexLock login_lock(login_mutex_);
  // Once MAX_INVALID UIDs have been rejected, every call is refused, even before initialization is
  // checked.
  if (uid_guard_.invalid_count() >= PslUidGuard::MAX_INVALID) return PSL_ERROR_INVALID_UID;
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  {
    std::lock_guard lock(table_->session_lock());
    if (banned_) return PSL_ERROR_BANNED;
    if (logged_in_call_done_) return PSL_ERROR_ALREADY_LOGGED_IN;
  }
  if (uid_guard_.check(uid) != 0) return PSL_ERROR_INVALID_UID;

  // fail() clears uid_ and the LAN device identity, logs the code with its text and returns it.
  auto fail = [&](int code) {
    std::lock_guard lock(table_->session_lock());
    uid_.clear();
    lan_.set_device("", "");
    base::logf("PSL: login failed: %d (%s)\n", code, psl_error_text(code));
    return code;
  };
  {
    std::lock_guard lock(table_->session_lock());
    // Stored upper-cased; every reply's UID is upper-cased before it is compared with this.
    uid_ = psl_uid_upper(uid);
    lan_.set_device(uid_, device_name_);
  }
  if (open_lan_socket() != 0) return fail(PSL_ERROR_NO_RESOURCES);
  wake_threads();  // the connection manager starts watching the LAN socket
  {
    std::lock_guard lock(table_->session_lock());
    login_info_ |= PSL_LOGIN_INFO_SOCKETS;
  }
  if (const int rc = find_servers(); rc != 0) return fail(rc);
  {
    std::lock_guard lock(table_->session_lock());
    // The query was answered, but no server list is cached for the device's VPG.
    if (!device_servers()) return fail(PSL_ERROR_VPG_NOT_LISTED);
  }
  if (const int rc = check_servers(); rc != 0) return fail(rc);
  // The lock is held through start_login_tasks, so the first login_task runs under it.
  std::lock_guard lock(table_->session_lock());
  start_login_tasks();
  login_info_ |= PSL_LOGIN_INFO_TASKS;
  // From here on, further calls return PSL_ERROR_ALREADY_LOGGED_IN.
  logged_in_call_done_ = true;
  return 0;
}

void PslKit::PSL_Set_Device_Name(const std::string& name) {
  std::shared_ptr<PslSessionTable> table = sessions();
  // When sessions() returns null, the name is stored without taking a lock.
  if (!table) {
    device_name_ = name;
    return;
  }
  std::lock_guard lock(table->session_lock());
  device_name_ = name;
  // The LAN side gets the new name only once a login has set uid_.
  if (!uid_.empty()) lan_.set_device(uid_, device_name_);
}

void PslKit::set_login_info_callback(PslLoginInfoCb callback) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) {
    login_info_cb_ = std::move(callback);
    return;
  }
  std::lock_guard lock(table->session_lock());
  login_info_cb_ = std::move(callback);
}

void PslKit::set_sleep_callback(PslSleepCb callback) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) {
    sleep_cb_ = std::move(callback);
    return;
  }
  std::lock_guard lock(table->session_lock());
  sleep_cb_ = std::move(callback);
}

int PslKit::PSL_Get_Nat_Type() const {
  std::shared_ptr<PslSessionTable> table = sessions();
  // Without a session table the NAT type reads as 0.
  if (!table) return 0;
  std::lock_guard lock(table->session_lock());
  return static_cast<int>(nat_.nat_type());
}

bool PslKit::multi_login_alarm() const {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) return false;
  std::lock_guard lock(table->session_lock());
  return multi_login_alarm_;
}

uint64_t PslKit::dropped_messages() const {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) return 0;
  std::lock_guard lock(table->session_lock());
  return dropped_;
}

bool PslKit::tcp_connected() const {
  // tcp_fd_ is guarded by socket_mutex_, not by the session lock.
  base::MutexLock lock(socket_mutex_);
  return tcp_fd_ >= 0;
}

int PslKit::PSL_Get_Login_Info() const {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) return 0;
  std::lock_guard lock(table->session_lock());
  return login_info_;
}

}  // namespace p2p
