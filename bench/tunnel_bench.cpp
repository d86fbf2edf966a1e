// TCP goodput through the tunnel: a client connects to a port on the phone's side, a small phone agent
// carries the bytes over the session's RCT channel to the tunnel server, which connects to a service on
// the gateway's loopback. Each measurement runs next to its baseline in the same run.
//   bench_tunnel                      echo round trip on PSL session tables joined in memory, against
//                                     direct loopback TCP, one plain TCP relay (the tunnel's two TCP
//                                     connections with nothing between) and a bare RCT echo on the same link
//   bench_tunnel --only-tunnel | --only-rct   one of those echoes alone, for a profiler
//   bench_tunnel --pairs [n]          after a warm-up pair, n direct and tunnel echoes in turn (default 9),
//                                     each pair's ratio and the median of them
//   bench_tunnel --udp [--udp-log]    the tunnel echo on a session between two PSL kits on UDP loopback
//                                     (real sockets and receive threads), against direct loopback TCP;
//                                     --udp-log keeps the kits' and the server's log lines
//   bench_tunnel --peers [n]          our tunnel over two PSL kits on UDP loopback against kcptun on UDP
//                                     loopback, the same echo, after a warm-up of each, n rounds in turn
//                                     (default 5): goodput, CPU seconds and the median ratio
//   bench_tunnel --linkem [s] [n]     (root) gateway to phone over UDP through linkem (RTT 50 ms, 1% loss;
//                                     without, then with a 20 Mbit/s bottleneck), against kernel TCP (CUBIC)
//                                     and kcptun over the same link, n rounds in turn (default 3) of s
//                                     seconds (default 5), medians
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench_stats.h"
#include "p2p/psl_api.h"
#include "p2p_service_process.h"
#include "peer_process.h"
#include "phone/psl_client.h"
#include "testutil.h"
#include "testutil/child_process.h"
#include "tunnel/psl_pair.h"
#include "tunnel/psl_transport.h"
#include "tunnel/tunnel_server.h"
#include "tunnel/tunnel_wire.h"

#ifdef MIREVALE_WITH_LINKEM
#include "emulated_link.h"
#include "netns.h"
#include "rct_udp_end.h"
#endif

namespace {

using tunnel::Bytes;
using SteadyClock = std::chrono::steady_clock;

int listen_loopback(uint16_t& port) {
  const int fd = testutil::bind_loopback(SOCK_STREAM, port);
  listen(fd, 8);
  return fd;
}

int connect_to(uint32_t ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(ip);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_loopback(uint16_t port) { return connect_to(INADDR_LOOPBACK, port); }

// Serves every connection the listener accepts on its own thread until the listener is closed.
void serve(int listener, std::function<void(int fd)> serve_one) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd, serve_one] {
      serve_one(fd);
      close(fd);
    }).detach();
  }
}

// Echoes what it receives.
void echo_one(int fd) {
  pthread_setname_np(pthread_self(), "echo_srv");
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
}

// The echo service on a loopback port (its listener; closing it ends the service).
int start_echo_service(uint16_t& port) {
  const int listener = listen_loopback(port);
  std::thread(serve, listener, echo_one).detach();
  return listener;
}

