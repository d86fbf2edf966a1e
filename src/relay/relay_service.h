// The relay's running part: the event-loop thread with every port of the port table, the phones' tunnel
// connections, the LAN and phone SIP dispatchers, the command and audio queue threads and the media relay.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/worker.h"
#include "core/settings.h"
#include "net/sockets.h"
#include "relay/call_alert.h"
#include "relay/call_list.h"
#include "relay/channel_table.h"
#include "relay/event_loop.h"
#include "relay/invite_table.h"
#include "relay/media.h"
#include "relay/phone_cmd.h"
#include "relay/phone_session_io.h"
#include "relay/ports.h"
#include "relay/relay_queues.h"
#include "relay/sip_dispatch.h"
#include "relay/sip_rewrite.h"

struct event_base;
struct event;
struct bufferevent;

namespace relay {

// Fixed ports of the other protocols that share the event loop.
inline constexpr int kInternalCmdPort = 20001;
inline constexpr int kCmsClientPort = 53504;
inline constexpr int kCmsCmdPort = 57600;
inline constexpr int kDeviceCmdPort = 53506;
inline constexpr int kDiscoveryPort = 24689;

// Calls into subsystems built elsewhere. Each is optional: an unset hook means that subsystem is not
// there yet. Socket hooks run on the event-loop thread with the ready socket; the port's event stays
// registered, so a readable UDP port without a hook has its datagram read and dropped, and a TCP port
// without one has the waiting connection accepted and closed.
struct RelayHooks {
  // Management protocol: client connections on TCP 53504, server commands on UDP 57600.
  std::function<void(int listen_fd)> on_tcpcmsclient_accept;
  std::function<void(int fd)> udp_cmscmd_read_cb;
  // Device-to-device commands on UDP 53506.
  std::function<void(int fd)> udp_devicecmd_read_cb;
  // Discovery on UDP 24689.
  std::function<void(int fd)> udp_vdpcmd_read_cb;
  // RTSP proxy: a connection waiting on 54784 + sid; an RTSP message from the phone of sid; one of the
  // internal commands "AddRtsp", "AddTcpRtsp", "DelRtsp", "DelTcpRtsp"; whether sid's stream is playing.
  std::function<void(int listen_fd, int sid)> on_tcprtsp_accept;
  std::function<void(int sid, std::string_view text)> p2p_rtsp_cmd_pars;
  std::function<void(const DecodedCmd& cmd)> rtsp_internal_cmd;
  std::function<bool(int sid)> rtsp_playing;
  // Cameras: a snapshot of the camera at address; the external camera's video switched onto or off sid.
  std::function<void(const std::string& camera)> capture_picture;
  std::function<void(const std::string& camera, int port, int video_pt, int sid)> extern_cam_ctrl_on;
  std::function<void(int sid)> extern_cam_ctrl_off;
  // Call pushes for a resident (Android; iOS with SubID and the SIP identification text).
  std::function<void(const std::string& resident)> mobilecall_push;
  std::function<void(const std::string& resident, int sub_id, const std::string& sip_id)> ios_mobilecall_push;
  // Management command 'U' (open door) over TCP to the manager station at port 54528.
  std::function<void(const std::string& manager_ip)> open_door;
  // The tunnel's channel timeout check, run by the INVITE thread before each pass.
  std::function<void()> check_watchdog;
};

class RelayService : public PhoneAudioSink {
 public:
  RelayService(const base::Clock& clock, core::Settings& settings, RelayHooks hooks = {});
  ~RelayService() override;
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;

  // Tests that replace the hooks do so before start(). The P2P writer may be set at any time.
  void set_hooks(RelayHooks hooks) { hooks_ = std::move(hooks); }
  // The tunnel integration's writer of session audio; null = no P2P yet (may be set at any time).
  void set_session_writer(PhoneSessionWriter* writer) { session_writer_.store(writer); }

  // `record_init` (audio queue thread, the four command-queue threads), the event-loop thread
  // (`Thread_libevenEvent`) and the INVITE re-send thread. Each failure is logged and start goes on.
  void start();
  // Stops and joins every thread and closes every socket (process exit and tests).
  void stop();

  // The shared tables.
  CallList& calls() { return calls_; }
  ChannelTable& channels() { return channels_; }
  // The SID of the call in progress, -1 when none; the tunnel's channel timeout clears it.
  std::atomic<int>& active_channel() { return active_channel_; }
  InviteTable& invites() { return invites_; }

