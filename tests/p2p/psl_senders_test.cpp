// Sender rules: server replies only from where the matching request went while it is outstanding,
// relay messages only for a relay request made, and a note of dropped messages that a flood cannot swell.
#include "p2p/psl_senders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace p2p {
namespace {

const PslSource kMaster{Ipv4Address{0x0A000001, 10240}};
const PslSource kServer{Ipv4Address{0x0A000002, 32100}};
const PslSource kProbe{Ipv4Address{0x0A000002, 32107}};  // the server's host, the port-probing port
const PslSource kTcpServer{Ipv4Address{0x0A000003, 32100}, true};
const PslSource kStranger{Ipv4Address{0xC6336401, 32100}};
const PslSource kRelay{Ipv4Address{0x0A000004, 32200}};

// The device queried kMaster, checked and logged in to kServer, logged in over TCP to kTcpServer and sent
// one port-probing login, all at time 0.
PslOutstandingRequests requests_at_zero() {
  PslOutstandingRequests r;
  r.sent(PslRequest::query, kMaster, 0);
  r.sent(PslRequest::hello, kServer, 0);
  r.sent(PslRequest::login, kServer, 0);
  r.sent(PslRequest::login, kTcpServer, 0);
  r.sent(PslRequest::port_probe, kProbe, 0);
  return r;
}

TEST(PslSenderRules, ServerMessagesAreTakenOnlyWhereTheirRequestIsOutstanding) {
  struct Case {
    const char* name;
    uint16_t type;
    PslSource from;
    int64_t now_ms;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"query reply from the master queried", MSG_QUERY_DEVICE_ACK, kMaster, 4000, true},
      {"older query reply from the master queried", MSG_QUERY_DEVICE_ACK_OLD1, kMaster, 0, true},
      {"query reply once the query is over", MSG_QUERY_DEVICE_ACK, kMaster, 5001, false},
      {"query reply from a stranger while the query runs", MSG_QUERY_DEVICE_ACK, kStranger, 100, false},
      {"query reply from the master's host, another port", MSG_QUERY_DEVICE_ACK_OLD2,
       PslSource{Ipv4Address{kMaster.address.ip, 10241}}, 100, false},
      {"query reply from a server not queried", MSG_QUERY_DEVICE_ACK, kServer, 100, false},
      {"hello reply from the server checked", MSG_HELLO_ACK_NAT1, kServer, 5000, true},
      {"hello reply from the master", MSG_HELLO_ACK, kMaster, 100, false},
      {"login reply from a server logged in to", MSG_DEV_LOGIN_ACK2, kServer, 60000, true},
      {"login reply a minute after the last login", MSG_DEV_LOGIN_ACK, kServer, 60001, false},
      {"banned login reply from a stranger", MSG_DEV_LOGIN_ACK2, kStranger, 100, false},
      {"login reply from the port probed", MSG_DEV_LOGIN_ACK2, kProbe, 5000, true},
      {"login reply from the port probed, later", MSG_DEV_LOGIN_ACK2, kProbe, 5001, false},
      {"login reply over the TCP connection logged in on", MSG_DEV_LOGIN_ACK2, kTcpServer, 100, true},
      {"login reply over UDP from the TCP server's address", MSG_DEV_LOGIN_ACK2, PslSource{kTcpServer.address}, 100,
       false},
      {"NAT check reply from a server logged in to", MSG_NAT_CHECK_ACK_B, kServer, 30000, true},
      {"NAT check reply from the master", MSG_NAT_CHECK_ACK_A, kMaster, 100, false},
      {"multi-login alarm from a server logged in to", MSG_ALARM_MULTI_LOGIN, kServer, 100, true},
      {"multi-login alarm from the port probed", MSG_ALARM_MULTI_LOGIN, kProbe, 100, false},
      {"multi-login clearing from a stranger", MSG_ALARM_MULTI_LOGIN_CLEAR, kStranger, 100, false},
      {"refusal from a stranger", MSG_P2P_SERVER_REFUSE, kStranger, 100, false},
      {"punch from a server logged in to", MSG_P2P_PUNCH_TO, kServer, 100, true},
      {"punch from the master", MSG_P2P_PUNCH_TO, kMaster, 100, false},
      {"connection request over the TCP connection", MSG_CONNECT_REQUEST, kTcpServer, 100, true},
      {"connection request from a stranger", MSG_CONNECT_REQUEST, kStranger, 100, false},
  };
  const PslOutstandingRequests requests = requests_at_zero();
  for (const Case& c : cases) {
    const PslRequestSet answers = psl_requests_answered_by(c.type);
    ASSERT_NE(answers, 0) << c.name;
    EXPECT_EQ(requests.answers(answers, c.from, c.now_ms), c.taken) << c.name;
  }
  // Peers' set-up messages, relay messages and session traffic have rules of their own.
  for (uint16_t type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR, MSG_RLY_REQUEST_R2, MSG_RLY_ESTABLISHED,
                        MSG_LAN_SEARCH, MSG_CAPABILITY_QUERY, MSG_P2P_PACKET_C2D, MSG_RLY_PACKET_RCV_B}) {
    EXPECT_EQ(psl_requests_answered_by(type), 0) << type;
  }
}

