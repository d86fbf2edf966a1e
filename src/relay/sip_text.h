// Small text helpers shared by the SIP inspection and rewriting: lines, header lines, bounded replacement
// of literal texts and of dotted addresses. Internal to the relay library.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace relay {

// Calls visit for every non-empty piece between "\n" characters (a piece keeps its "\r").
void for_each_line(std::string_view text, const std::function<void(std::string_view)>& visit);

bool contains(std::string_view text, std::string_view part);

// Position of a line that starts with name (at offset 0 or after a "\n"), searched from `from`; npos if none.
size_t find_header_line(std::string_view text, std::string_view name, size_t from = 0);

// End of the line that holds pos: the position of its "\r\n" or lone "\n", or the end of the text.
size_t line_end(std::string_view text, size_t pos);

// Replaces every `from` by `to` with base::str_replace. false (text unchanged) when the result would
// not fit kSipMaxText characters.
bool replace_text(std::string& text, std::string_view from, std::string_view to);

// Replaces every occurrence of a dotted address that stands alone (no digit right before it, and no digit
// right after it) and is followed by `suffix`; the suffix is kept. An empty address changes nothing.
// false (text unchanged) when the result would not fit kSipMaxText characters.
bool replace_address(std::string& text, std::string_view address, std::string_view to, std::string_view suffix = {});

}  // namespace relay
