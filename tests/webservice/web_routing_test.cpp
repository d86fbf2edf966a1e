// Routing decisions, channel types, file-name rules and reply bodies of the web server.
#include "webservice/web_routing.h"

#include <gtest/gtest.h>

namespace {

using webservice::Route;

TEST(WebRouting, RouteOfEachKindOfUri) {
  struct Case {
    const char* uri;
    Route route;
  };
  const Case cases[] = {
      {"/api/v1/getVersion", Route::kApi},
      {"/api/v1", Route::kSessionPage},  // the prefix alone is a page
      {"/api/v2/getDBMD5", Route::kApi},
      {"/cloud/getSystem", Route::kApi},
      {"/cloud", Route::kSessionPage},
      {"/cloudx", Route::kApi},  // strictly longer and starting with the prefix
      {"/Download/zip/localcms.zip", Route::kOpenFile},
      {"/Download/zip", Route::kSessionPage},
      {"/webdir/img/a.png", Route::kOpenFile},
      {"/facedata/Capture/1.jpg", Route::kOpenFile},
      {"/index.html", Route::kSessionPage},
      {"/", Route::kSessionPage},
      {"/login.html", Route::kLogin},
      {"/logout", Route::kLogout},
      {"/upload", Route::kUpload},
      {"/fwupload", Route::kFwUpload},
      {"/file/page.html", Route::kUploadedFile},
      {"//file/page.html", Route::kUploadedFile},
      {"/file", Route::kUploadedFile},
      {"/files/page.html", Route::kSessionPage},
  };
  // Streaming the URI into the failure message names the failing case, since every case shares
  // this one assertion line.
  for (const Case& c : cases) EXPECT_EQ(webservice::route_for(c.uri), c.route) << c.uri;
}

// uploaded_file_request is expected to resolve dot segments, doubled slashes and climbs above the
// root before matching the case-sensitive folder name; an empty name means the URI reaches the
// folder itself or something nested below it, and nullopt means it lies outside the folder.
TEST(WebRouting, PathsIntoTheUploadFolderHoweverSpelt) {
  struct Case {
    const char* uri;
    std::optional<std::string> name;
  } cases[] = {
      {"/file/page.html", "page.html"},
      {"//file/page.html", "page.html"},
      {"/./file/./page.html", "page.html"},
      {"/file//page.html", "page.html"},
      {"/webdir/../file/page.html", "page.html"},
      {"/../file/page.html", "page.html"},
      {"/file/", ""},               // the folder itself
      {"/file/sub/page.html", ""},  // nothing deeper is served
      {"/file/x/../../file/page.html", "page.html"},
      {"/File/page.html", std::nullopt},  // another folder on this file system
      {"/filex/page.html", std::nullopt},
      {"/index.html", std::nullopt},
      {"/", std::nullopt},
  };
  // std::optional compares equal only when both are empty or both hold equal strings, so an empty
  // name and nullopt stay distinct outcomes here.
  for (const Case& c : cases) EXPECT_EQ(webservice::uploaded_file_request(c.uri), c.name) << c.uri;
}

TEST(WebRouting, ChannelTypes) {
  EXPECT_EQ(webservice::channel_type_for("/getconfig"), 1);
  EXPECT_EQ(webservice::channel_type_for("/getaccount"), 5);
  EXPECT_EQ(webservice::channel_type_for("/fileupload"), 7);
  EXPECT_EQ(webservice::channel_type_for("/openbox"), 10);
  // Channel types are picked by exact path match, so a known path with an extra segment gets 0,
  // the same as an unknown path.
  EXPECT_EQ(webservice::channel_type_for("/getconfig/x"), 0);
  EXPECT_EQ(webservice::channel_type_for("/chat"), 0);
}

// A plain name is a single non-empty component; leading dots are allowed as long as the name is
// not exactly a dot entry.
TEST(WebRouting, PlainFileNames) {
  EXPECT_TRUE(webservice::is_plain_file_name("localcms.db.gz"));
  EXPECT_TRUE(webservice::is_plain_file_name("..x"));
  // Empty names, dot entries, a slash in either direction and absolute paths are all refused.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b"}) {
    EXPECT_FALSE(webservice::is_plain_file_name(bad)) << bad;
  }
  // The explicit length keeps the embedded NUL inside the view; built from the C string alone it
  // would end after "a" and pass.
  EXPECT_FALSE(webservice::is_plain_file_name(std::string_view("a\0b", 3)));
}

// Relative paths of one or more components are accepted; a path is refused when it is empty,
// absolute, or its .. segments climb out of the directory or back to it, as "a/.." does.
TEST(WebRouting, PathsInsideTheirDirectory) {
  EXPECT_TRUE(webservice::is_path_inside("calllist.json"));
  EXPECT_TRUE(webservice::is_path_inside("web/file/calllist.json"));
  for (const char* bad : {"", "/etc/passwd", "../x", "web/../../x", "a/.."}) {
    EXPECT_FALSE(webservice::is_path_inside(bad)) << bad;
  }
}

// kind0_body inserts the already serialised data text unchanged; here 0 and 3 give success true
// while -1 gives false.
TEST(WebRouting, KindZeroBodyAndClientKey) {
  EXPECT_EQ(webservice::kind0_body(0, "{}"), "{\"success\":true,\"data\":{}}");
  EXPECT_EQ(webservice::kind0_body(3, "\"x\""), "{\"success\":true,\"data\":\"x\"}");
  EXPECT_EQ(webservice::kind0_body(-1, "\"Parameter error\""), "{\"success\":false,\"data\":\"Parameter error\"}");
  // The key joins address and port with a colon, the same form the websocket table tests use as
  // keys.
  EXPECT_EQ(webservice::client_key("192.168.0.5", 53412), "192.168.0.5:53412");
}

}  // namespace
