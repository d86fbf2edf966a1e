// The P2P tunnel server: listen, session and read-socket threads, the shared sender thread, the
// direct-TCP accept thread, connection slots with their ring buffers and the pause rule.
#include "tunnel/tunnel_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "net/sockets.h"

namespace tunnel {
namespace {

constexpr int kReadStepMs = 100;
constexpr int kSenderWaitMs = 20;
constexpr int kAcceptPollMs = 10;
constexpr int kProbeSockets = 256;
constexpr int kProbeEofLimit = 100;
constexpr int64_t kProbeIdleMs = 5000;  // a probe connection that sends nothing for this long is closed
constexpr int kListenFullPauseMs = 2000;
constexpr int kListenStepMs = 1000;
constexpr int kListenRetryMs = 10;
constexpr size_t kThrottleQueue = 823999;
constexpr size_t kThrottleRelayQueue = 127999;
// A local socket and the session's channel are read 64 KiB at a time. Once a read comes back full (a
// bulk flow), that session reads up to 256 KiB at once: fewer, larger reads and channel writes cost less
// per byte, and a session that never carries bulk data keeps the small buffers.
constexpr size_t kSocketReadBytes = 65536;
constexpr size_t kSocketReadMaxBytes = 262144;
constexpr size_t kChannelReadBytes = 65536;
constexpr size_t kChannelReadMaxBytes = 262144;

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

std::chrono::milliseconds millis(int n) { return std::chrono::milliseconds(n); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A read that filled its buffer belongs to a bulk flow: the next reads may take up to `max`.
size_t size_after_read(size_t size, size_t got, size_t max) { return got == size && size < max ? max : size; }

// Reads up to `want` bytes from a socket, without waiting, into the data slots of a frame: one system
// call, and the bytes land where their messages carry them.
long recv_into_frame(int sock, uint8_t* frame, size_t want, std::vector<iovec>& slots) {
  data_frame_slots(frame, want, slots);
  msghdr m{};
  m.msg_iov = slots.data();
  m.msg_iovlen = slots.size();
  return recvmsg(sock, &m, MSG_DONTWAIT);
}

// A socket closed with input still unread is reset rather than closed, and the kernel drops what it
// still held for the peer. Once the phone has closed, nobody wants that input (at most 1 MiB is read).
void discard_unread_input(int sock) {
  uint8_t scrap[4096];
  for (int i = 0; i < 256; ++i) {
    if (recv(sock, scrap, sizeof scrap, MSG_DONTWAIT) <= 0) return;
  }
}

}  // namespace

TunnelServer::TunnelServer(TunnelTransport& transport, base::Clock& clock, TunnelServerOptions options)
    : transport_(transport), clock_(clock), options_(options) {}

TunnelServer::~TunnelServer() { PeerTunnelServerDeInitialize(); }

void TunnelServer::pause_ms(int ms) const {
  if (ms > 0) sleep_ms(ms);
}

TunnelServer::SessionHandler::SessionHandler() : wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

TunnelServer::SessionHandler::~SessionHandler() {
  if (wake_fd >= 0) close(wake_fd);
}

// ---------------------------------------------------------------- API

int TunnelServer::PeerTunnelServerInitialize(int max_sessions) {
  if (initialized_) return TUNNEL_ER_ALREADY_INITIALIZED;
  if (max_sessions <= 0 || max_sessions > static_cast<int>(kTunnelConnections)) return TUNNEL_ER_INVALID_ARG;
  const int rc = transport_.initialize(max_sessions);
  if (rc < 0) return rc;
  max_sessions_ = max_sessions;
  debug_mode_ = options_.check_notimeout_file && std::filesystem::exists("notimeout");
  handlers_.clear();
  runs_.clear();
  for (int i = 0; i < max_sessions; ++i) {
    handlers_.push_back(std::make_unique<SessionHandler>());
    runs_.push_back(std::make_unique<SessionRun>());
    runs_.back()->sid = static_cast<uint16_t>(i);
  }
  {
    base::MutexLock lock(accept_mutex_);
    accept_list_ = {};
  }
  deinitializing_ = false;
  if (!sender_.start("tnl_sender", [this](base::Worker& self) { sender_loop(self); })) {
    transport_.deinitialize();
    return TUNNEL_ER_THREAD;
  }
  initialized_ = true;
  return 0;
}

int TunnelServer::PeerTunnelServerDeInitialize() {
  if (!initialized_ || deinitializing_.exchange(true)) return TUNNEL_ER_NOT_INITIALIZED;
  for (auto& h : handlers_) h->active = 0;
  {
    base::MutexLock lock(start_mutex_);
    stop_listen_threads();
  }
  for (auto& run : runs_) {
    run->running = false;
    run->worker.stop();  // the session thread stops its read-socket thread itself
  }
  pause_ms(options_.close_pause_ms);
  sender_.stop();
  join_status_tasks();
  for (auto& h : handlers_) release_all(*h);
  transport_.deinitialize();
  {
    base::MutexLock lock(start_mutex_);
    if (accept_fd_ >= 0) close(accept_fd_);
    accept_fd_ = -1;
  }
  accept_port_ = 0;
  initialized_ = false;
  return 0;
}

// Stops the listen and accept threads (no new session starts after it). 0.
int TunnelServer::stop_listen_threads() {
  running_ = false;
  transport_.listen_exit();
  listener_.stop();
  acceptor_.stop();
  listen_threads_created_ = false;
  return 0;
}

void TunnelServer::PeerTunnelServer_GetStatus(TunnelStatusCallback callback, const char* user_arg) {
  base::MutexLock lock(callback_mutex_);
  status_cb_ = std::move(callback);
  has_status_arg_ = user_arg != nullptr;
  status_arg_ = user_arg ? user_arg : "";
}

void TunnelServer::PeerTunnelServer_GetSessionInfo(TunnelSessionInfoCallback callback, const char* user_arg) {
  base::MutexLock lock(callback_mutex_);
  info_cb_ = std::move(callback);
  has_info_arg_ = user_arg != nullptr;
  info_arg_ = user_arg ? user_arg : "";
}

int TunnelServer::open_accept_socket() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return TUNNEL_ER_SOCKET;
  if (net::setnonblock(fd) != 0) {
    close(fd);
    return TUNNEL_ER_SOCKET;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return TUNNEL_ER_BIND_ACCEPT_SOCKET;
  }
  accept_fd_ = fd;
  accept_port_ = ntohs(addr.sin_port);
  return 0;
}

int TunnelServer::PeerTunnelServer_Start(const std::string& uid) {
  if (!initialized_ || deinitializing_) return TUNNEL_ER_NOT_INITIALIZED;
  {
    base::MutexLock lock(start_mutex_);
    if (deinitializing_) return TUNNEL_ER_NOT_INITIALIZED;  // de-initialised while this call waited
    if (!listen_threads_created_) {
      if (accept_fd_ < 0) {
        const int rc = open_accept_socket();
        if (rc < 0) return rc;
      }
      running_ = true;
      const int fd = accept_fd_;
      if (!listener_.start("tnl_psl_listen", [this](base::Worker& self) { listen_loop(self); }) ||
          !acceptor_.start("tnl_dev_accept", [this, fd](base::Worker& self) { accept_loop(self, fd); })) {
        stop_listen_threads();
        return TUNNEL_ER_THREAD;
      }
      listen_threads_created_ = true;
    }
  }
  const int rc = transport_.device_login(uid);
  if (rc == -10) return TUNNEL_ER_INVALID_UID;
  return rc < 0 ? rc : 0;
}

int TunnelServer::PeerTunnelServer_Stop() {
  {
    base::MutexLock lock(start_mutex_);
    stop_listen_threads();
  }
  pause_ms(options_.close_pause_ms);
  return 0;
}

int TunnelServer::PeerTunnelServer_Disconnect(int sid) {
  if (!running_) return TUNNEL_ER_NOT_RUNNING;
  if (!valid_sid(sid)) return TUNNEL_ER_INVALID_ARG;
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  if (!h.active) return TUNNEL_ER_SESSION_NOT_ACTIVE;
  h.active = 0;
  h.disconnect_reported = 1;  // ended by the caller, who tears its side down itself: no report of it
  runs_[static_cast<size_t>(sid)]->running = false;
  p2p::PSL_Session_Info info;
  if (transport_.session_check(sid, info) < 0) return TUNNEL_ER_SESSION_NOT_ACTIVE;
  return 0;
}

int TunnelServer::PeerTunnel_SetBufSize(int sid, int64_t size) {
  if (!initialized_) return TUNNEL_ER_NOT_INITIALIZED;
  if (!valid_sid(sid) || size <= 0 || size > UINT32_MAX) return TUNNEL_ER_INVALID_ARG;
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  if (!h.active) return TUNNEL_ER_SESSION_NOT_ACTIVE;
  h.high_mark = static_cast<uint32_t>(size);
  h.low_mark = static_cast<uint32_t>(4 * size / 5);
  return 0;
}

int64_t TunnelServer::PeerTunnel_LastIOTime(int sid) {
  if (!initialized_) return TUNNEL_ER_NOT_INITIALIZED;
  if (!valid_sid(sid)) return TUNNEL_ER_INVALID_ARG;
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  if (!h.active) return TUNNEL_ER_SESSION_NOT_ACTIVE;
  return h.last_io;
}

bool TunnelServer::session_active(int sid) const {
  return initialized_ && valid_sid(sid) && handlers_[static_cast<size_t>(sid)]->active != 0;
}

uint32_t TunnelServer::high_mark(int sid) const {
  return initialized_ && valid_sid(sid) ? handlers_[static_cast<size_t>(sid)]->high_mark.load() : 0;
}

uint32_t TunnelServer::low_mark(int sid) const {
  return initialized_ && valid_sid(sid) ? handlers_[static_cast<size_t>(sid)]->low_mark.load() : 0;
}

int TunnelServer::connection_state(int sid, int index) const {
  if (!initialized_ || !valid_sid(sid) || index < 0 || index >= static_cast<int>(kTunnelConnections)) return -1;
  const SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  base::MutexLock lock(h.lock);
  return static_cast<int>(h.connections[static_cast<size_t>(index)].flow.state());
}

// ---------------------------------------------------------------- listen and session threads

void TunnelServer::listen_loop(base::Worker& self) {
  while (!self.stopping()) {
    const int sid = transport_.listen(kListenStepMs);  // a bounded wait, so a stop is never missed
    if (self.stopping()) break;
    if (sid == p2p::PSL_ERROR_SESSION_TABLE_FULL) {
      self.wait_for(millis(kListenFullPauseMs));
    } else if (sid < 0 || !valid_sid(sid)) {
      self.wait_for(millis(kListenRetryMs));
    } else {
      start_session(sid);
    }
  }
}

bool TunnelServer::take_setup(int sid, const std::string& address) {
  base::MutexLock lock(setup_mutex_);
  auto it = setups_by_address_.find(address);
  const int from_address = it == setups_by_address_.end() ? 0 : it->second;
  if (from_address >= options_.max_setups_per_address || setups_ >= options_.max_setups) {
    base::logf("tunnel: SID[%d] set-up from %s refused: %d in progress from it, %d in all\n", sid, address.c_str(),
               from_address, setups_);
    return false;
  }
  ++setups_by_address_[address];
  ++setups_;
  return true;
}

void TunnelServer::end_setup(SessionRun& run) {
  if (!run.holds_setup) return;
  run.holds_setup = false;
  base::MutexLock lock(setup_mutex_);
  auto it = setups_by_address_.find(run.setup_address);
  if (it != setups_by_address_.end() && --it->second <= 0) setups_by_address_.erase(it);
  --setups_;
}

void TunnelServer::start_session(int sid) {
  SessionRun& run = *runs_[static_cast<size_t>(sid)];
  run.worker.stop();  // the previous session on this SID has ended
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  p2p::PSL_Session_Info details;
  if (transport_.session_check(sid, details) < 0 || !take_setup(sid, details.remote_ip)) {
    transport_.session_close(sid);
    return;
  }
  run.holds_setup = true;
  run.setup_address = details.remote_ip;
  run.setup_deadline_ms = clock_.monotonic_ms() + kSessionSetupTimeoutMs;
  h.active = 1;
  h.disconnect_reported = 0;
  PeerTunnel_SetBufSize(sid, kDefaultBufSize);
  run.running = true;
  if (!run.worker.start("tnl_sessionhdlr", [this, sid](base::Worker&) { session_thread(sid); })) {
    h.active = 0;
    run.running = false;
    end_setup(run);
    transport_.session_close(sid);
  }
}

void TunnelServer::session_thread(int sid) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  SessionRun& run = *runs_[static_cast<size_t>(sid)];
  const int64_t create_ms = std::min<int64_t>(kRctCreateTimeoutMs, run.setup_deadline_ms - clock_.monotonic_ms());
  const int rct = create_ms > 0 ? transport_.rct_create(sid, static_cast<int>(create_ms), 0)
                                : static_cast<int>(p2p::RCT_ERR_TIMEOUT);
  if (rct < 0) {
    base::logf("tunnel: SID[%d] reliable channel not created [%d]\n", sid, rct);
    end_setup(run);
    h.active = 0;
    run.running = false;
    transport_.session_close(sid);
    return;
  }
  transport_.report_session_loss(sid, [this](int lost_sid, int) { Tunnel_SessionStatusCB(lost_sid); });

