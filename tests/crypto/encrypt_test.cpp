// Cipher forms checked against references made outside the gateway's code: TEA rounds written out
// here, the openssl command line for AES and RSA, and the RFC 4648 Base64 vectors.
#include "crypto/encrypt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using crypto::Bytes;

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string hex_of(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A sample text of n bytes without any NUL.
std::string sample_text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += char('a' + i % 26);
  return s;
}

crypto::TeaKey test_tea_key() {
  const uint8_t key_bytes[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  return crypto::tea_key_from_bytes(key_bytes, 0x61c88647);
}

const crypto::AesKey kAesKey{"3141592653589793", "2718281828459045"};

// ---------------------------------------------------------------- TEA

// The TEA rounds written out plainly, apart from the gateway's code.
void reference_tea_rounds(uint32_t& l, uint32_t& r, const uint32_t k[4], uint32_t delta) {
  uint32_t sum = 0;
  for (int round = 0; round < 32; ++round) {
    sum += delta;
    l += ((r << 4) + k[0]) ^ (r + sum) ^ ((r >> 5) + k[1]);
    r += ((l << 4) + k[2]) ^ (l + sum) ^ ((l >> 5) + k[3]);
  }
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST(TeaKey, ReadsFourLittleEndianWords) {
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xf0, 0xde, 0xbc, 0x9a};
  crypto::TeaKey key = crypto::tea_key_from_bytes(bytes, 77);
  EXPECT_EQ(key.k[0], 0x04030201u);
  EXPECT_EQ(key.k[1], 0x08070605u);
  EXPECT_EQ(key.k[2], 0x0c0b0a09u);
  EXPECT_EQ(key.k[3], 0x9abcdef0u);
  EXPECT_EQ(key.delta, 77u);
}

TEST(TeaBlock, MatchesTheRoundFormula) {
  struct Case {
    uint32_t k[4];
    uint32_t delta;
    uint8_t block[8];
  };
  const std::vector<Case> cases = {
      {{0x76543210, 0xfedcba98, 0x67452301, 0xefcdab89}, 0x61c88647, {'h', 'e', 'l', 'l', 'o', 0, 0, 0}},
      {{0, 0, 0, 0}, 0x12345679, {0, 0, 0, 0, 0, 0, 0, 0}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff}, 0xffffffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {{1, 2, 3, 4}, 0x9e3779b9, {0x80, 0, 0, 0x80, 1, 0xfe, 0x7f, 0x40}},
  };
  for (const Case& c : cases) {
    crypto::TeaKey key;
    for (int i = 0; i < 4; ++i) key.k[i] = c.k[i];
    key.delta = c.delta;

    uint32_t l = le32(c.block);
    uint32_t r = le32(c.block + 4);
    reference_tea_rounds(l, r, c.k, c.delta);

    uint8_t block[8];
    std::copy(c.block, c.block + 8, block);
    crypto::tea_raw_encrypt(block, key);
    EXPECT_EQ(le32(block), l) << "delta " << c.delta;
    EXPECT_EQ(le32(block + 4), r) << "delta " << c.delta;

    crypto::tea_raw_decrypt(block, key);
    EXPECT_TRUE(std::equal(block, block + 8, c.block)) << "delta " << c.delta;
  }
}

TEST(TeaBlock, PublishedVectorWithTheClassicConstant) {
  // Zero key and zero block with 0x9E3779B9 give L = 0x41EA3A0A, R = 0x94BAA940.
  crypto::TeaKey key;
  key.delta = 0x9e3779b9;
  uint8_t block[8] = {};
  crypto::tea_raw_encrypt(block, key);
  const uint8_t expected[8] = {0x0a, 0x3a, 0xea, 0x41, 0x40, 0xa9, 0xba, 0x94};
  EXPECT_TRUE(std::equal(block, block + 8, expected));
}

TEST(TeaFrame, LengthsAndLimit) {
  struct Case {
    size_t len;
    std::optional<size_t> frame_len;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {1, 8},
      {7, 8},
      {8, 8},
      {9, 16},
      {32759, 32760},
      {32760, 32760},
      {32761, std::nullopt},
      {32767, std::nullopt},
      {32768, std::nullopt},
      {70000, std::nullopt},
  };
  const crypto::TeaKey key = test_tea_key();
  for (const Case& c : cases) {
    std::string plain = sample_text(c.len);
    auto frame = crypto::tea_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), key);
    ASSERT_EQ(frame.has_value(), c.frame_len.has_value()) << "len " << c.len;
    if (!frame) continue;
    ASSERT_EQ(frame->size(), *c.frame_len) << "len " << c.len;

    auto back = crypto::tea_decrypt(frame->data(), frame->size(), key);
    ASSERT_TRUE(back) << "len " << c.len;
    std::string padded = plain + std::string(*c.frame_len - c.len, '\0');
    EXPECT_EQ(text_of(*back), padded) << "len " << c.len;
  }
}

