// TCP goodput through the tunnel: a client connects to a port on the phone's side, a small phone agent
// carries the bytes over the session's RCT channel (real PSL session tables joined in memory) to the
// tunnel server, which connects to an echo service on loopback. Measured next to a direct loopback TCP
// connection to the same echo service in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "testutil.h"
#include "tunnel/psl_pair.h"
#include "tunnel/tunnel_server.h"
#include "tunnel/tunnel_wire.h"

namespace {

using tunnel::Bytes;

int listen_loopback(uint16_t& port) {
  const int fd = testutil::bind_loopback(SOCK_STREAM, port);
  listen(fd, 8);
  return fd;
}

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Echoes every connection it accepts until the listener is closed.
void echo_service(int listener) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      close(fd);
    }).detach();
  }
}

// Sends `total` bytes on fd while reading the echo; MB/s of the whole round.
double echo_goodput(int fd, size_t total) {
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([fd, total] {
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
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return got == total ? static_cast<double>(total) / s / 1e6 : 0.0;
}

// The phone's side of one forwarded connection: TCP from the local client to type 2 messages, and the
// gateway's type 2 messages back to the client. Pause (5) holds the upload until resume (6) or one
// more chunk (7).
class PhoneAgent {
 public:
  PhoneAgent(p2p::RctStack& rct, int id, int client, uint8_t index) : rct_(rct), id_(id), client_(client), index_(index) {
    up_ = std::thread([this] { upload(); });
    down_ = std::thread([this] { download(); });
  }
  ~PhoneAgent() {
    done_ = true;
    shutdown(client_, SHUT_RDWR);
    up_.join();
    down_.join();
  }

 private:
  void upload() {
    std::vector<uint8_t> buf(tunnel::kTunnelHeaderSize + tunnel::kTunnelMaxData);
    while (!done_) {
      while (paused_ > 0 && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const ssize_t n = recv(client_, buf.data() + 4, tunnel::kTunnelMaxData, 0);
      if (n <= 0) return;
      tunnel::encode_tunnel_header({tunnel::TUNNEL_MSG_DATA, index_, static_cast<uint16_t>(n)}, buf.data());
      if (rct_.Write(id_, buf.data(), 4 + static_cast<size_t>(n)) < 0) return;
      if (paused_ == 1) paused_ = 2;
    }
  }
  void download() {
    while (!done_) {
      const tunneltest::PhoneMessage m = tunneltest::read_phone_message(rct_, id_, 200);
      if (m.type == tunnel::TUNNEL_MSG_DATA) {
        send(client_, m.payload.data(), m.payload.size(), MSG_NOSIGNAL);
      } else if (m.type == tunnel::TUNNEL_MSG_PAUSE) {
        paused_ = 2;
      } else if (m.type == tunnel::TUNNEL_MSG_RESUME) {
        paused_ = 0;
      } else if (m.type == tunnel::TUNNEL_MSG_ONE_MORE) {
        paused_ = 1;
      }
    }
  }

  p2p::RctStack& rct_;
  int id_;
  int client_;
  uint8_t index_;
  std::atomic<bool> done_{false};
  std::atomic<int> paused_{0};  // 0 flowing, 1 one more chunk, 2 paused
  std::thread up_;
  std::thread down_;
};

}  // namespace

int main() {
  constexpr size_t kDirectBytes = 256u << 20;
  constexpr size_t kTunnelBytes = 16u << 20;
  uint16_t echo_port = 0;
  const int echo = listen_loopback(echo_port);
  std::thread(echo_service, echo).detach();

  const int direct = connect_loopback(echo_port);
  const double direct_mbs = echo_goodput(direct, kDirectBytes);
  close(direct);

  // The same round trip on a bare RCT channel over the same kind of link: what the tunnel server adds.
  double rct_mbs = 0;
  {
    tunneltest::PslPair bare;
    bare.transport->initialize(8);
    auto [gsid, psid] = bare.open_session();
    std::thread gateway_side([&, gsid = gsid] {
      const int gid = bare.transport->rct_create(gsid, 5000, 0);
      std::vector<uint8_t> buf(65536);
      size_t got = 0;
      while (got < kTunnelBytes) {
        const int n = bare.transport->rct_read(gid, buf.data(), buf.size(), 2000);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (bare.transport->rct_write(gid, buf.data(), static_cast<size_t>(n)) < 0) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      bare.transport->rct_abort(gid);
    });
    const int pid = bare.phone_rct->Create(psid, 5000, 0);
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      std::vector<uint8_t> chunk(8192, 0x33);
      for (size_t sent = 0; sent < kTunnelBytes; sent += chunk.size()) bare.phone_rct->Write(pid, chunk.data(), chunk.size());
    });
    std::vector<uint8_t> buf(65536);
    size_t got = 0;
    while (got < kTunnelBytes) {
      const int n = bare.phone_rct->Read(pid, buf.data(), buf.size(), 2000);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rct_mbs = got == kTunnelBytes ? static_cast<double>(got) / s / 1e6 : 0.0;
    writer.join();
    gateway_side.join();
    bare.phone_rct->Abort(pid);
    bare.transport->deinitialize();
  }

  tunneltest::PslPair pair;
  tunnel::TunnelServer server(*pair.transport, core::system_clock(), tunnel::TunnelServerOptions{10, false});
  server.PeerTunnelServerInitialize(8);
  server.PeerTunnelServer_GetSessionInfo([](const tunnel::TunnelSessionInfo&, const char*) { return 0; }, nullptr);
  server.PeerTunnelServer_Start("GATEWAY");
  auto [gateway_sid, phone_sid] = pair.open_session();
  const int id = pair.phone_rct->Create(phone_sid, 5000, 0);
  const Bytes request = tunnel::encode_open_request(tunnel::kTunnelVersion, Bytes{'b'});
  pair.phone_rct->Write_UrgentData(p2p::kRctInternalGuard, id, request.data(), request.size());
  if (id < 0 || tunneltest::read_phone_message(*pair.phone_rct, id).type != tunnel::TUNNEL_MSG_ACCEPTED) {
    std::printf("tunnel session not accepted\n");
    return 1;
  }
  server.PeerTunnel_SetBufSize(gateway_sid, 5120000);
  const Bytes open = tunnel::tunnel_message(tunnel::TUNNEL_MSG_OPEN, 1,
                                            tunnel::encode_open_address({0x7F000001, echo_port}));
  pair.phone_rct->Write(id, open.data(), open.size());

  uint16_t phone_port = 0;
  const int phone_listener = listen_loopback(phone_port);
  const int client = connect_loopback(phone_port);
  const int accepted = accept(phone_listener, nullptr, nullptr);
  double tunnel_mbs = 0;
  {
    PhoneAgent agent(*pair.phone_rct, id, accepted, 1);
    tunnel_mbs = echo_goodput(client, kTunnelBytes);
  }
  close(client);
  close(accepted);
  close(phone_listener);
  pair.phone_rct->Abort(id);
  server.PeerTunnelServerDeInitialize();

  std::printf("echo round trip, goodput of the bytes echoed back\n");
  std::printf("  direct loopback TCP        %8.1f MB/s  (%zu MiB)\n", direct_mbs, kDirectBytes >> 20);
  std::printf("  through the tunnel         %8.1f MB/s  (%zu MiB; PSL link in memory, real RCT)\n", tunnel_mbs,
              kTunnelBytes >> 20);
  std::printf("  bare RCT echo, same link    %8.1f MB/s  (%zu MiB)\n", rct_mbs, kTunnelBytes >> 20);
  std::printf("  tunnel / direct            %8.3f\n", direct_mbs > 0 ? tunnel_mbs / direct_mbs : 0.0);
  std::printf("  tunnel / bare RCT          %8.3f\n", rct_mbs > 0 ? tunnel_mbs / rct_mbs : 0.0);
  close(echo);
  return 0;
}
