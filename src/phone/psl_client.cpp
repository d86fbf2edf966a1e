// The PSL client role (see psl_client.h).
#include "phone/psl_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "p2p/psl_setup_steps.h"

namespace p2p {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Each LAN search and pre-session request is resent at most every 200 ms until it is answered or
// the deadline passes.
constexpr int kConnectStepMs = 200;
// The confirmation is sent three times back to back; nothing waits for an answer to it.
constexpr int kConfirmCopies = 3;
// The master query is repeated every 500 ms and gives up after 5 s even when the caller allows
// longer.
constexpr int kQueryPeriodMs = 500;
constexpr int kQueryLimitMs = 5000;

// Negative once the deadline has passed; callers treat zero or less as expired.
int ms_until(const SteadyClock::time_point& deadline) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count());
}

int64_t ms_since(const SteadyClock::time_point& start) {
  return static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// A dotted address as a host-order IPv4 address; 0 when it is none.
uint32_t ip_of(const std::string& text) {
  in_addr a{};
  // Anything inet_pton cannot parse as dotted IPv4 yields 0.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// The header of a client's LAN search messages.
PslHeader lan_search_header() {
  PslHeader h;
  h.type = MSG_LAN_SEARCH;
  h.direction = PSL_DIR_CLIENT;
  return h;
}

}  // namespace

PslClient::PslClient(PslKit& kit, PslClientConfig config)
    : kit_(kit), config_(std::move(config)), random_(std::random_device{}()) {
  // From here the kit hands incoming packets to take_packet. The destructor removes the hook
  // through kit_, so the kit must outlive this client.
  kit_.set_packet_hook(this);
}

PslClient::~PslClient() { kit_.set_packet_hook(nullptr); }

RandomId PslClient::new_random_id() {
  RandomId id{};
  // Each byte is the low eight bits of one generator output.
  for (uint8_t& b : id) b = static_cast<uint8_t>(random_());
  return id;
}

// True means the packet is consumed. Search replies always are; everything else is looked at only
// while a service set-up is running.
bool PslClient::take_packet(const PslPacket& packet, const PslSource& from) {
  if (packet.header.type == MSG_LAN_SEARCH_REPLY) return take_search_reply(packet, from.address);
  return setup_ && setup_takes(packet, from);
}

bool PslClient::take_query_reply(const PslQueryReply& reply) {
  // A reply counts only while a query for that same upper-cased UID is open and it lists at least
  // one server. Filling queried_servers_ is what ends the wait in query_device_servers.
  if (query_uid_.empty() || psl_uid_upper(reply.uid) != query_uid_ || !reply.has_servers || reply.servers.empty()) {
    return false;
  }
  queried_servers_ = reply.servers;  // where the device logs in
  return true;
}

// ---------------------------------------------------------------------------------------------
// LAN

// A device's answer to our search: kept when it is the device we look for. A search reply is never for
// the kit itself, so it is taken either way.
bool PslClient::take_search_reply(const PslPacket& packet, const Ipv4Address& from) {
  PslSearchReply reply;
  // A malformed reply, or one for another UID, is still consumed, just not kept.
  if (!psl_decode_search_reply(packet.payload, reply)) return true;
  if (wanted_uid_.empty() || psl_uid_upper(reply.uid) != wanted_uid_) return true;
  search_reply_ = reply;
  search_reply_from_ = from;
  return true;
}

// Runs the search, the pre-session request and the session opening against one deadline; a
// negative timeout becomes 0, so the search times out at once. finish clears wanted_uid_ under the
// lock, so replies arriving afterwards are no longer kept.
int PslClient::PSL_Connect_LAN(const std::string& uid, int timeout_ms) {
  if (!kit_.initialized()) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = kit_.sessions();
  PslLanSearch search;
  {
    std::lock_guard lock(table->session_lock());
    search.random_id = new_random_id();
    wanted_uid_ = psl_uid_upper(uid);
    search_reply_.reset();
  }
  search.client_uid = config_.client_uid;
  search.target_uid = psl_uid_upper(uid);
  search.protocol_version = PSL_PROTOCOL_VERSION;
  search.channel = 0;
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(0, timeout_ms));
  auto finish = [&](int code) {
    std::lock_guard lock(table->session_lock());
    wanted_uid_.clear();
    search_reply_.reset();
    return code;
  };
  Ipv4Address device;
  if (!find_on_lan(search, deadline, device)) return finish(PSL_ERROR_TIME_OUT);
  uint32_t status = 0;
  if (!ask_pre_session(search, device, deadline, status)) return finish(PSL_ERROR_TIME_OUT);
  // Any status other than accepted is reported as PSL_ERROR_SESSION_TABLE_FULL.
  if (status != PSL_CONNECT_ACCEPTED) return finish(PSL_ERROR_SESSION_TABLE_FULL);
  return finish(open_lan_session(search, device));
}

