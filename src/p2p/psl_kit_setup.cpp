// The PSL kit's set-up of connecting clients: LAN search answers and LAN sessions, the capability
// query, punch and knock, the relay, and listen and accept of the sessions they open.
#include "p2p/psl_api.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "p2p/psl_setup_steps.h"

namespace p2p {

namespace {

constexpr int kListenStepMs = 10;
constexpr int kPreKnocks = 2;
constexpr size_t kMaxSetups = PSL_PRE_SESSION_COUNT;  // clients being set up directly or by relay at once

}  // namespace

// ---------------------------------------------------------------------------------------------
// LAN set-up

void PslKit::on_lan_search(const PslPacket& packet, const Ipv4Address& from) {
  PslLanSearch search;
  const bool full_form = psl_decode_lan_search(packet.payload, search);
  const bool exists = full_form && table_->find_by_random_id(search.random_id) >= 0;
  const bool table_full = table_->is_full();
  const PslLanAction action = lan_.on_search(packet.payload, from, table_full, exists, clock_.monotonic_ms());
  if (action.kind == PslLanAction::Kind::connect) {
    open_lan_session(action.confirmed);
    return;
  }
  if (action.kind != PslLanAction::Kind::reply) return;
  PslHeader h;
  h.type = MSG_LAN_SEARCH_REPLY;
  h.direction = PSL_DIR_SEARCH_REPLY;
  if (table_full) h.direction_flags = PSL_DIRFLAG_TABLE_FULL;
  const std::vector<uint8_t> payload = psl_encode_search_reply(action.reply, action.old_form);
  const bool plain_search = !full_form || search.sub_type == PSL_SEARCH;
  const int copies = 1 + (plain_search ? static_cast<int>(random_() % (PSL_SEARCH_REPEAT_MAX + 1)) : 0);
  for (int i = 0; i < copies; ++i) send_packet(from, h, payload);
}

void PslKit::open_lan_session(const PslPreSession& client) {
  if (table_->find_by_random_id(client.random_id) >= 0) return;
  PslSessionSetup setup;
  setup.role = PslRole::device;
  setup.peer_uid = client.client_uid;
  setup.random_id = client.random_id;
  setup.has_random_id = true;
  setup.send_random_id = client.protocol_version >= PSL_PROTOCOL_VERSION;
  setup.short_id = psl_short_id(client.random_id);
  setup.path = PslSendPath{PslPathKind::lan, client.address};
  setup.local_address = local_address_towards(client.address);
  setup.remote_protocol_version = client.protocol_version;
  setup.remote_channel = client.channel;
  const int sid = table_->open_session(setup);
  if (sid < 0) return;
  base::logf("PSL: LAN session %d with %s at %s:%d\n", sid, client.client_uid, ipv4_text(client.address.ip),
             client.address.port);
}

void PslKit::on_capability_query(const PslPacket& packet, const Ipv4Address& from) {
  PslCapability query;
  if (!psl_decode_capability_query(packet.payload, query)) return;
  if (uid_.empty() || psl_uid_upper(query.uid) != uid_) return;
  PslCapability reply;
  reply.uid = uid_;
  reply.random_id = query.random_id;
  PslHeader h;
  h.type = MSG_CAPABILITY_REPLY;
  h.direction = PSL_DIR_DEVICE;
  send_packet(from, h, psl_encode_capability_reply(reply));
}

// ---------------------------------------------------------------------------------------------
// Direct set-up (punch and knock) and relay set-up

PslHeader PslKit::knock_header(uint16_t type, uint16_t short_id) const {
  PslHeader h;
  h.type = type;
  h.direction = PSL_DIR_KNOCK;
  h.session_id = short_id;
  if (table_->is_full()) h.direction_flags = PSL_DIRFLAG_TABLE_FULL;  // the busy flag
  return h;
}

void PslKit::send_pre_knocks(const Ipv4Address& to) {
  if (!pre_knock_) return;
  PslHeader h;
  h.type = MSG_PRE_KNOCK;
  h.direction = PSL_DIR_KNOCK;
  for (int i = 0; i < kPreKnocks; ++i) send_packet(to, h, {});
}

void PslKit::send_knock_reply(uint16_t type, const std::string& target_uid, const RandomId& id, uint32_t channel,
                              const Ipv4Address& to) {
  PslKnockReply reply;
  reply.target_uid = target_uid;
  reply.sender_uid = uid_;
  reply.random_id = id;
  reply.protocol_version = PSL_PROTOCOL_VERSION;
  reply.channel = channel;
  send_knock_message(to, type, psl_short_id(id), psl_encode_knock_reply(reply));
}

void PslKit::send_knock_message(const Ipv4Address& to, uint16_t type, uint16_t short_id,
                                std::span<const uint8_t> payload) {
  send_pre_knocks(to);
  send_packet(to, knock_header(type, short_id), payload);
}

PslKit::DirectSetup* PslKit::find_setup(uint16_t short_id) {
  for (auto& [id, setup] : setups_) {
    if (psl_short_id(id) == short_id) return &setup;
  }
  return nullptr;
}

void PslKit::end_setup(const RandomId& id) {
  auto it = setups_.find(id);
  if (it == setups_.end()) return;
  tasks_.remove(it->second.task_id);
  setups_.erase(it);
}

void PslKit::on_punch_to(const PslPacket& packet, const Ipv4Address& from, bool over_tcp) {
  PslPunchTo punch;
  if (!psl_decode_punch_to(packet.payload, punch)) return;
  if (uid_.empty() || psl_uid_upper(punch.target_uid) != uid_) return;
  // Only a server we log in to gets here (dispatch_other): else anyone could make the device knock an
  // address of their choosing.
  if (table_->is_recently_closed(punch.random_id) || table_->find_by_random_id(punch.random_id) >= 0) return;
  if (!setups_.count(punch.random_id) && setups_.size() >= kMaxSetups) return;
  const int64_t now = clock_.monotonic_ms();
  DirectSetup& setup = setups_[punch.random_id];
  setup.client_uid = punch.client_uid;
  setup.random_id = punch.random_id;
  setup.protocol_version = punch.protocol_version;
  setup.candidates = punch.candidates;
  setup.server = from;
  setup.over_tcp = over_tcp;
  if (!setup.punched) {  // knocking and the relay fall-back count from the first punch
    setup.punched = true;
    setup.start_ms = now;
  }
  if (setup.task_id == 0) {
    const RandomId id = punch.random_id;
    setup.task_id = tasks_.create(now, PSL_SETUP_STEP_MS, 0, [this, id] { setup_task(id); });
  }
  if (!over_tcp) {  // in TCP mode no UDP gets through: no port probe and no knocks, the relay at once
    // A login to a port offset from the server's, so that it sees how the NAT allocates ports.
    const uint32_t offset =
        static_cast<uint32_t>((clock_.wall_seconds() + static_cast<int64_t>(port_probe_start_)) % kPortProbeRange);
    send_login(Ipv4Address{from.ip, static_cast<uint16_t>(from.port + offset)}, false, PslRequest::port_probe);
  }
  setup_task(punch.random_id);  // the first knocks (or relay request) go out at once
}

// Every 50 ms: knocks for 3 s, then relay requests every 500 ms for 10 s, then the client is dropped.
// A set-up ordered over TCP skips the knocks and asks for the relay over TCP from the start.
void PslKit::setup_task(const RandomId& id) {
  auto it = setups_.find(id);
  if (it == setups_.end()) return;
  DirectSetup& setup = it->second;
  const int64_t now = clock_.monotonic_ms();
  switch (psl_device_setup_step({now, setup.start_ms, setup.last_relay_ms, setup.punched, setup.over_tcp})) {
    case PslSetupStep::give_up:
      base::logf("PSL: set-up of %s given up\n", setup.client_uid);
      end_setup(id);
      return;
    case PslSetupStep::knock: send_knocks(setup); return;
    case PslSetupStep::ask_relay:
      setup.last_relay_ms = now;
      ask_for_relay(setup);
      return;
    default: return;
  }
}

void PslKit::send_knocks(const DirectSetup& setup) {
  PslKnock knock;
  knock.target_uid = setup.client_uid;
  if (setup.protocol_version >= 10) knock.random_id = setup.random_id;
  knock.short_id = psl_short_id(setup.random_id);
  const std::vector<uint8_t> payload = psl_encode_knock(knock);
  for (const Ipv4Address& to : setup.candidates) {
    send_knock_message(to, MSG_P2P_KNOCK, psl_short_id(setup.random_id), payload);
  }
}

void PslKit::ask_for_relay(DirectSetup& setup) {
  setup.relay.asked(PslSource{setup.server, setup.over_tcp});
  PslHeader h;
  h.type = MSG_RLY_REQUEST;
  h.direction = PSL_DIR_DEVICE_RELAY;
  send_to_server(setup.server, setup.over_tcp, h,
                 psl_encode_relay_request(PslRelayRequest{uid_, setup.random_id, PSL_PROTOCOL_VERSION}));
}

// A client's connection request relayed by a P2P server: the client is recorded (a pre-session that waits
// for the punch) and the server hears that the device is ready through a knock reply.
void PslKit::on_connect_request(const PslPacket& packet, const Ipv4Address& from, bool over_tcp) {
  PslConnectRequest request;
  if (!psl_decode_connect_request(packet.payload, request)) return;
  if (uid_.empty() || psl_uid_upper(request.target_uid) != uid_) return;
  if (table_->is_recently_closed(request.random_id)) return;
  if (!setups_.count(request.random_id) && setups_.size() >= kMaxSetups) return;
  if (table_->find_by_random_id(request.random_id) < 0) {
    const int64_t now = clock_.monotonic_ms();
    DirectSetup& setup = setups_[request.random_id];
    if (setup.task_id == 0) {
      setup.client_uid = request.client_uid;
      setup.random_id = request.random_id;
      setup.protocol_version = request.protocol_version;
      setup.candidates = {request.client_address};
      setup.server = from;
      setup.over_tcp = over_tcp;
      setup.start_ms = now;
      const RandomId id = request.random_id;
      setup.task_id = tasks_.create(now, PSL_SETUP_STEP_MS, 0, [this, id] { setup_task(id); });
    }
  }
  PslKnockReply ready;
  ready.target_uid = request.client_uid;
  ready.sender_uid = uid_;
  ready.random_id = request.random_id;
  ready.protocol_version = PSL_PROTOCOL_VERSION;
  send_to_server(from, over_tcp, knock_header(MSG_P2P_KNOCK_R, psl_short_id(request.random_id)),
                 psl_encode_knock_reply(ready));
}

int PslKit::session_of_peer(const RandomId& id, const Ipv4Address& from) const {
  const int sid = table_->find_by_random_id(id);
  if (sid < 0) return -1;
  const std::optional<PslSendPath> path = table_->path_of(sid);
  return path && path->address == from ? sid : -1;
}

void PslKit::on_knock(const PslPacket& packet, const PslSource& from) {
  PslKnock knock;
  if (from.over_tcp || !psl_decode_knock(packet.payload, knock)) return;  // peers knock over UDP only
  if (uid_.empty() || psl_uid_upper(knock.target_uid) != uid_) return;
  const DirectSetup* setup = nullptr;
  if (knock.random_id) {
    if (auto it = setups_.find(*knock.random_id); it != setups_.end()) setup = &it->second;
  } else {
    setup = find_setup(static_cast<uint16_t>(knock.short_id));
  }
  if (setup) {
    send_knock_reply(MSG_P2P_KNOCK_R, setup->client_uid, setup->random_id, 0, from.address);
    return;
  }
  // The set-up is over: its peer may still be knocking because it missed our knock reply.
  PSL_Session_Info info;
  const int sid = knock.random_id ? session_of_peer(*knock.random_id, from.address) : -1;
  if (sid >= 0 && table_->PSL_Session_Check(sid, info) == 0) {
    send_knock_reply(MSG_P2P_KNOCK_R, info.peer_uid, *knock.random_id, 0, from.address);
    return;
  }
  note_dropped(packet.header.type, from, "no set-up of ours for that client");
}

int PslKit::open_setup_session(const std::string& client_uid, const RandomId& id, uint32_t version, uint32_t channel,
                               const PslSendPath& path, uint16_t relay_session_id) {
  PslSessionSetup setup;
  setup.role = PslRole::device;
  setup.peer_uid = client_uid;
  setup.random_id = id;
  setup.has_random_id = true;
  setup.send_random_id = version >= PSL_PROTOCOL_VERSION;
  setup.short_id = psl_short_id(id);
  setup.relay_session_id = relay_session_id;
  setup.path = path;
  setup.local_address = local_address_towards(path.address);
  setup.remote_protocol_version = version;
  setup.remote_channel = channel;
  return table_->open_session(setup);
}

void PslKit::on_knock_reply(const PslPacket& packet, const PslSource& from) {
  PslKnockReply reply;
  if (from.over_tcp || !psl_decode_knock_reply(packet.payload, reply)) return;  // peers answer over UDP only
  if (uid_.empty() || psl_uid_upper(reply.target_uid) != uid_) return;
  if (table_->is_recently_closed(reply.random_id)) return;  // a late packet of a closed session
  if (!setups_.count(reply.random_id)) {
    // No set-up of ours names this client: a stranger's knock reply opens nothing. Its own peer may
    // repeat it when our answer was lost, and gets the answer again.
    if (session_of_peer(reply.random_id, from.address) >= 0) {
      send_knock_reply(MSG_P2P_KNOCK_RR, reply.sender_uid, reply.random_id, reply.channel, from.address);
    } else {
      note_dropped(packet.header.type, from, "no set-up of ours for that client");
    }
    return;
  }
  if (table_->find_by_random_id(reply.random_id) < 0) {
    const PslPathKind kind = ipv4_is_private(from.address.ip) ? PslPathKind::lan : PslPathKind::p2p;
    const int sid = open_setup_session(reply.sender_uid, reply.random_id, reply.protocol_version, reply.channel,
                                       PslSendPath{kind, from.address}, 0);
    if (sid < 0) return;
    base::logf("PSL: %s session %d with %s at %s:%d\n", kind == PslPathKind::lan ? "LAN" : "P2P", sid, reply.sender_uid,
               ipv4_text(from.address.ip), from.address.port);
  }
  end_setup(reply.random_id);
  send_knock_reply(MSG_P2P_KNOCK_RR, reply.sender_uid, reply.random_id, reply.channel, from.address);
}

void PslKit::on_relay_reply(const PslPacket& packet, const PslSource& from) {
  PslRelayReply reply;
  if (!psl_decode_relay_reply(packet.payload, reply)) return;
  if (uid_.empty() || psl_uid_upper(reply.uid) != uid_) return;
  auto it = setups_.find(reply.random_id);
  if (it == setups_.end() || !it->second.relay.takes_reply(from)) {
    // A late answer to a request of a set-up that has its session already is no stranger's.
    if (table_->find_by_random_id(reply.random_id) < 0) {
      note_dropped(packet.header.type, from, "no relay request of ours went there");
    }
    return;
  }
  it->second.relay.named(reply.relay_address);
  base::logf("PSL: relay %s:%d session %d offered\n", ipv4_text(reply.relay_address.ip), reply.relay_address.port,
             reply.relay_session_id);
}

// Over UDP the session goes to the relay the message names; over TCP it stays on the connection the
// message came by (the TCP-relay path).
void PslKit::on_relay_established(const PslPacket& packet, const PslSource& from) {
  PslRelayEstablished message;
  if (!psl_decode_relay_established(packet.payload, message)) return;
  if (uid_.empty() || psl_uid_upper(message.device_uid) != uid_) return;
  if (table_->is_recently_closed(message.random_id)) return;
  auto it = setups_.find(message.random_id);
  if (it == setups_.end() || !it->second.relay.takes_established(from)) {
    if (table_->find_by_random_id(message.random_id) < 0) {
      note_dropped(packet.header.type, from, "not from a relay of a relay request of ours");
    }
    return;
  }
  if (table_->find_by_random_id(message.random_id) < 0) {
    const bool over_tcp = from.over_tcp;
    const Ipv4Address relay = !over_tcp && message.relay_address.ip != 0 ? message.relay_address : from.address;
    const PslPathKind kind = over_tcp ? PslPathKind::tcp_relay : PslPathKind::udp_relay;
    const int sid = open_setup_session(message.client_uid, message.random_id, message.protocol_version, message.channel,
                                       PslSendPath{kind, relay}, message.relay_session_id);
    if (sid < 0) return;
    base::logf("PSL: %s session %d with %s through %s:%d\n", over_tcp ? "TCP relay" : "relay", sid, message.client_uid,
               ipv4_text(relay.ip), relay.port);
  }
  end_setup(message.random_id);
}

// ---------------------------------------------------------------------------------------------
// Listen and accept

int PslKit::PSL_Listen(int timeout_ms) {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  if (listen_running_.exchange(true)) return PSL_ERROR_LISTEN_RUNNING;
  listen_exit_ = false;
  std::shared_ptr<PslSessionTable> table = sessions();
  int result = PSL_ERROR_TIME_OUT;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!initialized_) {
      result = PSL_ERROR_NOT_INITIALIZED;
      break;
    }
    {
      std::lock_guard lock(table->session_lock());
      if (banned_) {
        result = PSL_ERROR_BANNED;
        break;
      }
    }
    const int sid = table->take_new_session();
    if (sid >= 0) {
      result = sid;
      break;
    }
    if (table->is_full()) {
      result = PSL_ERROR_SESSION_TABLE_FULL;
      break;
    }
    if (listen_exit_.exchange(false)) {
      result = PSL_ERROR_LISTEN_EXIT;
      break;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (timeout_ms > 0 && waited.count() >= timeout_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kListenStepMs));
  }
  listen_running_ = false;
  return result;
}

int PslKit::PSL_Accept() {
  if (!initialized_) return PSL_ERROR_NOT_INITIALIZED;
  std::shared_ptr<PslSessionTable> table = sessions();
  {
    std::lock_guard lock(table->session_lock());
    if (banned_) return PSL_ERROR_BANNED;
  }
  const int sid = table->take_new_session();
  return sid >= 0 ? sid : PSL_ERROR_TIME_OUT;
}

void PslKit::PSL_Listen_Exit() {
  if (listen_running_) listen_exit_ = true;
}

}  // namespace p2p
