// The PSL kit: sockets, threads, login, LAN set-up, listen and accept (see psl_api.h).
#include "p2p/psl_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "base/log.h"
#include "net/sockets.h"

namespace p2p {

namespace {

constexpr int kQueryPeriodMs = 500;
constexpr int kQueryLimitMs = 5000;
constexpr int kHelloPeriodMs = 1000;
constexpr int kHelloLimitMs = 5000;
constexpr int kNatKeepalivePeriodMs = 5000;
constexpr int kServerListRefreshMs = 86'400'000;
constexpr int kReceiveBreakMs = 500;
constexpr int kUdpReceiveBuffer = 2 << 20;
constexpr int kTaskStepMs = 20;
constexpr int kListenStepMs = 10;
constexpr int kConnectStepMs = 200;
constexpr int kConfirmCopies = 3;
constexpr size_t kVpgServerEntries = 32;
constexpr int kKnockPeriodMs = 50;
constexpr int kKnockLimitMs = 3000;
constexpr int kRelayPeriodMs = 500;
constexpr int kRelayLimitMs = 10000;
constexpr int kPortProbeRange = 300;
constexpr int kPreKnocks = 2;
constexpr int kTcpConnectMs = 2000;
constexpr int kTcpSendLimitMs = 500;  // a record not taken by the kernel within this breaks the connection
constexpr int kTcpRetryMs = 1000;     // at most one new TCP connection to the servers a second
constexpr int kRequestPeriodMs = 500;
constexpr int kClientStepMs = 50;
constexpr size_t kMaxSetups = PSL_PRE_SESSION_COUNT;  // clients being set up directly or by relay at once

sockaddr_in to_sockaddr(const Ipv4Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

Ipv4Address from_sockaddr(const sockaddr_in& sa) {
  return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

uint32_t parse_ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// The sockets do not block: a send that finds the socket's buffer full (an uplink whose queue is full)
// drops the datagram, as a full link would, and the layers above repair what they need. Taking it as a
// failed send ended the phone's reliable channel on the first congested burst.
bool send_buffer_full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

// A non-blocking UDP socket bound to ip:port (port 0: any). Its fd, or -1.
// A phone's bulk flow arrives in bursts of hundreds of datagrams while the receive thread waits for the
// session lock; the default buffer (about 200 KB) dropped 2% of them on loopback, and each drop stalls an
// RCT stream until it is repaired.
int bind_udp(uint32_t ip, uint16_t port, bool broadcast) {
  return net::open_udp_socket(ip, port, broadcast, kUdpReceiveBuffer);
}

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// A TCP connection to `to` within `timeout_ms`: its fd, or -1 with the reason in `err`.
int connect_tcp(const Ipv4Address& to, int timeout_ms, int& err) {
  return net::connect_tcp_within(to.ip, to.port, timeout_ms, err);
}

// A connected TCP socket made blocking for whole-record sends, with a send time limit.
void make_blocking_for_records(int fd) {
  net::setblock(fd);
  timeval limit{0, kTcpSendLimitMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

std::tuple<uint16_t, uint16_t, uint16_t> vpg_key(const PslVpg& v) { return {v.vendor, v.product, v.group}; }

}  // namespace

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

void psl_apply_master_names_setting(PslKitConfig& config, const std::string& setting) {
  const size_t semicolon = setting.find(';');
  config.master_names = psl_split_master_names(setting.substr(0, semicolon));
  config.backup_master_names.clear();
  if (semicolon != std::string::npos) config.backup_master_names = psl_split_master_names(setting.substr(semicolon + 1));
}

// ---------------------------------------------------------------------------------------------
// Task manager

int PslTaskManager::create(int64_t now_ms, int period_ms, int lifetime_ms, Callback callback) {
  const int id = next_id_++;
  Task& t = tasks_[id];
  t.period_ms = std::max(1, period_ms);
  t.next_ms = now_ms + t.period_ms;
  t.end_ms = lifetime_ms > 0 ? now_ms + lifetime_ms : 0;
  t.callback = std::move(callback);
  return id;
}

void PslTaskManager::remove(int id) { tasks_.erase(id); }

void PslTaskManager::set_period(int id, int period_ms, int64_t now_ms) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.period_ms = std::max(1, period_ms);
  it->second.next_ms = now_ms + it->second.period_ms;
}

void PslTaskManager::run_due(int64_t now_ms) {
  std::vector<int> due;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second.end_ms != 0 && now_ms >= it->second.end_ms) {
      it = tasks_.erase(it);
      continue;
    }
    if (now_ms >= it->second.next_ms) due.push_back(it->first);
    ++it;
  }
  // In ID order; a callback may remove or re-time any task, itself included.
  for (int id : due) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    it->second.next_ms = now_ms + it->second.period_ms;
    Callback callback = it->second.callback;
    callback();
  }
}

int64_t PslTaskManager::next_due_in(int64_t now_ms) const {
  int64_t best = -1;
  for (const auto& [id, t] : tasks_) {
    const int64_t in = std::max<int64_t>(0, t.next_ms - now_ms);
    if (best < 0 || in < best) best = in;
  }
  return best;
}

// ---------------------------------------------------------------------------------------------
// Set-up and tear-down

PslKit::PslKit(PslKitConfig config, base::Clock& clock)
    : config_(std::move(config)), clock_(clock), random_(std::random_device{}()) {}

PslKit::~PslKit() {
  if (initialized_) PSL_DeInitialize();
}

std::shared_ptr<PslSessionTable> PslKit::sessions() const {
  std::lock_guard lock(table_mutex_);
  return table_;
}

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
    table->set_batch_sender(
        [this](const PslSendPath& path, std::span<const uint8_t> bytes, std::span<const size_t> ends) {
          return send_batch(path, bytes, ends);
        });
  } catch (const std::bad_alloc&) {
    return PSL_ERROR_OUT_OF_MEMORY;
  }
  std::error_code ec;
  table->set_debug_mode(std::filesystem::exists("notimeout", ec));
  {
    std::lock_guard lock(table_mutex_);
    table_ = table;
  }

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
  client_setup_.reset();
  query_uid_.clear();
  has_device_info_ = false;
  vpg_servers_.clear();
  login_task_id_ = 0;
  search_reply_.reset();

  if (pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) != 0) return PSL_ERROR_NO_RESOURCES;
  fixed_port_ = udp_port != 0;
  if (open_udp_socket(udp_port) != 0) {
    close_sockets();
    return PSL_ERROR_NO_RESOURCES;
  }
  running_ = true;
  try {
    connection_manager_ = std::thread([this] { connection_manager_loop(); });
    task_manager_ = std::thread([this] { task_manager_loop(); });
  } catch (const std::system_error&) {
    running_ = false;
    wake_threads();
    if (connection_manager_.joinable()) connection_manager_.join();
    close_sockets();
    return PSL_ERROR_NO_RESOURCES;
  }
  pthread_setname_np(task_manager_.native_handle(), "psl_sktaskmgr");
  pthread_setname_np(connection_manager_.native_handle(), "psl_connmgr");
  initialized_ = true;
  base::logf("PSL: UDP socket on port %d\n", static_cast<int>(udp_port_.load()));
  return 0;
}

