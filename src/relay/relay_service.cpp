/*
 * Runs the relay. start() builds the INVITE re-sender, starts the audio worker, one command worker
 * per queue and the event loop, and then starts the re-send thread; stop() sets stopping_ and
 * stops them. The command workers drain their queues through thread_CmdProc, which routes JSON
 * frames to handle_cmd, SIP frames to the phone dispatcher and RTSP frames to a hook. SIP from the
 * LAN and from phones goes through the dispatcher, which returns SipActions that run_sip_actions
 * carries out by sending datagrams, writing frames to phones, alerting residents and starting or
 * ending calls. Optional subsystems are reached only through RelayHooks, and every hook is checked
 * before it is called.
 */
#include "relay/relay_service.h"

#include <event2/event.h>
#include <fmt/printf.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "net/sockets.h"
#include "relay/relay_shell.h"
#include "relay/sip_inspect.h"
#include "relay/tunnel_frame.h"

namespace relay {
namespace {

using shell::kEquals55;
using shell::kUdpCmdMax;
using shell::kWorkerWake;
using shell::peer_text;

// Any phone type that matches neither the iOS nor the indoor constant prints the Android banner.
void log_banner(int phone_type) {
  const char* middle = "################ Android ################";
  if (phone_type == kPhoneIos) middle = "################## IOS ##################";
  if (phone_type == kPhoneIndoor) middle = "################## PVP ##################";
  base::logf("#########################################\n%s\n#########################################\n", middle);
}

}  // namespace

// The loopback address is rebuilt on every call. A failed address build and a failed sendto both
// give -1; otherwise the result is the byte count that sendto reports.
int sned_internal_cmd(int fd, std::string_view text) {
  sockaddr_in addr{};
  if (!net::make_server_addr(addr, "127.0.0.1", kInternalCmdPort)) return -1;
  ssize_t n = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return n < 0 ? -1 : int(n);
}

RelayService::RelayService(const base::Clock& clock, core::Settings& settings, RelayHooks hooks)
    : clock_(clock),
      settings_(settings),
      hooks_(std::move(hooks)),
      calls_(clock),
      channels_(clock),
      invites_(clock, calls_, channels_) {
  // std::atomic cannot be copy-assigned, so the atomic array cannot use fill(). Each element is
  // set to -1 (no socket) one at a time.
  for (auto& fd : lansipaudio_fd_) fd = -1;
  lansipvideo_fd_.fill(-1);
}

// Stopping here joins the worker threads, whose lambdas capture this, before the members they use
// are destroyed.
RelayService::~RelayService() { stop(); }

// ---------------------------------------------------------------------------------------------------
// Start and stop

void RelayService::start() {
  if (loop_.running()) return;
  // Cleared before any worker starts, because thread_CmdProc leaves its loop as soon as it sees
  // the flag set; this matters for a start after stop().
  stopping_ = false;
  calls_.init_linklist();

  // The re-send thread's object first: the loop and the command threads hand it INVITEs to deliver.
  InviteResenderHooks hooks;
  // Reads hooks_.check_watchdog on every call, so an unset hook is simply skipped on each pass.
  hooks.check_watchdog = [this] {
    if (hooks_.check_watchdog) hooks_.check_watchdog();
  };
  hooks.write_frame = [this](int fd, std::span<const uint8_t> frame) { return write_frame(fd, frame); };
  hooks.send_lan = [this](const LanAnswer& answer) { send_lan_answers({answer}); };
  hooks.gateway = [this] { return gateway_address(); };
  // Built before the loop and the command threads start, because handle_cmd (heartbeat) and
  // run_sip_actions (deliver_invite) reach it through resender_; both check it for null.
  resender_ = std::make_unique<InviteResender>(invites_, channels_, clock_, std::move(hooks));

  // record_init: the audio queue and its thread, then the four command queues and theirs.
  audio_queue_.reset();
  audio_worker_.start("relay-audio", [this](base::Worker&) { thread_RecordAProc(); });
  for (int sid = 0; sid < kCmdQueueCount; ++sid) {
    // Each queue is emptied before its worker starts, so the worker never sees frames left over
    // from an earlier run.
    cmd_queues_.reset_cmdQ_pointer(sid);
    cmd_workers_[size_t(sid)].start("relay-cmd" + std::to_string(sid),
                                    [this, sid](base::Worker&) { thread_CmdProc(sid); });
  }

  // Because of the short-circuit, loop_.start is not attempted when create fails. The failure is
  // only logged, and the re-sender below is still started.
  if (!loop_.create() || !loop_.start(
                             "relay-loop", [this] { loop_started(); }, [this] { loop_ended(); })) {
    base::logf("error in create Thread libevenEvent!!\n");
  }

  resender_->start();
}

void RelayService::stop() {
  // Set first so each queue worker, which wakes at least every kWorkerWake, sees it and leaves its
  // loop before it is joined.
  stopping_ = true;
  if (resender_) resender_->stop();
  loop_.stop();
  audio_worker_.stop();
  for (base::Worker& worker : cmd_workers_) worker.stop();
}

// ---------------------------------------------------------------------------------------------------
// Phone commands

int RelayService::send_phone_cmd(int sid, std::string_view text) {
  if (!is_channel(sid)) return -1;
  // The frame is built before the lock is taken, so the per-SID mutex covers only the lookup and
  // the write. An empty frame means make_tunnel_frame refused the text.
  std::vector<uint8_t> frame = make_tunnel_frame(kTunnelJson, text, tunnel_time_ms(clock_));
  if (frame.empty()) return -1;
  // The same mutex guards the heartbeat answer in handle_cmd, so two frames written to one
  // connection never interleave.
  std::lock_guard lock(channels_.p2p_sip_mutex(sid));
  int fd = channels_.sip_cmd_fd(sid);
  // An fd of 0 means the channel has no SIP-command connection.
  if (fd == 0) return -1;
  if (write_frame(fd, frame) < 0) return -1;
  base::logf("[%d]%s\n", sid, std::string(text));
  // The return value is the size of the whole frame, header included, not the length of text.
  return int(frame.size());
}

int RelayService::AppCmd_decode(std::string_view text) {
  // managerIP is read once, so the door test and the hook both see the same address.
  const std::string manager_ip = settings_.get(&core::SettingsData::managerIP);
  if (app_cmd_opens_door(text, manager_ip) && hooks_.open_door) hooks_.open_door(manager_ip);
  return 0;
}

int RelayService::handle_cmd(int sid, std::string_view text) {
  DecodedCmd cmd;
  int r = cmd_decode(sid, text, cmd);
  // A nonzero result from cmd_decode is passed back unchanged and has no effects.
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
          // answered is false when the frame could not be built or the write failed;
          // channels_.heartbeat receives that result.
          answered = !frame.empty() && write_frame(fd, frame) >= 0;
          base::logf("====>> %s\n", answer);
          base::logf("[%d]action : heartbeat, id : %s\n", sid, cmd.id);
        }
      }
      // The first heartbeat on a new SIP-command connection makes the phone ready: a call held for it
      // goes out now instead of at the next passes.
      if (channels_.heartbeat(sid, answered) == 1 && resender_) resender_->deliver_held(channels_.entry(sid).devid);
      break;
    }
    case PhoneCmd::app_cmd:
      base::logf("action : %s\n", cmd.action);
      AppCmd_decode(cmd.data);
      break;
    case PhoneCmd::add_rtsp:
    case PhoneCmd::add_tcp_rtsp:
      // These use the SID carried in the command (rtsp_sid), not the channel the command arrived
      // on.
      channels_.set_media_mode(cmd.rtsp_sid, kMediaIdle);
      {
        std::lock_guard lock(video_mutex_);
        pacing_[size_t(cmd.rtsp_sid)].vstat = VideoPacing::kIdle;
      }
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::del_rtsp:
      // The audio and video connections belong to the event-loop thread.
      loop_.post([this, sid = cmd.rtsp_sid] {
        close_connection(ConnKind::audio, sid);
        close_connection(ConnKind::video, sid);
      });
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::del_tcp_rtsp:
      if (hooks_.rtsp_internal_cmd) hooks_.rtsp_internal_cmd(cmd);
      break;
    case PhoneCmd::rtsp_close: base::logf("action : %s\n", cmd.action); break;
    case PhoneCmd::videortcp:
      channels_.video_report(sid, cmd.seqno, cmd.timestamp);
      {
        std::lock_guard lock(video_mutex_);
        pacing_[size_t(sid)].on_phone_report(cmd.timestamp);
      }
      base::logf("[%d]action : videortcp, seqno:%d, timestamp:%u\n", sid, cmd.seqno, cmd.timestamp);
      break;
    case PhoneCmd::p2pdisconnect:
      base::logf("[%d]action : %s\n", sid, cmd.action);
      // Only the media mode goes idle; the channel's connections are left open.
      channels_.set_media_mode(sid, kMediaIdle);
      break;
    case PhoneCmd::add_video:
    case PhoneCmd::ignored: break;
  }
  return 0;
}