  std::vector<uint8_t> request;
  const int n = read_open_request(sid, rct, run.setup_deadline_ms, request);
  end_setup(run);
  p2p::PSL_Session_Info details;
  std::optional<OpenRequest> open;
  if (n > 0) open = parse_open_request(request);
  if (!open || transport_.session_check(sid, details) < 0) {
    base::logf("tunnel: SID[%d] no open request [%d]\n", sid, n);
    h.active = 0;
    run.running = false;
    h.rct = -1;
    transport_.rct_destroy(rct);
    transport_.session_close(sid);
    return;
  }

  TunnelSessionInfo info;
  info.sid = sid;
  info.mode = details.mode;
  info.nat_type = details.remote_nat_type;
  info.remote_ip = details.remote_ip.substr(0, 15);
  info.remote_port = details.remote_port;
  info.version = open->version;
  info.auth_length = static_cast<int>(open->auth.size());
  info.auth = open->auth.empty() ? nullptr : open->auth.data();
  h.mode = details.mode;
  h.rct = rct;  // the callback may set the buffer size and send nothing else; writes need the channel

  TunnelSessionInfoCallback callback;
  std::string arg;
  bool has_arg = false;
  {
    base::MutexLock lock(callback_mutex_);
    callback = info_cb_;
    arg = info_arg_;
    has_arg = has_info_arg_;
  }
  int result = -1;
  if (callback) result = callback(info, has_arg ? arg.c_str() : nullptr);
  const bool accepted = callback && result >= 0;
  const Bytes reply = encode_open_reply(accepted, result);
  transport_.rct_write_urgent(rct, reply.data(), reply.size());
  std::fill(open->auth.begin(), open->auth.end(), 0);
  if (!accepted) {
    base::logf("tunnel: SID[%d] session rejected [%d]\n", sid, result);
    h.active = 0;
    run.running = false;
    pause_ms(options_.close_pause_ms);  // let the reply go out before the abort
    transport_.rct_abort(rct);
    h.rct = -1;
    transport_.session_close(sid);
    return;
  }

