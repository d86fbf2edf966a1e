// The settings file format: INI text read and written with the rules of the classic small INI library
// (sections and keys matched without case, values trimmed, other lines kept). Pure text functions plus
// the locked file access that every writer goes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Value of [section] key in INI text, or nullopt when the key is absent. Values are trimmed, a
// comment after ";" or "#" is dropped, and surrounding double quotes are removed.
std::optional<std::string> ini_text_get(std::string_view text, std::string_view section, std::string_view key);

// The text with [section] key set to value: an existing key line is replaced in place, a missing key
// is added at the end of its section, a missing section is added at the end. Every other line stays.
std::string ini_text_put(std::string_view text, std::string_view section, std::string_view key, std::string_view value);

// The key's value cut to size-1 characters, or the default (also cut) when the key or file is missing.
// Takes the INI lock. Always returns 1.
int read_ini_string(const std::string& file, const std::string& section, const std::string& key, const std::string& def,
                    std::string& out, size_t size);
std::string read_ini_string(const std::string& file, const std::string& section, const std::string& key,
                            const std::string& def, size_t size);

// Whether text can stand as one INI value (or section or key): no carriage return, line feed or NUL, which
// would end the line and let the rest add keys or sections of its own.
bool ini_text_is_one_line(std::string_view text);

// Refuses (0, with a log line and nothing written) a section, key or value that is not one line. Otherwise,
// under the INI lock: deletes file.bak, copies the file to file.bak, writes the key (through a temporary
// file and a rename) and logs it, with passwords left out. Returns 1 on success, 0 on failure.
int write_ini_string(const std::string& file, const std::string& section, const std::string& key,
                     const std::string& value);

}  // namespace core
