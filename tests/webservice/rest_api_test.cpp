// REST handlers over a community database in a temporary directory, with recorded hooks.
#include "webservice/rest_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "../data/db_fixture.h"
#include "crypto/encrypt.h"
#include "webservice/web_routing.h"

namespace {

// A directory without phones: queued pushes can be seen on the queue.
class OnePhoneDirectory : public cloud::PushDirectory {
 public:
  // Every method answers empty except broadcast_rows. Its single row gives a community notice a
  // target, so a push lands on the queue.
  std::vector<cloud::PhoneRow> resident_rows(const std::string&, const std::string&, int) override { return {}; }
  std::string call_flags(const std::string&, const std::string&) override { return ""; }
  std::vector<cloud::BroadcastRow> broadcast_rows(const std::string&) override {
    return {{"00010101", "jpush-token", "", std::string("1")}};
  }
  std::string call_list_text(const std::string&, const std::string&) override { return ""; }
};

// Builds on DbTest's temporary directory, settings, clock and database. Each test runs REST rows
// directly through the routing table.
class RestTest : public datatest::DbTest {
 protected:
  // Fixed AES keys let aesDecode read what aesEncode produced in the same test. db.open() must
  // return 0 before any row touches the database.
  RestTest() {
    ctx.dir = dir.path();
    ctx.push.store(&push);
    crypto::CipherKeys keys;
    keys.aes = {"0123456789abcdef", "fedcba9876543210"};
    crypto::set_cipher_keys(keys);
    EXPECT_EQ(db.open(), 0);
  }

  // The body the server sends for a request to uri with these parameters.
  std::string call(const std::string& uri, const std::string& params) {
    const webservice::RestRow* row = webservice::find_rest_row(uri);
    // A route that serves files, or an unknown route, answers "<no text row>", so such a mix-up
    // shows as a mismatched body.
    if (row == nullptr || row->text == nullptr) return "<no text row>";
    return webservice::run_text_row(ctx, *row, params);
  }

