// Socket helpers the PSL kit's sources share: address forms, non-blocking UDP sockets, and TCP
// connections to the P2P service that carry whole records.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "p2p/psl_packet.h"

namespace p2p {

constexpr int PSL_TCP_CONNECT_MS = 2000;    // a TCP connection to a master or server is made within this
constexpr int PSL_TCP_SEND_LIMIT_MS = 500;  // a record not taken by the kernel within this breaks the connection

sockaddr_in psl_to_sockaddr(const Ipv4Address& a);
Ipv4Address psl_from_sockaddr(const sockaddr_in& sa);
// A dotted address as a host-order IPv4 address; 0 when it is none.
uint32_t psl_parse_ip(const std::string& text);
// The sockets do not block: a send error that means the socket's buffer is full.
bool psl_send_buffer_full(int error);
// A non-blocking UDP socket bound to ip:port (port 0: any) with a large receive buffer. Its fd, or -1.
int psl_bind_udp(uint32_t ip, uint16_t port, bool broadcast);
// A TCP connection to `to` within PSL_TCP_CONNECT_MS: its fd, or -1 with the reason in `err`.
int psl_connect_tcp(const Ipv4Address& to, int& err);
// A connected TCP socket made blocking for whole-record sends, with a send time limit.
void psl_make_blocking_for_records(int fd);
// The first of servers, in order, that takes a TCP connection, made ready for records: its fd (and the
// server in `which`), or -1 when none does.
int psl_connect_first_server(const std::vector<Ipv4Address>& servers, Ipv4Address& which);

}  // namespace p2p
