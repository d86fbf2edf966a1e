// The REST command table and its handlers.
#include "webservice/rest_api.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/encrypt.h"
#include "data/community_ops.h"
#include "data/form_vars.h"
#include "host/host.h"
#include "webservice/firmware_files.h"
#include "webservice/web_routing.h"

namespace webservice {

namespace {

using core::SettingsData;

// The message is already a quoted JSON string, so appending it to reply adds a string value.
constexpr const char* kParameterError = "\"Parameter error\"";

// The limit longest is passed through unchanged to get_http_var. Each handler picks it per field,
// and the TEA handlers pass the whole params size.
std::optional<std::string> var(const std::string& params, std::string_view name, size_t longest) {
  return data::get_http_var(params, name, longest);
}

// Two uppercase hex digits per byte, so {0x0a, 0xff} gives "0AFF".
std::string hex_upper(const uint8_t* data, size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) out += fmt::format("{:02X}", data[i]);
  return out;
}

// Base64 text contains '+', which form decoding can turn into a space. Every space is turned back
// before decoding.
std::string spaces_to_plus(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '+';
  }
  return text;
}

int data_content_error(std::string& reply, const char* action) {
  // Appends the message and the action name, then returns -1, so handlers can write "return
  // data_content_error(...)".
  reply += fmt::sprintf("\"data content error\",\"action\":\"%s\"", action);
  return -1;
}

// Joins the working directory and the name with a slash. The name is not checked here, so callers
// that take a name from the request check it first.
std::string file_in(const RestContext& ctx, const std::string& name) { return ctx.dir + "/" + name; }

// ---- version, press config, ciphers ----

int getversionFun(RestContext&, std::string& reply, const std::string&) {
  // Writes the version reply and always succeeds.
  getversionProc(reply);
  return 0;
}

int pressConfigFun(RestContext& ctx, std::string& reply, const std::string&) {
  // Discovery is given a deadline 5000 ms past the current wall clock. Each hook runs only when it
  // is set.
  if (ctx.hooks.press_config_discovery) ctx.hooks.press_config_discovery(ctx.clock.wall_ms() + 5000);
  if (ctx.hooks.mem_test) ctx.hooks.mem_test();
  pressConfigProc(ctx, reply);
  if (ctx.hooks.broadcast_download_iptable) ctx.hooks.broadcast_download_iptable();
  return 0;
}

int teaEncodeFun(RestContext&, std::string& reply, const std::string& params) {
  auto text = var(params, "data", params.size());
  if (!text) return data_content_error(reply, "teaEncode");
  std::string plain = *text;
  // A NUL is appended before encrypting, so teaDecodeFun can cut the decrypted text at its first
  // NUL.
  plain.push_back('\0');
  auto frame =
      crypto::tea_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), crypto::cipher_keys().tea);
  if (!frame) {
    reply += "\"tea encode fail\",\"action\":\"teaEncode\"";
    return -1;
  }
  reply += fmt::sprintf("\"%s\",\"raw\":\"%s\",\"action\":\"teaEncode\"",
                        crypto::Base64Encode(frame->data(), frame->size()), hex_upper(frame->data(), frame->size()));
  return 0;
}

int teaDecodeFun(RestContext&, std::string& reply, const std::string& params) {
  auto text = var(params, "data", params.size());
  if (!text) return data_content_error(reply, "teaDecode");
  // Invalid Base64 becomes an empty byte string rather than an error.
  crypto::Bytes raw = crypto::Base64Decode(spaces_to_plus(*text)).value_or(crypto::Bytes{});
  std::string plain;
  if (auto frame = crypto::tea_decrypt(raw.data(), raw.size(), crypto::cipher_keys().tea)) {
    plain.assign(frame->begin(), frame->end());
    // A failed decryption leaves plain empty, yet the handler still returns 0 with the raw hex. If
    // there is no NUL, find gives npos and substr keeps the whole text.
    plain = plain.substr(0, plain.find('\0'));
  }
  reply += fmt::sprintf("\"%s\",\"raw\":\"%s\",\"action\":\"teaDecode\"", base::json_escape(plain),
                        hex_upper(raw.data(), raw.size()));
  return 0;
}

