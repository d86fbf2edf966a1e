// Socket set-up shared by every subsystem that talks on the network: bound UDP and listening TCP sockets,
// connects with retries or a time limit, non-blocking mode, local ports and complete writes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

struct event_base;
struct event;

namespace net {

// Which local addresses a bound socket listens on: all of them, or loopback only (ports that only
// this board's own programs and the tunnel server may reach).
enum class BindScope { kAnyAddress, kLoopbackOnly };

// UDP socket with broadcast allowed, non-blocking, address reuse, bound to any address (or loopback). 0 / -1.
int bind_udp_socket(int& out, uint16_t port, BindScope scope = BindScope::kAnyAddress);
// bind_udp_socket plus a persistent read event on base calling callback (no argument). 0 / -1.
using EventCallback = void (*)(int fd, short what, void* arg);
int bind_sock(int& out, struct event_base* base, struct event*& ev, uint16_t port, EventCallback callback);
// Listening TCP socket (address reuse, backlog 8, non-blocking) on any address (or loopback). 0 / -1.
int bind_tcp_socket(int& out, uint16_t port, BindScope scope = BindScope::kAnyAddress);
// IPv4 socket address from dotted text and port; false when the text is not an address.
bool make_server_addr(struct sockaddr_in& addr, const std::string& ip, uint16_t port);
// TCP connect with a 2 s send time-out, up to 3 attempts 500 ms apart; non-blocking afterwards. 0 / -1.
int SimpleConnectTcpServer(int& out, const std::string& ip, uint16_t port);
// One attempt with a 1 s send time-out.
int OnceSimpleConnectTcpServer(int& out, const std::string& ip, uint16_t port);
int setnonblock(int fd);
// Clears O_NONBLOCK again (a socket that sends whole records and may wait for the kernel). 0 / -1.
int setblock(int fd);

// A non-blocking UDP socket bound to ip:port (host order; ip 0 any address, port 0 a port of the system's
// choice), with address reuse when a port is named, broadcast when asked, and a receive buffer of
// receive_buffer bytes when it is above 0 (the kernel caps it at net.core.rmem_max). Its fd, or -1.
int open_udp_socket(uint32_t ip, uint16_t port, bool broadcast, int receive_buffer);
// A non-blocking TCP connection to ip:port (host order) made within timeout_ms: its fd, or -1 with the
// reason (an errno value) in err.
int connect_tcp_within(uint32_t ip, uint16_t port, int timeout_ms, int& err);
// The local port a socket is bound to; 0 when it cannot be read.
uint16_t local_port_of(int fd);
// Writes every byte, retrying a busy socket three times 1 ms apart. len, or -1.
int writes(int fd, const void* data, size_t len);

}  // namespace net