int PslKit::PSL_DeInitialize() {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  for (int sid = 0; sid < table->max_sessions(); ++sid) table->PSL_Session_Close(sid);
  table->set_deinitializing(true);
  running_ = false;
  wake_threads();
  {
    std::lock_guard lock(pass_mutex_);
    pass_cv_.notify_all();
  }
  if (connection_manager_.joinable()) connection_manager_.join();
  if (task_manager_.joinable()) task_manager_.join();
  close_sockets();
  {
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

// ---------------------------------------------------------------------------------------------
// Sockets

int PslKit::open_udp_socket(uint16_t port) {
  const int fd = bind_udp(parse_ip(config_.bind_ip), port, true);
  if (fd < 0) return -1;
  std::lock_guard lock(socket_mutex_);
  udp_fd_ = fd;
  udp_port_ = net::local_port_of(fd);
  return 0;
}

int PslKit::open_lan_socket() {
  std::lock_guard lock(socket_mutex_);
  if (lan_fd_ >= 0) return 0;
  const int fd = bind_udp(parse_ip(config_.bind_ip), config_.lan_search_port, true);
  if (fd < 0) return -1;
  lan_fd_ = fd;
  lan_port_ = net::local_port_of(fd);
  return 0;
}

void PslKit::close_sockets() {
  std::lock_guard lock(socket_mutex_);
  for (int* fd : {&udp_fd_, &lan_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  close_tcp_locked();
  udp_port_ = 0;
  lan_port_ = 0;
}

void PslKit::wake_threads() {
  std::lock_guard lock(socket_mutex_);
  if (wake_pipe_[1] < 0) return;
  const uint8_t byte = 1;
  [[maybe_unused]] const ssize_t n = write(wake_pipe_[1], &byte, 1);
}

int PslKit::send_to(const Ipv4Address& to, std::span<const uint8_t> datagram) {
  if (wire_cut_) return static_cast<int>(datagram.size());
  std::lock_guard lock(socket_mutex_);
  if (udp_fd_ < 0) return -1;
  const sockaddr_in sa = to_sockaddr(to);
  const ssize_t n = sendto(udp_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa),
                           sizeof sa);
  if (n < 0 && send_buffer_full(errno)) return static_cast<int>(datagram.size());  // dropped, as on the wire
  return n < 0 ? -1 : static_cast<int>(n);
}

int PslKit::send_batch(const PslSendPath& path, std::span<const uint8_t> bytes, std::span<const size_t> ends) {
  const int count = static_cast<int>(ends.size());
  if (wire_cut_) return count;
  if (path.kind == PslPathKind::tcp_relay) {
    size_t begin = 0;
    for (int i = 0; i < count; ++i) {
      if (send_tcp(bytes.subspan(begin, ends[static_cast<size_t>(i)] - begin)) < 0) return i;
      begin = ends[static_cast<size_t>(i)];
    }
    return count;
  }
  // One sendmmsg for the whole batch (it may take fewer than asked: the rest goes in the next call). A
  // failure ends the batch there, and the count says how many went out before it.
  const sockaddr_in sa = to_sockaddr(path.address);
  std::vector<iovec> iov(ends.size());
  std::vector<mmsghdr> messages(ends.size());
  size_t begin = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    iov[i].iov_base = const_cast<uint8_t*>(bytes.data() + begin);
    iov[i].iov_len = ends[i] - begin;
    messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&sa);
    messages[i].msg_hdr.msg_namelen = sizeof sa;
    messages[i].msg_hdr.msg_iov = &iov[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    begin = ends[i];
  }
  std::lock_guard lock(socket_mutex_);
  if (udp_fd_ < 0) return -1;
  int done = 0;
  while (done < count) {
    const int n = sendmmsg(udp_fd_, messages.data() + done, static_cast<unsigned>(count - done), 0);
    if (n < 0 && send_buffer_full(errno)) return count;  // the rest is dropped, as on the wire
    if (n <= 0) return done;
    done += n;
  }
  return done;
}

int PslKit::send_packet(const Ipv4Address& to, const PslHeader& header, std::span<const uint8_t> payload) {
  const std::vector<uint8_t> packet = psl_build_packet(header, payload);
  return send_to(to, packet);
}

void PslKit::close_tcp_locked() {
  if (tcp_fd_ >= 0) close(tcp_fd_);
  tcp_fd_ = -1;
}

int PslKit::send_tcp(std::span<const uint8_t> packet) {
  if (wire_cut_) return static_cast<int>(packet.size());
  const std::vector<uint8_t> record = psl_tcp_record(packet);
  if (record.empty()) return -1;
  std::lock_guard lock(socket_mutex_);
  if (tcp_fd_ < 0) return -1;
  const ssize_t n = send(tcp_fd_, record.data(), record.size(), MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(record.size())) {
    // A record cut short leaves the stream broken: the connection goes; the login task makes a new one.
    base::logf("PSL: TCP connection to %s:%d lost while sending\n", ipv4_text(tcp_server_.ip), tcp_server_.port);
    close_tcp_locked();
    return -1;
  }
  return static_cast<int>(packet.size());
}

int PslKit::send_to_server(const Ipv4Address& to, bool over_tcp, const PslHeader& header,
                           std::span<const uint8_t> payload) {
  const std::vector<uint8_t> packet = psl_build_packet(header, payload);
  return over_tcp ? send_tcp(packet) : send_to(to, packet);
}

// On the connection manager's thread, without the session lock: a new TCP connection to one of the
// device's P2P servers after the last one was lost, with a login on it at once. At most one attempt a
// second, so that a server that takes connections and drops them is not hammered.
void PslKit::connect_tcp_server() {
  const auto now = std::chrono::steady_clock::now();
  if (now - tcp_last_attempt_ < std::chrono::milliseconds(kTcpRetryMs)) return;
  tcp_last_attempt_ = now;
  std::vector<Ipv4Address> servers;
  {
    std::lock_guard lock(table_->session_lock());
    if (!tcp_mode_) return;
    if (const std::vector<Ipv4Address>* list = device_servers()) servers = *list;
  }
  for (const Ipv4Address& s : servers) {
    int err = 0;
    const int fd = connect_tcp(s, kTcpConnectMs, err);
    if (fd < 0) continue;
    make_blocking_for_records(fd);
    std::lock_guard lock(socket_mutex_);
    if (tcp_fd_ >= 0) {
      close(fd);
      return;
    }
    tcp_fd_ = fd;
    tcp_server_ = s;
    ++tcp_generation_;
    base::logf("PSL: TCP connection to %s:%d\n", ipv4_text(s.ip), s.port);
    break;
  }
  Ipv4Address server;
  {
    std::lock_guard lock(socket_mutex_);
    if (tcp_fd_ < 0) return;
    server = tcp_server_;
  }
  std::lock_guard lock(table_->session_lock());
  if (tcp_mode_ && logged_in_call_done_) send_login(server, true);
}

// Reads what the TCP connection has and dispatches every complete record; a closed or broken stream
// ends the connection.
void PslKit::read_tcp(int polled_fd) {
  uint8_t chunk[2048];
  ssize_t n = 0;
  Ipv4Address server;
  {
    std::lock_guard lock(socket_mutex_);
    if (tcp_fd_ != polled_fd) return;  // closed or replaced meanwhile
    if (tcp_reader_generation_ != tcp_generation_) {  // a new connection: nothing of the old one is kept
      tcp_reader_.reset();
      tcp_reader_generation_ = tcp_generation_;
    }
    n = recv(tcp_fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    server = tcp_server_;
  }
  std::vector<std::vector<uint8_t>> packets;
  if (n <= 0 || !tcp_reader_.feed(std::span<const uint8_t>(chunk, static_cast<size_t>(n)), packets)) {
    std::lock_guard lock(socket_mutex_);
    if (tcp_fd_ == polled_fd) {
      base::logf("PSL: TCP connection to %s:%d closed\n", ipv4_text(server.ip), server.port);
      close_tcp_locked();
      tcp_reconnect_requested_ = true;  // the connection manager's next pass connects again
    }
  }
  for (const std::vector<uint8_t>& bytes : packets) dispatch(Received{bytes, server, Socket::tcp});
}

// A stale NAT mapping is left behind: the UDP socket moves to a new local port.
void PslKit::reopen_udp_socket() {
  {
    std::lock_guard lock(socket_mutex_);
    if (udp_fd_ >= 0) close(udp_fd_);
    udp_fd_ = -1;
  }
  open_udp_socket(0);
  std::lock_guard lock(table_->session_lock());
  nat_.reset();
  schedule_.forget_servers();
  base::logf("PSL: UDP socket moved to port %d\n", static_cast<int>(udp_port_.load()));
}

// ---------------------------------------------------------------------------------------------
// Threads

PslKit::ReceiveBatch::ReceiveBatch() : bytes(kReceiveBatch * kDatagramMax) {
  for (size_t k = 0; k < kReceiveBatch; ++k) {
    iov[k] = {bytes.data() + k * kDatagramMax, kDatagramMax};
    messages[k].msg_hdr.msg_iov = &iov[k];
    messages[k].msg_hdr.msg_iovlen = 1;
  }
}

int PslKit::ReceiveBatch::receive(int fd) {
  for (size_t k = 0; k < kReceiveBatch; ++k) {
    messages[k].msg_hdr.msg_name = &from[k];
    messages[k].msg_hdr.msg_namelen = sizeof from[k];
  }
  return recvmmsg(fd, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
}

std::span<uint8_t> PslKit::ReceiveBatch::datagram(size_t k) {
  return std::span<uint8_t>(bytes.data() + k * kDatagramMax, messages[k].msg_len);
}

// The datagrams of one receive are parsed first, in their own bytes, and then handed over under one
// hold of the session lock: a busy session pays one lock hand-over per batch, not one per datagram, and
// its data is handed on where the receive put it. The rare packet no session takes is copied for the
// other handlers.
void PslKit::dispatch_batch(ReceiveBatch& batch, int count, Socket socket) {
  const size_t n = static_cast<size_t>(count);
  bool parsed[kReceiveBatch];
  for (size_t k = 0; k < n; ++k) {
    parsed[k] = psl_parse_packet_in_place(batch.datagram(k), batch.views[k]);  // else a keep-alive or a stranger
  }
  std::lock_guard lock(table_->session_lock());
  for (size_t k = 0; k < n; ++k) {
    if (!parsed[k]) continue;
    const PslPacketView& view = batch.views[k];
    const Received received{batch.datagram(k), from_sockaddr(batch.from[k]), socket};
    if (table_->on_packet(view, PslSource{received.from})) continue;
    PslPacket& packet = dispatch_packet_;
    packet.header = view.header;
    packet.payload.assign(view.payload.begin(), view.payload.end());
    dispatch_other(packet, received);
  }
}

void PslKit::connection_manager_loop() {
  ReceiveBatch batch;
  while (running_) {
    if (reopen_requested_.exchange(false)) reopen_udp_socket();
    if (tcp_reconnect_requested_.exchange(false)) connect_tcp_server();
    pollfd fds[4];
    Socket kinds[4] = {Socket::udp, Socket::udp, Socket::udp, Socket::udp};
    nfds_t count = 0;
    {
      std::lock_guard lock(socket_mutex_);
      fds[count++] = pollfd{wake_pipe_[0], POLLIN, 0};
      if (udp_fd_ >= 0) {
        kinds[count] = Socket::udp;
        fds[count++] = pollfd{udp_fd_, POLLIN, 0};
      }
      if (lan_fd_ >= 0) {
        kinds[count] = Socket::lan;
        fds[count++] = pollfd{lan_fd_, POLLIN, 0};
      }
      if (tcp_fd_ >= 0) {
        kinds[count] = Socket::tcp;
        fds[count++] = pollfd{tcp_fd_, POLLIN, 0};
      }
    }
    if (poll(fds, count, kReceiveBreakMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      uint8_t drain[64];
      while (read(fds[0].fd, drain, sizeof drain) > 0) {
      }
    }
    for (nfds_t i = 1; i < count; ++i) {
      if (kinds[i] == Socket::tcp) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_tcp(fds[i].fd);
        continue;
      }
      if (!(fds[i].revents & POLLIN)) continue;
      for (;;) {
        int n;
        {
          std::lock_guard lock(socket_mutex_);
          const int fd = kinds[i] == Socket::udp ? udp_fd_ : lan_fd_;
          if (fd != fds[i].fd) break;  // the socket was replaced meanwhile
          n = batch.receive(fd);
        }
        if (n <= 0) break;
        dispatch_batch(batch, n, kinds[i]);
        if (n < static_cast<int>(kReceiveBatch)) break;  // the socket is empty for now
      }
    }
    table_->end_receive_burst();
  }
}

void PslKit::task_manager_loop() {
  while (running_) {
    {
      std::lock_guard lock(table_->session_lock());
      const int64_t now = clock_.monotonic_ms();
      table_->run_due_tasks();
      tasks_.run_due(now);
      lan_.expire(now);  // the pre-sessions' 30 seconds
    }
    std::unique_lock lock(pass_mutex_);
    ++task_passes_;
    pass_cv_.notify_all();
    pass_cv_.wait_for(lock, std::chrono::milliseconds(kTaskStepMs), [this] { return !running_; });
  }
}

void PslKit::wait_task_pass() {
  std::unique_lock lock(pass_mutex_);
  const uint64_t target = task_passes_ + 2;
  pass_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return task_passes_ >= target || !running_; });
}

bool PslKit::wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard lock(table_->session_lock());
      if (done()) return true;
    }
    if (!running_ || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

// ---------------------------------------------------------------------------------------------
// Received packets

void PslKit::dispatch(const Received& received) {
  PslPacket& packet = dispatch_packet_;
  if (!psl_parse_packet(received.bytes, packet)) return;  // NAT keep-alives and strangers
  std::lock_guard lock(table_->session_lock());
  if (table_->on_packet(packet, PslSource{received.from, received.socket == Socket::tcp})) return;
  dispatch_other(packet, received);
}

void PslKit::note_dropped(uint16_t type, const PslSource& from, const char* why) {
  ++dropped_;
  const uint64_t count = drop_note_.drop(clock_.monotonic_ms());
  if (count == 0) return;
  base::logf("PSL: dropped message 0x%04X from %s:%d%s: %s (%llu dropped since the last note)\n", type,
             ipv4_text(from.address.ip), from.address.port, from.over_tcp ? " (TCP)" : "", why,
             static_cast<unsigned long long>(count));
}

void PslKit::dispatch_other(const PslPacket& packet, const Received& received) {
  const bool over_tcp = received.socket == Socket::tcp;
  const PslSource source{received.from, over_tcp};
  if (!over_tcp && client_setup_ && client_takes(packet, source)) return;
  // A server's message is taken only from where a request it answers is outstanding: a reply to a login
  // from an address we sent no login to is dropped, and so is a query reply from anyone but the masters
  // queried while the query runs.
  if (const PslRequestSet answers = psl_requests_answered_by(packet.header.type);
      answers != 0 && !outstanding_.answers(answers, source, clock_.monotonic_ms())) {
    note_dropped(packet.header.type, source, "no request of ours outstanding there");
    return;
  }
  switch (packet.header.type) {
    case MSG_QUERY_DEVICE_ACK:
    case MSG_QUERY_DEVICE_ACK_OLD1:
    case MSG_QUERY_DEVICE_ACK_OLD2:
      on_query_reply(packet, !over_tcp);
      break;
    case MSG_HELLO_ACK:
    case MSG_HELLO_ACK_NAT1:
      on_hello_reply(packet, !over_tcp);
      break;
    case MSG_DEV_LOGIN_ACK:
    case MSG_DEV_LOGIN_ACK2:
      on_login_reply(packet, received.from, !over_tcp);
      break;
    case MSG_NAT_CHECK_ACK_A:
    case MSG_NAT_CHECK_ACK_B:
    case MSG_NAT_CHECK_ACK_C:
      if (!over_tcp) nat_.on_nat_check_reply();  // only what comes over UDP says anything of the NAT
      break;
    case MSG_LAN_SEARCH:
    case MSG_LAN_SEARCH_EX:
      if (!over_tcp) on_lan_search(packet, received.from);
      break;
    case MSG_LAN_SEARCH_REPLY:
      if (!over_tcp) on_search_reply(packet, received.from);
      break;
    case MSG_P2P_PUNCH_TO:
      on_punch_to(packet, received.from, over_tcp);
      break;
    case MSG_CONNECT_REQUEST:
      on_connect_request(packet, received.from, over_tcp);
      break;
    case MSG_P2P_KNOCK:
      on_knock(packet, source);
      break;
    case MSG_P2P_KNOCK_R:
      on_knock_reply(packet, source);
      break;
    case MSG_RLY_REQUEST_R2:
      on_relay_reply(packet, source);
      break;
    case MSG_RLY_ESTABLISHED:
      on_relay_established(packet, source);
      break;
    case MSG_CAPABILITY_QUERY:
      on_capability_query(packet, received.from);
      break;
    case MSG_ALARM_MULTI_LOGIN:
    case MSG_ALARM_MULTI_LOGIN_CLEAR:
      on_multi_login(packet);
      break;
    case MSG_P2P_SERVER_REFUSE:
      base::logf("PSL: refused by server %s:%d\n", ipv4_text(received.from.ip), received.from.port);
      break;
    default:
      break;  // diagnostic pings and set-up messages this kit does not take yet
  }
}

void PslKit::on_query_reply(const PslPacket& packet, bool over_udp) {
  PslQueryReply reply;
  if (!psl_decode_query_reply(packet.header.type, packet.payload, reply)) return;
  if (over_udp) nat_.on_wan_report(reply.wan);  // taken before anything else is checked
  if (!query_uid_.empty() && psl_uid_upper(reply.uid) == query_uid_ && reply.has_servers && !reply.servers.empty()) {
    queried_servers_ = reply.servers;  // a client asked where its device logs in
    return;
  }
  if (uid_.empty() || psl_uid_upper(reply.uid) != uid_) return;
  if (!reply.has_servers || reply.servers.empty()) return;
  if (reply.has_vpg) {
    device_vpg_ = reply.vpg;
    has_device_info_ = true;
    table_->set_device_vpg(reply.vpg);
  }
  query_answered_ = true;  // answered; without a VPG of its own the device is not listed (-44)
  if (!has_device_info_) return;
  const auto key = vpg_key(device_vpg_);
  if (!vpg_servers_.count(key) && vpg_servers_.size() >= kVpgServerEntries) vpg_servers_.erase(vpg_servers_.begin());
  vpg_servers_[key] = reply.servers;
}

void PslKit::on_hello_reply(const PslPacket& packet, bool over_udp) {
  hello_answered_ = true;
  if (!over_udp) return;  // only what comes over UDP says anything of the NAT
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
  const int old_period = schedule_.period_s();
  if (schedule_.on_reply()) {
    login_info_ |= PSL_LOGIN_INFO_LOGGED_IN;
    base::logf("PSL: %s logged in to %s:%d\n", uid_, ipv4_text(from.ip), from.port);
    if (login_info_cb_) login_info_cb_(login_info_);
  }
  bool handled = false;
  if (reply.has_flags && reply.banned && !banned_) {
    banned_ = true;
    table_->set_banned(true);
    base::logf("PSL: %s is banned by the service\n", uid_);
  }
  if (reply.has_flags && reply.sleep) {
    base::logf("PSL: sleep requested by %s:%d\n", ipv4_text(from.ip), from.port);
    if (sleep_cb_) sleep_cb_(from);
    handled = true;
  }
  if (!handled && over_udp && reply.wan.ip != 0) {  // a TCP connection's address says nothing of the NAT
    nat_.add_to_wan_list(reply.wan);
    schedule_.on_server_wan(from, reply.wan);
  }
  if (schedule_.period_s() != old_period) {
    tasks_.set_period(login_task_id_, schedule_.period_s() * 1000, clock_.monotonic_ms());
  }
}

// The multi-login alarm (another device logs in with our UID) and its clearing (that device went away).
void PslKit::on_multi_login(const PslPacket& packet) {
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

void PslKit::on_lan_search(const PslPacket& packet, const Ipv4Address& from) {
  PslLanSearch search;
  const bool full_form = psl_decode_lan_search(packet.payload, search);
  const bool exists = full_form && table_->find_by_random_id(search.random_id) >= 0;
  const bool table_full = table_->is_full();
  const PslLanAction action = lan_.on_search(packet.payload, from, table_full, exists, clock_.monotonic_ms());
  if (action.kind == PslLanAction::Kind::connect) {
    open_lan_session(action.confirmed);
    return;
  }
  if (action.kind != PslLanAction::Kind::reply) return;
  PslHeader h;
  h.type = MSG_LAN_SEARCH_REPLY;
  h.direction = PSL_DIR_SEARCH_REPLY;
  if (table_full) h.direction_flags = PSL_DIRFLAG_TABLE_FULL;
  const std::vector<uint8_t> payload = psl_encode_search_reply(action.reply, action.old_form);
  const bool plain_search = !full_form || search.sub_type == PSL_SEARCH;
  const int copies = 1 + (plain_search ? static_cast<int>(random_() % (PSL_SEARCH_REPEAT_MAX + 1)) : 0);
  for (int i = 0; i < copies; ++i) send_packet(from, h, payload);
}

void PslKit::open_lan_session(const PslPreSession& client) {
  if (table_->find_by_random_id(client.random_id) >= 0) return;
  PslSessionSetup setup;
  setup.role = PslRole::device;
  setup.peer_uid = client.client_uid;
  setup.random_id = client.random_id;
  setup.has_random_id = true;
  setup.send_random_id = client.protocol_version >= PSL_PROTOCOL_VERSION;
  setup.short_id = psl_short_id(client.random_id);
  setup.path = PslSendPath{PslPathKind::lan, client.address};
  setup.local_address = local_address_towards(client.address);
  setup.remote_protocol_version = client.protocol_version;
  setup.remote_channel = client.channel;
  const int sid = table_->open_session(setup);
  if (sid < 0) return;
  base::logf("PSL: LAN session %d with %s at %s:%d\n", sid, client.client_uid, ipv4_text(client.address.ip),
             client.address.port);
}

void PslKit::on_search_reply(const PslPacket& packet, const Ipv4Address& from) {
  PslSearchReply reply;
  if (!psl_decode_search_reply(packet.payload, reply)) return;
  if (wanted_uid_.empty() || psl_uid_upper(reply.uid) != wanted_uid_) return;
  search_reply_ = reply;
  search_reply_from_ = from;
}


void PslKit::on_capability_query(const PslPacket& packet, const Ipv4Address& from) {
  PslCapability query;
  if (!psl_decode_capability_query(packet.payload, query)) return;
  if (uid_.empty() || psl_uid_upper(query.uid) != uid_) return;
  PslCapability reply;
  reply.uid = uid_;
  reply.random_id = query.random_id;
  PslHeader h;
  h.type = MSG_CAPABILITY_REPLY;
  h.direction = PSL_DIR_DEVICE;
  send_packet(from, h, psl_encode_capability_reply(reply));
}

// ---------------------------------------------------------------------------------------------
// Direct set-up (punch and knock) and relay set-up

PslHeader PslKit::knock_header(uint16_t type, uint16_t short_id) const {
  PslHeader h;
  h.type = type;
  h.direction = PSL_DIR_KNOCK;
  h.session_id = short_id;
  if (table_->is_full()) h.direction_flags = PSL_DIRFLAG_TABLE_FULL;  // the busy flag
  return h;
}

void PslKit::send_pre_knocks(const Ipv4Address& to) {
  if (!pre_knock_) return;
  PslHeader h;
  h.type = MSG_PRE_KNOCK;
  h.direction = PSL_DIR_KNOCK;
  for (int i = 0; i < kPreKnocks; ++i) send_packet(to, h, {});
}

void PslKit::send_knock_reply(uint16_t type, const std::string& target_uid, const RandomId& id, uint32_t channel,
                              const Ipv4Address& to) {
  PslKnockReply reply;
  reply.target_uid = target_uid;
  reply.sender_uid = uid_;
  reply.random_id = id;
  reply.protocol_version = PSL_PROTOCOL_VERSION;
  reply.channel = channel;
  send_pre_knocks(to);
  send_packet(to, knock_header(type, psl_short_id(id)), psl_encode_knock_reply(reply));
}

PslKit::DirectSetup* PslKit::find_setup(uint16_t short_id) {
  for (auto& [id, setup] : setups_) {
    if (psl_short_id(id) == short_id) return &setup;
  }
  return nullptr;
}

void PslKit::end_setup(const RandomId& id) {
  auto it = setups_.find(id);
  if (it == setups_.end()) return;
  tasks_.remove(it->second.task_id);
  setups_.erase(it);
}

void PslKit::on_punch_to(const PslPacket& packet, const Ipv4Address& from, bool over_tcp) {
  PslPunchTo punch;
  if (!psl_decode_punch_to(packet.payload, punch)) return;
  if (uid_.empty() || psl_uid_upper(punch.target_uid) != uid_) return;
  // Only a server we log in to gets here (dispatch_other): else anyone could make the device knock an
  // address of their choosing.
  if (table_->is_recently_closed(punch.random_id) || table_->find_by_random_id(punch.random_id) >= 0) return;
  if (!setups_.count(punch.random_id) && setups_.size() >= kMaxSetups) return;
  const int64_t now = clock_.monotonic_ms();
  DirectSetup& setup = setups_[punch.random_id];
  setup.client_uid = punch.client_uid;
  setup.random_id = punch.random_id;
  setup.protocol_version = punch.protocol_version;
  setup.candidates = punch.candidates;
  setup.server = from;
  setup.over_tcp = over_tcp;
  if (!setup.punched) {  // knocking and the relay fall-back count from the first punch
    setup.punched = true;
    setup.start_ms = now;
  }
  if (setup.task_id == 0) {
    const RandomId id = punch.random_id;
    setup.task_id = tasks_.create(now, kKnockPeriodMs, 0, [this, id] { setup_task(id); });
  }
  if (!over_tcp) {  // in TCP mode no UDP gets through: no port probe and no knocks, the relay at once
    // A login to a port offset from the server's, so that it sees how the NAT allocates ports.
    const uint32_t offset =
        static_cast<uint32_t>((clock_.wall_seconds() + static_cast<int64_t>(port_probe_start_)) % kPortProbeRange);
    send_login(Ipv4Address{from.ip, static_cast<uint16_t>(from.port + offset)}, false, PslRequest::port_probe);
  }
  setup_task(punch.random_id);  // the first knocks (or relay request) go out at once
}

// Every 50 ms: knocks for 3 s, then relay requests every 500 ms for 10 s, then the client is dropped.
// A set-up ordered over TCP skips the knocks and asks for the relay over TCP from the start.
void PslKit::setup_task(const RandomId& id) {
  auto it = setups_.find(id);
  if (it == setups_.end()) return;
  DirectSetup& setup = it->second;
  const int64_t now = clock_.monotonic_ms();
  const int64_t elapsed = now - setup.start_ms;
  if (elapsed >= kKnockLimitMs + kRelayLimitMs) {
    base::logf("PSL: set-up of %s given up\n", setup.client_uid);
    end_setup(id);
    return;
  }
  if (!setup.punched) return;  // a connection request waits for its punch
  if (elapsed < kKnockLimitMs && !setup.over_tcp) {
    PslKnock knock;
    knock.target_uid = setup.client_uid;
    if (setup.protocol_version >= 10) knock.random_id = setup.random_id;
    knock.short_id = psl_short_id(setup.random_id);
    const std::vector<uint8_t> payload = psl_encode_knock(knock);
    for (const Ipv4Address& to : setup.candidates) {
      send_pre_knocks(to);
      send_packet(to, knock_header(MSG_P2P_KNOCK, psl_short_id(setup.random_id)), payload);
    }
    return;
  }
  if (setup.last_relay_ms >= 0 && now - setup.last_relay_ms < kRelayPeriodMs) return;
  setup.last_relay_ms = now;
  setup.relay.asked(PslSource{setup.server, setup.over_tcp});
  PslHeader h;
  h.type = MSG_RLY_REQUEST;
  h.direction = PSL_DIR_DEVICE_RELAY;
  send_to_server(setup.server, setup.over_tcp, h,
                 psl_encode_relay_request(PslRelayRequest{uid_, setup.random_id, PSL_PROTOCOL_VERSION}));
}

// A client's connection request relayed by a P2P server: the client is recorded (a pre-session that waits
// for the punch) and the server hears that the device is ready through a knock reply.
void PslKit::on_connect_request(const PslPacket& packet, const Ipv4Address& from, bool over_tcp) {
  PslConnectRequest request;
  if (!psl_decode_connect_request(packet.payload, request)) return;
  if (uid_.empty() || psl_uid_upper(request.target_uid) != uid_) return;
  if (table_->is_recently_closed(request.random_id)) return;
  if (!setups_.count(request.random_id) && setups_.size() >= kMaxSetups) return;
  if (table_->find_by_random_id(request.random_id) < 0) {
    const int64_t now = clock_.monotonic_ms();
    DirectSetup& setup = setups_[request.random_id];
    if (setup.task_id == 0) {
      setup.client_uid = request.client_uid;
      setup.random_id = request.random_id;
      setup.protocol_version = request.protocol_version;
      setup.candidates = {request.client_address};
      setup.server = from;
      setup.over_tcp = over_tcp;
      setup.start_ms = now;
      const RandomId id = request.random_id;
      setup.task_id = tasks_.create(now, kKnockPeriodMs, 0, [this, id] { setup_task(id); });
    }
  }
  PslKnockReply ready;
  ready.target_uid = request.client_uid;
  ready.sender_uid = uid_;
  ready.random_id = request.random_id;
  ready.protocol_version = PSL_PROTOCOL_VERSION;
  send_to_server(from, over_tcp, knock_header(MSG_P2P_KNOCK_R, psl_short_id(request.random_id)),
                 psl_encode_knock_reply(ready));
}

int PslKit::session_of_peer(const RandomId& id, const Ipv4Address& from) const {
  const int sid = table_->find_by_random_id(id);
  if (sid < 0) return -1;
  const std::optional<PslSendPath> path = table_->path_of(sid);
  return path && path->address == from ? sid : -1;
}

void PslKit::on_knock(const PslPacket& packet, const PslSource& from) {
  PslKnock knock;
  if (from.over_tcp || !psl_decode_knock(packet.payload, knock)) return;  // peers knock over UDP only
  if (uid_.empty() || psl_uid_upper(knock.target_uid) != uid_) return;
  const DirectSetup* setup = nullptr;
  if (knock.random_id) {
    if (auto it = setups_.find(*knock.random_id); it != setups_.end()) setup = &it->second;
  } else {
    setup = find_setup(static_cast<uint16_t>(knock.short_id));
  }
  if (setup) {
    send_knock_reply(MSG_P2P_KNOCK_R, setup->client_uid, setup->random_id, 0, from.address);
    return;
  }
  // The set-up is over: its peer may still be knocking because it missed our knock reply.
  PSL_Session_Info info;
  const int sid = knock.random_id ? session_of_peer(*knock.random_id, from.address) : -1;
  if (sid >= 0 && table_->PSL_Session_Check(sid, info) == 0) {
    send_knock_reply(MSG_P2P_KNOCK_R, info.peer_uid, *knock.random_id, 0, from.address);
    return;
  }
  note_dropped(packet.header.type, from, "no set-up of ours for that client");
}

int PslKit::open_setup_session(const std::string& client_uid, const RandomId& id, uint32_t version, uint32_t channel,
                               const PslSendPath& path, uint16_t relay_session_id) {
  PslSessionSetup setup;
  setup.role = PslRole::device;
  setup.peer_uid = client_uid;
  setup.random_id = id;
  setup.has_random_id = true;
  setup.send_random_id = version >= PSL_PROTOCOL_VERSION;
  setup.short_id = psl_short_id(id);
  setup.relay_session_id = relay_session_id;
  setup.path = path;
  setup.local_address = local_address_towards(path.address);
  setup.remote_protocol_version = version;
  setup.remote_channel = channel;
  return table_->open_session(setup);
}

void PslKit::on_knock_reply(const PslPacket& packet, const PslSource& from) {
  PslKnockReply reply;
  if (from.over_tcp || !psl_decode_knock_reply(packet.payload, reply)) return;  // peers answer over UDP only
  if (uid_.empty() || psl_uid_upper(reply.target_uid) != uid_) return;
  if (table_->is_recently_closed(reply.random_id)) return;  // a late packet of a closed session
  if (!setups_.count(reply.random_id)) {
    // No set-up of ours names this client: a stranger's knock reply opens nothing. Its own peer may
    // repeat it when our answer was lost, and gets the answer again.
    if (session_of_peer(reply.random_id, from.address) >= 0) {
      send_knock_reply(MSG_P2P_KNOCK_RR, reply.sender_uid, reply.random_id, reply.channel, from.address);
    } else {
      note_dropped(packet.header.type, from, "no set-up of ours for that client");
    }
    return;
  }
  if (table_->find_by_random_id(reply.random_id) < 0) {
    const PslPathKind kind = ipv4_is_private(from.address.ip) ? PslPathKind::lan : PslPathKind::p2p;
    const int sid = open_setup_session(reply.sender_uid, reply.random_id, reply.protocol_version, reply.channel,
                                       PslSendPath{kind, from.address}, 0);
    if (sid < 0) return;
    base::logf("PSL: %s session %d with %s at %s:%d\n", kind == PslPathKind::lan ? "LAN" : "P2P", sid,
               reply.sender_uid, ipv4_text(from.address.ip), from.address.port);
  }
  end_setup(reply.random_id);
  send_knock_reply(MSG_P2P_KNOCK_RR, reply.sender_uid, reply.random_id, reply.channel, from.address);
}

void PslKit::on_relay_reply(const PslPacket& packet, const PslSource& from) {
  PslRelayReply reply;
  if (!psl_decode_relay_reply(packet.payload, reply)) return;
  if (uid_.empty() || psl_uid_upper(reply.uid) != uid_) return;
  auto it = setups_.find(reply.random_id);
  if (it == setups_.end() || !it->second.relay.takes_reply(from)) {
    // A late answer to a request of a set-up that has its session already is no stranger's.
    if (table_->find_by_random_id(reply.random_id) < 0) {
      note_dropped(packet.header.type, from, "no relay request of ours went there");
    }
    return;
  }
  it->second.relay.named(reply.relay_address);
  base::logf("PSL: relay %s:%d session %d offered\n", ipv4_text(reply.relay_address.ip), reply.relay_address.port,
             reply.relay_session_id);
}

// Over UDP the session goes to the relay the message names; over TCP it stays on the connection the
// message came by (the TCP-relay path).
void PslKit::on_relay_established(const PslPacket& packet, const PslSource& from) {
  PslRelayEstablished message;
  if (!psl_decode_relay_established(packet.payload, message)) return;
  if (uid_.empty() || psl_uid_upper(message.device_uid) != uid_) return;
  if (table_->is_recently_closed(message.random_id)) return;
  auto it = setups_.find(message.random_id);
  if (it == setups_.end() || !it->second.relay.takes_established(from)) {
    if (table_->find_by_random_id(message.random_id) < 0) {
      note_dropped(packet.header.type, from, "not from a relay of a relay request of ours");
    }
    return;
  }
  if (table_->find_by_random_id(message.random_id) < 0) {
    const bool over_tcp = from.over_tcp;
    const Ipv4Address relay = !over_tcp && message.relay_address.ip != 0 ? message.relay_address : from.address;
    const PslPathKind kind = over_tcp ? PslPathKind::tcp_relay : PslPathKind::udp_relay;
    const int sid = open_setup_session(message.client_uid, message.random_id, message.protocol_version,
                                       message.channel, PslSendPath{kind, relay}, message.relay_session_id);
    if (sid < 0) return;
    base::logf("PSL: %s session %d with %s through %s:%d\n", over_tcp ? "TCP relay" : "relay", sid,
               message.client_uid, ipv4_text(relay.ip), relay.port);
  }
  end_setup(message.random_id);
}

// ---------------------------------------------------------------------------------------------
// Login

Ipv4Address PslKit::local_address_towards(const Ipv4Address& peer) const {
  Ipv4Address local{parse_ip(config_.bind_ip), udp_port_.load()};
  if (local.ip != 0) return local;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return local;
  const sockaddr_in sa = to_sockaddr(peer);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) == 0) local.ip = ntohl(mine.sin_addr.s_addr);
  }
  close(fd);
  return local;
}