int rsaEncodeFun(RestContext& ctx, std::string& reply, const std::string& params) {
  // The plain text is limited to 127 here, and the Base64 input to 511 in the decoders.
  auto text = var(params, "data", 127);
  if (!text) return data_content_error(reply, "rsaEncode");
  crypto::Bytes out;
  // Encrypts with the public key file in the working directory, so any nonzero return is reported
  // as an encryption error.
  if (crypto::rsa_encrypt(reinterpret_cast<const uint8_t*>(text->data()), text->size(), file_in(ctx, "rsa_public.pem"),
                          out) != 0) {
    reply += "\"data Encrypt error\",\"action\":\"rsaEncode\"";
    return -1;
  }
  reply += fmt::sprintf("\"%s\",\"action\":\"rsaEncode\"", crypto::Base64Encode(out.data(), out.size()));
  return 0;
}

int rsaDecodeFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto text = var(params, "data", 511);
  if (!text) return data_content_error(reply, "rsaDecode");
  auto raw = crypto::Base64Decode(spaces_to_plus(*text));
  crypto::Bytes out;
  // Both a Base64 failure and a decryption failure give the same error reply.
  if (!raw || crypto::rsa_decrypt(raw->data(), raw->size(), file_in(ctx, "rsa_private.pem"), out) != 0) {
    reply += "\"data Decrypt error\",\"action\":\"rsaDecode\"";
    return -1;
  }
  reply += fmt::sprintf("\"%s\",\"action\":\"rsaDecode\"", base::json_escape(std::string(out.begin(), out.end())));
  return 0;
}

int aesEncodeFun(RestContext&, std::string& reply, const std::string& params) {
  auto text = var(params, "data", 127);
  if (!text) return data_content_error(reply, "aesEncode");
  std::string plain = *text;
  // A NUL is appended here as well, so the decrypted result carries it when it reaches
  // aesDecodeFun.
  plain.push_back('\0');
  crypto::Bytes out;
  if (crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out,
                          crypto::cipher_keys().aes) != 0) {
    reply += "\"data Encrypt error\",\"action\":\"aesEncode\"";
    return -1;
  }
  reply += fmt::sprintf("\"%s\",\"action\":\"aesEncode\"", crypto::Base64Encode(out.data(), out.size()));
  return 0;
}

int aesDecodeFun(RestContext&, std::string& reply, const std::string& params) {
  auto text = var(params, "data", 511);
  if (!text) return data_content_error(reply, "aesDecode");
  auto raw = crypto::Base64Decode(spaces_to_plus(*text));
  crypto::Bytes out;
  if (!raw || crypto::aes_decrypt(raw->data(), raw->size(), out, crypto::cipher_keys().aes) != 0) {
    reply += "\"data Decrypt error\",\"action\":\"aesDecode\"";
    return -1;
  }
  // The decrypted bytes go into the reply as one escaped JSON string.
  reply += fmt::sprintf("\"%s\",\"action\":\"aesDecode\"", base::json_escape(std::string(out.begin(), out.end())));
  return 0;
}

int calTimeStampFun(RestContext&, std::string& reply, const std::string& params) {
  auto text = var(params, "data", 31);
  if (!text) return data_content_error(reply, "calTimeStamp");
  // The reply holds the timestamp_code of the given text in a "TimeStamp" object.
  reply += fmt::sprintf("{\"TimeStamp\":\"%s\"},\"action\":\"calTimeStamp\"", data::timestamp_code(*text));
  return 0;
}

// ---- firmware ----

int getfwlistFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto prefix = var(params, "nameStartsWith", 31);
  // If nameStartsWith is absent, the reply stays empty and the result is 0.
  if (!prefix) return 0;
  // Lists the fwupdate directory, passing 1 and the prefix on to getfwupdatefile.
  return getfwupdatefile(reply, file_in(ctx, "fwupdate"), 1, *prefix);
}

