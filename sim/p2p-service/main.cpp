// P2P service simulator: the master (device queries), a P2P server (logins over UDP or TCP, hellos, punch
// brokering, the multi-login alarm and its clearing) and a relay server (pairs a device and a client and
// forwards between them, the device's end over UDP or over its TCP connection).
// Usage and control lines: sim/p2p-service/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "p2p/psl_packet.h"

using namespace p2p;

namespace {

constexpr int kMultiLoginWindowMs = 60'000;  // a second device within this time of the first raises the alarm
constexpr int kDuplicateGoneMs = 60'000;     // a second device not heard of this long has gone: alarm cleared
constexpr int kRelayIdleMs = 120'000;        // a relay pair silent this long is dropped

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sockaddr_in to_sockaddr(const Ipv4Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

uint32_t parse_ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

uint16_t local_port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

int bind_socket(int type, uint32_t ip, uint16_t port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in sa = to_sockaddr(Ipv4Address{ip, port});
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || (type == SOCK_STREAM && listen(fd, 8) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Options {
  std::string bind = "127.0.0.1";
  uint16_t master_port = PSL_MASTER_PORT;
  uint16_t server_port = 32100;
  uint16_t relay_port = 32200;
  PslVpg vpg{1, 2, 3};
  bool silent = false;        // master and P2P server answer nothing
  bool master_udp = true;     // the master answers over UDP (TCP always)
  bool block_direct = false;  // punches name no reachable address: only the relay gets through
  bool device_udp = true;     // the P2P server takes device messages (hello, login, set-up) over UDP
  int duplicate_gone_ms = kDuplicateGoneMs;
  bool quiet = false;  // no log of every message
};

// Where a device or client is reached: a UDP address, or a TCP connection (tcp_fd) to the P2P server.
struct Peer {
  Ipv4Address address;
  int tcp_fd = -1;
};

// One device's logins.
struct Login {
  Peer peer;  // where its logins come from
  Ipv4Address local_address;
  uint16_t instance_id = 0;
  int64_t last_login_ms = 0;
};

// A UID on the P2P server: the device that logged in first and, while the multi-login alarm is raised,
// the other device that logs in with the same UID.
struct Device {
  Login owner;
  std::optional<Login> duplicate;
};

// A TCP connection to the master (bare PSL packets) or to the P2P server (length-prefixed records).
struct TcpConnection {
  bool records = false;
  Ipv4Address peer;
  std::vector<uint8_t> pending;  // master connections
  PslTcpReader reader;           // P2P server connections
};

// A client's request waiting for the device's knock reply, and the relay pair that may follow.
struct Connection {
  std::string device_uid;
  std::string client_uid;
  RandomId random_id{};
  uint32_t client_version = 0;
  Ipv4Address client_address;  // where the client's requests come from
  Ipv4Address client_local;    // the client's own idea of its address
  Peer device_relay_end;       // relay: where the device's packets come from (UDP or its TCP connection)
  Peer client_relay_end;       // relay: where the client's packets come from
  bool device_wants_relay = false;
  bool client_wants_relay = false;
  uint16_t relay_session_id = 0;
  int64_t last_ms = 0;
};

class Service {
 public:
  explicit Service(Options options) : options_(std::move(options)) {}

  bool open() {
    const uint32_t ip = parse_ip(options_.bind);
    advertised_ip_ = ip != 0 ? ip : parse_ip("127.0.0.1");
    master_udp_ = bind_socket(SOCK_DGRAM, ip, options_.master_port);
    if (master_udp_ < 0) return false;
    master_tcp_ = bind_socket(SOCK_STREAM, ip, local_port_of(master_udp_));
    server_ = bind_socket(SOCK_DGRAM, ip, options_.server_port);
    if (server_ >= 0) server_tcp_ = bind_socket(SOCK_STREAM, ip, local_port_of(server_));
    relay_ = bind_socket(SOCK_DGRAM, ip, options_.relay_port);
    sink_ = bind_socket(SOCK_DGRAM, ip, 0);
    return master_tcp_ >= 0 && server_ >= 0 && server_tcp_ >= 0 && relay_ >= 0 && sink_ >= 0;
  }

  void print_ready() const {
    std::printf("READY master=%d server=%d relay=%d\n", local_port_of(master_udp_), local_port_of(server_),
                local_port_of(relay_));
    std::fflush(stdout);
  }

  int run() {
    bool stdin_open = true;
    std::vector<uint8_t> buffer(4096);
    for (;;) {
      std::vector<pollfd> fds = {{master_udp_, POLLIN, 0}, {master_tcp_, POLLIN, 0}, {server_, POLLIN, 0},
                                 {server_tcp_, POLLIN, 0}, {relay_, POLLIN, 0},      {sink_, POLLIN, 0}};
      if (stdin_open) fds.push_back({STDIN_FILENO, POLLIN, 0});
      for (const auto& [fd, bytes] : tcp_) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 1000) < 0) continue;
      for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (p.fd == STDIN_FILENO) {
          if (!read_control()) {
            stdin_open = false;
            if (quit_) return 0;
          }
        } else if (p.fd == master_tcp_ || p.fd == server_tcp_) {
          // TCP connections: the master answers queries on them; a device in TCP mode logs in on a
          // server connection and keeps it for its set-up and relay traffic.
          sockaddr_in sa{};
          socklen_t len = sizeof sa;
          const int conn = accept4(p.fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
          if (conn >= 0) {
            TcpConnection& c = tcp_[conn];
            c.records = p.fd == server_tcp_;
            c.peer = Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
          }
        } else if (tcp_.count(p.fd)) {
          read_tcp(p.fd);
        } else {
          sockaddr_in sa{};
          socklen_t len = sizeof sa;
          const ssize_t n = recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
          if (n <= 0) continue;
          const Ipv4Address from{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
          PslPacket packet;
          if (!psl_parse_packet(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), packet)) continue;
          if (p.fd == master_udp_ && options_.master_udp) on_master(packet, from, -1);
          if (p.fd == server_) on_server(packet, Peer{from, -1});
          if (p.fd == relay_) on_relay(packet, Peer{from, -1});
        }
      }
      if (quit_) return 0;
      expire();
    }
  }

 private:
  // --- control lines on stdin: "silent on|off", "block-direct on|off", "master-udp on|off",
  // "device-udp on|off", "duplicate-gone-ms N", "drop-tcp", "quit"
  bool read_control() {
    char line[256];
    const ssize_t n = read(STDIN_FILENO, line, sizeof line - 1);
    if (n <= 0) return false;
    line[n] = 0;
    control_ += line;
    size_t eol;
    while ((eol = control_.find('\n')) != std::string::npos) {
      apply_control(control_.substr(0, eol));
      control_.erase(0, eol + 1);
    }
    return true;
  }

  void apply_control(const std::string& line) {
    const bool on = line.find(" on") != std::string::npos;
    if (line.rfind("silent", 0) == 0)
      options_.silent = on;
    else if (line.rfind("block-direct", 0) == 0)
      options_.block_direct = on;
    else if (line.rfind("master-udp", 0) == 0)
      options_.master_udp = on;
    else if (line.rfind("device-udp", 0) == 0)
      options_.device_udp = on;
    else if (line.rfind("duplicate-gone-ms ", 0) == 0)
      options_.duplicate_gone_ms = std::atoi(line.c_str() + 18);
    else if (line.rfind("drop-tcp", 0) == 0)
      drop_server_connections();
    else if (line.rfind("quit", 0) == 0)
      quit_ = true;
    else {
      std::printf("? %s\n", line.c_str());
      std::fflush(stdout);
      return;
    }
    std::printf("OK %s\n", line.c_str());
    std::fflush(stdout);
  }

  void log(const char* what, const std::string& uid, const Ipv4Address& from) const {
    if (options_.quiet) return;
    std::printf("%s %s from %s:%d\n", what, uid.c_str(), ipv4_text(from.ip).c_str(), from.port);
    std::fflush(stdout);
  }

  // A packet to a peer: as a record on its TCP connection, else as a datagram from `udp_fd`.
  void send_packet(int udp_fd, const Peer& to, std::span<const uint8_t> packet) {
    if (to.tcp_fd >= 0) {
      const std::vector<uint8_t> record = psl_tcp_record(packet);
      [[maybe_unused]] const ssize_t n = ::send(to.tcp_fd, record.data(), record.size(), MSG_NOSIGNAL);
      return;
    }
    const sockaddr_in sa = to_sockaddr(to.address);
    sendto(udp_fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  }

  void send(int udp_fd, const Peer& to, uint16_t type, std::span<const uint8_t> payload, uint8_t direction = 0) {
    PslHeader h;
    h.type = type;
    h.direction = direction;
    send_packet(udp_fd, to, psl_build_packet(h, payload));
  }

  Ipv4Address server_address() const { return Ipv4Address{advertised_ip_, local_port_of(server_)}; }
  Ipv4Address relay_address() const { return Ipv4Address{advertised_ip_, local_port_of(relay_)}; }
  Ipv4Address sink_address() const { return Ipv4Address{advertised_ip_, local_port_of(sink_)}; }

  // --- TCP connections: master queries (bare packets) and device connections to the P2P server (records)
  void read_tcp(int fd) {
    TcpConnection& conn = tcp_[fd];
    uint8_t chunk[2048];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      drop_tcp(fd);
      return;
    }
    if (conn.records) {
      std::vector<std::vector<uint8_t>> records;
      const bool intact = conn.reader.feed(std::span<const uint8_t>(chunk, static_cast<size_t>(n)), records);
      const Ipv4Address peer = conn.peer;
      for (const std::vector<uint8_t>& bytes : records) {
        PslPacket packet;
        if (!psl_parse_packet(bytes, packet)) continue;
        if (psl_is_relay_type(packet.header.type)) {
          on_relay(packet, Peer{peer, fd});
        } else {
          on_server(packet, Peer{peer, fd});
        }
      }
      if (!intact) drop_tcp(fd);
      return;
    }
    std::vector<uint8_t>& pending = conn.pending;
    pending.insert(pending.end(), chunk, chunk + n);
    while (pending.size() >= PSL_HEADER_SIZE) {
      const int size = psl_packet_size_from_header(pending.data());
      if (size < 0) {  // not our protocol: drop the connection
        drop_tcp(fd);
        return;
      }
      if (pending.size() < static_cast<size_t>(size)) return;
      PslPacket packet;
      if (psl_parse_packet(std::span<const uint8_t>(pending.data(), static_cast<size_t>(size)), packet)) {
        on_master(packet, conn.peer, fd);
      }
      pending.erase(pending.begin(), pending.begin() + size);
    }
  }

  // Closes every device connection to the P2P server (a server restart, as the devices see it).
  void drop_server_connections() {
    std::vector<int> fds;
    for (const auto& [fd, conn] : tcp_) {
      if (conn.records) fds.push_back(fd);
    }
    for (int fd : fds) drop_tcp(fd);
  }

  // A closed connection: a device on it is no longer reachable; a second device on it has gone away.
  void drop_tcp(int fd) {
    close(fd);
    tcp_.erase(fd);
    for (auto& [uid, d] : devices_) {
      if (d.owner.peer.tcp_fd == fd) d.owner.peer.tcp_fd = -1;
      if (d.duplicate && d.duplicate->peer.tcp_fd == fd) clear_multi_login(uid, d);
    }
    for (auto& [id, c] : connections_) {
      if (c.device_relay_end.tcp_fd == fd) c.device_relay_end.tcp_fd = -1;
    }
  }

  void on_master(const PslPacket& packet, const Ipv4Address& from, int tcp_fd) {
    if (options_.silent || packet.header.type != MSG_QUERY_DEVICE) return;
    std::string uid;
    if (!psl_decode_query_device(packet.payload, uid)) return;
    log(tcp_fd >= 0 ? "query(tcp)" : "query", uid, from);
    PslQueryReply reply;
    reply.uid = uid;
    reply.wan = from;
    reply.has_vpg = true;
    reply.vpg = options_.vpg;
    reply.has_servers = true;
    reply.servers = {server_address()};
    PslHeader h;
    h.type = MSG_QUERY_DEVICE_ACK;
    const std::vector<uint8_t> packet_out = psl_build_packet(h, psl_encode_query_reply(reply));
    if (tcp_fd >= 0) {
      [[maybe_unused]] const ssize_t n = write(tcp_fd, packet_out.data(), packet_out.size());
    } else {
      const sockaddr_in sa = to_sockaddr(from);
      sendto(master_udp_, packet_out.data(), packet_out.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
  }

  // --- P2P server
  static bool is_device_message(uint16_t type) {
    return type == MSG_HELLO || type == MSG_DEV_LOGIN || type == MSG_P2P_KNOCK_R || type == MSG_RLY_REQUEST;
  }

  void on_server(const PslPacket& packet, const Peer& from) {
    if (options_.silent) return;
    if (from.tcp_fd < 0 && !options_.device_udp && is_device_message(packet.header.type)) return;
    switch (packet.header.type) {
      case MSG_HELLO: send(server_, from, MSG_HELLO_ACK, psl_encode_hello_reply(from.address)); break;
      case MSG_DEV_LOGIN: on_login(packet, from); break;
      case MSG_P2P_REQUEST: on_client_request(packet, from); break;
      case MSG_P2P_KNOCK_R: on_device_ready(packet, from); break;
      case MSG_RLY_REQUEST:
      case MSG_RLY_REQUEST_CLIENT: on_relay_request(packet, from); break;
      default: break;
    }
  }

  static bool same_device(const Login& known, const Peer& from, uint16_t instance_id) {
    return known.peer.address == from.address || known.instance_id == instance_id;
  }

  // Logins: the first device of a UID owns it. Another device (another address and instance ID) logging
  // in within 60 s of the owner's last login raises the multi-login alarm at the owner; when that device
  // has gone (its TCP connection closed, or no login from it for duplicate_gone_ms) the alarm is cleared.
  void on_login(const PslPacket& packet, const Peer& from) {
    PslLogin login;
    if (!psl_decode_login(packet.payload, login)) return;
    const int64_t now = now_ms();
    Login seen{from, login.local_address, login.instance_id, now};
    auto it = devices_.find(login.uid);
    if (it == devices_.end() || now - it->second.owner.last_login_ms >= kMultiLoginWindowMs ||
        same_device(it->second.owner, from, login.instance_id)) {
      if (it == devices_.end()) log(from.tcp_fd >= 0 ? "login(tcp)" : "login", login.uid, from.address);
      Device& d = devices_[login.uid];
      if (d.duplicate && !same_device(d.owner, from, login.instance_id)) d.duplicate.reset();  // the owner went
      d.owner = seen;
    } else {
      Device& d = it->second;
      if (!d.duplicate || d.duplicate->instance_id != login.instance_id) {
        log("multi-login", login.uid, from.address);
        send(server_, d.owner.peer, MSG_ALARM_MULTI_LOGIN, uid_payload(login.uid));
      }
      d.duplicate = seen;
    }
    PslLoginReply reply;
    reply.uid = login.uid;
    reply.wan = from.address;
    send(server_, from, MSG_DEV_LOGIN_ACK2, psl_encode_login_reply(reply));
  }

  static std::vector<uint8_t> uid_payload(const std::string& uid) {
    std::vector<uint8_t> payload(PSL_UID_LENGTH, 0);
    psl_put_text(payload.data(), PSL_UID_LENGTH, uid);
    return payload;
  }

  void clear_multi_login(const std::string& uid, Device& d) {
    log("multi-login cleared", uid, d.duplicate->peer.address);
    d.duplicate.reset();
    send(server_, d.owner.peer, MSG_ALARM_MULTI_LOGIN_CLEAR, uid_payload(uid));
  }

  // A client asks for a device: the device is told (connection request) and answers with a knock reply,
  // upon which both get the other's addresses (punch).
  void on_client_request(const PslPacket& packet, const Peer& client) {
    const Ipv4Address& from = client.address;
    PslConnectRequest request;
    if (!psl_decode_connect_request(packet.payload, request)) return;
    auto device = devices_.find(request.target_uid);
    if (device == devices_.end()) {
      log("request for unknown device", request.target_uid, from);
      send(server_, client, MSG_P2P_REQUEST_ACK,
           psl_encode_request_ack(PslRequestAck{request.target_uid, request.random_id, PSL_REQUEST_DEVICE_OFFLINE}));
      return;
    }
    Connection& c = connections_[request.random_id];
    if (c.last_ms == 0) log("request", request.client_uid + " for " + request.target_uid, from);
    c.device_uid = request.target_uid;
    c.client_uid = request.client_uid;
    c.random_id = request.random_id;
    c.client_version = request.protocol_version;
    c.client_address = from;
    c.client_local = request.client_address;
    c.last_ms = now_ms();
    PslConnectRequest to_device = request;
    to_device.client_address = from;
    send(server_, device->second.owner.peer, MSG_CONNECT_REQUEST, psl_encode_connect_request(to_device));
  }

  std::vector<Ipv4Address> candidates(const Ipv4Address& wan, const Ipv4Address& local) const {
    if (options_.block_direct) return {sink_address()};
    std::vector<Ipv4Address> out = {wan};
    if (local.ip != 0 && local.port != 0 && local != wan) out.push_back(local);
    return out;
  }

  void on_device_ready(const PslPacket& packet, const Peer& from) {
    PslKnockReply ready;
    if (!psl_decode_knock_reply(packet.payload, ready)) return;
    auto it = connections_.find(ready.random_id);
    auto device = devices_.find(ready.sender_uid);
    if (it == connections_.end() || device == devices_.end()) return;
    Connection& c = it->second;
    c.last_ms = now_ms();
    const Login& owner = device->second.owner;
    // A device on TCP has no UDP address to give: the client gets the swallowing address and falls back
    // to the relay, as the device does at once.
    const bool device_on_tcp = owner.peer.tcp_fd >= 0;
    log(options_.block_direct ? "punch (direct path blocked)"
        : device_on_tcp       ? "punch (device on TCP)"
                              : "punch",
        c.client_uid + " <-> " + c.device_uid, from.address);
    PslPunchTo to_device{c.device_uid, c.client_uid, c.random_id, c.client_version,
                         candidates(c.client_address, c.client_local)};
    send(server_, owner.peer, MSG_P2P_PUNCH_TO, psl_encode_punch_to(to_device));
    PslPunchTo to_client{
        c.client_uid, c.device_uid, c.random_id, ready.protocol_version,
        device_on_tcp ? std::vector<Ipv4Address>{sink_address()} : candidates(owner.peer.address, owner.local_address)};
    send(server_, Peer{c.client_address, -1}, MSG_P2P_PUNCH_TO, psl_encode_punch_to(to_client));
  }

  // --- relay: both ends ask the P2P server; once both have asked, the relay tells both
  void on_relay_request(const PslPacket& packet, const Peer& from) {
    PslRelayRequest request;
    if (!psl_decode_relay_request(packet.payload, request)) return;
    auto it = connections_.find(request.random_id);
    if (it == connections_.end()) return;
    Connection& c = it->second;
    c.last_ms = now_ms();
    const bool from_device = packet.header.type == MSG_RLY_REQUEST;
    if (c.relay_session_id == 0) {
      c.relay_session_id = next_relay_id_++;
      if (next_relay_id_ == 0) next_relay_id_ = 1;  // 0 means none
    }
    if (from_device) {
      if (!c.device_wants_relay)
        log(from.tcp_fd >= 0 ? "relay request of device (tcp)" : "relay request of device", c.device_uid, from.address);
      c.device_wants_relay = true;
      c.device_relay_end = from;
    } else {
      if (!c.client_wants_relay) log("relay request of client", c.client_uid, from.address);
      c.client_wants_relay = true;
      c.client_relay_end = from;
    }
    send(server_, from, MSG_RLY_REQUEST_R2,
         psl_encode_relay_reply(PslRelayReply{c.device_uid, c.random_id, c.relay_session_id, relay_address()}));
    if (!c.device_wants_relay || !c.client_wants_relay) return;
    const Ipv4Address device_wan =
        devices_.count(c.device_uid) ? devices_[c.device_uid].owner.peer.address : c.device_relay_end.address;
    PslRelayEstablished to_device{c.device_uid,     c.client_uid,       c.random_id,
                                  c.client_version, c.relay_session_id, 0,
                                  c.client_address, relay_address()};
    PslRelayEstablished to_client = to_device;
    to_client.protocol_version = PSL_PROTOCOL_VERSION;
    to_client.client_wan = device_wan;
    send(relay_, c.device_relay_end, MSG_RLY_ESTABLISHED, psl_encode_relay_established(to_device));
    send(relay_, c.client_relay_end, MSG_RLY_ESTABLISHED, psl_encode_relay_established(to_client));
  }

  Connection* find_relay_pair(uint16_t relay_session_id) {
    for (auto& [id, c] : connections_) {
      if (c.relay_session_id == relay_session_id && c.device_wants_relay && c.client_wants_relay) return &c;
    }
    return nullptr;
  }

  // Session traffic through the relay: what a device sends goes to the client in the delivered form and
  // the other way round. The relay keeps forwarding while the master and server are silent.
  void on_relay(const PslPacket& packet, const Peer& from) {
    Connection* c = find_relay_pair(packet.header.session_id);
    if (!c) return;
    uint16_t type = 0;
    bool from_device = false;
    switch (packet.header.type) {
      case MSG_RLY_PACKET_FROM_DEVICE:
        type = MSG_RLY_PACKET_RCV_A;
        from_device = true;
        break;
      case MSG_RLY_CLOSE_FROM_DEVICE:
        type = MSG_RLY_CLOSE_RCV_A;
        from_device = true;
        break;
      case MSG_RLY_ALIVE_FROM_DEVICE:
        type = MSG_RLY_ALIVE_RCV_A;
        from_device = true;
        break;
      case MSG_RLY_PACKET_FROM_CLIENT: type = MSG_RLY_PACKET_RCV_B; break;
      case MSG_RLY_CLOSE_FROM_CLIENT: type = MSG_RLY_CLOSE_RCV_B; break;
      case MSG_RLY_ALIVE_FROM_CLIENT: type = MSG_RLY_ALIVE_RCV_B; break;
      default: return;
    }
    if (from.tcp_fd >= 0 && !from_device) return;  // clients reach the relay over UDP only
    c->last_ms = now_ms();
    (from_device ? c->device_relay_end : c->client_relay_end) = from;
    PslHeader h = packet.header;
    h.type = type;
    send_packet(relay_, from_device ? c->client_relay_end : c->device_relay_end, psl_build_packet(h, packet.payload));
  }

  void expire() {
    const int64_t now = now_ms();
    for (auto& [uid, d] : devices_) {
      if (d.duplicate && now - d.duplicate->last_login_ms > options_.duplicate_gone_ms) clear_multi_login(uid, d);
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      it = now - it->second.last_ms > kRelayIdleMs ? connections_.erase(it) : std::next(it);
    }
  }

  Options options_;
  uint32_t advertised_ip_ = 0;
  int master_udp_ = -1;
  int master_tcp_ = -1;
  int server_ = -1;
  int server_tcp_ = -1;
  int relay_ = -1;
  int sink_ = -1;                     // the address handed out in punches while the direct path is blocked
  std::map<int, TcpConnection> tcp_;  // accepted TCP connections (master and P2P server)
  std::map<std::string, Device> devices_;
  std::map<RandomId, Connection> connections_;
  uint16_t next_relay_id_ = 1;
  std::string control_;
  bool quit_ = false;
};

void usage() {
  std::fprintf(stderr,
               "usage: p2p-service [--bind ADDR] [--master-port N] [--server-port N] [--relay-port N]\n"
               "                   [--vpg V,P,G] [--silent] [--block-direct] [--no-master-udp] [--no-device-udp]\n"
               "                   [--duplicate-gone-ms N] [--quiet]\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    const bool has_value = i + 1 < argc;
    if (opt == "--silent")
      options.silent = true;
    else if (opt == "--block-direct")
      options.block_direct = true;
    else if (opt == "--no-master-udp")
      options.master_udp = false;
    else if (opt == "--no-device-udp")
      options.device_udp = false;
    else if (opt == "--duplicate-gone-ms" && has_value)
      options.duplicate_gone_ms = std::atoi(argv[++i]);
    else if (opt == "--quiet")
      options.quiet = true;
    else if (opt == "--bind" && has_value)
      options.bind = argv[++i];
    else if (opt == "--master-port" && has_value)
      options.master_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (opt == "--server-port" && has_value)
      options.server_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (opt == "--relay-port" && has_value)
      options.relay_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (opt == "--vpg" && has_value) {
      unsigned v = 0, p = 0, g = 0;
      if (std::sscanf(argv[++i], "%u,%u,%u", &v, &p, &g) != 3) {
        usage();
        return 2;
      }
      options.vpg = PslVpg{static_cast<uint16_t>(v), static_cast<uint16_t>(p), static_cast<uint16_t>(g)};
    } else {
      usage();
      return 2;
    }
  }
  Service service(options);
  if (!service.open()) {
    std::perror("p2p-service: bind");
    return 1;
  }
  service.print_ready();
  return service.run();
}