int PslKit::resolve_masters(std::vector<Ipv4Address>& out) const {
  return resolve_names(config_.master_names, out);
}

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
  if (fd < 0) return false;
  const sockaddr_in sa = to_sockaddr(Ipv4Address{parse_ip("192.0.2.1"), PSL_MASTER_PORT});
  const bool unreachable = connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno == ENETUNREACH;
  close(fd);
  return unreachable;
}

void PslKit::send_query(const Ipv4Address& master, const std::string& uid) {
  PslHeader h;
  h.type = MSG_QUERY_DEVICE;
  h.direction = PSL_DIR_QUERY;
  outstanding_.sent(PslRequest::query, PslSource{master}, clock_.monotonic_ms());
  send_packet(master, h, psl_encode_query_device(uid));
}

void PslKit::send_hello(const Ipv4Address& server) {
  PslHeader h;
  h.type = MSG_HELLO;
  h.direction = PSL_DIR_HELLO;
  outstanding_.sent(PslRequest::hello, PslSource{server}, clock_.monotonic_ms());
  send_packet(server, h, psl_encode_hello({hello_serial_++, instance_id_}));
}

int PslKit::query_masters(const std::vector<Ipv4Address>& masters) {
  {
    std::lock_guard lock(table_->session_lock());
    query_answered_ = false;
  }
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
    const int fd = connect_tcp(m, kTcpConnectMs, connect_errno);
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
      [[maybe_unused]] const ssize_t n = send(fd, query.data(), query.size(), MSG_NOSIGNAL);
    }
  }
  std::vector<std::vector<uint8_t>> pending(fds.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueryLimitMs);
  bool answered = false;
  while (!answered && running_ && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), kListenStepMs * 10) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(polls[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t chunk[2048];
      const ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
      if (n <= 0) continue;
      std::vector<uint8_t>& bytes = pending[i];
      bytes.insert(bytes.end(), chunk, chunk + n);
      while (bytes.size() >= PSL_HEADER_SIZE) {
        const int size = psl_packet_size_from_header(bytes.data());
        if (size < 0) {
          bytes.clear();
          break;
        }
        if (bytes.size() < static_cast<size_t>(size)) break;
        PslPacket packet;
        if (psl_parse_packet(std::span<const uint8_t>(bytes.data(), static_cast<size_t>(size)), packet)) {
          std::lock_guard lock(table_->session_lock());
          const uint16_t type = packet.header.type;
          if (type == MSG_QUERY_DEVICE_ACK || type == MSG_QUERY_DEVICE_ACK_OLD1 || type == MSG_QUERY_DEVICE_ACK_OLD2) {
            on_query_reply(packet, false);
          }
          answered = query_answered_;
        }
        bytes.erase(bytes.begin(), bytes.begin() + size);
      }
    }
  }
  for (int fd : fds) close(fd);  // the TCP master connections are closed once the query is over
  if (!answered) return PSL_ERROR_NO_QUERY_ANSWER;
  std::lock_guard lock(table_->session_lock());
  tcp_mode_ = true;
  nat_.set_tcp_mode();
  return 0;
}

