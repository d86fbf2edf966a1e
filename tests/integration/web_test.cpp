// The web service of the built daemon, reached with curl and a websocket client, inside a network
// namespace of the test's own (the daemon's port 8008 is fixed, other tests may use it at the same time).
// The namespace has a LAN of its own, 10.77.0.0/24 on its loopback device: the gateway answers on
// 10.77.0.1 and curl takes any other address of it as a LAN host's.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/child_process.h"
#include "testutil/daemon.h"
#include "webservice/rest_api.h"
#include "webservice/trusted_addresses.h"

namespace {

using namespace std::chrono_literals;

const std::string kBase = "http://127.0.0.1:8008";
const std::string kLan = "http://10.77.0.1:8008";
// LAN hosts: a resident's device, the CMS (setting cmsip), a device of devicelist.json and one of
// iptable.json.
constexpr const char* kStranger = "10.77.0.9";
constexpr const char* kCms = "10.77.0.20";
constexpr const char* kListedDevice = "10.77.0.21";
constexpr const char* kTableDevice = "10.77.0.22";
constexpr int kUploadMaxKB = 16;

using testutil::output_of;

// "<body> <status>" of a curl request.
std::string curl(const std::string& args) { return output_of("curl -s -m 10 -w ' %{http_code}' " + args); }

// The status of each URL, fetched in one curl run from a source address with a cookie (may be empty).
std::vector<std::string> statuses(const std::string& source, const std::string& cookie,
                                  const std::vector<std::string>& urls) {
  std::string command = "curl -s -m 10 -w '%{http_code}\\n' --interface " + source;
  if (!cookie.empty()) command += " -b '" + cookie + "'";
  for (const std::string& url : urls) command += " -o /dev/null '" + url + "'";
  std::istringstream lines(output_of(command));
  std::vector<std::string> codes;
  for (std::string line; std::getline(lines, line);) codes.push_back(line);
  return codes;
}

class WebDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(testutil::shell("ip link set lo up && ip addr add 10.77.0.1/24 dev lo"), 0);
    ASSERT_TRUE(daemon.prepare());
    std::string ini = lab.read("default.ini");
    ini.replace(ini.find("[System]\n"), 9, std::string("[System]\ncmsip=") + kCms + "\n");
    lab.write("default.ini", ini + "[Account]\nName=installer\nPassword=lab+pass word\n[Web]\nUploadMaxKB=" +
                                 std::to_string(kUploadMaxKB) + "\n");
    lab.write("devicelist.json", std::string(R"({"devicelist":["x;y;00000201-1;)") + kListedDevice + R"(;220;1"]})");
    lab.write("iptable.json", std::string(R"({"iptable":["220;1;00000202;1;)") + kTableDevice + R"(;gate"]})");
    lab.write("message.json", R"({"message":[]})");
    lab.write("web/Download/zip/localcms.zip", "zip bytes");
    lab.write("upload.txt", "uploaded bytes\n");
    ASSERT_TRUE(daemon.start());
    for (int i = 0; i < 100; ++i) {
      if (curl(kBase + "/api/v1/getVersion -o /dev/null") == " 200") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the web service did not answer\n" << daemon.log();
  }

  // Logs in from a source address and returns the "mgs=<hex>" cookie, or "" when no cookie came back.
  std::string login(const std::string& password, const std::string& source = "127.0.0.1",
                    const std::string& extra = "") {
    const std::string& base = source == "127.0.0.1" ? kBase : kLan;
    std::string headers =
        output_of("curl -s -m 10 -D - -o /dev/null --interface " + source + " " + extra +
                  " --data-urlencode user=installer --data-urlencode 'pass=" + password + "' " + base + "/login.html");
    size_t at = headers.find("Set-Cookie: mgs=");
    if (at == std::string::npos) return "";
    size_t end = headers.find(';', at);
    return headers.substr(at + 12, end - at - 12);
  }

  std::string websocket(const std::string& path, const std::string& cookie, const std::string& origin = "") {
    std::string script =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    headers = {'Cookie': sys.argv[2]} if sys.argv[2] else {}\n"
        "    origin = sys.argv[3] or None\n"
        "    try:\n"
        "        async with websockets.connect('ws://127.0.0.1:8008' + sys.argv[1], extra_headers=headers,\n"
        "                                      origin=origin) as ws:\n"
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
    return output_of("/usr/bin/python3 " + lab.file("ws_client.py") + " " + path + " '" + cookie + "' '" + origin +
                     "'");
  }

  std::string upload(const std::string& cookie, const std::string& file, const std::string& name,
                     const std::string& extra = "", const std::string& endpoint = "/upload") {
    std::string args = "-F 'file=@" + lab.file(file) + ";filename=" + name + "' " + extra + " " + kBase + endpoint;
    return curl(cookie.empty() ? args : "-b '" + cookie + "' " + args);
  }

  std::set<std::string> upload_folder() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(lab.file("web/file"), ec)) {
      names.insert(e.path().filename().string());
    }
    return names;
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
  EXPECT_EQ(curl("-o /dev/null -w '%{redirect_url} %{http_code}' " + kBase + "/api/v1"),
            "http://127.0.0.1:8008/login.html 302");
  EXPECT_EQ(curl("-o /dev/null -w '%{redirect_url} %{http_code}' " + kBase + "/index.html"),
            "http://127.0.0.1:8008/login.html 302");
  EXPECT_EQ(curl(kBase + "/Download/zip/localcms.zip"), "zip bytes 200");
  EXPECT_EQ(curl("-o /dev/null " + kBase + "/Download/zip/"), " 403");  // no folder is listed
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

// Every REST route from every kind of LAN caller: a protected one answers a login session or a listed
// management device and refuses anyone else with 403; an open one answers everybody.
TEST_F(WebDaemon, ProtectedRoutesAnswerOnlyTrustedCallers) {
  std::string lan_session = login("lab+pass word", kStranger);
  ASSERT_NE(lan_session, "") << daemon.log();
  std::vector<const webservice::RestRow*> rows;
  std::vector<std::string> urls;
  for (const webservice::RestRow* row = webservice::rest_rows(); row->text || row->file; ++row) {
    rows.push_back(row);
    urls.push_back(kLan + row->uri);
  }
  struct Caller {
    const char* name;
    const char* source;
    std::string cookie;
    bool trusted;
  } callers[] = {
      {"LAN host", kStranger, "", false},
      {"LAN host with a stale cookie", kStranger, "mgs=1234", false},
      {"LAN host with a login session", kStranger, lan_session, true},
      {"CMS", kCms, "", true},
      {"device of the device list", kListedDevice, "", true},
      {"device of the IP table", kTableDevice, "", true},
  };
  for (const Caller& caller : callers) {
    std::vector<std::string> codes = statuses(caller.source, caller.cookie, urls);
    ASSERT_EQ(codes.size(), rows.size()) << caller.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->access == webservice::RestAccess::kOpen) {
        EXPECT_TRUE(codes[i] != "403" && codes[i] != "000")
            << rows[i]->uri << " from " << caller.name << ": " << codes[i];
      } else {
        EXPECT_EQ(codes[i], caller.trusted ? "200" : "403") << rows[i]->uri << " from " << caller.name;
      }
    }
  }

