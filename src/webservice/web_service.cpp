// The daemon's web service objects and its thread.
#include "webservice/web_service.h"

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace webservice {

namespace {

// The objects live as long as the process and are never destroyed: civetweb's workers and the server
// thread may still use them while the process exits.
LoginSessions& sessions() {
  static LoginSessions* s = new LoginSessions(base::system_clock());
  return *s;
}

std::promise<void>& database_ready() {
  static std::promise<void>* ready = new std::promise<void>();
  return *ready;
}

}  // namespace

RestContext& rest_context() {
  static RestContext* ctx =
      new RestContext{core::g_uConfig, data::s_cdb_handle, base::system_clock(), {nullptr}, ".", RestHooks{}};
  return *ctx;
}

HttpServer& web_server() {
  static HttpServer* server = new HttpServer(rest_context(), sessions(), HttpServerConfig{});
  return *server;
}

int start_web_service() {
  HttpServer& server = web_server();
  try {
    std::thread([&server] {
      Thread_httpServer(server, data::s_cdb_handle, [] { database_ready().set_value(); });
    }).detach();
  } catch (const std::system_error&) {
    base::logf("%serror in create Thread Thread_httpServer!!\n", base::prn_datatime());
    return -1;
  }
  return 0;
}

bool wait_database_ready(int timeout_ms) {
  static std::shared_future<void> ready = database_ready().get_future().share();
  return ready.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
}

void set_push_service(cloud::PushService* push) { rest_context().push.store(push); }

}  // namespace webservice
