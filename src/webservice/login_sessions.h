// Login sessions of the local web interface: a table of 10 sessions named by the "mgs" cookie,
// the least recently used evicted by an eleventh login, idle sessions closed after 600 s.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace webservice {

inline constexpr const char* kSessionCookie = "mgs";
inline constexpr size_t kMaxSessions = 10;
inline constexpr int64_t kSessionIdleMs = 600'000;

// True when user and password equal the account's (exact; the password compared in constant time).
bool check_pass(std::string_view user, std::string_view password, std::string_view account_name,
                std::string_view account_password);

// The "mgs" value of a Cookie header as a session id; nullopt when there is none (at most 20 characters
// of the value are read). The caller logs the two cases apart: no cookie header, or no mgs in it.
std::optional<uint64_t> session_id_from_cookie(std::string_view cookie_header);

// "mgs=<id in lower-case hex>; path=/" for the Set-Cookie header; the login page's cookie also carries
// HttpOnly and SameSite=Strict so that no script and no other site can use it.
std::string session_cookie(uint64_t id);
// The empty cookie that logout sends.
std::string cleared_session_cookie();

class LoginSessions {
 public:
  explicit LoginSessions(const base::Clock& clock);

  // A new session for the user; evicts the least recently used one when all are taken. Returns its id.
  uint64_t create_session(const std::string& user);
  // The user of the session the id names (refreshing its last use), or nullopt. Id 0 never matches.
  std::optional<std::string> get_session(uint64_t id);
  // Ends the session; returns its user, or nullopt when no such session exists.
  std::optional<std::string> destroy_session(uint64_t id);
  // Closes every session idle for more than 600 s (run every 60 s).
  void check_sessions();
  size_t active() const;

 private:
  struct Entry {
    uint64_t id = 0;  // 0: free
    int64_t created_ms = 0;
    int64_t last_used_ms = 0;
    std::string user;
  };

  uint64_t new_id() const;

  const base::Clock& clock_;
  mutable std::mutex mutex_;
  std::array<Entry, kMaxSessions> s_sessions_{};
};

}  // namespace webservice
