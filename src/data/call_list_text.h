// The call list text the management system sends: a JSON array of strings "ID;1;;;DisplayName;;;Password",
// one per household main record. Pure parsing, no database.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace data {

// The strings of the list, in order and as sent (no JSON unescaping): each starts after a double quote
// and ends at the next one; between strings everything up to the next double quote is skipped, and a
// closing bracket ends the list. A string left open at the end of the text is dropped.
// Empty when the text holds no double quote.
std::vector<std::string> split_call_list(std::string_view text);

// Fields 1, 5 and 8 of one string split at ';' (a missing field is empty); fields = how many there are
// (0 for an empty string).
struct CallListEntry {
  std::string ID;
  std::string DisplayName;
  std::string Password;
  size_t fields = 0;
};
CallListEntry parse_call_list_entry(std::string_view text);

// "%s;1;;;%s;;;%s": the string the management system sends for a household main record.
std::string call_list_string(std::string_view id, std::string_view display_name, std::string_view password);

}  // namespace data
