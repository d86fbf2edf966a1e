// Request parameters in URL-encoded form ("a=1&b=x+y"): finding one value by name as the web
// server's variable lookup does, and encoding a value for such a text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace data {

// The decoded value of the first parameter called name (compared without regard to case), or nullopt
// when there is none, its encoding is malformed or the decoded value is longer than longest characters.
// "+" decodes to a blank, "%XX" to its byte; an empty value is an empty text.
std::optional<std::string> get_http_var(std::string_view params, std::string_view name, size_t longest);

// The text with every byte other than letters, digits and "-_.~" written as %XX.
std::string url_encode(std::string_view text);

}  // namespace data
