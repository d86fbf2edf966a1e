// Pure decisions of the HTTP server (routing, channels, file names, reply bodies).
#include "webservice/web_routing.h"

#include <array>
#include <vector>

namespace webservice {

namespace {

// The prefixes are matched with uri_has_prefix, so a bare "/api/v1" or "/cloud" is not an API
// call.
constexpr std::array<std::string_view, 3> kApiPrefixes = {"/api/v1", "/api/v2", "/cloud"};
constexpr std::array<std::string_view, 3> kOpenPrefixes = {"/webdir/img", "/facedata/Capture", "/Download/zip"};

struct Channel {
  std::string_view uri;
  int type;
};
constexpr std::array<Channel, 8> kChannels = {{
    {"/getconfig", 1},
    {"/getparameter", 2},
    {"/getcommunity", 3},
    {"/getsipserver", 4},
    {"/getaccount", 5},
    {"/getfwupdate", 6},
    {"/fileupload", 7},
    {"/openbox", 10},
}};

}  // namespace

bool uri_has_prefix(std::string_view uri, std::string_view prefix) {
  return uri.size() > prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

// Order decides overlaps: exact paths first, then API, then the upload folder, then open prefixes,
// and everything else needs a session. "/cloud/../file/x" is therefore API, and "/a/../file/x" is
// an uploaded file.
Route route_for(std::string_view uri) {
  if (uri == "/upload") return Route::kUpload;
  if (uri == "/fwupload") return Route::kFwUpload;
  if (uri == "/login.html") return Route::kLogin;
  if (uri == "/logout") return Route::kLogout;
  for (std::string_view p : kApiPrefixes) {
    if (uri_has_prefix(uri, p)) return Route::kApi;
  }
  // "" (the folder itself or a deeper path) is not nullopt, so it still takes the session-bound
  // route.
  if (uploaded_file_request(uri)) return Route::kUploadedFile;
  for (std::string_view p : kOpenPrefixes) {
    if (uri_has_prefix(uri, p)) return Route::kOpenFile;
  }
  return Route::kSessionPage;
}

std::optional<std::string> uploaded_file_request(std::string_view uri) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // Using <= also handles the last segment; find's npos is clamped to the size. "/a/../file/x"
  // keeps "file" and "x", and ".." at the root is ignored, so "/../file/x" names "x" too.
  while (start <= uri.size()) {
    size_t end = std::min(uri.find('/', start), uri.size());
    std::string_view segment = uri.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  if (segments.empty() || segments.front() != "file") return std::nullopt;
  // Exactly two segments name one file; "/file/sub/x" gives "".
  if (segments.size() == 2 && is_plain_file_name(segments[1])) return std::string(segments[1]);
  return std::string();
}

int channel_type_for(std::string_view uri) {
  for (const Channel& c : kChannels) {
    if (uri == c.uri) return c.type;
  }
  return 0;
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set of refused characters.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_path_inside(std::string_view relative) {
  // "a/../b" is refused although it stays inside, while "a//b" and "./a" pass.
  if (relative.empty() || relative.front() == '/') return false;
  if (relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string client_key(std::string_view ip, int port) {
  std::string key(ip);
  key += ':';
  key += std::to_string(port);
  return key;
}

std::string kind0_body(int result, std::string_view reply) {
  // The reply is inserted as it stands and must already be JSON. For example, result 0 and "[1]"
  // give {"success":true,"data":[1]}.
  std::string body = result >= 0 ? "{\"success\":true,\"data\":" : "{\"success\":false,\"data\":";
  body += reply;
  body += '}';
  return body;
}

}  // namespace webservice
