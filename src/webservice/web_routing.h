// Pure decisions of the HTTP server: which treatment a URI gets, the websocket channel of a handshake
// path, the plain-file-name rule, client keys and the wrapped REST reply body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webservice {

// What the server does with a request.
enum class Route {
  kApi,           // REST dispatch, no session needed
  kOpenFile,      // static file, no session needed
  kSessionPage,   // static file, only with a valid login session
  kUploadedFile,  // a file under /file/ (what /upload stored): with a session, and only as a download
  kUpload,        // multipart upload into ./web/file/
  kFwUpload,      // multipart upload into ./fwupdate/
  kLogin,         // the login page and its form POST
  kLogout,
};

// True when uri is strictly longer than prefix and starts with it ("/api/v1" alone has no prefix "/api/v1").
bool uri_has_prefix(std::string_view uri, std::string_view prefix);

// The treatment of a request path (without its query string).
Route route_for(std::string_view uri);

// A request path that leads into the upload folder "/file/" of the document root, however it is spelt
// ("//file/x", "/./file/x", "/a/../file/x"): the file name when the path names one plain file there, "" for
// anything else inside the folder (the folder itself, a deeper path); nullopt outside it.
std::optional<std::string> uploaded_file_request(std::string_view uri);

// The channel type (document code) chosen by the URI of a websocket handshake; 0 for any other URI.
int channel_type_for(std::string_view uri);

// A plain file name: not empty, no "/" (nor "\\" or NUL), and not "." or "..".
bool is_plain_file_name(std::string_view name);

// True when a relative path stays inside its directory: not empty, not absolute, no ".." component.
bool is_path_inside(std::string_view relative);

// The client's address text, IP address and port joined by a colon ("127.0.0.1:53412").
std::string client_key(std::string_view ip, int port);

// The body of a kind-0 REST reply: {"success":true,"data":<reply>} for a result of 0 or more,
// {"success":false,"data":<reply>} for a negative one.
std::string kind0_body(int result, std::string_view reply);

}  // namespace webservice