TEST(TeaFrame, EveryBlockIsEncipheredOnItsOwn) {
  const crypto::TeaKey key = test_tea_key();
  const std::string plain = "ABCDEFGHABCDEFGHxyz";
  auto frame = crypto::tea_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), key);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 24u);

  uint8_t first[8];
  std::copy(plain.begin(), plain.begin() + 8, first);
  crypto::tea_raw_encrypt(first, key);
  uint8_t last[8] = {'x', 'y', 'z', 0, 0, 0, 0, 0};
  crypto::tea_raw_encrypt(last, key);

  EXPECT_TRUE(std::equal(first, first + 8, frame->begin()));
  EXPECT_TRUE(std::equal(first, first + 8, frame->begin() + 8));
  EXPECT_TRUE(std::equal(last, last + 8, frame->begin() + 16));
}

TEST(TeaFrame, LogsTheInputLength) {
  testutil::LogCapture log;
  const uint8_t data[9] = {};
  ASSERT_TRUE(crypto::tea_encrypt(data, sizeof data, test_tea_key()));
  EXPECT_EQ(log.text(), "===> tea encode data len : 9\n");
}

TEST(TeaFrame, DecryptRefusesBrokenLengths) {
  const crypto::TeaKey key = test_tea_key();
  const Bytes data(32768, 0x5a);
  for (size_t len : {1u, 7u, 12u, 15u, 32768u}) {
    EXPECT_FALSE(crypto::tea_decrypt(data.data(), len, key)) << "len " << len;
  }
  auto empty = crypto::tea_decrypt(data.data(), 0, key);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(TeaText, FrameCarriesTheTerminatingNul) {
  struct Case {
    std::string text;
    size_t frame_len;
  };
  const std::vector<Case> cases = {
      {"", 8},
      {"1234567", 8},
      {"12345678", 16},
      {"{\"cmd\":\"getStatus\",\"id\":\"00000102_1\"}", 40},
  };
  const crypto::TeaKey key = test_tea_key();
  for (const Case& c : cases) {
    testutil::LogCapture log;
    std::string tea_text = crypto::mqttTeaEncrypt(c.text, key);

    EXPECT_EQ(tea_text.size(), (c.frame_len + 2) / 3 * 4) << c.text;
    EXPECT_TRUE(log.contains("[1]====>> tea_encrypt len : " + std::to_string(c.frame_len) + "\n"));

    auto frame = crypto::Base64Decode(tea_text);
    ASSERT_TRUE(frame) << c.text;
    ASSERT_EQ(frame->size(), c.frame_len) << c.text;
    auto plain = crypto::tea_decrypt(frame->data(), frame->size(), key);
    ASSERT_TRUE(plain);
    EXPECT_EQ(text_of(*plain), c.text + std::string(c.frame_len - c.text.size(), '\0'));

    EXPECT_EQ(crypto::mqttTeaDecrypt(tea_text, key), c.text);
  }
}

TEST(TeaText, EmptyTextIsOneBlockOfTwelveCharacters) {
  std::string tea_text = crypto::mqttTeaEncrypt("", test_tea_key());
  ASSERT_EQ(tea_text.size(), 12u);
  EXPECT_EQ(tea_text.back(), '=');
  EXPECT_NE(tea_text[10], '=');
}

TEST(TeaText, SpacesStandForPlusSigns) {
  // Find a text whose TEA text carries a "+", then send it the way a web form would.
  const crypto::TeaKey key = test_tea_key();
  std::string text;
  std::string tea_text;
  for (int i = 0; i < 1000; ++i) {
    text = "{\"cmd\":\"ping\",\"seq\":" + std::to_string(i) + "}";
    tea_text = crypto::mqttTeaEncrypt(text, key);
    if (tea_text.find('+') != std::string::npos) break;
  }
  ASSERT_NE(tea_text.find('+'), std::string::npos);

  std::string mangled = tea_text;
  for (char& c : mangled) {
    if (c == '+') c = ' ';
  }
  EXPECT_EQ(crypto::mqttTeaDecrypt(mangled, key), text);
}

TEST(TeaText, UndecodableInputGivesEmptyText) {
  const crypto::TeaKey key = test_tea_key();
  const std::vector<std::string> inputs = {
      "",
      "@@@@@@@@@@@@",
      "Zm9vYmFyYmF6YmFyZm9vYg==\n",
      "abcde",
      "Zg=A",
      "AAAAAAAAAAAAAAAA",  // decodes to 12 bytes: not whole blocks
  };
  for (const std::string& in : inputs) {
    EXPECT_EQ(crypto::mqttTeaDecrypt(in, key), "") << in;
  }
}

TEST(TeaText, WrongKeyDoesNotRecoverTheText) {
  std::string tea_text = crypto::mqttTeaEncrypt("open door 3", test_tea_key());
  crypto::TeaKey other = test_tea_key();
  other.delta += 1;
  EXPECT_NE(crypto::mqttTeaDecrypt(tea_text, other), "open door 3");
}

// ---------------------------------------------------------------- AES

TEST(AesPadding, OneToSixteenZeroBytes) {
  struct Case {
    size_t len;
    size_t padded;
  };
  const std::vector<Case> cases = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}};
  for (const Case& c : cases) {
    std::string plain = sample_text(c.len);
    Bytes padded = crypto::padding_buf(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
    EXPECT_EQ(text_of(padded), plain + std::string(c.padded - c.len, '\0')) << "len " << c.len;
  }
}

