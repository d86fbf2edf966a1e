// Settings-file text from a damaged or hostile file: reading and writing keys never crashes, and a value
// written is read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  core::ini_text_get(text, "System", "CID");
  core::ini_text_get(text, "", "x");
  std::string value = text.substr(0, std::min<size_t>(text.size(), 24));
  if (value.find_first_of("\r\n") != std::string::npos) value.clear();
  std::string written = core::ini_text_put(text, "Fuzz", "Key", value);
  auto back = core::ini_text_get(written, "Fuzz", "Key");
  if (!back || *back != value) {
    // A section named [Fuzz] already in the text may hold the key before ours; only then may they differ.
    if (text.find("[Fuzz") == std::string::npos && text.find("[fuzz") == std::string::npos) std::abort();
  }
  return 0;
}
