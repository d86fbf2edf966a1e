// Small time and text helpers shared by every subsystem: log and database time stamps,
// bounded replace, splitting, number parsing. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace base {

// "YY/MM/DD hh:mm:ss.mmm" (21 characters): the database time stamp.
std::string getTimestamp(const LocalTime& t);
std::string getTimestamp();
// "YYMMDD".
std::string getFileTimestamp(const LocalTime& t);
std::string getFileTimestamp();
// (day*86400 + hour*3600 + minute*60 + second) mod 16777215 for a 21-character stamp, else 0.
uint32_t calTimestamp(std::string_view stamp);
// "YYYY-MM-DD hh:mm:ss" read as local time; seconds since the epoch in out. Returns 0.
int timestamp2sec(std::string_view text, int64_t& out);

std::string str_toupper(std::string_view src);
// Value of the leading decimal digits (no sign); 0 when there are none; INT32_MAX when too large.
int32_t strtoint32(std::string_view text);
// Base-10 conversion as atoi: leading blanks, optional sign, digits; 0 for anything else.
// Values out of range are clamped to INT32_MIN / INT32_MAX.
int32_t text_to_int(std::string_view text);
// Copies src into dst replacing every `from` by `to`. The result holds at most 1343 characters:
// a piece that would reach 1344 bytes is not copied and the copy stops there.
// Returns how many occurrences were met (the one whose copy stopped included). An empty `from`
// matches nothing. src may look into dst.
int str_replace(std::string& dst, std::string_view src, std::string_view from, std::string_view to);
// Splits text at every occurrence of sep: n separators give n + 1 pieces, empty ones included
// ("a,,b," -> "a", "", "b", ""). Empty text or empty sep gives no pieces.
std::vector<std::string> utstring_splitlen(std::string_view text, std::string_view sep);
// Text comparison used as the key order of sorted lists.
int idcmp(std::string_view a, std::string_view b);
// Text for a JSON string value: '"' and '\' escaped, control characters as \n, \r, \t, \b, \f or
// \u00XX; other bytes (UTF-8 included) unchanged. Every string value the gateway puts into JSON goes
// through it, so replies stay valid whatever a stored value holds.
std::string json_escape(std::string_view text);
// Case-insensitive equality of two texts.
bool equals_ignore_case(std::string_view a, std::string_view b);

}  // namespace base
