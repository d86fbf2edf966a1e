// The relay's event loop: the port table bound in its order, the loop thread, and the callbacks of the
// ports that other subsystems serve through hooks.
#include <event2/event.h>
#include <fmt/printf.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "net/sockets.h"
#include "relay/relay_service.h"
#include "relay/relay_shell.h"

namespace relay {
namespace {

using shell::kEquals55;
using shell::kUdpCmdMax;
using shell::kWorkerWake;
using shell::peer_text;

}  // namespace

// The socket is recorded before its event is made, so loop_ended closes it even when event_new or
// event_add fails; only events that were added go into events_.
bool RelayService::watch_port(int fd, void (*callback)(int, short, void*), void* arg, const std::string& ok,
                              const std::string& event_fail) {
  sockets_.push_back(fd);
  struct event* ev = event_new(loop_.base(), fd, EV_READ | EV_PERSIST, callback, arg);
  if (ev == nullptr || event_add(ev, nullptr) != 0) {
    base::logf("%s", event_fail);
    if (ev != nullptr) event_free(ev);
    return false;
  }
  events_.push_back(ev);
  base::logf("%s", ok);
  return true;
}

bool RelayService::bind_udp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg,
                                const std::string& ok, const std::string& bind_fail, const std::string& event_fail,
                                net::BindScope scope) {
  // On a failed bind the caller's fd becomes -1 and nothing is recorded, so no event or socket of
  // that row exists.
  if (net::bind_udp_socket(fd, uint16_t(port), scope) != 0) {
    base::logf("%s", bind_fail);
    fd = -1;
    return false;
  }
  return watch_port(fd, callback, arg, ok, event_fail);
}

bool RelayService::bind_tcp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg,
                                const std::string& ok, const std::string& bind_fail, const std::string& event_fail,
                                net::BindScope scope) {
  if (net::bind_tcp_socket(fd, uint16_t(port), scope) != 0) {
    base::logf("%s", bind_fail);
    fd = -1;
    return false;
  }
  return watch_port(fd, callback, arg, ok, event_fail);
}

