// Cipher forms shared bit-exactly with the cloud and the residents' apps: TEA frames and texts,
// AES-128-CBC frames, RSA PKCS #1 v1.5 with PEM key files, and Base64.
#include "crypto/encrypt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "base/log.h"

namespace crypto {

namespace {

// The frame length travels as a signed 16-bit count: 32767 at most, so 32760 once rounded to blocks.
constexpr size_t kMaxTeaFrame = 32767;
constexpr size_t kTeaBlock = 8;
constexpr size_t kAesBlock = 16;
constexpr int kTeaRounds = 32;

// EVP takes int lengths; anything near that size is no message of ours.
constexpr size_t kMaxAesInput = INT_MAX - 2 * kAesBlock;

// Guards g_keys so that a reader always copies a TEA and AES pair that was set together, never
// half of one set and half of the next.
std::mutex g_keys_mutex;
CipherKeys g_keys;

// Reads little-endian whatever the host byte order is; for example, bytes 01 02 03 04 give
// 0x04030201.
uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Rounds up to a whole number of blocks; for example, 13 with block 8 gives 16, and 0 stays 0.
size_t round_up(size_t n, size_t block) { return (n + block - 1) / block * block; }

// Deleters for unique_ptr, so every early return below closes the file or frees the OpenSSL
// object.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Key files carry no passphrase; an encrypted one is refused instead of prompting on the terminal.
int no_passphrase(char*, int, int, void*) { return 0; }

// A PEM file may hold a key of another type; only RSA keys are accepted for the PKCS #1 calls.
bool is_rsa(EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Runs the whole buffer through AES-128-CBC with padding off; len must be a multiple of 16.
// Returns false on any cipher failure; `key_error` tells whether the key could not be loaded.
bool aes_cbc(const uint8_t* in, size_t len, uint8_t* out, const AesKey& key, bool encrypt, bool& key_error) {
  key_error = false;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  // EVP reads exactly 16 bytes from each pointer, so a key or IV string of any other length is
  // refused here, before it is read, and counted as a key error.
  if (key.key.size() != kAesBlock || key.iv.size() != kAesBlock ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.key.data()),
                        reinterpret_cast<const uint8_t*>(key.iv.data()), encrypt ? 1 : 0) != 1) {
    key_error = true;
    return false;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int n = 0;
  int tail = 0;
  // The int cast holds because both callers refuse lengths above kMaxAesInput first.
  if (EVP_CipherUpdate(ctx.get(), out, &n, in, int(len)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1) return false;
  // With padding off and len a multiple of 16, the final call adds nothing; any other total means
  // the cipher did not process the whole buffer.
  return size_t(n + tail) == len;
}

}  // namespace

// ---- keys ----

TeaKey tea_key_from_bytes(const uint8_t bytes[16], uint32_t delta) {
  TeaKey key;
  // Word i comes from bytes 4i to 4i+3, little-endian.
  for (int i = 0; i < 4; ++i) key.k[i] = load_le32(bytes + 4 * i);
  key.delta = delta;
  return key;
}

void set_cipher_keys(const CipherKeys& keys) {
  std::lock_guard lock(g_keys_mutex);
  g_keys = keys;
}

CipherKeys cipher_keys() {
  std::lock_guard lock(g_keys_mutex);
  return g_keys;
}

// ---- TEA ----

void tea_raw_encrypt(uint8_t block[8], const TeaKey& key) {
  uint32_t l = load_le32(block);
  uint32_t r = load_le32(block + 4);
  uint32_t sum = 0;
  for (int i = 0; i < kTeaRounds; ++i) {
    // The sum advances by delta before each round, so after 32 rounds it equals delta times 32,
    // wrapping modulo 2^32.
    sum += key.delta;
    l += ((r << 4) + key.k[0]) ^ (r + sum) ^ ((r >> 5) + key.k[1]);
    r += ((l << 4) + key.k[2]) ^ (l + sum) ^ ((l >> 5) + key.k[3]);
  }
  store_le32(block, l);
  store_le32(block + 4, r);
}

void tea_raw_decrypt(uint8_t block[8], const TeaKey& key) {
  uint32_t l = load_le32(block);
  uint32_t r = load_le32(block + 4);
  // Decryption starts from the final sum of encryption and runs the rounds backwards, undoing r
  // before l, which is the reverse of the order they were added.
  uint32_t sum = key.delta * uint32_t(kTeaRounds);
  for (int i = 0; i < kTeaRounds; ++i) {
    r -= ((l << 4) + key.k[2]) ^ (l + sum) ^ ((l >> 5) + key.k[3]);
    l -= ((r << 4) + key.k[0]) ^ (r + sum) ^ ((r >> 5) + key.k[1]);
    sum -= key.delta;
  }
  store_le32(block, l);
  store_le32(block + 4, r);
}

std::optional<Bytes> tea_encrypt(const uint8_t* data, size_t len, const TeaKey& key) {
  base::logf("===> tea encode data len : %d\n", int(std::min<size_t>(len, INT_MAX)));
  // This is checked before rounding, so a huge len cannot wrap in round_up. An input of 32761 to
  // 32767 bytes rounds to 32768 and is refused by the next check, so 32760 bytes is the largest
  // accepted input.
  if (len > kMaxTeaFrame) return std::nullopt;
  size_t frame_len = round_up(len, kTeaBlock);
  if (frame_len > kMaxTeaFrame) return std::nullopt;

  // The frame is zeroed first, so the tail of the last block is zero bytes. An empty input gives
  // an empty frame.
  Bytes frame(frame_len, 0);
  if (len > 0) std::copy(data, data + len, frame.begin());
  for (size_t off = 0; off < frame_len; off += kTeaBlock) tea_raw_encrypt(frame.data() + off, key);
  return frame;
}

std::optional<Bytes> tea_decrypt(const uint8_t* data, size_t len, const TeaKey& key) {
  // Checking for whole blocks also keeps the loop from touching bytes past the end.
  if (len % kTeaBlock != 0 || len > kMaxTeaFrame) return std::nullopt;
  Bytes plain(data, data + len);
  for (size_t off = 0; off < len; off += kTeaBlock) tea_raw_decrypt(plain.data() + off, key);
  return plain;
}

std::string mqttTeaEncrypt(std::string_view text, const TeaKey& key) {
  // The text ends at its first NUL; the NUL itself goes into the frame so the receiver gets it back.
  std::string plain(text.substr(0, text.find('\0')));
  // The +1 takes the terminating NUL from c_str into the frame. For example, "abc" gives 4 bytes,
  // an 8-byte frame and 12 Base64 characters. A text of at most 32759 characters fits.
  auto frame = tea_encrypt(reinterpret_cast<const uint8_t*>(plain.c_str()), plain.size() + 1, key);
  if (!frame) return {};
  base::logf("[1]====>> tea_encrypt len : %d\n", int(frame->size()));
  return Base64Encode(frame->data(), frame->size());
}

std::string mqttTeaDecrypt(std::string_view tea_text, const TeaKey& key) {
  auto frame = Base64Decode(convert_get_base64_text(tea_text));
  if (!frame) return {};
  auto plain = tea_decrypt(frame->data(), frame->size(), key);
  if (!plain) return {};
  std::string text(plain->begin(), plain->end());
  // Cutting at the first NUL drops both the terminator and the zero padding. A frame with no zero
  // byte is returned whole.
  return text.substr(0, text.find('\0'));
}

// ---- AES ----

Bytes padding_buf(const uint8_t* data, size_t len) {
  // There is always at least one zero byte of padding. For example, 20 bytes pad to 32, 16 pad to
  // 32, and 0 pads to 16.
  Bytes padded(len / kAesBlock * kAesBlock + kAesBlock, 0);
  if (len > 0) std::copy(data, data + len, padded.begin());
  return padded;
}

int aes_encrypt(const uint8_t* data, size_t len, Bytes& out, const AesKey& key) {
  Bytes padded;
  Bytes cipher;
  // A size that is too large and a failed allocation share one log line and the -1 result.
  bool allocated = len <= kMaxAesInput;
  if (allocated) {
    try {
      padded = padding_buf(data, len);
      cipher.resize(padded.size());
    } catch (const std::bad_alloc&) {
      allocated = false;
    }
  }
  if (!allocated) {
    base::logf("Unable to allocate memory for encrypt_string\n");
    return -1;
  }
  bool key_error = false;
  if (!aes_cbc(padded.data(), padded.size(), cipher.data(), key, true, key_error)) {
    // Clears OpenSSL's error queue for this thread, so the failure is not seen later by an
    // unrelated check.
    ERR_clear_error();
    base::logf(key_error ? "Unable to set encryption key in AES\n" : "Unable to allocate memory for encrypt_string\n");
    return -1;
  }
  // Appends after anything already in out; the caller's earlier bytes are kept.
  out.insert(out.end(), cipher.begin(), cipher.end());
  return 0;
}

int aes_decrypt(const uint8_t* data, size_t len, Bytes& out, const AesKey& key) {
  // A frame is whole blocks; anything else was not made by aes_encrypt.
  if (len % kAesBlock != 0 || len > kMaxAesInput) return -1;
  // An empty frame succeeds and appends nothing.
  if (len == 0) return 0;
  Bytes plain;
  try {
    plain.resize(len);
  } catch (const std::bad_alloc&) {
    base::logf("Unable to allocate memory for decrypt_string\n");
    return -1;
  }
  bool key_error = false;
  if (!aes_cbc(data, len, plain.data(), key, false, key_error)) {
    ERR_clear_error();
    base::logf(key_error ? "Unable to set decryption key in AES\n" : "Unable to allocate memory for decrypt_string\n");
    return -1;
  }
  // The plaintext ends at its first zero byte. This strips the padding that padding_buf added, and
  // it also cuts any plaintext that contained a zero byte of its own.
  auto end = std::find(plain.begin(), plain.end(), uint8_t(0));
  out.insert(out.end(), plain.begin(), end);
  return 0;
}

// ---- Base64 ----

std::string Base64Encode(const uint8_t* data, size_t len) {
  // Whole groups of 3 bytes per chunk, so the chunks join without padding in between.
  constexpr size_t kChunk = 3 * 16384;
  // For example, 5 bytes give (5+2)/3*4 = 8 characters plus one byte for the NUL that
  // EVP_EncodeBlock writes. The resize below removes that NUL.
  std::string text((len + 2) / 3 * 4 + 1, '\0');  // room for the encoder's closing NUL
  size_t written = 0;
  // Each full chunk is a multiple of 3 bytes, so only the last chunk can end in "=" padding. An
  // empty input skips the loop and gives "".
  for (size_t off = 0; off < len; off += kChunk) {
    size_t n = std::min(kChunk, len - off);
    written += size_t(EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data() + written), data + off, int(n)));
  }
  text.resize(written);
  return text;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  for (char c : body) {
    if (!is_base64_char(c)) return std::nullopt;
  }
  // A single leftover character cannot carry a whole byte, so that length cannot be valid.
  if (body.size() % 4 == 1) return std::nullopt;
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;

