// PSL sender rules: which addresses the kit takes server replies, relay messages and set-up orders from
// (where the matching request went, while it is outstanding). Pure: addresses and clock readings in, decisions out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "p2p/psl_packet.h"

namespace p2p {

// The requests a server message can answer.
enum class PslRequest : uint8_t {
  query,       // device query to a master (0x1007)
  hello,       // server check (0x8003)
  login,       // login to one of the device's P2P servers (0x0105)
  port_probe,  // the login to a server port offset from the usual one, sent on a punch
};

// A set of PslRequest values.
using PslRequestSet = uint8_t;
constexpr PslRequestSet psl_request_bit(PslRequest request) {
  return static_cast<PslRequestSet>(1u << static_cast<unsigned>(request));
}

// How long a request stays outstanding where it went, counted from the last one sent there.
int psl_outstanding_ms(PslRequest request);

// The requests a server message of `type` may answer: it is taken only from where one of them is
// outstanding. 0 for messages that are no server replies (peers' set-up messages, session traffic, LAN
// search): other rules decide those.
PslRequestSet psl_requests_answered_by(uint16_t type);

// The requests the kit has sent, by destination, until they are over.
class PslOutstandingRequests {
 public:
  // A request went to `to` at now_ms: it is outstanding there for psl_outstanding_ms(request) from now.
  void sent(PslRequest request, const PslSource& to, int64_t now_ms);
  // True when one of `requests` is outstanding at `from`.
  bool answers(PslRequestSet requests, const PslSource& from, int64_t now_ms) const;
  void clear() { until_ms_.clear(); }
  size_t size() const { return until_ms_.size(); }

 private:
  using Key = std::tuple<PslRequest, uint32_t, uint16_t, bool>;
  static Key key(PslRequest request, const PslSource& at) {
    return {request, at.address.ip, at.address.port, at.over_tcp};
  }
  void drop_expired(int64_t now_ms);

  std::map<Key, int64_t> until_ms_;
};

// Where the relay messages of one set-up may come from. Nothing is taken before the kit has asked for the
// relay; then the relay reply (MSG_RLY_REQUEST_R2) only from the server asked, and the relay-established
// message (0x0303) from that server or from a relay the server named in its replies.
class PslRelayTrust {
 public:
  static constexpr size_t MAX_RELAYS = 4;  // relays kept per set-up; a later one replaces the oldest

  // A relay request went to `server`.
  void asked(const PslSource& server);
  bool has_asked() const { return server_.has_value(); }
  bool takes_reply(const PslSource& from) const;
  // The server's relay reply named this relay (a zero address names none).
  void named(const Ipv4Address& relay);
  bool takes_established(const PslSource& from) const;

 private:
  std::optional<PslSource> server_;
  std::vector<Ipv4Address> relays_;
};

// Keeps the note of dropped messages short, so that a flood does not fill the log: at most one line every
// 10 seconds, saying how many were dropped since the previous line.
class PslDropNote {
 public:
  static constexpr int PERIOD_MS = 10000;
  // Counts one dropped message. When a line is due, the number dropped since the last line (this one
  // included); otherwise 0.
  uint64_t drop(int64_t now_ms);

 private:
  uint64_t unreported_ = 0;
  std::optional<int64_t> last_line_ms_;
};

}  // namespace p2p
