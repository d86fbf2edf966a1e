// The web service of the built daemon, reached with curl and a websocket client, inside a network
// namespace of the test's own (the daemon's port 8008 is fixed, other tests may use it at the same time).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "daemon.h"

namespace {

using namespace std::chrono_literals;

const std::string kBase = "http://127.0.0.1:8008";

using testutil::output_of;

// "<status> <body>" of a curl request.
std::string curl(const std::string& args) {
  return output_of("curl -s -m 10 -w ' %{http_code}' " + args);
}

class WebDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(testutil::shell("ip link set lo up"), 0);
    ASSERT_TRUE(daemon.prepare());
    std::string ini = lab.read("default.ini");
    lab.write("default.ini", ini + "[Account]\nName=installer\nPassword=lab+pass word\n");
    lab.write("web/Download/zip/localcms.zip", "zip bytes");
    lab.write("upload.txt", "uploaded bytes\n");
    ASSERT_TRUE(daemon.start());
    for (int i = 0; i < 100; ++i) {
      if (curl(kBase + "/api/v1/getVersion -o /dev/null") == " 200") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the web service did not answer\n" << daemon.log();
  }

  // Logs in and returns the "mgs=<hex>" cookie, or "" when no cookie came back.
  std::string login(const std::string& password) {
    std::string headers = output_of("curl -s -m 10 -D - -o /dev/null --data-urlencode user=installer --data-urlencode 'pass=" +
                                    password + "' " + kBase + "/login.html");
    size_t at = headers.find("Set-Cookie: mgs=");
    if (at == std::string::npos) return "";
    size_t end = headers.find(';', at);
    return headers.substr(at + 12, end - at - 12);
  }

  std::string websocket(const std::string& path, const std::string& cookie) {
    std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    headers = {'Cookie': sys.argv[2]} if sys.argv[2] else {}\n"
        "    try:\n"
        "        async with websockets.connect('ws://127.0.0.1:8008' + sys.argv[1], extra_headers=headers) as ws:\n"
        "            await ws.send('{\"action\":\"heartbeat\"}')\n"
        "            try:\n"
        "                await asyncio.wait_for(ws.recv(), 0.5)\n"
        "                print('message')\n"
        "            except asyncio.TimeoutError:\n"
        "                print('open')\n"
        "    except Exception as e:\n"
        "        print('refused')\n"
        "asyncio.run(main())\n";
    lab.write("ws_client.py", script);
    return output_of("/usr/bin/python3 " + lab.file("ws_client.py") + " " + path + " '" + cookie + "'");
  }

  testutil::TempDir lab;
  testutil::Daemon daemon{lab};
};

TEST_F(WebDaemon, RoutesRestCallsPagesAndOpenFiles) {
  EXPECT_EQ(curl(kBase + "/api/v1/getVersion"),
            "{\"success\":true,\"data\":{\"Version\":\"1.0.05_20200624_160024\"},\"action\":\"getVersion\"} 200");
  std::string system = curl("'" + kBase + "/cloud/getSystem?SerialNo=1&x=2'");
  EXPECT_EQ(system.rfind("{\"success\":true,\"data\":{\"System\":", 0), 0u) << system;
  EXPECT_EQ(curl(kBase + "/cloud/getsystem"), " 500");
  EXPECT_EQ(curl(kBase + "/api/v1/noSuchCall"), " 500");
  // "/api/v1" alone is a page: without a session it is redirected to the login page.
  EXPECT_EQ(curl("-o /dev/null -w '%{redirect_url} %{http_code}' " + kBase + "/api/v1"), "http://127.0.0.1:8008/login.html 302");
  EXPECT_EQ(curl("-o /dev/null -w '%{redirect_url} %{http_code}' " + kBase + "/index.html"),
            "http://127.0.0.1:8008/login.html 302");
  EXPECT_EQ(curl(kBase + "/Download/zip/localcms.zip"), "zip bytes 200");
  std::string login_page = curl(kBase + "/login.html");
  EXPECT_EQ(login_page.substr(login_page.size() - 4), " 200");
  EXPECT_EQ(curl("'" + kBase + "/api/v1/FWDownload?name=../Mirevale.ini' -o /dev/null"), " 404");
  // An empty plain reply is the closing chunk alone: a second one would be read as the next reply.
  std::string raw = output_of(
      "/usr/bin/python3 -c 'import socket; s = socket.create_connection((\"127.0.0.1\", 8008)); "
      "s.sendall(b\"GET /api/v1/FWList HTTP/1.1\\r\\nHost: 127.0.0.1:8008\\r\\nConnection: close\\r\\n\\r\\n\"); "
      "print(b\"\".join(iter(lambda: s.recv(4096), b\"\")).split(b\"\\r\\n\\r\\n\", 1)[1])'");
  EXPECT_EQ(raw, "b'0\\r\\n\\r\\n'\n");

  std::string log = daemon.log();
  EXPECT_NE(log.find("Starting Web / RESTful Server on port 8008, serving ./web\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SerialNo : 1\n"), std::string::npos) << log;
}