TEST(PslSenderRules, EachRequestRenewsItsOwnTimeAndExpiredOnesAreForgotten) {
  PslOutstandingRequests r;
  r.sent(PslRequest::login, kServer, 0);
  r.sent(PslRequest::login, kServer, 25000);  // the next login of the period
  const PslRequestSet login = psl_request_bit(PslRequest::login);
  EXPECT_TRUE(r.answers(login, kServer, 85000));
  EXPECT_FALSE(r.answers(login, kServer, 85001));
  // A query does not make a login outstanding at the same place.
  r.sent(PslRequest::query, kMaster, 0);
  EXPECT_FALSE(r.answers(login, kMaster, 0));
  // Sending drops what is over, so logins to ever new ports cannot grow the record.
  for (int i = 0; i < 1000; ++i) {
    r.sent(PslRequest::port_probe, PslSource{Ipv4Address{kServer.address.ip, static_cast<uint16_t>(40000 + i)}},
           int64_t{i} * 10000);
  }
  EXPECT_LE(r.size(), 2u);
}

TEST(PslSenderRules, RelayMessagesOnlyAfterTheRelayRequestFromTheServerAskedOrTheRelaysItNamed) {
  struct Step {
    const char* name;
    enum { ask, relay_named, reply, established } what;
    PslSource at;
    bool taken;  // reply and established
  };
  const std::vector<Step> steps = {
      {"relay reply before any request", Step::reply, kServer, false},
      {"relay established before any request", Step::established, kServer, false},
      {"", Step::ask, kServer, false},
      {"relay reply from the server asked", Step::reply, kServer, true},
      {"relay reply from a stranger", Step::reply, kStranger, false},
      {"relay established from a relay not yet named", Step::established, kRelay, false},
      {"", Step::relay_named, kRelay, false},
      {"relay established from the relay named", Step::established, kRelay, true},
      {"relay established from the server asked", Step::established, kServer, true},
      {"relay established from a stranger", Step::established, kStranger, false},
      {"relay established over TCP from the address asked over UDP", Step::established,
       PslSource{kServer.address, true}, false},
      {"", Step::ask, kTcpServer, false},
      {"relay established over the TCP connection asked", Step::established, kTcpServer, true},
      {"relay named by the former server", Step::established, kRelay, false},
  };
  PslRelayTrust trust;
  for (const Step& s : steps) {
    switch (s.what) {
      case Step::ask: trust.asked(s.at); break;
      case Step::relay_named: trust.named(s.at.address); break;
      case Step::reply: EXPECT_EQ(trust.takes_reply(s.at), s.taken) << s.name; break;
      case Step::established: EXPECT_EQ(trust.takes_established(s.at), s.taken) << s.name; break;
    }
  }
}

TEST(PslSenderRules, DropNoteWritesAtMostOneLineEveryTenSecondsWithTheCount) {
  PslDropNote note;
  EXPECT_EQ(note.drop(0), 1u);  // the first drop is noted at once
  uint64_t noted = 0;
  for (int64_t t = 1; t < PslDropNote::PERIOD_MS; t += 10) noted += note.drop(t);
  EXPECT_EQ(noted, 0u);                                 // a flood stays quiet
  EXPECT_EQ(note.drop(PslDropNote::PERIOD_MS), 1001u);  // ... and is counted in the next line
  EXPECT_EQ(note.drop(PslDropNote::PERIOD_MS + 1), 0u);
}

}  // namespace
}  // namespace p2p
