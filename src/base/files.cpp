#include "base/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/log.h"

namespace base {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

FilePtr open_file(const std::string& path, const char* mode) { return FilePtr(fopen(path.c_str(), mode)); }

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
  FilePtr out = open_file(to, "wb");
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
  bool read_failed = ferror(in.get()) != 0;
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
  FilePtr out = open_file(path, "wb");
  if (!out) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  bool ok = len == 0 || fwrite(data, 1, len, out.get()) == len;
  ok = (fclose(out.release()) == 0) && ok;
  if (!ok) {
    logf("%s write fail!\n", path);
    return -1;
  }
  return 0;
}

int write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
  std::string dir = directory_of(path);
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    logf("Cannot open file %s \n", path);
    return -1;
  }
  bool ok = fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    logf("%s write fail!\n", path);
    return -1;
  }
  sync_directory(dir);
  return 0;
}

std::optional<std::string> read_file(const std::string& path) {
  FilePtr in = open_file(path, "rb");
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) text.append(buf, n);
  if (ferror(in.get())) return std::nullopt;
  return text;
}

int CreateDir(const std::string& path) {
  if (path.empty()) return -1;
  std::string full = path;
  if (full.back() != '/') full.push_back('/');
  // Every prefix that ends before a "/" is one directory level ("a/b/" makes "a" then "a/b").
  for (size_t slash = full.find('/', 1); slash != std::string::npos; slash = full.find('/', slash + 1)) {
    if (full[slash - 1] == '/') continue;  // "a//b"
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
