// The PSL kit: its UDP and TCP sockets and threads (the shell), the device login to the P2P service, and
// the set-up of connecting clients (LAN, punch and knock, relay) with listen and accept.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/worker.h"
#include "p2p/psl_login.h"
#include "p2p/psl_packet.h"
#include "p2p/psl_senders.h"
#include "p2p/psl_session.h"
#include "p2p/psl_tasks.h"

namespace p2p {

struct PslKitConfig {
  std::string bind_ip = "0.0.0.0";                 // local address of the kit's UDP sockets
  uint16_t lan_search_port = PSL_LAN_SEARCH_PORT;  // 0: any free port (tests)
  // Master host names ([P2P] MasterNames); an entry may carry its own port as "host:port".
  std::vector<std::string> master_names;
  // Backup masters, tried when no built-in master answers ([P2P] MasterNames after a ";").
  std::vector<std::string> backup_master_names;
  uint16_t master_port = PSL_MASTER_PORT;
  int max_sessions = PSL_DEFAULT_SESSION_NUMBER;
};

// Told the login-info bits whenever the logged-in bit changes; told the server's address when a
// login reply carries the sleep flag. Both run with the session lock held and must not block.
using PslLoginInfoCb = std::function<void(int login_info)>;
using PslSleepCb = std::function<void(const Ipv4Address& server)>;

// Splits "a, b,c" into host names (the MasterNames setting).
std::vector<std::string> psl_split_master_names(const std::string& names);
// Fills the master lists of a kit configuration from the [P2P] MasterNames setting:
// "m1,m2:10250;b1" gives the masters m1, m2 (port 10250) and the backup master b1.
void psl_apply_master_names_setting(PslKitConfig& config, const std::string& setting);

// A client role working on a kit (PslClient, in the phone library) sees the packets no session took
// before the kit's own handlers do. Both calls run on the kit's receive thread with the session lock held.
class PslPacketHook {
 public:
  virtual ~PslPacketHook() = default;
  // A packet that came over UDP: true when the hook took it (or dropped it as its own).
  virtual bool take_packet(const PslPacket& packet, const PslSource& from) = 0;
  // A master's answer to a query (already taken as coming from where a query went): true when it
  // answers a query of the hook's.
  virtual bool take_query_reply(const PslQueryReply& reply) = 0;
};

class PslKit {
 public:
  // Periodic work runs by `clock`; blocking calls (login, listen, connect) wait in real time.
  explicit PslKit(PslKitConfig config, base::Clock& clock = base::system_clock());
  ~PslKit();
  PslKit(const PslKit&) = delete;
  PslKit& operator=(const PslKit&) = delete;

  // --- both roles
  // Opens the UDP socket (port 0: any) and starts the threads. 0, -3, -58 or -61.
  int PSL_Initialize2(uint16_t udp_port);
  int PSL_DeInitialize();
  static uint32_t PSL_Get_Version() { return PSL_KIT_VERSION; }
  int PSL_Get_Nat_Type() const;
  int PSL_Get_Login_Info() const;
  // True while the service reports another device logged in with this UID (set by the multi-login
  // alarm, cleared by its clearing message).
  bool multi_login_alarm() const;
  // True while the device holds its TCP connection to a P2P server (TCP mode).
  bool tcp_connected() const;
  // Server messages and set-up messages dropped for where they came from (not from where a request of
  // ours went, or for no set-up of ours).
  uint64_t dropped_messages() const;

  // --- device role
  int PSL_Device_Login(const std::string& uid);
  void PSL_Set_Device_Name(const std::string& name);
  void set_login_info_callback(PslLoginInfoCb callback);
  void set_sleep_callback(PslSleepCb callback);
  int PSL_Listen(int timeout_ms);
  int PSL_Accept();
  void PSL_Listen_Exit();
  bool listen_running() const { return listen_running_.load(); }