// Finds the device's P2P servers: the masters over UDP; the backup masters; the masters over TCP; the
// names resolved again over UDP; TCP once more.
int PslKit::find_servers() {
  std::vector<Ipv4Address> masters;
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
  if (resolve_masters(masters) != 0) return network_unreachable() ? PSL_ERROR_NETWORK_UNREACHABLE : PSL_ERROR_RESOLVE_FAILED;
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
  int rc = query_masters_tcp(masters, connect_errno);
  if (rc == 0) return 0;
  if (rc == PSL_ERROR_MASTER_TCP_FAILED && (connect_errno == ENETUNREACH || network_unreachable())) {
    return PSL_ERROR_NETWORK_UNREACHABLE;
  }
  if (resolve_masters(masters) != 0) return PSL_ERROR_RESOLVE_FAILED;
  use(masters);
  if (query_masters(masters) == 0) return 0;
  return query_masters_tcp(masters, connect_errno);
}

const std::vector<Ipv4Address>* PslKit::device_servers() const {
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
    servers = *device_servers();
    tcp_mode = tcp_mode_;
  }
  if (tcp_mode) {  // UDP did not get through to the masters: a server must take a TCP connection,
                   // which then carries the logins and the set-up and relay traffic
    for (const Ipv4Address& s : servers) {
      int err = 0;
      const int fd = connect_tcp(s, kTcpConnectMs, err);
      if (fd < 0) continue;
      make_blocking_for_records(fd);
      {
        std::lock_guard lock(socket_mutex_);
        close_tcp_locked();
        tcp_fd_ = fd;
        tcp_server_ = s;
        ++tcp_generation_;
      }
      wake_threads();  // the connection manager starts reading it
      base::logf("PSL: TCP mode: logging in over TCP to %s:%d\n", ipv4_text(s.ip), s.port);
      return 0;
    }
    return PSL_ERROR_SERVER_TCP_FAILED;
  }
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
  if (lan_.used() > 0 || !setups_.empty()) return true;
  for (int sid = 0; sid < table_->max_sessions(); ++sid) {
    if (table_->PSL_Check_Session_Status(sid) != PSL_ERROR_INVALID_SESSION) return true;
  }
  return false;
}

