// The phones' tunnel connections on the event-loop thread: accepting one per kind and channel (a new one
// replaces the old), reading their bytes into the command and audio queues, closing and logging out.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <netinet/tcp.h>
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

}  // namespace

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
    base::logf("%s failed\n", accept_name(kind));
    return;
  }
  base::logf("===> %s [%d]\n", accept_name(kind), tag);
  const int sid = tag - tag_base(kind);
  if (!is_channel(sid)) {
    close(fd);
    return;
  }
  net::setnonblock(fd);
  // Frames are written whole and carry live media: no waiting to fill segments.
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::string ip = peer_text(peer);

  struct bufferevent* bev = bufferevent_socket_new(loop_.base(), fd, 0);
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
    if (slot != nullptr) {
      if (kind == ConnKind::sip_cmd) take_unread_commands(sid, slot);
      bufferevent_free(slot);
    }
    slot = bev;
    int previous = channels_.attach_connection(kind, sid, fd, ip);
    if (previous > 0) close(previous);
    if (kind == ConnKind::audio) audio_fd_[size_t(sid)] = fd;
    if (kind == ConnKind::video) video_fd_[size_t(sid)] = fd;
  }
  // What an earlier connection left half-received must not prefix the new stream; its whole frames are
  // still handled.
  if (kind == ConnKind::sip_cmd) cmd_queues_.end_stream(sid);
  bufferevent_enable(bev, EV_READ);

  base::logf("%s\n", kEquals55);
  switch (kind) {
    case ConnKind::sip_cmd: base::logf("Sip Cmd[%d] Accepted connection from %s\n", sid, ip); break;
    case ConnKind::audio:
      base::logf("Sip audio[%d][%d] Accepted connection from %s\n", sid, src_audioport[size_t(sid)], ip);
      break;
    case ConnKind::video:
      base::logf("Sip video[%d][%d] Accepted connection from %s\n", sid, src_videoport[size_t(sid)], ip);
      break;
  }
  base::logf("%s\n", kEquals55);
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
    if (a->relay->cmd_queues_.push_CmdDataQ(sid, std::span<const uint8_t>(piece, n)) == CmdPush::full) {
      a->relay->drop_flooding_phone(sid);
      return;
    }
  }
}

void RelayService::drop_flooding_phone(int sid) {
  // The event loop never waits for a queue: a phone that sends faster than its commands are handled
  // loses its connection (it may connect again), and every other phone's traffic goes on. The frames
  // already queued are still handled.
  base::logf("SIP Cmd[%d] command queue full, disconnecting.\n", sid);
  close_connection(ConnKind::sip_cmd, sid);
  cmd_queues_.end_stream(sid);
}

void RelayService::take_unread_commands(int sid, struct bufferevent* bev) {
  if (sid < 0 || sid >= kCmdQueueCount) return;
  // Bytes the phone sent before its connection is dropped here (libevent's input buffer, then the
  // socket) are queued like any others. At most one queue's worth is read: the rest of a flood is lost.
  uint8_t piece[8192];
  size_t taken = 0;
  auto queue_piece = [&](size_t n) {
    taken += n;
    return cmd_queues_.push_CmdDataQ(sid, std::span<const uint8_t>(piece, n)) == CmdPush::queued &&
           taken < CmdQueue::kSize;
  };
  bool more = true;
  while (more) {
    const size_t n = bufferevent_read(bev, piece, sizeof piece);
    if (n == 0) break;
    more = queue_piece(n);
  }
  const int fd = int(bufferevent_getfd(bev));
  while (more && fd >= 0) {
    const ssize_t n = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n <= 0) break;
    more = queue_piece(size_t(n));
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
    if (tag_audio_piece(bytes, sid)) a->relay->queue_phone_audio(sid, bytes);
  }
}