std::optional<std::string> fwDownloadFun(RestContext& ctx, const std::string& params) {
  auto name = var(params, "name", 63);
  // Only a name accepted by is_plain_file_name is served, and nullopt means no file. The path is
  // always inside the fwupdate directory.
  if (!name || !is_plain_file_name(*name)) return std::nullopt;
  return file_in(ctx, "fwupdate/" + *name);
}

// ---- gateway facts ----

int searchTimestampFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto subid = var(params, "SubID", 3);
  auto stamp = var(params, "TimeStamp", 31);
  auto id = var(params, "ID", 9);
  if (!stamp || !id) {
    reply += kParameterError;
    return -1;
  }
  // SubID is optional and becomes an empty string when absent. The CID comes from the settings,
  // not the request.
  return data::community_op_searchtimestamp(reply, ctx.db, ctx.settings.get(&SettingsData::CID), *id,
                                            subid.value_or(""), *stamp);
}

int getLoginPasswdFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto subid = var(params, "SubID", 3);
  auto id = var(params, "ID", 9);
  if (!subid || !id) {
    reply += kParameterError;
    return -1;
  }
  std::string text;
  int result = data::community_op_getloginpasswd(ctx.db, ctx.settings.get(&SettingsData::CID), *id, *subid, text);
  // The password text is quoted and escaped even when the lookup fails. The lookup's result code
  // is returned alongside it.
  reply += "\"" + base::json_escape(text) + "\"";
  return result;
}

int pushNotifyFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto id = var(params, "ID", 9);
  if (!id) {
    reply += kParameterError;
    return -1;
  }
  // If no push service is installed, the reply stays empty and the handler still returns 0.
  if (cloud::PushService* push = ctx.push.load()) push->set_mobilecall_pushdata(&reply, *id);
  return 0;
}

int getCallListFun(RestContext& ctx, std::string& reply, const std::string&) {
  // A missing hook gives -1, but the empty object and action are appended either way.
  int result = ctx.hooks.getcalllist ? ctx.hooks.getcalllist() : -1;
  reply += "{},\"action\":\"getCallList\"";
  return result;
}

int getUrlListFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto country = var(params, "CountryCode", 7);
  auto company = var(params, "CompanyCode", 7);
  if (!country || !company) {
    reply += "\"parameter error\",\"action\":\"getUrlList\"";
    return -1;
  }
  // Both codes are required; the hook then receives them unchanged.
  int result = ctx.hooks.geturllist ? ctx.hooks.geturllist(*country, *company) : -1;
  reply += "{},\"action\":\"getUrlList\"";
  return result;
}

int getTokenFun(RestContext&, std::string& reply, const std::string& params) {
  // Only checks that data is present; nothing is added to the reply on success.
  if (!var(params, "data", 127)) return data_content_error(reply, "getToken");
  return 0;
}

int getDBMD5Fun(RestContext& ctx, std::string& reply, const std::string&) {
  // One snapshot is taken, so every field in this reply comes from the same read of the settings.
  SettingsData s = ctx.settings.snapshot();
  reply +=
      fmt::sprintf("{\"checksum\":\"%s\",\"CID\":\"%s\",\"ID\":\"%s_%d\",\"SerialNo\":\"%s\"},\"action\":\"getDBMD5\"",
                   base::json_escape(s.DBMD5), base::json_escape(s.CID), base::json_escape(s.ID), s.SubID,
                   base::json_escape(s.SerialNo));
  return 0;
}

// Splits on ':' and quotes and escapes each piece, giving the contents of a JSON array. "A:B"
// gives "A","B", "A:" gives "A","", and empty text gives nothing.
std::string quoted_list(const std::string& text) {
  std::string out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    if (!out.empty()) out += ',';
    out +=
        "\"" + base::json_escape(text.substr(start, end == std::string::npos ? std::string::npos : end - start)) + "\"";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// ---- households ----

int queryAllMobileListFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto cid = var(params, "CID", 15);
  if (!cid) {
    reply += kParameterError;
    return -1;
  }
  // The result of the query is ignored, and the handler always returns 0 once CID is given.
  data::community_op_queryall(reply, ctx.db, *cid);
  return 0;
}