  // --- sessions (the table's calls, -12 when not initialised)
  int PSL_Session_Write(int sid, const uint8_t* data, int length, int ch);
  int PSL_Session_Read(int sid, uint8_t* buffer, int size, int timeout_ms, int ch);
  int PSL_Session_Channel_ON(int sid, int ch);
  int PSL_Session_Close(int sid);
  int PSL_Check_Session_Status(int sid);
  // The session table itself (nullptr before PSL_Initialize2); it outlives PSL_DeInitialize.
  std::shared_ptr<PslSessionTable> sessions() const;

  // --- facts and test hooks
  uint16_t udp_port() const { return udp_port_.load(); }
  uint16_t lan_port() const { return lan_port_.load(); }
  // The connect option that turns off the two pre-knock packets ahead of knocks and knock replies.
  void set_pre_knock(bool on) { pre_knock_ = on; }
  // Drops every datagram the kit would send (a pulled cable, for tests of keep-alive loss).
  void set_wire_cut(bool cut) { wire_cut_ = cut; }
  // Waits until the task thread has finished a whole pass begun after this call (at most 5 s).
  void wait_task_pass();

  // --- what a client role (PslClient) uses of the kit
  // At most one hook; nullptr removes it. Once this returns, the old hook is called no more.
  void set_packet_hook(PslPacketHook* hook);
  bool initialized() const { return initialized_.load(); }
  bool running() const { return running_.load(); }
  int send_packet(const Ipv4Address& to, const PslHeader& header, std::span<const uint8_t> payload);
  // A knock or knock reply (with the pre-knocks ahead of it when they are on) to a peer.
  void send_knock_message(const Ipv4Address& to, uint16_t type, uint16_t short_id, std::span<const uint8_t> payload);
  // A device query to a master; the master's answer is taken from there while it is outstanding.
  void send_query(const Ipv4Address& master, const std::string& uid);
  // The masters' addresses (-2 when none resolves).
  int resolve_masters(std::vector<Ipv4Address>& out) const;
  // The local address a peer sees us by (our UDP port, the interface that routes to it).
  Ipv4Address local_address_towards(const Ipv4Address& peer) const;
  // A message dropped for where it came from: counted, and noted in the log at most every 10 s.
  void note_dropped(uint16_t type, const PslSource& from, const char* why);
  // Real-time waiting for a condition checked under the session lock; false at the time-out or when the
  // kit stops.
  bool wait_until(const std::function<bool()>& done, int timeout_ms, int step_ms = 10);

 private:
  enum class Socket { udp, lan, tcp };
  struct Received {
    std::span<const uint8_t> bytes;  // valid during dispatch
    Ipv4Address from;
    Socket socket = Socket::udp;
  };

  // sockets and threads
  bool open_wake_pipe();
  int open_udp_socket(uint16_t port);
  int open_lan_socket();
  void close_sockets();
  int send_to(const Ipv4Address& to, std::span<const uint8_t> datagram);
  // TCP mode: one connection to a P2P server carries logins, set-up messages and TCP-relay sessions.
  int send_tcp(std::span<const uint8_t> packet);
  // A write batch of the session table: one sendmmsg on UDP paths, one record each over TCP.
  int send_batch(const PslSendPath& path, std::span<const uint8_t> bytes, std::span<const size_t> ends);
  // To a server: over the TCP connection when `over_tcp`, else over UDP.
  int send_to_server(const Ipv4Address& to, bool over_tcp, const PslHeader& header, std::span<const uint8_t> payload);
  void close_tcp_locked() REQUIRES(socket_mutex_);
  void connect_tcp_server();
  void read_tcp(int polled_fd);
  void wake_threads();
  void stop_threads();
  void connection_manager_loop(base::Worker& worker);
  void task_manager_loop(base::Worker& worker);
  void reopen_udp_socket();

