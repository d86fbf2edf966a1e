// A phone's login data: fields, resident name, TEA password text, constant-time compare.
#include "tunnel/phone_login.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"

namespace tunnel {
namespace {

// Builds a string from the bytes before the first zero byte, or from all of them when none is
// zero.
std::string text_until_nul(std::span<const uint8_t> bytes) {
  const auto end = std::find(bytes.begin(), bytes.end(), 0);
  return std::string(bytes.begin(), end);
}

}  // namespace

// The user name comes only from bytes 0..62, so byte 63 is never part of it even when no NUL
// appears. The password is read only when the data runs past the 64-byte field. For example, 64
// bytes of auth give a user and an empty password, while 70 bytes give a password from bytes
// 64..69 up to its first NUL.
PhoneLogin parse_phone_login(std::span<const uint8_t> auth) {
  PhoneLogin login;
  login.user = text_until_nul(auth.first(std::min(auth.size(), kUserFieldSize - 1)));
  if (auth.size() > kUserFieldSize) login.password = text_until_nul(auth.subspan(kUserFieldSize));
  return login;
}

std::optional<ResidentName> split_user_name(const std::string& user) {
  if (user.size() < 10) return std::nullopt;
  const char subid = user[9];
  if (subid < '0' || subid > '9') return std::nullopt;
  return ResidentName{user.substr(0, 8), std::string(1, subid)};
}

size_t base64_decoded_length(const std::string& text) {
  size_t n = text.size() / 4 * 3;
  // Each trailing "=" removes one byte, but never below zero. For example, "QUI=" gives 4/4*3 = 3,
  // minus 1 = 2.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && n > 0; ++it) --n;
  return n;
}

std::optional<std::string> decode_phone_password(const std::string& field, const crypto::TeaKey& key) {
  // The length is checked from the text itself before decoding, and a Base64 result of any other
  // length is refused.
  const size_t n = base64_decoded_length(field);
  base::logf("mg_base64_decode ===> in len:%d, out len:%d\n", static_cast<int>(field.size()), static_cast<int>(n));
  if (n < 1 || n > kDecodedPasswordMax) return std::nullopt;
  const std::optional<crypto::Bytes> decoded = crypto::Base64Decode(field);
  if (!decoded || decoded->size() != n) return std::nullopt;
  std::optional<crypto::Bytes> plain = crypto::tea_decrypt(decoded->data(), decoded->size(), key);
  if (!plain) {
    base::logf("Pssswd Tea Decode fail!\n");
    return std::nullopt;
  }
  std::string text = text_until_nul(*plain);
  // The decrypted buffer is overwritten once its text has been copied out.
  std::fill(plain->begin(), plain->end(), 0);
  if (text.size() > n) return std::nullopt;
  return text;
}

bool password_matches(const std::string& given, const std::string& expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool household_password_matches(const std::string& given, const std::string& login_text) {
  // A text no longer than the six code digits holds no stored password, so it is refused before
  // any compare.
  if (login_text.size() <= kLoginTextCodeDigits) return false;
  return password_matches(given, login_text);
}

}  // namespace tunnel
