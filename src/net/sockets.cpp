/*
 * Wraps BSD socket calls with the gateway's defaults: IPv4 and close-on-exec descriptors. The
 * older calls report 0/-1, hand the descriptor back through an int& out parameter and log through
 * base::logf. open_udp_socket and connect_tcp_within return the descriptor itself instead.
 * SimpleConnectTcpServer and its one-shot variant share connect_with_retries, which parses the
 * address once and makes a fresh socket for each attempt.
 */
#include "net/sockets.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/log.h"

namespace net {

using base::logf;
namespace {

sockaddr_in local_address(uint16_t port, BindScope scope) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(scope == BindScope::kLoopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
  addr.sin_port = htons(port);
  return addr;
}

// The time-out is set as SO_SNDTIMEO, which Linux also applies to a blocking connect. The socket
// is switched to non-blocking only after it connects. With 3 attempts of 2 s, the worst case is
// three time-outs plus two 500 ms pauses, about 7 s.
int connect_with_retries(int& out, const std::string& ip, uint16_t port, int attempts, int timeout_s) {
  sockaddr_in addr{};
  if (!make_server_addr(addr, ip, port)) {
    logf("SimpleConnectTcpServer connect(%s:%d) fail!\n", ip, port);
    return -1;
  }
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The pause comes only between attempts, never before the first.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket() failure ends the retries at once, unlike a failed connect.
    if (fd < 0) {
      logf("Error: failed to SimpleConnectTcpServer create socket \n");
      return -1;
    }
    struct timeval tv {
      timeout_s, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      setnonblock(fd);
      out = fd;
      return 0;
    }
    logf("SimpleConnectTcpServer connect(%s:%d) fail!\n", ip, port);
    close(fd);
  }
  return -1;
}

}  // namespace

int bind_udp_socket(int& out, uint16_t port, BindScope scope) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logf("ERROR - unable to create udp socket\n");
    return -1;
  }
  int on = 1;
  // SO_BROADCAST lets this socket send to broadcast addresses.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
    logf("setsockopt (SO_BROADCAST)\n");
    close(fd);
    return -1;
  }
  if (setnonblock(fd) < 0) {
    logf("ERROR - cannot set socket options\n");
    close(fd);
    return -1;
  }
  // SO_REUSEADDR is set before bind, the only point where it has effect.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    logf("ERROR - socketOptions: Error at Setsockopt\n");
    close(fd);
    return -1;
  }
  sockaddr_in addr = local_address(port, scope);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    logf("Error: Unable to bind the default udp IP\n");
    close(fd);
    return -1;
  }
  out = fd;
  return 0;
}

// Always binds on any address, through bind_udp_socket's default scope. The event passes nullptr
// as its argument, so the callback learns the socket only from its fd parameter.
int bind_sock(int& out, struct event_base* base, struct event*& ev, uint16_t port, EventCallback callback) {
  if (bind_udp_socket(out, port) != 0) {
    logf("bind() error!\n");
    return -1;
  }
  ev = event_new(base, out, EV_READ | EV_PERSIST, callback, nullptr);
  if (!ev || event_add(ev, nullptr) != 0) {
    logf("bind() error!\n");
    return -1;
  }
  logf("bind() success - [INADDR_ANY] [%u]\n", unsigned(port));
  return 0;
}

int bind_tcp_socket(int& out, uint16_t port, BindScope scope) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    logf("ERROR - unable to create tcp socket\n");
    return -1;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = local_address(port, scope);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    logf("Error: Unable to bind the default tcp IP [%d]\n", int(port));
    close(fd);
    return -1;
  }
  // A backlog of 8 bounds the queue of connections not yet accepted.
  if (listen(fd, 8) < 0) {
    logf("Error: Unable to listen Tcp\n");
    close(fd);
    return -1;
  }
  setnonblock(fd);
  out = fd;
  return 0;
}

bool make_server_addr(struct sockaddr_in& addr, const std::string& ip, uint16_t port) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes only dotted IPv4 text, so a host name such as "localhost" gives false. Zeroing
  // the struct first clears sin_zero.
  return inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;
}

int SimpleConnectTcpServer(int& out, const std::string& ip, uint16_t port) {
  return connect_with_retries(out, ip, port, 3, 2);
}

int OnceSimpleConnectTcpServer(int& out, const std::string& ip, uint16_t port) {
  return connect_with_retries(out, ip, port, 1, 1);
}

int setnonblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int setblock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

int open_udp_socket(uint32_t ip, uint16_t port, bool broadcast, int receive_buffer) {
  // Non-blocking and close-on-exec are set atomically at creation.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // Reuse is asked only for a named port. Port 0 lets the system pick a free one.
  if (port != 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // ip and port arrive in host order and are converted here. ip 0 is INADDR_ANY.
  sa.sin_addr.s_addr = htonl(ip);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_tcp_within(uint32_t ip, uint16_t port, int timeout_ms, int& err) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  // A non-blocking connect normally returns EINPROGRESS. Any other error fails at once, with errno
  // in err.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    err = errno;
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  // so_error starts as ETIMEDOUT, so a poll that times out (0) or fails (-1) reports a time-out.
  // When poll sees the socket writable, SO_ERROR replaces it with the connect's real result, 0 on
  // success.
  int so_error = ETIMEDOUT;
  if (poll(&p, 1, timeout_ms) == 1) {
    socklen_t len = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  }
  if (so_error != 0) {
    err = so_error;
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port_of(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // 0 doubles as the failure value, since a bound socket never has port 0.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

int writes(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  int busy_failures = 0;
  while (done < len) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The error comes back as EPIPE instead
    // and ends the call with -1.
    ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += size_t(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    logf("write Error : %d (%d, %d)\n", errno, fd, int(len));
    // Busy failures are counted over the whole call and not reset on progress. For example,
    // EAGAIN, 100 bytes sent, then EAGAIN twice more returns -1 after three 1 ms pauses.
    if (++busy_failures >= 4) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return int(len);
}

}  // namespace net
