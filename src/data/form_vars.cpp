/*
 * Parses and builds URL-encoded request parameters. get_http_var walks the text for the name at
 * its start or just after an '&', followed by '=', and passes the value up to the next '&' to
 * url_decode, which turns '+' into a blank and "%XX" into its byte. url_encode goes the other way.
 */
#include "data/form_vars.h"

#include <cctype>

#include "base/text.h"

namespace data {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one value; nullopt for a "%" not followed by two hex digits.
std::optional<std::string> url_decode(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (c == '%') {
      // Two characters must follow the '%': for "a%4" (size 3) at i=1, 3 >= 3 rejects it, while
      // "%41" at i=0 passes (2 < 3) and yields 'A'.
      if (i + 2 >= src.size()) return std::nullopt;
      int hi = hex_value(src[i + 1]);
      int lo = hex_value(src[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> get_http_var(std::string_view params, std::string_view name, size_t longest) {
  if (name.empty()) return std::nullopt;
  // The strict '<' keeps params[p + name.size()] in range for the '=' test below. A name ending
  // the text without '=' never matches.
  for (size_t p = 0; p + name.size() < params.size(); ++p) {
    if (p != 0 && params[p - 1] != '&') continue;
    if (params[p + name.size()] != '=') continue;
    if (!base::equals_ignore_case(params.substr(p, name.size()), name)) continue;
    size_t start = p + name.size() + 1;
    size_t end = params.find('&', start);
    if (end == std::string_view::npos) end = params.size();
    std::optional<std::string> value = url_decode(params.substr(start, end - start));
    // The first matching name decides: a value that is too long or malformed gives nullopt and is
    // not truncated, and later parameters of the same name are not tried.
    if (!value || value->size() > longest) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string url_encode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace data