  if (!run.reader.start("tnl_read_socket", [this, sid](base::Worker& self) { read_socket_thread(self, sid); })) {
    h.active = 0;
  }
  h.channel_unread = 0;
  Tunnel_HandleData(sid);

  if (!deinitializing_) {
    h.last_io = 0;
    h.high_mark = kDefaultBufSize;
    h.low_mark = kDefaultBufSize * 4 / 5;
  }
  h.active = 0;
  run.reader.stop();
  run.running = false;
  transport_.rct_abort(rct);
  h.rct = -1;
  // A session that ends here (the phone finished or aborted the channel, or it failed) is reported like
  // a lost one, unless that was done already: closing it below would otherwise end it unreported, and
  // its channel would stay logged in.
  if (!deinitializing_) Tunnel_SessionStatusCB(sid);
  {
    // Probe answers this session's phone never collected must not fill the accept list for good.
    base::MutexLock lock(accept_mutex_);
    for (AcceptEntry& e : accept_list_) {
      if (e.used && e.sid == sid) e = AcceptEntry{};
    }
  }
  pause_ms(options_.close_pause_ms);
  transport_.session_close(sid);
  pause_ms(options_.close_pause_ms);
}

// Reads the open request by its own length (header, then payload), so that bytes the phone sends right
// after it stay in the channel for the receive loop. Bytes over 1,000 are read and dropped. The byte
// count kept, or the RCT error (RCT_ERR_TIMEOUT once the set-up's deadline has passed; RCT_ERR_CLOSED
// when the session stops being served meanwhile).
int TunnelServer::read_open_request(int sid, int rct, int64_t deadline, std::vector<uint8_t>& request) {
  const SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  auto read_exactly = [&](uint8_t* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
      const int64_t left = deadline - clock_.monotonic_ms();
      if (left <= 0) return static_cast<int>(p2p::RCT_ERR_TIMEOUT);
      if (!h.active || h.disconnect_reported) return static_cast<int>(p2p::RCT_ERR_CLOSED);  // stopping
      const int r =
          transport_.rct_read(rct, buffer + got, n - got, static_cast<int>(std::min<int64_t>(left, kReadStepMs)));
      if (r == p2p::RCT_ERR_TIMEOUT) continue;
      if (r <= 0) return r < 0 ? r : static_cast<int>(p2p::RCT_ERR_CLOSED);
      got += static_cast<size_t>(r);
    }
    return static_cast<int>(got);
  };
  request.assign(kTunnelHeaderSize, 0);
  int r = read_exactly(request.data(), kTunnelHeaderSize);
  if (r < 0) return r;
  const OpenRequestRead sizes = open_request_read(decode_tunnel_header(request.data()));
  request.resize(kTunnelHeaderSize + sizes.kept);
  if (sizes.kept > 0 && (r = read_exactly(request.data() + kTunnelHeaderSize, sizes.kept)) < 0) return r;
  std::vector<uint8_t> rest(sizes.dropped);
  if (!rest.empty() && (r = read_exactly(rest.data(), rest.size())) < 0) return r;
  return static_cast<int>(request.size());
}