  // The refusal is logged with the route and the caller, never with what the request carried.
  EXPECT_EQ(statuses(kStranger, "", {kLan + "/api/v1/getLoginPasswd?ID=00010101&SubID=1&Password=Sekr1t-marker"}),
            std::vector<std::string>{"403"});
  std::string log = daemon.log();
  EXPECT_NE(log.find("REST call /api/v1/getLoginPasswd refused for 10.77.0.9: needs a login or a listed management "
                     "address\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Sekr1t-marker"), std::string::npos);

  // A device the management server adds to the IP table is answered once the new table is installed.
  const std::string late = "10.77.0.23";
  EXPECT_EQ(statuses(late, "", {kLan + "/cloud/getSystem"}), std::vector<std::string>{"403"});
  lab.write("iptable.new", R"({"iptable":["220;1;00000202;1;10.77.0.22;gate","220;1;00000203;1;10.77.0.23;gate"]})");
  std::filesystem::rename(lab.file("iptable.new"), lab.file("iptable.json"));
  // The files are looked at again once the check interval has passed since the last look.
  std::this_thread::sleep_for(std::chrono::milliseconds(webservice::TrustedAddresses::kListCheckIntervalMs) + 200ms);
  EXPECT_EQ(statuses(late, "", {kLan + "/cloud/getSystem"}), std::vector<std::string>{"200"});
}

