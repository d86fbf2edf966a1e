/*
 * Formats and parses the gateway's timestamps and does small text jobs: integer parsing with
 * clamping, bounded substring replacement, splitting, case-insensitive comparison and JSON string
 * escaping. getTimestamp writes the 21-character "YY/MM/DD hh:mm:ss.mmm" form that calTimestamp
 * reads back into a number. Local times come from the shared system clock unless a LocalTime is
 * passed.
 */
#include "base/text.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>

#include "base/log.h"

namespace base {
namespace {

// Every text the SIP rewriting produces fits a 1344-byte datagram buffer with its terminator.
constexpr size_t kReplaceLimit = 1344;

constexpr int64_t kTimestampModulo = 16777215;

// 10 * first + second digit of the pair at pos, read as the database code always has (no check).
int digit_pair(std::string_view s, size_t pos) { return 10 * (s[pos] - '0') + (s[pos + 1] - '0'); }

int32_t clamp_to_int32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::string getTimestamp(const LocalTime& t) {
  // year % 100 keeps two digits: 2024 prints as 24, so the text is 21 characters when every field
  // fits its width.
  return fmt::sprintf("%02d/%02d/%02d %02d:%02d:%02d.%03d", t.year % 100, t.month, t.day, t.hour, t.minute, t.second,
                      t.millisecond);
}

std::string getTimestamp() { return getTimestamp(system_clock().local_time()); }

std::string getFileTimestamp(const LocalTime& t) { return fmt::sprintf("%02d%02d%02d", t.year % 100, t.month, t.day); }

std::string getFileTimestamp() { return getFileTimestamp(system_clock().local_time()); }

uint32_t calTimestamp(std::string_view stamp) {
  // Any other length gives 0, which is also the code of day 0 at 00:00:00.
  if (stamp.size() != 21) return 0;
  // "YY/MM/DD hh:mm:ss.mmm": day at 6, hour at 9, minute at 12, second at 15.
  int64_t seconds = int64_t(digit_pair(stamp, 6)) * 86400 + digit_pair(stamp, 9) * 3600 + digit_pair(stamp, 12) * 60 +
                    digit_pair(stamp, 15);
  // Example: day 03, 21:00:05 gives 3*86400 + 21*3600 + 5 = 334805 seconds, below the modulo, so
  // the code is 334805. Year and month are not part of it.
  int64_t code = seconds % kTimestampModulo;
  if (code < 0) code += kTimestampModulo;  // only garbage text gets here
  return static_cast<uint32_t>(code);
}

int timestamp2sec(std::string_view text, int64_t& out) {
  std::string src(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int fields = sscanf(src.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
  // out is 0 unless all six fields parse and mktime accepts them; the return value is 0 either
  // way.
  out = 0;
  if (fields == 6) {
    struct tm tm_local {};
    tm_local.tm_year = year - 1900;
    tm_local.tm_mon = month - 1;
    tm_local.tm_mday = day;
    tm_local.tm_hour = hour;
    tm_local.tm_min = minute;
    tm_local.tm_sec = second;
    tm_local.tm_isdst = -1;
    time_t t = mktime(&tm_local);
    if (t != static_cast<time_t>(-1)) out = t;
  }
  logf("[timestamp2sec] src:%s, dest:%s\n", src, std::to_string(out));
  logf("%d / %d /%d  %d : %d : %d\n", year, month, day, hour, minute, second);
  return 0;
}

std::string str_toupper(std::string_view src) {
  std::string out(src);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

int32_t strtoint32(std::string_view text) {
  int64_t value = 0;
  for (char c : text) {
    // No sign or leading blanks are accepted: "12a" gives 12, "-5" and "" give 0.
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(value);
}

int32_t text_to_int(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Example: "-9999999999" stops past 4294967296 and clamps to INT32_MIN; " +42x" gives 42.
    if (value > int64_t(1) << 32) break;  // far enough to clamp either way
  }
  return clamp_to_int32(negative ? -value : value);
}

int str_replace(std::string& dst, std::string_view src, std::string_view from, std::string_view to) {
  std::string out;  // src may look into dst
  // Appends one piece unless it would fill the buffer; false means the copy stops here.
  auto append = [&out](std::string_view piece) {
    // Reaching kReplaceLimit is refused too, leaving room for the terminator: at most 1343
    // characters are kept.
    if (out.size() + piece.size() >= kReplaceLimit) return false;
    out.append(piece);
    return true;
  };

  int count = 0;
  size_t pos = 0;
  // An empty from matches nothing; src is then copied as it is, up to the limit.
  if (!from.empty()) {
    for (size_t hit = src.find(from); hit != std::string_view::npos; hit = src.find(from, pos)) {
      ++count;
      // The hit that did not fit is still counted, and dst gets the text built before it.
      if (!append(src.substr(pos, hit - pos)) || !append(to)) {
        dst = std::move(out);
        return count;
      }
      pos = hit + from.size();
    }
  }
  // The tail after the last hit is dropped whole if it would not fit. Example: src "a.b.c", from
  // ".", to "::" gives "a::b::c" and returns 2.
  append(src.substr(pos));
  dst = std::move(out);
  return count;
}

std::vector<std::string> utstring_splitlen(std::string_view text, std::string_view sep) {
  std::vector<std::string> pieces;
  if (text.empty() || sep.empty()) return pieces;
  size_t pos = 0;
  for (size_t hit = text.find(sep); hit != std::string_view::npos; hit = text.find(sep, pos)) {
    pieces.emplace_back(text.substr(pos, hit - pos));
    pos = hit + sep.size();
  }
  // Adjacent separators give empty pieces and a trailing one gives a final empty piece: "a,,b,"
  // split on "," yields "a", "", "b", "".
  pieces.emplace_back(text.substr(pos));
  return pieces;
}

int idcmp(std::string_view a, std::string_view b) {
  int r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::sprintf("\\u%04x", unsigned(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace base
