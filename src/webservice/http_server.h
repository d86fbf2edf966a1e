// The HTTP server of the local web service (civetweb): routing, the REST dispatch, uploads, login and
// logout, the websocket channels and the 60-second timer, in the thread Thread_httpServer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "webservice/login_sessions.h"
#include "webservice/login_throttle.h"
#include "webservice/rest_api.h"
#include "webservice/trusted_addresses.h"
#include "webservice/web_access.h"
#include "webservice/websocket_table.h"

struct mg_context;
struct mg_connection;

namespace webservice {

inline constexpr const char* kHttpPort = "8008";

struct HttpServerConfig {
  std::string listening_ports = kHttpPort;  // civetweb form: "8008", "127.0.0.1:18008"
  std::string document_root = "./web";
  std::string firmware_dir = "./fwupdate";
  // A small board: a few workers. Every open websocket holds a worker for its whole life, so at most
  // max_websockets are open at once (more are answered 503) and the other workers stay free for requests.
  int worker_threads = 6;
  int max_websockets = 3;
  // A request's headers must be in within this time in all (a client trickling them byte by byte is
  // dropped), and each read or write of a body must make progress within it.
  int request_timeout_ms = 5000;
  // An idle keep-alive connection is closed after this long, which frees its worker.
  int keep_alive_timeout_ms = 1000;
  // A websocket silent for this long is closed: the pages send a heartbeat every 20 s.
  int websocket_timeout_ms = 60000;
};

// The configuration command set, wired by its own work: the document of a channel type (0 or more: send
// reply) and one command from a websocket (above 0: send reply).
struct WebsocketHooks {
  std::function<int(int type, std::string& reply)> websocket_response;
  std::function<int(const std::string& text, std::string& reply, const std::string& key)> websocket_decode;
};

// The cloud steps of the 60-second timer, wired by the cloud work: the MQTT client supervision and one
// step of the cloud start-up sequence with the token sweep.
struct TimerHooks {
  std::function<void()> mqtt_step;
  std::function<void()> time_event;
};

class HttpServer {
 public:
  HttpServer(RestContext& rest, LoginSessions& sessions, HttpServerConfig config);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listener and starts serving. 0, or -1 ("Failed to create listener").
  int start();
  void stop();
  const HttpServerConfig& config() const { return config_; }

  // Sends one websocket text frame to the client of this key if its websocket is still open. 0 / -1.
  int websocketSend(const std::string& key, std::string_view text);
  WebsocketTable& websockets() { return websockets_; }

  // One timer event: re-arm, expire idle sessions, the MQTT and cloud steps.
  void timer_tick();
  // Runs timer_tick 10 s from now and every 60 s after, until stop_timer.
  void run_timer();
  void stop_timer();

  WebsocketHooks websocket_hooks;
  TimerHooks timer_hooks;

  // Civetweb callbacks (public for the C callback table only).
  int on_request(mg_connection* conn);
  int on_websocket_connect(const mg_connection* conn);
  void on_websocket_ready(mg_connection* conn);
  int on_websocket_data(mg_connection* conn, int bits, char* data, size_t len);
  void on_websocket_close(const mg_connection* conn);

 private:
  void handle_api_call(mg_connection* conn);
  void handle_upload(mg_connection* conn, bool firmware);
  void send_uploaded_file(mg_connection* conn);
  void login_handler(mg_connection* conn);
  void logout_handler(mg_connection* conn);
  bool page_allowed(mg_connection* conn);
  std::optional<uint64_t> request_session(mg_connection* conn, bool log_missing);
  bool has_session(mg_connection* conn);
  CallerFacts caller_facts(mg_connection* conn);
  void send_file(mg_connection* conn, const std::string& path);
  int send_text_frame(mg_connection* conn, const std::string& key, std::string_view text);

  RestContext& rest_;
  LoginSessions& sessions_;
  HttpServerConfig config_;
  mg_context* ctx_ = nullptr;
  WebsocketTable websockets_;
  TrustedAddresses trusted_;
  LoginThrottle login_throttle_;
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  bool timer_stop_ = false;
};

}  // namespace webservice