// A plain search, answered from the device's UDP socket.
bool PslClient::find_on_lan(PslLanSearch& search, const SteadyClock::time_point& deadline, Ipv4Address& device) {
  // Searches go to the configured address, each wait capped by the time left. With 450 ms left,
  // the search is sent at 0, 200 and 400 ms, and the last wait lasts 50 ms.
  const Ipv4Address search_to{ip_of(config_.lan_search_to), config_.lan_search_to_port};
  search.sub_type = PSL_SEARCH;
  for (;;) {
    if (ms_until(deadline) <= 0) return false;
    kit_.send_packet(search_to, lan_search_header(), psl_encode_lan_search(search));
    if (kit_.wait_until([this] { return search_reply_.has_value(); }, std::min(kConnectStepMs, ms_until(deadline)))) {
      break;
    }
  }
  std::lock_guard lock(kit_.sessions()->session_lock());
  device = search_reply_from_;
  // Cleared so ask_pre_session starts waiting with no reply in hand.
  search_reply_.reset();
  return true;
}

// Asks for a pre-session until the device accepts or refuses.
bool PslClient::ask_pre_session(PslLanSearch& search, const Ipv4Address& device,
                                const SteadyClock::time_point& deadline, uint32_t& status) {
  search.sub_type = PSL_CONNECT_REQUEST;
  auto answered = [&] {
    // A reply with another random ID, or a plain search answer, is discarded so the next wait
    // starts empty. Any other status ends the loop and is handed back for PSL_Connect_LAN to
    // judge.
    if (!search_reply_ || search_reply_->random_id != search.random_id || search_reply_->status == PSL_SEARCH_ANSWER) {
      search_reply_.reset();
      return false;
    }
    status = search_reply_->status;
    return true;
  };
  for (;;) {
    if (ms_until(deadline) <= 0) return false;
    // The request goes to the device address the search found, not to the configured search
    // address.
    kit_.send_packet(device, lan_search_header(), psl_encode_lan_search(search));
    if (kit_.wait_until(answered, std::min(kConnectStepMs, ms_until(deadline)))) return true;
  }
}

// Opens the client's side of the session and confirms it. The SID or a negative error.
int PslClient::open_lan_session(PslLanSearch& search, const Ipv4Address& device) {
  std::shared_ptr<PslSessionTable> table = kit_.sessions();
  PslSessionSetup setup;
  setup.role = PslRole::client;
  setup.peer_uid = search.target_uid;
  setup.random_id = search.random_id;
  setup.has_random_id = true;
  setup.send_random_id = true;
  setup.short_id = psl_short_id(search.random_id);
  setup.path = PslSendPath{PslPathKind::lan, device};
  setup.local_address = kit_.local_address_towards(device);
  setup.remote_protocol_version = PSL_PROTOCOL_VERSION;  // a device that answers with the 184-byte reply
  const int sid = table->open_session(setup);
  // A refused session returns its error before any confirm goes out; the confirm is sent only once
  // the local session exists.
  if (sid < 0) return sid;
  search.sub_type = PSL_CONNECT_CONFIRM;
  for (int i = 0; i < kConfirmCopies; ++i) kit_.send_packet(device, lan_search_header(), psl_encode_lan_search(search));
  table->mark_handed_out(sid);  // the caller has it: not for a PSL_Listen of this kit
  return sid;
}

// ---------------------------------------------------------------------------------------------
// Through the service

