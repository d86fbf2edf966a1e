// gzip and zip helpers. Zip archives use traditional PKWARE encryption when a password is given,
// which every unzip tool reads; extraction never writes outside its target directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base {

// Decompresses a gzip file into out (owner-only) in 16384-byte reads. 0 / -1 (also for a damaged or
// cut-off stream).
int uncompress_gzip_to_file(const std::string& gz, const std::string& out);
// Compresses one file into a gzip file (used by tests and the cloud upload). 0 / -1.
int compress_file_to_gzip(const std::string& in, const std::string& gz);

// How a file's name is stored in the archive.
enum class ZipPathMode {
  full_path = 0,     // the path without leading "/" or "\"
  base_name = 1,     // the file name alone
  after_prefix = 2,  // the path after the first occurrence of prefix (leading "/" of prefix ignored)
};

// Creates zipname (".zip" appended when the name has no "." that is not followed by "/") holding
// the listed files, deflate level 9, their modification times, encrypted when password is not empty.
// Stored names never begin with "/" or "\"; a later file with the same stored name replaces an
// earlier one. Nothing is written unless every file was added: an earlier archive stays as it was.
// 0, -1 when the archive cannot be created or written or a file read, -104 when memory is short,
// or libzip's error code negated when a file cannot be added.
int compress_file_to_zip(const std::string& password, ZipPathMode mode, const std::string& prefix,
                         const std::string& zipname, const std::vector<std::string>& files);

// The most an archive may unpack to, all entries together (64 MiB; a database backup is a few MiB).
inline constexpr uint64_t kZipMaxTotal = 64ull * 1024 * 1024;

// Extracts every entry of zipfile (or zipfile + ".zip") below dir (created with mode 0700 when missing;
// empty dir: the working directory); the files it writes are owner-only. Absolute names, ".." components and link
// entries are skipped, and so is an entry whose path meets a symbolic link already in dir. The working directory is
// never changed. An archive whose declared sizes add up to more than max_total, or with more than 4096 entries, is
// refused before anything is written; an entry that inflates past its declared size (a forged zip bomb) is refused
// while it is written. All or nothing: entries are staged and renamed into place only when every one was read in full;
// a failure removes what was staged and the directories it made. Stops at the first failing entry: 0, -1, or libzip's
// error code negated (wrong password).
int uncompress_zip_to_file(const std::string& password, const std::string& zipfile, const std::string& dir,
                           uint64_t max_total = kZipMaxTotal);

}  // namespace base
