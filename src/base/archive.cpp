#include "base/archive.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base {
namespace {

constexpr unsigned kGzipChunk = 16384;
constexpr size_t kZipChunk = 16384;
constexpr int kZipNoMemory = -104;
// More entries than any archive of ours holds (a database backup has two): each is a file being staged.
constexpr int kZipMaxEntries = 4096;

// ---- small helpers ---------------------------------------------------------------------------

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens path for writing from its start, owner-only whether new or not (what is unpacked here is a
// database copy or a file of the cloud's).
FilePtr create_owner_only(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return nullptr;
  FILE* f = fchmod(fd, kOwnerOnly) == 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) ::close(fd);
  return FilePtr(f);
}

bool write_all(FILE* f, const char* data, size_t len) { return len == 0 || fwrite(data, 1, len, f) == len; }

using base::write_all;  // the descriptor form, shared with the file utilities

// Our return code for a libzip error: its code negated, a memory shortage as -104.
int zip_result(int libzip_code) {
  if (libzip_code == ZIP_ER_MEMORY) return kZipNoMemory;
  return libzip_code > 0 ? -libzip_code : -1;
}

// ---- zip names -------------------------------------------------------------------------------

// ".zip" is added when no "." of the name is followed by something other than "/" ("./backup").
std::string zip_file_name(const std::string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '.' && (i + 1 == name.size() || name[i + 1] != '/')) return name;
  }
  return name + ".zip";
}

std::string_view strip_leading_slashes(std::string_view path) {
  while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  return path;
}

std::string stored_name(ZipPathMode mode, const std::string& prefix, const std::string& path) {
  std::string_view name = path;
  switch (mode) {
    case ZipPathMode::full_path: break;
    case ZipPathMode::base_name: {
      size_t slash = name.find_last_of("/\\");
      if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
      break;
    }
    case ZipPathMode::after_prefix: {
      std::string_view p = prefix;
      if (!p.empty() && p.front() == '/') p.remove_prefix(1);
      size_t at = p.empty() ? std::string_view::npos : name.find(p);
      if (at != std::string_view::npos) name.remove_prefix(at + p.size());
      break;
    }
  }
  // An archive name never starts with a separator, whatever the mode left.
  return std::string(strip_leading_slashes(name));
}

// Reads the file once before it is handed to the archive (libzip reads it again when the archive
// is written), so a file that cannot be read is reported here by name.
int check_readable(const std::string& path, char* buf) {
  FilePtr in(fopen(path.c_str(), "rb"));
  if (!in) {
    logf("error in opening %s for reading\n", path);
    return -1;
  }
  while (fread(buf, 1, kZipChunk, in.get()) > 0) {
  }
  if (ferror(in.get())) {
    logf("error in reading %s\n", path);
    return -1;
  }
  return 0;
}

// Adds one file: deflate level 9, its modification time, traditional encryption when a password is set.
int add_file_to_zip(zip_t* za, const std::string& path, const std::string& name, const std::string& password) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    logf("error in opening %s for reading\n", path);
    return -1;
  }
  zip_source_t* src = zip_source_file(za, path.c_str(), 0, -1);
  if (src == nullptr) {
    logf("error in opening %s for reading\n", path);
    return -1;
  }
  zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(src);
    logf("error in opening %s in zipfile\n", path);
    return zip_result(zip_error_code_zip(zip_get_error(za)));
  }
  zip_uint64_t i = static_cast<zip_uint64_t>(index);
  bool ok = zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) == 0 && zip_file_set_mtime(za, i, st.st_mtime, 0) == 0;
  if (ok && !password.empty()) ok = zip_file_set_encryption(za, i, ZIP_EM_TRAD_PKWARE, password.c_str()) == 0;
  if (!ok) {
    logf("error in opening %s in zipfile\n", path);
    return zip_result(zip_error_code_zip(zip_get_error(za)));
  }
  return 0;
}

// ---- extraction ------------------------------------------------------------------------------

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

// Entry names that could reach outside the target: absolute ones and any ".." component.
bool is_unsafe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A directory an extraction made: removed again when the extraction fails.
struct MadeDir {
  Fd parent;
  std::string name;
};

