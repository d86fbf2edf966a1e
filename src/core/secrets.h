// Deployment secrets shared with the cloud and the apps (cipher keys, tokens, service passwords),
// kept apart from the settings in a file only its owner may read, and never logged.
#pragma once

#include <string>

#include "crypto/encrypt.h"

namespace core {

inline constexpr const char* kSecretsFileName = "Mirevale.secrets.ini";

struct Secrets {
  crypto::CipherKeys ciphers;        // [Secrets] TeaKey (32 hex digits), TeaDelta (hex), AesKey, AesIv
  std::string MasterToken;           // MQTT master token
  std::string ServicePassword;       // tunnel service account
  std::string RegisterUserPassword;  // tunnel registration account
  std::string BackupZipPassword;     // password of the database backup archive
  std::string DefaultQrNumber;       // 8 digits for households without a password
};

// Reads the secrets file; a missing or malformed value is reported by its key name (never its value)
// and left empty. A file readable by group or others is narrowed to its owner.
Secrets load_secrets(const std::string& path);

// The process-wide copy, set once at start-up.
void set_secrets(const Secrets& secrets);
Secrets secrets();

}  // namespace core
