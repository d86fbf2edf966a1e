// PSL sessions and channels: the session table, channels 0..31, data, keep-alive and close traffic,
// reliable messages and time-outs, as a pure object driven by received packets and a clock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "p2p/psl_packet.h"

namespace p2p {

// Return codes of the PSL layer (sessions, login and setup).
enum PslError : int {
  PSL_ERROR_NO_ERROR = 0,
  PSL_ERROR_NO_SERVER_ANSWER = -1,  // no P2P server answered the hello
  PSL_ERROR_RESOLVE_FAILED = -2,    // master names cannot be resolved
  PSL_ERROR_ALREADY_INITIALIZED = -3,
  PSL_ERROR_INVALID_UID = -10,
  PSL_ERROR_ALREADY_LOGGED_IN = -11,
  PSL_ERROR_NOT_INITIALIZED = -12,  // or de-initialising
  PSL_ERROR_TIME_OUT = -13,
  PSL_ERROR_INVALID_SESSION = -14,  // invalid or unused session
  PSL_ERROR_LISTEN_RUNNING = -17,
  PSL_ERROR_SESSION_TABLE_FULL = -18,
  PSL_ERROR_SESSION_CLOSED_REMOTE = -22,   // the peer closed the session
  PSL_ERROR_SESSION_CLOSED_TIMEOUT = -23,  // the session timed out
  PSL_ERROR_CHANNEL_NOT_ON = -26,          // or channel number above 31
  PSL_ERROR_NO_FREE_CHANNEL = -31,
  PSL_ERROR_MASTER_TCP_FAILED = -32,
  PSL_ERROR_SERVER_TCP_FAILED = -33,
  PSL_ERROR_LISTEN_EXIT = -39,
  PSL_ERROR_NETWORK_UNREACHABLE = -41,
  PSL_ERROR_VPG_NOT_LISTED = -44,
  PSL_ERROR_INVALID_ARG = -46,           // invalid argument or length
  PSL_ERROR_RELIABLE_UNSUPPORTED = -51,  // the peer does not support reliable messages
  PSL_ERROR_RELIABLE_ABORTED = -52,
  PSL_ERROR_RELIABLE_TOO_LONG = -53,
  PSL_ERROR_RELIABLE_OLD_PEER = -54,  // the peer's protocol is too old for reliable messages
  PSL_ERROR_NO_SEND_PATH = -55,
  PSL_ERROR_OUT_OF_MEMORY = -58,
  PSL_ERROR_BANNED = -59,  // the device was banned by the service
  PSL_ERROR_NO_QUERY_ANSWER = -60,
  PSL_ERROR_NO_RESOURCES = -61,  // out of resources; a task or thread cannot be created
  PSL_ERROR_RELIABLE_QUEUE_FULL = -62,
};

// A short English meaning of a PSL return code.
const char* psl_error_text(int code);

enum class PslSessionState : uint8_t { free = 0, connecting = 1, connected = 2, closed_by_peer = 3, timed_out = 4 };
enum class PslRole : uint8_t { device, client };
enum class PslPathKind : uint8_t { none, lan, p2p, udp_relay, tcp_relay };

struct PslSendPath {
  PslPathKind kind = PslPathKind::none;
  Ipv4Address address;  // the peer's, or the relay server's
  bool operator==(const PslSendPath&) const = default;
};

// Sends one finished (scrambled) datagram on a path; returns the bytes sent or a negative value.
using PslSendFn = std::function<int(const PslSendPath& path, std::span<const uint8_t> datagram)>;
// Sends several finished datagrams on one path at once: `bytes` holds them back to back, `ends` where
// each ends. Returns how many were sent (in order from the first), or a negative value.
using PslSendBatchFn =
    std::function<int(const PslSendPath& path, std::span<const uint8_t> bytes, std::span<const size_t> ends)>;

// Callbacks. They run with the session lock held: they may call back into the table but must not block.
using PSL_RcvCb = std::function<void(int sid, int ch, const uint8_t* data, int length, int status)>;
using PSL_RcvIdleCb = std::function<void(int sid, int ch)>;
using PSL_ChannelCloseCb = std::function<void(int sid, int ch, int status)>;
using PSL_SessionCloseCb = std::function<void(int sid, int status)>;

// Callback registration is accepted only with this value: the kit's own layers (RCT, tunnel) pass it.
// One value for the whole kit: RCT's guarded calls take the same constant.
constexpr uint32_t PSL_INTERNAL_CALL_GUARD = 0x5AC3E1D7;

constexpr int PSL_CHANNEL_COUNT = 32;
constexpr int PSL_DEFAULT_SESSION_NUMBER = 128;
constexpr int PSL_ALIVE_TIMEOUT_S = 60;  // gnSessionAliveTimeout
constexpr int PSL_KEEPALIVE_PERIOD_MS = 1000;
constexpr int PSL_RELIABLE_PERIOD_MS = 50;
constexpr int PSL_IDLE_FIRST_MS = 500;
constexpr int PSL_IDLE_AGAIN_MS = 50;
// Once the receive side reports its bursts, a busy socket's burst ends after this many packets handed
// to callbacks anyway, so acknowledgements and readers are served while it stays busy.
constexpr int PSL_RECEIVE_BURST_MAX = 64;
// A write batch is handed to the sender once it holds this many datagrams.
constexpr size_t PSL_WRITE_BATCH_MAX = 64;
constexpr size_t PSL_RELIABLE_QUEUE_MAX = 20;
constexpr size_t PSL_RELIABLE_HOLD_MAX = 20;
constexpr size_t PSL_RECEIVE_QUEUE_MAX = 512;  // received packets kept per channel for PSL_Session_Read
// What one session's channels may hold together for PSL_Session_Read and in their reliable hold lists:
// about a full queue of full packets on one channel. Each packet counts its bytes and its bookkeeping.
// A packet beyond it is dropped like one beyond the packet count: a reliable one unacknowledged, so the
// peer sends it again.
constexpr size_t PSL_SESSION_RECEIVE_BYTES_MAX = 1048576;
constexpr size_t PSL_RECEIVED_PACKET_COST = 64;
constexpr size_t PSL_RECENTLY_CLOSED_MAX = 32;
constexpr int PSL_READ_STEP_MS = 10;

// What a new session is set up with (device login and setup decide these).
struct PslSessionSetup {
  PslRole role = PslRole::device;
  std::string peer_uid;
  RandomId random_id{};
  bool has_random_id = false;   // matched by random ID; the short ID is its short form
  bool send_random_id = false;  // data, keep-alive and close carry the random-ID extension
  uint16_t short_id = 0;        // used when there is no random ID
  uint16_t relay_session_id = 0;
  PslSendPath path;
  Ipv4Address local_address;
  uint8_t remote_nat_type = 0;
  uint32_t remote_protocol_version = 0;
  uint32_t remote_channel = 0;
};

// PSL_Session_Check's record.
struct PSL_Session_Info {
  uint8_t mode = 0;              // 0 P2P, 1 relay, 2 LAN
  uint8_t client_or_device = 0;  // 0 client, 1 device
  std::string peer_uid;
  std::string remote_ip;
  uint16_t remote_port = 0;
  uint32_t tx_bytes = 0;
  uint32_t rx_bytes = 0;
  PslVpg vpg;
  uint8_t remote_nat_type = 0;
  uint8_t relay_type = 0;  // 0 none, 1 UDP relay, 2 TCP relay
  std::string local_ip;
  uint16_t local_port = 0;
};
// PSL_Session_Check_Ex's byte record: its first u32 gives its size.
constexpr uint32_t PSL_SESSION_INFO_SIZE = 92;
constexpr uint32_t PSL_SESSION_INFO_EX_SIZE = 156;

// One received packet waiting for PSL_Session_Read.
struct PslReceived {
  std::vector<uint8_t> data;
  uint16_t sequence = 0;
  bool lost_before = false;  // packets were missed before this one
};

class PslSessionTable {
 public:
  PslSessionTable(base::Clock& clock, PslSendFn send, int max_sessions = PSL_DEFAULT_SESSION_NUMBER);
  PslSessionTable(const PslSessionTable&) = delete;
  PslSessionTable& operator=(const PslSessionTable&) = delete;

