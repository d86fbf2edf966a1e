// Socket helpers of the PSL kit (see psl_kit_sockets.h).
#include "p2p/psl_kit_sockets.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "net/sockets.h"

namespace p2p {

namespace {

// A phone's bulk flow arrives in bursts of hundreds of datagrams while the receive thread waits for the
// session lock; the default buffer (about 200 KB) dropped 2% of them on loopback, and each drop stalls an
// RCT stream until it is repaired.
constexpr int kUdpReceiveBuffer = 2 << 20;

}  // namespace

sockaddr_in psl_to_sockaddr(const Ipv4Address& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.port);
  sa.sin_addr.s_addr = htonl(a.ip);
  return sa;
}

Ipv4Address psl_from_sockaddr(const sockaddr_in& sa) {
  return Ipv4Address{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

uint32_t psl_parse_ip(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

// A send that finds the socket's buffer full (an uplink whose queue is full) drops the datagram, as a
// full link would, and the layers above repair what they need. Taking it as a failed send ended the
// phone's reliable channel on the first congested burst.
bool psl_send_buffer_full(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

int psl_bind_udp(uint32_t ip, uint16_t port, bool broadcast) {
  return net::open_udp_socket(ip, port, broadcast, kUdpReceiveBuffer);
}

int psl_connect_tcp(const Ipv4Address& to, int& err) {
  return net::connect_tcp_within(to.ip, to.port, PSL_TCP_CONNECT_MS, err);
}

void psl_make_blocking_for_records(int fd) {
  net::setblock(fd);
  timeval limit{0, PSL_TCP_SEND_LIMIT_MS * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int psl_connect_first_server(const std::vector<Ipv4Address>& servers, Ipv4Address& which) {
  for (const Ipv4Address& s : servers) {
    int err = 0;
    const int fd = psl_connect_tcp(s, err);
    if (fd < 0) continue;
    psl_make_blocking_for_records(fd);
    which = s;
    return fd;
  }
  return -1;
}

}  // namespace p2p