  // received packets (session lock held)
  void dispatch(const Received& received);
  // A packet the established sessions did not take (session lock held).
  void dispatch_other(const PslPacket& packet, const Received& received);
  // The connection manager's receive buffers: one recvmmsg takes up to kReceiveBatch datagrams.
  static constexpr size_t kReceiveBatch = 32;
  static constexpr size_t kDatagramMax = 2048;
  struct ReceiveBatch {
    ReceiveBatch();
    // Datagrams received from fd without waiting: their count, or a negative value.
    int receive(int fd);
    std::span<uint8_t> datagram(size_t k);  // the k-th of the last receive
    // kDatagramMax per datagram; not zeroed (the receive writes before anything reads), so a page is
    // touched only once a datagram that long lands in it.
    std::unique_ptr<uint8_t[]> bytes;
    iovec iov[kReceiveBatch]{};
    mmsghdr messages[kReceiveBatch]{};
    sockaddr_in from[kReceiveBatch]{};
    PslPacketView views[kReceiveBatch]{};  // parsed in the datagrams' own bytes
  };
  void dispatch_batch(ReceiveBatch& batch, int count, Socket socket);
  // The connection manager thread's parse buffer, reused: TCP records, and the datagrams no session took.
  PslPacket dispatch_packet_;
  void on_query_reply(const PslPacket& packet, bool over_udp = true);
  void on_hello_reply(const PslPacket& packet, bool over_udp);
  void on_login_reply(const PslPacket& packet, const Ipv4Address& from, bool over_udp);
  void on_multi_login(const PslPacket& packet);
  void on_lan_search(const PslPacket& packet, const Ipv4Address& from);
  void open_lan_session(const PslPreSession& client);

  // direct (punch and knock) and relay set-up of connecting clients (session lock held)
  struct DirectSetup {
    std::string client_uid;
    RandomId random_id{};
    uint32_t protocol_version = 0;
    std::vector<Ipv4Address> candidates;
    Ipv4Address server;   // the P2P server that sent the punch; relay requests go there
    PslRelayTrust relay;  // where its relay messages may come from
    int64_t start_ms = 0;
    int64_t last_relay_ms = -1;
    int task_id = 0;
    bool punched = false;   // a connection request alone waits for its punch
    bool over_tcp = false;  // the server reached us over TCP: no knocks, the relay at once, over TCP
  };
  void on_punch_to(const PslPacket& packet, const Ipv4Address& from, bool over_tcp);
  // Knocks and knock replies are taken only for a set-up in progress (a connection request or punch
  // from one of our servers named the random ID), or from its peer's address for a session such a
  // set-up opened (the peer may have missed our answer).
  void on_knock(const PslPacket& packet, const PslSource& from);
  void on_knock_reply(const PslPacket& packet, const PslSource& from);
  // The SID of a connected session with this random ID whose peer is at `from`, or -1.
  int session_of_peer(const RandomId& id, const Ipv4Address& from) const;
  // Relay messages are taken only for a set-up that asked for the relay (PslRelayTrust).
  void on_relay_reply(const PslPacket& packet, const PslSource& from);
  void on_relay_established(const PslPacket& packet, const PslSource& from);
  void on_capability_query(const PslPacket& packet, const Ipv4Address& from);
  void setup_task(const RandomId& id);
  void send_knocks(const DirectSetup& setup);
  void ask_for_relay(DirectSetup& setup);
  void end_setup(const RandomId& id);
  DirectSetup* find_setup(uint16_t short_id);
  PslHeader knock_header(uint16_t type, uint16_t short_id) const;
  void send_pre_knocks(const Ipv4Address& to);
  void send_knock_reply(uint16_t type, const std::string& target_uid, const RandomId& id, uint32_t channel,
                        const Ipv4Address& to);
  int open_setup_session(const std::string& client_uid, const RandomId& id, uint32_t version, uint32_t channel,
                         const PslSendPath& path, uint16_t relay_session_id);

  void on_connect_request(const PslPacket& packet, const Ipv4Address& from, bool over_tcp);

  // login steps
  int resolve_names(const std::vector<std::string>& names, std::vector<Ipv4Address>& out) const;
  bool network_unreachable() const;
  int query_masters_tcp(const std::vector<Ipv4Address>& masters, int& connect_errno);
  int find_servers();
  int query_masters(const std::vector<Ipv4Address>& masters);
  int check_servers();
  // The requests a reply is taken for: each is recorded as outstanding where it went.
  void send_hello(const Ipv4Address& server);
  void send_login(const Ipv4Address& server, bool over_tcp = false, PslRequest request = PslRequest::login);
  void login_task();
  void nat_keepalive_task();
  void start_login_tasks();
  const std::vector<Ipv4Address>* device_servers() const;
  bool sessions_busy() const;

