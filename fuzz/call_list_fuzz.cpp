// libFuzzer target: a call list text from the management system, damaged or hostile. The strings taken
// out hold no double quote and never more bytes than the text; a list written from those strings splits
// back into them; every entry's fields match a split at ';', and an entry written from its fields reads
// back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/call_list_text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> strings = data::split_call_list(text);

  const size_t quotes = static_cast<size_t>(std::count(text.begin(), text.end(), '"'));
  check(strings.size() <= quotes / 2);  // each string has its own two quotes
  size_t bytes = 0;
  std::string list = "[";
  for (const std::string& s : strings) {
    check(s.find('"') == std::string::npos);
    check(text.find(s) != std::string_view::npos);
    bytes += s.size();
    list += (list.size() > 1 ? ",\"" : "\"") + s + "\"";
  }
  list += "]";
  check(bytes <= size);
  check(data::split_call_list(list) == strings);

  for (const std::string& s : strings) {
    const data::CallListEntry e = data::parse_call_list_entry(s);
    const size_t semicolons = static_cast<size_t>(std::count(s.begin(), s.end(), ';'));
    check(e.fields == (s.empty() ? 0 : semicolons + 1));
    check(e.ID == s.substr(0, s.find(';')));
    check(e.ID.size() + e.DisplayName.size() + e.Password.size() <= s.size());
    // An entry written from fields without ';' reads back the same.
    const std::string again = data::call_list_string(e.ID, e.DisplayName, e.Password);
    const data::CallListEntry back = data::parse_call_list_entry(again);
    check(back.fields == 8 && back.ID == e.ID && back.DisplayName == e.DisplayName && back.Password == e.Password);
  }
  return 0;
}
