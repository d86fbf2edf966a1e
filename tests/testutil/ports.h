// Sockets for tests: bound to a port of the system's choice on loopback, or to a named address of a
// test namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testutil {

// A socket of the given type (SOCK_STREAM, SOCK_DGRAM) bound to a port of the system's choice on
// 127.0.0.1; port receives the number. Returns the descriptor (-1 on failure).
inline int bind_loopback(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that was free a moment ago.
inline uint16_t free_loopback_port(int type = SOCK_STREAM) {
  uint16_t port = 0;
  close(bind_loopback(type, port));
  return port;
}

// A UDP socket bound to address:port (0: a port of the system's choice); -1 when it cannot be bound.
inline int bound_udp(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address, &me.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testutil
