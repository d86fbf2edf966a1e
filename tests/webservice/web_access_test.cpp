// Who may use the web service: every REST route against every kind of caller, the Origin rule and the
// address tests behind them.
#include "webservice/web_access.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "webservice/rest_api.h"

namespace {

using webservice::CallerFacts;
using webservice::RestAccess;

constexpr RestAccess kOpen = RestAccess::kOpen;
constexpr RestAccess kTrusted = RestAccess::kTrusted;

// Every route of the REST table and how it may be called; a route added to the table without a line here
// fails the test, so each new route is judged.
struct Judged {
  const char* uri;
  RestAccess access;
};
const Judged kRoutes[] = {
    {"/api/v1/getVersion", kOpen},
    {"/api/v1/pressConfig", kTrusted},  // opens the token window
    {"/api/v1/teaEncode", kTrusted},    // forges frames under the shared TEA key
    {"/api/v1/teaDecode", kTrusted},
    {"/api/v1/rsaEncode", kOpen},  // public key only
    {"/api/v1/rsaDecode", kTrusted},
    {"/api/v1/aesEncode", kTrusted},  // forges texts under the deployment's AES key
    {"/api/v1/aesDecode", kTrusted},
    {"/api/v1/calTimeStamp", kOpen},
    {"/api/v1/FWList", kOpen},
    {"/api/v1/FWDownload", kOpen},
    {"/api/v1/queryTimestamp", kTrusted},  // the code that completes a phone's login password
    {"/api/v1/getLoginPasswd", kTrusted},
    {"/api/v1/pushNotify", kTrusted},
    {"/api/v1/getCallList", kTrusted},
    {"/api/v1/getUrlList", kTrusted},  // the codes choose the cloud servers
    {"/api/v1/getToken", kOpen},       // checks its parameter, issues nothing
    {"/api/v2/getDBMD5", kOpen},
    {"/cloud/getDeviceList", kTrusted},
    {"/cloud/queryMobileList", kTrusted},
    {"/cloud/getSystem", kTrusted},  // the SIP password
    {"/cloud/getPhoneList", kTrusted},
    {"/cloud/appcmd", kTrusted},
    {"/cloud/registerMobile", kTrusted},
    {"/cloud/deleteMobile", kTrusted},
    {"/cloud/queryAllMobileList", kTrusted},
    {"/cloud/modifyMobileCheck", kTrusted},
    {"/cloud/emptyMobileDB", kTrusted},
    {"/cloud/InitAddMobile", kTrusted},
    {"/cloud/DelAfterAddMobile", kTrusted},
    {"/cloud/BatchAddMobile", kTrusted},
    {"/cloud/BatchUpdateMobile", kTrusted},
    {"/cloud/queryPincode", kTrusted},
    {"/cloud/CallAPPList", kTrusted},  // call-out telephone numbers
    {"/cloud/getPushMessageContent", kTrusted},
    {"/cloud/pushCommunityNotify", kTrusted},
    {"/cloud/extCameraOn", kTrusted},
    {"/cloud/extCameraOff", kTrusted},
    {"/cloud/getRegList", kTrusted},
};

struct CallerKind {
  const char* name;
  CallerFacts facts;
  bool trusted;
};
const CallerKind kCallers[] = {
    {"LAN host", {}, false},
    {"loopback", {.loopback = true}, true},
    {"login session", {.session = true}, true},
    {"listed management device", {.listed = true}, true},
    {"listed device with a session", {.session = true, .listed = true}, true},
};

TEST(RestAccess, EveryRouteAgainstEveryKindOfCaller) {
  std::set<std::string> judged;
  for (const Judged& route : kRoutes) {
    const webservice::RestRow* row = webservice::find_rest_row(route.uri);
    ASSERT_NE(row, nullptr) << route.uri;
    EXPECT_EQ(row->access, route.access) << route.uri;
    judged.insert(route.uri);
    for (const CallerKind& caller : kCallers) {
      bool want = route.access == kOpen || caller.trusted;
      EXPECT_EQ(webservice::rest_call_allowed(row->access, caller.facts), want) << route.uri << " from " << caller.name;
    }
  }
  for (const webservice::RestRow* row = webservice::rest_rows(); row->text || row->file; ++row) {
    EXPECT_TRUE(judged.contains(row->uri)) << row->uri << " is not judged here";
  }
}

TEST(RestAccess, AnUnjudgedRowIsProtected) {
  webservice::RestRow row{};  // a row whose access nobody filled in
  EXPECT_EQ(row.access, kTrusted);
  EXPECT_FALSE(webservice::rest_call_allowed(row.access, CallerFacts{}));
}

TEST(OriginRule, SameHostOtherHostPortsAndMalformedHeaders) {
  struct Case {
    const char* origin;  // null: no header
    const char* host;    // null: no header
    bool allowed;
  } cases[] = {
      {nullptr, "192.168.1.5:8008", true},  // devices and curl send none
      {nullptr, nullptr, true},
      {"http://192.168.1.5:8008", "192.168.1.5:8008", true},
      {"HTTP://Gateway.Local:8008", "gateway.local:8008", true},
      {"http://gateway", "gateway:80", true},  // the scheme's port
      {"http://gateway:80", "gateway", true},
      {"http://[::1]:8008", "[::1]:8008", true},
      {"http://evil.example", "192.168.1.5:8008", false},
      {"http://192.168.1.6:8008", "192.168.1.5:8008", false},
      {"http://192.168.1.5:8009", "192.168.1.5:8008", false},  // another port is another site
      {"http://192.168.1.5", "192.168.1.5:8008", false},
      {"https://192.168.1.5:8008", "192.168.1.5:8008", true},
      {"https://gateway", "gateway", false},  // 443 against 80
      {"http://192.168.1.5:8008", nullptr, false},
      {"null", "192.168.1.5:8008", false},  // sandboxed frames and local files
      {"", "192.168.1.5:8008", false},
      {"ws://192.168.1.5:8008", "192.168.1.5:8008", false},
      {"http://192.168.1.5:8008/", "192.168.1.5:8008", false},
      {"http://user@192.168.1.5:8008", "192.168.1.5:8008", false},
      {"http://192.168.1.5:8008", "192.168.1.5:8008 ", false},
      {"http://192.168.1.5:80a8", "192.168.1.5:80a8", false},
      {"http://192.168.1.5:99999", "192.168.1.5:99999", false},
      {"http://", "", false},
      {"http://[::1", "[::1", false},
  };
  for (const Case& c : cases) {
    auto opt = [](const char* text) { return text ? std::optional<std::string_view>(text) : std::nullopt; };
    EXPECT_EQ(webservice::origin_allowed(opt(c.origin), opt(c.host)), c.allowed)
        << (c.origin ? c.origin : "(none)") << " to " << (c.host ? c.host : "(none)");
  }
}

TEST(CallerAddress, LoopbackAndIpv4Texts) {
  struct Case {
    const char* text;
    bool loopback;
    std::optional<uint32_t> v4;
  } cases[] = {
      {"127.0.0.1", true, 0x7f000001},
      {"127.0.0.3", true, 0x7f000003},
      {"::1", true, std::nullopt},
      {"::ffff:127.0.0.1", true, 0x7f000001},
      {"::ffff:192.168.1.20", false, 0xc0a80114},
      {"192.168.1.20", false, 0xc0a80114},
      {"128.0.0.1", false, 0x80000001},
      {"::2", false, std::nullopt},
      {"", false, std::nullopt},
      {"localhost", false, std::nullopt},
      {"192.168.1", false, std::nullopt},
      {"192.168.1.256", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webservice::is_loopback_address(c.text), c.loopback) << c.text;
    EXPECT_EQ(webservice::ipv4_of(c.text), c.v4) << c.text;
  }
}

}  // namespace
