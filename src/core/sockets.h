// Socket set-up shared by the event loop and the gateway's TCP clients: bound UDP and listening TCP
// sockets, connects with retries, non-blocking mode and complete writes.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

struct event_base;
struct event;

namespace core {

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
// Writes every byte, retrying a busy socket three times 1 ms apart. len, or -1.
int writes(int fd, const void* data, size_t len);

}  // namespace core
