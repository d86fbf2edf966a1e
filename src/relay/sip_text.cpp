/*
 * Implements the line and replacement helpers used by the SIP code. Lines are cut on "\n" and keep
 * their "\r" for callers. A header line only matches when its name sits at the start of a line.
 * Both replacers build a new string and move it into the caller's text only when its size is
 * within kSipMaxText, so a failed replacement leaves the text as it was.
 */
#include "relay/sip_text.h"

#include "base/text.h"
#include "relay/sip_inspect.h"

namespace relay {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void for_each_line(std::string_view text, const std::function<void(std::string_view)>& visit) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos) visit(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

size_t find_header_line(std::string_view text, std::string_view name, size_t from) {
  // A match inside a line is skipped and the search resumes one character later; for example,
  // "To:" inside "Reply-To:" is passed over.
  for (size_t hit = text.find(name, from); hit != std::string_view::npos; hit = text.find(name, hit + 1)) {
    if (hit == 0 || text[hit - 1] == '\n') return hit;
  }
  return std::string_view::npos;
}

size_t line_end(std::string_view text, size_t pos) {
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) return text.size();
  // A "\r" only counts when the line has a character before the "\n": for "ab\r\n" at pos 0 the
  // result is 2, pointing at the "\r".
  if (end > pos && text[end - 1] == '\r') return end - 1;
  return end;
}

bool replace_text(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  const int count = base::str_replace(out, text, from, to);
  // str_replace stops copying rather than pass its limit; a short result means the text did not fit.
  const size_t full = text.size() + size_t(count) * to.size() - size_t(count) * from.size();
  if (out.size() != full || out.size() > kSipMaxText) return false;
  text = std::move(out);
  return true;
}

bool replace_address(std::string& text, std::string_view address, std::string_view to, std::string_view suffix) {
  if (address.empty()) return true;
  std::string out;
  size_t pos = 0;
  for (size_t hit = text.find(address); hit != std::string::npos; hit = text.find(address, hit + 1)) {
    // A hit that starts inside the previous replaced match (an address overlapping itself) is
    // passed over.
    if (hit < pos) continue;
    const size_t after = hit + address.size();
    if (hit > 0 && is_digit(text[hit - 1])) continue;
    if (suffix.empty()) {
      if (after < text.size() && is_digit(text[after])) continue;
    } else if (text.compare(after, suffix.size(), suffix) != 0) {
      continue;
    }
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = after;
  }
  out.append(text, pos, std::string::npos);
  if (out.size() > kSipMaxText) return false;
  text = std::move(out);
  return true;
}

}  // namespace relay
