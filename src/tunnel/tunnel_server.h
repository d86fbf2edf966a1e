// The P2P tunnel server: every phone session becomes a TCP port forwarder of up to 256 connections
// multiplexed on one reliable channel, after an open handshake the gateway's callback accepts or rejects.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/worker.h"
#include "tunnel/connection_flow.h"
#include "tunnel/socket_buffer.h"
#include "tunnel/tunnel_transport.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel {

// What the session-info callback is told about a new phone session.
struct TunnelSessionInfo {
  int sid = -1;
  uint8_t mode = 0;      // 0 P2P, 1 relay, 2 LAN
  uint8_t nat_type = 0;  // the phone's NAT type
  std::string remote_ip;
  uint16_t remote_port = 0;
  uint32_t version = 0;  // the phone's tunnel version
  int auth_length = 0;
  const uint8_t* auth = nullptr;  // valid only during the call
};

// Returns >= 0 to accept the session; anything else rejects it.
using TunnelSessionInfoCallback = std::function<int(const TunnelSessionInfo& info, const char* user_arg)>;
// Told the status of a session (TUNNEL_ER_DISCONNECTED when it is lost), on a short-lived thread.
using TunnelStatusCallback = std::function<void(int code, int sid, const char* user_arg)>;

inline constexpr uint32_t kDefaultBufSize = 512000;
// A new phone session's set-up (its reliable channel, then its open request) must be done this long
// after the session was handed out, or the session is closed. A phone creates its channel and sends the
// open request at once; 15 s leave room for a slow relay's round trips and a resend or two of the request
// after the channel's 3 s retransmission time-out.
inline constexpr int kSessionSetupTimeoutMs = 15000;
inline constexpr int kRctCreateTimeoutMs = 30000;  // never more than what is left of the set-up time

struct TunnelServerOptions {
  // The pauses around closing a session (after the abort, after the close), stopping and de-initialising.
  int close_pause_ms = 1000;
  // A file "notimeout" in the working directory turns the session-loss reports off (debugging).
  bool check_notimeout_file = true;
  // Which loopback ports session sid may open (null: all of them). The gateway keeps each phone to its
  // own channel's ports, so that no phone can take over another resident's connections.
  std::function<bool(int sid, uint16_t port)> may_open_port;
  // Set-ups in progress (sessions waiting for their channel or open request) from one remote address,
  // and in all; a session beyond either is closed at once with a log line. One household's phones behind
  // one router may all connect at the same call.
  int max_setups_per_address = 4;
  int max_setups = 6;
};

class TunnelServer {
 public:
  explicit TunnelServer(TunnelTransport& transport, base::Clock& clock = base::system_clock(),
                        TunnelServerOptions options = {});
  ~TunnelServer();
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  static uint32_t PeerTunnel_Version() { return kTunnelVersion; }

  // Initialises the stack underneath for max_sessions sessions and starts the sender thread.
  // 0, -30007 when already initialised, the transport's error, or -30004.
  int PeerTunnelServerInitialize(int max_sessions);
  int PeerTunnelServerDeInitialize();
  void PeerTunnelServer_GetStatus(TunnelStatusCallback callback, const char* user_arg);
  void PeerTunnelServer_GetSessionInfo(TunnelSessionInfoCallback callback, const char* user_arg);
  // First call: opens the direct-TCP accept socket and starts the listen and accept threads. Every
  // call: logs the device in. 0, -30000, -30002, -30022, -30011 for a UID the service refuses, or the
  // login's PSL error.
  int PeerTunnelServer_Start(const std::string& uid);
  int PeerTunnelServer_Stop();
  int PeerTunnelServer_Disconnect(int sid);
  // Pause mark = size, resume mark = 4/5 of it. -30021 bad SID or size, -30010 inactive session.
  int PeerTunnel_SetBufSize(int sid, int64_t size);
  // Seconds of the last byte moved for the session, or an error as above.
  int64_t PeerTunnel_LastIOTime(int sid);

  // Facts for the integration and tests.
  uint16_t accept_port() const { return accept_port_.load(); }
  bool session_active(int sid) const;
  TunnelTransport& transport() { return transport_; }
  // The pause and resume marks of a session (0 for a bad SID).
  uint32_t high_mark(int sid) const;
  uint32_t low_mark(int sid) const;
  // State of a connection slot: 0 free, 1 open, 2 released (-1 for a bad SID).
  int connection_state(int sid, int index) const;

