// The HTTP server on loopback with curl and a websocket client: login, session expiry by the timer,
// channel documents on connect, command replies, and a late send from another thread.
#include "webservice/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <thread>

#include "../data/db_fixture.h"
#include "testutil.h"
#include "testutil/child_process.h"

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

}  // namespace