// Enciphers the zero-padded plaintext with the openssl command line.
std::string openssl_aes_encrypt(const testutil::TempDir& dir, const std::string& padded_plain,
                                const crypto::AesKey& key) {
  dir.write("plain.bin", padded_plain);
  std::string command = "openssl enc -aes-128-cbc -nopad -K " + hex_of(key.key) + " -iv " + hex_of(key.iv) + " -in " +
                        dir.file("plain.bin") + " -out " + dir.file("cipher.bin");
  EXPECT_EQ(testutil::shell(command), 0);
  return dir.read("cipher.bin");
}

TEST(Aes, MatchesTheOpensslCommandLine) {
  struct Case {
    size_t len;
    size_t frame_len;
  };
  const std::vector<Case> cases = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {40, 48}, {100, 112}};
  testutil::TempDir dir;
  for (const Case& c : cases) {
    std::string plain = sample_text(c.len);
    std::string expected = openssl_aes_encrypt(dir, plain + std::string(c.frame_len - c.len, '\0'), kAesKey);

    Bytes out = {0xaa};  // what is already in the buffer stays in front
    ASSERT_EQ(crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out, kAesKey), 0);
    ASSERT_EQ(out.size(), 1 + c.frame_len) << "len " << c.len;
    EXPECT_EQ(out[0], 0xaa);
    EXPECT_EQ(text_of(Bytes(out.begin() + 1, out.end())), expected) << "len " << c.len;

    Bytes back;
    ASSERT_EQ(crypto::aes_decrypt(out.data() + 1, out.size() - 1, back, kAesKey), 0);
    EXPECT_EQ(text_of(back), plain) << "len " << c.len;
  }
}

TEST(Aes, DecryptStopsAtTheFirstNul) {
  testutil::TempDir dir;
  struct Case {
    std::string padded_plain;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::string("abc\0def", 7) + std::string(9, '\0'), "abc"},
      {std::string(16, '\0'), ""},
      {sample_text(32), sample_text(32)},  // no NUL at all: the whole frame
  };
  for (const Case& c : cases) {
    std::string cipher = openssl_aes_encrypt(dir, c.padded_plain, kAesKey);
    Bytes out;
    ASSERT_EQ(crypto::aes_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), out, kAesKey), 0);
    EXPECT_EQ(text_of(out), c.expected);
  }
}

TEST(Aes, EveryCallStartsFromTheConfiguredIv) {
  const std::string plain = "0123456789ABCDEF0123";
  Bytes first;
  Bytes second;
  ASSERT_EQ(crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), first, kAesKey), 0);
  ASSERT_EQ(crypto::aes_encrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), second, kAesKey), 0);
  EXPECT_EQ(first, second);
}

