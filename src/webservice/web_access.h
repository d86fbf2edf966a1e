// Who may use the web service: the REST access rule over the facts known about a caller, the Origin
// rule that keeps other sites' pages from driving the gateway, and the address tests they use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace webservice {

// How a REST route may be called. kTrusted is the zero value, so a route nobody judged is protected.
enum class RestAccess {
  kTrusted = 0,  // reveals a secret or residents' data, or changes something: trusted callers only
  kOpen,         // reveals nothing: anyone on the LAN
};

// What the server knows about the caller of one request.
struct CallerFacts {
  bool loopback = false;  // from this host (127.0.0.0/8, ::1)
  bool session = false;   // presents a valid login session cookie
  bool listed = false;    // its address is one of the community's management devices
};

// A caller from the LAN needs a login or a listed management address for a protected route.
bool rest_call_allowed(RestAccess access, const CallerFacts& caller);

// A request without an Origin header (devices, curl) passes. With one, its host and port must be those
// of the Host header the request was sent to; "null", another scheme than http/https, or anything that
// does not parse is refused. Host names compare without regard to case; a missing port is the
// scheme's (80 for http, 443 for https; a Host header without port means 80).
bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host);

// The IPv4 address of a dotted text, in host order; an IPv4-mapped IPv6 text ("::ffff:a.b.c.d") reads as
// its IPv4 address. nullopt for anything else.
std::optional<uint32_t> ipv4_of(std::string_view text);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool is_loopback_address(std::string_view text);

}  // namespace webservice
