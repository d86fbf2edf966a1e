/*
 * Checks credentials, parses and builds the session cookie, and keeps a fixed table of login
 * sessions behind one mutex. create_session fills a free slot or evicts the least recently used
 * one, get_session refreshes the last use on each lookup, and check_sessions clears entries idle
 * past kSessionIdleMs. A cleared entry is Entry{}, so id 0 always marks a free slot. Session ids
 * come from new_id, which must run with mutex_ held because it scans the table for collisions.
 */
#include "webservice/login_sessions.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <random>

#include "base/log.h"

namespace webservice {

bool check_pass(std::string_view user, std::string_view password, std::string_view account_name,
                std::string_view account_password) {
  bool user_ok = user == account_name;
  // Both results are computed before they are combined, so a wrong user name still costs the
  // password comparison; the length check comes first because CRYPTO_memcmp needs equal lengths.
  bool pass_ok = password.size() == account_password.size() &&
                 CRYPTO_memcmp(password.data(), account_password.data(), password.size()) == 0;
  return user_ok && pass_ok;
}

std::optional<uint64_t> session_id_from_cookie(std::string_view header) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == kSessionCookie) {
      // Hex digits are read until the first other character, so "mgs=1f; x" gives 31; an empty or
      // non-hex value gives 0, which no session matches.
      std::string_view value = pair.substr(eq + 1).substr(0, 20);
      uint64_t id = 0;
      for (char c : value) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
        if (digit < 0) break;
        id = id * 16 + uint64_t(digit);
      }
      return id;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::string session_cookie(uint64_t id) {
  return fmt::sprintf("%s=%llx; path=/; HttpOnly; SameSite=Strict", kSessionCookie, (unsigned long long)id);
}

std::string cleared_session_cookie() { return fmt::sprintf("%s=", kSessionCookie); }

LoginSessions::LoginSessions(const base::Clock& clock) : clock_(clock) {}

// 64 bits from a cryptographically strong source: a session id is a bearer credential.
uint64_t LoginSessions::new_id() const {
  uint64_t id = 0;
  // Retries until the id is non-zero and unequal to every live id, because 0 is the free-slot
  // marker.
  while (id == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
      std::random_device rd;
      id = (uint64_t(rd()) << 32) | rd();
    }
    for (const Entry& e : s_sessions_) {
      if (e.id == id) id = 0;
    }
  }
  return id;
}

uint64_t LoginSessions::create_session(const std::string& user) {
  std::lock_guard lock(mutex_);
  Entry* slot = nullptr;
  for (Entry& e : s_sessions_) {
    if (e.id == 0) {
      slot = &e;
      break;
    }
  }
  if (!slot) {
    // All slots are taken: the smallest last_used_ms loses, and the first such slot wins a tie.
    slot = &s_sessions_[0];
    for (Entry& e : s_sessions_) {
      if (e.last_used_ms < slot->last_used_ms) slot = &e;
    }
    base::elogf("Session of %s evicted by a new login\n", slot->user);
    *slot = Entry{};
  }
  int64_t now = clock_.monotonic_ms();
  slot->id = new_id();
  slot->created_ms = now;
  slot->last_used_ms = now;
  slot->user = user;
  return slot->id;
}

std::optional<std::string> LoginSessions::get_session(uint64_t id) {
  if (id == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (Entry& e : s_sessions_) {
    if (e.id == id) {
      e.last_used_ms = clock_.monotonic_ms();
      return e.user;
    }
  }
  return std::nullopt;
}

std::optional<std::string> LoginSessions::destroy_session(uint64_t id) {
  if (id == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (Entry& e : s_sessions_) {
    if (e.id == id) {
      std::string user = e.user;
      e = Entry{};
      return user;
    }
  }
  return std::nullopt;
}

void LoginSessions::check_sessions() {
  std::lock_guard lock(mutex_);
  int64_t now = clock_.monotonic_ms();
  for (Entry& e : s_sessions_) {
    // Strictly greater, so a session idle exactly 600000 ms survives this pass.
    if (e.id != 0 && now - e.last_used_ms > kSessionIdleMs) {
      base::elogf("Session of %s closed due to idleness.\n", e.user);
      e = Entry{};
    }
  }
}

size_t LoginSessions::active() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Entry& e : s_sessions_) n += e.id != 0;
  return n;
}

}  // namespace webservice