int appcmdFun(RestContext& ctx, std::string& reply, const std::string& params) {
  if (params.empty()) {
    reply += "\"appcmd send error\"";
    return -1;
  }
  // The whole params string goes to the decoder. The reply says ok even when no hook is set.
  if (ctx.hooks.appcmd_decode) ctx.hooks.appcmd_decode(params);
  reply += "\"appcmd send ok\"";
  return 0;
}

int deleteDBFun(RestContext& ctx, std::string& reply, const std::string&) {
  // Drops the system_user table, then clears UID_aes with set. UID is cleared with update, and
  // only when it is not already empty.
  data::community_db_deletetable(ctx.db, "system_user");
  reply += "{}";
  ctx.settings.set(&SettingsData::UID_aes, "");
  if (!ctx.settings.get(&SettingsData::UID).empty()) ctx.settings.update(&SettingsData::UID, "");
  return 0;
}

int replaceMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  // The fields SerialNo, Email, TEL, PIN and DisplayName are optional and default to empty text.
  // CID, ID, Password and SubID are required.
  std::string serial = var(params, "SerialNo", 7).value_or("");
  std::string email = var(params, "Email", 63).value_or("");
  std::string tel = var(params, "TEL", 15).value_or("");
  std::string pin = var(params, "PIN", 15).value_or("");
  std::string display = var(params, "DisplayName", 127).value_or("");
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  auto password = var(params, "Password", 31);
  auto subid = var(params, "SubID", 7);
  if (!cid || !id || !password || !subid) {
    // Logs a 1 or 0 for each required field, in the order CID, ID, Password, SubID, to show which
    // one was missing.
    base::logf("***(0)>>> %d, %d, %d, %d\n", cid ? 1 : 0, id ? 1 : 0, password ? 1 : 0, subid ? 1 : 0);
    reply += kParameterError;
    return -1;
  }
  // SubID arrives as text and is passed on as a number.
  int sub = base::text_to_int(*subid);
  base::logf("CID : %s, ID : %s, SubID : %d\n", *cid, *id, sub);
  return data::community_op_replace(reply, ctx.db, *cid, *id, sub, *password, serial, email, tel, pin, display);
}

int deladdMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  std::string serial = var(params, "SerialNo", 7).value_or("");
  std::string email = var(params, "Email", 63).value_or("");
  std::string tel = var(params, "TEL", 15).value_or("");
  std::string stamp_flag = var(params, "Timestamp", 31).value_or("");
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  auto password = var(params, "Password", 31);
  if (!cid || !id || !password) {
    base::logf("***(0)>>> %d, %d, %d\n", cid ? 1 : 0, id ? 1 : 0, password ? 1 : 0);
    reply += kParameterError;
    return -1;
  }
  // Only a Timestamp value starting with '1' stamps the row with the database's timestamp text;
  // anything else passes an empty stamp.
  std::string stamp = (!stamp_flag.empty() && stamp_flag[0] == '1') ? ctx.db.timestamp_text() : "";
  base::logf("CID : %s, ID : %s\n", *cid, *id);
  return data::community_op_del_insert(reply, ctx.db, *cid, *id, *password, serial, email, tel, stamp, "");
}