void RelayService::bind_port_table() {
  using fmt::sprintf;
  // Each arg() call takes the next args_ slot: 6 for the single ports and 48 for the channel
  // loops, 54 in all. n is the port number for the hooked ports, a tag for the tunnel ports and
  // the channel for LAN RTP and RTSP. A new binding starts again from slot 0.
  size_t next_arg = 0;
  auto arg = [&](int n) {
    PortArg* a = &args_[next_arg++];
    a->relay = this;
    a->n = n;
    return a;
  };
  // A scratch descriptor shared by the rows whose socket is reached only through sockets_; each
  // row overwrites it.
  int fd = -1;
  // Phones reach their channel's ports only through the tunnel server, which connects on loopback, and the
  // internal command port takes commands from this board's own programs: a LAN host reaches neither.
  const net::BindScope local = net::BindScope::kLoopbackOnly;

  // 1-6: the internal command port, the management, device and discovery ports, LAN SIP.
  bind_udp_row(udpcmd_fd_, kInternalCmdPort, udp_cmd_read_cb, arg(0),
               sprintf("[UDP]Internal UDP Cmd server listen port:%d\n", kInternalCmdPort),
               sprintf("failed to Listen Internal UDP Cmd server port:%d socket\n", kInternalCmdPort),
               sprintf("failed to Listen Internal UDP Cmd server port:%d socket\n", kInternalCmdPort), local);
  // This row and the four after it pass no scope, so they take the parameter's default, unlike the
  // loopback-only rows. The port number in arg is what on_hooked_tcp and on_hooked_udp compare.
  bind_tcp_row(fd, kCmsClientPort, on_hooked_tcp, arg(kCmsClientPort),
               sprintf("[TCP]TCP CMS Client CMD Port listen port:%d\n", kCmsClientPort),
               "[TCP]TCP CMS Client CMD Port bind_tcp_socket() failed\n",
               "[TCP]TCP CMS Client CMD event_add() failed\n");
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
  // Copied even when only event_add failed, since the socket then stays bound; after a failed bind
  // it is -1.
  lansipcmd_fd_ = sip_fd;
  bind_udp_row(fd, kDiscoveryPort, on_hooked_udp, arg(kDiscoveryPort),
               sprintf("[UDP]Lan VDP Cmd listen port:%d\n", kDiscoveryPort), "VDP CMD Port bind_udp_socket() failed\n",
               "VDP CMD event_add() failed\n");

  // 7-9: the tunnel ports of every channel. The records exist from the table's construction on, so every
  // entry's `p2pclient` is there.
  const std::string stars77(77, '*');
  for (int n = 0; n < kChannelCount; ++n) {
    int port = kSipCmdBasePort + n;
    std::string fail =
        sprintf("%s\nfailed to Listen P2P sip[%d] server port:%d socket\n%s\n", stars77, n, port, stars77);
    // accept_connection subtracts the kind's tag base from this tag to get the SID: kSipCmdTag + 3
    // gives SID 3. It also looks the slot up again by this tag.
    bind_tcp_row(fd, port, on_accept_p2psipcmd, arg(kSipCmdTag + n),
                 base::prn_datatime() + sprintf("[TCP]P2P sip Cmd[%d] listen port:%d\n", n, port), fail, fail, local);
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
    // A failed bind leaves -1 here, so send_lan_audio skips this channel.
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

  // Logged for every channel whatever the binds above did.
  for (int n = 0; n < kChannelCount; ++n) {
    base::logf("%s\np2p_ch_data[%d].p2pclient != NULL\n%s\n", kEquals55, n, kEquals55);
  }
}

void RelayService::loop_started() {
  base::logf("%sStart Thread Libevent Event\n", base::prn_datatime());
  // Each start of the loop binds the whole table again, reusing args_ from its first slot.
  bind_port_table();
}

void RelayService::loop_ended() {
  base::logf("%sExit Thread Libevent Event\n", base::prn_datatime());
  for (int sid = 0; sid < kChannelCount; ++sid) {
    // Connections are closed first, while their bufferevents can still be freed, then the
    // listening events, then every recorded socket.
    close_connection(ConnKind::sip_cmd, sid);
    close_connection(ConnKind::audio, sid);
    close_connection(ConnKind::video, sid);
  }
  for (struct event* ev : events_) event_free(ev);
  events_.clear();
  for (int fd : sockets_) close(fd);
  sockets_.clear();
  // Reset to -1 so code that checks these descriptors sees no socket once the loop has ended.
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
  // When the hook is set, it reads the datagram itself.
  if (hook != nullptr && *hook) {
    (*hook)(fd);
    return;
  }
  // Without a hook the datagram is read and dropped; left unread, it would keep the persistent
  // read event firing.
  char buffer[kUdpCmdMax];
  (void)recv(fd, buffer, sizeof buffer, 0);  // nobody serves this port yet
}

void RelayService::on_hooked_tcp(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  if (a->relay->hooks_.on_tcpcmsclient_accept) {
    a->relay->hooks_.on_tcpcmsclient_accept(fd);
    return;
  }
  // The pending connection is accepted and closed, or the listening socket would stay readable and
  // keep firing.
  int client = accept(fd, nullptr, nullptr);  // nobody serves this port yet
  if (client >= 0) close(client);
}

void RelayService::on_rtsp_accept(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  if (a->relay->hooks_.on_tcprtsp_accept) {
    // The hook is given the listening socket and the channel held in arg.
    a->relay->hooks_.on_tcprtsp_accept(fd, a->n);
    return;
  }
  int client = accept(fd, nullptr, nullptr);  // no RTSP proxy yet
  if (client >= 0) close(client);
}

}  // namespace relay