// ---------------------------------------------------------------- receive loop

int TunnelServer::Tunnel_ReadData(int sid, uint8_t* buffer, size_t length) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  SessionRun& run = *runs_[static_cast<size_t>(sid)];
  ChannelInbox& in = run.inbox;
  size_t got = 0;
  run.reader_active = true;
  while (got < length) {
    // Bytes already taken from the channel go first; the channel is read in large pieces, so one read
    // brings many messages.
    if (in.start < in.end) {
      const size_t n = std::min(length - got, in.end - in.start);
      std::memcpy(buffer + got, in.bytes.data() + in.start, n);
      in.start += n;
      got += n;
      continue;
    }
    if (!in.queued.empty()) send_queued_now(sid, in);
    if (!h.active || h.disconnect_reported) {
      run.reader_active = false;
      return -1;
    }
    const int r = transport_.rct_read(h.rct, in.bytes.data(), in.bytes.size(), kReadStepMs);
    note_channel_unread(h);
    if (r == p2p::RCT_ERR_TIMEOUT) continue;
    if (r <= 0) {
      run.reader_active = false;
      return r < 0 ? r : -1;
    }
    in.start = 0;
    in.end = static_cast<size_t>(r);
    in.bytes.resize(size_after_read(in.bytes.size(), in.end, kChannelReadMaxBytes));  // the bytes read stay
  }
  run.reader_active = false;
  return static_cast<int>(got);
}

void TunnelServer::Tunnel_HandleData(int sid) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  ChannelInbox& in = runs_[static_cast<size_t>(sid)]->inbox;
  in.bytes.resize(kChannelReadBytes);
  in.start = 0;
  in.end = 0;
  in.queued.clear();
  in.queued_mask.reset();
  std::vector<uint8_t> payload(0x10000);
  while (h.active) {
    uint8_t head[kTunnelHeaderSize];
    if (Tunnel_ReadData(sid, head, sizeof head) < 0) return;
    const TunnelHeader header = decode_tunnel_header(head);
    // A payload that is all in the channel bytes already read is used where it lies (it stays there
    // until the next channel read, which handling a message never does); one cut by a read is gathered.
    std::span<const uint8_t> body;
    if (header.length <= in.end - in.start) {
      body = std::span<const uint8_t>(in.bytes.data() + in.start, header.length);
      in.start += header.length;
    } else {
      if (Tunnel_ReadData(sid, payload.data(), header.length) < 0) return;
      body = std::span<const uint8_t>(payload.data(), header.length);
    }
    switch (header.type) {
      case TUNNEL_MSG_OPEN: open_connection(sid, header.index, body); break;
      case TUNNEL_MSG_DATA: data_for_connection(sid, header.index, body); break;
      case TUNNEL_MSG_FINISHED:
      case TUNNEL_MSG_CLOSE:
      case TUNNEL_MSG_PAUSE:
      case TUNNEL_MSG_RESUME:
      case TUNNEL_MSG_ONE_MORE: control_for_connection(sid, header.type, header.index); break;
      case TUNNEL_MSG_PROBE: probe_request(sid, body); break;
      default: sleep_ms(100); break;
    }
  }
}

