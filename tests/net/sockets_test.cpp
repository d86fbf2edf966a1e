/*
 * Drives the net socket helpers over loopback. A bound UDP socket receives a datagram, and a TCP
 * listener takes a connection whose 20000-byte write is read back in full. A connect to a port
 * with no listener fails after three logged attempts. A second bind of a port already held fails
 * with a log line. Ports come from testutil::free_loopback_port, which only knows that each was
 * free a moment earlier.
 */
#include "net/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testutil.h"

namespace {

// A port that was free a moment ago.
uint16_t free_port(int type) { return testutil::free_loopback_port(type); }

TEST(Sockets, UdpSocketIsBoundAndReceives) {
  int fd = -1;
  uint16_t port = free_port(SOCK_DGRAM);
  ASSERT_EQ(net::bind_udp_socket(fd, port), 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  ASSERT_TRUE(net::make_server_addr(to, "127.0.0.1", port));
  ASSERT_EQ(sendto(sender, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 4);
  char buf[16];
  ssize_t n = -1;
  // recv on this socket returns -1 until the datagram lands, so it is retried every 10 ms, up to
  // 100 times (about one second).
  for (int i = 0; i < 100 && n < 0; ++i) {
    n = recv(fd, buf, sizeof buf, 0);  // non-blocking
    if (n < 0) usleep(10000);
  }
  EXPECT_EQ(n, 4);
  close(sender);
  close(fd);
}

TEST(Sockets, TcpListenConnectAndCompleteWrite) {
  int listener = -1;
  uint16_t port = free_port(SOCK_STREAM);
  ASSERT_EQ(net::bind_tcp_socket(listener, port), 0);
  int client = -1;
  ASSERT_EQ(net::SimpleConnectTcpServer(client, "127.0.0.1", port), 0);
  int server = -1;
  // accept is retried every 10 ms for up to 100 tries, in the same way as the UDP receive above.
  for (int i = 0; i < 100 && server < 0; ++i) {
    server = accept(listener, nullptr, nullptr);
    if (server < 0) usleep(10000);
  }
  ASSERT_GE(server, 0);
  std::string data(20000, 'x');
  // writes must report all 20000 bytes. The reader then loops over 4096-byte receives until the
  // full text is in and compares it byte for byte.
  EXPECT_EQ(net::writes(client, data.data(), data.size()), int(data.size()));
  std::string got;
  char buf[4096];
  while (got.size() < data.size()) {
    ssize_t n = recv(server, buf, sizeof buf, 0);
    if (n > 0)
      got.append(buf, size_t(n));
    else
      usleep(1000);
  }
  EXPECT_EQ(got, data);
  close(server);
  close(client);
  close(listener);
}

TEST(Sockets, RefusedConnectIsTriedThreeTimes) {
  uint16_t port = free_port(SOCK_STREAM);
  testutil::LogCapture log;
  int fd = -1;
  EXPECT_EQ(net::SimpleConnectTcpServer(fd, "127.0.0.1", port), -1);
  std::string expected = "SimpleConnectTcpServer connect(127.0.0.1:" + std::to_string(port) + ") fail!\n";
  // Three identical lines: the connect is attempted three times before -1 is returned.
  EXPECT_EQ(log.text(), expected + expected + expected);
  // The single-attempt variant also returns -1 when the host text cannot be used as an address.
  EXPECT_EQ(net::OnceSimpleConnectTcpServer(fd, "not-an-address", port), -1);
}

TEST(Sockets, PortInUseIsReported) {
  int first = -1, second = -1;
  uint16_t port = free_port(SOCK_STREAM);
  ASSERT_EQ(net::bind_tcp_socket(first, port), 0);
  testutil::LogCapture log;
  // `first` still holds the port, so this bind fails and logs the port number.
  EXPECT_EQ(net::bind_tcp_socket(second, port), -1);
  EXPECT_TRUE(log.contains("Error: Unable to bind the default tcp IP [" + std::to_string(port) + "]\n"));
  close(first);
}

}  // namespace
