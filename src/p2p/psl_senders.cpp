// PSL sender rules (see psl_senders.h).
#include "p2p/psl_senders.h"

#include <algorithm>

namespace p2p {

namespace {

constexpr int kQueryOutstandingMs = 5000;  // the device's query waits this long for any answer
constexpr int kHelloOutstandingMs = 5000;  // and the server check as long
// Longer than the longest login period (25 s): a server the device logs in to stays one it hears from
// between two logins (its multi-login alarm, connection requests and punches come at any time).
constexpr int kLoginOutstandingMs = 60000;
constexpr int kPortProbeOutstandingMs = 5000;  // the answer to the one port-probing login, if any

}  // namespace

int psl_outstanding_ms(PslRequest request) {
  switch (request) {
    case PslRequest::query: return kQueryOutstandingMs;
    case PslRequest::hello: return kHelloOutstandingMs;
    case PslRequest::login: return kLoginOutstandingMs;
    case PslRequest::port_probe: return kPortProbeOutstandingMs;
  }
  return 0;
}

PslRequestSet psl_requests_answered_by(uint16_t type) {
  const PslRequestSet query = psl_request_bit(PslRequest::query);
  const PslRequestSet hello = psl_request_bit(PslRequest::hello);
  const PslRequestSet login = psl_request_bit(PslRequest::login);
  const PslRequestSet probe = psl_request_bit(PslRequest::port_probe);
  switch (type) {
    case MSG_QUERY_DEVICE_ACK:
    case MSG_QUERY_DEVICE_ACK_OLD1:
    case MSG_QUERY_DEVICE_ACK_OLD2: return query;
    case MSG_HELLO_ACK:
    case MSG_HELLO_ACK_NAT1: return hello;
    case MSG_DEV_LOGIN_ACK:
    case MSG_DEV_LOGIN_ACK2: return login | probe;
    case MSG_NAT_CHECK_ACK_A:
    case MSG_NAT_CHECK_ACK_B:
    case MSG_NAT_CHECK_ACK_C: return hello | login;
    // Whatever else a server says to the device comes from a server the device logs in to: the
    // multi-login alarm, refusals, sleep and pings, and the set-up orders (connection request, punch).
    case MSG_ALARM_MULTI_LOGIN:
    case MSG_ALARM_MULTI_LOGIN_CLEAR:
    case MSG_P2P_SERVER_REFUSE:
    case MSG_DEVICE_IS_SLEEP1:
    case MSG_DIAG_PING:
    case MSG_CONNECT_REQUEST:
    case MSG_P2P_PUNCH_TO: return login;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Outstanding requests

void PslOutstandingRequests::sent(PslRequest request, const PslSource& to, int64_t now_ms) {
  drop_expired(now_ms);
  until_ms_[key(request, to)] = now_ms + psl_outstanding_ms(request);
}

bool PslOutstandingRequests::answers(PslRequestSet requests, const PslSource& from, int64_t now_ms) const {
  for (PslRequest request : {PslRequest::query, PslRequest::hello, PslRequest::login, PslRequest::port_probe}) {
    if (!(requests & psl_request_bit(request))) continue;
    const auto it = until_ms_.find(key(request, from));
    if (it != until_ms_.end() && now_ms <= it->second) return true;
  }
  return false;
}

void PslOutstandingRequests::drop_expired(int64_t now_ms) {
  std::erase_if(until_ms_, [now_ms](const auto& entry) { return now_ms > entry.second; });
}

// ---------------------------------------------------------------------------------------------
// Relay messages of a set-up

void PslRelayTrust::asked(const PslSource& server) {
  if (server_ && *server_ != server) relays_.clear();  // another server: what the last one named is over
  server_ = server;
}

bool PslRelayTrust::takes_reply(const PslSource& from) const { return server_ && *server_ == from; }

void PslRelayTrust::named(const Ipv4Address& relay) {
  if (relay.ip == 0 || relay.port == 0) return;
  if (std::find(relays_.begin(), relays_.end(), relay) != relays_.end()) return;
  if (relays_.size() >= MAX_RELAYS) relays_.erase(relays_.begin());
  relays_.push_back(relay);
}

bool PslRelayTrust::takes_established(const PslSource& from) const {
  if (takes_reply(from)) return true;
  if (!server_ || from.over_tcp) return false;  // over TCP only the connection asked is one of ours
  return std::find(relays_.begin(), relays_.end(), from.address) != relays_.end();
}

// ---------------------------------------------------------------------------------------------
// Note of dropped messages

uint64_t PslDropNote::drop(int64_t now_ms) {
  ++unreported_;
  if (last_line_ms_ && now_ms - *last_line_ms_ < PERIOD_MS) return 0;
  last_line_ms_ = now_ms;
  const uint64_t count = unreported_;
  unreported_ = 0;
  return count;
}

}  // namespace p2p
