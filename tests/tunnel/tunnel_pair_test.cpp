// The tunnel server on real PSL sessions and RCT channels, joined in memory to a phone's: the handshake
// and a forwarded TCP connection end to end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "psl_pair.h"
#include "tunnel/tunnel_server.h"

namespace tunnel {
namespace {

TEST(TunnelOverRct, HandshakeAndEchoThroughTheGateway) {
  // An echo service on an ephemeral loopback port, standing for the gateway's own port.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks an ephemeral port; getsockname then writes that port
  // back into a for the open message below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  listen(listener, 1);
  // Accepts one connection and sends each received piece straight back until end of stream or an
  // error, then returns the byte count so the test can check it.
  auto echo = std::async(std::launch::async, [listener] {
    const int fd = accept(listener, nullptr, nullptr);
    uint8_t buf[4096];
    size_t total = 0;
    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
      // in the test process.
      send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
    close(fd);
    return total;
  });

  tunneltest::PslPair pair;
  TunnelServer server(*pair.transport, base::system_clock(), TunnelServerOptions{10, false, nullptr});
  ASSERT_EQ(server.PeerTunnelServerInitialize(8), 0);
  // Accepts the session only when the auth bytes exactly match the phone's string, returning 0;
  // any other auth gets -1.
  server.PeerTunnelServer_GetSessionInfo(
      [](const TunnelSessionInfo& info, const char*) {
        return std::string(reinterpret_cast<const char*>(info.auth), static_cast<size_t>(info.auth_length)) ==
                       "let me in"
                   ? 0
                   : -1;
      },
      nullptr);
  ASSERT_EQ(server.PeerTunnelServer_Start("GATEWAY"), 0);

  auto [gateway_sid, phone_sid] = pair.open_session();
  const int id = pair.phone_rct->Create(phone_sid, 5000, 0);
  ASSERT_GE(id, 0);
  const std::string auth = "let me in";
  const Bytes request = encode_open_request(kTunnelVersion, Bytes(auth.begin(), auth.end()));
  // The open request goes as urgent data under kRctInternalGuard, and the ACCEPTED reply is read
  // back from the same channel.
  ASSERT_GT(pair.phone_rct->Write_UrgentData(p2p::kRctInternalGuard, id, request.data(), request.size()), 0);
  tunneltest::PhoneMessage reply = tunneltest::read_phone_message(*pair.phone_rct, id);
  EXPECT_EQ(reply.type, TUNNEL_MSG_ACCEPTED);
  EXPECT_TRUE(server.session_active(gateway_sid));

  const Bytes open = tunnel_message(TUNNEL_MSG_OPEN, 3, encode_open_address({0x7F000001, ntohs(a.sin_port)}));
  ASSERT_GT(pair.phone_rct->Write(id, open.data(), open.size()), 0);
  Bytes sent;
  // 40 chunks of 4000 bytes give 160000 bytes, each chunk filled with its own number, so a lost or
  // reordered chunk fails the comparison.
  for (int i = 0; i < 40; ++i) {
    const Bytes chunk(4000, static_cast<uint8_t>(i));
    const Bytes m = tunnel_message(TUNNEL_MSG_DATA, 3, chunk);
    ASSERT_GT(pair.phone_rct->Write(id, m.data(), m.size()), 0);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
  }
  Bytes echoed;
  // Echoed data can come back in pieces of any size, so the loop counts bytes rather than
  // messages.
  while (echoed.size() < sent.size()) {
    const tunneltest::PhoneMessage m = tunneltest::read_phone_message(*pair.phone_rct, id);
    ASSERT_EQ(m.type, TUNNEL_MSG_DATA);
    EXPECT_EQ(m.index, 3);
    echoed.insert(echoed.end(), m.payload.begin(), m.payload.end());
  }
  EXPECT_EQ(echoed, sent);
  // The phone closes its end; the echo service sees its end of stream.
  const Bytes finished = tunnel_message(TUNNEL_MSG_FINISHED, 3);
  ASSERT_GT(pair.phone_rct->Write(id, finished.data(), finished.size()), 0);
  // get() blocks until the echo thread sees end of stream, which proves FINISHED reached the local
  // socket.
  EXPECT_EQ(echo.get(), sent.size());
  // The echo thread closing its socket makes the server send CLOSE for the index.
  const tunneltest::PhoneMessage end = tunneltest::read_phone_message(*pair.phone_rct, id);
  EXPECT_EQ(end.type, TUNNEL_MSG_CLOSE);
  pair.phone_rct->Abort(id);
  server.PeerTunnelServerDeInitialize();
  close(listener);
}

}  // namespace
}  // namespace tunnel
