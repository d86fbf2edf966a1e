// One end of RCT on a PSL session over UDP.
#include "rct_udp_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netns.h"

namespace rctudp {

PslUdpEnd::PslUdpEnd(const EndConfig& config)
    : table_(std::make_shared<p2p::PslSessionTable>(
          clock_, [this](const p2p::PslSendPath& path, std::span<const uint8_t> d) { return send(path, d); }, 2)) {
  // On Linux a socket stays in the namespace it was created in, so the descriptor keeps working
  // after the call returns to the current namespace.
  linkem::run_in_netns(config.netns, [&] {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // 4 << 20 asks for 4 MiB of receive and send buffer.
    const int buffer = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(config.port);
    sa.sin_addr.s_addr = htonl(config.local_ip);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  });
  // Without a bound socket no session is opened and no thread started; sid_ stays -1, so ok()
  // reports false.
  if (fd_ < 0) return;
  p2p::PslSessionSetup s;
  s.role = config.role;
  s.peer_uid = config.role == p2p::PslRole::device ? "PHONE000000000000001" : "ABCD1234567890EFGHIJ";
  s.random_id = {0x52, 0x43, 0x54, 0x55, 0x44, 0x50, 0x01, 0x02};
  s.has_random_id = true;
  s.send_random_id = true;
  s.path = {p2p::PslPathKind::p2p, {config.peer_ip, config.port}};
  s.local_address = {config.local_ip, config.port};
  s.remote_protocol_version = p2p::PSL_PROTOCOL_VERSION;
  sid_ = table_->open_session(s);
  // The thread starts last, once the session exists.
  receiver_ = std::thread([this] { receive_loop(); });
}

PslUdpEnd::~PslUdpEnd() {
  stop();
  // stop() joins the thread before the descriptor is closed, so the loop never polls a closed
  // socket.
  if (fd_ >= 0) close(fd_);
}

void PslUdpEnd::stop() {
  done_ = true;
  if (receiver_.joinable()) receiver_.join();
}

int PslUdpEnd::send(const p2p::PslSendPath& path, std::span<const uint8_t> datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(path.address.port);
  to.sin_addr.s_addr = htonl(path.address.ip);
  const ssize_t n = sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return n < 0 ? -1 : static_cast<int>(n);
}

void PslUdpEnd::receive_loop() {
  uint8_t buffer[2048];
  p2p::PslPacketView packet;  // unscrambled in the buffer itself
  while (!done_) {
    pollfd p{fd_, POLLIN, 0};
    // After each wakeup the socket is drained with non-blocking reads until none is left, and the
    // burst is then closed once.
    if (poll(&p, 1, 5) > 0) {
      for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n =
            recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n <= 0) break;
        // Parsing unscrambles in place, so the packet view points into the buffer and must be
        // handled before the next recvfrom.
        if (p2p::psl_parse_packet_in_place(std::span<uint8_t>(buffer, static_cast<size_t>(n)), packet)) {
          table_->on_packet(packet, p2p::Ipv4Address{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
        }
      }
      table_->end_receive_burst();
    }
    // Due tasks run after every poll, with or without data, so timers advance about every 5 ms.
    table_->run_due_tasks();
  }
}

RctUdpEnd::RctUdpEnd(const EndConfig& config)
    : end_(config), stack_(std::make_unique<p2p::RctStack>(lower_, end_.clock(), 4)) {}

RctUdpEnd::~RctUdpEnd() {
  // Once the thread has ended, no datagram or timer can call into the stack while it is destroyed.
  end_.stop();
  stack_.reset();  // after the receive thread: the stack leaves its callbacks in the table
}

}  // namespace rctudp