void PslKit::login_task() {
  if (banned_) {
    tasks_.remove(login_task_id_);
    return;
  }
  if (schedule_.before_login()) {
    login_info_ &= ~PSL_LOGIN_INFO_LOGGED_IN;
    base::logf("PSL: no login reply from the service; logging in every second\n");
    if (login_info_cb_) login_info_cb_(login_info_);
  }
  if (schedule_.reopen_due(sessions_busy(), fixed_port_)) {
    reopen_requested_ = true;
    wake_threads();
  }
  if (tcp_mode_) {  // one login over the TCP connection; without one, the connection manager makes it
    bool connected = false;
    Ipv4Address server;
    {
      std::lock_guard lock(socket_mutex_);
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
    for (const Ipv4Address& s : *servers) send_login(s);
  } else {
    for (const Ipv4Address& m : masters_) send_query(m, uid_);  // no server-list entry: ask again
  }
  schedule_.login_sent();
  tasks_.set_period(login_task_id_, schedule_.period_s() * 1000, clock_.monotonic_ms());
}

void PslKit::nat_keepalive_task() {
  const std::vector<Ipv4Address>* servers = device_servers();
  if (!servers || tcp_mode_) return;
  for (const Ipv4Address& s : *servers) send_to(s, PSL_NAT_KEEPALIVE);
}

void PslKit::start_login_tasks() {
  const int64_t now = clock_.monotonic_ms();
  login_task_id_ = tasks_.create(now, PSL_LOGIN_FIRST_PERIOD_S * 1000, 0, [this] { login_task(); });
  tasks_.create(now, kServerListRefreshMs, 0, [this] {
    for (const Ipv4Address& m : masters_) send_query(m, uid_);
  });
  tasks_.create(now, kNatKeepalivePeriodMs, 0, [this] { nat_keepalive_task(); });
  login_task();  // the first login goes out at once
}

int PslKit::PSL_Device_Login(const std::string& uid) {
  std::lock_guard login_lock(login_mutex_);
  if (uid_guard_.invalid_count() >= PslUidGuard::MAX_INVALID) return PSL_ERROR_INVALID_UID;
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  {
    std::lock_guard lock(table_->session_lock());
    if (banned_) return PSL_ERROR_BANNED;
    if (logged_in_call_done_) return PSL_ERROR_ALREADY_LOGGED_IN;
  }
  if (uid_guard_.check(uid) != 0) return PSL_ERROR_INVALID_UID;

  auto fail = [&](int code) {
    std::lock_guard lock(table_->session_lock());
    uid_.clear();
    lan_.set_device("", "");
    base::logf("PSL: login failed: %d (%s)\n", code, psl_error_text(code));
    return code;
  };
  {
    std::lock_guard lock(table_->session_lock());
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
    if (!device_servers()) return fail(PSL_ERROR_VPG_NOT_LISTED);
  }
  if (const int rc = check_servers(); rc != 0) return fail(rc);
  std::lock_guard lock(table_->session_lock());
  start_login_tasks();
  login_info_ |= PSL_LOGIN_INFO_TASKS;
  logged_in_call_done_ = true;
  return 0;
}

void PslKit::PSL_Set_Device_Name(const std::string& name) {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) {
    device_name_ = name;
    return;
  }
  std::lock_guard lock(table->session_lock());
  device_name_ = name;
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
  std::lock_guard lock(socket_mutex_);
  return tcp_fd_ >= 0;
}

