/*
 * Parses and edits INI text in memory, and wraps that in locked file reads and writes.
 * ini_text_get scans the lines for a section header and then returns the first matching key.
 * ini_text_put makes one pass to find where the section and key sit, then rebuilds the whole text,
 * so every output line ends in a line feed. Both functions match sections and keys without case,
 * using the same helpers (section_of, key_value_of, clean_value). read_ini_string and
 * write_ini_string share one process-wide mutex, and the writer refuses multi-line input before it
 * touches the file.
 */
#include "core/ini.h"

#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"

namespace core {

using base::copy_file;
using base::delete_file;
using base::equals_ignore_case;
using base::file_exist;
using base::logf;
using base::read_file;
using base::write_file_atomic;
namespace {

// Shared by read_ini_string and write_ini_string: the reader holds it only while the file is read
// and searched, and the writer holds it for the whole backup, write and log sequence.
std::mutex g_ini_mutex;

// Strips spaces, tabs and carriage returns from both ends, so CRLF files parse like LF files and
// an all-blank line becomes empty.
std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  size_t e = s.size();
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Splits on line feeds only, and a final line feed adds no empty last entry: "a\nb\n" gives two
// lines and empty text gives none. Blank lines inside are kept, which ini_text_put relies on to
// copy them through.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

// "[name]" -> name; nullopt for any other line.
std::optional<std::string_view> section_of(std::string_view line) {
  std::string_view t = trim(line);
  if (t.empty() || t[0] != '[') return std::nullopt;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  // The text between '[' and the first ']' is trimmed, so "[ Net ] ; x" names Net and "[]" gives
  // an empty name.
  return trim(t.substr(1, close - 1));
}

bool is_comment_or_blank(std::string_view line) {
  std::string_view t = trim(line);
  // ';' and '#' mark a comment only as the first non-blank character.
  return t.empty() || t[0] == ';' || t[0] == '#';
}

// Key and raw value of a "key=value" (or "key:value") line.
std::optional<std::pair<std::string_view, std::string_view>> key_value_of(std::string_view line) {
  if (is_comment_or_blank(line)) return std::nullopt;
  size_t sep = line.find_first_of("=:");
  if (sep == std::string_view::npos) return std::nullopt;
  return std::make_pair(trim(line.substr(0, sep)), line.substr(sep + 1));
}

std::string clean_value(std::string_view raw) {
  std::string_view v = trim(raw);
  // A quoted value runs to the last double quote on the line, so "\"a;b\" ; note" gives a;b, and a
  // lone opening quote keeps everything after it.
  if (!v.empty() && v[0] == '"') {
    size_t close = v.rfind('"');
    if (close > 0) return std::string(v.substr(1, close - 1));
    return std::string(v.substr(1));
  }
  // An unquoted value ends at the first ';' or '#', which quote_if_needed mirrors when writing.
  size_t comment = v.find_first_of(";#");
  if (comment != std::string_view::npos) v = trim(v.substr(0, comment));
  return std::string(v);
}

// Values the reader would not give back unchanged are written in double quotes.
std::string quote_if_needed(std::string_view value) {
  // Quotes are needed for comment characters, for any double quote, and for leading or trailing
  // blanks that trim would drop; " x" is written as "\" x\"" and read back as " x".
  bool needs = value.find_first_of(";#\"") != std::string_view::npos ||
               (!value.empty() &&
                (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'));
  if (!needs) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string cut(std::string s, size_t size) {
  // Behaves like a C buffer of size bytes: at most size-1 characters remain, and size 0 gives an
  // empty string.
  if (size == 0) return {};
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

}  // namespace

std::optional<std::string> ini_text_get(std::string_view text, std::string_view section, std::string_view key) {
  // An empty section means the keys before the first header.
  bool in_section = section.empty();
  for (std::string_view line : split_lines(text)) {
    if (auto s = section_of(line)) {
      // Each header resets the state, so a section that appears again later is searched again.
      in_section = equals_ignore_case(*s, section);
      continue;
    }
    if (!in_section) continue;
    auto kv = key_value_of(line);
    // Only the first matching key line counts; later duplicates are never returned.
    if (kv && equals_ignore_case(kv->first, key)) return clean_value(kv->second);
  }
  return std::nullopt;
}

std::string ini_text_put(std::string_view text, std::string_view section, std::string_view key,
                         std::string_view value) {
  std::vector<std::string_view> lines = split_lines(text);
  std::string new_line = std::string(key) + "=" + quote_if_needed(value);

  // Find the section, the key inside it, and the last non-blank line of the section.
  bool in_section = section.empty();
  // With an empty section, the unnamed top part counts as found from the start.
  bool section_found = section.empty();
  std::optional<size_t> key_at;
  std::optional<size_t> insert_after;  // new key goes after this line
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto s = section_of(lines[i])) {
      // Scanning stops at the header after the wanted section, so insert_after stays inside it.
      // For the unnamed top part there is no break, but later headers turn in_section off.
      if (in_section && section_found && !section.empty()) break;  // left our section
      in_section = equals_ignore_case(*s, section);
      if (in_section) {
        section_found = true;
        insert_after = i;
      }
      continue;
    }
    if (!in_section) continue;
    auto kv = key_value_of(lines[i]);
    if (kv && equals_ignore_case(kv->first, key)) {
      key_at = i;
      break;
    }
    // Blank lines are passed over, so a new key lands right after the section's last key or
    // comment, before any blank lines that lead to the next header.
    if (!trim(lines[i]).empty()) insert_after = i;
  }

  std::string out;
  auto append_line = [&out](std::string_view l) {
    out.append(l);
    out.push_back('\n');
  };
  if (key_at) {
    for (size_t i = 0; i < lines.size(); ++i) append_line(i == *key_at ? std::string_view(new_line) : lines[i]);
    return out;
  }
  // For example "[a]\nx=1\n\n[b]\n" with key y and value 2 gives "[a]\nx=1\ny=2\n\n[b]\n".
  if (section_found && insert_after) {
    for (size_t i = 0; i < lines.size(); ++i) {
      append_line(lines[i]);
      if (i == *insert_after) append_line(new_line);
    }
    return out;
  }
  if (section_found) {  // the unnamed section at the top of the file
    // Reached only for the unnamed section when nothing but blank lines stands before the first
    // header, so the key goes at the very top.
    append_line(new_line);
    for (auto l : lines) append_line(l);
    return out;
  }
  // A missing section is appended at the end, header first.
  for (auto l : lines) append_line(l);
  append_line("[" + std::string(section) + "]");
  append_line(new_line);
  return out;
}

int read_ini_string(const std::string& file, const std::string& section, const std::string& key, const std::string& def,
                    std::string& out, size_t size) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(g_ini_mutex);
    if (auto text = read_file(file)) value = ini_text_get(*text, section, key);
  }
  // The default is cut too, and the lock is already released here.
  out = cut(value ? *value : def, size);
  return 1;
}

std::string read_ini_string(const std::string& file, const std::string& section, const std::string& key,
                            const std::string& def, size_t size) {
  std::string out;
  read_ini_string(file, section, key, def, out, size);
  return out;
}

bool ini_text_is_one_line(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the set; a plain "\r\n\0" literal would end at the
  // NUL.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int write_ini_string(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value) {
  if (!ini_text_is_one_line(section) || !ini_text_is_one_line(key) || !ini_text_is_one_line(value)) {
    logf("write_ini_string => refused: a section, key or value holds a line break or NUL\n");
    return 0;
  }
  std::lock_guard lock(g_ini_mutex);
  // The backup is replaced on every write, so it holds the file as it was just before this write.
  std::string backup = file + ".bak";
  if (file_exist(backup)) delete_file(backup);
  std::optional<std::string> text = read_file(file);
  // A missing or unreadable file leaves no backup and is treated as empty text, so the key is
  // written under a new section header.
  if (text) copy_file(file, backup);
  std::string updated = ini_text_put(text ? *text : std::string(), section, key, value);
  // write_file_atomic reports success as 0, which becomes 1 here.
  int result = write_file_atomic(file, updated) == 0 ? 1 : 0;
  // Only a key named Password, in any case, has its value blanked in the log.
  bool secret = equals_ignore_case(key, "Password");
  logf("write_ini_string => %s , %s , %s[%d]\n", section, key, secret ? std::string() : value, result);
  return result;
}

}  // namespace core