// Messages for the set-up in progress, matched by its random ID. The server's answers count only from the
// device's servers the client asked, the relay's only after the client asked for the relay
// (PslRelayTrust).
bool PslClient::setup_takes(const PslPacket& packet, const PslSource& source) {
  // Only called while setup_ holds a set-up, which take_packet checks. Returning false leaves a
  // packet, such as one with another random ID, to the kit; true consumes it even when it is
  // dropped and noted.
  ServiceSetup& c = *setup_;
  const Ipv4Address& from = source.address;
  const bool from_asked_server = std::find(c.servers.begin(), c.servers.end(), from) != c.servers.end();
  switch (packet.header.type) {
    case MSG_P2P_REQUEST_ACK: {
      PslRequestAck ack;
      if (!psl_decode_request_ack(packet.payload, ack) || ack.random_id != c.random_id) return false;
      if (from_asked_server) {
        // An ack from an asked server only updates the offline flag; a later punch clears it
        // again.
        c.offline = ack.status == PSL_REQUEST_DEVICE_OFFLINE;
      } else {
        kit_.note_dropped(packet.header.type, source, "no request of ours went there");
      }
      return true;
    }
    case MSG_P2P_PUNCH_TO: {
      PslPunchTo punch;
      if (!psl_decode_punch_to(packet.payload, punch) || punch.random_id != c.random_id) return false;
      if (!from_asked_server) {
        kit_.note_dropped(packet.header.type, source, "no request of ours went there");
        return true;
      }
      // The punch supplies the candidate addresses that send_knocks uses and the server that
      // ask_for_relay later asks.
      c.punched = true;
      c.offline = false;
      c.candidates = punch.candidates;
      c.device_version = punch.protocol_version;
      c.server = from;
      return true;
    }
    case MSG_P2P_KNOCK: {  // the device opens its NAT towards us: tell it we are here
      PslKnock knock;
      if (!psl_decode_knock(packet.payload, knock)) return false;
      // A knock carrying the full random ID must match it; otherwise the 16-bit short ID derived
      // from ours is compared.
      const bool ours = knock.random_id ? *knock.random_id == c.random_id
                                        : static_cast<uint16_t>(knock.short_id) == psl_short_id(c.random_id);
      if (!ours) return false;
      send_knock_reply(from);
      return true;
    }
    case MSG_P2P_KNOCK_R:
    case MSG_P2P_KNOCK_RR: {
      PslKnockReply reply;
      if (!psl_decode_knock_reply(packet.payload, reply) || reply.random_id != c.random_id) return false;
      if (packet.header.type == MSG_P2P_KNOCK_R) {
        send_knock_reply(from);  // the device answered our knock; its knock reply back opens the session
      } else if (c.sid < 0) {
        const PslPathKind kind = ipv4_is_private(from.ip) ? PslPathKind::lan : PslPathKind::p2p;
        open_setup_session(PslSendPath{kind, from}, reply.protocol_version, 0);
      }
      return true;
    }
    case MSG_RLY_REQUEST_R2: {  // the relay is being prepared; its established message follows
      PslRelayReply reply;
      if (!psl_decode_relay_reply(packet.payload, reply) || reply.random_id != c.random_id) return false;
      // The relay is named only when c.relay accepts this source as answering a request of ours.
      if (c.relay.takes_reply(source)) {
        c.relay.named(reply.relay_address);
      } else {
        kit_.note_dropped(packet.header.type, source, "no relay request of ours went there");
      }
      return true;
    }
    case MSG_RLY_ESTABLISHED: {
      PslRelayEstablished message;
      if (!psl_decode_relay_established(packet.payload, message) || message.random_id != c.random_id) return false;
      if (!c.relay.takes_established(source)) {
        kit_.note_dropped(packet.header.type, source, "not from a relay of a relay request of ours");
        return true;
      }
      if (c.sid < 0) {
        // When the message carries relay IP 0, the sender's address is used as the relay.
        const Ipv4Address relay = message.relay_address.ip != 0 ? message.relay_address : from;
        open_setup_session(PslSendPath{PslPathKind::udp_relay, relay}, message.protocol_version,
                           message.relay_session_id);
      }
      return true;
    }
    default: return false;
  }
}

void PslClient::send_knock_reply(const Ipv4Address& to) {
  const ServiceSetup& c = *setup_;
  PslKnockReply reply;
  reply.target_uid = c.device_uid;
  reply.sender_uid = config_.client_uid;
  reply.random_id = c.random_id;
  reply.protocol_version = PSL_PROTOCOL_VERSION;
  reply.channel = 0;
  kit_.send_knock_message(to, MSG_P2P_KNOCK_R, psl_short_id(c.random_id), psl_encode_knock_reply(reply));
}