int batchLoad(RestContext& ctx, std::string& reply, const std::string& params, bool insert) {
  auto name = var(params, "FileName", 127);
  if (!name) {
    reply += kParameterError;
    return -1;
  }
  // The file is read inside the working directory only, and only up to its cap.
  nlohmann::json doc;
  base::CappedRead file;
  // The file is read only when its name passes is_path_inside; otherwise file stays
  // default-constructed.
  if (is_path_inside(*name)) file = base::read_file_capped(file_in(ctx, *name), kBatchFileMaxBytes);
  if (file.status == base::CappedRead::Status::too_large) {
    base::logf("Batch file refused: larger than %d bytes\n", kBatchFileMaxBytes);
    reply += "\"CallList file too large\"";
    return -1;
  }
  bool readable = file.status == base::CappedRead::Status::ok;
  if (readable) {
    // Parsing does not throw: bad JSON gives a discarded value and is reported like a missing
    // file.
    doc = nlohmann::json::parse(file.text, nullptr, false);
    readable = !doc.is_discarded();
  }
  if (!readable) {
    reply += "\"CallList file not found\"";
    return -1;
  }
  if (!doc.is_object() || !doc.contains("calllist")) {
    reply += "\"CallList file wrong format\"";
    return -1;
  }
  // Only the calllist member goes on, serialized again as JSON text, to the batch insert or
  // update.
  std::string calllist = doc["calllist"].dump();
  base::logf(insert ? "batchInsertMobileFun Start....\n" : "batchUpdateMobileFun Start....\n");
  auto start = std::chrono::steady_clock::now();
  std::string cid = ctx.settings.get(&SettingsData::CID);
  // The same file format serves both routes. The flag alone chooses insert or update, both under
  // the CID from the settings.
  int result = insert ? data::commnity_op_batch_insert(reply, ctx.db, cid, calllist)
                      : data::commnity_op_batch_update(reply, ctx.db, cid, calllist);
  // The duration of the database step is measured on the steady clock in milliseconds.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  base::logf("CallList DB process Time : %d ms\n", static_cast<long long>(ms));
  return result;
}

int batchInsertMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  return batchLoad(ctx, reply, params, true);
}
int batchUpdateMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  return batchLoad(ctx, reply, params, false);
}

int searchPinFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto pin = var(params, "PIN", 15);
  // SerialNo is optional; PIN is required.
  std::string serial = var(params, "SerialNo", 7).value_or("");
  if (!pin) {
    reply += kParameterError;
    return -1;
  }
  return data::community_op_searchpin(reply, ctx.db, ctx.settings.get(&SettingsData::CID), *pin, serial);
}

int searchCallAPPListFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto id = var(params, "ID", 15);
  if (!id) {
    reply += kParameterError;
    return -1;
  }
  std::string list;
  // The list is built into its own string, so it can be escaped and embedded as one quoted value.
  int result = data::community_op_querycalllist(list, ctx.db, *id);
  SettingsData s = ctx.settings.snapshot();
  // ModelID is always "270". SubID and ModelSubID are written as quoted numbers from a single
  // snapshot.
  reply += fmt::sprintf("{\"list\":\"%s\",\"ID\":\"%s\",\"SubID\":\"%d\",\"ModelID\":\"270\",\"ModelSubID\":\"%d\"}",
                        base::json_escape(list), base::json_escape(s.ID), s.SubID, s.ModelSubID);
  return result;
}

// ---- external camera ----

int extCameraOnFun(RestContext& ctx, std::string& reply, const std::string& params) {
  int channel = ctx.hooks.active_channel ? ctx.hooks.active_channel() : -1;
  // A channel of -1, given by the hook or by its absence, refuses the request before the camera is
  // checked.
  if (channel == -1) {
    reply += "\"Management gateway not in sip intercom mode\"";
    return -1;
  }
  auto camera = var(params, "cameraID", 7);
  int n = camera ? base::text_to_int(*camera) : -1;
  // cameraID must be non-empty and in the range 0 to 2, since it indexes kCameras.
  if (!camera || camera->empty() || n < 0 || n > 2) {
    reply += kParameterError;
    return -1;
  }
  reply += fmt::sprintf("\"management station Extern Camera[%s] On\"", base::json_escape(*camera));
  static constexpr core::TextField kCameras[3] = {&SettingsData::CameraServer1, &SettingsData::CameraServer2,
                                                  &SettingsData::CameraServer3};
  if (ctx.hooks.extern_cam_ctrl_on) {
    // The port is 2 * (2100 + channel), so channel 1 gives 4202.
    ctx.hooks.extern_cam_ctrl_on(ctx.settings.get(kCameras[n]), 2 * (2100 + channel), channel);
  }
  return 0;
}

