// Push notifications: which phones of a resident get which push, the call and message texts with the
// one-time call password, and the queue that one thread drains to the push relay on TCP 9009.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/semaphore.h"
#include "base/worker.h"
#include "crypto/encrypt.h"

namespace cloud {

enum PushType : int { kPushJPush = 0, kPushFcm = 1, kPushApnsVoip = 2, kPushApnsNotification = 3 };

// One row of a resident as the community database gives it (every column as text; absent = nullopt).
struct PhoneRow {
  std::optional<std::string> isCheck;
  std::optional<std::string> SubID;
  std::optional<std::string> JPUSH;
  std::optional<std::string> FCM;
  std::optional<std::string> PhoneType;
};

// A row of the community broadcast query (isCheck = 1), ordered by PhoneType, FCM, ID, SubID.
struct BroadcastRow {
  std::string ID;
  std::string JPUSH;
  std::string FCM;
  std::optional<std::string> PhoneType;  // nullopt: NULL in the database
};

// Where the push texts find the residents' phones (the community database in the daemon).
class PushDirectory {
 public:
  virtual ~PushDirectory() = default;
  // Every row of the resident in the community; sub_id 0 = all SubIDs, 1..9 = that one.
  virtual std::vector<PhoneRow> resident_rows(const std::string& cid, const std::string& id, int sub_id) = 0;
  // The resident's designated-call flags: eight '0'/'1' separated by commas ("" when unknown).
  virtual std::string call_flags(const std::string& cid, const std::string& id) = 0;
  virtual std::vector<BroadcastRow> broadcast_rows(const std::string& cid) = 0;
  // The resident's call list text for getMobileCallList.
  virtual std::string call_list_text(const std::string& cid, const std::string& id) = 0;
};

// The four token lists of one selection, each with its count, and the positions of the accepted rows.
struct PushTokens {
  std::string list[4];  // indexed by PushType; JPush IDs unquoted, the others quoted
  int count[4] = {0, 0, 0, 0};
  std::string positions;
};

enum class PushMode { call = 0, message = 1 };

// Token selection for one resident from its rows and call flags.
PushTokens select_push_tokens(PushMode mode, const std::vector<PhoneRow>& rows, std::string_view call_flags);

// The gateway's facts that go into the push texts.
struct PushIdentity {
  std::string CID;
  std::string CIDNAME;
  std::string DEVNAME;
  std::string DEVTYPE;
  std::string IP;       // eth0
  std::string UID_aes;  // LoginUID
};

// Local time, UTC time and Unix seconds of one moment, as the texts show them.
struct PushTime {
  base::LocalTime local;
  base::LocalTime utc;
  int64_t unix_seconds = 0;
};
PushTime push_time_from(const base::Clock& clock);

// "%02X%02d%02d%02d%04X%02d%02d%02d%04X": check byte, YY, MM, DD, R2, hh, mm, ss, R1 (22 characters).
std::string make_call_password(const std::string& resident_id, const base::LocalTime& t, uint32_t r1, uint32_t r2);
// Base64 of the TEA frame of the password with its NUL.
std::string login_password_text(const std::string& password, const crypto::TeaKey& key);

std::string android_call_text(const PushIdentity& me, const std::string& callee, const std::string& login_password,
                              const std::string& positions, const PushTime& t, int serial);
std::string ios_call_text(const PushIdentity& me, const std::string& callee, const std::string& login_password,
                          const std::string& positions, const PushTime& t, int serial,
                          const std::string& sip_identification);
std::string android_message_text(const PushIdentity& me, const std::string& subject, const std::string& url,
                                 const PushTime& t, int serial);
std::string ios_message_text(const PushIdentity& me, const std::string& title, const std::string& body,
                             const std::string& subject, const std::string& url, const PushTime& t, int serial);

// One request for the relay: its type and the token list formatted for it.
struct PushRequest {
  int type = 0;
  std::string tokens;
  std::string message;
};

// Batches of a community broadcast (20 tokens at most each) and the summary counts.
struct BroadcastResult {
  std::vector<PushRequest> requests;
  unsigned total_users = 0;
  int batches[4] = {0, 0, 0, 0};
  unsigned tokens[4] = {0, 0, 0, 0};
};
BroadcastResult plan_broadcast(const std::vector<BroadcastRow>& rows, const std::string& android_text,
                               const std::string& ios_text);

// The relay request text of a queued push; nullopt for an unknown type or an iOS text without its members.
std::optional<std::string> relay_request_text(const PushRequest& request);

// The one-time call passwords: one slot per resident, each with its own expiry (Unix seconds), so a call
// to one resident never replaces another resident's password. Expired slots are dropped as new ones come;
// at most kMaxSlots are held (the one that expires first makes room).
class CallLoginPassword {
 public:
  static constexpr size_t kMaxSlots = 256;

  void store(const std::string& id, const std::string& passwd, int64_t expires_at);
  // The resident's password while it is valid at now, else "".
  std::string passwd(const std::string& id, int64_t now) const;
  // True when the password matches (constant-time compare) that resident's and has not expired.
  bool accepts(const std::string& id, const std::string& passwd, int64_t now) const;