void PslClient::open_setup_session(const PslSendPath& path, uint32_t version, uint16_t relay_session_id) {
  ServiceSetup& c = *setup_;
  PslSessionSetup setup;
  setup.role = PslRole::client;
  setup.peer_uid = c.device_uid;
  setup.random_id = c.random_id;
  setup.has_random_id = true;
  setup.send_random_id = true;
  setup.short_id = psl_short_id(c.random_id);
  setup.relay_session_id = relay_session_id;
  setup.path = path;
  setup.local_address = kit_.local_address_towards(path.address);
  // A zero version falls back to the one learnt from the punch.
  setup.remote_protocol_version = version != 0 ? version : c.device_version;
  std::shared_ptr<PslSessionTable> table = kit_.sessions();
  const int sid = table->open_session(setup);
  // A refused session is dropped silently; c.sid stays negative, so the set-up loop keeps going
  // until its deadline.
  if (sid < 0) return;
  table->mark_handed_out(sid);
  // Setting c.sid ends PSL_Connect_Service's loop and stops later KNOCK_RR or established messages
  // from opening a second session.
  c.sid = sid;
  const char* kind = path.kind == PslPathKind::udp_relay ? "relay" : path.kind == PslPathKind::lan ? "LAN" : "P2P";
  base::logf("PSL: %s session %d with %s at %s:%d\n", kind, sid, c.device_uid, ipv4_text(path.address.ip),
             path.address.port);
}

void PslClient::send_knocks() {
  const ServiceSetup& c = *setup_;
  PslKnock knock;
  knock.target_uid = c.device_uid;
  knock.random_id = c.random_id;
  knock.short_id = psl_short_id(c.random_id);
  const std::vector<uint8_t> payload = psl_encode_knock(knock);
  // One knock per candidate address, all sharing one encoded payload.
  for (const Ipv4Address& to : c.candidates) {
    kit_.send_knock_message(to, MSG_P2P_KNOCK, psl_short_id(c.random_id), payload);
  }
}

void PslClient::send_connect_requests() {
  const ServiceSetup& c = *setup_;
  PslConnectRequest request;
  request.target_uid = c.device_uid;
  request.client_uid = config_.client_uid;
  request.random_id = c.random_id;
  request.protocol_version = PSL_PROTOCOL_VERSION;
  for (const Ipv4Address& server : c.servers) {
    // The client address is worked out per server, since the local address can differ with the
    // route to each.
    request.client_address = kit_.local_address_towards(server);
    PslHeader h;
    h.type = MSG_P2P_REQUEST;
    h.direction = PSL_DIR_CLIENT;
    kit_.send_packet(server, h, psl_encode_connect_request(request));
  }
}

void PslClient::ask_for_relay() {
  ServiceSetup& c = *setup_;
  // The request is recorded in c.relay before it is sent; setup_takes accepts relay answers only
  // through that record.
  c.relay.asked(PslSource{c.server});
  PslHeader h;
  h.type = MSG_RLY_REQUEST_CLIENT;
  h.direction = PSL_DIR_CLIENT_RELAY;
  kit_.send_packet(c.server, h,
                   psl_encode_relay_request(PslRelayRequest{c.device_uid, c.random_id, PSL_PROTOCOL_VERSION}));
}

// Asks the masters where the device logs in (without the session lock). 0 with its servers, or an error.
int PslClient::query_device_servers(const std::string& device_uid, int timeout_ms, std::vector<Ipv4Address>& servers) {
  std::vector<Ipv4Address> masters;
  // A resolve failure returns before query_uid_ is set. On a timeout query_uid_ stays set, and
  // PSL_Connect_Service's finish clears it.
  if (kit_.resolve_masters(masters) != 0) return PSL_ERROR_RESOLVE_FAILED;
  std::shared_ptr<PslSessionTable> table = kit_.sessions();
  {
    std::lock_guard lock(table->session_lock());
    query_uid_ = device_uid;
    queried_servers_.clear();
  }
  const auto start = SteadyClock::now();
  for (;;) {
    if (!kit_.running()) return PSL_ERROR_NOT_INITIALIZED;
    // Stops at the shorter of the timeout and 5 s. A 3000 ms timeout ends at 3 s with
    // PSL_ERROR_TIME_OUT; an 8000 ms timeout ends at 5 s with PSL_ERROR_NO_QUERY_ANSWER.
    if (ms_since(start) >= std::min(timeout_ms, kQueryLimitMs)) {
      return ms_since(start) >= timeout_ms ? PSL_ERROR_TIME_OUT : PSL_ERROR_NO_QUERY_ANSWER;
    }
    {
      std::lock_guard lock(table->session_lock());
      // Each round goes to every master.
      for (const Ipv4Address& m : masters) kit_.send_query(m, device_uid);
    }
    if (kit_.wait_until([&] { return !queried_servers_.empty(); }, kQueryPeriodMs)) break;
  }
  std::lock_guard lock(table->session_lock());
  servers = queried_servers_;
  query_uid_.clear();
  return 0;
}