void TunnelServer::open_connection(int sid, uint8_t index, std::span<const uint8_t> payload) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  const std::optional<OpenAddress> address = parse_open_address(payload);
  int sock = -1;
  {
    base::MutexLock lock(h.lock);
    ConnectionSlot& c = h.connections[index];
    carry_out(h, index, c.flow.open());  // a connection still open on the index goes first
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c.sock = sock;
    SocketBuffer_Initialize(c.buffer, 0);
    h.last_io = now_s();
    if (sock < 0) {
      carry_out(h, index, c.flow.release());
      send_message(sid, TUNNEL_MSG_CLOSE, index);
      return;
    }
  }
  // A phone may only reach the gateway's own ports: any other address is refused like a closed port.
  const bool loopback = address && is_loopback(address->ip);
  if (!loopback || (options_.may_open_port && !options_.may_open_port(sid, address->port))) {
    base::logf("tunnel: SID[%d] open [%d] to %s:%d refused: %s\n", sid, index,
               address ? ip_text(address->ip) : std::string("?"), address ? address->port : 0,
               loopback ? "not a port of this phone" : "not a loopback address");
    {
      base::MutexLock lock(h.lock);
      ConnectionSlot& c = h.connections[index];
      if (c.sock == sock) carry_out(h, index, c.flow.release());
    }
    send_message(sid, TUNNEL_MSG_CLOSE, index);
    return;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address->port);
  to.sin_addr.s_addr = htonl(address->ip);
  const bool ok = connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && net::setnonblock(sock) == 0;
  {
    base::MutexLock lock(h.lock);
    ConnectionSlot& c = h.connections[index];
    if (c.sock != sock) return;  // released meanwhile
    if (ok) {
      c.flow.connect_done();
      wake_read_socket(h);
      return;
    }
    carry_out(h, index, c.flow.release());
  }
  send_message(sid, TUNNEL_MSG_CLOSE, index);
}

void TunnelServer::data_for_connection(int sid, uint8_t index, std::span<const uint8_t> payload) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  uint8_t reply = 0;
  {
    base::MutexLock lock(h.lock);
    ConnectionSlot& c = h.connections[index];
    if (!c.flow.takes_phone_data()) return;  // dropped
    SocketBuffer_Push(c.buffer, payload.data(), payload.size());
    const size_t held = SocketBuffer_Size(c.buffer);
    const FlowActions a = c.flow.phone_data(held, held + h.channel_unread.load(), marks(h), clock_);
    if (a.release) base::logf("tunnel: SID[%d] connection [%d] closed: the phone ignored the pause\n", sid, index);
    reply = carry_out(h, index, a);
  }
  if (reply != 0) send_message(sid, reply, index);
  // Written out once the messages already read from the channel are handled (before the next channel
  // read), not once per message.
  ChannelInbox& in = runs_[static_cast<size_t>(sid)]->inbox;
  if (!in.queued_mask.test(index)) {
    in.queued_mask.set(index);
    in.queued.push_back(index);
  }
}

void TunnelServer::control_for_connection(int sid, uint8_t type, uint8_t index) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  base::MutexLock lock(h.lock);
  ConnectionSlot& c = h.connections[index];
  FlowActions a;
  switch (type) {
    case TUNNEL_MSG_FINISHED: a = c.flow.phone_finished(); break;
    case TUNNEL_MSG_CLOSE: a = c.flow.phone_close(SocketBuffer_Size(c.buffer)); break;
    case TUNNEL_MSG_PAUSE: a = c.flow.phone_pause(); break;
    case TUNNEL_MSG_RESUME: a = c.flow.phone_resume(); break;
    case TUNNEL_MSG_ONE_MORE: a = c.flow.phone_one_more(); break;
    default: break;
  }
  carry_out(h, index, a);
}

void TunnelServer::probe_request(int sid, std::span<const uint8_t> payload) {
  const std::optional<ProbeMessage> probe = parse_probe(payload);
  if (!probe || probe->a != probe->b) return;
  const uint32_t answer = probe_answer(probe->value);
  {
    base::MutexLock lock(accept_mutex_);
    auto free_entry =
        std::find_if(accept_list_.begin(), accept_list_.end(), [](const AcceptEntry& e) { return !e.used; });
    if (free_entry == accept_list_.end()) return;
    *free_entry = AcceptEntry{true, answer, sid};
  }
  const Bytes reply = encode_probe({answer, 0, accept_port_.load()});
  const Bytes message = tunnel_message(TUNNEL_MSG_PROBE_REPLY, 0, reply);
  transport_.rct_write_urgent(handlers_[static_cast<size_t>(sid)]->rct, message.data(), message.size());
}

// ---------------------------------------------------------------- slots, pause rule, writes