TEST_F(WebDaemon, UploadsTakePlainFileNamesOnly) {
  std::string refused = curl("-F 'file=@" + lab.file("upload.txt") + ";filename=../x' " + kBase + "/upload");
  EXPECT_EQ(refused, " 500");
  EXPECT_FALSE(lab.exists("web/x"));
  EXPECT_FALSE(lab.exists("web/file/x"));
  EXPECT_EQ(curl("-F 'file=@" + lab.file("upload.txt") + ";filename=notes.txt' " + kBase + "/upload"),
            "Written 15 of POST data to a ./web/file/notes.txt file\n\n 200");
  EXPECT_EQ(lab.read("web/file/notes.txt"), "uploaded bytes\n");
  std::string fw = curl("-F 'file=@" + lab.file("upload.txt") + ";filename=SARKELG_1.bin' " + kBase + "/fwupload");
  EXPECT_NE(fw.find("15"), std::string::npos) << fw;
  EXPECT_EQ(lab.read("fwupdate/SARKELG_1.bin"), "uploaded bytes\n");
  EXPECT_EQ(curl("'" + kBase + "/api/v1/FWList?nameStartsWith=SARKELG'"), "SARKELG_1.bin 200");
  EXPECT_EQ(curl("'" + kBase + "/api/v1/FWDownload?name=SARKELG_1.bin'"), "uploaded bytes\n 200");
}

TEST_F(WebDaemon, LoginOpensPagesAndWebsockets) {
  EXPECT_EQ(login("wrong"), "");
  std::string cookie = login("lab+pass word");
  ASSERT_NE(cookie, "") << daemon.log();
  std::string page = curl("-b '" + cookie + "' " + kBase + "/index.html -o /dev/null");
  EXPECT_EQ(page, " 200");

  EXPECT_EQ(websocket("/getconfig", ""), "refused\n");
  EXPECT_EQ(websocket("/getconfig", "mgs=0"), "refused\n");
  EXPECT_EQ(websocket("/getconfig", cookie), "open\n");  // no document yet, heartbeat not answered
  std::string log = daemon.log();
  EXPECT_NE(log.find("Websocket link /getconfig\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Insert websocket_hashmap [key:127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("Delete websocket_hashmap [key:127.0.0.1:"), std::string::npos) << log;

  // Logout ends the session: the cookie opens nothing any more.
  EXPECT_EQ(curl("-b '" + cookie + "' -o /dev/null -w '%{redirect_url} %{http_code}' " + kBase + "/logout"),
            "http://127.0.0.1:8008/ 302");
  EXPECT_EQ(curl("-b '" + cookie + "' -o /dev/null " + kBase + "/index.html"), " 302");
}

}  // namespace