int PslKit::PSL_Get_Login_Info() const {
  std::shared_ptr<PslSessionTable> table = sessions();
  if (!table) return 0;
  std::lock_guard lock(table->session_lock());
  return login_info_;
}

// ---------------------------------------------------------------------------------------------
// Listen and accept

int PslKit::PSL_Listen(int timeout_ms) {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  if (listen_running_.exchange(true)) return PSL_ERROR_LISTEN_RUNNING;
  listen_exit_ = false;
  std::shared_ptr<PslSessionTable> table = sessions();
  int result = PSL_ERROR_TIME_OUT;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!initialized_) {
      result = PSL_ERROR_NOT_INITIALIZED;
      break;
    }
    {
      std::lock_guard lock(table->session_lock());
      if (banned_) {
        result = PSL_ERROR_BANNED;
        break;
      }
    }
    const int sid = table->take_new_session();
    if (sid >= 0) {
      result = sid;
      break;
    }
    if (table->is_full()) {
      result = PSL_ERROR_SESSION_TABLE_FULL;
      break;
    }
    if (listen_exit_.exchange(false)) {
      result = PSL_ERROR_LISTEN_EXIT;
      break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timeout_ms > 0 && waited.count() >= timeout_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenStepMs));
  }
  listen_running_ = false;
  return result;
}