  // --- kit state (set by initialisation and login)
  void set_debug_mode(bool on);      // "notimeout": the missed-alive counter stops counting
  void set_banned(bool banned);      // reads and writes fail with -59
  void set_deinitializing(bool on);  // every call fails with -12
  void set_device_vpg(const PslVpg& vpg);
  void set_own_nat(uint8_t nat_type, bool udp_blocked);
  // Replaces the wait of PSL_Session_Read by 10 ms steps of this sleep (tests move a fake clock instead).
  void set_sleep_function(std::function<void(int ms)> sleep);
  int max_sessions() const { return static_cast<int>(sessions_.size()); }

  // --- session creation (device login and setup)
  // Takes a free entry; returns its SID or -18 when the table is full.
  int open_session(const PslSessionSetup& setup, PslSessionState state = PslSessionState::connected);
  // Marks a connecting session connected with what the setup learnt.
  int mark_connected(int sid, const PslSessionSetup& setup);
  bool is_full() const;
  // SID of a connected session with this random ID, or -1.
  int find_by_random_id(const RandomId& id) const;
  // The send path of a session in use, or nothing.
  std::optional<PslSendPath> path_of(int sid) const;
  bool is_recently_closed(const RandomId& id) const;
  // PSL_Accept: the first connected session not yet handed out (now handed out), or -1.
  int take_new_session();
  // A session the caller opened for itself (a client's connect): never handed to PSL_Accept.
  void mark_handed_out(int sid);

