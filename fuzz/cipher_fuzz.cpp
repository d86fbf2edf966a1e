// Cipher texts from the network or a web form: Base64, TEA texts and frames, AES frames. Never a crash;
// Base64 that decodes re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/encrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  crypto::TeaKey tea;
  tea.k[0] = 0x01234567;
  tea.k[1] = 0x89abcdef;
  tea.k[2] = 0xfedcba98;
  tea.k[3] = 0x76543210;
  tea.delta = 0x3c6ef372;
  crypto::AesKey aes{"1234567890123456", "6543210987654321"};

  if (auto bytes = crypto::Base64Decode(text)) {
    auto again = crypto::Base64Decode(crypto::Base64Encode(bytes->data(), bytes->size()));
    if (!again || *again != *bytes) std::abort();
  }
  crypto::calcDecodeLength(text);
  crypto::mqttTeaDecrypt(text, tea);
  crypto::tea_decrypt(data, size, tea);
  crypto::Bytes out;
  crypto::aes_decrypt(data, size, out, aes);
  return 0;
}