int PslKit::PSL_Accept() {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  {
    std::lock_guard lock(table->session_lock());
    if (banned_) return PSL_ERROR_BANNED;
  }
  const int sid = table->take_new_session();
  return sid >= 0 ? sid : PSL_ERROR_TIME_OUT;
}

void PslKit::PSL_Listen_Exit() {
  if (listen_running_) listen_exit_ = true;
}

// ---------------------------------------------------------------------------------------------
// Client role

int PslKit::PSL_Connect_LAN(const std::string& uid, int timeout_ms) {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  RandomId id{};
  PslLanSearch search;
  {
    std::lock_guard lock(table->session_lock());
    for (uint8_t& b : id) b = static_cast<uint8_t>(random_());
    wanted_uid_ = psl_uid_upper(uid);
    search_reply_.reset();
    search.client_uid = config_.client_uid;
  }
  search.target_uid = psl_uid_upper(uid);
  search.random_id = id;
  search.protocol_version = PSL_PROTOCOL_VERSION;
  search.channel = 0;
  const Ipv4Address search_to{parse_ip(config_.lan_search_to), config_.lan_search_to_port};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  auto remaining_ms = [&] {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
  };
  PslHeader h;
  h.type = MSG_LAN_SEARCH;
  h.direction = PSL_DIR_CLIENT;
  auto finish = [&](int code) {
    std::lock_guard lock(table->session_lock());
    wanted_uid_.clear();
    search_reply_.reset();
    return code;
  };

  // 1. Find the device: a plain search, answered from the device's UDP socket.
  Ipv4Address device;
  search.sub_type = PSL_SEARCH;
  for (;;) {
    if (remaining_ms() <= 0) return finish(PSL_ERROR_TIME_OUT);
    send_packet(search_to, h, psl_encode_lan_search(search));
    if (wait_until([this] { return search_reply_.has_value(); }, std::min(kConnectStepMs, remaining_ms()))) break;
  }
  {
    std::lock_guard lock(table->session_lock());
    device = search_reply_from_;
    search_reply_.reset();
  }

  // 2. Ask for a pre-session until the device accepts or refuses.
  search.sub_type = PSL_CONNECT_REQUEST;
  uint32_t status = 0;
  auto answered = [&] {
    if (!search_reply_ || search_reply_->random_id != id || search_reply_->status == PSL_SEARCH_ANSWER) {
      search_reply_.reset();
      return false;
    }
    status = search_reply_->status;
    return true;
  };
  for (;;) {
    if (remaining_ms() <= 0) return finish(PSL_ERROR_TIME_OUT);
    send_packet(device, h, psl_encode_lan_search(search));
    if (wait_until(answered, std::min(kConnectStepMs, remaining_ms()))) break;
  }
  if (status != PSL_CONNECT_ACCEPTED) return finish(PSL_ERROR_SESSION_TABLE_FULL);

  // 3. Confirm and open the client's side of the session.
  PslSessionSetup setup;
  setup.role = PslRole::client;
  setup.peer_uid = psl_uid_upper(uid);
  setup.random_id = id;
  setup.has_random_id = true;
  setup.send_random_id = true;
  setup.short_id = psl_short_id(id);
  setup.path = PslSendPath{PslPathKind::lan, device};
  setup.local_address = local_address_towards(device);
  setup.remote_protocol_version = PSL_PROTOCOL_VERSION;  // a device that answers with the 184-byte reply
  const int sid = table->open_session(setup);
  if (sid < 0) return finish(sid);
  search.sub_type = PSL_CONNECT_CONFIRM;
  for (int i = 0; i < kConfirmCopies; ++i) send_packet(device, h, psl_encode_lan_search(search));
  table->mark_handed_out(sid);  // the caller has it: not for a PSL_Listen of this kit
  return finish(sid);
}

// ---------------------------------------------------------------------------------------------
// Client role through the service

