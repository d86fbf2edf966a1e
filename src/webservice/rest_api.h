// The REST API of the local web service: the command table gRestFunc (exact URI, handler, reply kind)
// and its handlers over the settings, the community database, the ciphers and the push queue.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "cloud/push.h"
#include "core/settings.h"
#include "data/community_db.h"
#include "webservice/web_access.h"

namespace webservice {

// The largest call list file the batch routes read (4 MiB, some 60,000 households): a bigger one is
// refused with "CallList file too large" before it is parsed, so a stray file cannot exhaust memory.
inline constexpr size_t kBatchFileMaxBytes = 4 * 1024 * 1024;

// Calls into subsystems that are wired by their own work; an empty hook means "not available here".
struct RestHooks {
  // Discovery: opens the five-second window ending at end_ms and sends command 33 on both interfaces.
  std::function<void(int64_t end_ms)> press_config_discovery;
  // Message upload: the fixed test message.
  std::function<void()> mem_test;
  // MQTT: opens the "GetToken" window for 30 timer ticks.
  std::function<void()> open_token_window;
  // Management protocol: announces the phone IP table.
  std::function<void()> broadcast_download_iptable;
  // Cloud REST client: call list and URL list downloads; their results.
  std::function<int()> getcalllist;
  std::function<int(const std::string& country, const std::string& company)> geturllist;
  // Phone commands: one JSON command text.
  std::function<void(const std::string& text)> appcmd_decode;
  // Message upload of a community notice.
  std::function<void(const std::string& id, const std::string& ios_message)> push_uploadmess;
  // The phone channel in a call, -1 when none.
  std::function<int()> active_channel;
  // External cameras: switch on (camera address, local port, channel) and off (channel).
  std::function<void(const std::string& camera, int local_port, int channel)> extern_cam_ctrl_on;
  std::function<void(int channel)> extern_cam_ctrl_off;
};

// What the handlers work on. The directory is the gateway's working directory ("."); absolute system
// paths (/tmp/...) go through the host layer.
struct RestContext {
  core::Settings& settings;
  data::CommunityDb& db;
  const base::Clock& clock;
  std::atomic<cloud::PushService*> push{nullptr};  // null: no push service yet (nothing is queued)
  std::string dir = ".";
  RestHooks hooks;
};

// Reply kinds: 0 wrapped in {"success":...,"data":...}, 3 the reply text as it stands, 2 and 4 a file.
enum RestKind { kRestWrapped = 0, kRestFile = 2, kRestPlain = 3, kRestFileQuery = 4 };

// Kind 0 and 3: appends to reply, returns 0 or more for success, negative for failure.
using RestTextHandler = int (*)(RestContext& ctx, std::string& reply, const std::string& params);
// Kind 2 and 4: the path of the file to send as text/plain; nullopt when the request gets no file.
using RestFileHandler = std::optional<std::string> (*)(RestContext& ctx, const std::string& params);

struct RestRow {
  const char* uri;
  RestTextHandler text;
  RestFileHandler file;
  int kind;
  RestAccess access;  // kTrusted unless the row says kOpen
};

// The row whose URI equals uri exactly (case-sensitive), or null.
const RestRow* find_rest_row(std::string_view uri);
// Every row, for tests and the log (ends with the row named "EOD").
const RestRow* rest_rows();

// Handlers shared with the MQTT command set.
void getversionProc(std::string& reply);
void pressConfigProc(RestContext& ctx, std::string& reply);
int queryMobileListFun(RestContext& ctx, std::string& reply, const std::string& params);
int registerMobileFun(RestContext& ctx, std::string& reply, const std::string& params);
int getsystemFun(RestContext& ctx, std::string& reply, const std::string& params);
int modifyMobileCheckFun(RestContext& ctx, std::string& reply, const std::string& params);
int deleteMobileFun(RestContext& ctx, std::string& reply, const std::string& params);
int pushCommunityNotifyFun(RestContext& ctx, std::string& reply, const std::string& params);

// Runs a kind-0 or kind-3 row and returns the reply body as sent (kind 0 wrapped).
std::string run_text_row(RestContext& ctx, const RestRow& row, const std::string& params);

}  // namespace webservice