  // --- application calls
  int PSL_Check_Session_Status(int sid) const;
  int PSL_Session_Channel_ON(int sid, int ch);
  int PSL_Session_Channel_OFF(int sid, int ch);
  // 1 when on, 0 when off, or an error.
  int PSL_Session_Channel_Check_ON_OFF(int sid, int ch) const;
  int PSL_Session_Get_Free_Channel(int sid);
  int PSL_Session_Write(int sid, const uint8_t* data, int length, int ch);
  // Write batches. With a batch sender set, the data datagrams written between begin and the matching
  // end (the caller holds the session lock throughout) are kept in order and handed to it together when
  // the outermost batch ends, or when the batch is full or the next one goes on another path: one
  // system call for a burst instead of one per datagram. Without a batch sender every datagram goes
  // out at once. end_write_batch returns 0, or PSL_ERROR_NO_SEND_PATH when a datagram was not sent.
  void set_batch_sender(PslSendBatchFn send);
  void begin_write_batch();
  int end_write_batch();
  int PSL_Session_Read(int sid, uint8_t* buffer, int size, int timeout_ms, int ch);
  int PSL_Session_Read_Check_Lost(int sid, uint8_t* buffer, int size, int timeout_ms, int ch, uint16_t* sequence,
                                  bool* lost_before);
  int PSL_Session_Write_Reliable_NB(int sid, const uint8_t* data, int length, int ch);
  int PSL_Session_Set_Channel_RcvCb(int sid, int ch, PSL_RcvCb callback, uint32_t guard);
  int PSL_Session_Set_Channel_RcvIdleCb(int sid, int ch, PSL_RcvIdleCb callback, uint32_t guard);
  int PSL_Session_Set_CloseCb(int sid, int ch, PSL_ChannelCloseCb callback, uint32_t guard);
  int PSL_Session_Check_ByCallBackFn(int sid, PSL_SessionCloseCb callback);
  int PSL_Session_Check(int sid, PSL_Session_Info& info) const;
  int PSL_Session_Check_Ex(int sid, std::span<uint8_t> record) const;
  int PSL_Session_Close(int sid);
  void PSL_Session_Lock() { lock_.lock(); }
  void PSL_Session_unLock() { lock_.unlock(); }
  // The session lock itself (gSessionLock), for layers that hold it around their own work (RCT).
  std::recursive_mutex& session_lock() { return lock_; }
  // The peer's protocol version learnt at set-up, or a negative error.
  int peer_protocol_version(int sid) const;
  // A number of its own for every session opened (1, 2, ...), so that the sessions one sid holds in
  // turn can be told apart; 0 for a free sid.
  uint64_t session_incarnation(int sid) const;

