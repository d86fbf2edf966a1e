// File utilities of the host: existence, copy, delete, rename, whole-file read and write,
// directory creation and MD5 digests. Each prints the gateway's own message and returns 0 / -1.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace base {

// 1 when path is a regular file, else 0.
int file_exist(const std::string& path);
int copy_file(const std::string& from, const std::string& to);
int delete_file(const std::string& path);
// Result of the rename system call (0 or -1).
int rename_file(const std::string& from, const std::string& to);
int write_file(const std::string& path, const void* data, size_t len);
// Writes every byte to fd, retrying interrupted and short writes.
bool write_all(int fd, const char* data, size_t len);
// Writes through a temporary file in the same directory and a rename, so readers never see half a file.
int write_file_atomic(const std::string& path, const std::string& data, unsigned mode = 0644);
// Whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates every missing directory of path with mode 0755.
int CreateDir(const std::string& path);

// MD5 of a file as 32 lower-case hex digits, or nullopt when it cannot be opened.
std::optional<std::string> md5_of_file(const std::string& path);
// MD5 of a memory block, printed as "memory MD5 : %s\n".
std::string calculate_mem_md5(const void* data, size_t len);

}  // namespace base