TEST_F(WebDaemon, UploadsNeedASessionTakePlainNamesAndStayUnderTheirCap) {
  EXPECT_EQ(upload("", "upload.txt", "notes.txt"), " 403");
  EXPECT_EQ(upload("mgs=1234", "upload.txt", "SARKELG_1.bin", "", "/fwupload"), " 403");
  EXPECT_TRUE(upload_folder().empty());
  EXPECT_FALSE(lab.exists("fwupdate/SARKELG_1.bin"));

  std::string cookie = login("lab+pass word");
  ASSERT_NE(cookie, "") << daemon.log();
  EXPECT_EQ(upload(cookie, "upload.txt", "../x"), " 500");
  EXPECT_FALSE(lab.exists("web/x"));
  EXPECT_FALSE(lab.exists("web/file/x"));
  EXPECT_EQ(upload(cookie, "upload.txt", "notes.txt"),
            "Written 15 of POST data to a ./web/file/notes.txt file\n\n 200");
  EXPECT_EQ(lab.read("web/file/notes.txt"), "uploaded bytes\n");
  std::string fw = upload(cookie, "upload.txt", "SARKELG_1.bin", "", "/fwupload");
  EXPECT_NE(fw.find("15"), std::string::npos) << fw;
  EXPECT_EQ(lab.read("fwupdate/SARKELG_1.bin"), "uploaded bytes\n");
  EXPECT_EQ(curl("'" + kBase + "/api/v1/FWList?nameStartsWith=SARKELG'"), "SARKELG_1.bin 200");
  EXPECT_EQ(curl("'" + kBase + "/api/v1/FWDownload?name=SARKELG_1.bin'"), "uploaded bytes\n 200");

  // Over the cap: refused, whether the length is announced or not, and the file of that name stays whole.
  struct Oversize {
    const char* what;
    size_t bytes;
    const char* extra;
  } oversize[] = {
      {"just over the cap", kUploadMaxKB * 1024 + 1, ""},
      {"far over the cap, length announced", 256 * 1024, ""},
      {"far over the cap, chunked", 256 * 1024, "-H 'Transfer-Encoding: chunked'"},
  };
  for (const Oversize& o : oversize) {
    lab.write("big.bin", std::string(o.bytes, 'b'));
    EXPECT_EQ(upload(cookie, "big.bin", "notes.txt", o.extra), " 413") << o.what;
    EXPECT_EQ(lab.read("web/file/notes.txt"), "uploaded bytes\n") << o.what;
    EXPECT_EQ(upload_folder(), std::set<std::string>{"notes.txt"}) << o.what;
  }
  lab.write("big.bin", std::string(kUploadMaxKB * 1024, 'b'));
  EXPECT_EQ(upload(cookie, "big.bin", "full.bin"),
            "Written " + std::to_string(kUploadMaxKB * 1024) + " of POST data to a ./web/file/full.bin file\n\n 200");

  // An uploaded page is served only as a download, and only with a session.
  lab.write("page.html", "<script>alert(1)</script>");
  EXPECT_EQ(upload(cookie, "page.html", "page.html").substr(0, 7), "Written");
  std::string headers = output_of("curl -s -m 10 -D - -o /dev/null -b '" + cookie + "' " + kBase + "/file/page.html");
  EXPECT_NE(headers.find("HTTP/1.1 200"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Disposition: attachment\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << headers;
  EXPECT_EQ(curl("-o /dev/null -b '" + cookie + "' " + kBase + "//file/page.html"), " 200");
  EXPECT_EQ(curl("-o /dev/null " + kBase + "/file/page.html"), " 302");
  EXPECT_EQ(curl("-o /dev/null -b '" + cookie + "' " + kBase + "/file/"), " 404");
}

// A page of another site in a resident's browser cannot drive the gateway, even with the resident's
// session; the gateway's own pages and clients without an Origin can.
TEST_F(WebDaemon, CrossOriginRequestsAreRefused) {
  std::string cookie = login("lab+pass word");
  ASSERT_NE(cookie, "") << daemon.log();
  const std::string evil = "-H 'Origin: http://evil.example'";
  const std::string own = "-H 'Origin: http://127.0.0.1:8008'";
  const std::string session = "-b '" + cookie + "'";
  struct Case {
    const char* what;
    std::string args;
    const char* status;
  } cases[] = {
      {"REST call, other site", evil + " -o /dev/null " + kBase + "/api/v1/getVersion", " 403"},
      {"REST call with a session, other site", evil + " " + session + " -o /dev/null " + kBase + "/cloud/getSystem",
       " 403"},
      {"REST call with a session, own page", own + " " + session + " -o /dev/null " + kBase + "/cloud/getSystem",
       " 200"},
      {"REST call, another port of this host",
       "-H 'Origin: http://127.0.0.1:8080' -o /dev/null " + kBase + "/api/v1/getVersion", " 403"},
      {"upload with a session, other site",
       evil + " " + session + " -F 'file=@" + lab.file("upload.txt") + ";filename=evil.txt' " + kBase + "/upload",
       " 403"},
      {"login, other site",
       evil + " -o /dev/null --data-urlencode user=installer --data-urlencode 'pass=lab+pass word' " + kBase +
           "/login.html",
       " 403"},
      {"login, malformed origin",
       "-H 'Origin: null' -o /dev/null --data-urlencode user=installer --data-urlencode 'pass=lab+pass word' " + kBase +
           "/login.html",
       " 403"},
  };
  for (const Case& c : cases) EXPECT_EQ(curl(c.args), c.status) << c.what;
  EXPECT_FALSE(lab.exists("web/file/evil.txt"));
  EXPECT_EQ(login("lab+pass word", "127.0.0.1", evil), "");

  EXPECT_EQ(websocket("/getconfig", cookie, "http://evil.example"), "refused\n");
  EXPECT_EQ(websocket("/getconfig", cookie, "http://127.0.0.1:8008"), "open\n");
}

TEST_F(WebDaemon, RepeatedFailedLoginsLockTheAddress) {
  const std::string guesser = "10.77.0.30";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("wrong-guess-" + std::to_string(i), guesser), "") << i;
  // Now even the right password is answered like a wrong one, from that address only.
  EXPECT_EQ(curl("--interface " + guesser +
                 " -o /dev/null -w '%{redirect_url} %{http_code}' --data-urlencode user=installer "
                 "--data-urlencode 'pass=lab+pass word' " +
                 kLan + "/login.html"),
            kLan + "/login.html 302");
  EXPECT_NE(login("lab+pass word", "10.77.0.31"), "");
  std::string log = daemon.log();
  EXPECT_NE(log.find("Login from 10.77.0.30 refused: too many failed attempts\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("wrong-guess-"), std::string::npos);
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