  // --- received packets (the packet dispatcher hands over every unscrambled packet)
  // True when the packet was an established-session message (taken or dropped); false otherwise.
  // A session takes packets only by its own path: a UDP-relay session from its relay, a TCP-relay session
  // from the TCP connection, a P2P or LAN session over UDP. Only a packet that carries the session's full
  // random ID may move a P2P or LAN session to a new peer address; one found by its short ID or its
  // address must come from the peer address the session has. Relay sessions never move.
  bool on_packet(const PslPacketView& packet, const PslSource& from);
  bool on_packet(const PslPacketView& packet, const Ipv4Address& from) { return on_packet(packet, PslSource{from}); }
  bool on_packet(const PslPacket& packet, const PslSource& from) {
    return on_packet(PslPacketView{packet.header, packet.payload}, from);
  }
  bool on_packet(const PslPacket& packet, const Ipv4Address& from) { return on_packet(packet, PslSource{from}); }

  // --- time
  // Runs whatever is due by the clock: the keep-alive task (1,000 ms), the reliable resend task (50 ms)
  // and the receive-idle callbacks.
  void run_due_tasks();
  void keepalive_task();
  void reliable_task();
  // Calls pending receive-idle callbacks when the receive side has been quiet long enough.
  void idle_check();
  // The receiving socket has nothing more ready for now: every channel that was handed packets since
  // the last call has its receive-idle callback called at once (the table also ends a burst itself
  // every PSL_RECEIVE_BURST_MAX packets). A receive loop that calls this lets RCT acknowledge and wake
  // its readers once per burst instead of once per packet; the timer above stays the fallback for
  // loops that do not.
  void end_receive_burst();
  // True once end_receive_burst has been called: the receive side reports the end of its bursts.
  bool receive_bursts_reported() const { return bursts_reported_.load(std::memory_order_relaxed); }

 private:
  struct ReliableState {
    struct Outgoing {
      uint32_t number = 0;
      std::vector<uint8_t> message;
    };
    uint32_t next_number = 0;
    std::deque<Outgoing> queue;
    bool send_failed = false;
    uint32_t expected = 0;
    std::map<uint32_t, PslReceived> held;
  };

  struct Channel {
    bool on = false;
    uint16_t send_sequence = 0;
    uint16_t expected_sequence = 0;
    std::deque<PslReceived> received;
    size_t held_bytes = 0;  // what received and the reliable hold list count against the session's cap
    uint64_t tx_packets = 0;
    uint64_t tx_bytes = 0;
    uint64_t rx_packets = 0;
    uint64_t rx_bytes = 0;
    PSL_RcvCb rcv_cb;
    PSL_RcvIdleCb idle_cb;
    bool idle_pending = false;
    PSL_ChannelCloseCb close_cb;
    std::unique_ptr<ReliableState> reliable;
  };

  struct Session {
    PslSessionState state = PslSessionState::free;
    PslSessionSetup setup;
    int missed_alive = 0;
    bool handed_out = false;
    bool closing = false;  // PSL_Session_Close is running its callbacks
    uint64_t incarnation = 0;
    PSL_SessionCloseCb close_cb;
    std::array<Channel, PSL_CHANNEL_COUNT> channels;
  };

  Session* used_session(int sid);
  // Sets one callback of a channel under the lock, with the checks the three setters share.
  int set_channel_callback(int sid, int ch, uint32_t guard, const std::function<void(Channel&)>& set);
  const Session* used_session(int sid) const;
  int status_of(const Session& s) const;
  void reset_channel(Channel& c);
  void free_session(Session& s);