  // EVP_DecodeBlock wants whole quads and counts "=" as zero bytes: pad first, trim afterwards.
  std::string quads(body);
  // For example, a 6-character body gets 2 "=", becomes 8 characters, and decodes to 6 bytes;
  // trimming 2 leaves the 4 real bytes. Input that came with its own "==" is stripped first and
  // reaches the same result.
  size_t missing = (4 - quads.size() % 4) % 4;
  quads.append(missing, '=');

  // A chunk is a whole number of quads, so no quad is split between two calls.
  constexpr size_t kChunk = 4 * 16384;
  Bytes out(quads.size() / 4 * 3);
  size_t written = 0;
  for (size_t off = 0; off < quads.size(); off += kChunk) {
    size_t n = std::min(kChunk, quads.size() - off);
    int got = EVP_DecodeBlock(out.data() + written, reinterpret_cast<const uint8_t*>(quads.data() + off), int(n));
    if (got < 0) return std::nullopt;
    written += size_t(got);
  }
  out.resize(written - missing);
  return out;
}

int calcDecodeLength(std::string_view b64) {
  size_t len = b64.size();
  size_t padding = 0;
  if (len >= 1 && b64[len - 1] == '=') {
    padding = 1;
    if (len >= 2 && b64[len - 2] == '=') padding = 2;
  }
  size_t decoded = len * 3 / 4;
  // A text of padding alone decodes to nothing rather than to a negative size.
  decoded = decoded > padding ? decoded - padding : 0;
  return decoded > size_t(INT_MAX) ? INT_MAX : int(decoded);
}