// Carries out on the slot's socket what its flow decided and writes the urgent messages to the phone
// while the session's lock is held: the session thread and the sender thread both apply the pause rule,
// and a pause decided by one must not reach the phone after a resume decided later by the other, or the
// phone would stay paused for good. Returns the ordinary message for the phone
// (TUNNEL_MSG_FINISHED or TUNNEL_MSG_CLOSE; 0 for none), written by the caller.
uint8_t TunnelServer::carry_out(SessionHandler& h, uint8_t index, const FlowActions& a) {
  ConnectionSlot& c = h.connections[index];
  if (c.sock >= 0) {
    if (a.shut_both) shutdown(c.sock, SHUT_RDWR);
    if (a.shut_write) shutdown(c.sock, SHUT_WR);
    if (a.discard_input) discard_unread_input(c.sock);
    if (a.release) {
      shutdown(c.sock, SHUT_RD);
      close(c.sock);
      c.sock = -1;
    }
  }
  if (a.release) SocketBuffer_Deinitialize(c.buffer);
  if (a.send_pause) write_urgent(h, TUNNEL_MSG_PAUSE, index);
  if (a.send_resume) write_urgent(h, TUNNEL_MSG_RESUME, index);
  if (a.send_one_more) write_urgent(h, TUNNEL_MSG_ONE_MORE, index);
  if (a.wake_sender) wake_sender();
  if (a.wake_reader) wake_read_socket(h);
  if (a.send_close) return TUNNEL_MSG_CLOSE;
  if (a.send_finished) return TUNNEL_MSG_FINISHED;
  return 0;
}

void TunnelServer::release_all(SessionHandler& h) {
  base::MutexLock lock(h.lock);
  for (size_t i = 0; i < kTunnelConnections; ++i) {
    carry_out(h, static_cast<uint8_t>(i), h.connections[i].flow.release());
  }
  h.closes_for_phone.clear();
}

void TunnelServer::note_channel_unread(SessionHandler& h) {
  p2p::RctPrivateStatusCheck status;
  h.channel_unread = h.rct >= 0 && transport_.rct_status(h.rct, status) >= 0 ? status.status.recv_queue_bytes : 0;
}

void TunnelServer::write_urgent(SessionHandler& h, uint8_t type, uint8_t index) {
  const Bytes message = tunnel_message(type, index);
  transport_.rct_write_urgent(h.rct, message.data(), message.size());
}

// A lone control message must not wait in a partial packet for more data.
int TunnelServer::write_and_flush(int rct, const Bytes& message) {
  const int r = transport_.rct_write(rct, message.data(), message.size());
  if (r >= 0) transport_.rct_flush(rct);
  return r;
}

int TunnelServer::send_message(int sid, uint8_t type, uint8_t index, std::span<const uint8_t> payload) {
  return write_and_flush(handlers_[static_cast<size_t>(sid)]->rct, tunnel_message(type, index, payload));
}

void TunnelServer::send_all(std::vector<Outgoing>& out) {
  for (const Outgoing& o : out) write_and_flush(handlers_[static_cast<size_t>(o.sid)]->rct, o.message);
  out.clear();
}

// The shared sender thread serves every phone, and an ordinary channel write waits while that phone's
// send queue is full (for a phone that stopped answering, until its session is lost). So the closes it
// finds go to the session's read-socket thread, which writes them after the data it already sent.
void TunnelServer::hand_closes_to_session(SessionHandler& h, std::vector<Outgoing>& out) {
  if (out.empty()) return;
  {
    base::MutexLock lock(h.lock);
    for (Outgoing& o : out) h.closes_for_phone.push_back(std::move(o.message));
  }
  out.clear();
  wake_read_socket(h);
}

void TunnelServer::send_handed_closes(SessionHandler& h) {
  std::vector<Bytes> closes;
  {
    base::MutexLock lock(h.lock);
    if (h.closes_for_phone.empty()) return;
    closes.swap(h.closes_for_phone);
  }
  for (const Bytes& m : closes) write_and_flush(h.rct, m);
}

int TunnelServer::rct_alive(int sid) {
  p2p::RctPrivateStatusCheck status;
  return transport_.rct_status(handlers_[static_cast<size_t>(sid)]->rct, status);
}

void TunnelServer::wake_sender() { sender_.wake(); }

// ---------------------------------------------------------------- read-socket thread (local to phone)

void TunnelServer::wake_read_socket(SessionHandler& h) {
  if (h.wake_fd >= 0) eventfd_write(h.wake_fd, 1);
}

// Under the session's lock, the connections whose sockets are to be read now.
void TunnelServer::collect_readable(SessionHandler& h, std::vector<pollfd>& fds, std::vector<uint8_t>& indexes) {
  fds.assign(1, pollfd{h.wake_fd, POLLIN, 0});
  indexes.assign(1, 0);
  base::MutexLock lock(h.lock);
  for (size_t i = 0; i < kTunnelConnections; ++i) {
    const ConnectionSlot& c = h.connections[i];
    if (c.flow.wants_read()) {
      fds.push_back({c.sock, POLLIN, 0});
      indexes.push_back(static_cast<uint8_t>(i));
    }
  }
}

