/*
 * Splits the management system's call list text into its quoted strings, reads fields from one
 * string, and builds such a string back; split_call_list feeds parse_call_list_entry.
 */
#include "data/call_list_text.h"

#include "base/text.h"

namespace data {

std::vector<std::string> split_call_list(std::string_view text) {
  std::vector<std::string> strings;
  size_t quote = text.find('"');
  if (quote == std::string_view::npos) return strings;
  size_t start = quote + 1;
  while (true) {
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;  // an unterminated last string
    strings.emplace_back(text.substr(start, end - start));
    // After a closing quote, a ']' that comes before the next quote ends the list, so the commas
    // and spaces between strings are skipped. For example, ["a","b"] gives "a" and "b".
    size_t next = text.find_first_of("\"]", end + 1);
    if (next == std::string_view::npos || text[next] == ']') break;
    start = next + 1;
  }
  return strings;
}

CallListEntry parse_call_list_entry(std::string_view text) {
  std::vector<std::string> f = base::utstring_splitlen(text, ";");
  CallListEntry e;
  e.fields = f.size();
  if (f.size() >= 1) e.ID = f[0];
  if (f.size() >= 5) e.DisplayName = f[4];
  if (f.size() >= 8) e.Password = f[7];
  return e;
}

std::string call_list_string(std::string_view id, std::string_view display_name, std::string_view password) {
  std::string s;
  // This gives eight ';' fields (id, 1, two empty, name, two empty, password), so
  // parse_call_list_entry reads it back through f[0], f[4] and f[7].
  s.append(id).append(";1;;;").append(display_name).append(";;;").append(password);
  return s;
}

}  // namespace data
