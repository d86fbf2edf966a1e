// The PSL kit's shell: its sockets, the send paths, the TCP connection to a P2P server, the connection
// manager thread (receive batches and the dispatch of received packets) and the task manager thread.
#include "p2p/psl_api.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "net/sockets.h"
#include "p2p/psl_kit_sockets.h"

namespace p2p {

namespace {

constexpr int kReceiveBreakMs = 500;
constexpr int kTaskStepMs = 20;
constexpr int kTcpRetryMs = 1000;  // at most one new TCP connection to the servers a second

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sockets

bool PslKit::open_wake_pipe() {
  base::MutexLock lock(socket_mutex_);
  return pipe2(wake_pipe_, O_NONBLOCK | O_CLOEXEC) == 0;
}

int PslKit::open_udp_socket(uint16_t port) {
  const int fd = psl_bind_udp(psl_parse_ip(config_.bind_ip), port, true);
  if (fd < 0) return -1;
  base::MutexLock lock(socket_mutex_);
  udp_fd_ = fd;
  udp_port_ = net::local_port_of(fd);
  return 0;
}

int PslKit::open_lan_socket() {
  base::MutexLock lock(socket_mutex_);
  if (lan_fd_ >= 0) return 0;
  const int fd = psl_bind_udp(psl_parse_ip(config_.bind_ip), config_.lan_search_port, true);
  if (fd < 0) return -1;
  lan_fd_ = fd;
  lan_port_ = net::local_port_of(fd);
  return 0;
}

void PslKit::close_sockets() {
  base::MutexLock lock(socket_mutex_);
  for (int* fd : {&udp_fd_, &lan_fd_, &wake_pipe_[0], &wake_pipe_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  close_tcp_locked();
  udp_port_ = 0;
  lan_port_ = 0;
}

void PslKit::wake_threads() {
  base::MutexLock lock(socket_mutex_);
  if (wake_pipe_[1] < 0) return;
  const uint8_t byte = 1;
  [[maybe_unused]] const ssize_t n = write(wake_pipe_[1], &byte, 1);
}

int PslKit::send_to(const Ipv4Address& to, std::span<const uint8_t> datagram) {
  if (wire_cut_) return static_cast<int>(datagram.size());
  base::MutexLock lock(socket_mutex_);
  if (udp_fd_ < 0) return -1;
  const sockaddr_in sa = psl_to_sockaddr(to);
  const ssize_t n =
      sendto(udp_fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0 && psl_send_buffer_full(errno)) return static_cast<int>(datagram.size());  // dropped, as on the wire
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
  const sockaddr_in sa = psl_to_sockaddr(path.address);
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
  base::MutexLock lock(socket_mutex_);
  if (udp_fd_ < 0) return -1;
  int done = 0;
  while (done < count) {
    const int n = sendmmsg(udp_fd_, messages.data() + done, static_cast<unsigned>(count - done), 0);
    if (n < 0 && psl_send_buffer_full(errno)) return count;  // the rest is dropped, as on the wire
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
  base::MutexLock lock(socket_mutex_);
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
  Ipv4Address s;
  if (const int fd = psl_connect_first_server(servers, s); fd >= 0) {
    base::MutexLock lock(socket_mutex_);
    if (tcp_fd_ >= 0) {  // another thread connected meanwhile
      close(fd);
      return;
    }
    tcp_fd_ = fd;
    tcp_server_ = s;
    ++tcp_generation_;
    base::logf("PSL: TCP connection to %s:%d\n", ipv4_text(s.ip), s.port);
  }
  Ipv4Address server;
  {
    base::MutexLock lock(socket_mutex_);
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
    base::MutexLock lock(socket_mutex_);
    if (tcp_fd_ != polled_fd) return;                 // closed or replaced meanwhile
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
    base::MutexLock lock(socket_mutex_);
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
    base::MutexLock lock(socket_mutex_);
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

PslKit::ReceiveBatch::ReceiveBatch() : bytes(std::make_unique_for_overwrite<uint8_t[]>(kReceiveBatch * kDatagramMax)) {
  for (size_t k = 0; k < kReceiveBatch; ++k) {
    iov[k] = {bytes.get() + k * kDatagramMax, kDatagramMax};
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
  return std::span<uint8_t>(bytes.get() + k * kDatagramMax, messages[k].msg_len);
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
    const Received received{batch.datagram(k), psl_from_sockaddr(batch.from[k]), socket};
    if (table_->on_packet(view, PslSource{received.from})) continue;
    PslPacket& packet = dispatch_packet_;
    packet.header = view.header;
    packet.payload.assign(view.payload.begin(), view.payload.end());
    dispatch_other(packet, received);
  }
}

void PslKit::connection_manager_loop(base::Worker& worker) {
  ReceiveBatch batch;
  while (running_ && !worker.stopping()) {
    if (reopen_requested_.exchange(false)) reopen_udp_socket();
    if (tcp_reconnect_requested_.exchange(false)) connect_tcp_server();
    pollfd fds[4];
    Socket kinds[4] = {Socket::udp, Socket::udp, Socket::udp, Socket::udp};
    nfds_t count = 0;
    {
      base::MutexLock lock(socket_mutex_);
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
          base::MutexLock lock(socket_mutex_);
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

void PslKit::task_manager_loop(base::Worker& worker) {
  while (running_ && !worker.stopping()) {
    {
      std::lock_guard lock(table_->session_lock());
      const int64_t now = clock_.monotonic_ms();
      table_->run_due_tasks();
      tasks_.run_due(now);
      lan_.expire(now);  // the pre-sessions' 30 seconds
    }
    {
      base::MutexLock lock(pass_mutex_);
      ++task_passes_;
    }
    pass_cv_.notify_all();
    worker.wait_for(std::chrono::milliseconds(kTaskStepMs));
  }
}

void PslKit::wait_task_pass() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  base::MutexLock lock(pass_mutex_);
  const uint64_t target = task_passes_ + 2;
  while (task_passes_ < target && running_) {
    if (pass_cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) return;
  }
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

Ipv4Address PslKit::local_address_towards(const Ipv4Address& peer) const {
  Ipv4Address local{psl_parse_ip(config_.bind_ip), udp_port_.load()};
  if (local.ip != 0) return local;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return local;
  const sockaddr_in sa = psl_to_sockaddr(peer);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) == 0) local.ip = ntohl(mine.sin_addr.s_addr);
  }
  close(fd);
  return local;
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
  if (PslPacketHook* hook = hook_.load(); hook && !over_tcp && hook->take_packet(packet, source)) return;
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
    case MSG_QUERY_DEVICE_ACK_OLD2: on_query_reply(packet, !over_tcp); break;
    case MSG_HELLO_ACK:
    case MSG_HELLO_ACK_NAT1: on_hello_reply(packet, !over_tcp); break;
    case MSG_DEV_LOGIN_ACK:
    case MSG_DEV_LOGIN_ACK2: on_login_reply(packet, received.from, !over_tcp); break;
    case MSG_NAT_CHECK_ACK_A:
    case MSG_NAT_CHECK_ACK_B:
    case MSG_NAT_CHECK_ACK_C:
      if (!over_tcp) nat_.on_nat_check_reply();  // only what comes over UDP says anything of the NAT
      break;
    case MSG_LAN_SEARCH:
    case MSG_LAN_SEARCH_EX:
      if (!over_tcp) on_lan_search(packet, received.from);
      break;
    case MSG_P2P_PUNCH_TO: on_punch_to(packet, received.from, over_tcp); break;
    case MSG_CONNECT_REQUEST: on_connect_request(packet, received.from, over_tcp); break;
    case MSG_P2P_KNOCK: on_knock(packet, source); break;
    case MSG_P2P_KNOCK_R: on_knock_reply(packet, source); break;
    case MSG_RLY_REQUEST_R2: on_relay_reply(packet, source); break;
    case MSG_RLY_ESTABLISHED: on_relay_established(packet, source); break;
    case MSG_CAPABILITY_QUERY: on_capability_query(packet, received.from); break;
    case MSG_ALARM_MULTI_LOGIN:
    case MSG_ALARM_MULTI_LOGIN_CLEAR: on_multi_login(packet); break;
    case MSG_P2P_SERVER_REFUSE:
      base::logf("PSL: refused by server %s:%d\n", ipv4_text(received.from.ip), received.from.port);
      break;
    default: break;  // diagnostic pings and set-up messages this kit does not take yet
  }
}

}  // namespace p2p