int PslClient::PSL_Connect_Service(const std::string& uid, int timeout_ms) {
  if (!kit_.initialized()) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = kit_.sessions();
  const std::string device_uid = psl_uid_upper(uid);
  const auto start = SteadyClock::now();
  auto finish = [&](int code) {
    std::lock_guard lock(table->session_lock());
    setup_.reset();
    query_uid_.clear();
    return code;
  };

  // 1. Where does the device log in? Its servers, from the masters.
  std::vector<Ipv4Address> servers;
  if (const int rc = query_device_servers(device_uid, timeout_ms, servers); rc != 0) {
    // A resolve failure has set no query or set-up state, so it is returned without finish.
    return rc == PSL_ERROR_RESOLVE_FAILED ? rc : finish(rc);
  }
  {
    std::lock_guard lock(table->session_lock());
    ServiceSetup setup;
    setup.device_uid = device_uid;
    setup.servers = servers;
    setup.random_id = new_random_id();
    // From here take_packet routes set-up messages to setup_takes.
    setup_ = setup;
  }

  // 2. Ask the servers for the device until a punch comes; knock the device's addresses for 3 s; then
  //    ask for the relay. Every 50 ms until a session opens or the time is over.
  PslClientSetupTimes times;
  for (;;) {
    {
      std::lock_guard lock(table->session_lock());
      ServiceSetup& c = *setup_;
      // The session check comes before the clock check, so a session opened just before the
      // deadline is still returned.
      if (c.sid >= 0) return finish(c.sid);
      if (!kit_.running()) return finish(PSL_ERROR_NOT_INITIALIZED);
      times.now_ms = ms_since(start);
      if (times.now_ms >= timeout_ms) return finish(PSL_ERROR_TIME_OUT);
      // punched_ms keeps the time of the first punch, for psl_client_setup_step to measure from.
      if (c.punched && times.punched_ms < 0) times.punched_ms = times.now_ms;
      switch (psl_client_setup_step(times)) {
        case PslSetupStep::request:
          // Requests and relay asks set last_sent_ms; knocks do not.
          times.last_sent_ms = times.now_ms;
          send_connect_requests();
          break;
        case PslSetupStep::knock: send_knocks(); break;
        case PslSetupStep::ask_relay:
          times.last_sent_ms = times.now_ms;
          ask_for_relay();
          break;
        default: break;
      }
    }
    // The wait ends early once a session opens, otherwise after PSL_SETUP_STEP_MS; the session
    // lock is not held during it.
    kit_.wait_until([this] { return setup_->sid >= 0; }, PSL_SETUP_STEP_MS);
  }
}

int PslClient::PSL_Connect(const std::string& uid, int timeout_ms, const PslConnectOptions& options) {
  const auto start = SteadyClock::now();
  int result = PSL_ERROR_TIME_OUT;
  if (options.try_lan) {
    // With both paths allowed, LAN gets at most lan_timeout_ms and the service the rest. A 10000
    // ms total with 2000 ms for LAN leaves about 8000 ms for the service after a LAN timeout.
    const int lan_ms = options.try_service ? std::min(options.lan_timeout_ms, timeout_ms) : timeout_ms;
    result = PSL_Connect_LAN(uid, lan_ms);
    // Any LAN error other than not-initialised falls through to the service.
    if (result >= 0 || result == PSL_ERROR_NOT_INITIALIZED) return result;
  }
  // With neither path chosen the result stays PSL_ERROR_TIME_OUT.
  if (!options.try_service) return result;
  return PSL_Connect_Service(uid, std::max<int>(0, timeout_ms - static_cast<int>(ms_since(start))));
}

}  // namespace p2p
