// A phone's login data in the tunnel's open request: the user name and password fields, the resident ID
// and SubID in the user name, the TEA password text, and the constant-time password compare. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crypto/encrypt.h"

namespace tunnel {

inline constexpr size_t kUserFieldSize = 64;        // bytes 0..63: the user name, NUL-terminated
inline constexpr size_t kDecodedPasswordMax = 128;  // longest decoded password field taken

struct PhoneLogin {
  std::string user;      // at most 63 characters
  std::string password;  // the field as received (Base64 text of the TEA frame)
};
PhoneLogin parse_phone_login(std::span<const uint8_t> auth);

// "IIIIIIII_S": the first 8 characters are the resident's ID, the character at index 9 its SubID digit
// (index 8 is a separator and not examined). nullopt for a shorter name or a SubID that is not a digit.
struct ResidentName {
  std::string id;
  std::string subid;  // one digit
};
std::optional<ResidentName> split_user_name(const std::string& user);

// The decoded length the Base64 text gives: three bytes per four characters, one less per trailing "=".
size_t base64_decoded_length(const std::string& text);

// Base64, then TEA with the shared key: the text up to its first NUL. nullopt when the text does not
// decode, decodes to nothing or to more than 128 bytes, or is not whole TEA blocks.
std::optional<std::string> decode_phone_password(const std::string& field, const crypto::TeaKey& key);

// Equal lengths and equal bytes, compared in constant time for the length. An empty expected value
// never matches (an empty setting disables its account).
bool password_matches(const std::string& given, const std::string& expected);

// The household's login text is its stored password followed by six hex digits of its time stamp code.
inline constexpr size_t kLoginTextCodeDigits = 6;

// A phone's password against its household's login text. A household whose stored password is empty has
// nothing a phone could prove (its text would be the time stamp code alone, "000000" for none), so it
// never matches.
bool household_password_matches(const std::string& given, const std::string& login_text);

}  // namespace tunnel
