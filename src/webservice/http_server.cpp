// The HTTP server of the local web service on civetweb.
#include "webservice/http_server.h"

#include <civetweb.h>
#include <fcntl.h>
#include <fmt/printf.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "data/form_vars.h"
#include "webservice/multipart.h"
#include "webservice/web_routing.h"

namespace webservice {

namespace {

// A POST body larger than this is cut here (the largest REST parameter text is a few kilobytes).
constexpr size_t kMaxBody = 1 << 20;
// The upload's path buffer: "./web/file/<name>" must fit in 128 bytes with its terminator.
constexpr size_t kUploadPathMax = 127;
// What a multipart body may carry besides its file: the boundaries, the part headers, small fields.
constexpr int64_t kMultipartSlack = 64 * 1024;

HttpServer* server_of(const mg_connection* conn) {
  return static_cast<HttpServer*>(mg_get_user_data(mg_get_context(conn)));
}

std::string key_of(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  return client_key(ri->remote_addr, ri->remote_port);
}

// The client's IP address text ("192.168.1.20", "::1").
std::string remote_ip(const mg_connection* conn) { return mg_get_request_info(conn)->remote_addr; }

std::optional<std::string_view> header_of(const mg_connection* conn, const char* name) {
  const char* value = mg_get_header(conn, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::string uri_of(const mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  return ri->local_uri ? ri->local_uri : "";
}

bool is_method(const mg_connection* conn, const char* method) {
  const mg_request_info* ri = mg_get_request_info(conn);
  return ri->request_method && std::strcmp(ri->request_method, method) == 0;
}

std::string read_body(mg_connection* conn, size_t limit) {
  std::string body;
  char buf[8192];
  while (body.size() < limit) {
    int n = mg_read(conn, buf, std::min(sizeof buf, limit - body.size()));
    if (n <= 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  return body;
}

void send_raw(mg_connection* conn, std::string_view text) { mg_write(conn, text.data(), text.size()); }

// 302 to location, with a Set-Cookie header when cookie is not empty; the connection then closes.
void send_redirect(mg_connection* conn, const char* location, const std::string& cookie) {
  std::string head = "HTTP/1.1 302 Found\r\nLocation: ";
  head += location;
  head += "\r\n";
  if (!cookie.empty()) head += "Set-Cookie: " + cookie + "\r\n";
  head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  send_raw(conn, head);
}

constexpr std::string_view kRestFailed =
    "HTTP/1.1 500 Failed Restful command\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kWriteFailed =
    "HTTP/1.1 500 Failed to write to a file\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTooManyWebsockets =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
    "Connection: close\r\n\r\nToo many open channels";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// An uploaded file on its way in: written under a temporary name in the target folder and renamed to
// its own name only once complete, so a refused or broken upload leaves nothing behind (nor cuts an
// existing file of that name short). Owns its descriptor and the temporary file until commit.
class UploadFile {
 public:
  UploadFile() = default;
  UploadFile(const UploadFile&) = delete;
  UploadFile& operator=(const UploadFile&) = delete;
  ~UploadFile() { discard(); }

  bool open(const std::string& dir) {
    mkdir(dir.c_str(), 0777);
    temp_path_ = dir + "/.upload-XXXXXX";
    fd_ = mkostemp(temp_path_.data(), O_CLOEXEC);
    if (fd_ < 0) return false;
    fchmod(fd_, 0644);
    return true;
  }
  bool write(std::string_view data) { return fd_ >= 0 && base::write_all(fd_, data.data(), data.size()); }
  // Gives the file its name (a link or file already there is replaced, not followed).
  bool commit(const std::string& path) {
    if (fd_ < 0) return false;
    bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (closed && ::rename(temp_path_.c_str(), path.c_str()) == 0) {
      temp_path_.clear();
      return true;
    }
    discard();
    return false;
  }
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }

 private:
  int fd_ = -1;
  std::string temp_path_;
};

extern "C" int begin_request_cb(mg_connection* conn) { return server_of(conn)->on_request(conn); }
extern "C" int ws_connect_cb(const mg_connection* conn, void* self) {
  return static_cast<HttpServer*>(self)->on_websocket_connect(conn);
}
extern "C" void ws_ready_cb(mg_connection* conn, void* self) {
  static_cast<HttpServer*>(self)->on_websocket_ready(conn);
}
extern "C" int ws_data_cb(mg_connection* conn, int bits, char* data, size_t len, void* self) {
  return static_cast<HttpServer*>(self)->on_websocket_data(conn, bits, data, len);
}
extern "C" void ws_close_cb(const mg_connection* conn, void* self) {
  static_cast<HttpServer*>(self)->on_websocket_close(conn);
}

}  // namespace

HttpServer::HttpServer(RestContext& rest, LoginSessions& sessions, HttpServerConfig config)
    : rest_(rest),
      sessions_(sessions),
      config_(std::move(config)),
      trusted_(rest.settings, rest.dir, rest.clock),
      login_throttle_(rest.clock) {}

HttpServer::~HttpServer() {
  stop_timer();
  stop();
}

int HttpServer::start() {
  mg_init_library(0);
  std::string threads = std::to_string(config_.worker_threads);
  std::string request_timeout = std::to_string(config_.request_timeout_ms);
  std::string keep_alive_timeout = std::to_string(config_.keep_alive_timeout_ms);
  std::string websocket_timeout = std::to_string(config_.websocket_timeout_ms);
  const char* options[] = {
      "listening_ports",
      config_.listening_ports.c_str(),
      "document_root",
      config_.document_root.c_str(),
      // The document root holds uploaded files: nothing in it is run, and no folder
      // is listed.
      "cgi_pattern",
      "",
      "ssi_pattern",
      "",
      "enable_directory_listing",
      "no",
      "request_timeout_ms",
      request_timeout.c_str(),
      "num_threads",
      threads.c_str(),
      "enable_keep_alive",
      "yes",
      "keep_alive_timeout_ms",
      keep_alive_timeout.c_str(),
      "websocket_timeout_ms",
      websocket_timeout.c_str(),
      "tcp_nodelay",
      "1",
      // Pages sit behind a login: a browser must not show them from its cache after a
      // log-out, nor keep an old script for an hour after a firmware update.
      "static_file_max_age",
      "0",
      nullptr,
  };
  mg_callbacks callbacks{};
  callbacks.begin_request = begin_request_cb;
  ctx_ = mg_start(&callbacks, this, options);
  if (ctx_ == nullptr) {
    base::logf("Failed to create listener\n");
    return -1;
  }
  mg_set_websocket_handler(ctx_, "**", ws_connect_cb, ws_ready_cb, ws_data_cb, ws_close_cb, this);
  return 0;
}

void HttpServer::stop() {
  if (ctx_ != nullptr) {
    mg_stop(ctx_);
    ctx_ = nullptr;
  }
}

// ---- HTTP requests ----

int HttpServer::on_request(mg_connection* conn) {
  std::string uri = uri_of(conn);
  // A page of another site in a resident's browser must not drive the gateway (websocket handshakes too).
  if (!origin_allowed(header_of(conn, "Origin"), header_of(conn, "Host"))) {
    base::logf("Cross-origin request %s refused for %s\n", uri, remote_ip(conn));
    send_raw(conn, kForbidden);
    return 403;
  }
  const char* upgrade = mg_get_header(conn, "Upgrade");
  if (upgrade != nullptr && strcasecmp(upgrade, "websocket") == 0) return 0;  // the websocket handlers decide
  switch (route_for(uri)) {
    case Route::kApi: handle_api_call(conn); return 200;
    case Route::kOpenFile: return 0;
    case Route::kSessionPage: return page_allowed(conn) ? 0 : 302;
    case Route::kUploadedFile:
      if (!page_allowed(conn)) return 302;
      send_uploaded_file(conn);
      return 200;
    case Route::kUpload: handle_upload(conn, false); return 200;
    case Route::kFwUpload: handle_upload(conn, true); return 200;
    case Route::kLogin:
      if (!is_method(conn, "POST")) return 0;  // the login page itself
      login_handler(conn);
      return 302;
    case Route::kLogout: logout_handler(conn); return 302;
  }
  return 0;
}

// The facts the access rule needs, cheapest first; once one holds the later ones are not looked up
// (they cannot change the answer).
CallerFacts HttpServer::caller_facts(mg_connection* conn) {
  CallerFacts facts;
  std::string ip = remote_ip(conn);
  facts.loopback = is_loopback_address(ip);
  if (facts.loopback) return facts;
  facts.session = has_session(conn);
  if (facts.session) return facts;
  facts.listed = trusted_.contains(ip);
  return facts;
}

void HttpServer::handle_api_call(mg_connection* conn) {
  const mg_request_info* ri = mg_get_request_info(conn);
  std::string uri = uri_of(conn);
  const RestRow* row = find_rest_row(uri);
  // Refused before anything of the request is read or logged: the parameters may carry secrets.
  if (row != nullptr && !rest_call_allowed(row->access, caller_facts(conn))) {
    base::logf("REST call %s refused for %s: needs a login or a listed management address\n", uri, remote_ip(conn));
    send_raw(conn, kForbidden);
    return;
  }
  base::logf("[%s]\n", key_of(conn));
  std::string params;
  if (is_method(conn, "GET")) {
    base::logf("http Method : GET\n");
    base::logf("URL ==> %.*s\n", static_cast<int>(uri.size()), uri);
    params = ri->query_string ? ri->query_string : "";
  } else if (is_method(conn, "POST")) {
    base::logf("http Method : POST\n");
    base::logf("URL ==> %.*s\n", static_cast<int>(uri.size()), uri);
    params = read_body(conn, kMaxBody);
  }
  if (auto serial = data::get_http_var(params, "SerialNo", 31)) base::logf("SerialNo : %s\n", *serial);

  if (row == nullptr) {
    send_raw(conn, kRestFailed);
    return;
  }
  if (row->kind == kRestFile || row->kind == kRestFileQuery) {
    std::optional<std::string> path = row->file(rest_, params);
    if (!path) {
      // A refused file name gets an empty 404 rather than leaving the client waiting.
      send_raw(conn, kNotFound);
      return;
    }
    send_file(conn, *path);
    return;
  }
  std::string body = run_text_row(rest_, *row, params);
  mg_response_header_start(conn, 200);
  mg_response_header_add(conn, "Transfer-Encoding", "chunked", -1);
  mg_response_header_send(conn);
  // An empty chunk is the closing one: an empty body (FWList without a match) is the closing chunk alone.
  if (!body.empty()) mg_send_chunk(conn, body.data(), static_cast<unsigned>(body.size()));
  mg_send_chunk(conn, "", 0);
}

void HttpServer::send_file(mg_connection* conn, const std::string& path) {
  mg_send_mime_file(conn, path.c_str(), "text/plain");
}

// Uploaded files are served only as downloads: a stored HTML page must not run in the gateway's origin.
void HttpServer::send_uploaded_file(mg_connection* conn) {
  std::optional<std::string> name = uploaded_file_request(uri_of(conn));
  if (!name || name->empty()) {
    send_raw(conn, kNotFound);
    return;
  }
  std::string path = config_.document_root + "/file/" + *name;
  mg_send_mime_file2(conn, path.c_str(), "application/octet-stream",
                     "Content-Disposition: attachment\r\nX-Content-Type-Options: nosniff");
}

void HttpServer::handle_upload(mg_connection* conn, bool firmware) {
  const char* what = firmware ? "/fwupload" : "/upload";
  if (!has_session(conn)) {
    base::logf("Upload to %s refused for %s: needs a login\n", what, remote_ip(conn));
    send_raw(conn, kForbidden);
    return;
  }
  const char* content_type = mg_get_header(conn, "Content-Type");
  std::optional<std::string> boundary = content_type ? multipart_boundary(content_type) : std::nullopt;
  if (!is_method(conn, "POST") || !boundary) {
    send_raw(conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  core::SettingsData s = rest_.settings.snapshot();
  const int64_t limit_kb = firmware ? s.FirmwareMaxKB : s.UploadMaxKB;
  const int64_t file_limit = limit_kb * 1024;
  const int64_t body_limit = file_limit + kMultipartSlack;
  auto refuse_too_large = [&] {
    base::logf("Upload to %s refused for %s: larger than %lld KB\n", what, remote_ip(conn), limit_kb);
    send_raw(conn, kTooLarge);
  };
  if (mg_get_request_info(conn)->content_length > body_limit) {
    refuse_too_large();
    return;
  }
  const std::string dir = firmware ? config_.firmware_dir : config_.document_root + "/file";
  if (!firmware) base::logf("MG_EV_HTTP_MULTIPART_REQUEST\n");

  // The first file part is stored (one upload per client at a time); further parts are dropped.
  bool started = false, recording = false, ended = false, failed = false, too_large = false;
  UploadFile file;
  std::string name;
  int64_t written = 0;
  MultipartReader reader(*boundary);
  reader.on_part_begin = [&](const std::optional<std::string>& filename) {
    if (!filename || started) return;
    started = true;
    base::logf("MG_EV_HTTP_PART_BEGIN file name : %s\n", *filename);
    std::string path = dir + "/" + *filename;
    if (!is_plain_file_name(*filename) || path.size() > kUploadPathMax || !file.open(dir)) {
      base::logf("MG_EV_HTTP_PART_BEGIN file == NULL\n");
      return;
    }
    name = *filename;
    recording = true;
  };
  reader.on_part_data = [&](std::string_view data) {
    if (!recording) return;
    if (written + static_cast<int64_t>(data.size()) > file_limit) {
      too_large = true;
    } else if (file.write(data)) {
      written += static_cast<int64_t>(data.size());
      return;
    } else {
      failed = true;
    }
    file.discard();
    recording = false;
  };
  reader.on_part_end = [&] {
    if (!recording) return;
    recording = false;
    ended = file.commit(dir + "/" + name);
    failed = !ended;
  };
  char buf[16384];
  int n = 0;
  int64_t body_read = 0;
  while (!reader.done() && !failed && !too_large && (n = mg_read(conn, buf, sizeof buf)) > 0) {
    body_read += n;
    if (body_read > body_limit) {
      too_large = true;
      break;
    }
    reader.feed(std::string_view(buf, n));
  }
  if (too_large) {
    refuse_too_large();  // the temporary file went with the refusal
    return;
  }

  base::logf("MG_EV_HTTP_PART_END\n");
  if (!ended) {
    if (!failed) base::logf("MG_EV_HTTP_PART_END file == NULL\n");
    send_raw(conn, kWriteFailed);
    return;
  }
  std::string text;
  if (firmware) {
    text = fmt::sprintf("Written %lld bytes of firmware to %s/%s\n\n", written, dir, name);
  } else {
    text = fmt::sprintf("Written %lld of POST data to a %s/%s file\n\n", written, dir, name);
  }
  send_raw(conn, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + text);
  if (!firmware) base::logf("MG_EV_HTTP_MULTIPART_REQUEST_END\n");
}

std::optional<uint64_t> HttpServer::request_session(mg_connection* conn, bool log_missing) {
  const char* cookie = mg_get_header(conn, "Cookie");
  if (cookie == nullptr) {
    if (log_missing) base::logf("[get_session][1]==================================\n");
    return std::nullopt;
  }
  std::optional<uint64_t> id = session_id_from_cookie(cookie);
  if (!id) {
    if (log_missing) base::logf("[get_session][2]==================================\n");
    return std::nullopt;
  }
  return id;
}

bool HttpServer::page_allowed(mg_connection* conn) {
  std::optional<std::string> user;
  if (auto id = request_session(conn, true)) user = sessions_.get_session(*id);
  if (!user) {
    send_redirect(conn, "/login.html", "");
    base::logf("[***]============================================\n");
    return false;
  }
  base::elogf("%s : %s\n", *user, uri_of(conn));
  return true;
}

bool HttpServer::has_session(mg_connection* conn) {
  std::optional<uint64_t> id = request_session(conn, false);
  return id && sessions_.get_session(*id).has_value();
}

// Failed logins are counted per client address; a locked address is answered like a wrong password and
// its password is not even compared.
void HttpServer::login_handler(mg_connection* conn) {
  const std::string ip = remote_ip(conn);
  std::string body = read_body(conn, 4096);
  if (!login_throttle_.allowed(ip)) {
    base::elogf("Login from %s refused: too many failed attempts\n", ip);
    send_redirect(conn, "/login.html", "");
    return;
  }
  auto user = data::get_http_var(body, "user", 49);
  auto pass = data::get_http_var(body, "pass", 49);
  if (!user || !pass || user->empty() || pass->empty()) {
    send_redirect(conn, "/login.html", "");
    return;
  }
  core::SettingsData s = rest_.settings.snapshot();
  if (!check_pass(*user, *pass, s.AccountName, s.AccountPassword)) {
    if (login_throttle_.record_failure(ip)) {
      base::elogf("Failed login from %s: the address is locked for a while\n", ip);
    } else {
      base::elogf("Failed login from %s\n", ip);
    }
    send_redirect(conn, "/login.html", "");
    return;
  }
  login_throttle_.record_success(ip);
  uint64_t id = sessions_.create_session(*user);
  send_redirect(conn, "/", session_cookie(id));
  base::elogf("%s logged in\n", *user);
}

void HttpServer::logout_handler(mg_connection* conn) {
  std::optional<std::string> user;
  std::optional<uint64_t> id = request_session(conn, false);
  if (id) user = sessions_.get_session(*id);
  send_redirect(conn, "/", cleared_session_cookie());
  if (user) {
    base::elogf("%s logged out\n", *user);
    sessions_.destroy_session(*id);
  }
}

// ---- websockets ----

int HttpServer::on_websocket_connect(const mg_connection* conn) {
  // The channels change settings, so they need a login session like the pages.
  std::optional<std::string> user;
  if (auto id = request_session(const_cast<mg_connection*>(conn), true)) user = sessions_.get_session(*id);
  if (!user) {
    base::logf("[***]============================================\n");
    return 1;
  }
  std::string uri = uri_of(conn);
  int type = channel_type_for(uri);
  if (type != 0) base::logf("Websocket link %s\n", uri);
  std::string key = key_of(conn);
  switch (websockets_.insert_within(key, const_cast<mg_connection*>(conn), type,
                                    static_cast<size_t>(std::max(config_.max_websockets, 0)))) {
    case WebsocketTable::Insert::kNew: base::logf("Insert websocket_hashmap [key:%s]\n", key); break;
    case WebsocketTable::Insert::kReplaced: break;
    case WebsocketTable::Insert::kFull:
      // Nothing has been answered yet: the refusal is a plain HTTP answer the client can show.
      base::logf("Websocket %s refused for %s: %d websockets are open\n", uri, remote_ip(conn), config_.max_websockets);
      send_raw(const_cast<mg_connection*>(conn), kTooManyWebsockets);
      return 1;
  }
  return 0;
}

void HttpServer::on_websocket_ready(mg_connection* conn) {
  std::string key = key_of(conn);
  std::optional<WebsocketTable::Entry> entry = websockets_.find(key);
  if (!entry || entry->type == 0 || !websocket_hooks.websocket_response) return;
  std::string reply;
  if (websocket_hooks.websocket_response(entry->type, reply) >= 0 && !reply.empty()) websocketSend(key, reply);
}

int HttpServer::on_websocket_data(mg_connection* conn, int bits, char* data, size_t len) {
  int opcode = bits & 0x0f;
  if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
  if (opcode != MG_WEBSOCKET_OPCODE_TEXT || !websocket_hooks.websocket_decode) return 1;
  std::string key = key_of(conn);
  std::string reply;
  if (websocket_hooks.websocket_decode(std::string(data, len), reply, key) > 0) {
    base::logf("Send websocket data: %s\n", reply);
    websocketSend(key, reply);
  }
  return 1;
}

void HttpServer::on_websocket_close(const mg_connection* conn) {
  base::logf("Websocket close\n");
  std::string key = key_of(conn);
  if (websockets_.remove(key, conn)) base::logf("Delete websocket_hashmap [key:%s]\n", key);
}

int HttpServer::websocketSend(const std::string& key, std::string_view text) {
  int result = -1;
  websockets_.with_connection(key, [&](void* conn) {
    if (text.size() < 1024) base::logf("[%s] %.*s\n", key, static_cast<int>(text.size()), text);
    int n = mg_websocket_write(static_cast<mg_connection*>(conn), MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
    result = n > 0 ? 0 : -1;
  });
  return result;
}

// ---- timer ----

void HttpServer::timer_tick() {
  base::logf("==> MG_EV_TIMER\n");
  sessions_.check_sessions();
  if (timer_hooks.mqtt_step) timer_hooks.mqtt_step();
  if (timer_hooks.time_event) timer_hooks.time_event();
}

void HttpServer::run_timer() {
  std::unique_lock<std::mutex> lock(timer_mutex_);
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!timer_stop_) {
    if (timer_cv_.wait_until(lock, next, [this] { return timer_stop_; })) break;
    next += std::chrono::seconds(60);
    lock.unlock();
    timer_tick();
    lock.lock();
  }
}

void HttpServer::stop_timer() {
  {
    std::lock_guard<std::mutex> lock(timer_mutex_);
    timer_stop_ = true;
  }
  timer_cv_.notify_all();
}

}  // namespace webservice