// Messages for the client's set-up in progress, matched by its random ID. The server's answers count only
// from the device's servers the client asked, the relay's only after the client asked for the relay
// (PslRelayTrust).
bool PslKit::client_takes(const PslPacket& packet, const PslSource& source) {
  ClientSetup& c = *client_setup_;
  const Ipv4Address& from = source.address;
  const bool from_asked_server = std::find(c.servers.begin(), c.servers.end(), from) != c.servers.end();
  switch (packet.header.type) {
    case MSG_P2P_REQUEST_ACK: {
      PslRequestAck ack;
      if (!psl_decode_request_ack(packet.payload, ack) || ack.random_id != c.random_id) return false;
      if (from_asked_server) {
        c.offline = ack.status == PSL_REQUEST_DEVICE_OFFLINE;
      } else {
        note_dropped(packet.header.type, source, "no request of ours went there");
      }
      return true;
    }
    case MSG_P2P_PUNCH_TO: {
      PslPunchTo punch;
      if (!psl_decode_punch_to(packet.payload, punch) || punch.random_id != c.random_id) return false;
      if (!from_asked_server) {
        note_dropped(packet.header.type, source, "no request of ours went there");
        return true;
      }
      c.punched = true;
      c.offline = false;
      c.candidates = punch.candidates;
      c.device_version = punch.protocol_version;
      c.server = from;
      return true;
    }
    case MSG_P2P_KNOCK: {  // the device opens its NAT towards us: tell it we are here
      PslKnock knock;
      if (!psl_decode_knock(packet.payload, knock)) return false;
      const bool ours = knock.random_id ? *knock.random_id == c.random_id
                                        : static_cast<uint16_t>(knock.short_id) == psl_short_id(c.random_id);
      if (!ours) return false;
      client_knock_reply(from);
      return true;
    }
    case MSG_P2P_KNOCK_R:
    case MSG_P2P_KNOCK_RR: {
      PslKnockReply reply;
      if (!psl_decode_knock_reply(packet.payload, reply) || reply.random_id != c.random_id) return false;
      if (packet.header.type == MSG_P2P_KNOCK_R) {
        client_knock_reply(from);  // the device answered our knock; its knock reply back opens the session
      } else if (c.sid < 0) {
        const PslPathKind kind = ipv4_is_private(from.ip) ? PslPathKind::lan : PslPathKind::p2p;
        client_open_session(PslSendPath{kind, from}, reply.protocol_version, 0);
      }
      return true;
    }
    case MSG_RLY_REQUEST_R2: {  // the relay is being prepared; its established message follows
      PslRelayReply reply;
      if (!psl_decode_relay_reply(packet.payload, reply) || reply.random_id != c.random_id) return false;
      if (c.relay.takes_reply(source)) {
        c.relay.named(reply.relay_address);
      } else {
        note_dropped(packet.header.type, source, "no relay request of ours went there");
      }
      return true;
    }
    case MSG_RLY_ESTABLISHED: {
      PslRelayEstablished message;
      if (!psl_decode_relay_established(packet.payload, message) || message.random_id != c.random_id) return false;
      if (!c.relay.takes_established(source)) {
        note_dropped(packet.header.type, source, "not from a relay of a relay request of ours");
        return true;
      }
      if (c.sid < 0) {
        const Ipv4Address relay = message.relay_address.ip != 0 ? message.relay_address : from;
        client_open_session(PslSendPath{PslPathKind::udp_relay, relay}, message.protocol_version,
                            message.relay_session_id);
      }
      return true;
    }
    default:
      return false;
  }
}

void PslKit::client_knock_reply(const Ipv4Address& to) {
  const ClientSetup& c = *client_setup_;
  PslKnockReply reply;
  reply.target_uid = c.device_uid;
  reply.sender_uid = config_.client_uid;
  reply.random_id = c.random_id;
  reply.protocol_version = PSL_PROTOCOL_VERSION;
  reply.channel = 0;
  send_pre_knocks(to);
  send_packet(to, knock_header(MSG_P2P_KNOCK_R, psl_short_id(c.random_id)), psl_encode_knock_reply(reply));
}

void PslKit::client_open_session(const PslSendPath& path, uint32_t version, uint16_t relay_session_id) {
  ClientSetup& c = *client_setup_;
  PslSessionSetup setup;
  setup.role = PslRole::client;
  setup.peer_uid = c.device_uid;
  setup.random_id = c.random_id;
  setup.has_random_id = true;
  setup.send_random_id = true;
  setup.short_id = psl_short_id(c.random_id);
  setup.relay_session_id = relay_session_id;
  setup.path = path;
  setup.local_address = local_address_towards(path.address);
  setup.remote_protocol_version = version != 0 ? version : c.device_version;
  const int sid = table_->open_session(setup);
  if (sid < 0) return;
  table_->mark_handed_out(sid);
  c.sid = sid;
  const char* kind = path.kind == PslPathKind::udp_relay ? "relay" : path.kind == PslPathKind::lan ? "LAN" : "P2P";
  base::logf("PSL: %s session %d with %s at %s:%d\n", kind, sid, c.device_uid, ipv4_text(path.address.ip),
             path.address.port);
}

void PslKit::client_send_knocks() {
  const ClientSetup& c = *client_setup_;
  PslKnock knock;
  knock.target_uid = c.device_uid;
  knock.random_id = c.random_id;
  knock.short_id = psl_short_id(c.random_id);
  const std::vector<uint8_t> payload = psl_encode_knock(knock);
  for (const Ipv4Address& to : c.candidates) {
    send_pre_knocks(to);
    send_packet(to, knock_header(MSG_P2P_KNOCK, psl_short_id(c.random_id)), payload);
  }
}

int PslKit::PSL_Connect_Service(const std::string& uid, int timeout_ms) {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  const std::string device_uid = psl_uid_upper(uid);
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  auto finish = [&](int code) {
    std::lock_guard lock(table->session_lock());
    client_setup_.reset();
    query_uid_.clear();
    return code;
  };

  // 1. Where does the device log in? Its servers, from the masters.
  std::vector<Ipv4Address> masters;
  if (resolve_masters(masters) != 0) return PSL_ERROR_RESOLVE_FAILED;
  std::vector<Ipv4Address> servers;
  {
    std::lock_guard lock(table->session_lock());
    query_uid_ = device_uid;
    queried_servers_.clear();
  }
  for (;;) {
    if (!running_) return finish(PSL_ERROR_NOT_INITIALIZED);
    if (elapsed_ms() >= std::min(timeout_ms, kQueryLimitMs)) {
      return finish(elapsed_ms() >= timeout_ms ? PSL_ERROR_TIME_OUT : PSL_ERROR_NO_QUERY_ANSWER);
    }
    {
      std::lock_guard lock(table->session_lock());
      for (const Ipv4Address& m : masters) send_query(m, device_uid);
    }
    if (wait_until([&] { return !queried_servers_.empty(); }, kQueryPeriodMs)) break;
  }
  {
    std::lock_guard lock(table->session_lock());
    servers = queried_servers_;
    query_uid_.clear();
    ClientSetup setup;
    setup.device_uid = device_uid;
    setup.servers = servers;
    for (uint8_t& b : setup.random_id) b = static_cast<uint8_t>(random_());
    client_setup_ = setup;
  }

  // 2. Ask the servers for the device until a punch comes; knock the device's addresses for 3 s; then
  //    ask for the relay. Every 50 ms until a session opens or the time is over.
  int64_t last_request_ms = -kRequestPeriodMs;
  int64_t punched_ms = -1;
  for (;;) {
    {
      std::lock_guard lock(table->session_lock());
      ClientSetup& c = *client_setup_;
      if (c.sid >= 0) return finish(c.sid);
      if (!running_) return finish(PSL_ERROR_NOT_INITIALIZED);
      const int64_t now = elapsed_ms();
      if (now >= timeout_ms) return finish(PSL_ERROR_TIME_OUT);
      if (c.punched && punched_ms < 0) punched_ms = now;
      if (!c.punched) {
        if (now - last_request_ms >= kRequestPeriodMs) {
          last_request_ms = now;
          PslConnectRequest request;
          request.target_uid = device_uid;
          request.client_uid = config_.client_uid;
          request.random_id = c.random_id;
          request.protocol_version = PSL_PROTOCOL_VERSION;
          for (const Ipv4Address& server : servers) {
            request.client_address = local_address_towards(server);
            PslHeader h;
            h.type = MSG_P2P_REQUEST;
            h.direction = PSL_DIR_CLIENT;
            send_packet(server, h, psl_encode_connect_request(request));
          }
        }
      } else if (now - punched_ms < kKnockLimitMs) {
        client_send_knocks();
      } else if (now - last_request_ms >= kRelayPeriodMs) {
        last_request_ms = now;
        c.relay.asked(PslSource{c.server});
        PslHeader h;
        h.type = MSG_RLY_REQUEST_CLIENT;
        h.direction = PSL_DIR_CLIENT_RELAY;
        send_packet(c.server, h, psl_encode_relay_request(PslRelayRequest{device_uid, c.random_id, PSL_PROTOCOL_VERSION}));
      }
    }
    wait_until([this] { return client_setup_->sid >= 0; }, kClientStepMs);
  }
}

int PslKit::PSL_Connect(const std::string& uid, int timeout_ms, const PslConnectOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  int result = PSL_ERROR_TIME_OUT;
  if (options.try_lan) {
    const int lan_ms = options.try_service ? std::min(options.lan_timeout_ms, timeout_ms) : timeout_ms;
    result = PSL_Connect_LAN(uid, lan_ms);
    if (result >= 0 || result == PSL_ERROR_NOT_INITIALIZED) return result;
  }
  if (!options.try_service) return result;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return PSL_Connect_Service(uid, std::max<int>(0, timeout_ms - static_cast<int>(spent.count())));
}

// ---------------------------------------------------------------------------------------------
// Session calls

int PslKit::PSL_Session_Write(int sid, const uint8_t* data, int length, int ch) {
  std::shared_ptr<PslSessionTable> table = sessions();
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