void RelayService::queue_phone_audio(int sid, std::span<const uint8_t> piece) {
  // The event loop never waits for the audio queue: a piece without room is dropped (late audio is of no
  // use). The first drop and every 1000th after it are logged, so a flood cannot flood the log too.
  if (audio_queue_.push(piece)) return;
  if (audio_dropped_++ % 1000 == 0) {
    base::logf("audio queue full, piece from SID[%d] dropped (%ld dropped so far)\n", sid, long(audio_dropped_));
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
  base::logf("%s\n", kEquals55);
  if (events & BEV_EVENT_EOF) {
    base::logf("SIP Cmd[%d] disconnected from %s.\n", sid, ip);
  } else {
    base::logf("SIP Cmd[%d] socket error, disconnecting.\n", sid);
  }
  base::logf("%s\n", kEquals55);
  // Frames that arrived just before the end of the stream (a phone's 200 OK to a BYE, sent right before
  // it hangs up) stay queued and are still handled by the queue's thread; only an unfinished one goes.
  relay->close_connection(ConnKind::sip_cmd, sid);
  relay->cmd_queues_.end_stream(sid);
}

void RelayService::p2p_audio_on_error(struct bufferevent*, short events, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kAudioTag;
  const std::string ip = a->relay->channels_.entry(sid).audio_client.ip;
  if (events & BEV_EVENT_EOF) {
    base::logf("Sip audio[%d][%d] Disconnected from %s\n", sid, src_audioport[size_t(sid)], ip);
  } else {
    base::logf("Sip audio[%d] socket error, Disconnecting from %s\n", sid, ip);
  }
  a->relay->close_connection(ConnKind::audio, sid);
}

void RelayService::p2p_video_on_error(struct bufferevent*, short events, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  const int sid = a->n - kVideoTag;
  const std::string ip = a->relay->channels_.entry(sid).video_client.ip;
  if (events & BEV_EVENT_EOF) {
    base::logf("Sip video[%d][%d] Disconnected from %s\n", sid, src_videoport[size_t(sid)], ip);
  } else {
    base::logf("Sip video[%d] socket error, Disconnecting from %s\n", sid, ip);
  }
  a->relay->close_connection(ConnKind::video, sid);
}

void RelayService::logout_on_loop(int sid) {
  // The entry is logged out before its peers see their connections end, so a phone that reconnects at
  // once finds its channel free.
  {
    std::lock_guard lock(channels_.p2p_sip_mutex(sid));
    for (ConnKind kind : {ConnKind::sip_cmd, ConnKind::audio, ConnKind::video}) {
      struct bufferevent*& slot = connection_bev(kind, sid);
      if (slot != nullptr) {
        if (kind == ConnKind::sip_cmd) take_unread_commands(sid, slot);
        bufferevent_free(slot);
      }
      slot = nullptr;
    }
    ClosedSockets closed = channels_.logout(sid);
    for (int fd : {closed.sip_cmd_fd, closed.audio_fd, closed.video_fd}) {
      if (fd > 0) close(fd);
    }
  }
  // Connections of an entry that was not logged in are closed here.
  close_connection(ConnKind::sip_cmd, sid);
  close_connection(ConnKind::audio, sid);
  close_connection(ConnKind::video, sid);
  cmd_queues_.end_stream(sid);
}

void RelayService::logout_channel(int sid) {
  if (!is_channel(sid)) return;
  loop_.post([this, sid] { logout_on_loop(sid); });
}

void RelayService::close_channel(int sid, const ClosedSockets& closed) {
  if (!is_channel(sid)) return;
  loop_.post([this, sid, closed] { close_handed_back(sid, closed); });
}

void RelayService::close_handed_back(int sid, const ClosedSockets& closed) {
  const std::pair<ConnKind, int> sockets[] = {
      {ConnKind::sip_cmd, closed.sip_cmd_fd}, {ConnKind::audio, closed.audio_fd}, {ConnKind::video, closed.video_fd}};
  std::lock_guard lock(channels_.p2p_sip_mutex(sid));
  for (const auto& [kind, fd] : sockets) {
    if (fd <= 0) continue;
    // Only the event of this very socket goes: a connection accepted since the teardown keeps its own.
    struct bufferevent*& slot = connection_bev(kind, sid);
    if (slot != nullptr && bufferevent_getfd(slot) == fd) {
      if (kind == ConnKind::sip_cmd) take_unread_commands(sid, slot);
      bufferevent_free(slot);
      slot = nullptr;
      if (kind == ConnKind::audio) audio_fd_[size_t(sid)] = 0;
      if (kind == ConnKind::video) video_fd_[size_t(sid)] = 0;
    }
    close(fd);
  }
  if (closed.sip_cmd_fd > 0) cmd_queues_.end_stream(sid);
}

int RelayService::write_frame(int fd, std::span<const uint8_t> frame) {
  return net::writes(fd, frame.data(), frame.size());
}

}  // namespace relay