// Opens (creating with 0775 when missing) the directory `name` below dirfd without following
// a symbolic link; invalid when that is not possible. A directory it creates is noted in made.
Fd open_subdir(int dirfd, const std::string& name, std::vector<MadeDir>& made) {
  if (mkdirat(dirfd, name.c_str(), 0775) == 0) {
    made.push_back({Fd(dup(dirfd)), name});
  } else if (errno != EEXIST) {
    return Fd();
  }
  return Fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Walks the directory part of an entry name ("a/b/" or "a/b/file") from the target, creating
// levels as needed; returns the descriptor of the deepest directory and the leaf name.
Fd open_parent_dirs(int rootfd, std::string_view name, std::string& leaf, std::vector<MadeDir>& made) {
  Fd dir(dup(rootfd));
  size_t start = 0;
  while (dir.valid()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      leaf = std::string(name.substr(start));
      return dir;
    }
    std::string part(name.substr(start, slash - start));
    if (!part.empty() && part != ".") dir = open_subdir(dir.get(), part, made);
    start = slash + 1;
  }
  return dir;
}

// Creates dir and its missing parents with mode 0700, then opens it.
Fd open_target_dir(const std::string& dir) {
  if (dir.empty()) return Fd(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = dir.back() == '/' ? dir : dir + "/";
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/') mkdir(path.substr(0, slash).c_str(), 0700);
  }
  return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A new file named after leaf in dir (".<leaf>.part<N>"), opened for writing; its name in part.
Fd create_part_file(int dirfd, const std::string& leaf, std::string& part) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    part = "." + leaf + ".part" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    Fd fd(openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly));
    if (fd.valid() || errno != EEXIST) return fd;
  }
  return Fd(-1);
}

// An entry written in full beside its target, waiting for the rest of the archive.
struct StagedEntry {
  Fd dir;
  std::string part;
  std::string leaf;
};

struct Extraction {
  zip_t* za = nullptr;
  int rootfd = -1;
  bool overwrite_announced = false;
  uint64_t max_total = 0;
  uint64_t total = 0;  // bytes written so far, all entries together
  std::vector<StagedEntry> staged;
  std::vector<MadeDir> made_dirs;
  char buf[kZipChunk];
};

// A failed extraction leaves nothing: its staged entries and the directories it made go.
void undo_extraction(Extraction& x) {
  for (const StagedEntry& e : x.staged) unlinkat(e.dir.get(), e.part.c_str(), 0);
  x.staged.clear();
  for (auto it = x.made_dirs.rbegin(); it != x.made_dirs.rend(); ++it) {
    unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);  // only while empty
  }
  x.made_dirs.clear();
}

// Every staged entry is renamed into place once all of them were read in full and their CRCs matched.
int place_staged_entries(Extraction& x) {
  int rc = 0;
  for (const StagedEntry& e : x.staged) {
    if (renameat(e.dir.get(), e.part.c_str(), e.dir.get(), e.leaf.c_str()) != 0) {
      logf("error in writing extracted file\n");
      unlinkat(e.dir.get(), e.part.c_str(), 0);
      rc = -1;
    }
  }
  x.staged.clear();
  return rc;
}

// The archive's declared content: refused before anything is written when its entries would unpack to
// more than max_total bytes together, or when there are more than kZipMaxEntries of them.
bool declared_size_fits(zip_t* za, uint64_t max_total, const std::string& zipname) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || count > kZipMaxEntries) {
    logf("%s refused: %lld entries, at most %d are unpacked\n", zipname, static_cast<long long>(count), kZipMaxEntries);
    return false;
  }
  uint64_t sum = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    sum += st.size;
    if (sum > max_total) {
      logf("%s refused: it would unpack to more than %llu bytes\n", zipname,
           static_cast<unsigned long long>(max_total));
      return false;
    }
  }
  return true;
}

int extract_directory(Extraction& x, const std::string& name) {
  logf("creating directory: %s\n", name);
  std::string leaf;
  Fd dir = open_parent_dirs(x.rootfd, name, leaf, x.made_dirs);
  if (!dir.valid()) logf(" skipping: %s\n", name);  // a level is a link or not a directory
  return 0;
}

