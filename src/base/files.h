// File utilities of the host: existence, copy, delete, rename, whole-file read and write,
// directory creation and MD5 digests. Each prints the gateway's own message and returns 0 / -1.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace base {

// 1 when path is a regular file, else 0.
int file_exist(const std::string& path);
// Files the gateway writes hold residents' data, passwords or keys: only its own user may read them.
inline constexpr unsigned kOwnerOnly = 0600;

// Copies from into to. The copy is owner-only (0600), also when to already existed with a wider mode.
int copy_file(const std::string& from, const std::string& to);
int delete_file(const std::string& path);
// Result of the rename system call (0 or -1).
int rename_file(const std::string& from, const std::string& to);
// Writes a whole file, owner-only (0600) whether it is new or existed with a wider mode.
int write_file(const std::string& path, const void* data, size_t len);
// Writes every byte to fd, retrying interrupted and short writes.
bool write_all(int fd, const char* data, size_t len);
// Writes through a temporary file in the same directory (created exclusively, never through a link), reads
// the temporary back and renames it over path only when it holds exactly data: readers never see half a
// file, and a failed write leaves the old file. The new file has mode (owner-only unless asked otherwise).
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode = kOwnerOnly);
// As write_file_atomic, and the file it replaces is kept as backup (a second name of the same file, made
// just before the rename), so path always exists. 0 / -1 (path and backup then as they were).
int replace_file_keeping_backup(const std::string& path, const std::string& data, const std::string& backup,
                                unsigned mode = kOwnerOnly);
// Called by the atomic writers once the temporary file is written and synced, before it is checked and
// renamed into place. Returning false stops the write there, as a power cut would. Tests only.
using BeforeRenameHook = std::function<bool(const std::string& temp, const std::string& target)>;
void set_before_rename_hook(BeforeRenameHook hook);

// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// A whole file of at most max_bytes.
struct CappedRead {
  enum class Status { ok, unreadable, too_large };
  Status status = Status::unreadable;
  std::string text;
};
CappedRead read_file_capped(const std::string& path, size_t max_bytes);

// Takes the group's and others' permissions off an existing file (logged). False when it cannot be checked.
bool narrow_to_owner(const std::string& path);
// Creates every missing directory of path with mode 0755.
int CreateDir(const std::string& path);

// MD5 of a file as 32 lower-case hex digits, or nullopt when it cannot be opened.
std::optional<std::string> md5_of_file(const std::string& path);
// MD5 of a memory block, printed as "memory MD5 : %s\n".
std::string calculate_mem_md5(const void* data, size_t len);

}  // namespace base