int extCameraOffFun(RestContext& ctx, std::string& reply, const std::string&) {
  reply += "\"management station Extern Camera Off\"";
  int channel = ctx.hooks.active_channel ? ctx.hooks.active_channel() : -1;
  // The off hook is called even when the channel is -1, and the reply has already been written.
  if (ctx.hooks.extern_cam_ctrl_off) ctx.hooks.extern_cam_ctrl_off(channel);
  return 0;
}

// ---- files ----

std::optional<std::string> getdevicelistFun(RestContext& ctx, const std::string&) {
  // File routes return the path to send; this one is fixed in the working directory.
  return file_in(ctx, "devicelist.json");
}

std::optional<std::string> getpushmessageFun(RestContext& ctx, const std::string&) {
  return file_in(ctx, "message.json");
}

std::optional<std::string> getiptableFun(RestContext& ctx, const std::string&) {
  std::string path = host::system_path("/tmp/iptable.txt");
  // The query writes the phone table into the temporary file, and its path is returned to be sent.
  data::community_op_queryiptable(path, ctx.db, ctx.settings.get(&SettingsData::CID));
  return path;
}

std::optional<std::string> getreglistFun(RestContext& ctx, const std::string&) {
  std::string path = host::system_path("/tmp/reglist.txt");
  // The same pattern as getiptableFun, writing the registration list into its own temporary file.
  data::community_op_queryReg(path, ctx.db, ctx.settings.get(&SettingsData::CID));
  return path;
}

// Who may call a row. Open: the version, the firmware list and files, the database checksum, the time
// stamp arithmetic, getToken (checks its parameter, issues nothing) and rsaEncode (the public key only:
// anyone holding it can do the same). Everything else is for trusted callers: the ciphers under the
// deployment's TEA and AES keys (a decoder reveals what they protect, an encoder forges what peers accept
// as coming from a key holder, the phone tunnel's login frames among them) and the RSA decoder; the
// household routes (their passwords, PINs, call-out numbers, phone names and cards, the time stamp code
// that completes a phone's login password, who is registered) and every route that registers, modifies,
// deletes, empties or replaces them; the system document (SIP password); the device list (the
// community's devices and camera addresses); the pushes, appcmd and the external camera (they act on
// residents' phones and calls); pressConfig (opens the token window) and the cloud list downloads
// (getUrlList takes the codes that choose the cloud servers).
constexpr RestAccess kOpen = RestAccess::kOpen;
constexpr RestAccess kTrusted = RestAccess::kTrusted;