void TunnelServer::read_socket_thread(base::Worker& self, int sid) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  // A socket is read straight into a frame of data messages (see data_frame_size): 64 KiB at a time,
  // 256 KiB once a read came back full.
  size_t read_size = kSocketReadBytes;
  Bytes frame(data_frame_size(read_size));
  std::vector<iovec> slots;
  // fds[0] is the handler's wake eventfd; indexes[i] is the connection of fds[i] (unused for 0).
  std::vector<pollfd> fds;
  std::vector<uint8_t> indexes;
  while (h.active && !self.stopping()) {
    send_handed_closes(h);
    collect_readable(h, fds, indexes);
    // With no connection to read, this only waits for one to open (at most 100 ms, then the channel
    // is checked).
    const int ready = poll(fds.data(), fds.size(), kReadStepMs);
    if (ready <= 0) {
      if (rct_alive(sid) < 0) break;
      continue;
    }
    if (fds[0].revents != 0) {
      eventfd_t count = 0;
      eventfd_read(h.wake_fd, &count);
      if (ready == 1) continue;  // only woken: collect the sockets again
    }
    bool sent_any = false;
    bool drained_any = false;  // a socket gave less than was asked: its data so far should go now
    bool pass_failed = false;
    for (size_t i = 1; i < fds.size() && !pass_failed; ++i) {
      if (fds[i].revents == 0) continue;
      const uint8_t index = indexes[i];
      long n = 0;
      int err = 0;
      size_t want = 0;
      {
        base::MutexLock lock(h.lock);
        ConnectionSlot& c = h.connections[index];
        if (c.sock != fds[i].fd) continue;
        // A flowing connection is read in one go of up to 64 KiB, 256 KiB once a read came back full
        // (sent as messages of at most 8,192 bytes, in one channel write); one more chunk after a pause
        // is one message's worth.
        want = c.flow.start_read(read_size);
        if (want == 0) continue;
        n = recv_into_frame(c.sock, frame.data(), want, slots);
        err = errno;
      }
      if (n > 0) {
        h.last_io = now_s();
        const size_t length = seal_data_frame(index, static_cast<size_t>(n), frame.data());
        read_size = size_after_read(read_size, static_cast<size_t>(n), kSocketReadMaxBytes);
        frame.resize(data_frame_size(read_size));  // the frame just read stays at its start
        if (transport_.rct_write(h.rct, frame.data(), length) < 0) {
          pass_failed = true;
        } else {
          sent_any = true;
          if (static_cast<size_t>(n) < want) drained_any = true;
        }
        continue;
      }
      if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)) continue;
      // End of stream or an error on the local socket.
      uint8_t type = 0;
      {
        base::MutexLock lock(h.lock);
        ConnectionSlot& c = h.connections[index];
        if (c.sock != fds[i].fd) continue;
        type = carry_out(h, index, c.flow.local_end());
      }
      if (type == 0) continue;
      if (send_message(sid, type, index) < 0) {
        {
          base::MutexLock lock(h.lock);
          carry_out(h, index, h.connections[index].flow.release());
        }
        h.active = 0;
        pass_failed = true;
      }
      sent_any = true;
    }
    // The tail of what a socket had (less than a whole RCT packet) would otherwise wait for the next
    // write or the channel's next send pass: a request's last bytes must not wait up to 100 ms.
    if (drained_any) transport_.rct_flush(h.rct);
    throttle(sid);
    if (!sent_any) self.wait_for(millis(kReadStepMs));
  }
  release_all(h);
  h.active = 0;
}

void TunnelServer::throttle(int sid) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  for (;;) {
    p2p::RctPrivateStatusCheck status;
    if (!h.active || transport_.rct_status(h.rct, status) < 0) return;
    const size_t queued = status.status.send_queue_bytes;
    const int mode = h.mode;
    // The steps end early once acknowledgements have brought the queue under the mark: on a fast link
    // the queue drains in far less than a step.
    if (mode == 0 && queued > kThrottleQueue) {
      transport_.rct_wait_send_queue(h.rct, kThrottleQueue, 5);
    } else if (mode == 2 && queued > kThrottleQueue) {
      transport_.rct_wait_send_queue(h.rct, kThrottleQueue, 10);
    } else if (mode == 1 && (queued >= 1280u * status.in_flight_limit + 12800u || queued > kThrottleRelayQueue)) {
      sleep_ms(10);
    } else {
      return;
    }
  }
}

// ---------------------------------------------------------------- sender thread (phone to local)

void TunnelServer::sender_loop(base::Worker& self) {
  std::vector<Outgoing> out;
  std::vector<uint8_t> writing;
  while (self.wait_for(millis(kSenderWaitMs))) {
    for (int sid = 0; sid < max_sessions_; ++sid) {
      SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
      if (h.active) send_session(sid, h, writing, out);
    }
  }
}

// Writes out a session's connections that take data: they are collected under one lock, then each is
// written under a lock of its own, so the session thread is never kept waiting for the whole pass.
void TunnelServer::send_session(int sid, SessionHandler& h, std::vector<uint8_t>& writing, std::vector<Outgoing>& out) {
  writing.clear();
  {
    base::MutexLock lock(h.lock);
    for (size_t i = 0; i < kTunnelConnections; ++i) {
      if (h.connections[i].flow.wants_write()) writing.push_back(static_cast<uint8_t>(i));
    }
  }
  for (const uint8_t index : writing) {
    base::MutexLock lock(h.lock);
    if (h.connections[index].flow.wants_write()) send_buffered(sid, h, index, out);
  }
  hand_closes_to_session(h, out);
}

// The slot wants to write.
void TunnelServer::send_buffered(int sid, SessionHandler& h, uint8_t index, std::vector<Outgoing>& out) {
  ConnectionSlot& c = h.connections[index];
  const long r = SocketBuffer_Send(c.buffer, c.sock);
  uint8_t type = 0;
  if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    type = carry_out(h, index, c.flow.write_failed());
  } else {
    if (r > 0) h.last_io = now_s();
    const size_t held = SocketBuffer_Size(c.buffer);
    const size_t sent = r > 0 ? static_cast<size_t>(r) : 0;
    type = carry_out(h, index, c.flow.written(sent, held, held + h.channel_unread.load(), marks(h)));
  }
  if (type != 0) out.push_back({sid, tunnel_message(type, index)});
}

