/*
 * Implements the file helpers on POSIX calls and stdio, logging each failure. Plain writes and
 * copies go through create_owner_only, so they end up mode 0600. The atomic writers share one
 * path: stage_beside makes a mkstemp file next to the target, writes and fsyncs it, calls the test
 * hook, and reads it back. put_in_place then renames it over the target and syncs the directory.
 * The hook is process-wide state behind g_hook_mutex, and digests use OpenSSL's EVP interface with
 * MD5.
 */
#include "base/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "base/log.h"
#include "base/mutex.h"

namespace base {
namespace {

Mutex g_hook_mutex;
// Empty unless a test set one; before_rename reads a copy of it under g_hook_mutex.
BeforeRenameHook g_before_rename GUARDED_BY(g_hook_mutex);

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_file(const std::string& path, const char* mode) { return FilePtr(fopen(path.c_str(), mode)); }

// Opens path for writing from its start, created owner-only; an existing file is emptied and narrowed to
// owner-only too (fchmod on the open file, so a name swapped meanwhile cannot redirect it).
FilePtr create_owner_only(const std::string& path) {
  // The mode given to open counts only when the file is created, which is why the fchmod below
  // follows.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return nullptr;
  if (fchmod(fd, kOwnerOnly) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "wb");
  // When fdopen fails the descriptor is still ours and must be closed here; after success fclose
  // owns it.
  if (f == nullptr) ::close(fd);
  return FilePtr(f);
}

std::string to_hex(const unsigned char* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

// Examples: "d/f" gives "d", "/f" gives "/", and "f" with no slash gives ".".
std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a rename in dir survive a power cut.
void sync_directory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  ::close(fd);
}

bool make_one_dir(const std::string& path, mode_t mode) {
  // An existing entry counts only when it is a directory; a regular file with that name makes this
  // false.
  if (mkdir(path.c_str(), mode) == 0) return true;
  struct stat st {};
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Writes every byte to fd, retrying interrupted and short writes.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

int file_exist(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int copy_file(const std::string& from, const std::string& to) {
  FilePtr in = open_file(from, "rb");
  if (!in) {
    logf("Cannot open file %s \n", from);
    return -1;
  }
  FilePtr out = create_owner_only(to);
  if (!out) {
    logf("Cannot open file %s \n", to);
    return -1;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
    if (fwrite(buf, 1, n, out.get()) != n) {
      logf("%s write fail!\n", to);
      return -1;
    }
  }
  // Read errors show only through ferror after the loop, since fread returning 0 means both end of
  // file and failure.
  bool read_failed = ferror(in.get()) != 0;
  // release hands the FILE to fclose here so the deleter does not close it twice, and a failed
  // close, where buffered data may not reach the file, still reports -1.
  bool close_failed = fclose(out.release()) != 0;
  if (read_failed || close_failed) {
    logf("%s write fail!\n", to);
    return -1;
  }
  logf("\nContents copied to %s\n", to);
  return 0;
}

int delete_file(const std::string& path) {
  if (remove(path.c_str()) == 0) {
    logf("%s Deleted successfully\n", path);
    return 0;
  }
  logf("%s Unable to delete the file\n", path);
  return -1;
}

int rename_file(const std::string& from, const std::string& to) {
  int rc = rename(from.c_str(), to.c_str());
  if (rc == 0) {
    logf("%s to %s File renamed successfully\n", from, to);
  } else {
    logf("Error: %s to %s unable to rename the file\n", from, to);
  }
  return rc;
}

int write_file(const std::string& path, const void* data, size_t len) {
  FilePtr out = create_owner_only(path);
  if (!out) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  // An empty file skips fwrite, so data is not read when len is 0.
  bool ok = len == 0 || fwrite(data, 1, len, out.get()) == len;
  ok = (fclose(out.release()) == 0) && ok;
  if (!ok) {
    logf("%s write fail!\n", path);
    return -1;
  }
  return 0;
}

namespace {

// True when the open file holds exactly data: the bytes on disk are what the rename will put in place.
bool holds_exactly(int fd, const std::string& data) {
  struct stat st {};
  // A size mismatch fails before any byte is read.
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != data.size()) return false;
  char buf[4096];
  size_t checked = 0;
  while (checked < data.size()) {
    // pread reads at explicit offsets, so the file position that write_all left at the end does
    // not matter.
    ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(checked));
    if (n < 0 && errno == EINTR) continue;
    // n of 0 before every byte was checked means the file ended early.
    if (n <= 0 || data.compare(checked, static_cast<size_t>(n), buf, static_cast<size_t>(n)) != 0) return false;
    checked += static_cast<size_t>(n);
  }
  return true;
}

bool before_rename(const std::string& temp, const std::string& target) {
  BeforeRenameHook hook;
  {
    MutexLock lock(g_hook_mutex);
    hook = g_before_rename;
  }
  // The hook is copied and then called after the lock is released, so a hook may itself call
  // set_before_rename_hook without deadlocking on the non-recursive mutex.
  return !hook || hook(temp, target);
}

// A temporary file beside path ("<path>.XXXXXX", created exclusively by mkstemp, so no link planted
// there is followed) holding data, synced and read back. Its name, or nullopt (nothing left behind).
std::optional<std::string> stage_beside(const std::string& path, const std::string& data, unsigned mode) {
  std::string tmp = path + ".XXXXXX";
  // mkstemp replaces the six X characters of tmp in place, so tmp then names the file it opened.
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    logf("Cannot open file %s \n", path);
    return std::nullopt;
  }
  // fsync comes before the rename so the bytes are on disk before the name points at them; each
  // step runs only if the previous one succeeded.
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
  ok = ok && before_rename(tmp, path);
  if (ok && !holds_exactly(fd, data)) {
    logf("%s: the written copy does not read back as written\n", path);
    ok = false;
  }
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    unlink(tmp.c_str());
    logf("%s write fail!\n", path);
    return std::nullopt;
  }
  return tmp;
}

// The staged file becomes path; false (temporary removed) when the rename fails.
bool put_in_place(const std::string& tmp, const std::string& path) {
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    logf("%s write fail!\n", path);
    return false;
  }
  sync_directory(directory_of(path));
  return true;
}

}  // namespace