 private:
  struct Slot {
    std::string passwd;
    int64_t expires_at = 0;
  };
  void drop_expired(int64_t now);

  mutable std::mutex mutex_;
  std::map<std::string, Slot> slots_;  // by resident ID
};

// Log forms of the push texts: the value of every "LoginPassword" member becomes "***" ...
std::string mask_login_password(std::string_view text);
// ... and each token of a token list (bare or quoted, joined by ",") keeps only its first four characters.
std::string mask_token_list(std::string_view tokens);

// The FIFO of requests for the relay, with a counting semaphore posted once per entry. It holds at most
// `limit` requests: a full queue (the relay unreachable for long, or a flood of calls) drops its oldest
// request with a log line, so memory stays bounded and the newest calls still go out.
class PushQueue {
 public:
  static constexpr size_t kDefaultLimit = 256;
  explicit PushQueue(size_t limit = kDefaultLimit) : limit_(limit == 0 ? 1 : limit) {}
  void push_PushData(int type, std::string tokens, std::string message);
  // The head entry, or nullopt when empty.
  std::optional<PushRequest> pop_PushData();
  // Waits until at least one entry was queued since the last wait (or interrupt was called).
  void wait();
  // Ends the current or next wait without an entry (the push thread's stop).
  void interrupt();
  bool wait_for(std::chrono::milliseconds limit);

 private:
  const size_t limit_;
  std::mutex mutex_;
  std::deque<PushRequest> entries_;
  base::Semaphore sem_;
};

// Where a request goes: PushServer, except FCM from a host whose DNS is 223.5.5.5, which goes to the
// first MQTT broker's address (127.0.0.1 when it does not resolve).
struct RelayRoute {
  std::string push_server;
  std::string dns_servers;
  std::string first_broker_host;
  std::string cloud_gateway_host;  // only named in the log line
  uint16_t port = 9009;
};
std::string relay_host_for(int type, const RelayRoute& route,
                           const std::function<std::optional<std::string>(const std::string&)>& resolve);

// Sends one request on its own TCP connection; the reply, if any, is not read. 0 / -1.
int iotm2robot(const std::string& host, uint16_t port, const std::string& request);

// Splits an APNs PEM file after its certificate block into the two outputs. 0 / -1.
int split_pem_file(const std::string& src, const std::string& cert_out, const std::string& key_out);

// The relay's APNs credential files (below the system root).
inline constexpr const char* kVoipCertificate = "/home/ravel/node.js/voice_command/voip_services.pem";
inline constexpr const char* kVoipKey = "/home/ravel/node.js/voice_command/voip_key.pem";
inline constexpr const char* kNotificationCertificate = "/home/ravel/node.js/voice_command/notification_services.pem";
inline constexpr const char* kNotificationKey = "/home/ravel/node.js/voice_command/notification_key.pem";

// Installs a downloaded APNs PEM for the relay: split into "<cert>.bak" and "<key>.bak"; on success the
// ".1" copies are deleted, the current files become ".1" and the new ones current. Paths are absolute
// (they are resolved below the system root). 0 / -1.
int install_apns_credentials(const std::string& pem, const char* certificate, const char* key);

// The gateway's facts the push texts carry, read at each push (settings may change meanwhile).
struct PushHooks {
  std::function<PushIdentity()> identity;
  std::function<crypto::TeaKey()> tea_key;
};

// The push service of the daemon: queue, thread, serial and call password.
class PushService {
 public:
  PushService(PushDirectory& directory, const base::Clock& clock, PushHooks hooks);
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // Starts the push thread, which drains the queue to the relay until stop(). 0 / -1.
  int push_proc_init(std::function<RelayRoute()> route);
  // Ends the push thread (what is still queued is not sent) and joins it.
  void stop();

  // Android call push for a resident; appends the summary to reply when given. 0 / -1.
  int set_mobilecall_pushdata(std::string* reply, const std::string& resident_id);
  int set_iosmobilecall_pushdata(std::string* reply, const std::string& resident_id, int sub_id,
                                 const std::string& sip_identification);
  int set_mobilemessage_pushdata(std::string* reply, const std::string& resident_id, const std::string& message,
                                 const std::string& ios_message, const std::string& url);
  int set_allmobilemessage_pushdata(std::string* reply, const std::string& message, const std::string& ios_message,
                                    const std::string& url);
  int getMobileCallList(std::string& out, const std::string& resident_id);

  // The shared TEA key the call texts are encrypted with.
  crypto::TeaKey tea_key() const { return hooks_.tea_key(); }
  PushQueue& queue() { return queue_; }
  const CallLoginPassword& lpasswd() const { return lpasswd_; }
  // Sends every queued entry, 10 ms apart (one drain of the push thread).
  void drain(const RelayRoute& route);

 private:
  int next_serial();
  // A fresh one-time password for the resident, held in its slot for 90 s.
  std::string new_call_password(const std::string& resident_id, const PushTime& t);

  PushDirectory& directory_;
  const base::Clock& clock_;
  const PushHooks hooks_;
  PushQueue queue_;
  base::Worker worker_;
  CallLoginPassword lpasswd_;
  std::mutex serial_mutex_;
  int push_serial_ = 0;
};

}  // namespace cloud
