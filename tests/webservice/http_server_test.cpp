// The HTTP server on loopback with curl and a websocket client: login, session expiry by the timer,
// channel documents on connect, command replies, a late send from another thread, and the bounds on
// workers: the websocket cap and the dropping of slow clients.
#include "webservice/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "../data/db_fixture.h"
#include "testutil.h"
#include "testutil/child_process.h"
#include "testutil/wait.h"

namespace {

using namespace std::chrono_literals;

int free_port() { return testutil::free_loopback_port(); }

using testutil::output_of;

class HttpServerTest : public datatest::DbTest {
 protected:
  HttpServerTest() {
    dir.write("web/index.html", "<p>index</p>");
    dir.write("web/login.html", "<form></form>");
    settings.set(&core::SettingsData::AccountName, "installer");
    settings.set(&core::SettingsData::AccountPassword, "secret");
    port = free_port();
    base = "http://127.0.0.1:" + std::to_string(port);
    config.listening_ports = "127.0.0.1:" + std::to_string(port);
    config.document_root = dir.file("web");
    config.firmware_dir = dir.file("fwupdate");
    config.worker_threads = 8;
  }
  void SetUp() override {
    server_ = std::make_unique<webservice::HttpServer>(rest, sessions, config);
    webservice::HttpServer& server = *server_;
    server.websocket_hooks.websocket_response = [](int type, std::string& reply) {
      reply = "{\"doc\":" + std::to_string(type) + "}";
      return 0;
    };
    server.websocket_hooks.websocket_decode = [](const std::string& text, std::string& reply, const std::string&) {
      if (text.find("\"action\":\"heartbeat\"") != std::string::npos) return 0;
      reply = "echo:" + text;
      return 1;
    };
    ASSERT_EQ(server.start(), 0);
  }

  std::string login_cookie() {
    std::string headers =
        output_of("curl -s -m 5 -D - -o /dev/null --data 'user=installer&pass=secret' " + base + "/login.html");
    size_t at = headers.find("Set-Cookie: ");
    if (at == std::string::npos) return "";
    return headers.substr(at + 12, headers.find("\r\n", at) - at - 12);
  }
  std::string status(const std::string& args) {
    return output_of("curl -s -m 5 -o /dev/null -w '%{http_code}' " + args);
  }

  // Runs a websocket client: it opens path, prints every message it gets within the wait, after
  // sending each of the texts.
  std::string websocket(const std::string& path, const std::string& cookie, const std::string& texts, double wait) {
    dir.write("ws.py",
              "import asyncio, sys, websockets\n"
              "async def main():\n"
              "    async with websockets.connect(sys.argv[1], extra_headers={'Cookie': sys.argv[2]}) as ws:\n"
              "        for t in [x for x in sys.argv[3].split('|') if x]:\n"
              "            await ws.send(t)\n"
              "        try:\n"
              "            while True:\n"
              "                print(await asyncio.wait_for(ws.recv(), float(sys.argv[4])))\n"
              "        except asyncio.TimeoutError:\n"
              "            pass\n"
              "asyncio.run(main())\n");
    return output_of("/usr/bin/python3 " + dir.file("ws.py") + " ws://127.0.0.1:" + std::to_string(port) + path + " '" +
                     cookie.substr(0, cookie.find(';')) + "' '" + texts + "' " + std::to_string(wait));
  }

