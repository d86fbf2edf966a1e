// The daemon's web service: login sessions, REST context and HTTP server on port 8008 over the gateway's
// settings and community database, started in its own thread by start-up.
#pragma once

#include "cloud/push.h"
#include "webservice/http_server.h"

namespace webservice {

// The process-wide parts, for the wiring of other subsystems' hooks.
RestContext& rest_context();
HttpServer& web_server();

// Starts Thread_httpServer (detached). 0, or -1 ("error in create Thread Thread_httpServer!!").
int start_web_service();

// Waits until the server thread has opened and checked the community database, at most timeout_ms.
// Start-up calls it before its own database steps (device list import, database digest), so that they
// never run against a database that is not open yet. True when the database is ready.
bool wait_database_ready(int timeout_ms);

// Hands the push service to the REST handlers once it is set up; until then nothing is queued.
void set_push_service(cloud::PushService* push);

}  // namespace webservice