int write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  std::optional<std::string> tmp = stage_beside(path, data, mode);
  return tmp && put_in_place(*tmp, path) ? 0 : -1;
}

int replace_file_keeping_backup(const std::string& path, const std::string& data, const std::string& backup,
                                unsigned mode) {
  std::optional<std::string> tmp = stage_beside(path, data, mode);
  if (!tmp) return -1;
  // The live file gets the backup name as a second link: it stays in place until the rename replaces it.
  unlink(backup.c_str());
  // The old backup was removed first because link refuses an existing name. When a hard link
  // cannot be made, copy_file makes a separate copy; a missing path skips the backup and the write
  // goes ahead.
  if (file_exist(path) && link(path.c_str(), backup.c_str()) != 0 && copy_file(path, backup) != 0) {
    unlink(tmp->c_str());
    logf("%s: no backup could be kept, not replaced\n", path);
    return -1;
  }
  // A replaced file that was open to more readers than the new one keeps no wider mode as the backup.
  struct stat st {};
  // Example: a backup of mode 0644 with mode 0600 leaves bits 044, so it becomes 0600. Made by
  // link, the backup is the live file itself until the rename, so the live file is narrowed as
  // well.
  if (stat(backup.c_str(), &st) == 0 && (st.st_mode & 0777 & ~mode) != 0) chmod(backup.c_str(), st.st_mode & mode);
  return put_in_place(*tmp, path) ? 0 : -1;
}

void set_before_rename_hook(BeforeRenameHook hook) {
  MutexLock lock(g_hook_mutex);
  g_before_rename = std::move(hook);
}

std::optional<std::string> read_file(const std::string& path) {
  FilePtr in = open_file(path, "rb");
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) text.append(buf, n);
  // An empty file gives an empty string, not nullopt; only open or read errors give nullopt.
  if (ferror(in.get())) return std::nullopt;
  return text;
}

CappedRead read_file_capped(const std::string& path, size_t max_bytes) {
  CappedRead result;
  FilePtr in = open_file(path, "rb");
  if (!in) return result;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
    // A file of exactly max_bytes is ok. With max_bytes 5000 and a 6000-byte file, the second read
    // brings 1904 bytes, 6000 exceeds 5000, and reading stops with the text emptied.
    if (result.text.size() + n > max_bytes) {
      result.text.clear();
      result.status = CappedRead::Status::too_large;
      return result;
    }
    result.text.append(buf, n);
  }
  if (ferror(in.get())) {
    result.text.clear();
    return result;
  }
  result.status = CappedRead::Status::ok;
  return result;
}

bool narrow_to_owner(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  if ((st.st_mode & 077) == 0) return true;
  // The mask keeps only the owner's three bits, so setuid, setgid and sticky bits go too.
  if (chmod(path.c_str(), st.st_mode & 0700) != 0) {
    logf("%s is readable by others and cannot be narrowed\n", path);
    return false;
  }
  logf("%s was readable by others: narrowed to its owner\n", path);
  return true;
}

int CreateDir(const std::string& path) {
  if (path.empty()) return -1;
  std::string full = path;
  if (full.back() != '/') full.push_back('/');
  // Every prefix that ends before a "/" is one directory level ("a/b/" makes "a" then "a/b").
  for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
    if (full[slash - 1] == '/') continue;  // "a//b"
    // Levels that already exist as directories pass; the first level that fails stops the loop,
    // leaving the levels made before it.
    if (!make_one_dir(full.substr(0, slash), 0755)) {
      logf("mkdir   error\n");
      return -1;
    }
  }
  return 0;
}

std::optional<std::string> md5_of_file(const std::string& path) {
  FilePtr in = open_file(path, "rb");
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return std::nullopt;
  unsigned char block[1024];
  size_t n = 0;
  while ((n = fread(block, 1, sizeof block, in.get())) > 0) EVP_DigestUpdate(ctx.get(), block, n);
  if (ferror(in.get())) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  return to_hex(digest, digest_len);
}

std::string calculate_mem_md5(const void* data, size_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(data, len, digest, &digest_len, EVP_md5(), nullptr);
  std::string hex = to_hex(digest, digest_len);
  logf("memory MD5 : %s\n", hex);
  return hex;
}

}  // namespace base