  webservice::RestContext rest{settings, db, clock, {nullptr}, dir.path(), webservice::RestHooks{}};
  webservice::LoginSessions sessions{clock};
  int port = 0;
  std::string base;
  webservice::HttpServerConfig config;
  std::unique_ptr<webservice::HttpServer> server_;  // made once the configuration is complete
};

TEST_F(HttpServerTest, LoginCookieOpensPagesUntilTheTimerExpiresIt) {
  EXPECT_EQ(status(base + "/index.html"), "302");
  EXPECT_EQ(status(base + "/login.html"), "200");
  EXPECT_EQ(status("--data 'user=installer&pass=wrong' " + base + "/login.html"), "302");
  std::string cookie = login_cookie();
  ASSERT_EQ(cookie.rfind("mgs=", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(status("-b '" + pair + "' " + base + "/index.html"), "200");
  EXPECT_EQ(status("-b 'mgs=0' " + base + "/index.html"), "302");

  clock.advance_ms(540'000);  // used every 9 minutes: stays
  server_->timer_tick();
  EXPECT_EQ(status("-b '" + pair + "' " + base + "/index.html"), "200");
  clock.advance_ms(601'000);  // then left alone for more than 10 minutes
  server_->timer_tick();
  EXPECT_EQ(status("-b '" + pair + "' " + base + "/index.html"), "302");
}

TEST_F(HttpServerTest, ChannelsGetTheirDocumentAndCommandReplies) {
  std::string cookie = login_cookie();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(websocket("/getconfig", cookie, "", 0.5), "{\"doc\":1}\n");
  EXPECT_EQ(websocket("/openbox", cookie, "", 0.5), "{\"doc\":10}\n");
  // Outside the channel table: nothing on connect, only command replies; a heartbeat gets none.
  EXPECT_EQ(websocket("/chat", cookie, "{\"action\":\"heartbeat\"}|{\"action\":\"x\"}", 0.5),
            "echo:{\"action\":\"x\"}\n");
  for (int i = 0; i < 40 && server_->websockets().size() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server_->websockets().size(), 0u);  // every entry removed at close
  EXPECT_EQ(websocket("/getconfig", "mgs=1234", "", 0.5), "");
}

TEST_F(HttpServerTest, LateReplyFromAnotherThreadReachesTheWebsocket) {
  std::string cookie = login_cookie();
  testutil::LogCapture log;
  std::string got;
  std::thread client([&] { got = websocket("/chat", cookie, "", 3.0); });
  std::string key;
  for (int i = 0; i < 100 && key.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::string text = log.text();
    size_t at = text.find("Insert websocket_hashmap [key:");
    if (at != std::string::npos) key = text.substr(at + 30, text.find(']', at) - at - 30);
  }
  ASSERT_FALSE(key.empty());
  std::thread([&] { EXPECT_EQ(server_->websocketSend(key, "{\"late\":true}"), 0); }).join();
  client.join();
  EXPECT_EQ(got, "{\"late\":true}\n");
  EXPECT_EQ(server_->websocketSend(key, "gone"), -1);
}

// A server with few workers and short time-outs, so that its bounds are reached quickly.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  HttpServerLimitsTest() {
    config.worker_threads = 3;
    config.max_websockets = 2;
    config.request_timeout_ms = 300;
    config.keep_alive_timeout_ms = 300;
  }

  // Opens count websockets on path and keeps them open until killed; prints "open" or "refused <status>"
  // for each.
  std::unique_ptr<testutil::Child> hold_websockets(const std::string& cookie, int count) {
    dir.write("hold.py",
              "import asyncio, sys, websockets\n"
              "async def main():\n"
              "    held = []\n"
              "    for _ in range(int(sys.argv[3])):\n"
              "        try:\n"
              "            held.append(await websockets.connect(sys.argv[1], extra_headers={'Cookie': sys.argv[2]}))\n"
              "            print('open', flush=True)\n"
              "        except websockets.exceptions.InvalidStatusCode as e:\n"
              "            print('refused', e.status_code, flush=True)\n"
              "    await asyncio.sleep(3600)\n"
              "asyncio.run(main())\n");
    return std::make_unique<testutil::Child>(std::vector<std::string>{
        "/usr/bin/python3", dir.file("hold.py"), "ws://127.0.0.1:" + std::to_string(port) + "/chat",
        cookie.substr(0, cookie.find(';')), std::to_string(count)});
  }

  // A raw client connection to the server.
  int connect_client() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
};

// True once the server has closed fd (end of stream or reset), reading away whatever it answered first.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(HttpServerLimitsTest, WebsocketsBeyondTheCapAreRefusedAndRequestsStillFindAWorker) {
  std::string cookie = login_cookie();
  ASSERT_FALSE(cookie.empty());
  testutil::LogCapture log;
  auto holder = hold_websockets(cookie, 3);
  EXPECT_EQ(holder->read_line(10s), "open");
  EXPECT_EQ(holder->read_line(10s), "open");
  EXPECT_EQ(holder->read_line(10s), "refused 503");
  EXPECT_EQ(server_->websockets().size(), 2u);
  EXPECT_NE(log.text().find("Websocket /chat refused for 127.0.0.1: 2 websockets are open"), std::string::npos);

  // Two workers hold the websockets; requests still get the third.
  const std::string version = output_of("curl -s -m 10 " + base + "/api/v1/getVersion");
  EXPECT_NE(version.find("\"action\":\"getVersion\""), std::string::npos) << version;
  EXPECT_EQ(status("-b '" + cookie.substr(0, cookie.find(';')) + "' " + base + "/index.html"), "200");

  // A closed websocket makes room for the next one.
  holder.reset();
  ASSERT_TRUE(testutil::wait_until([&] { return server_->websockets().size() == 0; }, 10s));
  EXPECT_EQ(websocket("/getconfig", cookie, "", 0.5), "{\"doc\":1}\n");
}

TEST_F(HttpServerLimitsTest, SlowClientsAreDroppedAndFreeTheirWorkers) {
  // As many slow clients as workers: some trickle a request that never ends one byte at a time, the
  // others send part of a request line and go silent.
  struct Slow {
    int fd;
    bool trickles;
    bool dropped = false;
  };
  std::vector<Slow> clients;
  for (int i = 0; i < config.worker_threads; ++i) {
    int fd = connect_client();
    ASSERT_GE(fd, 0);
    bool trickles = i % 2 == 0;
    const std::string start = trickles ? "GET /login.html HTTP/1.1\r\nX-Slow: " : "GET /login.ht";
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    clients.push_back({fd, trickles});
  }
  const bool all_dropped = testutil::wait_until(
      [&] {
        bool all = true;
        for (Slow& c : clients) {
          if (!c.dropped && c.trickles) send(c.fd, "a", 1, MSG_NOSIGNAL);
          c.dropped = c.dropped || closed_by_server(c.fd);
          all = all && c.dropped;
        }
        return all;
      },
      20s);
  for (const Slow& c : clients) {
    EXPECT_TRUE(c.dropped) << (c.trickles ? "a trickling client" : "a silent client") << " still holds a worker";
    close(c.fd);
  }
  EXPECT_TRUE(all_dropped);
  EXPECT_EQ(status(base + "/login.html"), "200");
}

}  // namespace