int extract_file(Extraction& x, zip_uint64_t index, const std::string& name, time_t mtime, uint64_t declared) {
  std::string leaf;
  Fd dir = open_parent_dirs(x.rootfd, name, leaf, x.made_dirs);
  if (!dir.valid() || leaf.empty() || leaf == ".") {
    logf(" skipping: %s\n", name);
    return 0;
  }

  zip_file_t* zf = zip_fopen_index(x.za, index, 0);
  if (zf == nullptr) {
    int err = zip_result(zip_error_code_zip(zip_get_error(x.za)));
    logf("error %d with zipfile in unzReadCurrentFile\n", err);
    return err;
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(zf, zip_fclose);

  struct stat existing {};
  if (fstatat(dir.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      logf(" skipping: %s\n", name);
      return 0;
    }
    if (!x.overwrite_announced) {
      logf("The file %s exists. Overwrite ? [y]es, [n]o, [A]ll: A\n", name);
      x.overwrite_announced = true;
    }
  }

  // The entry is written beside its target and renamed into place only once all entries were read and
  // their CRCs matched: a wrong password that passes the archive's one-byte check (1 time in 256), a
  // broken entry, a zip bomb or a full disk leave the existing files as they were.
  std::string part;
  Fd out = create_part_file(dir.get(), leaf, part);
  if (!out.valid()) {
    logf("error opening %s\n", name);
    return -1;
  }
  logf(" extracting: %s\n", name);
  uint64_t written = 0;
  for (;;) {
    zip_int64_t n = zip_fread(entry.get(), x.buf, sizeof x.buf);
    if (n < 0) {
      int err = zip_result(zip_error_code_zip(zip_file_get_error(entry.get())));
      logf("error %d with zipfile in unzReadCurrentFile\n", err);
      unlinkat(dir.get(), part.c_str(), 0);
      return err;
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    x.total += static_cast<uint64_t>(n);
    if (written > declared || x.total > x.max_total) {
      // The sizes were checked before: an entry that inflates past its own is a forged archive.
      logf("%s refused: it unpacks to more than it declares\n", name);
      unlinkat(dir.get(), part.c_str(), 0);
      return -1;
    }
    if (!write_all(out.get(), x.buf, static_cast<size_t>(n))) {
      logf("error in writing extracted file\n");
      unlinkat(dir.get(), part.c_str(), 0);
      return -1;
    }
  }
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  futimens(out.get(), times);
  x.staged.push_back({std::move(dir), part, leaf});
  return 0;
}

int extract_entry(Extraction& x, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(x.za, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
    int err = zip_result(zip_error_code_zip(zip_get_error(x.za)));
    logf("error %d with zipfile in unzReadCurrentFile\n", err);
    return err;
  }
  std::string name = st.name;
  if (is_unsafe_name(name) || is_symlink_entry(x.za, index)) {
    logf(" skipping: %s\n", name);
    return 0;
  }
  if (name.back() == '/') return extract_directory(x, name);
  time_t mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : time(nullptr);
  uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  return extract_file(x, index, name, mtime, declared);
}

}  // namespace

// ---- gzip ------------------------------------------------------------------------------------

int uncompress_gzip_to_file(const std::string& gz, const std::string& out) {
  gzFile in = gzopen(gz.c_str(), "rb");
  if (in == nullptr) {
    logf("gzopen file %s error\n", gz);
    return -1;
  }
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kGzipChunk]);
  if (!buf) {
    gzclose(in);
    logf("%s: no enough memory!\n", "uncompress_gzip_to_file");
    return -1;
  }
  FilePtr dst = create_owner_only(out);
  if (!dst) {
    gzclose(in);
    logf("%s: can not open %s!\n", "uncompress_gzip_to_file", out);
    return -1;
  }
  int64_t total = 0;
  int rc = 0;
  for (;;) {
    int n = gzread(in, buf.get(), kGzipChunk);
    if (n > 0 && !write_all(dst.get(), buf.get(), static_cast<size_t>(n))) {
      logf("%s: can not write %s!\n", "uncompress_gzip_to_file", out);
      rc = -1;
      break;
    }
    if (n > 0) total += n;
    if (n < static_cast<int>(kGzipChunk)) break;  // the short read is the last
  }
  // A damaged or cut-off stream also ends in a short read; zlib remembers why.
  int gz_error = Z_OK;
  gzerror(in, &gz_error);
  if (rc == 0 && gz_error != Z_OK) {
    logf("%s: damaged stream in %s!\n", "uncompress_gzip_to_file", gz);
    rc = -1;
  }
  gzclose(in);
  if (fclose(dst.release()) != 0 && rc == 0) {
    logf("%s: can not write %s!\n", "uncompress_gzip_to_file", out);
    rc = -1;
  }
  if (rc == 0) logf("uncompress file %s len:%d\n", out, total);
  return rc;
}