// Each row maps a URI to a text handler or a file handler, names the reply kind and sets the
// access level. The last row, with both handlers null, ends the table for find_rest_row and for
// callers of rest_rows.
const RestRow kRows[] = {
    {"/api/v1/getVersion", getversionFun, nullptr, kRestWrapped, kOpen},
    {"/api/v1/pressConfig", pressConfigFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/teaEncode", teaEncodeFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/teaDecode", teaDecodeFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/rsaEncode", rsaEncodeFun, nullptr, kRestWrapped, kOpen},
    {"/api/v1/rsaDecode", rsaDecodeFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/aesEncode", aesEncodeFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/aesDecode", aesDecodeFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/calTimeStamp", calTimeStampFun, nullptr, kRestWrapped, kOpen},
    {"/api/v1/FWList", getfwlistFun, nullptr, kRestPlain, kOpen},
    {"/api/v1/FWDownload", nullptr, fwDownloadFun, kRestFileQuery, kOpen},
    {"/api/v1/queryTimestamp", searchTimestampFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/getLoginPasswd", getLoginPasswdFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/pushNotify", pushNotifyFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/getCallList", getCallListFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/getUrlList", getUrlListFun, nullptr, kRestWrapped, kTrusted},
    {"/api/v1/getToken", getTokenFun, nullptr, kRestWrapped, kOpen},
    {"/api/v2/getDBMD5", getDBMD5Fun, nullptr, kRestWrapped, kOpen},
    {"/cloud/getDeviceList", nullptr, getdevicelistFun, kRestFile, kTrusted},
    {"/cloud/queryMobileList", queryMobileListFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/getSystem", getsystemFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/getPhoneList", nullptr, getiptableFun, kRestFile, kTrusted},
    {"/cloud/appcmd", appcmdFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/registerMobile", registerMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/deleteMobile", deleteMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/queryAllMobileList", queryAllMobileListFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/modifyMobileCheck", modifyMobileCheckFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/emptyMobileDB", deleteDBFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/InitAddMobile", replaceMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/DelAfterAddMobile", deladdMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/BatchAddMobile", batchInsertMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/BatchUpdateMobile", batchUpdateMobileFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/queryPincode", searchPinFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/CallAPPList", searchCallAPPListFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/getPushMessageContent", nullptr, getpushmessageFun, kRestFile, kTrusted},
    {"/cloud/pushCommunityNotify", pushCommunityNotifyFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/extCameraOn", extCameraOnFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/extCameraOff", extCameraOffFun, nullptr, kRestWrapped, kTrusted},
    {"/cloud/getRegList", nullptr, getreglistFun, kRestFile, kTrusted},
    {"EOD", nullptr, nullptr, kRestWrapped, kTrusted},
};

}  // namespace

void getversionProc(std::string& reply) {
  // Appends the program version as a "Version" object followed by the getVersion action.
  reply += fmt::sprintf("{\"Version\":\"%s\"},\"action\":\"getVersion\"", core::kProgramVersion);
}

void pressConfigProc(RestContext& ctx, std::string& reply) {
  reply += "{},\"action\":\"pressConfig\"";
  // The reply is written first; opening the token window depends on its hook being set.
  if (ctx.hooks.open_token_window) ctx.hooks.open_token_window();
}

int queryMobileListFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  auto subid = var(params, "SubID", 15);
  if (!cid || !id) {
    reply += kParameterError;
    return -1;
  }
  // SubID is optional and becomes 0 when absent.
  return data::community_op_query(reply, ctx.db, *cid, *id, subid ? base::text_to_int(*subid) : 0);
}

int registerMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  auto subid = var(params, "SubID", 7);
  if (!cid || !id || !subid) {
    reply += kParameterError;
    return -1;
  }
  // After the three checks, the whole params string goes on for the other fields.
  return data::community_op_register(reply, ctx.db, *cid, *id, *subid, params);
}

int getsystemFun(RestContext& ctx, std::string& reply, const std::string&) {
  SettingsData s = ctx.settings.snapshot();
  // Every text field is JSON-escaped. The unit texts become arrays through quoted_list, and SubID
  // is written as a quoted number.
  auto e = [](const std::string& v) { return base::json_escape(v); };
  reply += fmt::sprintf(
      "{\"System\":{\"Where\":{\"Rule\":\"%s\",\"UnitText\":[%s],\"SuffixUnitText\":[%s],\"CID\":\"%s\","
      "\"CidName\":\"%s\",\"DevName\":\"%s\"},\"Who\":{\"ID\":\"%s\",\"SubID\":\"%d\",\"CAP\":\"%s\","
      "\"INFO\":\"%s\",\"URL\":\"%s\",\"EMAIL\":\"%s\",\"SipVendor\":\"%s\",\"SipLocation\":\"%s\","
      "\"SipPrefix\":\"%s\",\"SipServerIp1\":\"%s\",\"SipServerIp2\":\"%s\",\"SipServerPort\":\"%s\","
      "\"SipAccount\":\"%s\",\"SipPassword\":\"%s\"}}}",
      e(s.RULE), quoted_list(s.TEXT), quoted_list(s.SUFFIX), e(s.CID), e(s.CIDNAME), e(s.DEVNAME), e(s.ID), s.SubID,
      e(s.CAP), e(s.INFO), e(s.URL), e(s.EMAIL), e(s.Vendor), e(s.Location), e(s.Prefix), e(s.Ip1), e(s.Ip2),
      e(s.PortText), e(s.Account), e(s.SipPassword));
  return 0;
}

int modifyMobileCheckFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  auto unid = var(params, "UNID", 64);
  // UNID must be present and non-empty.
  if (!cid || !id || !unid || unid->empty()) {
    reply += kParameterError;
    return -1;
  }
  return data::community_op_modify(reply, ctx.db, *cid, *id, *unid, params);
}

int deleteMobileFun(RestContext& ctx, std::string& reply, const std::string& params) {
  auto cid = var(params, "CID", 15);
  auto id = var(params, "ID", 15);
  if (!cid || !id) {
    reply += kParameterError;
    return -1;
  }
  // A UNID, even an empty one, takes priority and deletes by it, with -1 as the SubID.
  if (auto unid = var(params, "UNID", 64)) return data::community_op_delete(reply, ctx.db, *cid, *id, *unid, -1);
  auto subid = var(params, "SubID", 2);
  // Without UNID, SubID must be from 1 to 8. Absent or empty text gives 0 and is refused.
  int n = subid && !subid->empty() ? base::text_to_int(*subid) : 0;
  if (n < 1 || n > 8) {
    reply += kParameterError;
    return -1;
  }
  return data::community_op_delete(reply, ctx.db, *cid, *id, "", n);
}

int pushCommunityNotifyFun(RestContext& ctx, std::string& reply, const std::string& params) {
  base::logf("pushCommunityNotifyFun POST data => %.*s\n", static_cast<int>(params.size()), params);
  // The body is parsed as JSON, not as form fields, and parsing does not throw. A body that is not
  // an object fails the three required members.
  nlohmann::json doc = nlohmann::json::parse(params, nullptr, false);
  auto text_member = [&doc](const char* name) -> std::optional<std::string> {
    // Only string members count, so a number under ID counts as absent.
    if (!doc.is_object() || !doc.contains(name) || !doc[name].is_string()) return std::nullopt;
    return doc[name].get<std::string>();
  };
  auto id = text_member("ID");
  auto message = text_member("message");
  auto ios_message = text_member("iosmessage");
  if (!id || !message || !ios_message) {
    reply += kParameterError;
    return -1;
  }
  std::string url = text_member("url").value_or("");
  // Any string value under uploadcloud, even an empty one, suppresses the upload hook below.
  bool upload_cloud = text_member("uploadcloud").has_value();
  if (cloud::PushService* push = ctx.push.load()) {
    // An ID of "all", in any case, broadcasts to every mobile; any other ID targets that one.
    if (base::equals_ignore_case(*id, "all")) {
      push->set_allmobilemessage_pushdata(&reply, *message, *ios_message, url);
    } else {
      push->set_mobilemessage_pushdata(&reply, *id, *message, *ios_message, url);
    }
  }
  // The upload hook is skipped when uploadcloud is present. It runs even when no push service is
  // installed.
  if (!upload_cloud && ctx.hooks.push_uploadmess) ctx.hooks.push_uploadmess(*id, *ios_message);
  return 0;
}

const RestRow* find_rest_row(std::string_view uri) {
  for (const RestRow& row : kRows) {
    // Stops at the terminating row, which is recognised by its two null handlers rather than by
    // its URI.
    if (row.text == nullptr && row.file == nullptr) break;  // "EOD"
    // URIs must match exactly, case included, and the first matching row wins.
    if (uri == row.uri) return &row;
  }
  return nullptr;
}

// Returns the whole array, terminator included, so callers walk it until the row with both
// handlers null.
const RestRow* rest_rows() { return kRows; }

std::string run_text_row(RestContext& ctx, const RestRow& row, const std::string& params) {
  std::string reply;
  // The row must have a text handler; file rows are not run here.
  int result = row.text(ctx, reply, params);
  // Plain rows return the handler's text as is; every other kind is wrapped with the result code
  // by kind0_body.
  return row.kind == kRestPlain ? reply : kind0_body(result, reply);
}

}  // namespace webservice