  const PslKitConfig config_;
  base::Clock& clock_;
  // Swapped only by PSL_Initialize2, while the threads are stopped: they read it without the lock.
  std::shared_ptr<PslSessionTable> table_;
  mutable base::Mutex table_mutex_;  // for the table's readers on other threads (sessions())

  std::atomic<bool> initialized_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> wire_cut_{false};
  std::atomic<bool> listen_running_{false};
  std::atomic<bool> listen_exit_{false};
  std::atomic<bool> reopen_requested_{false};
  std::atomic<bool> tcp_reconnect_requested_{false};
  std::atomic<bool> pre_knock_{true};
  base::Worker connection_manager_;  // receives, dispatches, reconnects; woken through wake_pipe_
  base::Worker task_manager_;        // runs the periodic tasks every 20 ms

  // sockets: opened and closed while the connection manager is stopped, or by it (reopen)
  mutable base::Mutex socket_mutex_;
  int udp_fd_ GUARDED_BY(socket_mutex_) = -1;
  int lan_fd_ GUARDED_BY(socket_mutex_) = -1;
  int tcp_fd_ GUARDED_BY(socket_mutex_) = -1;                 // TCP mode: the connection to tcp_server_
  Ipv4Address tcp_server_ GUARDED_BY(socket_mutex_);          // the P2P server that took the TCP connection
  uint64_t tcp_generation_ GUARDED_BY(socket_mutex_) = 0;     // counts the TCP connections made
  std::chrono::steady_clock::time_point tcp_last_attempt_{};  // connection manager only
  PslTcpReader tcp_reader_;                                   // used by the connection manager only
  uint64_t tcp_reader_generation_ = 0;  // the connection tcp_reader_ is reading (connection manager only)
  int wake_pipe_[2] GUARDED_BY(socket_mutex_) = {-1, -1};
  bool fixed_port_ = false;
  std::atomic<uint16_t> udp_port_{0};
  std::atomic<uint16_t> lan_port_{0};

  base::Mutex login_mutex_;  // one PSL_Device_Login at a time
  PslUidGuard uid_guard_ GUARDED_BY(login_mutex_);
  base::Mutex pass_mutex_;
  std::condition_variable pass_cv_;  // a task pass ended, or the kit stops
  uint64_t task_passes_ GUARDED_BY(pass_mutex_) = 0;

  // Everything below is guarded by the session lock.
  PslTaskManager tasks_;
  PslLoginSchedule schedule_;
  PslNatState nat_;
  PslLanSetup lan_;
  std::string uid_;
  std::string device_name_;
  bool logged_in_call_done_ = false;  // PSL_Device_Login succeeded
  bool banned_ = false;
  bool multi_login_alarm_ = false;
  int login_info_ = 0;
  uint32_t login_serial_ = 0;
  uint32_t hello_serial_ = 0;
  uint16_t instance_id_ = 0;
  std::vector<Ipv4Address> masters_;
  bool tcp_mode_ = false;  // the masters answered only over TCP
  bool query_answered_ = false;
  bool hello_answered_ = false;
  PslVpg device_vpg_;
  bool has_device_info_ = false;
  std::map<std::tuple<uint16_t, uint16_t, uint16_t>, std::vector<Ipv4Address>> vpg_servers_;
  int login_task_id_ = 0;
  PslLoginInfoCb login_info_cb_;
  PslSleepCb sleep_cb_;
  std::map<RandomId, DirectSetup> setups_;
  PslOutstandingRequests outstanding_;  // queries, hellos and logins sent, by destination
  PslDropNote drop_note_;
  uint64_t dropped_ = 0;
  static constexpr int kPortProbeRange = 300;  // a punch's port probe goes to the server's port plus 0..299
  uint32_t port_probe_start_ = 0;
  std::atomic<PslPacketHook*> hook_{nullptr};  // changed under the session lock once the table exists
  std::mt19937 random_;
};

}  // namespace p2p