std::string convert_get_base64_text(std::string_view text) {
  std::string fixed(text);
  for (char& c : fixed) {
    if (c == ' ') c = '+';
  }
  return fixed;
}

// ---- RSA ----

int rsa_encrypt(const uint8_t* data, size_t len, const std::string& public_key_path, Bytes& out) {
  FilePtr file(fopen(public_key_path.c_str(), "r"));
  if (!file) {
    base::logf("public key path error\n");
    return -1;
  }
  // The key is read from the file on every call. The callback refuses a passphrase instead of
  // prompting, and the file is closed right after the read.
  PkeyPtr key(PEM_read_PUBKEY(file.get(), nullptr, no_passphrase, nullptr));
  file.reset();
  if (!key || !is_rsa(key.get())) {
    ERR_clear_error();
    base::logf("PEM_read_RSA_PUBKEY error\n");
    return -1;
  }

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t cipher_len = 0;
  Bytes cipher;
  // The first EVP_PKEY_encrypt call, with a null output, only reports the output size. With PKCS
  // #1 v1.5 it fails for input longer than the key's modulus size minus 11 bytes.
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), nullptr, &cipher_len, data, len) == 1;
  if (ok) {
    cipher.resize(cipher_len);
    ok = EVP_PKEY_encrypt(ctx.get(), cipher.data(), &cipher_len, data, len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    base::logf("RSA_public_encrypt error\n");
    return -1;
  }
  // Only the length reported by the second call is appended.
  out.insert(out.end(), cipher.begin(), cipher.begin() + cipher_len);
  return 0;
}