TEST(Aes, Failures) {
  const crypto::AesKey short_key{"12345", "2718281828459045"};
  const crypto::AesKey short_iv{"3141592653589793", "27"};
  const Bytes data(32, 0x41);

  for (const crypto::AesKey& key : {short_key, short_iv}) {
    testutil::LogCapture log;
    Bytes out;
    EXPECT_EQ(crypto::aes_encrypt(data.data(), data.size(), out, key), -1);
    EXPECT_EQ(crypto::aes_decrypt(data.data(), data.size(), out, key), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.text(), "Unable to set encryption key in AES\nUnable to set decryption key in AES\n");
  }

  Bytes out;
  EXPECT_EQ(crypto::aes_decrypt(data.data(), 20, out, kAesKey), -1);  // not whole blocks
  EXPECT_TRUE(out.empty());
}

// ---------------------------------------------------------------- RSA

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir;
    for (int bits : {1024, 2048}) {
      std::string b = std::to_string(bits);
      ASSERT_EQ(shell("openssl genrsa -out " + path("private" + b + ".pem") + " " + b), 0);
      ASSERT_EQ(
          shell("openssl rsa -in " + path("private" + b + ".pem") + " -pubout -out " + path("public" + b + ".pem")), 0);
    }
    ASSERT_EQ(
        shell("openssl rsa -in " + path("private2048.pem") + " -traditional -out " + path("private_traditional.pem")),
        0);
    ASSERT_EQ(shell("openssl genrsa -aes128 -passout pass:secret -out " + path("private_locked.pem") + " 1024"), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static int shell(const std::string& command) { return testutil::shell(command + " 2>/dev/null"); }
  static std::string path(const std::string& name) { return dir_->file(name); }

  static testutil::TempDir* dir_;
};

testutil::TempDir* Rsa::dir_ = nullptr;

TEST_F(Rsa, EncryptGivesTheKeySizeAndOpensslRecoversIt) {
  struct Case {
    int bits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {1024, "{\"MAC\":\"00:11:22:33:44:55\",\"SerialNo\":\"GW0001\"}"},
      {2048, "x"},
      {2048, std::string(245, 'm')},  // the most PKCS #1 v1.5 fits in 2048 bits
  };
  for (const Case& c : cases) {
    std::string b = std::to_string(c.bits);
    Bytes out = {0x01, 0x02};
    ASSERT_EQ(crypto::rsa_encrypt(reinterpret_cast<const uint8_t*>(c.message.data()), c.message.size(),
                                  path("public" + b + ".pem"), out),
              0);
    ASSERT_EQ(out.size(), 2 + size_t(c.bits / 8));
    EXPECT_EQ(out[0], 0x01);

    dir_->write("cipher.bin", text_of(Bytes(out.begin() + 2, out.end())));
    ASSERT_EQ(shell("openssl pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + path("private" + b + ".pem") +
                    " -in " + path("cipher.bin") + " -out " + path("plain.bin")),
              0);
    EXPECT_EQ(dir_->read("plain.bin"), c.message);
  }
}

TEST_F(Rsa, DecryptsWhatOpensslEncrypted) {
  for (const char* private_key : {"private2048.pem", "private_traditional.pem"}) {
    const std::string message = std::string("register\0payload", 16);
    dir_->write("message.bin", message);
    ASSERT_EQ(shell("openssl pkeyutl -encrypt -pubin -pkeyopt rsa_padding_mode:pkcs1 -inkey " + path("public2048.pem") +
                    " -in " + path("message.bin") + " -out " + path("cipher.bin")),
              0);
    std::string cipher = dir_->read("cipher.bin");

    Bytes out = {'>'};
    ASSERT_EQ(
        crypto::rsa_decrypt(reinterpret_cast<const uint8_t*>(cipher.data()), cipher.size(), path(private_key), out), 0)
        << private_key;
    EXPECT_EQ(text_of(out), ">" + message) << private_key;
  }
}

TEST_F(Rsa, EncryptFailures) {
  struct Case {
    std::string key_path;
    size_t len;
    std::string log;
  };
  dir_->write("garbage.pem", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
  const std::vector<Case> cases = {
      {path("missing.pem"), 10, "public key path error\n"},
      {path("garbage.pem"), 10, "PEM_read_RSA_PUBKEY error\n"},
      {path("private2048.pem"), 10, "PEM_read_RSA_PUBKEY error\n"},
      {path("public2048.pem"), 246, "RSA_public_encrypt error\n"},  // longer than the key allows
  };
  const Bytes data(300, 'd');
  for (const Case& c : cases) {
    testutil::LogCapture log;
    Bytes out;
    EXPECT_EQ(crypto::rsa_encrypt(data.data(), c.len, c.key_path, out), -1) << c.key_path;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.text(), c.log) << c.key_path;
  }
}