 private:
  // A connection of a session; SessionHandler::lock guards all of it.
  struct ConnectionSlot {
    ConnectionFlow flow;  // the slot's life cycle and pause rule
    int sock = -1;        // the local socket, >= 0 exactly while the flow is open
    SocketBuffer buffer;  // bytes from the phone waiting for sock
  };

  struct SessionHandler {
    SessionHandler();
    ~SessionHandler();
    SessionHandler(const SessionHandler&) = delete;
    SessionHandler& operator=(const SessionHandler&) = delete;
    std::atomic<int> active{0};
    std::atomic<int> rct{-1};
    // The session's connection slots: their creation, release, the socket scan and the pause rule. The
    // session, read-socket and sender threads take it, each for one step on the slots at a time.
    mutable base::Mutex lock;
    std::array<ConnectionSlot, kTunnelConnections> connections GUARDED_BY(lock);
    std::atomic<int64_t> last_io{0};
    std::atomic<uint32_t> low_mark{kDefaultBufSize * 4 / 5};
    std::atomic<uint32_t> high_mark{kDefaultBufSize};
    std::atomic<int> disconnect_reported{0};
    std::atomic<int> mode{0};
    // Bytes the channel held unread after the session thread's last read of it: the part of the backlog
    // the pause rule counts that only that thread takes away, so it is taken once per read rather than
    // from the channel (under the session lock) for every message.
    std::atomic<size_t> channel_unread{0};
    // An eventfd in the read-socket thread's poll: written when a connection opens or the phone lets
    // it flow again, so that its socket is watched at once rather than after the current 100 ms wait.
    int wake_fd = -1;
    // Closes the shared sender thread found for this session, written by its read-socket thread, so
    // that the sender never waits on one phone's full send queue.
    std::vector<Bytes> closes_for_phone GUARDED_BY(lock);
  };

  // A message waiting to be written once the locks are let go.
  struct Outgoing {
    int sid;
    Bytes message;
  };

  // What the session thread has read from the channel and not yet handled: bytes[start, end).
  struct ChannelInbox {
    std::vector<uint8_t> bytes;
    size_t start = 0;
    size_t end = 0;
    // Connections whose buffers got data since they were last written out, each once.
    std::vector<uint8_t> queued;
    std::bitset<kTunnelConnections> queued_mask;
    std::vector<Outgoing> out;  // closes found while writing them out
  };

  struct SessionRun {
    uint16_t sid = 0;
    ChannelInbox inbox;  // used by the session thread alone
    std::atomic<bool> running{false};
    std::atomic<bool> reader_active{false};
    // The session thread, started by the listen thread, which stops it before the record is used again.
    base::Worker worker;
    // The read-socket thread, started and stopped by the session thread.
    base::Worker reader;
    // The set-up place the session holds until its open request is in: set by the listen thread before
    // the session thread starts, given back by that thread.
    bool holds_setup = false;
    std::string setup_address;
    int64_t setup_deadline_ms = 0;
  };

  struct AcceptEntry {
    bool used = false;
    uint32_t expected = 0;
    int sid = -1;
  };

  // threads
  void listen_loop(base::Worker& self);
  void start_session(int sid);
  void session_thread(int sid);
  void read_socket_thread(base::Worker& self, int sid);
  // The connections to poll for input: fds[0] is the wake eventfd, indexes[i] the connection of fds[i].
  void collect_readable(SessionHandler& h, std::vector<pollfd>& fds, std::vector<uint8_t>& indexes) EXCLUDES(h.lock);
  void wake_read_socket(SessionHandler& h);
  void sender_loop(base::Worker& self);
  void send_session(int sid, SessionHandler& h, std::vector<uint8_t>& writing, std::vector<Outgoing>& out)
      EXCLUDES(h.lock);
  void send_buffered(int sid, SessionHandler& h, uint8_t index, std::vector<Outgoing>& out) REQUIRES(h.lock);
  void send_queued_now(int sid, ChannelInbox& in);
  void accept_loop(base::Worker& self, int accept_fd);
  bool take_accept_entry(uint32_t expected) EXCLUDES(accept_mutex_);
  int stop_listen_threads() REQUIRES(start_mutex_);

  // set-ups in progress: a place per session until its open request is in
  bool take_setup(int sid, const std::string& address) EXCLUDES(setup_mutex_);
  void end_setup(SessionRun& run) EXCLUDES(setup_mutex_);

