// libFuzzer target: request parameters from a hostile client looked up by name. Each lookup is checked
// against a plain model (split at '&', first parameter with the name wins, then decode), its value is
// never longer than asked, and an encoded value is read back unchanged. Input: byte 0 the longest value
// taken, then the name up to the first line feed, then the parameters.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "data/form_vars.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int hex(char c) {
  if (std::isdigit(static_cast<unsigned char>(c))) return c - '0';
  const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

std::optional<std::string> model_decode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] != '%') {
      out += v[i];
    } else if (i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The lookup rule written plainly; names holding '&' are not modelled (a parameter never holds one).
std::optional<std::string> model_lookup(std::string_view params, std::string_view name, size_t longest) {
  if (name.empty()) return std::nullopt;
  for (size_t start = 0; start <= params.size();) {
    size_t end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    const std::string_view piece = params.substr(start, end - start);
    if (piece.size() > name.size() && piece[name.size()] == '=' &&
        same_ignoring_case(piece.substr(0, name.size()), name)) {
      std::optional<std::string> value = model_decode(piece.substr(name.size() + 1));
      if (!value || value->size() > longest) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t longest = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t line = text.find('\n');
  const std::string_view name = line == std::string_view::npos ? std::string_view("Name") : text.substr(0, line);
  const std::string_view params = line == std::string_view::npos ? text : text.substr(line + 1);

  const std::optional<std::string> value = data::get_http_var(params, name, longest);
  if (value) check(value->size() <= longest && value->size() <= params.size());
  if (name.find('&') == std::string_view::npos) check(value == model_lookup(params, name, longest));

  // Any bytes, encoded, come back unchanged as the first parameter and as one after others.
  const std::string encoded = data::url_encode(params);
  check(encoded.size() <= 3 * params.size());
  for (char c : encoded)
    check(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.~%").find(c) != std::string_view::npos);
  check(data::get_http_var("Key=" + encoded, "key", params.size()) == std::string(params));
  check(data::get_http_var("a=1&Key=" + encoded + "&Key=2", "KEY", params.size()) == std::string(params));
  return 0;
}