TEST_F(Rsa, DecryptFailures) {
  struct Case {
    std::string key_path;
    Bytes cipher;
    std::string log;
  };
  dir_->write("garbage.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  const std::vector<Case> cases = {
      {path("missing.pem"), Bytes(256, 1), "Private key path error\n"},
      {path("garbage.pem"), Bytes(256, 1), "read_RSA_PRIVATEKEY Error!\n"},
      {path("public2048.pem"), Bytes(256, 1), "read_RSA_PRIVATEKEY Error!\n"},
      {path("private_locked.pem"), Bytes(128, 1), "read_RSA_PRIVATEKEY Error!\n"},  // never asks for a passphrase
      {path("private2048.pem"), Bytes(256, 0), ""},  // deciphers to zeros: no PKCS #1 v1.5 block
      {path("private2048.pem"), Bytes(10, 7), ""},   // not the key size
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    Bytes out;
    EXPECT_EQ(crypto::rsa_decrypt(c.cipher.data(), c.cipher.size(), c.key_path, out), -1) << c.key_path;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(log.text(), c.log) << c.key_path;
  }
}

// ---------------------------------------------------------------- Base64

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crypto::Base64Encode(reinterpret_cast<const uint8_t*>(c.plain.data()), c.plain.size()), c.encoded);
    auto decoded = crypto::Base64Decode(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded;
    EXPECT_EQ(text_of(*decoded), c.plain);
    EXPECT_EQ(crypto::calcDecodeLength(c.encoded), int(c.plain.size())) << c.encoded;
  }
}

TEST(Base64, CalcDecodeLength) {
  struct Case {
    std::string text;
    int len;
  };
  const std::vector<Case> cases = {
      {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"", 0}, {"QUJDRA==", 4}, {"==", 0}, {"=", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(crypto::calcDecodeLength(c.text), c.len) << c.text;
}

TEST(Base64, LongBinaryMatchesTheOpensslCommandLine) {
  // Longer than one encoder chunk, every byte value, and no line breaks anywhere.
  std::string data;
  for (size_t i = 0; i < 50000; ++i) data += char((i * 7 + i / 256) & 0xff);
  testutil::TempDir dir;
  dir.write("data.bin", data);
  ASSERT_EQ(testutil::shell("openssl base64 -A -in " + dir.file("data.bin") + " -out " + dir.file("data.b64")), 0);

  std::string encoded = crypto::Base64Encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  EXPECT_EQ(encoded, dir.read("data.b64"));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);

  auto decoded = crypto::Base64Decode(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text_of(*decoded), data);
}

TEST(Base64, DecodeAcceptsMissingPaddingAndRefusesJunk) {
  struct Case {
    std::string text;
    std::optional<std::string> plain;
  };
  const std::vector<Case> cases = {
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Z", std::nullopt},
      {"Zg=A", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zg=", std::nullopt},
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-_", std::nullopt},
      {"=Zm9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto decoded = crypto::Base64Decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.plain.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(text_of(*decoded), *c.plain) << c.text;
    }
  }
}

TEST(Base64, SpacesBecomePlusSigns) {
  EXPECT_EQ(crypto::convert_get_base64_text("ab c d+e"), "ab+c+d+e");
  EXPECT_EQ(crypto::convert_get_base64_text(""), "");
}

// ---------------------------------------------------------------- shared keys

TEST(CipherKeys, KeepsTheLastKeysSet) {
  crypto::CipherKeys keys;
  keys.tea = test_tea_key();
  keys.aes = kAesKey;
  crypto::set_cipher_keys(keys);

  crypto::CipherKeys got = crypto::cipher_keys();
  EXPECT_TRUE(std::equal(got.tea.k, got.tea.k + 4, keys.tea.k));
  EXPECT_EQ(got.tea.delta, keys.tea.delta);
  EXPECT_EQ(got.aes.key, kAesKey.key);
  EXPECT_EQ(got.aes.iv, kAesKey.iv);
}

}  // namespace