  // True once the event loop has bound its ports and runs.
  bool loop_running() const { return loop_.running(); }
  // The event loop, for the subsystems that share it (management protocol, RTSP proxy).
  EventLoop& loop() { return loop_; }

  // Door state reported in heartbeat answers (set by the management protocol).
  void set_door_open(bool open) { door_stat_.store(open); }

  // A channel's teardown by the tunnel (from any thread): on the event-loop thread its three connections
  // are closed, its command queue emptied and the entry logged out.
  void logout_channel(int sid);
  // `close channel N`: the tunnel has logged channel sid out and hands back the sockets the entry held
  // (from any thread). On the event-loop thread their buffered events are freed and the sockets closed;
  // a connection accepted since keeps its own.
  void close_channel(int sid, const ClosedSockets& closed);

  // `send_phone_cmd`: text as a type 0 frame on sid's SIP-command connection; the frame size, or -1 when
  // the connection is not open.
  int send_phone_cmd(int sid, std::string_view text);

  // `AppCmd_decode`: an "openDoor" app command asks the manager station to open the door. Always 0.
  int AppCmd_decode(std::string_view text);

  // `cmd_decode` with its effects, for frames of type 0 (SID 0..7) and the internal port (SID 255).
  int handle_cmd(int sid, std::string_view text);

  // Phone audio read from channel 2 of session sid (PhoneAudioSink).
  void on_session_audio(int sid, std::span<const uint8_t> packet) override;

  // The dispatchers, run on the event-loop thread (LAN) and on the command threads (phone).
  void lan_sip_cmd_pars(const std::string& source, const std::string& message);
  void p2p_sip_cmd_pars(int sid, const std::string& text);

 private:
  // The argument of a port's callback: the service and the channel (or accept tag).
  struct PortArg {
    RelayService* relay = nullptr;
    int n = 0;
  };

  // Event loop and port table: `Thread_libevenEvent` binds the table on the loop's thread and closes
  // everything when the loop ends.
  void loop_started();
  void loop_ended();
  // Registers a bound port's read event and logs ok; on failure logs event_fail. The socket is kept for
  // closing either way.
  bool watch_port(int fd, void (*callback)(int, short, void*), void* arg, const std::string& ok,
                  const std::string& event_fail);
  // Binds one row of the port table: on every address for the LAN's ports, on loopback alone for the ports
  // that phones reach through the tunnel and the internal command port.
  bool bind_udp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg, const std::string& ok,
                    const std::string& bind_fail, const std::string& event_fail,
                    net::BindScope scope = net::BindScope::kAnyAddress);
  bool bind_tcp_row(int& fd, int port, void (*callback)(int, short, void*), void* arg, const std::string& ok,
                    const std::string& bind_fail, const std::string& event_fail,
                    net::BindScope scope = net::BindScope::kAnyAddress);
  void bind_port_table();

  static void udp_cmd_read_cb(int fd, short what, void* arg);
  static void on_hooked_udp(int fd, short what, void* arg);
  static void on_hooked_tcp(int fd, short what, void* arg);
  static void udp_sipcmd_read_cb(int fd, short what, void* arg);
  static void on_accept_p2psipcmd(int fd, short what, void* arg);
  static void on_accept_p2paudio(int fd, short what, void* arg);
  static void on_accept_p2pvideo(int fd, short what, void* arg);
  static void on_lan_audio(int fd, short what, void* arg);
  static void on_lan_video(int fd, short what, void* arg);
  static void on_rtsp_accept(int fd, short what, void* arg);
  static void p2p_sip_on_read(struct bufferevent* bev, void* arg);
  static void p2p_audio_on_read(struct bufferevent* bev, void* arg);
  static void p2p_video_on_read(struct bufferevent* bev, void* arg);
  static void p2p_sip_on_error(struct bufferevent* bev, short events, void* arg);
  static void p2p_audio_on_error(struct bufferevent* bev, short events, void* arg);
  static void p2p_video_on_error(struct bufferevent* bev, short events, void* arg);
  void logout_on_loop(int sid);

