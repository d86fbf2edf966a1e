// Cipher forms shared bit-exactly with the cloud and the residents' apps: TEA frames and texts,
// AES-128-CBC frames, RSA PKCS #1 v1.5 with PEM key files, and Base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

using Bytes = std::vector<uint8_t>;

// TEA key (four little-endian 32-bit words read from 16 bytes) and the installation's round constant.
struct TeaKey {
  uint32_t k[4] = {0, 0, 0, 0};
  uint32_t delta = 0;
};
TeaKey tea_key_from_bytes(const uint8_t bytes[16], uint32_t delta);

// AES-128 key and IV: each 16 ASCII characters used as raw bytes.
struct AesKey {
  std::string key;  // exactly 16 characters
  std::string iv;   // exactly 16 characters
};

// The keys every part of the gateway uses, set once at start-up from the secrets file.
struct CipherKeys {
  TeaKey tea;
  AesKey aes;
};
void set_cipher_keys(const CipherKeys& keys);
CipherKeys cipher_keys();

// One 8-byte block (L = bytes 0-3, R = bytes 4-7, little-endian), 32 rounds, in place.
void tea_raw_encrypt(uint8_t block[8], const TeaKey& key);
void tea_raw_decrypt(uint8_t block[8], const TeaKey& key);

// TEA frame: the bytes zero-padded to a multiple of 8, every block enciphered on its own.
// Inputs whose frame would pass 32760 bytes are refused (nullopt). Logs "===> tea encode data len : %d\n".
std::optional<Bytes> tea_encrypt(const uint8_t* data, size_t len, const TeaKey& key);
// nullopt when the length is not a multiple of 8 or passes 32767; otherwise the deciphered frame
// (same length; the plaintext's own trailing zero bytes end it as text).
std::optional<Bytes> tea_decrypt(const uint8_t* data, size_t len, const TeaKey& key);

// TEA text: Base64 of the TEA frame of the text (up to its first NUL) with its terminating NUL.
// Logs "[1]====>> tea_encrypt len : %d\n" with the frame length; a text too long for a frame gives "".
std::string mqttTeaEncrypt(std::string_view text, const TeaKey& key);
// Spaces become "+", Base64 is decoded, the frame deciphered; the text up to its first NUL.
// Undecodable input gives an empty text.
std::string mqttTeaDecrypt(std::string_view tea_text, const TeaKey& key);

// AES zero padding: 1 to 16 zero bytes, up to the next multiple of 16 strictly above len.
Bytes padding_buf(const uint8_t* data, size_t len);
// Appends the AES frame of the data to out. 0, or -1 with the described message.
int aes_encrypt(const uint8_t* data, size_t len, Bytes& out, const AesKey& key);
// Deciphers the whole frame and appends the plaintext up to its first NUL. 0 / -1; a length that is
// not whole 16-byte blocks is refused without a message.
int aes_decrypt(const uint8_t* data, size_t len, Bytes& out, const AesKey& key);

// Standard Base64 with "=" padding and no line breaks.
std::string Base64Encode(const uint8_t* data, size_t len);
// Decodes standard Base64 (padding optional); nullopt on a character outside the alphabet.
std::optional<Bytes> Base64Decode(std::string_view text);
// 3L/4, minus 1 for a trailing "=", minus another for "=="; never below 0.
int calcDecodeLength(std::string_view b64);
// Text from a web form or URL query may carry spaces where "+" was sent.
std::string convert_get_base64_text(std::string_view text);

// PKCS #1 v1.5 with the key read from a PEM file on every call; appends to out. 0 / -1.
int rsa_encrypt(const uint8_t* data, size_t len, const std::string& public_key_path, Bytes& out);
int rsa_decrypt(const uint8_t* data, size_t len, const std::string& private_key_path, Bytes& out);

}  // namespace crypto