// Copies one direction of a relayed connection, then passes the end of stream on.
void copy_stream(int from, int to) {
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t n = recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (send(to, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
  }
  shutdown(to, SHUT_WR);
}

// A plain TCP relay to a loopback port, one thread per direction: what the tunnel's two ends would
// cost if carrying the bytes between their sockets were free.
void relay_one(int fd, uint16_t to_port) {
  const int out = connect_loopback(to_port);
  if (out < 0) return;
  std::thread back([fd, out] { copy_stream(out, fd); });
  copy_stream(fd, out);
  back.join();
  close(out);
}

// Sends flat out until the peer goes.
void source_one(int fd) {
  std::vector<uint8_t> chunk(65536, 0xA5);
  while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
}

// Sends `total` bytes on fd while reading the echo; MB/s of the whole round.
double echo_goodput(int fd, size_t total) {
  const auto start = SteadyClock::now();
  std::thread writer([fd, total] {
    pthread_setname_np(pthread_self(), "client_wr");
    std::vector<uint8_t> chunk(16384, 0x5A);
    size_t sent = 0;
    while (sent < total) {
      const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < total) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return got == total ? static_cast<double>(total) / s / 1e6 : 0.0;
}

// CPU seconds the whole process has used so far (every thread, user and system time). On this kind of
// shared virtual machine it varies less from run to run than goodput does.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Sends one byte and reads it back, so that an echo's timing starts on a path that is open end to end
// (a tunnel or relay connects to the echo service only once its own connection is accepted).
bool round_trip_one_byte(int fd) {
  uint8_t byte = 1;
  return send(fd, &byte, 1, MSG_NOSIGNAL) == 1 && recv(fd, &byte, 1, MSG_WAITALL) == 1;
}

// The baseline of every echo: direct loopback TCP to the echo service, MB/s.
double direct_echo(uint16_t echo_port, size_t total) {
  const int fd = connect_loopback(echo_port);
  if (!round_trip_one_byte(fd)) {
    close(fd);
    return 0.0;
  }
  const double mbs = echo_goodput(fd, total);
  close(fd);
  return mbs;
}

// Mbit/s received on fd over `seconds` counted from the first byte (0 when nothing came in 10 s).
double receive_goodput_mbit(int fd, int seconds) {
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> buf(65536);
  uint64_t bytes = 0;
  SteadyClock::time_point first{};
  bool started = false;
  const auto give_up = SteadyClock::now() + std::chrono::seconds(10);
  for (;;) {
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    const auto now = SteadyClock::now();
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n > 0) {
      if (!started) first = now;
      started = true;
      bytes += static_cast<uint64_t>(n);
    }
    if (started && now - first >= std::chrono::seconds(seconds)) break;
    if (!started && now > give_up) break;
  }
  if (!started) return 0.0;
  const double s = std::chrono::duration<double>(SteadyClock::now() - first).count();
  return static_cast<double>(bytes) * 8 / s / 1e6;
}

// The phone's side of one forwarded connection: TCP from the local client to type 2 messages, and the
// gateway's type 2 messages back to the client. Pause (5) holds the upload until resume (6) or one
// more chunk (7).
class PhoneAgent {
 public:
  PhoneAgent(p2p::RctStack& rct, int id, int client, uint8_t index)
      : rct_(rct), id_(id), client_(client), index_(index) {
    up_ = std::thread([this] { upload(); });
    down_ = std::thread([this] { download(); });
  }
  ~PhoneAgent() {
    {
      std::lock_guard lock(pause_mutex_);
      done_ = true;
    }
    pause_cv_.notify_one();
    shutdown(client_, SHUT_RDWR);
    up_.join();
    down_.join();
  }

 private:
  // Reads the local client in pieces of up to 256 KiB (as the gateway does for a bulk flow) and writes
  // them as data messages in one channel write; after a pause only one message's worth. A short read
  // flushes the channel.
  void upload() {
    pthread_setname_np(pthread_self(), "agent_up");
    constexpr size_t kReadBytes = 262144;
    Bytes frame(tunnel::data_frame_size(kReadBytes));
    std::vector<iovec> slots;
    while (!done_) {
      {
        std::unique_lock lock(pause_mutex_);
        pause_cv_.wait(lock, [this] { return paused_ < 2 || done_; });
      }
      // Read straight into the data messages' slots, as the gateway does.
      const size_t want = paused_ == 1 ? tunnel::kTunnelMaxData : kReadBytes;
      tunnel::data_frame_slots(frame.data(), want, slots);
      msghdr m{};
      m.msg_iov = slots.data();
      m.msg_iovlen = slots.size();
      const ssize_t n = recvmsg(client_, &m, 0);
      if (n <= 0) return;
      const size_t length = tunnel::seal_data_frame(index_, static_cast<size_t>(n), frame.data());
      if (rct_.Write(id_, frame.data(), length) < 0) return;
      if (static_cast<size_t>(n) < want) rct_.Flush(id_);  // the client has paused: send its tail now
      int one_more = 1;
      paused_.compare_exchange_strong(one_more, 2);  // a resume that came meanwhile stands
    }
  }
  // Reads the channel in large pieces; the data of all the whole messages of one read goes to the client
  // in one send, straight from where it was read. A message cut by the read moves to the front.
  void download() {
    pthread_setname_np(pthread_self(), "agent_down");
    constexpr size_t kReadBytes = 262144;
    std::vector<uint8_t> in(tunnel::kTunnelHeaderSize + 0xFFFF + kReadBytes);
    size_t held = 0;  // bytes of a message cut by the last read, at the front
    std::vector<iovec> to_client;
    while (!done_) {
      const int r = rct_.Read(id_, in.data() + held, kReadBytes, 200);
      if (r == p2p::RCT_ERR_TIMEOUT) continue;
      if (r <= 0) return;
      const size_t end = held + static_cast<size_t>(r);
      size_t at = 0;
      to_client.clear();
      while (end - at >= tunnel::kTunnelHeaderSize) {
        const tunnel::TunnelHeader h = tunnel::decode_tunnel_header(in.data() + at);
        if (end - at < tunnel::kTunnelHeaderSize + h.length) break;
        uint8_t* payload = in.data() + at + tunnel::kTunnelHeaderSize;
        if (h.type == tunnel::TUNNEL_MSG_DATA) {
          if (h.length > 0) to_client.push_back({payload, h.length});
        } else {
          on_control(h);
        }
        at += tunnel::kTunnelHeaderSize + h.length;
      }
      if (!send_all(to_client)) shutdown(client_, SHUT_RDWR);
      std::memmove(in.data(), in.data() + at, end - at);
      held = end - at;
    }
  }
  // Sends every piece, however the socket splits them.
  bool send_all(std::vector<iovec>& pieces) {
    size_t first = 0;
    while (first < pieces.size()) {
      msghdr m{};
      m.msg_iov = pieces.data() + first;
      m.msg_iovlen = std::min<size_t>(pieces.size() - first, IOV_MAX);
      ssize_t n = sendmsg(client_, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      while (first < pieces.size() && static_cast<size_t>(n) >= pieces[first].iov_len) {
        n -= static_cast<ssize_t>(pieces[first].iov_len);
        ++first;
      }
      if (n > 0) {
        pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + n;
        pieces[first].iov_len -= static_cast<size_t>(n);
      }
    }
    return true;
  }
  void on_control(const tunnel::TunnelHeader& h) {
    if (h.type == tunnel::TUNNEL_MSG_CLOSE) {
      shutdown(client_, SHUT_RDWR);  // the gateway closed the connection: the measurement fails
    } else if (h.type == tunnel::TUNNEL_MSG_PAUSE) {
      paused_ = 2;
    } else if (h.type == tunnel::TUNNEL_MSG_RESUME) {
      set_flowing(0);
    } else if (h.type == tunnel::TUNNEL_MSG_ONE_MORE) {
      set_flowing(1);
    }
  }
  // Resume (0) or one more chunk (1): the upload goes on at once.
  void set_flowing(int state) {
    {
      std::lock_guard lock(pause_mutex_);
      paused_ = state;
    }
    pause_cv_.notify_one();
  }

  p2p::RctStack& rct_;
  int id_;
  int client_;
  uint8_t index_;
  std::atomic<bool> done_{false};
  std::atomic<int> paused_{0};  // 0 flowing, 1 one more chunk, 2 paused
  std::mutex pause_mutex_;      // the upload waits under it for a resume
  std::condition_variable pause_cv_;
  std::thread up_;
  std::thread down_;
};

// A tunnel server on a gateway transport, logged in as `uid`, accepting every session.
struct Gateway {
  explicit Gateway(tunnel::TunnelTransport& transport, const std::string& uid = "GATEWAY")
      : server(transport, base::system_clock(), tunnel::TunnelServerOptions{10, false, nullptr}) {
    server.PeerTunnelServerInitialize(8);
    server.PeerTunnelServer_GetSessionInfo([](const tunnel::TunnelSessionInfo&, const char*) { return 0; }, nullptr);
    started = server.PeerTunnelServer_Start(uid) == 0;
  }
  ~Gateway() { server.PeerTunnelServerDeInitialize(); }
  tunnel::TunnelServer server;
  bool started = false;
};

// The phone's part of a tunnel session: the RCT channel on PSL channel 0, the open handshake, and an
// open (type 1) of connection 1 to the gateway's loopback port. The channel ID, or -1.
int open_tunnel(p2p::RctStack& phone_rct, int phone_sid, tunnel::TunnelServer& server, int gateway_sid,
                uint16_t gateway_port) {
  const int id = phone_rct.Create(phone_sid, 5000, 0);
  if (id < 0) return -1;
  const Bytes request = tunnel::encode_open_request(tunnel::kTunnelVersion, Bytes{'b'});
  phone_rct.Write_UrgentData(p2p::kRctInternalGuard, id, request.data(), request.size());
  if (tunneltest::read_phone_message(phone_rct, id).type != tunnel::TUNNEL_MSG_ACCEPTED) {
    phone_rct.Abort(id);
    return -1;
  }
  server.PeerTunnel_SetBufSize(gateway_sid, 5120000);
  const Bytes open =
      tunnel::tunnel_message(tunnel::TUNNEL_MSG_OPEN, 1, tunnel::encode_open_address({0x7F000001, gateway_port}));
  phone_rct.Write(id, open.data(), open.size());
  return id;
}

// A client on the phone's loopback, the agent's end of it, and the agent between them.
struct PhoneConnection {
  PhoneConnection(p2p::RctStack& rct, int id) {
    uint16_t port = 0;
    listener = listen_loopback(port);
    client = connect_loopback(port);
    accepted = accept(listener, nullptr, nullptr);
    agent = std::make_unique<PhoneAgent>(rct, id, accepted, 1);
  }
  ~PhoneConnection() {
    agent.reset();
    close(client);
    close(accepted);
    close(listener);
  }
  int listener = -1;
  int client = -1;
  int accepted = -1;
  std::unique_ptr<PhoneAgent> agent;
};

// The same round trip on a bare RCT channel over the same kind of link: what the tunnel server adds.
double bare_rct_echo(size_t total) {
  tunneltest::PslPair bare;
  bare.transport->initialize(8);
  auto [gsid, psid] = bare.open_session();
  std::thread gateway_side([&, gsid = gsid] {
    const int gid = bare.transport->rct_create(gsid, 5000, 0);
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < total) {
      const int n = bare.transport->rct_read(gid, buf.data(), buf.size(), 2000);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (bare.transport->rct_write(gid, buf.data(), static_cast<size_t>(n)) < 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bare.transport->rct_abort(gid);
  });
  const int pid = bare.phone_rct->Create(psid, 5000, 0);
  const auto start = SteadyClock::now();
  std::thread writer([&] {
    std::vector<uint8_t> chunk(8192, 0x33);
    for (size_t sent = 0; sent < total; sent += chunk.size()) bare.phone_rct->Write(pid, chunk.data(), chunk.size());
  });
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  while (got < total) {
    const int n = bare.phone_rct->Read(pid, buf.data(), buf.size(), 2000);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const double s = std::chrono::duration<double>(SteadyClock::now() - start).count();
  writer.join();
  gateway_side.join();
  bare.phone_rct->Abort(pid);
  bare.transport->deinitialize();
  return got == total ? static_cast<double>(got) / s / 1e6 : 0.0;
}

// The echo round trip through the tunnel on PSL session tables joined in memory: MB/s, or -1 when
// the tunnel session was not accepted.
double tunnel_echo(uint16_t echo_port, size_t total) {
  tunneltest::PslPair pair;
  Gateway gateway(*pair.transport);
  auto [gateway_sid, phone_sid] = pair.open_session();
  const int id = open_tunnel(*pair.phone_rct, phone_sid, gateway.server, gateway_sid, echo_port);
  if (id < 0) return -1;
  double mbs = 0;
  {
    PhoneConnection phone(*pair.phone_rct, id);
    if (round_trip_one_byte(phone.client)) mbs = echo_goodput(phone.client, total);
  }
  pair.phone_rct->Abort(id);
  return mbs;
}

// The same echo on a PSL session between two kits on UDP loopback: the gateway's kit under the tunnel
// server, the phone's kit under its RCT stack, each with its own socket and receive thread, as deployed.
// The gateway's kit logs in to the P2P service simulator first. MB/s, or -1 when the session failed.
double tunnel_echo_udp(const std::string& master, uint16_t echo_port, size_t total) {
  const std::string uid = "MVGWBENCH00000000002";
  p2p::PslKitConfig config;
  config.bind_ip = "127.0.0.1";
  config.lan_search_port = 0;
  config.master_names = {master};
  config.max_sessions = 8;
  p2p::PslKit gateway_kit(config);
  tunnel::KitTransport transport(gateway_kit, 0);
  double mbs = -1;
  {
    Gateway gateway(transport, uid);
    if (!gateway.started) return -1;
    p2p::PslKit phone_kit(config);
    if (phone_kit.PSL_Initialize2(0) != 0) return -1;
    p2p::PslClient phone_client(phone_kit,
                                p2p::PslClientConfig{"BENCHPHONE0000000002", "127.0.0.1", gateway_kit.lan_port()});
    const int phone_sid = phone_client.PSL_Connect_LAN(uid, 5000);
    if (phone_sid < 0) return -1;
    // The gateway's end of the session: the one connected session of its table, once it is there.
    int gateway_sid = -1;
    for (int tries = 0; tries < 500 && gateway_sid < 0; ++tries) {
      for (int sid = 0; sid < 8 && gateway_sid < 0; ++sid) {
        if (gateway_kit.sessions()->PSL_Check_Session_Status(sid) == 0) gateway_sid = sid;
      }
      if (gateway_sid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    p2p::RctPslLower phone_lower(*phone_kit.sessions());
    {
      p2p::RctStack phone_rct(phone_lower, base::system_clock(), 4);
      const int id = gateway_sid >= 0 ? open_tunnel(phone_rct, phone_sid, gateway.server, gateway_sid, echo_port) : -1;
      if (id >= 0) {
        {
          PhoneConnection phone(phone_rct, id);
          if (round_trip_one_byte(phone.client)) mbs = echo_goodput(phone.client, total);
        }
        phone_rct.Abort(id);
      }
    }
    phone_kit.PSL_DeInitialize();
  }
  return mbs;
}

int run_udp(size_t total, bool log) {
  if (!log) base::set_log_sink([](base::LogStream, std::string_view) {});  // no login chatter between the numbers
  benchutil::ServiceProcess service;
  if (!service.start()) {
    std::fprintf(stderr, "bench_tunnel --udp: cannot start the P2P service simulator\n");
    return 1;
  }
  uint16_t echo_port = 0;
  const int echo = start_echo_service(echo_port);
  const double direct_mbs = direct_echo(echo_port, total);
  const double tunnel_mbs = tunnel_echo_udp(service.master, echo_port, total);
  close(echo);
  if (tunnel_mbs < 0) {
    std::fprintf(stderr, "bench_tunnel --udp: the tunnel session could not be set up\n");
    return 1;
  }
  std::printf("echo round trip over PSL kits on UDP loopback, goodput of the bytes echoed back (%zu MiB)\n",
              total >> 20);
  std::printf("  direct loopback TCP        %8.1f MB/s\n", direct_mbs);
  std::printf("  through the tunnel         %8.1f MB/s  (two PSL kits, UDP on 127.0.0.1, real RCT)\n", tunnel_mbs);
  std::printf("  tunnel / direct            %8.3f\n", direct_mbs > 0 ? tunnel_mbs / direct_mbs : 0.0);
  return 0;
}

// ---- kcptun: the TCP tunnel over KCP that users would otherwise reach for ----

bool kcptun_installed() { return benchutil::installed("kcptun-server") && benchutil::installed("kcptun-client"); }

// kcptun's settings are those of the example configurations its Debian package ships
// (/usr/share/doc/kcptun/examples/server.json and local.json), its documented profile for a lossy
// link: mode fast3, Reed-Solomon FEC of 10 data and 3 parity shards, MTU 1400, AES-128, no compression
// (our echo's bytes are all alike and would flatter it), 16 MiB socket and mux buffers, windows of
// 2048/2048 packets on the server and 128/1024 on the client.
std::vector<std::string> kcptun_settings(bool server) {
  return {"--key",         "mirevale-bench",
          "--crypt",       "aes-128",
          "--mode",        "fast3",
          "--mtu",         "1400",
          "--sndwnd",      server ? "2048" : "128",
          "--rcvwnd",      server ? "2048" : "1024",
          "--datashard",   "10",
          "--parityshard", "3",
          "--nocomp",      "--sockbuf",
          "16777217",      "--smuxbuf",
          "16777217",      "--streambuf",
          "2097152",       "--quiet"};
}

// A kcptun server and client, started fresh for one measurement. The client listens on TCP `local` in
// `client_ns` and carries each connection over KCP on UDP to the server at `server_udp` in `server_ns`,
// which connects to `target` there. An empty namespace is the current one. Their output goes to a log
// file named by the bench, removed after a run where every measurement succeeded.
class Kcptun {
 public:
  Kcptun(const std::string& server_ns, const std::string& server_udp, const std::string& target,
         const std::string& client_ns, const std::string& local) {
    std::vector<std::string> server =
        in_netns(server_ns, {"kcptun-server", "--listen", server_udp, "--target", target});
    std::vector<std::string> client =
        in_netns(client_ns, {"kcptun-client", "--localaddr", local, "--remoteaddr", server_udp});
    for (const std::string& s : kcptun_settings(true)) server.push_back(s);
    for (const std::string& s : kcptun_settings(false)) client.push_back(s);
    server_ = std::make_unique<testutil::Child>(server, log_path());
    client_ = std::make_unique<testutil::Child>(client, log_path());
  }
  // CPU seconds both processes have used since they started.
  double cpu_seconds() const {
    return benchutil::cpu_seconds_of(server_->pid()) + benchutil::cpu_seconds_of(client_->pid());
  }
  static std::string log_path() { return "/tmp/mirevale-bench-kcptun-" + std::to_string(getpid()) + ".log"; }

 private:
  static std::vector<std::string> in_netns(const std::string& ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }
  std::unique_ptr<testutil::Child> server_;
  std::unique_ptr<testutil::Child> client_;
};

// A connection to a freshly started kcptun client, which takes a moment to listen: tries for 5 s.
int connect_when_listening(const std::function<int()>& connect_once) {
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = connect_once();
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

struct EchoRun {
  double mbs = 0;          // goodput of the bytes echoed back, MB/s (0: failed)
  double cpu_seconds = 0;  // everything that carried the echo: this process, and kcptun's when it is used
};

// The echo through kcptun on loopback, both ends started for it.
EchoRun kcptun_echo(uint16_t echo_port, size_t total) {
  const std::string server_udp = "127.0.0.1:" + std::to_string(testutil::free_loopback_port(SOCK_DGRAM));
  const uint16_t local_port = testutil::free_loopback_port(SOCK_STREAM);
  const double cpu_start = process_cpu_seconds();
  Kcptun kcptun("", server_udp, "127.0.0.1:" + std::to_string(echo_port), "",
                "127.0.0.1:" + std::to_string(local_port));
  EchoRun run;
  const int fd = connect_when_listening([local_port] { return connect_loopback(local_port); });
  if (fd < 0) return run;
  if (round_trip_one_byte(fd)) run.mbs = echo_goodput(fd, total);
  close(fd);
  run.cpu_seconds = process_cpu_seconds() - cpu_start + kcptun.cpu_seconds();
  return run;
}

// Our tunnel and kcptun carrying the same echo over UDP loopback, in turn, after a warm-up of each.
int run_peers(int rounds) {
  base::set_log_sink([](base::LogStream, std::string_view) {});
  if (!kcptun_installed()) {
    std::printf("kcptun-server or kcptun-client is not installed (scripts/bootstrap installs them): no comparison\n");
    return 0;
  }
  benchutil::ServiceProcess service;
  if (!service.start()) {
    std::fprintf(stderr, "bench_tunnel --peers: cannot start the P2P service simulator\n");
    return 1;
  }
  constexpr size_t kBytes = 128u << 20;
  uint16_t echo_port = 0;
  const int echo = start_echo_service(echo_port);
  auto ours = [&] {
    const double cpu_start = process_cpu_seconds();
    EchoRun run;
    run.mbs = std::max(0.0, tunnel_echo_udp(service.master, echo_port, kBytes));
    run.cpu_seconds = process_cpu_seconds() - cpu_start;
    return run;
  };
  auto theirs = [&] { return kcptun_echo(echo_port, kBytes); };
  std::printf("echo round trip over UDP loopback, %zu MiB each: our tunnel (two PSL kits) against kcptun\n",
              kBytes >> 20);
  std::printf("  (CPU: every process that carried it, set-up included; kcptun as in its packaged examples)\n");
  const EchoRun warm_ours = ours();
  const EchoRun warm_theirs = theirs();
  std::printf("  warm-up   %8.1f MB/s %6.2f s   %8.1f MB/s %6.2f s  (not counted)\n", warm_ours.mbs,
              warm_ours.cpu_seconds, warm_theirs.mbs, warm_theirs.cpu_seconds);
  std::printf("  round     tunnel          CPU      kcptun          CPU      tunnel / kcptun\n");
  std::vector<double> our_mbs, our_cpu, their_mbs, their_cpu, ratio;
  for (int i = 1; i <= rounds; ++i) {
    // Every other round starts with kcptun, so neither always runs first.
    EchoRun a;
    EchoRun b;
    if (i % 2 == 1) {
      a = ours();
      b = theirs();
    } else {
      b = theirs();
      a = ours();
    }
    if (a.mbs <= 0 || b.mbs <= 0) {
      std::printf("  round %d failed (tunnel %.1f, kcptun %.1f MB/s; kcptun's log: %s)\n", i, a.mbs, b.mbs,
                  Kcptun::log_path().c_str());
      close(echo);
      return 1;
    }
    our_mbs.push_back(a.mbs);
    our_cpu.push_back(a.cpu_seconds);
    their_mbs.push_back(b.mbs);
    their_cpu.push_back(b.cpu_seconds);
    ratio.push_back(a.mbs / b.mbs);
    std::printf("  %5d   %8.1f MB/s %6.2f s   %8.1f MB/s %6.2f s   %8.3f\n", i, a.mbs, a.cpu_seconds, b.mbs,
                b.cpu_seconds, a.mbs / b.mbs);
  }
  const double ours_cpu = benchutil::median(our_cpu);
  const double theirs_cpu = benchutil::median(their_cpu);
  std::printf("  median  %8.1f MB/s %6.2f s   %8.1f MB/s %6.2f s   %8.3f  (median of the rounds' ratios)\n",
              benchutil::median(our_mbs), ours_cpu, benchutil::median(their_mbs), theirs_cpu, benchutil::median(ratio));
  std::printf("  kcptun CPU / tunnel CPU  %6.2f\n", ours_cpu > 0 ? theirs_cpu / ours_cpu : 0.0);
  close(echo);
  std::remove(Kcptun::log_path().c_str());
  return 0;
}

int run_in_memory() {
  // The same amount each way, long enough that start-up (the first allocations of every queue) is a
  // small part of it.
  constexpr size_t kDirectBytes = 256u << 20;
  constexpr size_t kTunnelBytes = 256u << 20;
  uint16_t echo_port = 0;
  const int echo = start_echo_service(echo_port);
  double cpu_start = process_cpu_seconds();
  const double direct_mbs = direct_echo(echo_port, kDirectBytes);
  const double direct_cpu = process_cpu_seconds() - cpu_start;

  // The tunnel's path has two TCP connections (the client to the phone agent, the tunnel server to the
  // echo service) with the session's RCT channel between them; one plain relay gives the same two
  // connections with nothing between them.
  uint16_t relay_port = 0;
  const int relay = listen_loopback(relay_port);
  std::thread(serve, relay, [echo_port](int fd) { relay_one(fd, echo_port); }).detach();
  const int relayed = connect_loopback(relay_port);
  const double relay_mbs = round_trip_one_byte(relayed) ? echo_goodput(relayed, kDirectBytes) : 0.0;
  close(relayed);

  const double rct_mbs = bare_rct_echo(kTunnelBytes);

  cpu_start = process_cpu_seconds();
  const double tunnel_mbs = tunnel_echo(echo_port, kTunnelBytes);
  const double tunnel_cpu = process_cpu_seconds() - cpu_start;  // with the tunnel's set-up and teardown
  if (tunnel_mbs < 0) {
    std::printf("tunnel session not accepted\n");
    return 1;
  }

  std::printf("echo round trip, goodput of the bytes echoed back\n");
  std::printf("  direct loopback TCP        %8.1f MB/s  (%zu MiB)\n", direct_mbs, kDirectBytes >> 20);
  std::printf("  through the tunnel         %8.1f MB/s  (%zu MiB; PSL link in memory, real RCT)\n", tunnel_mbs,
              kTunnelBytes >> 20);
  std::printf("  one plain TCP relay        %8.1f MB/s  (%zu MiB; the tunnel's two TCP connections, nothing between)\n",
              relay_mbs, kDirectBytes >> 20);
  std::printf("  bare RCT echo, same link   %8.1f MB/s  (%zu MiB)\n", rct_mbs, kTunnelBytes >> 20);
  std::printf("  tunnel / direct            %8.3f  (one echo each in a fresh process; --pairs for the median)\n",
              direct_mbs > 0 ? tunnel_mbs / direct_mbs : 0.0);
  std::printf("  relay / direct             %8.3f  (what two TCP connections leave on this machine)\n",
              direct_mbs > 0 ? relay_mbs / direct_mbs : 0.0);
  std::printf("  tunnel / relay             %8.3f\n", relay_mbs > 0 ? tunnel_mbs / relay_mbs : 0.0);
  std::printf("  tunnel / bare RCT          %8.3f\n", rct_mbs > 0 ? tunnel_mbs / rct_mbs : 0.0);
  std::printf("CPU seconds of the whole process per echo (user and system)\n");
  std::printf("  direct loopback TCP        %8.3f s\n", direct_cpu);
  std::printf("  through the tunnel         %8.3f s\n", tunnel_cpu);
  std::printf("  direct / tunnel            %8.3f\n", tunnel_cpu > 0 ? direct_cpu / tunnel_cpu : 0.0);
  close(relay);
  close(echo);
  return 0;
}

// Direct and tunnel echoes taken in turn, each pair next to each other: this machine's speed drifts
// by the minute, so one pair's ratio says little, and the median of many says more than any
// single run.
int run_pairs(int pairs) {
  constexpr size_t kBytes = 256u << 20;
  uint16_t echo_port = 0;
  const int echo = start_echo_service(echo_port);
  std::vector<double> direct;
  std::vector<double> tunnel;
  std::vector<double> ratio;
  std::printf("echo round trip in pairs, %zu MiB each, MB/s\n", kBytes >> 20);
  // The gateway is a long-running daemon, and the first echoes of a process run slower than later
  // ones (among other things its heap is still growing), so one pair warms the process up and is
  // left out.
  const double warm_direct = direct_echo(echo_port, kBytes);
  const double warm_tunnel = tunnel_echo(echo_port, kBytes);
  std::printf("  warm-up %9.1f   %6.1f   %15.3f  (not counted)\n", warm_direct, warm_tunnel,
              warm_direct > 0 ? warm_tunnel / warm_direct : 0.0);
  std::printf("  pair   direct TCP   tunnel   tunnel / direct\n");
  for (int i = 1; i <= pairs; ++i) {
    // Every other pair starts with the tunnel, so neither echo always runs first.
    double d = 0;
    double t = 0;
    if (i % 2 == 1) {
      d = direct_echo(echo_port, kBytes);
      t = tunnel_echo(echo_port, kBytes);
    } else {
      t = tunnel_echo(echo_port, kBytes);
      d = direct_echo(echo_port, kBytes);
    }
    if (d <= 0 || t <= 0) {
      std::printf("  pair %d failed (direct %.1f, tunnel %.1f)\n", i, d, t);
      close(echo);
      return 1;
    }
    direct.push_back(d);
    tunnel.push_back(t);
    ratio.push_back(t / d);
    std::printf("  %4d   %10.1f   %6.1f   %15.3f\n", i, d, t, t / d);
  }
  std::printf("  median %8.1f   %6.1f   %15.3f  (median of the pairs' ratios)\n", benchutil::median(direct),
              benchutil::median(tunnel), benchutil::median(ratio));
  close(echo);
  return 0;
}

#ifdef MIREVALE_WITH_LINKEM

// The phone is in NAME-a (10.211.0.1), the gateway in NAME-b (10.211.0.2).
constexpr uint32_t kPhoneIp = 0x0AD30001;
constexpr uint32_t kGatewayIp = 0x0AD30002;
constexpr uint16_t kUdpPort = 45100;
constexpr uint16_t kTcpPort = 45101;

// Kernel TCP across the link: a source in the gateway's namespace, the phone's client in its own.
double kernel_tcp_mbit(const EmulatedLink& link, int seconds) {
  int listener = -1;
  linkem::run_in_netns(link.ns_b(), [&] {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    sa.sin_addr.s_addr = htonl(kGatewayIp);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0) {
      close(listener);
      listener = -1;
    }
  });
  if (listener < 0) return -1;
  int client = -1;
  linkem::run_in_netns(link.ns_a(), [&] {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const char cubic[] = "cubic";
    setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kTcpPort);
    sa.sin_addr.s_addr = htonl(kGatewayIp);
    if (connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(client);
      client = -1;
    }
  });
  const int server_side = client >= 0 ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (server_side < 0) {
    if (client >= 0) close(client);
    return -1;
  }
  const char cubic[] = "cubic";
  setsockopt(server_side, IPPROTO_TCP, TCP_CONGESTION, cubic, sizeof cubic - 1);
  std::thread source([server_side] { source_one(server_side); });
  const double mbit = receive_goodput_mbit(client, seconds);
  shutdown(server_side, SHUT_RDWR);
  shutdown(client, SHUT_RDWR);
  source.join();
  close(server_side);
  close(client);
  return mbit;
}

// The same through the tunnel: the source on the gateway's loopback, the tunnel server on a PSL session
// over UDP in the gateway's namespace, the phone's RCT on UDP in its own, the client on the phone's loopback.
double tunnel_mbit(const EmulatedLink& link, int seconds) {
  uint16_t source_port = 0;
  const int source = listen_loopback(source_port);
  std::thread(serve, source, source_one).detach();
  double mbit = -1;
  {
    rctudp::PslUdpEnd gateway_end({link.ns_b(), kGatewayIp, kPhoneIp, kUdpPort, p2p::PslRole::device});
    rctudp::PslUdpEnd phone_end({link.ns_a(), kPhoneIp, kGatewayIp, kUdpPort, p2p::PslRole::client});
    if (gateway_end.ok() && phone_end.ok()) {
      tunneltest::PairTransport transport(gateway_end.table(), gateway_end.clock());
      p2p::RctPslLower phone_lower(*phone_end.table());
      auto phone_rct = std::make_unique<p2p::RctStack>(phone_lower, phone_end.clock(), 4);
      {
        Gateway gateway(transport);
        transport.offer(gateway_end.sid());
        const int id = open_tunnel(*phone_rct, phone_end.sid(), gateway.server, gateway_end.sid(), source_port);
        if (id >= 0) {
          {
            PhoneConnection phone(*phone_rct, id);
            mbit = receive_goodput_mbit(phone.client, seconds);
          }
          phone_rct->Abort(id);
        }
      }
      phone_end.stop();
      phone_rct.reset();
    }
    gateway_end.stop();
  }
  shutdown(source, SHUT_RDWR);
  close(source);
  return mbit;
}

// kcptun across the link: the source on the loopback of the gateway's namespace with kcptun's server
// next to it, kcptun's client in the phone's namespace and the phone's client on that namespace's loopback.
constexpr uint16_t kKcptunUdpPort = 45102;
constexpr uint16_t kKcptunLocalPort = 45103;

// Sets kcptun_cpu to the CPU seconds both kcptun processes used.
double kcptun_mbit(const EmulatedLink& link, int seconds, double& kcptun_cpu) {
  int source = -1;
  uint16_t source_port = 0;
  linkem::run_in_netns(link.ns_b(), [&] { source = listen_loopback(source_port); });
  if (source < 0) return -1;
  std::thread(serve, source, source_one).detach();
  double mbit = -1;
  {
    Kcptun kcptun(link.ns_b(), "10.211.0.2:" + std::to_string(kKcptunUdpPort),
                  "127.0.0.1:" + std::to_string(source_port), link.ns_a(),
                  "127.0.0.1:" + std::to_string(kKcptunLocalPort));
    const int fd = connect_when_listening([&] {
      int fd = -1;
      linkem::run_in_netns(link.ns_a(), [&] { fd = connect_loopback(kKcptunLocalPort); });
      return fd;
    });
    if (fd >= 0) {
      mbit = receive_goodput_mbit(fd, seconds);
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
    kcptun_cpu = kcptun.cpu_seconds();
  }
  shutdown(source, SHUT_RDWR);
  close(source);
  return mbit;
}

struct LinkCase {
  const char* name;
  const char* options;
};

// The two links of the comparison. The bottleneck's queue holds 100 packets (a little more than the
// 20 Mbit/s link carries in one round trip), as in bench_rct_link.
constexpr LinkCase kLinks[] = {
    {"RTT 50 ms, 1% loss, no bottleneck", "--delay 25 --loss 1 --seed 1"},
    {"RTT 50 ms, 1% loss, 20 Mbit/s bottleneck", "--delay 25 --loss 1 --seed 1 --rate 20000 --limit 100"},
};

struct LinkRun {
  double mbit = 0;
  double cpu_seconds = 0;  // this process's, and kcptun's when it is used: where the time goes
};

// Kernel TCP, our tunnel and kcptun over one link, in turn (each round starts with another one).
// False when a measurement failed.
bool compare_on_link(const LinkCase& c, int seconds, int rounds, bool with_kcptun) {
  const std::string name = "mvtnl" + std::to_string(getpid());
  EmulatedLink link(name, c.options);
  if (!link.ok()) {
    std::fprintf(stderr, "bench_tunnel: linkem-up failed\n");
    return false;
  }
  auto measured = [](const std::function<double(double& peer_cpu)>& measure) {
    const double cpu_start = process_cpu_seconds();
    double peer_cpu = 0;
    LinkRun run;
    run.mbit = measure(peer_cpu);
    run.cpu_seconds = process_cpu_seconds() - cpu_start + peer_cpu;
    return run;
  };
  std::vector<std::function<LinkRun()>> contenders = {
      [&] { return measured([&](double&) { return kernel_tcp_mbit(link, seconds); }); },
      [&] { return measured([&](double&) { return tunnel_mbit(link, seconds); }); }};
  if (with_kcptun) {
    contenders.push_back([&] { return measured([&](double& cpu) { return kcptun_mbit(link, seconds, cpu); }); });
  }
  std::vector<std::vector<double>> mbit(contenders.size());
  std::vector<std::vector<double>> cpu(contenders.size());
  std::printf("gateway to phone over linkem (%s), %d s from the first byte, Mbit/s (CPU seconds)\n", c.name, seconds);
  std::printf("  round     kernel TCP           tunnel   %s\n", with_kcptun ? "        kcptun" : "");
  auto print_row = [&](const std::vector<double>& m, const std::vector<double>& s) {
    for (size_t k = 0; k < m.size(); ++k) std::printf("   %6.2f (%5.2f)", m[k], s[k]);
    std::printf("\n");
  };
  for (int i = 0; i < rounds; ++i) {
    std::vector<double> got(contenders.size());
    std::vector<double> used(contenders.size());
    for (size_t k = 0; k < contenders.size(); ++k) {
      const size_t which = (k + static_cast<size_t>(i)) % contenders.size();
      const LinkRun run = contenders[which]();
      got[which] = run.mbit;
      used[which] = run.cpu_seconds;
    }
    std::printf("  %5d", i + 1);
    print_row(got, used);
    for (size_t k = 0; k < got.size(); ++k) {
      if (got[k] <= 0) return false;
      mbit[k].push_back(got[k]);
      cpu[k].push_back(used[k]);
    }
  }
  std::vector<double> median_mbit;
  std::vector<double> median_cpu;
  for (size_t k = 0; k < contenders.size(); ++k) {
    median_mbit.push_back(benchutil::median(mbit[k]));
    median_cpu.push_back(benchutil::median(cpu[k]));
  }
  std::printf("  median");
  print_row(median_mbit, median_cpu);
  std::printf("  tunnel / kernel TCP  %6.2f  (medians)\n", median_mbit[1] / median_mbit[0]);
  if (with_kcptun) std::printf("  tunnel / kcptun      %6.2f  (medians)\n", median_mbit[1] / median_mbit[2]);
  return true;
}

int run_linkem(int seconds, int rounds) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench_tunnel --linkem: needs root (it makes two network namespaces)\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const bool with_kcptun = kcptun_installed();
  if (!with_kcptun) {
    std::printf(
        "kcptun-server or kcptun-client is not installed (scripts/bootstrap installs them): "
        "the kcptun column is skipped\n");
  } else {
    std::printf("kcptun as in its packaged examples (fast3, FEC 10+3, AES-128, no compression)\n");
  }
  for (const LinkCase& c : kLinks) {
    if (!compare_on_link(c, seconds, rounds, with_kcptun)) {
      std::printf("  a measurement failed (kcptun's log: %s)\n", Kcptun::log_path().c_str());
      return 1;
    }
  }
  std::remove(Kcptun::log_path().c_str());
  return 0;
}

#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--linkem") == 0) {
#ifdef MIREVALE_WITH_LINKEM
    return run_linkem(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5, argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
#else
    std::fprintf(stderr, "bench_tunnel: built without linkem\n");
    return 1;
#endif
  }
  if (argc > 1 && std::strcmp(argv[1], "--udp") == 0) {
    return run_udp(128u << 20, argc > 2 && std::strcmp(argv[2], "--udp-log") == 0);
  }
  // One path alone, for a profiler.
  if (argc > 1 && std::strcmp(argv[1], "--only-rct") == 0) {
    std::printf("bare RCT echo       %8.1f MB/s\n", bare_rct_echo(256u << 20));
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--peers") == 0) {
    return run_peers(argc > 2 ? std::max(1, std::atoi(argv[2])) : 5);
  }
  if (argc > 1 && std::strcmp(argv[1], "--pairs") == 0) {
    return run_pairs(argc > 2 ? std::max(1, std::atoi(argv[2])) : 9);
  }
  if (argc > 1 && std::strcmp(argv[1], "--only-tunnel") == 0) {
    uint16_t echo_port = 0;
    const int echo = start_echo_service(echo_port);
    std::printf("through the tunnel  %8.1f MB/s\n", tunnel_echo(echo_port, 256u << 20));
    close(echo);
    return 0;
  }
  return run_in_memory();
}
