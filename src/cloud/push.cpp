/*
 * Decides which of a resident's phone tokens get which kind of push, builds the Android and iOS
 * call and message JSON texts, and queues them as PushRequests that one worker thread sends to the
 * relay, one TCP connection per request. Each call push makes a one-time password that
 * CallLoginPassword keeps per resident for 90 s; the texts carry it TEA-encrypted and
 * Base64-coded, and an iOS call reuses the Android call's password while it is valid. A community
 * broadcast is cut into batches of at most 20 tokens by plan_broadcast. Each post of the queue's
 * semaphore wakes the worker, which then drains every entry and logs masked copies. stop() sets
 * the stop flag before posting the semaphore, so the woken thread sees the flag and exits.
 */
#include "cloud/push.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/netlib.h"
#include "core/settings.h"
#include "host/host.h"
#include "net/sockets.h"

namespace cloud {

using base::json_escape;
using crypto::Base64Encode;
using crypto::tea_encrypt;
using crypto::TeaKey;
namespace {

// select_push_tokens sends a JPUSH value of 1 to 50 characters as a JPush ID and a longer one as
// an APNs VoIP token.
constexpr size_t kJPushIdMax = 50;  // a longer JPUSH value is an iPhone's VoIP token
// A batch is queued as soon as it reaches 20 tokens, so 45 tokens of one kind become batches of
// 20, 20 and 5.
constexpr unsigned kBroadcastBatch = 20;
constexpr const char* kCallBody = "對講呼叫";
// A JSON empty string keeps a summary valid when a list is empty, as in {"JPUSH":"","FCM":...}.
constexpr const char* kEmptyList = "\"\"";

// JPush IDs go in bare because relay_request_text puts the whole JPush list inside one quoted
// string; the other kinds go in as quoted items of a JSON array. The count decides the comma:
// tokens a and b give a,b or "a","b".
void append_token(PushTokens& t, int type, const std::string& token) {
  std::string item = type == kPushJPush ? base::json_escape(token) : "\"" + base::json_escape(token) + "\"";
  if (t.count[type] > 0) t.list[type] += ",";
  t.list[type] += item;
  ++t.count[type];
}

// The call-list flag of a SubID (1..8): the character at position 2(n-1) of "f1,f2,...,f8".
char call_flag(std::string_view flags, int sub_id) {
  // SubIDs 1..8 map to offsets 0, 2, ..., 14. SubID 3 on "1,0,1,0,0,0,0,0" reads offset 4 and
  // gives '1'. Short or empty flags give '0' (not called).
  size_t at = size_t(2 * (sub_id - 1));
  return at < flags.size() ? flags[at] : '0';
}

// Local time, with slashes, for the Time member. utc_text gives the UTC moment with dashes for
// GMTiOS.
std::string local_text(const base::LocalTime& t) {
  return fmt::sprintf("%04d/%02d/%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string utc_text(const base::LocalTime& t) {
  return fmt::sprintf("%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// Four bytes from OpenSSL's generator. If RAND_bytes fails, one draw of std::random_device is used
// instead.
uint32_t strong_random() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::random_device rd;
    value = rd();
  }
  return value;
}

// The fields shared by the Android and iOS call texts.
std::string call_data_fields(const PushIdentity& me, const std::string& callee, const std::string& login_password,
                             const std::string& positions, const PushTime& t, int serial) {
  core::DevType dt = core::parse_devtype(me.DEVTYPE);
  using base::json_escape;
  // Every text value passes json_escape except positions, which select_push_tokens builds from
  // digits and commas only. Numbers go through %d. Callers paste these members inside the braces
  // of a data object.
  return fmt::sprintf(
      "\"CommunityID\":\"%s\",\"CalleeID\":\"%s\",\"CallerName\":\"%s\",\"CallerModelID\":\"270\","
      "\"CallerModelSubID\":\"%d\",\"CallerID\":\"%s\",\"CallerSubID\":\"%d\",\"CallerIP\":\"%s\","
      "\"LoginPassword\":\"%s\",\"LoginUID\":\"%s\",\"JPG\":\"\",\"CloudJPG\":\"\",\"CalleeSubID\":\"%s\","
      "\"Time\":\"%s\",\"GMT\":\"%d\",\"GMTiOS\":\"%s\",\"serial\":\"%d\"",
      json_escape(me.CID), json_escape(callee), json_escape(me.DEVNAME), dt.ModelSubID, json_escape(dt.ID), dt.SubID,
      json_escape(me.IP), json_escape(login_password), json_escape(me.UID_aes), positions, local_text(t.local),
      t.unix_seconds, utc_text(t.utc), serial);
}

std::string message_data_fields(const PushIdentity& me, const std::string& subject, const std::string& url,
                                const PushTime& t, int serial) {
  using base::json_escape;
  return fmt::sprintf(
      "\"CommunityID\":\"%s\",\"CommunityName\":\"%s\",\"Subject\":\"%s\",\"URL\":\"%s\",\"Note1\":\"\","
      "\"Note2\":\"\",\"Note3\":\"\",\"AdTotalSize\":\"0\",\"AdFiles\":\"\",\"Time\":\"%s\",\"serial\":\"%d\"",
      json_escape(me.CID), json_escape(me.CIDNAME), json_escape(subject), json_escape(url), local_text(t.local),
      serial);
}

// The summary a web client gets back. A JPush list is a bare comma-separated text, so it is quoted here to
// keep the reply valid JSON.
std::string summary_list(const PushTokens& t, int type) {
  if (t.count[type] == 0) return kEmptyList;
  if (type == kPushJPush) return "\"" + t.list[type] + "\"";
  return t.list[type];
}

struct MessageTexts {
  std::string subject, title, body;
};

// Parsing with exceptions off gives a discarded value on bad input, so the is_object test rejects
// it. Subject must be a string in message, and title and body must be strings in ios_message.
// Otherwise the result is nullopt and the callers return -1.
std::optional<MessageTexts> parse_message_texts(const std::string& message, const std::string& ios_message) {
  auto m = nlohmann::json::parse(message, nullptr, false);
  auto i = nlohmann::json::parse(ios_message, nullptr, false);
  if (!m.is_object() || !i.is_object()) return std::nullopt;
  auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto subject = text(m, "Subject");
  auto title = text(i, "title");
  auto body = text(i, "body");
  if (!subject || !title || !body) return std::nullopt;
  return MessageTexts{*subject, *title, *body};
}

}  // namespace

PushTokens select_push_tokens(PushMode mode, const std::vector<PhoneRow>& rows, std::string_view call_flags) {
  PushTokens t;
  int position = 0;
  // position counts every row, skipped ones included, so positions are 1-based indexes into rows:
  // if row 2 is skipped, the result is "1,3".
  for (const PhoneRow& row : rows) {
    ++position;
    // Only the presence of isCheck is tested, not its text. A row counts when the first character
    // of its SubID is 1 to 8.
    if (!row.isCheck || !row.SubID || row.SubID->empty()) continue;
    char sub = (*row.SubID)[0];
    if (sub < '1' || sub > '8') continue;
    t.positions += t.positions.empty() ? fmt::sprintf("%d", position) : fmt::sprintf(",%d", position);

    std::string jpush = row.JPUSH.value_or("");
    std::string fcm = row.FCM.value_or("");
    bool iphone = row.PhoneType.value_or("") == "2";
    // In message mode every accepted row counts as called. In call mode the resident's flag for
    // this SubID decides.
    bool called = mode == PushMode::message || call_flag(call_flags, sub - '0') == '1';
    bool has_notification_token = false;
    // An iPhone's (PhoneType "2") FCM value goes in only for messages, as an APNs notification
    // token. On any other phone it goes in as FCM when the row is called.
    if (!fcm.empty()) {
      if (iphone) {
        if (mode == PushMode::message) {
          append_token(t, kPushApnsNotification, fcm);
          has_notification_token = true;
        }
      } else if (called) {
        append_token(t, kPushFcm, fcm);
      }
    }
    if (!jpush.empty() && jpush.size() <= kJPushIdMax && called) append_token(t, kPushJPush, jpush);
    // A long JPUSH goes in whatever the call flags say. In message mode it is left out only when
    // this row's FCM value already went in as a notification token, so one iPhone gets one message
    // push.
    if (jpush.size() > kJPushIdMax && !(mode == PushMode::message && has_notification_token)) {
      append_token(t, kPushApnsVoip, jpush);
    }
  }
  return t;
}

// Both time forms come from unix_seconds; gmtime_r counts years from 1900 and months from 0, hence
// the +1900 and +1.
PushTime push_time_from(const base::Clock& clock) {
  PushTime t;
  t.unix_seconds = clock.wall_seconds();
  t.local = clock.local_time();
  time_t s = static_cast<time_t>(t.unix_seconds);
  struct tm u {};
  gmtime_r(&s, &u);
  t.utc = {u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec, 0};
  return t;
}

// The check byte is the low byte of r1 plus the sum of the ID's bytes, mod 256. With r1 =
// 0x1234ABCD and ID "A1": 0xCD (205) + 65 + 49 = 319, 319 mod 256 = 63, which gives "3F". The tail
// shows r1 mod 65536 as "ABCD".
std::string make_call_password(const std::string& resident_id, const base::LocalTime& t, uint32_t r1, uint32_t r2) {
  unsigned check = r1 & 0xFF;
  for (unsigned char c : resident_id) check += c;
  return fmt::sprintf("%02X%02d%02d%02d%04X%02d%02d%02d%04X", check % 256, t.year % 100, t.month, t.day, r2 % 65536,
                      t.hour, t.minute, t.second, r1 % 65536);
}

// The appended NUL makes the decrypted text end in a terminator. An empty result means encryption
// failed, and every caller then returns -1.
std::string login_password_text(const std::string& password, const TeaKey& key) {
  std::string with_nul = password + '\0';
  auto frame = tea_encrypt(reinterpret_cast<const uint8_t*>(with_nul.data()), with_nul.size(), key);
  if (!frame) return {};
  return Base64Encode(frame->data(), frame->size());
}

std::string android_call_text(const PushIdentity& me, const std::string& callee, const std::string& login_password,
                              const std::string& positions, const PushTime& t, int serial) {
  return fmt::sprintf(
      "{\"action\":\"CommunityCall\",\"data\": {%s},\"aps\":{\"alert\":{\"title\":\"%s/%s\",\"body\":\"%s\"},"
      "\"sound\":\"default\",\"badge\":1}}",
      call_data_fields(me, callee, login_password, positions, t, serial), base::json_escape(me.CIDNAME),
      base::json_escape(me.DEVNAME), kCallBody);
}

// sip_identification goes in unescaped as the value of message. If it is not a JSON value,
// relay_request_text cannot parse the text and drain skips the entry.
std::string ios_call_text(const PushIdentity& me, const std::string& callee, const std::string& login_password,
                          const std::string& positions, const PushTime& t, int serial,
                          const std::string& sip_identification) {
  return fmt::sprintf(
      "{\"message\":{\"title\":\"%s/%s\",\"body\":\"%s\"},\"extras\":{\"action\":\"CommunityCall\",\"data\": "
      "{%s,\"message\":%s}},\"sound\":\"default\"}",
      base::json_escape(me.CIDNAME), base::json_escape(me.DEVNAME), kCallBody,
      call_data_fields(me, callee, login_password, positions, t, serial), sip_identification);
}

std::string android_message_text(const PushIdentity& me, const std::string& subject, const std::string& url,
                                 const PushTime& t, int serial) {
  return fmt::sprintf("{\"action\":\"CommunityMessage\",\"data\": {%s}}",
                      message_data_fields(me, subject, url, t, serial));
}

std::string ios_message_text(const PushIdentity& me, const std::string& title, const std::string& body,
                             const std::string& subject, const std::string& url, const PushTime& t, int serial) {
  return fmt::sprintf(
      "{\"message\":{\"title\":\"%s/%s\",\"body\":\"%s\"},\"extras\":{\"action\":\"CommunityMessage\",\"data\": "
      "{%s}},\"sound\":\"default\"}",
      base::json_escape(me.CIDNAME), base::json_escape(title), base::json_escape(body),
      message_data_fields(me, subject, url, t, serial));
}

// Rows arrive ordered by PhoneType, so each group is contiguous. PhoneType "1" is the Android
// group, and any other value, NULL included, is iOS. A change of group flushes both slots under
// the old group's types. The batch reaches a type's text by its type: types 0 and 1 get
// android_text, types 2 and 3 get ios_text.
BroadcastResult plan_broadcast(const std::vector<BroadcastRow>& rows, const std::string& android_text,
                               const std::string& ios_text) {
  BroadcastResult r;
  std::optional<std::string> group = "1";
  PushTokens batch;  // list[kPushJPush] doubles as batch A, list[kPushFcm] as batch B
  std::optional<std::string> previous_notification;

  auto queue_batch = [&](int slot, int type) {
    if (batch.count[slot] == 0) return;
    r.requests.push_back({type, batch.list[slot], type <= kPushFcm ? android_text : ios_text});
    ++r.batches[type];
    batch.list[slot].clear();
    batch.count[slot] = 0;
  };
  auto android_group = [&] { return group && *group == "1"; };
  auto flush = [&] {
    queue_batch(kPushJPush, android_group() ? kPushJPush : kPushApnsVoip);
    queue_batch(kPushFcm, android_group() ? kPushFcm : kPushApnsNotification);
  };

  for (const BroadcastRow& row : rows) {
    ++r.total_users;
    // Comparing optionals treats NULL as its own group; two NULL rows in a row are equal.
    if (row.PhoneType != group) {
      flush();
      group = row.PhoneType;
    }
    // In the iOS group a JPUSH (VoIP) token goes in only when the row has no FCM value, so an
    // iPhone with both gets just the notification.
    if (!row.JPUSH.empty() && (android_group() || row.FCM.empty())) {
      int type = android_group() ? kPushJPush : kPushApnsVoip;
      std::string item = type == kPushJPush ? base::json_escape(row.JPUSH) : "\"" + base::json_escape(row.JPUSH) + "\"";
      batch.list[kPushJPush] += (batch.count[kPushJPush] ? "," : "") + item;
      ++batch.count[kPushJPush];
      ++r.tokens[type];
      // Only this slot is queued, with the current group's type; the other slot keeps filling.
      if (unsigned(batch.count[kPushJPush]) >= kBroadcastBatch) queue_batch(kPushJPush, type);
    }
    if (!row.FCM.empty()) {
      bool duplicate = false;
      // Only group "2" skips a repeated notification token. Rows sorted by FCM put equal tokens
      // next to each other, so comparing with the previous one catches every repeat in that group.
      if (group && *group == "2") {
        duplicate = previous_notification && *previous_notification == row.FCM;
        previous_notification = row.FCM;
      }
      if (!duplicate) {
        int type = android_group() ? kPushFcm : kPushApnsNotification;
        batch.list[kPushFcm] += (batch.count[kPushFcm] ? "," : "") + ("\"" + base::json_escape(row.FCM) + "\"");
        ++batch.count[kPushFcm];
        ++r.tokens[type];
        if (unsigned(batch.count[kPushFcm]) >= kBroadcastBatch) queue_batch(kPushFcm, type);
      }
    }
  }
  // The last group's partly filled batches are queued here.
  flush();
  return r;
}

// JPush tokens form one quoted comma-separated string, and FCM tokens a JSON array. An iOS text is
// parsed again and its message, extras and sound members are moved to the top of the relay's data.
// dump() writes them back out as JSON.
std::optional<std::string> relay_request_text(const PushRequest& request) {
  switch (request.type) {
    case kPushJPush:
      return fmt::sprintf("{\"action\":\"JPUSH_PUSH\",\"data\":{\"tokens\":\"%s\",\"message\":%s}}", request.tokens,
                          request.message);
    case kPushFcm:
      return fmt::sprintf("{\"action\":\"GCM_PUSH\",\"data\":{\"tokens\":[%s],\"message\":%s}}", request.tokens,
                          request.message);
    case kPushApnsVoip:
    case kPushApnsNotification: {
      auto doc = nlohmann::json::parse(request.message, nullptr, false);
      if (!doc.is_object()) return std::nullopt;
      auto message = doc.find("message");
      auto extras = doc.find("extras");
      auto sound = doc.find("sound");
      if (message == doc.end() || extras == doc.end() || sound == doc.end() || !sound->is_string()) {
        return std::nullopt;
      }
      const char* action = request.type == kPushApnsVoip ? "APNS_PUSH" : "NOTIFICATION_PUSH";
      return fmt::sprintf(
          "{\"action\":\"%s\",\"data\":{\"tokens\":[%s],\"message\":%s,\"extras\":%s,\"sound\":\"%s\"}}", action,
          request.tokens, message->dump(), extras->dump(), base::json_escape(sound->get<std::string>()));
    }
    default: return std::nullopt;
  }
}

void CallLoginPassword::drop_expired(int64_t now) {
  // A slot expiring exactly at now is kept.
  std::erase_if(slots_, [now](const auto& entry) { return entry.second.expires_at < now; });
}

void CallLoginPassword::store(const std::string& id, const std::string& passwd, int64_t expires_at) {
  std::lock_guard lock(mutex_);
  // A password lives 90 s, so whatever expired before this one was made is of no use any more.
  drop_expired(expires_at - 90);
  const std::string key = id.substr(0, 31);
  // Replacing a resident's existing slot never evicts. A new resident in a full map evicts the
  // slot with the earliest expiry.
  if (!slots_.contains(key) && slots_.size() >= kMaxSlots) {
    auto first = std::min_element(slots_.begin(), slots_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    slots_.erase(first);
  }
  slots_[key] = Slot{passwd.substr(0, 27), expires_at};
}

std::string CallLoginPassword::passwd(const std::string& id, int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  // A password is still valid at its expires_at second itself.
  if (it == slots_.end() || now > it->second.expires_at) return "";
  return it->second.passwd;
}

bool CallLoginPassword::accepts(const std::string& id, const std::string& passwd, int64_t now) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(id);
  if (it == slots_.end()) return false;
  const Slot& slot = it->second;
  // An empty stored password never matches. Lengths are compared first, then CRYPTO_memcmp
  // compares the bytes in a time that does not depend on where they differ.
  if (slot.passwd.empty() || now > slot.expires_at || passwd.size() != slot.passwd.size()) return false;
  return CRYPTO_memcmp(passwd.data(), slot.passwd.data(), slot.passwd.size()) == 0;
}

// Each occurrence is copied up to and including its opening quote, then "***" replaces the value.
// The value ends at the first unescaped quote, and that quote is kept:
// {"LoginPassword":"a\"b","x":1} becomes {"LoginPassword":"***","x":1}. Without a closing quote
// the rest of the text is dropped. min stops a trailing backslash from pushing the offset past the
// end.
std::string mask_login_password(std::string_view text) {
  static constexpr std::string_view kMember = "\"LoginPassword\":\"";
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t found = text.find(kMember, at);
    if (found == std::string_view::npos) break;
    const size_t value = found + kMember.size();
    size_t end = value;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.append(text.substr(at, value - at));
    out += "***";
    at = std::min(end, text.size());
  }
  out.append(text.substr(at));
  return out;
}

std::string mask_token_list(std::string_view tokens) {
  std::string out;
  size_t start = 0;
  // Looping while start is at most size yields a final piece after a trailing comma, and one empty
  // piece for empty input. "\"abcdefg\",hi" becomes "\"abcd***\",hi".
  while (start <= tokens.size()) {
    size_t end = tokens.find(',', start);
    if (end == std::string_view::npos) end = tokens.size();
    std::string_view token = tokens.substr(start, end - start);
    const bool quoted = token.size() >= 2 && token.front() == '"' && token.back() == '"';
    if (quoted) token = token.substr(1, token.size() - 2);
    if (start > 0) out += ',';
    if (quoted) out += '"';
    out.append(token.substr(0, 4));
    if (token.size() > 4) out += "***";
    if (quoted) out += '"';
    start = end + 1;
  }
  return out;
}

void PushQueue::push_PushData(int type, std::string tokens, std::string message) {
  bool replaced = false;
  {
    std::lock_guard lock(mutex_);
    // The limit is at least 1, because the constructor turns 0 into 1.
    if (entries_.size() >= limit_) {
      base::logf("Push queue full (%zu requests): the oldest one (type %d) is dropped\n", entries_.size(),
                 entries_.front().type);
      entries_.pop_front();
      replaced = true;
    }
    entries_.push_back({type, std::move(tokens), std::move(message)});
  }
  // The dropped entry's post still counts for the new one, so posts and entries stay one to one.
  if (!replaced) sem_.release();  // one post per entry held: a replaced entry was posted already
}

// drain pops until the queue is empty, but each wake consumes only one post. Later waits can
// therefore return with nothing queued; drain then finds no entry and returns at once.
std::optional<PushRequest> PushQueue::pop_PushData() {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  PushRequest r = std::move(entries_.front());
  entries_.pop_front();
  return r;
}

void PushQueue::wait() { sem_.acquire(); }

// This post has no entry; a woken worker that is not stopping just finds an empty queue.
void PushQueue::interrupt() { sem_.release(); }

bool PushQueue::wait_for(std::chrono::milliseconds limit) { return sem_.try_acquire_for(limit); }

std::string relay_host_for(int type, const RelayRoute& route,
                           const std::function<std::optional<std::string>(const std::string&)>& resolve) {
  // Every kind except FCM goes to push_server, and so does FCM when dns_servers does not contain
  // the server named here. That FCM case goes to the resolved broker host, or to the loopback
  // address when resolving fails.
  if (type != kPushFcm || route.dns_servers.find("223.5.5.5") == std::string::npos) return route.push_server;
  std::optional<std::string> address = resolve(route.first_broker_host);
  if (!address) return "127.0.0.1";
  std::string line(69, '=');
  base::logf("%s\n", line);
  base::logf("Device from CN Area, Connect to %s(%s) PushServer\n", route.cloud_gateway_host, *address);
  base::logf("%s\n", line);
  return *address;
}

// A failed connect returns before any close. After a successful connect the socket is always
// closed, whether the write worked or not.
int iotm2robot(const std::string& host, uint16_t port, const std::string& request) {
  int fd = -1;
  if (net::SimpleConnectTcpServer(fd, host, port) != 0) {
    base::logf("[CONNECT] Failed to connect(Robotserver) with Robot...\n");
    return -1;
  }
  base::logf("Connect Robot Server(TCP) : %s : %d\n", host, fd);
  int result = 0;
  if (net::writes(fd, request.data(), request.size()) < 0) {
    base::logf("write Robot data  error\n");
    result = -1;
  }
  base::logf("Disconnect Robot Server(TCP) : %d\n", fd);
  close(fd);
  return result;
}

int split_pem_file(const std::string& src, const std::string& cert_out, const std::string& key_out) {
  std::optional<std::string> text = base::read_file(src);
  if (!text) {
    base::logf("Cannot open Src Pem file %s \n", src);
    return -1;
  }
  size_t end = std::string::npos;
  // The LF form is tried first; in a CRLF file it cannot match, because "\r" stands before the
  // "\n". The certificate output ends after the first marker line, and everything after it goes to
  // the key output. Without a marker the result is -1 and nothing is written.
  for (const char* marker : {"-----END CERTIFICATE-----\n", "-----END CERTIFICATE-----\r\n"}) {
    size_t at = text->find(marker);
    if (at != std::string::npos) {
      end = at + strlen(marker);
      break;
    }
  }
  if (end == std::string::npos) return -1;
  if (base::write_file(cert_out, text->data(), end) != 0) {
    base::logf("Cannot open Dest Service Pem file %s \n", cert_out);
    return -1;
  }
  if (base::write_file(key_out, text->data() + end, text->size() - end) != 0) {
    base::logf("Cannot open Dest Private Pem file %s \n", key_out);
    return -1;
  }
  return 0;
}

int install_apns_credentials(const std::string& pem, const char* certificate, const char* key) {
  std::string cert_path = host::system_path(certificate);
  std::string key_path = host::system_path(key);
  // The new files are written as ".bak" first, so a failed split leaves the current files
  // untouched.
  if (split_pem_file(pem, cert_path + ".bak", key_path + ".bak") != 0) return -1;
  // For each path the rotation is: delete the old ".1", move current to ".1", move ".bak" to
  // current.
  for (const std::string& path : {cert_path, key_path}) {
    if (base::file_exist(path + ".1")) base::delete_file(path + ".1");
    if (base::file_exist(path)) base::rename_file(path, path + ".1");
    base::rename_file(path + ".bak", path);
  }
  return 0;
}

PushService::PushService(PushDirectory& directory, const base::Clock& clock, PushHooks hooks)
    : directory_(directory), clock_(clock), hooks_(std::move(hooks)), push_serial_(int(strong_random() & 0x7FFFFFFF)) {}

PushService::~PushService() { stop(); }

int PushService::next_serial() {
  std::lock_guard lock(serial_mutex_);
  return push_serial_++;
}

int PushService::push_proc_init(std::function<RelayRoute()> route) {
  // route is called again at each wake, so a changed PushServer or DNS setting applies from the
  // next drain.
  const bool started = worker_.start("push", [this, route](base::Worker& self) {
    base::logf("Start Thread thread_PushProc\n");
    while (!self.stopping()) {
      queue_.wait();
      // Checked right after the wait so that interrupt() from stop() ends the loop without another
      // drain.
      if (self.stopping()) break;
      drain(route());
    }
  });
  if (!started) {
    base::logf("Init PushDataQ Sem error!\n");
    return -1;
  }
  return 0;
}

void PushService::stop() {
  // The flag is set before the semaphore post so the woken thread is sure to see it. A drain that
  // is running finishes its sends before the thread exits.
  worker_.request_stop();
  queue_.interrupt();
  worker_.stop();
}

void PushService::drain(const RelayRoute& route) {
  bool first = true;
  while (auto entry = queue_.pop_PushData()) {
    // Sends are spaced 10 ms apart, with no pause before the first.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    first = false;
    // The log shows the texts with the login password and the push tokens masked.
    const PushRequest shown{entry->type, mask_token_list(entry->tokens), mask_login_password(entry->message)};
    base::logf("type=%d, token=%s, message=%s\n", shown.type, shown.tokens, shown.message);
    std::optional<std::string> request = relay_request_text(*entry);
    if (!request) continue;
    // kLogs is indexed only after relay_request_text has accepted the entry, which it does only
    // for types 0 to 3.
    static const char* kLogs[] = {"====>>> JPUSH mess(%d):%s\n", "====>>> FCM mess(%d):%s\n",
                                  "====>>>> PushKit mess(%d):%s\n", "====>>>> Notification Push mess(%d):%s\n"};
    // The size is the real request's, while the logged text is built from the masked copy.
    base::logf(kLogs[entry->type], int(request->size()), relay_request_text(shown).value_or(""));
    auto resolve = [](const std::string& name) -> std::optional<std::string> {
      std::string ip;
      if (name.empty() || core::domain2ip(name, ip) != 0) return std::nullopt;
      return ip;
    };
    // The send's result is not checked; a failed request is dropped, not queued again.
    iotm2robot(relay_host_for(entry->type, route, resolve), route.port, *request);
  }
}

std::string PushService::new_call_password(const std::string& resident_id, const PushTime& t) {
  std::string password = make_call_password(resident_id, t.local, strong_random(), strong_random());
  // The slot replaces any earlier password of this resident; other residents' slots stay.
  lpasswd_.store(resident_id, password, t.unix_seconds + 90);
  base::logf("one-time call password for %s, valid until %d\n", resident_id, t.unix_seconds + 90);
  return password;
}

int PushService::set_mobilecall_pushdata(std::string* reply, const std::string& resident_id) {
  PushIdentity me = hooks_.identity();
  PushTime t = push_time_from(clock_);
  std::string password = new_call_password(resident_id, t);
  // The password is stored before encryption, so on failure the slot still holds it.
  std::string login_password = login_password_text(password, hooks_.tea_key());
  if (login_password.empty()) return -1;

  // sub_id 0 selects every SubID of the resident.
  PushTokens tokens = select_push_tokens(PushMode::call, directory_.resident_rows(me.CID, resident_id, 0),
                                         directory_.call_flags(me.CID, resident_id));
  if (reply) {
    *reply += fmt::sprintf("{\"JPUSH\":%s,\"FCM\":%s,\"IOS\":%s}", summary_list(tokens, kPushJPush),
                           summary_list(tokens, kPushFcm), summary_list(tokens, kPushApnsVoip));
  }
  std::string text = android_call_text(me, resident_id, login_password, tokens.positions, t, next_serial());
  base::logf("[Android]====>>>> %s\n", mask_login_password(text));
  if (tokens.count[kPushJPush]) queue_.push_PushData(kPushJPush, tokens.list[kPushJPush], text);
  if (tokens.count[kPushFcm]) queue_.push_PushData(kPushFcm, tokens.list[kPushFcm], text);
  return 0;
}

int PushService::set_iosmobilecall_pushdata(std::string* reply, const std::string& resident_id, int sub_id,
                                            const std::string& sip_identification) {
  PushIdentity me = hooks_.identity();
  PushTime t = push_time_from(clock_);
  // The resident's password of this call, made by its Android push; a fresh one when it has none.
  std::string password = lpasswd_.passwd(resident_id, t.unix_seconds);
  if (password.empty()) password = new_call_password(resident_id, t);
  std::string login_password = login_password_text(password, hooks_.tea_key());
  if (login_password.empty()) return -1;
  PushTokens tokens = select_push_tokens(PushMode::call, directory_.resident_rows(me.CID, resident_id, sub_id),
                                         directory_.call_flags(me.CID, resident_id));
  if (reply) *reply += fmt::sprintf("{\"IOS PushKit\":%s}", summary_list(tokens, kPushApnsVoip));
  std::string text =
      ios_call_text(me, resident_id, login_password, tokens.positions, t, next_serial(), sip_identification);
  base::logf("[IOS]====>>>> %s\n", mask_login_password(text));
  if (tokens.count[kPushApnsVoip]) queue_.push_PushData(kPushApnsVoip, tokens.list[kPushApnsVoip], text);
  return 0;
}

int PushService::set_mobilemessage_pushdata(std::string* reply, const std::string& resident_id,
                                            const std::string& message, const std::string& ios_message,
                                            const std::string& url) {
  std::optional<MessageTexts> m = parse_message_texts(message, ios_message);
  if (!m) return -1;
  base::logf("Subject:%s, title:%s, body:%s\n", m->subject, m->title, m->body);
  PushIdentity me = hooks_.identity();
  PushTime t = push_time_from(clock_);
  PushTokens tokens = select_push_tokens(PushMode::message, directory_.resident_rows(me.CID, resident_id, 0),
                                         directory_.call_flags(me.CID, resident_id));
  if (reply) {
    *reply += fmt::sprintf("{\"JPUSH\":%s,\"FCM\":%s,\"IOS\":%s}", summary_list(tokens, kPushJPush),
                           summary_list(tokens, kPushFcm), summary_list(tokens, kPushApnsVoip));
  }
  std::string android = android_message_text(me, m->subject, url, t, next_serial());
  std::string ios = ios_message_text(me, m->title, m->body, m->subject, url, t, next_serial());
  // The Android text goes to JPush and FCM tokens, and the iOS text to both APNs kinds.
  for (int type : {kPushJPush, kPushFcm, kPushApnsVoip, kPushApnsNotification}) {
    if (tokens.count[type]) queue_.push_PushData(type, tokens.list[type], type <= kPushFcm ? android : ios);
  }
  return 0;
}

int PushService::set_allmobilemessage_pushdata(std::string* reply, const std::string& message,
                                               const std::string& ios_message, const std::string& url) {
  std::optional<MessageTexts> m = parse_message_texts(message, ios_message);
  if (!m) return -1;
  PushIdentity me = hooks_.identity();
  PushTime t = push_time_from(clock_);
  // Each text draws its own serial, so the Android and iOS texts get consecutive numbers.
  std::string android = android_message_text(me, m->subject, url, t, next_serial());
  std::string ios = ios_message_text(me, m->title, m->body, m->subject, url, t, next_serial());
  base::logf("Subject:%s, title:%s, body:%s\n", m->subject, m->title, m->body);
  BroadcastResult plan = plan_broadcast(directory_.broadcast_rows(me.CID), android, ios);
  for (auto& request : plan.requests) queue_.push_PushData(request.type, request.tokens, request.message);
  base::logf("user data count : %u\n", plan.total_users);
  if (reply) {
    *reply += fmt::sprintf(
        "{\"TotalUser\":\"%u\",\"JPUSH\":\"%d/%u\",\"FCM\":\"%d/%u\",\"IOS PushKit\":\"%d/%u\","
        "\"IOS Notification Push\":\"%d/%u\"}",
        plan.total_users, plan.batches[0], plan.tokens[0], plan.batches[1], plan.tokens[1], plan.batches[2],
        plan.tokens[2], plan.batches[3], plan.tokens[3]);
  }
  return -1;
}

int PushService::getMobileCallList(std::string& out, const std::string& resident_id) {
  // The call list is appended to out, not written in its place.
  out += directory_.call_list_text(hooks_.identity().CID, resident_id);
  return 0;
}

}  // namespace cloud
