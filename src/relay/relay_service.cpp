#include "relay/relay_service.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <netinet/tcp.h>
#include <fmt/printf.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/sockets.h"
#include "core/text.h"
#include "relay/g711.h"
#include "relay/sip_inspect.h"
#include "relay/tunnel_frame.h"

namespace relay {
namespace {

const std::string kEquals55(55, '=');

// How long a worker waits on its semaphore before it looks at the stop flag.
constexpr auto kWorkerWake = std::chrono::milliseconds(200);

// Reads the internal and management ports take at most this much.
constexpr size_t kUdpCmdMax = 1024;

int tag_base(ConnKind kind) {
  switch (kind) {
    case ConnKind::sip_cmd: return kSipCmdTag;
    case ConnKind::audio: return kAudioTag;
    case ConnKind::video: return kVideoTag;
  }
  return 0;
}

const char* accept_name(ConnKind kind) {
  switch (kind) {
    case ConnKind::sip_cmd: return "on_accept_p2psipcmd";
    case ConnKind::audio: return "on_accept_p2paudio";
    case ConnKind::video: return "on_accept_p2pvideo";
  }
  return "";
}

std::string peer_text(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

void log_banner(int phone_type) {
  const char* middle = "################ Android ################";
  if (phone_type == kPhoneIos) middle = "################## IOS ##################";
  if (phone_type == kPhoneIndoor) middle = "################## PVP ##################";
  core::logf("#########################################\n%s\n#########################################\n", middle);
}

// The gain of one direction for a phone type, read without copying the settings record.
int gain_for(const core::Settings& settings, int phone_type, bool to_phone) {
  using D = core::SettingsData;
  if (phone_type == kPhoneIos) return settings.get(to_phone ? &D::iosFromDeviceVolume : &D::iosFromPhoneVolume);
  if (phone_type == kPhoneIndoor) return settings.get(to_phone ? &D::pvpFromDeviceVolume : &D::pvpFromPhoneVolume);
  return settings.get(to_phone ? &D::FromDeviceVolume : &D::FromPhoneVolume);
}

std::once_flag evthread_once;

// A log line of the media path, formatted on the stack: the per-packet lines allocate nothing.
__attribute__((format(printf, 1, 2))) void log_packet_line(const char* format, ...) {
  char line[96];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length > 0) core::log_write(core::LogStream::out, std::string_view(line, std::min(size_t(length), sizeof line - 1)));
}

}  // namespace

int sned_internal_cmd(int fd, std::string_view text) {
  sockaddr_in addr{};
  if (!core::make_server_addr(addr, "127.0.0.1", kInternalCmdPort)) return -1;
  ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return n < 0 ? -1 : int(n);
}

RelayService::RelayService(const core::Clock& clock, core::Settings& settings)
    : clock_(clock), settings_(settings), calls_(clock), channels_(clock), invites_(clock, calls_, channels_) {
  for (auto& fd : lansipaudio_fd_) fd = -1;
  lansipvideo_fd_.fill(-1);
  for (int sid = 0; sid < kChannelCount; ++sid) channel_args_[size_t(sid)] = PortArg{this, sid};
}

RelayService::~RelayService() { stop(); }

// ---------------------------------------------------------------------------------------------------
// Start and stop

void RelayService::start() {
  if (loop_thread_.joinable()) return;
  stopping_ = false;
  calls_.init_linklist();

  // record_init: the audio queue and its thread, then the four command queues and theirs.
  audio_queue_.reset();
  workers_.emplace_back([this] { thread_RecordAProc(); });
  for (int sid = 0; sid < kCmdQueueCount; ++sid) {
    cmd_queues_.reset_cmdQ_pointer(sid);
    workers_.emplace_back([this, sid] { thread_CmdProc(sid); });
  }

  std::call_once(evthread_once, [] { evthread_use_pthreads(); });
  evbase_ = event_base_new();
  if (evbase_ == nullptr) {
    core::logf("error in create Thread libevenEvent!!\n");
  } else {
    loop_thread_ = std::thread([this] { Thread_libevenEvent(); });
  }

  InviteResenderHooks hooks;
  hooks.check_watchdog = [this] {
    if (hooks_.check_watchdog) hooks_.check_watchdog();
  };
  hooks.write_frame = [this](int fd, std::span<const uint8_t> frame) { return write_frame(fd, frame); };
  hooks.send_lan = [this](const LanAnswer& answer) { send_lan_answers({answer}); };
  hooks.gateway = [this] { return gateway_address(); };
  resender_ = std::make_unique<InviteResender>(invites_, channels_, clock_, std::move(hooks));
  resender_->start();
}

void RelayService::stop() {
  stopping_ = true;
  if (resender_) resender_->stop();
  if (evbase_ != nullptr) event_base_loopbreak(evbase_);
  if (loop_thread_.joinable()) loop_thread_.join();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  if (evbase_ != nullptr) {
    event_base_free(evbase_);
    evbase_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------------
// Event loop and port table

bool RelayService::watch_port(int fd, void (*callback)(int, short, void*), void* arg, const std::string& ok,
                              const std::string& event_fail) {
  sockets_.push_back(fd);
  struct event* ev = event_new(evbase_, fd, EV_READ | EV_PERSIST, callback, arg);
  if (ev == nullptr || event_add(ev, nullptr) != 0) {
    core::logf("%s", event_fail);
    if (ev != nullptr) event_free(ev);
    return false;
  }
  events_.push_back(ev);
  core::logf("%s", ok);
  return true;
}

bool RelayService::bind_udp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg,
                                const std::string& ok, const std::string& bind_fail, const std::string& event_fail,
                                core::BindScope scope) {
  if (core::bind_udp_socket(fd, uint16_t(port), scope) != 0) {
    core::logf("%s", bind_fail);
    fd = -1;
    return false;
  }
  return watch_port(fd, callback, arg, ok, event_fail);
}

bool RelayService::bind_tcp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg,
                                const std::string& ok, const std::string& bind_fail, const std::string& event_fail,
                                core::BindScope scope) {
  if (core::bind_tcp_socket(fd, uint16_t(port), scope) != 0) {
    core::logf("%s", bind_fail);
    fd = -1;
    return false;
  }
  return watch_port(fd, callback, arg, ok, event_fail);
}

void RelayService::bind_port_table() {
  using fmt::sprintf;
  size_t next_arg = 0;
  auto arg = [&](int n) {
    PortArg* a = &args_[next_arg++];
    a->relay = this;
    a->n = n;
    return a;
  };
  int fd = -1;
  // Phones reach their channel's ports only through the tunnel server, which connects on loopback, and the
  // internal command port takes commands from this board's own programs: a LAN host reaches neither.
  const core::BindScope local = core::BindScope::kLoopbackOnly;

  // 1-6: the internal command port, the management, device and discovery ports, LAN SIP.
  bind_udp_row(udpcmd_fd_, kInternalCmdPort, udp_cmd_read_cb, arg(0),
               sprintf("[UDP]Internal UDP Cmd server listen port:%d\n", kInternalCmdPort),
               sprintf("failed to Listen Internal UDP Cmd server port:%d socket\n", kInternalCmdPort),
               sprintf("failed to Listen Internal UDP Cmd server port:%d socket\n", kInternalCmdPort), local);
  bind_tcp_row(fd, kCmsClientPort, on_hooked_tcp, arg(kCmsClientPort),
               sprintf("[TCP]TCP CMS Client CMD Port listen port:%d\n", kCmsClientPort),
               "[TCP]TCP CMS Client CMD Port bind_tcp_socket() failed\n", "[TCP]TCP CMS Client CMD event_add() failed\n");
  bind_udp_row(fd, kCmsCmdPort, on_hooked_udp, arg(kCmsCmdPort),
               sprintf("[UDP]CMS to Device UDP Cmd server listen port:%d\n", kCmsCmdPort),
               sprintf("failed to Listen CMS to Device UDP Cmd server port:%d socket\n", kCmsCmdPort),
               sprintf("failed to Listen CMS to Device UDP Cmd server port:%d socket\n", kCmsCmdPort));
  bind_udp_row(fd, kDeviceCmdPort, on_hooked_udp, arg(kDeviceCmdPort),
               sprintf("[UDP]Device to Device UDP Cmd server listen port:%d\n", kDeviceCmdPort),
               sprintf("failed to Listen Device to Device UDP Cmd server port:%d socket\n", kDeviceCmdPort),
               sprintf("failed to Listen Device to Device UDP Cmd server port:%d socket\n", kDeviceCmdPort));
  int sip_fd = -1;
  bind_udp_row(sip_fd, kGatewaySipPort, udp_sipcmd_read_cb, arg(0),
               sprintf("[UDP]Lan sip Cmd listen port:%d\n", kGatewaySipPort), "Sip CMD Port bind_udp_socket() failed\n",
               "Sip CMD event_add() failed\n");
  lansipcmd_fd_ = sip_fd;
  bind_udp_row(fd, kDiscoveryPort, on_hooked_udp, arg(kDiscoveryPort),
               sprintf("[UDP]Lan VDP Cmd listen port:%d\n", kDiscoveryPort), "VDP CMD Port bind_udp_socket() failed\n",
               "VDP CMD event_add() failed\n");

  // 7-9: the tunnel ports of every channel. The records exist from the table's construction on, so every
  // entry's `p2pclient` is there.
  const std::string stars77(77, '*');
  for (int n = 0; n < kChannelCount; ++n) {
    int port = kSipCmdBasePort + n;
    std::string fail = sprintf("%s\nfailed to Listen P2P sip[%d] server port:%d socket\n%s\n", stars77, n, port, stars77);
    bind_tcp_row(fd, port, on_accept_p2psipcmd, arg(kSipCmdTag + n),
                 core::prn_datatime() + sprintf("[TCP]P2P sip Cmd[%d] listen port:%d\n", n, port), fail, fail, local);
  }
  for (int n = 0; n < kChannelCount; ++n) {
    int port = src_audioport[size_t(n)];
    std::string fail = sprintf("failed to Listen sip audio[%d] port:%d socket\n", n, port);
    bind_tcp_row(fd, port, on_accept_p2paudio, arg(kAudioTag + n),
                 sprintf("[TCP]P2P sip Audio[%d] listen port:%d\n", n, port), fail, fail, local);
  }
  for (int n = 0; n < kChannelCount; ++n) {
    int port = src_videoport[size_t(n)];
    std::string fail = sprintf("failed to Listen sip video[%d] port:%d socket\n", n, port);
    bind_tcp_row(fd, port, on_accept_p2pvideo, arg(kVideoTag + n),
                 sprintf("[TCP]P2P sip Video[%d] listen port:%d\n", n, port), fail, fail, local);
  }

  // 10-12: LAN RTP of every channel, then the RTSP ports.
  for (int n = 0; n < kChannelCount; ++n) {
    int port = def_audioport[size_t(n)];
    int audio_fd = -1;
    bind_udp_row(audio_fd, port, on_lan_audio, arg(n), sprintf("[UDP]Lan sip Audio stream listen port:%d\n", port),
                 sprintf("[UDP]Lan SIP Audio stream [%d] Port bind_udp_socket() failed\n", n),
                 "Sip Audio stream event_add() failed\n");
    lansipaudio_fd_[size_t(n)] = audio_fd;
  }
  for (int n = 0; n < kChannelCount; ++n) {
    int port = def_videoport[size_t(n)];
    bind_udp_row(lansipvideo_fd_[size_t(n)], port, on_lan_video, arg(n),
                 sprintf("[UDP]Lan sip Video stream listen port:%d\n", port),
                 sprintf("[UDP]Lan SIP Video stream [%d] Port bind_udp_socket() failed\n", n),
                 "Sip Video stream event_add() failed\n");
  }
  for (int n = 0; n < kChannelCount; ++n) {
    int port = kRtspBasePort + n;
    bind_tcp_row(fd, port, on_rtsp_accept, arg(n), sprintf("[TCP]TCP RTSP CMD Port[%d] listen port:%d\n", n, port),
                 sprintf("[TCP]TCP RTSP CMD Port[%d] bind_tcp_socket() failed\n", n),
                 sprintf("[TCP]TCP RTSP CMD[%d] event_add() failed\n", n), local);
  }

  for (int n = 0; n < kChannelCount; ++n) {
    core::logf("%s\np2p_ch_data[%d].p2pclient != NULL\n%s\n", kEquals55, n, kEquals55);
  }
}

void RelayService::Thread_libevenEvent() {
  core::logf("%sStart Thread Libevent Event\n", core::prn_datatime());
  bind_port_table();
  // A quiet timer lets stop() end the loop even when its break came before the loop started.
  struct event* stop_check = event_new(
      evbase_, -1, EV_PERSIST,
      [](int, short, void* p) {
        auto* relay = static_cast<RelayService*>(p);
        if (relay->stopping_.load()) event_base_loopbreak(relay->evbase_);
      },
      this);
  const timeval period{0, 200000};
  event_add(stop_check, &period);
  loop_running_ = true;
  while (!stopping_.load()) {
    if (event_base_loop(evbase_, 0) != 0) break;
  }
  loop_running_ = false;
  event_free(stop_check);
  core::logf("%sExit Thread Libevent Event\n", core::prn_datatime());

  for (int sid = 0; sid < kChannelCount; ++sid) {
    close_connection(ConnKind::sip_cmd, sid);
    close_connection(ConnKind::audio, sid);
    close_connection(ConnKind::video, sid);
  }
  for (struct event* ev : events_) event_free(ev);
  events_.clear();
  for (int fd : sockets_) close(fd);
  sockets_.clear();
  udpcmd_fd_ = -1;
  lansipcmd_fd_ = -1;
  for (auto& fd : lansipaudio_fd_) fd = -1;
  lansipvideo_fd_.fill(-1);
}

void RelayService::on_hooked_udp(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const RelayHooks& hooks = a->relay->hooks_;
  const std::function<void(int)>* hook = nullptr;
  if (a->n == kCmsCmdPort) hook = &hooks.udp_cmscmd_read_cb;
  if (a->n == kDeviceCmdPort) hook = &hooks.udp_devicecmd_read_cb;
  if (a->n == kDiscoveryPort) hook = &hooks.udp_vdpcmd_read_cb;
  if (hook != nullptr && *hook) {
    (*hook)(fd);
    return;
  }
  char buffer[kUdpCmdMax];
  (void)recv(fd, buffer, sizeof buffer, 0);  // nobody serves this port yet
}

void RelayService::on_hooked_tcp(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  if (a->relay->hooks_.on_tcpcmsclient_accept) {
    a->relay->hooks_.on_tcpcmsclient_accept(fd);
    return;
  }
  int client = accept(fd, nullptr, nullptr);  // nobody serves this port yet
  if (client >= 0) close(client);
}

void RelayService::on_rtsp_accept(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  if (a->relay->hooks_.on_tcprtsp_accept) {
    a->relay->hooks_.on_tcprtsp_accept(fd, a->n);
    return;
  }
  int client = accept(fd, nullptr, nullptr);  // no RTSP proxy yet
  if (client >= 0) close(client);
}

// ---------------------------------------------------------------------------------------------------
// Tunnel connections

struct bufferevent*& RelayService::connection_bev(ConnKind kind, int sid) {
  switch (kind) {
    case ConnKind::audio: return audio_bev_[size_t(sid)];
    case ConnKind::video: return video_bev_[size_t(sid)];
    case ConnKind::sip_cmd: break;
  }
  return sip_bev_[size_t(sid)];
}

void RelayService::on_accept_p2psipcmd(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->accept_connection(ConnKind::sip_cmd, fd, a->n);
}

void RelayService::on_accept_p2paudio(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->accept_connection(ConnKind::audio, fd, a->n);
}

void RelayService::on_accept_p2pvideo(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->accept_connection(ConnKind::video, fd, a->n);
}

void RelayService::accept_connection(ConnKind kind, int listen_fd, int tag) {
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  int fd = accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (fd < 0) {
    core::logf("%s failed\n", accept_name(kind));
    return;
  }
  core::logf("===> %s [%d]\n", accept_name(kind), tag);
  const int sid = tag - tag_base(kind);
  if (!is_channel(sid)) {
    close(fd);
    return;
  }
  core::setnonblock(fd);
  // Frames are written whole and carry live media: no waiting to fill segments.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string ip = peer_text(peer);

  struct bufferevent* bev = bufferevent_socket_new(evbase_, fd, 0);
  if (bev == nullptr) {
    close(fd);
    return;
  }
  PortArg* arg = &args_[0];
  for (PortArg& candidate : args_) {
    if (candidate.relay == this && candidate.n == tag) arg = &candidate;
  }
  switch (kind) {
    case ConnKind::sip_cmd: bufferevent_setcb(bev, p2p_sip_on_read, nullptr, p2p_sip_on_error, arg); break;
    case ConnKind::audio: bufferevent_setcb(bev, p2p_audio_on_read, nullptr, p2p_audio_on_error, arg); break;
    case ConnKind::video: bufferevent_setcb(bev, p2p_video_on_read, nullptr, p2p_video_on_error, arg); break;
  }

  // A connection already held by the record is dropped first. The SIP-command record changes under the
  // channel's write lock, so no other thread writes on a socket being closed.
  {
    std::unique_lock<std::mutex> lock;
    if (kind == ConnKind::sip_cmd) lock = std::unique_lock(channels_.p2p_sip_mutex(sid));
    struct bufferevent*& slot = connection_bev(kind, sid);
    if (slot != nullptr) bufferevent_free(slot);
    slot = bev;
    int previous = channels_.attach_connection(kind, sid, fd, ip);
    if (previous > 0) close(previous);
    if (kind == ConnKind::audio) audio_fd_[size_t(sid)] = fd;
    if (kind == ConnKind::video) video_fd_[size_t(sid)] = fd;
  }
  // What an earlier connection left half-received must not prefix the new stream.
  if (kind == ConnKind::sip_cmd && sid < kCmdQueueCount) cmd_queues_.reset_cmdQ_pointer(sid);
  bufferevent_enable(bev, EV_READ);

  core::logf("%s\n", kEquals55);
  switch (kind) {
    case ConnKind::sip_cmd: core::logf("Sip Cmd[%d] Accepted connection from %s\n", sid, ip); break;
    case ConnKind::audio:
      core::logf("Sip audio[%d][%d] Accepted connection from %s\n", sid, src_audioport[size_t(sid)], ip);
      break;
    case ConnKind::video:
      core::logf("Sip video[%d][%d] Accepted connection from %s\n", sid, src_videoport[size_t(sid)], ip);
      break;
  }
  core::logf("%s\n", kEquals55);
}

void RelayService::close_connection(ConnKind kind, int sid) {
  if (!is_channel(sid)) return;
  std::unique_lock<std::mutex> lock;
  if (kind == ConnKind::sip_cmd) lock = std::unique_lock(channels_.p2p_sip_mutex(sid));
  struct bufferevent*& slot = connection_bev(kind, sid);
  if (slot != nullptr) {
    bufferevent_free(slot);
    slot = nullptr;
  }
  int fd = channels_.detach_connection(kind, sid);
  if (fd > 0) close(fd);
  if (kind == ConnKind::audio) audio_fd_[size_t(sid)] = 0;
  if (kind == ConnKind::video) video_fd_[size_t(sid)] = 0;
}

void RelayService::p2p_sip_on_read(struct bufferevent* bev, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kSipCmdTag;
  uint8_t piece[8192];
  for (;;) {
    size_t n = bufferevent_read(bev, piece, sizeof piece);
    if (n == 0) break;
    a->relay->cmd_queues_.push_CmdDataQ(sid, std::span<const uint8_t>(piece, n), a->relay->stopping_);
  }
}

void RelayService::p2p_audio_on_read(struct bufferevent* bev, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kAudioTag;
  uint8_t piece[1024];
  for (;;) {
    size_t n = bufferevent_read(bev, piece, sizeof piece);
    if (n == 0) break;
    const std::span<uint8_t> bytes(piece, n);
    if (tag_audio_piece(bytes, sid)) a->relay->audio_queue_.push(bytes, a->relay->stopping_);
  }
}

void RelayService::p2p_video_on_read(struct bufferevent* bev, void*) {
  // Nothing is taken from a video connection; what the phone sends there is dropped.
  evbuffer_drain(bufferevent_get_input(bev), evbuffer_get_length(bufferevent_get_input(bev)));
}

void RelayService::p2p_sip_on_error(struct bufferevent*, short events, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kSipCmdTag;
  RelayService* relay = a->relay;
  const std::string ip = relay->channels_.entry(sid).p2pclient.ip;
  core::logf("%s\n", kEquals55);
  if (events & BEV_EVENT_EOF) {
    core::logf("SIP Cmd[%d] disconnected from %s.\n", sid, ip);
  } else {
    core::logf("SIP Cmd[%d] socket error, disconnecting.\n", sid);
  }
  core::logf("%s\n", kEquals55);
  // The command queue is not emptied here: frames that arrived just before the end of the stream (a
  // phone's 200 OK to a BYE, sent right before it hangs up) are still handled by the queue's thread. What
  // is left of an unfinished frame is dropped when the channel's next connection is accepted.
  relay->close_connection(ConnKind::sip_cmd, sid);
}

void RelayService::p2p_audio_on_error(struct bufferevent*, short events, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kAudioTag;
  const std::string ip = a->relay->channels_.entry(sid).audio_client.ip;
  if (events & BEV_EVENT_EOF) {
    core::logf("Sip audio[%d][%d] Disconnected from %s\n", sid, src_audioport[size_t(sid)], ip);
  } else {
    core::logf("Sip audio[%d] socket error, Disconnecting from %s\n", sid, ip);
  }
  a->relay->close_connection(ConnKind::audio, sid);
}

void RelayService::p2p_video_on_error(struct bufferevent*, short events, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kVideoTag;
  const std::string ip = a->relay->channels_.entry(sid).video_client.ip;
  if (events & BEV_EVENT_EOF) {
    core::logf("Sip video[%d][%d] Disconnected from %s\n", sid, src_videoport[size_t(sid)], ip);
  } else {
    core::logf("Sip video[%d] socket error, Disconnecting from %s\n", sid, ip);
  }
  a->relay->close_connection(ConnKind::video, sid);
}

void RelayService::on_logout(int, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  RelayService* relay = a->relay;
  const int sid = a->n;
  // The entry is logged out before its peers see their connections end, so a phone that reconnects at
  // once finds its channel free.
  {
    std::lock_guard lock(relay->channels_.p2p_sip_mutex(sid));
    for (ConnKind kind : {ConnKind::sip_cmd, ConnKind::audio, ConnKind::video}) {
      struct bufferevent*& slot = relay->connection_bev(kind, sid);
      if (slot != nullptr) bufferevent_free(slot);
      slot = nullptr;
    }
    ClosedSockets closed = relay->channels_.logout(sid);
    for (int fd : {closed.sip_cmd_fd, closed.audio_fd, closed.video_fd}) {
      if (fd > 0) close(fd);
    }
  }
  // Connections of an entry that was not logged in are closed here.
  relay->close_connection(ConnKind::sip_cmd, sid);
  relay->close_connection(ConnKind::audio, sid);
  relay->close_connection(ConnKind::video, sid);
  if (sid < kCmdQueueCount) relay->cmd_queues_.reset_cmdQ_pointer(sid);
}

void RelayService::logout_channel(int sid) {
  if (!is_channel(sid)) return;
  if (evbase_ == nullptr || !loop_running_.load()) {
    channels_.logout(sid);
    return;
  }
  PortArg* arg = &channel_args_[size_t(sid)];
  const timeval now{0, 0};
  event_base_once(evbase_, -1, EV_TIMEOUT, on_logout, arg, &now);
}

int RelayService::write_frame(int fd, std::span<const uint8_t> frame) {
  return core::writes(fd, frame.data(), frame.size());
}

// ---------------------------------------------------------------------------------------------------
// Phone commands

int RelayService::send_phone_cmd(int sid, std::string_view text) {
  if (!is_channel(sid)) return -1;
  std::vector<uint8_t> frame = make_tunnel_frame(kTunnelJson, text, tunnel_time_ms(clock_));
  if (frame.empty()) return -1;
  std::lock_guard lock(channels_.p2p_sip_mutex(sid));
  int fd = channels_.sip_cmd_fd(sid);
  if (fd == 0) return -1;
  if (write_frame(fd, frame) < 0) return -1;
  core::logf("[%d]%s\n", sid, std::string(text));
  return int(frame.size());
}

int RelayService::AppCmd_decode(std::string_view text) {
  const std::string manager_ip = settings_.get(&core::SettingsData::managerIP);
  if (app_cmd_opens_door(text, manager_ip) && hooks_.open_door) hooks_.open_door(manager_ip);
  return 0;
}

int RelayService::handle_cmd(int sid, std::string_view text) {
  DecodedCmd cmd;
  int r = cmd_decode(sid, text, cmd);
  if (r != 0) return r;
  switch (cmd.kind) {
    case PhoneCmd::heartbeat: {
      bool answered = false;
      {
        std::lock_guard lock(channels_.p2p_sip_mutex(sid));
        int fd = channels_.sip_cmd_fd(sid);
        if (fd != 0) {
          std::string answer = heartbeat_answer(cmd.id, sid, door_stat_.load());
          std::vector<uint8_t> frame = make_tunnel_frame(kTunnelJson, answer, tunnel_time_ms(clock_));
          answered = !frame.empty() && write_frame(fd, frame) >= 0;
          core::logf("====>> %s\n", answer);
          core::logf("[%d]action : heartbeat, id : %s\n", sid, cmd.id);
        }
      }
      channels_.heartbeat(sid, answered);
      break;
    }
    case PhoneCmd::app_cmd:
      core::logf("action : %s\n", cmd.action);
      AppCmd_decode(cmd.data);
      break;
    case PhoneCmd::add_rtsp:
    case PhoneCmd::add_tcp_rtsp:
      channels_.set_media_mode(cmd.rtsp_sid, kMediaIdle);
      {
        std::lock_guard lock(video_mutex_);
        pacing_[size_t(cmd.rtsp_sid)].vstat = VideoPacing::kIdle;
      }
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::del_rtsp:
      if (evbase_ != nullptr) {
        // The audio and video connections belong to the event-loop thread.
        const timeval now{0, 0};
        event_base_once(
            evbase_, -1, EV_TIMEOUT,
            [](int, short, void* p) {
              auto* a = static_cast<PortArg*>(p);
              a->relay->close_connection(ConnKind::audio, a->n);
              a->relay->close_connection(ConnKind::video, a->n);
            },
            &channel_args_[size_t(cmd.rtsp_sid)], &now);
      }
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::del_tcp_rtsp:
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::rtsp_close: core::logf("action : %s\n", cmd.action); break;
    case PhoneCmd::videortcp:
      channels_.video_report(sid, cmd.seqno, cmd.timestamp);
      {
        std::lock_guard lock(video_mutex_);
        pacing_[size_t(sid)].on_phone_report(cmd.timestamp);
      }
      core::logf("[%d]action : videortcp, seqno:%d, timestamp:%u\n", sid, cmd.seqno, cmd.timestamp);
      break;
    case PhoneCmd::p2pdisconnect:
      core::logf("[%d]action : %s\n", sid, cmd.action);
      channels_.set_media_mode(sid, kMediaIdle);
      break;
    case PhoneCmd::add_video:
    case PhoneCmd::ignored: break;
  }
  return 0;
}

void RelayService::udp_cmd_read_cb(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  char buffer[kUdpCmdMax + 1] = {};
  ssize_t n = recv(fd, buffer, kUdpCmdMax, 0);
  if (n < 0) {
    core::logf("recvfrom() error\n");
    return;
  }
  if (n == 0) {
    core::logf("Connection Closed\n");
    return;
  }
  core::logf("Read: len [%d] - content [%s]\n", int(n), std::string(buffer, size_t(n)));
  a->relay->handle_cmd(kInternalCmdSid, std::string_view(buffer, size_t(n)));
}

void RelayService::thread_CmdProc(int sid) {
  core::logf("Start Thread thread_CmdProc[%d]\n", sid);
  LockedCmdQueue& queue = cmd_queues_.queue(sid);
  TunnelFrame frame;
  while (!stopping_.load()) {
    if (!queue.wait(kWorkerWake)) continue;
    while (queue.pop(frame)) {
      switch (frame.type) {
        case kTunnelJson:
          core::logf("P2PCMDTYPE CMD[%d]:%s\n", sid, frame.payload);
          handle_cmd(sid, frame.payload);
          break;
        case kTunnelSip: p2p_sip_cmd_pars(sid, frame.payload); break;
        case kTunnelRtsp:
          core::logf("RTSP CMD[%d]:%s\n", sid, frame.payload);
          if (hooks_.p2p_rtsp_cmd_pars) hooks_.p2p_rtsp_cmd_pars(sid, frame.payload);
          break;
        default: break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// LAN SIP

void RelayService::udp_sipcmd_read_cb(int fd, short, void* arg) { static_cast<PortArg*>(arg)->relay->read_lan_sip(fd); }

void RelayService::read_lan_sip(int fd) {
  char buffer[kSipMaxText + 1] = {};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, buffer, kSipMaxText, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    core::logf("UDP SIP recvfrom() error\n");
    return;
  }
  if (n == 0) {
    core::logf("UDP SIP Connection Closed\n");
    return;
  }
  const std::string text(buffer, size_t(n));
  core::logf("Sip Cmd Read: len [%d] - content [%s]\n", int(n), text);
  if (n > 4) lan_sip_cmd_pars(peer_text(from), text);
}

void RelayService::send_lan_datagram(const std::string& text, const std::string& address, int port) {
  sockaddr_in to{};
  const int fd = lansipcmd_fd_.load();
  if (fd < 0 || !core::make_server_addr(to, address, uint16_t(port))) return;
  ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  core::logf("******>>[%d]\n%s", int(text.size()), text);
  core::logf("%s\nsend number : %d, %d [%d]\n%s\n", kEquals55, int(sent), int(text.size()), port, kEquals55);
}

void RelayService::send_lan_answers(const std::vector<LanAnswer>& answers) {
  for (const LanAnswer& answer : answers) {
    core::logf("%s", answer.log_line);
    send_lan_datagram(answer.text, answer.destination, answer.port);
  }
}

void RelayService::alert_resident(const std::string& user, const std::string& message) {
  const std::string resident = user.substr(0, 8);
  const int64_t now = clock_.wall_seconds();
  if (now >= next_alert_) {
    core::SettingsData s = settings_.snapshot();
    const std::string* camera = nullptr;
    if (s.PreviewPicture == "1") camera = &s.CameraServer1;
    if (s.PreviewPicture == "2") camera = &s.CameraServer2;
    if (s.PreviewPicture == "3") camera = &s.CameraServer3;
    if (camera != nullptr && !camera->empty() && hooks_.capture_picture) hooks_.capture_picture(*camera);
    if (hooks_.mobilecall_push) hooks_.mobilecall_push(resident);
    next_alert_ = now + 3;
  }
  std::string from, to, callid;
  if (get_sipcmd_FromTag(message, from) == 0 && get_sipcmd_ToTag(message, to) == 0 &&
      get_sipcmd_CallIDTag(message, callid) == 0 && user.size() >= 10 && hooks_.ios_mobilecall_push) {
    // The tags come from the door station's INVITE: escaped, so a quote in one cannot change the push text.
    const std::string sip_id = fmt::sprintf("{\"From\":\"%s\", \"To\":\"%s\",\"Call-ID\":\"%s\"}",
                                            core::json_escape(from), core::json_escape(to), core::json_escape(callid));
    hooks_.ios_mobilecall_push(resident, user[9] - '0', sip_id);
  }
}

int RelayService::deliver_to_phone(int sid, const std::string& text) {
  const FrameWriter write = [this](int fd, std::span<const uint8_t> frame) { return write_frame(fd, frame); };
  return write_sip_frame(channels_, sid, text, write, clock_, NoConnection::counts_as_failure, false);
}

void RelayService::start_call_on_channel(int sid, CallEntry& entry) {
  if (!is_channel(sid)) return;
  const bool was_running = channels_.media_facts(sid).media_mode == kMediaSip;
  channels_.start_call(sid, entry);
  if (!was_running) {
    std::lock_guard lock(video_mutex_);
    pacing_[size_t(sid)].vstat = VideoPacing::kIdle;
    pacing_[size_t(sid)].rtcp_ts = 0;
  }
  audio_pkts_[size_t(sid)] = 0;
  settings_.set(&core::SettingsData::CallPhoneType, entry.phone_type);
  new_p2p_avstream_proc(sid);
  if (hooks_.extern_cam_ctrl_on) {
    hooks_.extern_cam_ctrl_on(settings_.get(&core::SettingsData::CameraServer1), (2100 + sid) * 2, entry.video_pt,
                              sid);
  }
  log_banner(entry.phone_type);
  active_channel_ = sid;
}

void RelayService::end_call_on_channel(int sid) {
  if (!is_channel(sid)) return;
  channels_.end_call(sid);
  del_p2p_avstream_proc(sid);
  int expected = sid;
  active_channel_.compare_exchange_strong(expected, -1);
}

SipFacts RelayService::sip_facts() const {
  return SipFacts{gateway_address(), settings_.get(&core::SettingsData::managerIP)};
}

void RelayService::run_sip_actions(const std::vector<SipAction>& actions) {
  for (const SipAction& a : actions) {
    switch (a.kind) {
      case SipAction::Kind::send_lan:
        if (!a.log_line.empty()) core::logf("%s", a.log_line);
        send_lan_datagram(a.text, a.address, a.port);
        break;
      case SipAction::Kind::send_phone: deliver_to_phone(a.sid, a.text); break;
      case SipAction::Kind::alert_resident: alert_resident(a.user, a.text); break;
      case SipAction::Kind::start_call: {
        CallEntry call = a.call;
        start_call_on_channel(a.sid, call);
        break;
      }
      case SipAction::Kind::end_call: end_call_on_channel(a.sid); break;
    }
  }
}

void RelayService::lan_sip_cmd_pars(const std::string& source, const std::string& message) {
  run_sip_actions(dispatcher_.lan_message(source, message, sip_facts()));
}

void RelayService::p2p_sip_cmd_pars(int sid, const std::string& text) {
  run_sip_actions(dispatcher_.phone_message(sid, text, sip_facts()));
}

// ---------------------------------------------------------------------------------------------------
// Media

void RelayService::new_p2p_avstream_proc(int sid) {
  const std::string hashes(49, '#');
  ChannelEntry entry = channels_.entry(sid);
  core::logf("%s\nnew audio ip:%s port:%d\n", hashes, entry.lanip, entry.audio_port);
  core::logf("new [sid:%d] P2PAudio PSL channel\n%s\n", sid, hashes);
  if (sipchannel_.load() != 0) return;
  {
    std::lock_guard lock(audio_dest_mutex_);
    sip_audio_addr_ = sockaddr_in{};
    core::make_server_addr(sip_audio_addr_, entry.lanip, uint16_t(entry.audio_port));
    phone_gain_ = gain_for(settings_, entry.phone_type, false);
    device_gain_ = gain_for(settings_, settings_.get(&core::SettingsData::CallPhoneType), true);
  }
  channels_.set_online(sid, 1);
  sipchannel_ = sid + 1;
}

void RelayService::del_p2p_avstream_proc(int sid) {
  const std::string hashes(49, '#');
  core::logf("%s\ndel [sid:%d] P2PAudio PSL channel\n%s\n", hashes, sid, hashes);
  int expected = sid + 1;
  if (sipchannel_.load() == expected) {
    channels_.set_online(sid, 0);
    sipchannel_.compare_exchange_strong(expected, 0);
  }
  if (hooks_.extern_cam_ctrl_off) hooks_.extern_cam_ctrl_off(sid);
}

void RelayService::on_lan_audio(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->read_lan_audio_stream(fd, a->n);
}

void RelayService::on_lan_video(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  a->relay->read_lan_video_stream(fd, a->n);
}

void RelayService::read_lan_audio_stream(int fd, int sid) {
  uint8_t frame[kTunnelHeaderSize + kLanAudioMax + 1];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, frame + kTunnelHeaderSize, kLanAudioMax, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    core::logf("lan audio[%d] stream recvfrom() Error\n", sid);
    return;
  }
  if (n == 0) {
    core::logf("lan audio[%d] stream Connection Closed\n", sid);
    return;
  }
  const ChannelTable::MediaFacts facts = channels_.media_facts(sid);
  const int audio_tag = facts.audio_connected ? kAudioTag + sid : 0;
  log_packet_line("=====> lan read send audio [%d, %d, %d, %d]\n", sid, audio_tag, facts.media_mode,
                  sipchannel_.load());
  const std::span<uint8_t> rtp(frame + kTunnelHeaderSize, size_t(n));

  if (facts.media_mode == kMediaSip) {
    if (facts.audio_connected) {
      int gain;
      {
        std::lock_guard lock(audio_dest_mutex_);
        gain = device_gain_;
      }
      scale_lan_audio(rtp, gain);
    }
    PhoneSessionWriter* writer = session_writer_.load();
    if (sipchannel_.load() == sid + 1 && writer != nullptr) writer->write_session_audio(sid, rtp);
    if (++audio_pkts_[size_t(sid)] > 166) {
      const std::string callid = channels_.entry(sid).callid;
      core::logf("******************** update listnote[%d] callid : %s, ip:%s ******************\n", sid, callid,
                 peer_text(from));
      audio_pkts_[size_t(sid)] = 0;
      calls_.update_listnote(callid);
    }
    return;
  }
  if (facts.media_mode == kMediaRtsp && hooks_.rtsp_playing && hooks_.rtsp_playing(sid)) {
    uint16_t& wait = audio_wait_[size_t(sid)];
    if (facts.audio_connected && audio_fd_[size_t(sid)] > 0) {
      int total = convert2TunnelData(std::span<uint8_t>(frame, sizeof frame), size_t(n), kTunnelMedia,
                                     tunnel_time_ms(clock_));
      if (total > 0) core::writes(audio_fd_[size_t(sid)], frame, size_t(total));
      wait = 1;
    } else {
      ++wait;
      if ((wait & 0x3F) == 0) core::logf("read lan audio, but audio tunnel not reday![%X]\n", wait);
      if (wait >= 256) {
        send_phone_cmd(sid, "{\"action\":\"audiotunnelfail\",\"data\":{\"sid\":\"0\"}}");
        wait = 1;
      }
    }
  }
}

void RelayService::read_lan_video_stream(int fd, int sid) {
  uint8_t frame[kTunnelHeaderSize + kLanVideoMax + 1];
  ssize_t n = recv(fd, frame + kTunnelHeaderSize, kLanVideoMax, 0);
  if (n < 0) {
    core::logf("lan video[%d] stream recvfrom()\n", sid);
    return;
  }
  if (n == 0) {
    core::logf("lan video[%d] stream Connection Closed\n", sid);
    return;
  }
  const ChannelTable::MediaFacts facts = channels_.media_facts(sid);
  const int video_fd = video_fd_[size_t(sid)];
  log_packet_line("========> V[%d:%d]:%d\n", sid, facts.video_connected ? kVideoTag + sid : 0, int(n));

  LanVideoContext context;
  context.media_mode = facts.media_mode;
  context.rtsp_playing = facts.media_mode == kMediaRtsp && hooks_.rtsp_playing && hooks_.rtsp_playing(sid);
  context.video_connected = facts.video_connected && video_fd > 0;
  context.video_pt = uint8_t(facts.video_pt);
  LanVideoResult result;
  {
    std::lock_guard lock(video_mutex_);
    result = relay_lan_video(std::span<uint8_t>(frame, sizeof frame), size_t(n), context, pacing_[size_t(sid)],
                             tunnel_time_ms(clock_));
    if (result.lag_checked) {
      core::logf("=====> [%d]video buf size : [%u] %u\n", sid, result.lag, pacing_[size_t(sid)].rtp_size_sum);
    }
  }
  if (result.seq_gap) {
    const std::string hashes(55, '#');
    core::logf("%s\nlost video farme number:%d\n%s\n", hashes, result.seq_diff, hashes);
  }
  if (result.not_playing) core::logf("stat != PLAY (%d)\n", facts.media_mode);
  if (result.not_ready) core::logf("land read video, but video tunnel not reday!\n");
  if (result.tunnel_fail) send_phone_cmd(sid, "{\"action\":\"videotunnelfail\",\"data\":{\"sid\":\"0\"}}");
  if (result.send && result.total > 0) core::writes(video_fd, frame, size_t(result.total));
}

void RelayService::send_lan_audio(int sid, std::span<const uint8_t> rtp) {
  sockaddr_in to;
  {
    std::lock_guard lock(audio_dest_mutex_);
    to = sip_audio_addr_;
  }
  const int fd = lansipaudio_fd_[size_t(sid)];
  if (fd < 0 || to.sin_port == 0) return;
  sendto(fd, rtp.data(), rtp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void RelayService::on_session_audio(int sid, std::span<const uint8_t> packet) {
  if (!is_channel(sid) || sipchannel_.load() != sid + 1) return;
  if (packet.size() > kPslAudioMax) return;
  uint8_t rtp[kPslAudioMax];
  std::memcpy(rtp, packet.data(), packet.size());
  int gain;
  {
    std::lock_guard lock(audio_dest_mutex_);
    gain = phone_gain_;
  }
  const std::span<uint8_t> bytes(rtp, packet.size());
  if (scale_phone_audio(bytes, gain) < 0) return;
  send_lan_audio(sid, bytes);
}

void RelayService::thread_RecordAProc() {
  core::logf("Start Thread thread_RecordAProc\n");
  uint8_t frame[kTunnelFrameMax];
  AudioFrame info;
  while (!stopping_.load()) {
    if (!audio_queue_.wait(kWorkerWake)) continue;
    while (audio_queue_.pop(std::span<uint8_t>(frame, sizeof frame), info)) {
      if (!is_channel(info.sid)) continue;
      const std::span<uint8_t> rtp(frame + kTunnelHeaderSize, info.length);
      const int gain = gain_for(settings_, settings_.get(&core::SettingsData::CallPhoneType), false);
      if (scale_queued_phone_audio(rtp, gain) != 0) continue;
      send_lan_audio(info.sid, rtp);
    }
  }
}

// ---------------------------------------------------------------------------------------------------
// The process's relay

namespace {
std::unique_ptr<RelayService> process_relay;
}

RelayService& relay_start(const core::Clock& clock, core::Settings& settings, RelayHooks hooks) {
  if (!process_relay) {
    process_relay = std::make_unique<RelayService>(clock, settings);
    process_relay->set_hooks(std::move(hooks));
    process_relay->start();
  }
  return *process_relay;
}

void relay_stop() {
  if (process_relay) process_relay->stop();
}

}  // namespace relay