  // the session's open request and receive loop with its messages
  int read_open_request(int sid, int rct, int64_t deadline_ms, std::vector<uint8_t>& request);
  void Tunnel_HandleData(int sid);
  int Tunnel_ReadData(int sid, uint8_t* buffer, size_t length);
  void open_connection(int sid, uint8_t index, std::span<const uint8_t> payload);
  void data_for_connection(int sid, uint8_t index, std::span<const uint8_t> payload);
  void control_for_connection(int sid, uint8_t type, uint8_t index);
  void probe_request(int sid, std::span<const uint8_t> payload);

  // slots, pause rule, writes
  uint8_t carry_out(SessionHandler& h, uint8_t index, const FlowActions& a) REQUIRES(h.lock);
  void release_all(SessionHandler& h) EXCLUDES(h.lock);
  static FlowMarks marks(const SessionHandler& h) { return {h.high_mark.load(), h.low_mark.load()}; }
  // Takes the channel's unread bytes after a read of it (the session thread).
  void note_channel_unread(SessionHandler& h);
  void write_urgent(SessionHandler& h, uint8_t type, uint8_t index);
  int write_and_flush(int rct, const Bytes& message);
  int send_message(int sid, uint8_t type, uint8_t index, std::span<const uint8_t> payload = {});
  void send_all(std::vector<Outgoing>& out);
  void hand_closes_to_session(SessionHandler& h, std::vector<Outgoing>& out) EXCLUDES(h.lock);
  void send_handed_closes(SessionHandler& h) EXCLUDES(h.lock);
  int rct_alive(int sid);
  void throttle(int sid);
  void wake_sender();

  // session loss
  void Tunnel_SessionStatusCB(int sid);
  void join_status_tasks() EXCLUDES(status_mutex_);

  int open_accept_socket() REQUIRES(start_mutex_);
  int64_t now_s() const { return clock_.wall_seconds(); }
  bool valid_sid(int sid) const { return sid >= 0 && sid < max_sessions_; }
  void pause_ms(int ms) const;

  TunnelTransport& transport_;
  base::Clock& clock_;
  const TunnelServerOptions options_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> deinitializing_{false};
  std::atomic<bool> running_{false};  // the server runs (listen and accept threads)
  bool debug_mode_ = false;
  int max_sessions_ = 0;

  base::Mutex callback_mutex_;
  TunnelStatusCallback status_cb_ GUARDED_BY(callback_mutex_);
  std::string status_arg_ GUARDED_BY(callback_mutex_);
  bool has_status_arg_ GUARDED_BY(callback_mutex_) = false;
  TunnelSessionInfoCallback info_cb_ GUARDED_BY(callback_mutex_);
  std::string info_arg_ GUARDED_BY(callback_mutex_);
  bool has_info_arg_ GUARDED_BY(callback_mutex_) = false;

  // Made by PeerTunnelServerInitialize before any thread runs, left alone until de-initialisation.
  std::vector<std::unique_ptr<SessionHandler>> handlers_;
  std::vector<std::unique_ptr<SessionRun>> runs_;

  // Woken when a connection has data for its local socket; else it looks every 20 ms.
  base::Worker sender_;

  // Starting and stopping the listen and accept threads, and the accept socket they serve.
  base::Mutex start_mutex_;
  bool listen_threads_created_ GUARDED_BY(start_mutex_) = false;
  base::Worker listener_ GUARDED_BY(start_mutex_);
  base::Worker acceptor_ GUARDED_BY(start_mutex_);
  int accept_fd_ GUARDED_BY(start_mutex_) = -1;
  std::atomic<uint16_t> accept_port_{0};

  base::Mutex setup_mutex_;
  std::map<std::string, int> setups_by_address_ GUARDED_BY(setup_mutex_);
  int setups_ GUARDED_BY(setup_mutex_) = 0;

  base::Mutex accept_mutex_;
  std::array<AcceptEntry, 64> accept_list_ GUARDED_BY(accept_mutex_) = {};

  base::Mutex status_mutex_;
  // A loss report runs the status callback once on a thread of its own and ends: a plain std::thread,
  // since it has nothing to wait for that a stop request or a wake-up could cut short. Finished ones are
  // joined when the next report starts, the rest at de-initialisation.
  struct StatusTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // set when the report has been delivered
  };
  std::vector<StatusTask> status_tasks_ GUARDED_BY(status_mutex_);
};

}  // namespace tunnel
