/*
 * Loads the deployment secrets file into a Secrets record and keeps one process-wide copy behind a
 * mutex. load_secrets checks the file's permissions, then reads each [Secrets] key through
 * read_ini_string. The cipher keys are validated: the TEA key and delta as hex, and the AES key
 * and IV as 16-character texts. The tokens and passwords are taken as read. set_secrets stores the
 * record and secrets returns a copy, both under g_secrets_mutex.
 */
#include "core/secrets.h"

#include <sys/stat.h>

#include <cctype>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "core/ini.h"

namespace core {

using base::logf;
namespace {

std::mutex g_secrets_mutex;
Secrets g_secrets;

// Accepts exactly count*2 hex digits in either case, two per byte in order. Any other length or a
// non-hex character fails, and out may already be partly written.
bool parse_hex_bytes(const std::string& text, uint8_t* out, size_t count) {
  if (text.size() != count * 2) return false;
  for (size_t i = 0; i < count; ++i) {
    unsigned value = 0;
    for (size_t j = 0; j < 2; ++j) {
      char c = char(std::tolower(static_cast<unsigned char>(text[2 * i + j])));
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      value = value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
    }
    out[i] = uint8_t(value);
  }
  return true;
}

bool parse_hex_word(std::string text, uint32_t& out) {
  // An optional 0x prefix, then one to eight digits, left-padded with zeros and read big-endian:
  // "0x1F" becomes "0000001F", bytes 00 00 00 1F, value 0x1F.
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  if (text.empty() || text.size() > 8) return false;
  uint8_t bytes[4] = {0, 0, 0, 0};
  text = std::string(8 - text.size(), '0') + text;
  if (!parse_hex_bytes(text, bytes, 4)) return false;
  out = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  return true;
}

void report_bad_key(const std::string& path, const char* key) {
  logf("secrets file %s: %s is missing or malformed\n", path, key);
}

}  // namespace

Secrets load_secrets(const std::string& path) {
  Secrets s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    logf("secrets file %s not found: ciphers, tokens and service accounts are disabled\n", path);
    return s;
  }
  // Any group or other permission bit triggers the narrowing; the new mode keeps only the owner's
  // bits.
  if ((st.st_mode & 077) != 0) {
    logf("secrets file %s was readable by others: narrowed to its owner\n", path);
    chmod(path.c_str(), st.st_mode & 0700);
  }
  auto read = [&path](const char* key) { return read_ini_string(path, "Secrets", key, "", 256); };

  uint8_t tea_bytes[16];
  uint32_t delta = 0;
  // The TEA key is built only when both values parse; otherwise s.ciphers.tea keeps its default.
  if (parse_hex_bytes(read("TeaKey"), tea_bytes, 16) && parse_hex_word(read("TeaDelta"), delta)) {
    s.ciphers.tea = crypto::tea_key_from_bytes(tea_bytes, delta);
  } else {
    report_bad_key(path, "TeaKey/TeaDelta");
  }
  std::string aes_key = read("AesKey");
  std::string aes_iv = read("AesIv");
  // The length is counted in characters of the INI text, not in decoded bytes.
  if (aes_key.size() == 16 && aes_iv.size() == 16) {
    s.ciphers.aes = {aes_key, aes_iv};
  } else {
    report_bad_key(path, "AesKey/AesIv");
  }
  // These values are stored unchecked; a missing key yields an empty string.
  s.MasterToken = read("MasterToken");
  s.ServicePassword = read("ServicePassword");
  s.RegisterUserPassword = read("RegisterUserPassword");
  s.BackupZipPassword = read("BackupZipPassword");
  s.DefaultQrNumber = read("DefaultQrNumber");
  return s;
}

void set_secrets(const Secrets& secrets) {
  std::lock_guard lock(g_secrets_mutex);
  g_secrets = secrets;
}

Secrets secrets() {
  std::lock_guard lock(g_secrets_mutex);
  return g_secrets;
}

}  // namespace core