// The session thread writes what it has just queued straight to the local sockets, as the sender
// thread would, so that flowing data does not wait for a hand-over to that thread; the sender is woken
// only for what a socket would not take now.
void TunnelServer::send_queued_now(int sid, ChannelInbox& in) {
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  bool left = false;
  for (const uint8_t index : in.queued) {
    in.queued_mask.reset(index);
    base::MutexLock lock(h.lock);
    ConnectionSlot& c = h.connections[index];
    if (!c.flow.is_open() || c.flow.write_shut()) continue;
    if (c.flow.connected()) send_buffered(sid, h, index, in.out);
    if (c.flow.is_open() && SocketBuffer_Size(c.buffer) > 0) left = true;
  }
  in.queued.clear();
  send_all(in.out);
  if (left) wake_sender();
}

// ---------------------------------------------------------------- session loss

void TunnelServer::Tunnel_SessionStatusCB(int sid) {
  if (!valid_sid(sid)) return;
  TunnelStatusCallback callback;
  std::string arg;
  bool has_arg = false;
  {
    base::MutexLock lock(callback_mutex_);
    callback = status_cb_;
    arg = status_arg_;
    has_arg = has_status_arg_;
  }
  if (debug_mode_ || !callback) return;
  SessionHandler& h = *handlers_[static_cast<size_t>(sid)];
  if (h.disconnect_reported.exchange(1)) return;  // once per session
  base::MutexLock lock(status_mutex_);
  // Reports already delivered are joined here, so a long run does not keep one finished thread per
  // phone that ever left.
  for (auto it = status_tasks_.begin(); it != status_tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = status_tasks_.erase(it);
    } else {
      ++it;
    }
  }
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread report([callback, arg, has_arg, sid, done] {
      name_thread("tnl_sessionstat");
      callback(TUNNEL_ER_DISCONNECTED, sid, has_arg ? arg.c_str() : nullptr);
      *done = true;
    });
    status_tasks_.push_back({std::move(report), done});
  } catch (const std::system_error&) {
    base::logf("tunnel: SID[%d] loss report thread not started\n", sid);
  }
}

void TunnelServer::join_status_tasks() {
  std::vector<StatusTask> tasks;
  {
    base::MutexLock lock(status_mutex_);
    tasks.swap(status_tasks_);
  }
  for (StatusTask& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// ---------------------------------------------------------------- direct-TCP probe

// Whether a probe answer a phone asked for is expected; the entry is used up.
bool TunnelServer::take_accept_entry(uint32_t expected) {
  base::MutexLock lock(accept_mutex_);
  for (AcceptEntry& e : accept_list_) {
    if (e.used && e.expected == expected) {
      e = AcceptEntry{};
      return true;
    }
  }
  return false;
}

void TunnelServer::accept_loop(base::Worker& self, int accept_fd) {
  struct Probe {
    int fd = -1;
    int eof_reports = 0;
    int64_t accepted_ms = 0;
  };
  std::vector<Probe> probes(kProbeSockets);
  while (!self.stopping()) {
    std::vector<pollfd> fds;
    std::vector<int> which;
    fds.push_back({accept_fd, POLLIN, 0});
    which.push_back(-1);
    for (int i = 0; i < kProbeSockets; ++i) {
      if (probes[static_cast<size_t>(i)].fd >= 0) {
        fds.push_back({probes[static_cast<size_t>(i)].fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    const int ready = poll(fds.data(), fds.size(), kAcceptPollMs);
    // Connections that never send their value would otherwise hold the probe places for good.
    const int64_t now_ms = clock_.monotonic_ms();
    for (Probe& p : probes) {
      if (p.fd >= 0 && now_ms - p.accepted_ms > kProbeIdleMs) {
        close(p.fd);
        p = Probe{};
      }
    }
    if (ready <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      if (which[k] < 0) {
        for (;;) {
          const int fd = accept4(accept_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          auto free_place = std::find_if(probes.begin(), probes.end(), [](const Probe& p) { return p.fd < 0; });
          if (free_place == probes.end()) {
            close(fd);
          } else {
            *free_place = Probe{fd, 0, clock_.monotonic_ms()};
          }
        }
        continue;
      }
      Probe& p = probes[static_cast<size_t>(which[k])];
      uint8_t value[kProbeTokenSize];
      const ssize_t n = recv(p.fd, value, sizeof value, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (++p.eof_reports >= kProbeEofLimit) {
          close(p.fd);
          p = Probe{};
        }
        continue;
      }
      const std::optional<uint32_t> got =
          n > 0 ? parse_probe_token(std::span<const uint8_t>(value, static_cast<size_t>(n))) : std::nullopt;
      if (!got) continue;
      if (take_accept_entry(*got)) {
        const std::array<uint8_t, kProbeTokenSize> reply = probe_token_reply(*got);
        (void)send(p.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(p.fd);
      p = Probe{};
    }
  }
  for (Probe& p : probes) {
    if (p.fd >= 0) close(p.fd);
  }
}

}  // namespace tunnel
