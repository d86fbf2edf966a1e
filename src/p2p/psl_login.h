// PSL device login and LAN set-up decisions: UID check, login period, NAT type and WAN address list,
// LAN search answers and pre-sessions. Pure code: values and a clock reading in, decisions out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "p2p/psl_packet.h"

namespace p2p {

// ---------------------------------------------------------------------------------------------
// UID check

// Exactly 20 characters, each a digit or a letter.
bool psl_uid_is_valid(const std::string& uid);
std::string psl_uid_upper(const std::string& uid);

// After three invalid UIDs every later login is refused with -10, valid or not.
class PslUidGuard {
 public:
  static constexpr int MAX_INVALID = 3;
  // 0 for a valid UID; -10 (counting the failure) for an invalid one or after three failures.
  int check(const std::string& uid);
  int invalid_count() const { return invalid_; }

 private:
  int invalid_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Login period

constexpr int PSL_LOGIN_FIRST_PERIOD_S = 1;
constexpr int PSL_LOGIN_DEFAULT_PERIOD_S = 25;
constexpr int PSL_LOGIN_SLOW_PERIOD_S = 10;  // after one missed reply, when the default is longer
constexpr int PSL_LOGIN_MIN_PERIOD_S = 5;    // port changes never bring the default below this
constexpr int PSL_LOGIN_PERIOD_STEP_S = 5;
constexpr int PSL_LOGIN_LOST_AFTER = 6;      // missed replies before the logged-in bit is cleared
constexpr int PSL_LOGIN_REOPEN_AFTER = 149;  // missed replies before the UDP socket moves to a new port

// Login-info bits (PSL_Get_Login_Info).
constexpr int PSL_LOGIN_INFO_SOCKETS = 1;
constexpr int PSL_LOGIN_INFO_TASKS = 2;
constexpr int PSL_LOGIN_INFO_LOGGED_IN = 4;

// The login task's period and the logged-in state, driven by logins sent and replies received.
class PslLoginSchedule {
 public:
  int period_s() const { return period_s_; }
  int default_period_s() const { return default_period_s_; }
  int unanswered() const { return unanswered_; }
  bool logged_in() const { return logged_in_; }
  int max_port_changes() const { return max_port_changes_; }

  // Start of a login task run: adapts the period to the missed replies. True when contact was just
  // lost (six missed replies while logged in: the logged-in bit is now clear).
  bool before_login();
  // A login packet went out; it counts as unanswered until a reply comes.
  void login_sent() { ++unanswered_; }
  // A login reply for this UID. True when it logged the device in (first reply, or first after a loss).
  bool on_reply();
  // The WAN address a P2P server reported in a login reply received over UDP. Each server keeps the
  // address it last reported and a count of port changes; each new highest count lowers the default
  // period by 5 s (not below 5 s), and a logged-in device at its default period moves with it.
  void on_server_wan(const Ipv4Address& server, const Ipv4Address& wan);
  // True once per run of missed replies when the UDP socket should move to a new local port:
  // 149 missed replies, no session being set up or connected, and no fixed local port.
  bool reopen_due(bool sessions_busy, bool fixed_port);
  // The socket was reopened: server records are forgotten.
  void forget_servers() { servers_.clear(); }

 private:
  struct ServerRecord {
    Ipv4Address wan;
    int port_changes = 0;
  };
  int period_s_ = PSL_LOGIN_FIRST_PERIOD_S;
  int default_period_s_ = PSL_LOGIN_DEFAULT_PERIOD_S;
  int unanswered_ = 0;
  bool logged_in_ = false;
  bool reopened_ = false;
  int max_port_changes_ = 0;
  std::map<std::pair<uint32_t, uint16_t>, ServerRecord> servers_;
};

// ---------------------------------------------------------------------------------------------
// NAT type and WAN address list

constexpr uint32_t PSL_NAT_UNKNOWN = 0;
constexpr uint32_t PSL_NAT_TCP_MODE = 10;

// The NAT type sent in every login and the list of WAN addresses the servers reported (newest first).
// Only messages received over UDP are handed in.
class PslNatState {
 public:
  uint32_t nat_type() const { return nat_type_; }
  const std::array<Ipv4Address, PSL_WAN_LIST_SIZE>& wan_list() const { return wan_; }
  const std::array<uint32_t, PSL_WAN_LIST_SIZE>& wan_flags() const { return flags_; }

  // Initialisation and a reopened UDP socket: type 0, no WAN addresses seen.
  void reset();
  void set_tcp_mode() { nat_type_ = PSL_NAT_TCP_MODE; }
  // A hello reply 0x0A03 or a NAT-type check reply: type 1.
  void on_nat_check_reply() { nat_type_ = 1; }
  // A WAN address reported in a query reply or a hello reply 0x0A02: NAT type, then the list.
  void on_wan_report(const Ipv4Address& wan);
  // A WAN address reported in a login reply: the list only.
  void add_to_wan_list(const Ipv4Address& wan);

 private:
  uint32_t nat_type_ = PSL_NAT_UNKNOWN;
  std::optional<uint16_t> previous_port_;
  std::array<Ipv4Address, PSL_WAN_LIST_SIZE> wan_{};
  std::array<uint32_t, PSL_WAN_LIST_SIZE> flags_{};
};

// ---------------------------------------------------------------------------------------------
// LAN search answers and pre-sessions

constexpr size_t PSL_PRE_SESSION_COUNT = 128;
constexpr int PSL_PRE_SESSION_LIFETIME_MS = 30000;
constexpr int PSL_PRE_SESSION_CHECK_MS = 100;
constexpr int PSL_SEARCH_REPEAT_MAX = 5;  // further copies of a search reply: 0..5

// A client in the middle of a LAN set-up.
struct PslPreSession {
  std::string client_uid;
  RandomId random_id{};
  Ipv4Address address;
  uint32_t protocol_version = 0;
  uint32_t channel = 0;
  int64_t expires_ms = 0;
};

// What to do with a LAN search message.
struct PslLanAction {
  enum class Kind { ignore, reply, connect };
  Kind kind = Kind::ignore;
  PslSearchReply reply;     // Kind::reply
  bool old_form = false;    // the 172-byte reply to a short request
  PslPreSession confirmed;  // Kind::connect: open a LAN session for this client
};

class PslLanSetup {
 public:
  explicit PslLanSetup(size_t capacity = PSL_PRE_SESSION_COUNT);

  void set_device(const std::string& uid, const std::string& name);
  const std::string& device_uid() const { return uid_; }

  // A search message (0x0601 or 0x0603) from `from`. `payload` is the raw payload; table_full and
  // session_exists (a connected session already has this random ID) come from the session table.
  PslLanAction on_search(std::span<const uint8_t> payload, const Ipv4Address& from, bool table_full,
                         bool session_exists, int64_t now_ms);
  // Drops pre-sessions whose 30 seconds are over.
  void expire(int64_t now_ms);
  void clear();
  size_t used() const;
  bool has_pre_session(const RandomId& id) const;

 private:
  PslSearchReply reply_to(const PslLanSearch& search, uint32_t status) const;
  PslPreSession* find(const RandomId& id);

  std::string uid_;
  std::string name_;
  std::vector<std::optional<PslPreSession>> table_;
};

}  // namespace p2p