  // Tunnel connections (event-loop thread only).
  void accept_connection(ConnKind kind, int listen_fd, int tag);
  void close_connection(ConnKind kind, int sid);
  void close_handed_back(int sid, const ClosedSockets& closed);
  // Queues what a SIP-command connection about to be dropped still holds unread (bounded by one queue).
  void take_unread_commands(int sid, struct bufferevent* bev);
  // A phone whose command queue has no room for what it sent: its SIP-command connection is closed.
  void drop_flooding_phone(int sid);
  // A piece of phone audio into the audio queue, or dropped with a log line when there is no room.
  void queue_phone_audio(int sid, std::span<const uint8_t> piece);
  struct bufferevent*& connection_bev(ConnKind kind, int sid);

  // SIP: the dispatcher decides, these carry out its actions.
  SipFacts sip_facts() const;
  void run_sip_actions(const std::vector<SipAction>& actions);
  void read_lan_sip(int fd);
  void send_lan_answers(const std::vector<LanAnswer>& answers);
  void send_lan_datagram(const std::string& text, const std::string& address, int port);
  void alert_resident(const std::string& user, const std::string& message);
  int deliver_to_phone(int sid, const std::string& text);
  void start_call_on_channel(int sid, CallEntry& entry);
  void end_call_on_channel(int sid);

  // Command queues.
  void thread_CmdProc(int sid);
  int write_frame(int fd, std::span<const uint8_t> frame);

  // Media.
  void read_lan_audio_stream(int fd, int sid);
  void read_lan_video_stream(int fd, int sid);
  void new_p2p_avstream_proc(int sid);
  void del_p2p_avstream_proc(int sid);
  void thread_RecordAProc();
  void send_lan_audio(int sid, std::span<const uint8_t> rtp);

  std::string gateway_address() const { return settings_.get(&core::SettingsData::IP); }

  const base::Clock& clock_;
  core::Settings& settings_;
  RelayHooks hooks_;
  std::atomic<PhoneSessionWriter*> session_writer_{nullptr};

  CallList calls_;
  ChannelTable channels_;
  InviteTable invites_;
  SipDispatcher dispatcher_{calls_, invites_, channels_};
  std::unique_ptr<InviteResender> resender_;

  PhoneCmdQueues cmd_queues_;
  LockedAudioQueue audio_queue_;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> door_stat_{false};
  // The threads: the event loop, the audio queue and one per command queue. The queue threads end when
  // stopping_ is set.
  EventLoop loop_;
  base::Worker audio_worker_;
  std::array<base::Worker, kCmdQueueCount> cmd_workers_;

  // Owned by the event-loop thread.
  std::vector<struct event*> events_;
  std::vector<int> sockets_;
  int udpcmd_fd_ = -1;
  std::array<int, kChannelCount> lansipvideo_fd_{};
  // Also used by the command threads, the INVITE thread and the tunnel's audio reader to send.
  std::atomic<int> lansipcmd_fd_{-1};
  std::array<std::atomic<int>, kChannelCount> lansipaudio_fd_{};
  std::array<struct bufferevent*, kChannelCount> sip_bev_{};
  std::array<struct bufferevent*, kChannelCount> audio_bev_{};
  std::array<struct bufferevent*, kChannelCount> video_bev_{};
  std::array<int, kChannelCount> audio_fd_{};  // accepted audio and video sockets, 0 = none
  std::array<int, kChannelCount> video_fd_{};
  std::array<PortArg, 64> args_{};

  // Call state shared with the command threads and the tunnel's audio reader.
  std::atomic<int> sipchannel_{0};       // 0, or SID + 1 of the channel whose audio is relayed
  std::atomic<int> active_channel_{-1};  // SID in the current call, -1 when none
  std::mutex audio_dest_mutex_;
  struct sockaddr_in sip_audio_addr_ {};
  int phone_gain_ = 512;   // phone to device, fixed when the call's audio relay starts
  int device_gain_ = 512;  // device to phone
  std::mutex video_mutex_;
  std::array<VideoPacing, kChannelCount> pacing_{};
  std::array<int, kChannelCount> audio_pkts_{};  // event-loop thread
  int64_t audio_dropped_ = 0;                    // phone audio pieces the full audio queue refused (event-loop thread)
  std::array<uint16_t, kChannelCount> audio_wait_{};  // event-loop thread
  CallAlertGate alert_gate_;                          // event-loop thread
};

// `sned_internal_cmd`: text as one datagram from fd to 127.0.0.1 port 20001. Bytes sent, or -1.
int sned_internal_cmd(int fd, std::string_view text);

}  // namespace relay