int compress_file_to_gzip(const std::string& in, const std::string& gz) {
  FilePtr src(fopen(in.c_str(), "rb"));
  if (!src) {
    logf("Cannot open file %s \n", in);
    return -1;
  }
  gzFile out = gzopen(gz.c_str(), "wb9");
  if (out == nullptr) {
    logf("gzopen file %s error\n", gz);
    return -1;
  }
  char buf[kGzipChunk];
  size_t n = 0;
  bool ok = true;
  while (ok && (n = fread(buf, 1, sizeof buf, src.get())) > 0) {
    ok = gzwrite(out, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
  }
  ok = ok && !ferror(src.get());
  ok = (gzclose(out) == Z_OK) && ok;
  if (!ok) {
    logf("%s write fail!\n", gz);
    return -1;
  }
  return 0;
}

// ---- zip -------------------------------------------------------------------------------------

int compress_file_to_zip(const std::string& password, ZipPathMode mode, const std::string& prefix,
                         const std::string& zipname, const std::vector<std::string>& files) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kZipChunk]);
  if (!buf) {
    logf("Error allocating memory\n");
    return kZipNoMemory;
  }
  std::string name = zip_file_name(zipname);
  logf("creating %s\n", name);
  // libzip gives the new archive the mode of the one it replaces, or 0666 less the umask for a first one:
  // an existing archive is narrowed first, and the written one is owner-only at the end.
  if (file_exist(name)) narrow_to_owner(name);
  int error = 0;
  zip_t* za = zip_open(name.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (za == nullptr) {
    logf("error opening %s\n", name);
    return -1;
  }
  for (const std::string& path : files) {
    int rc = check_readable(path, buf.get());
    if (rc == 0) rc = add_file_to_zip(za, path, stored_name(mode, prefix, path), password);
    if (rc != 0) {
      zip_discard(za);  // the archive on disk (if any) stays as it was
      return rc;
    }
  }
  // libzip compresses, encrypts and writes everything here.
  if (zip_close(za) != 0) {
    bool no_memory = zip_error_code_zip(zip_get_error(za)) == ZIP_ER_MEMORY;
    logf("error in closing %s\n", name);
    zip_discard(za);
    return no_memory ? kZipNoMemory : -1;  // the archive could not be written
  }
  chmod(name.c_str(), kOwnerOnly);
  return 0;
}

int uncompress_zip_to_file(const std::string& password, const std::string& zipfile, const std::string& dir,
                           uint64_t max_total) {
  std::string opened = zipfile;
  int error = 0;
  zip_t* za = zip_open(opened.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) {
    opened = zipfile + ".zip";
    za = zip_open(opened.c_str(), ZIP_RDONLY, &error);
  }
  if (za == nullptr) {
    logf("Cannot open %s or %s.zip\n", zipfile, zipfile);
    return -1;
  }
  logf("%s opened\n", opened);
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);
  if (!declared_size_fits(za, max_total, opened)) return -1;

  Fd root = open_target_dir(dir);
  if (!root.valid()) {
    logf("Error changing into %s, aborting\n", dir);
    return -1;
  }
  if (!password.empty()) zip_set_default_password(za, password.c_str());

  auto x = std::make_unique<Extraction>();
  x->za = za;
  x->rootfd = root.get();
  x->max_total = max_total;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    int rc = extract_entry(*x, static_cast<zip_uint64_t>(i));
    if (rc != 0) {
      undo_extraction(*x);
      return rc;
    }
  }
  return place_staged_entries(*x);
}

}  // namespace base