void RelayService::udp_cmd_read_cb(int fd, short, void* arg) {
  auto* a = static_cast<PortArg*>(arg);
  // One extra zeroed byte keeps the text terminated. recv reads at most kUdpCmdMax bytes, so a
  // longer datagram is cut to that length.
  char buffer[kUdpCmdMax + 1] = {};
  ssize_t n = recv(fd, buffer, kUdpCmdMax, 0);
  if (n < 0) {
    base::logf("recvfrom() error\n");
    return;
  }
  // On UDP, 0 is an empty datagram; it is logged as a closed connection and ignored.
  if (n == 0) {
    base::logf("Connection Closed\n");
    return;
  }
  base::logf("Read: len [%d] - content [%s]\n", int(n), std::string(buffer, size_t(n)));
  // Commands from this port are handled as SID kInternalCmdSid, on the loop thread itself rather
  // than through a queue.
  a->relay->handle_cmd(kInternalCmdSid, std::string_view(buffer, size_t(n)));
}

void RelayService::thread_CmdProc(int sid) {
  base::logf("Start Thread thread_CmdProc[%d]\n", sid);
  LockedCmdQueue& queue = cmd_queues_.queue(sid);
  TunnelFrame frame;
  while (!stopping_.load()) {
    // The wait times out every kWorkerWake, so stopping_ is rechecked even when nothing arrives.
    if (!queue.wait(kWorkerWake)) continue;
    // One post may cover several frames, so all complete ones are drained. Bytes of an unfinished
    // frame stay queued until a later push completes them.
    while (queue.pop(frame)) {
      switch (frame.type) {
        case kTunnelJson:
          base::logf("P2PCMDTYPE CMD[%d]:%s\n", sid, frame.payload);
          handle_cmd(sid, frame.payload);
          break;
        case kTunnelSip: p2p_sip_cmd_pars(sid, frame.payload); break;
        case kTunnelRtsp:
          base::logf("RTSP CMD[%d]:%s\n", sid, frame.payload);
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
  // MSG_TRUNC makes recvfrom return the datagram's whole length, so one too long for the buffer is seen.
  ssize_t n = recvfrom(fd, buffer, kSipMaxText, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    base::logf("UDP SIP recvfrom() error\n");
    return;
  }
  if (n == 0) {
    base::logf("UDP SIP Connection Closed\n");
    return;
  }
  // n can exceed the buffer only because of MSG_TRUNC. In that case the copied prefix is
  // incomplete, so the whole datagram is dropped.
  if (size_t(n) > kSipMaxText) {
    base::logf("UDP SIP datagram of %d bytes from %s dropped: longer than %d\n", int(n), peer_text(from),
               int(kSipMaxText));
    return;
  }
  const std::string text(buffer, size_t(n));
  base::logf("Sip Cmd Read: len [%d] - content [%s]\n", int(n), text);
  // Datagrams of 4 bytes or fewer are logged but never parsed.
  if (n > 4) lan_sip_cmd_pars(peer_text(from), text);
}

void RelayService::send_lan_datagram(const std::string& text, const std::string& address, int port) {
  sockaddr_in to{};
  // Loaded once. The fd is -1 until the loop binds the port or after it closes it, and in that
  // case nothing is sent or logged.
  const int fd = lansipcmd_fd_.load();
  if (fd < 0 || !net::make_server_addr(to, address, uint16_t(port))) return;
  ssize_t sent = sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  base::logf("******>>[%d]\n%s", int(text.size()), text);
  // sent is logged as -1 when sendto fails; no other action is taken.
  base::logf("%s\nsend number : %d, %d [%d]\n%s\n", kEquals55, int(sent), int(text.size()), port, kEquals55);
}

void RelayService::send_lan_answers(const std::vector<LanAnswer>& answers) {
  for (const LanAnswer& answer : answers) {
    base::logf("%s", answer.log_line);
    send_lan_datagram(answer.text, answer.destination, answer.port);
  }
}

void RelayService::alert_resident(const std::string& user, const std::string& message) {
  // For example, user "1234567801" gives resident "12345678". A user shorter than 8 characters is
  // used whole.
  const std::string resident = user.substr(0, 8);
  if (alert_gate_.allow(resident, clock_.monotonic_ms() / 1000)) {
    // Taking a snapshot keeps the camera pointer valid, because it points into the local copy s.
    core::SettingsData s = settings_.snapshot();
    const std::string* camera = nullptr;
    // Only PreviewPicture "1", "2" or "3" with a non-empty server takes a picture; any other value
    // skips it.
    if (s.PreviewPicture == "1") camera = &s.CameraServer1;
    if (s.PreviewPicture == "2") camera = &s.CameraServer2;
    if (s.PreviewPicture == "3") camera = &s.CameraServer3;
    if (camera != nullptr && !camera->empty() && hooks_.capture_picture) hooks_.capture_picture(*camera);
    if (hooks_.mobilecall_push) hooks_.mobilecall_push(resident);
  }
  std::string from, to, callid;
  // The gate limits only the picture and the Android push. The iOS push is sent for every alert
  // whose three tags parse and whose user has at least 10 characters.
  if (get_sipcmd_FromTag(message, from) == 0 && get_sipcmd_ToTag(message, to) == 0 &&
      get_sipcmd_CallIDTag(message, callid) == 0 && user.size() >= 10 && hooks_.ios_mobilecall_push) {
    // The tags come from the door station's INVITE: escaped, so a quote in one cannot change the push text.
    const std::string sip_id = fmt::sprintf("{\"From\":\"%s\", \"To\":\"%s\",\"Call-ID\":\"%s\"}",
                                            base::json_escape(from), base::json_escape(to), base::json_escape(callid));
    // user[9] - '0' is the SubID: for "1234567801" it is 1.
    hooks_.ios_mobilecall_push(resident, user[9] - '0', sip_id);
  }
}

int RelayService::deliver_to_phone(int sid, const std::string& text) {
  const FrameWriter write = [this](int fd, std::span<const uint8_t> frame) { return write_frame(fd, frame); };
  return write_sip_frame(channels_, sid, text, write, clock_, NoConnection::counts_as_failure, false);
}

void RelayService::start_call_on_channel(int sid, CallEntry& entry) {
  if (!is_channel(sid)) return;
  // Read before start_call. Pacing is reset only when the channel was not already in SIP media
  // mode, so a repeated start keeps the current video pacing.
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
    // The port is twice 2100 + sid; for sid 1 that is 4202.
    hooks_.extern_cam_ctrl_on(settings_.get(&core::SettingsData::CameraServer1), (2100 + sid) * 2, entry.video_pt, sid);
  }
  log_banner(entry.phone_type);
  // Set last, once the channel's media is running.
  active_channel_ = sid;
}

void RelayService::end_call_on_channel(int sid) {
  if (!is_channel(sid)) return;
  channels_.end_call(sid);
  del_p2p_avstream_proc(sid);
  int expected = sid;
  // Clears active_channel_ only while it still names this SID, so ending a call on one channel
  // never clears another channel's call.
  active_channel_.compare_exchange_strong(expected, -1);
}

SipFacts RelayService::sip_facts() const {
  return SipFacts{gateway_address(), settings_.get(&core::SettingsData::managerIP)};
}

void RelayService::run_sip_actions(const std::vector<SipAction>& actions) {
  for (const SipAction& a : actions) {
    switch (a.kind) {
      case SipAction::Kind::send_lan:
        if (!a.log_line.empty()) base::logf("%s", a.log_line);
        send_lan_datagram(a.text, a.address, a.port);
        break;
      case SipAction::Kind::send_phone: deliver_to_phone(a.sid, a.text); break;
      case SipAction::Kind::alert_resident: alert_resident(a.user, a.text); break;
      case SipAction::Kind::start_call: {
        // Copied because start_call_on_channel takes a non-const reference and a is const.
        CallEntry call = a.call;
        start_call_on_channel(a.sid, call);
        break;
      }
      case SipAction::Kind::end_call: end_call_on_channel(a.sid); break;
      case SipAction::Kind::deliver_invite:
        if (resender_) resender_->deliver_held(a.user);
        break;
    }
  }
}

void RelayService::lan_sip_cmd_pars(const std::string& source, const std::string& message) {
  // The facts are rebuilt from the current settings for every message, so a changed gateway or
  // manager address applies at once.
  run_sip_actions(dispatcher_.lan_message(source, message, sip_facts()));
}

void RelayService::p2p_sip_cmd_pars(int sid, const std::string& text) {
  run_sip_actions(dispatcher_.phone_message(sid, text, sip_facts()));
}

}  // namespace relay