int rsa_decrypt(const uint8_t* data, size_t len, const std::string& private_key_path, Bytes& out) {
  FilePtr file(fopen(private_key_path.c_str(), "r"));
  if (!file) {
    base::logf("Private key path error\n");
    return -1;
  }
  PkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, no_passphrase, nullptr));
  file.reset();
  if (!key || !is_rsa(key.get())) {
    ERR_clear_error();
    base::logf("read_RSA_PRIVATEKEY Error!\n");
    return -1;
  }

  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  size_t plain_len = 0;
  Bytes plain;
  bool ok =
      ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // Newer libraries answer bad padding with a made-up message; we want the failure instead.
  if (ok) {
    unsigned int implicit = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &implicit),
                           OSSL_PARAM_construct_end()};
    ok = EVP_PKEY_CTX_set_params(ctx.get(), params) == 1;
  }
#endif
  // The first call gives an upper bound, and the second call sets the real plaintext length, which
  // may be smaller; only that many bytes are appended below.
  ok = ok && EVP_PKEY_decrypt(ctx.get(), nullptr, &plain_len, data, len) == 1;
  if (ok) {
    plain.resize(plain_len);
    ok = EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_len, data, len) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    // Any decryption failure returns -1 without a log line, unlike the key-loading paths above.
    return -1;
  }
  out.insert(out.end(), plain.begin(), plain.begin() + plain_len);
  return 0;
}

}  // namespace crypto