  uint16_t header_session_id(const Session& s) const;
  bool via_relay(const Session& s) const;
  uint16_t send_type(const Session& s, PslSessionMessage message) const;
  PslHeader session_header(const Session& s, uint16_t type, uint8_t ch) const;
  int send_packet(const Session& s, const PslHeader& header, std::span<const uint8_t> payload);
  int send_alive(Session& s);
  int send_reliable(Session& s, int ch, const PslReliableHeader& sub, std::span<const uint8_t> message);

  // The connected session a received packet belongs to, or -1 (set-up and stray packets, and packets
  // that do not come by the session's path).
  int find_session(const PslPacketView& packet, const std::optional<RandomId>& id, const PslSource& from) const;
  // True when a packet from `from` comes by the session's path; `full_id` says it carried the session's
  // random ID, which alone lets a P2P or LAN session's peer address move.
  bool comes_by_path(const Session& s, const PslSource& from, bool full_id) const;
  void receive_data(int sid, const PslPacketView& packet, std::span<const uint8_t> data);
  void receive_reliable(int sid, const PslPacketView& packet);
  // A packet already counted (one taken from the reliable hold list) is queued whatever the caps say.
  void deliver(int sid, int ch, PslReceived&& packet, bool counted = false);
  // Whether a packet of `size` bytes may still be held for the channel's reader.
  bool has_receive_room(const Session& s, const Channel& c, size_t size) const;
  // Hands a packet to a channel's receive callback: counts it, arms the receive-idle callback, and
  // ends the burst when it reached its cap.
  void deliver_to_callback(int sid, int ch, std::span<const uint8_t> data);
  // Calls the receive-idle callback of every channel marked pending; true when one was called.
  bool call_pending_idle_callbacks();
  void end_session(int sid, PslSessionState state, int status);
  int try_read(int sid, int ch, uint8_t* buffer, int size, uint16_t* sequence, bool* lost_before);
  // Readers waiting in PSL_Session_Read wake when a packet is queued or a session ends.
  void signal_arrival();
  uint64_t arrivals() const;
  bool wait_arrival(uint64_t seen, int ms);

  base::Clock& clock_;
  PslSendFn send_;
  std::function<void(int)> sleep_;    // empty: wait for arrivals in real time
  mutable std::mutex arrival_mutex_;  // taken after the session lock, never before it
  std::condition_variable arrival_cv_;
  uint64_t arrivals_ = 0;
  mutable std::recursive_mutex lock_;  // gSessionLock
  std::vector<uint8_t> write_buffer_;  // under the lock: the datagram PSL_Session_Write builds and sends
  bool write_buffer_busy_ = false;
  // Under the lock: the open write batch (datagrams back to back, where each ends, their path).
  PslSendBatchFn send_batch_;
  int batch_depth_ = 0;
  std::vector<uint8_t> batch_bytes_;
  std::vector<size_t> batch_ends_;
  PslSendPath batch_path_;
  int batch_failure_ = 0;  // a datagram of the batch was not sent
  void add_to_write_batch(const PslSendPath& path, const PslHeader& header, const std::optional<RandomId>& id,
                          std::span<const uint8_t> payload);
  void flush_write_batch();
  std::vector<Session> sessions_;
  uint64_t sessions_opened_ = 0;  // under lock_
  std::deque<RandomId> recently_closed_;
  bool debug_mode_ = false;
  bool banned_ = false;
  bool deinitializing_ = false;
  PslVpg device_vpg_;
  uint8_t own_nat_type_ = 0;
  bool udp_blocked_ = false;
  int64_t next_keepalive_ms_;
  int64_t next_reliable_ms_;
  int64_t idle_deadline_ms_ = -1;  // -1: not armed
  std::atomic<bool> bursts_reported_{false};
  bool burst_pending_ = false;  // a channel was handed packets since the last end_receive_burst
  int burst_packets_ = 0;       // packets handed to callbacks since then
};

}  // namespace p2p