  // Declared before push, which is built from it. Members are initialised in declaration order.
  OnePhoneDirectory directory;
  // The identity and TEA key providers return default-constructed values.
  cloud::PushService push{directory, clock, {[] { return cloud::PushIdentity{}; }, [] { return crypto::TeaKey{}; }}};
  webservice::RestContext ctx{settings, db, clock, {nullptr}, ".", webservice::RestHooks{}};
};

// Lookup is exact: case and a trailing slash matter, and the "EOD" terminator is not a route.
// Counting up to it finds 39 rows.
TEST_F(RestTest, RowsAreFoundByExactUri) {
  EXPECT_NE(webservice::find_rest_row("/cloud/getSystem"), nullptr);
  EXPECT_EQ(webservice::find_rest_row("/cloud/getsystem"), nullptr);
  EXPECT_EQ(webservice::find_rest_row("/cloud/getSystem/"), nullptr);
  EXPECT_EQ(webservice::find_rest_row("EOD"), nullptr);
  EXPECT_EQ(webservice::find_rest_row("/api/v1/FWList")->kind, webservice::kRestPlain);
  EXPECT_EQ(webservice::find_rest_row("/cloud/getRegList")->kind, webservice::kRestFile);
  int rows = 0;
  for (const webservice::RestRow* r = webservice::rest_rows(); std::string(r->uri) != "EOD"; ++r) ++rows;
  EXPECT_EQ(rows, 39);
}

TEST_F(RestTest, GetVersionBody) {
  EXPECT_EQ(call("/api/v1/getVersion", ""),
            "{\"success\":true,\"data\":{\"Version\":\"1.0.05_20200624_160024\"},\"action\":\"getVersion\"}");
}

// Rows with SubID 2 (empty UNID) and SubID 3. SubID 9 matches no row, SubID 0 is refused, and a
// missing CID is refused, each leaving both rows. The fourth call deletes the SubID 2 row through
// its empty UNID, leaving SubID 3.
TEST_F(RestTest, DeleteMobileChecksItsSubId) {
  datatest::exec_sql(file(),
                     "INSERT INTO system_user(CID,ID,SubID,UNID) VALUES('C1','00010101',2,'');"
                     "INSERT INTO system_user(CID,ID,SubID,UNID) VALUES('C1','00010101',3,'u3');");
  EXPECT_EQ(call("/cloud/deleteMobile", "CID=C1&ID=00010101&SubID=9"),
            "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_EQ(call("/cloud/deleteMobile", "CID=C1&ID=00010101&SubID=0"),
            "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_EQ(call("/cloud/deleteMobile", "ID=00010101&SubID=2"), "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_EQ(datatest::count_rows(file()), 2);
  // An empty UNID present deletes by the empty UNID, whatever the SubID says.
  EXPECT_NE(call("/cloud/deleteMobile", "CID=C1&ID=00010101&UNID=&SubID=9").find("\"success\":true"),
            std::string::npos);
  EXPECT_EQ(datatest::count_rows(file(), "UNID=''"), 0);
  EXPECT_EQ(datatest::count_rows(file()), 1);
}

// Up to 200 texts, "text 0", "text 1" and so on, are encrypted until one's Base64 holds a '+'. 8
// is the length of "data":" before the value.
TEST_F(RestTest, AesDecodeTakesSpacesForPlus) {
  // Encrypt until the Base64 text carries a '+', then send it with blanks in its place.
  std::string b64;
  std::string plain;
  for (int i = 0; i < 200 && b64.find('+') == std::string::npos; ++i) {
    plain = "text " + std::to_string(i);
    std::string body = call("/api/v1/aesEncode", "data=" + plain);
    size_t start = body.find("\"data\":\"") + 8;
    b64 = body.substr(start, body.find('"', start) - start);
  }
  ASSERT_NE(b64.find('+'), std::string::npos);
  // Blanks in place of '+' must still decode to the original text.
  std::string spaced = b64;
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::string expected = "{\"success\":true,\"data\":\"" + plain + "\",\"action\":\"aesDecode\"}";
  EXPECT_EQ(call("/api/v1/aesDecode", "data=" + spaced), expected);  // as a JSON body would carry it
  std::string query = spaced;
  for (char& c : query)
    if (c == ' ') c = '+';  // "+" in a query string is a blank
  EXPECT_EQ(call("/api/v1/aesDecode", "data=" + query), expected);
  EXPECT_EQ(call("/api/v1/aesDecode", ""),
            "{\"success\":false,\"data\":\"data content error\",\"action\":\"aesDecode\"}");
}

// With no active_channel hook, or with -1 from it, the camera is refused and the start hook is
// never called.
TEST_F(RestTest, ExternalCameraNeedsACall) {
  std::vector<std::string> started;
  ctx.hooks.extern_cam_ctrl_on = [&](const std::string& cam, int port, int ch) {
    started.push_back(cam + "/" + std::to_string(port) + "/" + std::to_string(ch));
  };
  EXPECT_EQ(call("/cloud/extCameraOn", "cameraID=1"),
            "{\"success\":false,\"data\":\"Management gateway not in sip intercom mode\"}");
  ctx.hooks.active_channel = [] { return -1; };
  EXPECT_EQ(call("/cloud/extCameraOn", "cameraID=1"),
            "{\"success\":false,\"data\":\"Management gateway not in sip intercom mode\"}");
  EXPECT_TRUE(started.empty());

  // With channel 3 and CameraServer2 set, only camera 1 is accepted here. The start hook gets that
  // server, port 4206 and the channel.
  ctx.hooks.active_channel = [] { return 3; };
  settings.set(&core::SettingsData::CameraServer2, "192.168.0.50");
  EXPECT_EQ(call("/cloud/extCameraOn", "cameraID=3"), "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_EQ(call("/cloud/extCameraOn", "cameraID=1"),
            "{\"success\":true,\"data\":\"management station Extern Camera[1] On\"}");
  EXPECT_EQ(started, std::vector<std::string>{"192.168.0.50/4206/3"});
}

// Clears the table, both UID settings, and the UID line of Mirevale.ini in the test directory.
TEST_F(RestTest, EmptyMobileDbEmptiesTheUidSetting) {
  datatest::exec_sql(file(), "INSERT INTO system_user(CID,ID,SubID) VALUES('C1','00010101',1);");
  settings.update(&core::SettingsData::UID, "MIRE-000123-ABCDE");
  settings.set(&core::SettingsData::UID_aes, "abc=");
  EXPECT_EQ(call("/cloud/emptyMobileDB", ""), "{\"success\":true,\"data\":{}}");
  EXPECT_EQ(datatest::count_rows(file()), 0);
  EXPECT_EQ(settings.get(&core::SettingsData::UID), "");
  EXPECT_EQ(settings.get(&core::SettingsData::UID_aes), "");
  EXPECT_NE(dir.read("Mirevale.ini").find("UID=\n"), std::string::npos) << dir.read("Mirevale.ini");
}

TEST_F(RestTest, BatchLoadsReadOnlyFilesInsideTheirDirectory) {
  const std::string not_found = "{\"success\":false,\"data\":\"CallList file not found\"}";
  EXPECT_EQ(call("/cloud/BatchAddMobile", "FileName=missing.json"), not_found);
  EXPECT_EQ(call("/cloud/BatchAddMobile", ""), "{\"success\":false,\"data\":\"Parameter error\"}");
  dir.write("outside.json", "{\"calllist\":[\"x\"]}");
  // The last component of dir.path() makes "../<that>/outside.json" name a file that exists. It is
  // still refused with the not-found text, and so is its absolute path in the next call.
  EXPECT_EQ(
      call("/cloud/BatchUpdateMobile", "FileName=../" + dir.path().substr(dir.path().rfind('/') + 1) + "/outside.json"),
      not_found);
  EXPECT_EQ(call("/cloud/BatchAddMobile", "FileName=" + dir.file("outside.json")), not_found);
  // A JSON document without a calllist key is reported as wrong format, not as missing.
  dir.write("wrong.json", "{\"list\":[]}");
  EXPECT_EQ(call("/cloud/BatchAddMobile", "FileName=wrong.json"),
            "{\"success\":false,\"data\":\"CallList file wrong format\"}");
}

// A call list file is read up to its cap; a larger one is refused before it is parsed, and nothing changes.
TEST_F(RestTest, BatchLoadsRefuseAFileOverTheCap) {
  datatest::exec_sql(file(), "INSERT INTO system_user(CID,ID,SubID) VALUES('C1','00019999',1);");
  const std::string head = "{\"calllist\":[\"00010101;1;;;Smith;;;1234\",\"";
  const std::string tail = "\"]}";
  // Pads the second entry with 'x' so the file is exactly size bytes. The first entry is the
  // record an accepted load stores. size must exceed head and tail together.
  auto list_of_size = [&](size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };
  const std::string too_large = "{\"success\":false,\"data\":\"CallList file too large\"}";
  // cap + 1 is refused and cap itself is accepted, on both routes.
  const struct {
    const char* route;
    size_t size;
    bool refused;
  } cases[] = {
      {"/cloud/BatchAddMobile", webservice::kBatchFileMaxBytes + 1, true},
      {"/cloud/BatchUpdateMobile", webservice::kBatchFileMaxBytes + 1, true},
      {"/cloud/BatchAddMobile", 64 * webservice::kBatchFileMaxBytes, true},
      {"/cloud/BatchUpdateMobile", webservice::kBatchFileMaxBytes, false},
      {"/cloud/BatchAddMobile", webservice::kBatchFileMaxBytes, false},
  };
  for (const auto& c : cases) {
    // Only the 64-times case exceeds twice the cap. resize_file needs an existing file, and
    // list.json is there from the two cases before it.
    if (c.size > 2 * webservice::kBatchFileMaxBytes) {
      std::filesystem::resize_file(dir.file("list.json"), c.size);  // sparse: bytes that were never written
    } else {
      dir.write("list.json", list_of_size(c.size));
    }
    std::string body = call(c.route, "FileName=list.json");
    if (c.refused) {
      EXPECT_EQ(body, too_large) << c.route << " " << c.size;
      EXPECT_EQ(datatest::count_rows(file(), "ID = '00019999'"), 1) << c.route;
    } else {
      EXPECT_EQ(body.rfind("{\"success\":true,", 0), 0u) << c.route << " " << body.substr(0, 200);
      EXPECT_EQ(datatest::count_rows(file(), "ID = '00010101'"), 1) << c.route;
    }
  }
}

// The notice needs ID, message and iosmessage. Without iosmessage nothing is queued or uploaded.
// With all three, the one broadcast row queues a push, and the upload hook gets the ID as sent
// with the iosmessage text.
TEST_F(RestTest, CommunityNoticeNeedsAllThreeTexts) {
  std::vector<std::string> uploads;
  ctx.hooks.push_uploadmess = [&](const std::string& id, const std::string& text) {
    uploads.push_back(id + ":" + text);
  };
  EXPECT_EQ(call("/cloud/pushCommunityNotify", "{\"ID\":\"all\",\"message\":\"Water off\"}"),
            "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_FALSE(push.queue().pop_PushData().has_value());
  EXPECT_TRUE(uploads.empty());

  nlohmann::json notice = {{"ID", "ALL"},
                           {"message", "{\"Subject\":\"Water off\"}"},
                           {"iosmessage", "{\"title\":\"Water\",\"body\":\"off\"}"}};
  std::string body = call("/cloud/pushCommunityNotify", notice.dump());
  EXPECT_EQ(body.rfind("{\"success\":true,\"data\":", 0), 0u) << body;
  EXPECT_TRUE(push.queue().pop_PushData().has_value());
  EXPECT_EQ(uploads, std::vector<std::string>{"ALL:{\"title\":\"Water\",\"body\":\"off\"}"});
  // "uploadcloud" present: no message upload.
  call("/cloud/pushCommunityNotify", "{\"ID\":\"all\",\"message\":\"m\",\"iosmessage\":\"i\",\"uploadcloud\":\"0\"}");
  EXPECT_EQ(uploads.size(), 1u);
}

// TEXT is split at ':' into UnitText, and an empty SUFFIX gives an empty array rather than one
// empty string.
TEST_F(RestTest, SystemDocumentSplitsUnitTexts) {
  settings.set(&core::SettingsData::TEXT, "Bldg:Floor");
  settings.set(&core::SettingsData::SUFFIX, "");
  settings.set(&core::SettingsData::CID, "TWN001000001");
  std::string body = call("/cloud/getSystem", "x=1");
  EXPECT_NE(body.find("\"UnitText\":[\"Bldg\",\"Floor\"],\"SuffixUnitText\":[],\"CID\":\"TWN001000001\""),
            std::string::npos)
      << body;
  EXPECT_EQ(body.rfind("{\"success\":true,\"data\":{\"System\":{\"Where\":{", 0), 0u) << body;
}

// A plain name maps under fwupdate in the test directory. A name with an encoded slash, a bare
// "..", an empty name or no name at all yields no file.
TEST_F(RestTest, FirmwareDownloadTakesPlainNamesOnly) {
  const webservice::RestRow* row = webservice::find_rest_row("/api/v1/FWDownload");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->file(ctx, "name=fw.bin"), dir.path() + "/fwupdate/fw.bin");
  EXPECT_EQ(row->file(ctx, "name=..%2Fx"), std::nullopt);
  EXPECT_EQ(row->file(ctx, "name=.."), std::nullopt);
  EXPECT_EQ(row->file(ctx, "name="), std::nullopt);
  EXPECT_EQ(row->file(ctx, ""), std::nullopt);
}

// %20 carries the blank in the time text. Without data, the error still names the action.
TEST_F(RestTest, ParameterLimitsAndMissingValues) {
  EXPECT_EQ(call("/api/v1/calTimeStamp", "data=20/06/24%2016:00:24.123"),
            "{\"success\":true,\"data\":{\"TimeStamp\":\"208518\"},\"action\":\"calTimeStamp\"}");
  EXPECT_EQ(call("/api/v1/calTimeStamp", ""),
            "{\"success\":false,\"data\":\"data content error\",\"action\":\"calTimeStamp\"}");
  EXPECT_EQ(call("/api/v1/getUrlList", "CountryCode=TWN&CompanyCode=00100000"),  // 8 > 7: absent
            "{\"success\":false,\"data\":\"parameter error\",\"action\":\"getUrlList\"}");
  EXPECT_EQ(call("/api/v1/getToken", "data=x"), "{\"success\":true,\"data\":}");
  EXPECT_EQ(call("/cloud/appcmd", ""), "{\"success\":false,\"data\":\"appcmd send error\"}");
  // CID, ID and Password together are still a parameter error for InitAddMobile. FWList answers
  // with an empty body here.
  EXPECT_EQ(call("/cloud/InitAddMobile", "CID=C1&ID=00010101&Password=p"),
            "{\"success\":false,\"data\":\"Parameter error\"}");
  EXPECT_EQ(call("/api/v1/FWList", ""), "");
}

}  // namespace
