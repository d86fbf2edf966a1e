// Who may use the web service: the REST access rule, the Origin rule and address tests.
#include "webservice/web_access.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

namespace webservice {

namespace {

// The part of an Origin or Host value that origin_allowed compares.
struct Authority {
  std::string host;  // lower case; an IPv6 literal keeps its brackets
  int port = 0;
};

// Any other character, such as '@', '/' or a space, makes the authority unreadable.
bool is_host_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool is_ipv6_literal_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

// At most five digits, so the int cannot overflow before the range check. "0" and "65536" are
// refused, and "08080" reads as 8080.
std::optional<int> port_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port"; default_port when the port is left out.
std::optional<Authority> parse_authority(std::string_view text, int default_port) {
  std::string_view host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // close < 2 refuses "[]". The characters inside are only limited to hex digits, ':' and '.',
    // not checked as a real IPv6 address.
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      if (!is_ipv6_literal_char(c)) return std::nullopt;
    }
    // The host keeps its brackets, so "[::1]" compares as text with the same literal in the other
    // header.
    host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    // The first colon ends the host. A bare "::1" therefore yields an empty host and is refused.
    size_t colon = text.find(':');
    host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
  }
  Authority a{lower(host), default_port};
  if (rest.empty()) return a;
  // Only ":port" may follow the host, so "[::1]x" or "host/path" fails.
  if (rest.front() != ':') return std::nullopt;
  std::optional<int> port = port_of(rest.substr(1));
  if (!port) return std::nullopt;
  a.port = *port;
  return a;
}

// The authority of an Origin header: "http://host[:port]" or "https://host[:port]", nothing after it.
std::optional<Authority> origin_authority(std::string_view origin) {
  struct Scheme {
    std::string_view prefix;
    int port;
  };
  for (Scheme s : {Scheme{"http://", 80}, Scheme{"https://", 443}}) {
    if (origin.size() > s.prefix.size() && lower(origin.substr(0, s.prefix.size())) == s.prefix) {
      return parse_authority(origin.substr(s.prefix.size()), s.port);
    }
  }
  return std::nullopt;
}

}  // namespace

bool rest_call_allowed(RestAccess access, const CallerFacts& caller) {
  // For a protected route any one of the three facts is enough.
  if (access == RestAccess::kOpen) return true;
  return caller.loopback || caller.session || caller.listed;
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host) {
  if (!origin) return true;
  if (!host) return false;
  std::optional<Authority> from = origin_authority(*origin);
  std::optional<Authority> to = parse_authority(*host, 80);
  return from && to && from->host == to->host && from->port == to->port;
}

std::optional<uint32_t> ipv4_of(std::string_view text) {
  constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size() && lower(text.substr(0, kMapped.size())) == kMapped) {
    text.remove_prefix(kMapped.size());
  }
  if (text.empty() || text.size() > 15) return std::nullopt;
  std::string copy(text);
  in_addr addr{};
  if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return std::nullopt;
  // Host order puts the first octet in the top byte, which lan_unicast and is_loopback_address
  // test.
  return ntohl(addr.s_addr);
}

bool is_loopback_address(std::string_view text) {
  if (text == "::1") return true;
  std::optional<uint32_t> v4 = ipv4_of(text);
  return v4 && (*v4 >> 24) == 127;
}

}  // namespace webservice
