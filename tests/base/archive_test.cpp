/*
 * Exercises the gzip and zip helpers of base/archive against outside readers and writers: libzip
 * opened directly, the gzip and unzip command-line tools, and archives built by hand. Each test
 * builds its input in a testutil::TempDir, captures the log with testutil::LogCapture, and checks
 * the return code, the log text, the files left behind and their modes and times. The helpers at
 * the top make repeatable content, set and read mtimes, and list or read entries with libzip apart
 * from the code under test. RawZip writes archives entry by entry so forged layouts can be fed to
 * the extractor, and ZipTest's fixture prepares the three-file tree with fixed mtimes that every
 * zip test uses.
 */
#include "base/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <set>

#include "testutil.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// An even number of seconds: zip entries keep time in 2-second steps.
constexpr time_t kFileTime = 1614834368;

// Returns size bytes from a linear congruential step seeded with 12345, keeping the top byte of
// each 32-bit state, so the same size always gives the same bytes and a test can compare output
// against a fresh call.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    // Wraps modulo 2^32 because x is uint32_t; the low bits of such a step repeat quickly, which
    // is why only bits 24..31 become the byte.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Sets both access and modification time to t at whole seconds; a failing ASSERT_EQ here returns
// from this helper only, not from the calling test.
void set_mtime(const std::string& path, time_t t) {
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Returns 0 when stat fails, so a missing file never equals kFileTime in the time checks.
time_t mtime_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mtime;
}

// Single-quotes a path so that spaces in it survive the testutil::shell commands.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// ---- reading archives with libzip directly ----------------------------------------------------

struct ZipEntry {
  std::string name;
  // Raw libzip method codes, compared against the ZIP_CM_* and ZIP_EM_* constants.
  uint16_t compression = 0;
  uint16_t encryption = 0;
};

// Lists each entry as libzip sees it, in index order; an archive libzip cannot open gives an empty
// list, so a loop over the result then checks nothing.
std::vector<ZipEntry> zip_entries(const std::string& path) {
  std::vector<ZipEntry> entries;
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    entries.push_back({st.name, st.comp_method, st.encryption_method});
  }
  // zip_discard closes without writing anything back, and the archive was opened read-only anyway.
  zip_discard(za);
  return entries;
}

// Entry names only, kept as a set so the order of entries in the archive does not matter when
// comparing.
std::set<std::string> zip_names(const std::string& path) {
  std::set<std::string> names;
  for (const ZipEntry& e : zip_entries(path)) names.insert(e.name);
  return names;
}

// Reads one entry whole, using the password when one is given; nullopt means the archive or entry
// could not be opened or a read failed, which is how a wrong or missing password shows up in the
// tests.
std::optional<std::string> zip_read(const std::string& path, const std::string& name, const char* password) {
  int error = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) return std::nullopt;
  std::optional<std::string> content;
  zip_file_t* f = password ? zip_fopen_encrypted(za, name.c_str(), 0, password) : zip_fopen(za, name.c_str(), 0);
  if (f != nullptr) {
    std::string text;
    char buf[4096];
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    // Only a read loop that ended at 0 counts; a negative n, such as an error reported at the
    // entry's end, leaves content empty even though text already holds bytes.
    if (n == 0) content = text;
    zip_fclose(f);
  }
  zip_discard(za);
  return content;
}

// Writes an archive entry by entry, the way a foreign tool (or an attacker) could.
class RawZip {
 public:
  // ZIP_TRUNCATE empties an existing file, so each RawZip starts its archive from nothing.
  explicit RawZip(const std::string& path) {
    int error = 0;
    za_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  }
  // Adds a file entry whose external attributes carry unix_mode in the high 16 bits, as Unix zip
  // tools store st_mode; passing S_IFLNK makes the entry a symbolic link whose target is content.
  void add(const std::string& name, const std::string& content, uint32_t unix_mode = S_IFREG | 0644) {
    // zip_source_buffer keeps only a pointer, which is read when zip_close writes the archive; a
    // std::list is used because its elements never move as more buffers are added.
    data_.push_back(content);
    zip_source_t* src = zip_source_buffer(za_, data_.back().data(), data_.back().size(), 0);
    zip_int64_t i = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << name;
    zip_file_set_external_attributes(za_, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, unix_mode << 16);
  }
  // Adds a directory entry; the names the tests pass end in '/'.
  void add_dir(const std::string& name) { ASSERT_GE(zip_dir_add(za_, name.c_str(), 0), 0) << name; }
  // zip_close writes the archive and frees za_; it is called once per RawZip, while data_ still
  // holds every buffer.
  void close() { ASSERT_EQ(zip_close(za_), 0); }

 private:
  zip_t* za_ = nullptr;
  std::list<std::string> data_;  // buffers must live until the archive is written
};

// ---- gzip ------------------------------------------------------------------------------------

TEST(GzipTest, RoundTripAtChunkBoundaries) {
  testutil::TempDir dir;
  // Sizes around the 16384-byte reads: a multiple of it must end normally too.
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 32768, 100000};
  for (size_t size : sizes) {
    const std::string content = pattern(size);
    dir.write("in", content);
    // The log capture starts only after compressing, so the expected log holds just the single
    // line from uncompress_gzip_to_file with the byte count it wrote.
    ASSERT_EQ(compress_file_to_gzip(dir.file("in"), dir.file("in.gz")), 0) << size;
    testutil::LogCapture log;
    EXPECT_EQ(uncompress_gzip_to_file(dir.file("in.gz"), dir.file("out")), 0) << size;
    struct stat st {};
    ASSERT_EQ(stat(dir.file("out").c_str(), &st), 0);
    // The unpacked file is expected at mode 0600 exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << size;
    EXPECT_EQ(dir.read("out"), content) << size;
    EXPECT_EQ(log.text(), "uncompress file " + dir.file("out") + " len:" + std::to_string(size) + "\n");
  }
}

// Checks compatibility both ways with the system gzip tool: gzip -9 replaces pem with pem.gz, so
// unpacking to pem recreates the removed file, and gzip -t verifies the stream written here; 3 *
// 16384 bytes ends exactly on a read boundary.
TEST(GzipTest, ReadsWhatTheGzipToolWrites) {
  testutil::TempDir dir;
  const std::string content = pattern(3 * 16384);
  dir.write("pem", content);
  ASSERT_EQ(testutil::shell("gzip -9 " + quoted(dir.file("pem"))), 0);
  EXPECT_EQ(uncompress_gzip_to_file(dir.file("pem.gz"), dir.file("pem")), 0);
  EXPECT_EQ(dir.read("pem"), content);
  // And the tool reads what we write.
  ASSERT_EQ(compress_file_to_gzip(dir.file("pem"), dir.file("ours.gz")), 0);
  EXPECT_EQ(testutil::shell("gzip -t " + quoted(dir.file("ours.gz"))), 0);
}

// Each failure must return -1, log exactly one line naming the step that failed, and never log the
// success line.
TEST(GzipTest, Failures) {
  testutil::TempDir dir;
  dir.write("in", pattern(50000));
  ASSERT_EQ(compress_file_to_gzip(dir.file("in"), dir.file("good.gz")), 0);
  std::string damaged = dir.read("good.gz");
  // Inverts 64 bytes from the middle of the deflate data, so the header is intact and the
  // corruption is found only while inflating.
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  dir.write("damaged.gz", damaged);
  // A stream cut to its first 2000 bytes: a valid start that ends early, which the expected log
  // reports as damaged too rather than as a normal end.
  dir.write("cut.gz", dir.read("good.gz").substr(0, 2000));

  struct Case {
    std::string gz, out, message;
  };
  // The cases follow the order of the steps: opening the input, creating the output in a missing
  // directory, then inflating corrupt and truncated data.
  const Case cases[] = {
      {dir.file("missing.gz"), dir.file("out"), "gzopen file " + dir.file("missing.gz") + " error\n"},
      {dir.file("good.gz"), dir.file("no/dir/out"),
       "uncompress_gzip_to_file: can not open " + dir.file("no/dir/out") + "!\n"},
      {dir.file("damaged.gz"), dir.file("out"),
       "uncompress_gzip_to_file: damaged stream in " + dir.file("damaged.gz") + "!\n"},
      {dir.file("cut.gz"), dir.file("out"), "uncompress_gzip_to_file: damaged stream in " + dir.file("cut.gz") + "!\n"},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(uncompress_gzip_to_file(c.gz, c.out), -1) << c.gz;
    EXPECT_EQ(log.text(), c.message);
    EXPECT_FALSE(log.contains("uncompress file")) << c.gz;
  }
}

// ---- zip -------------------------------------------------------------------------------------

class ZipTest : public ::testing::Test {
 protected:
  // Builds data/localcms with a 70000-byte file, a checksum list and an empty file, all set to
  // kFileTime so extracted times can be compared exactly; files_ holds the three absolute paths in
  // the order every zip test passes them.
  void SetUp() override {
    dir_.write("data/localcms/localcms.db", pattern(70000));
    dir_.write("data/localcms/MD5SUMS", "0123456789abcdef0123456789abcdef  localcms.db\n");
    dir_.write("data/empty", "");
    for (const char* f : {"data/localcms/localcms.db", "data/localcms/MD5SUMS", "data/empty"}) {
      set_mtime(dir_.file(f), kFileTime);
    }
    files_ = {dir_.file("data/localcms/localcms.db"), dir_.file("data/localcms/MD5SUMS"), dir_.file("data/empty")};
  }

  testutil::TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(ZipTest, StoredNamesFollowThePathMode) {
  // TempDir paths are absolute, and full_path mode is expected to store them without the leading
  // slash, so the expected names are built the same way.
  const std::string full = dir_.path().substr(1);  // without the leading "/"
  struct Case {
    ZipPathMode mode;
    std::string prefix;
    std::set<std::string> names;
  };
  // after_prefix is expected to strip the prefix whether it is given with or without the leading
  // slash, and a prefix the paths do not start with leaves the full_path form.
  const Case cases[] = {
      {ZipPathMode::full_path,
       "",
       {full + "/data/localcms/localcms.db", full + "/data/localcms/MD5SUMS", full + "/data/empty"}},
      {ZipPathMode::base_name, "", {"localcms.db", "MD5SUMS", "empty"}},
      {ZipPathMode::after_prefix, dir_.file("data/"), {"localcms/localcms.db", "localcms/MD5SUMS", "empty"}},
      {ZipPathMode::after_prefix, full + "/data/", {"localcms/localcms.db", "localcms/MD5SUMS", "empty"}},
      {ZipPathMode::after_prefix,
       "/elsewhere/",
       {full + "/data/localcms/localcms.db", full + "/data/localcms/MD5SUMS", full + "/data/empty"}},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    // An empty password writes a plain archive; names.zip is rewritten each round, and the log
    // must hold only the creating line.
    ASSERT_EQ(compress_file_to_zip("", c.mode, c.prefix, dir_.file("names.zip"), files_), 0) << c.prefix;
    EXPECT_EQ(zip_names(dir_.file("names.zip")), c.names) << c.prefix;
    EXPECT_EQ(log.text(), "creating " + dir_.file("names.zip") + "\n");
  }
}

// Going by the cases, ".zip" is appended only when the path has no dot that could start an
// extension: a dot anywhere counts, even in a directory name like x.d, except a dot directly
// before '/'.
TEST_F(ZipTest, ZipExtensionAddedOnlyWhenTheNameHasNone) {
  // x.d must exist so that an archive can be written inside it.
  fs::create_directory(dir_.file("x.d"));
  struct Case {
    std::string given, written;
  };
  const Case cases[] = {
      {dir_.file("backup"), dir_.file("backup.zip")},
      {dir_.file("backup.zip"), dir_.file("backup.zip")},
      {dir_.file("backup.bin"), dir_.file("backup.bin")},
      {dir_.path() + "/./plain", dir_.path() + "/./plain.zip"},  // a "." before "/" does not count
      {dir_.file("x.d/backup"), dir_.file("x.d/backup")},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(compress_file_to_zip("", ZipPathMode::base_name, "", c.given, files_), 0) << c.given;
    EXPECT_TRUE(log.contains("creating " + c.written + "\n")) << c.given;
    // Opens the archive under the expected name to prove it was written there with all three
    // entries.
    EXPECT_EQ(zip_names(c.written).size(), 3u) << c.given;
  }
}

// Every entry must be deflated and encrypted with traditional PKWARE encryption, readable by
// libzip only with the right password, and by the unzip tool with the same password, keeping the
// stored modification time.
TEST_F(ZipTest, PasswordArchiveReadsBackWithLibzipAndUnzip) {
  const std::string zip = dir_.file("localcms.zip");
  ASSERT_EQ(compress_file_to_zip("pass", ZipPathMode::after_prefix, dir_.file("data/"), zip, files_), 0);

  for (const ZipEntry& e : zip_entries(zip)) {
    EXPECT_EQ(e.encryption, ZIP_EM_TRAD_PKWARE) << e.name;
    EXPECT_EQ(e.compression, ZIP_CM_DEFLATE) << e.name;
  }
  EXPECT_EQ(zip_read(zip, "localcms/localcms.db", "pass"), dir_.read("data/localcms/localcms.db"));
  EXPECT_EQ(zip_read(zip, "localcms/MD5SUMS", "pass"), dir_.read("data/localcms/MD5SUMS"));
  // Without a password, or with a wrong one, libzip must yield no content at all.
  EXPECT_EQ(zip_read(zip, "localcms/localcms.db", nullptr), std::nullopt);
  EXPECT_EQ(zip_read(zip, "localcms/localcms.db", "wrong"), std::nullopt);

  ASSERT_EQ(testutil::shell("cd " + quoted(dir_.path()) + " && unzip -q -P pass localcms.zip -d unzipped"), 0);
  EXPECT_EQ(dir_.read("unzipped/localcms/localcms.db"), dir_.read("data/localcms/localcms.db"));
  EXPECT_EQ(dir_.read("unzipped/localcms/MD5SUMS"), dir_.read("data/localcms/MD5SUMS"));
  // unzip applies the time stored in the entry, which proves the archive kept the source file's
  // mtime.
  EXPECT_EQ(mtime_of(dir_.file("unzipped/localcms/localcms.db")), kFileTime);
  // -o keeps unzip from asking about existing files, and stderr is dropped; only a nonzero exit
  // status is required.
  EXPECT_NE(testutil::shell("cd " + quoted(dir_.path()) + " && unzip -q -o -P wrong localcms.zip -d bad 2>/dev/null"),
            0);
}

// An empty password gives ZIP_EM_NONE entries that unzip extracts without -P; base_name mode
// places them flat, and the empty file stays empty.
TEST_F(ZipTest, PlainArchiveReadsBackWithUnzip) {
  const std::string zip = dir_.file("plain.zip");
  ASSERT_EQ(compress_file_to_zip("", ZipPathMode::base_name, "", zip, files_), 0);
  for (const ZipEntry& e : zip_entries(zip)) EXPECT_EQ(e.encryption, ZIP_EM_NONE) << e.name;
  ASSERT_EQ(testutil::shell("cd " + quoted(dir_.path()) + " && unzip -q plain.zip -d unzipped"), 0);
  EXPECT_EQ(dir_.read("unzipped/localcms.db"), dir_.read("data/localcms/localcms.db"));
  EXPECT_EQ(dir_.read("unzipped/empty"), "");
}

// A directory passed as an input can be opened but not read, which gets its own message; the two
// archive-path cases only need -1, since an empty expected message matches any log.
TEST_F(ZipTest, CompressFailures) {
  // A directory already sits at the archive's name, so the archive cannot be created there.
  fs::create_directory(dir_.file("taken.zip"));
  dir_.write("old.zip", "previous archive");
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string zipname, message;
  };
  const Case cases[] = {
      {"missing input",
       {files_[0], dir_.file("missing")},
       dir_.file("old.zip"),
       "error in opening " + dir_.file("missing") + " for reading\n"},
      {"unreadable input", {dir_.file("data")}, dir_.file("old.zip"), "error in reading " + dir_.file("data") + "\n"},
      {"archive path is a directory", files_, dir_.file("taken.zip"), ""},
      {"archive directory missing", files_, dir_.file("none/a.zip"), ""},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(compress_file_to_zip("pass", ZipPathMode::base_name, "", c.zipname, c.files), -1) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
  }
  // A failed run leaves an earlier archive as it was.
  EXPECT_EQ(dir_.read("old.zip"), "previous archive");
}

// Round trip through the extractor under test: the tree below the prefix, each file's stored time,
// mode 0700 on the target directory it creates two levels deep, and 0600 on the archive and on
// each extracted file.
TEST_F(ZipTest, ExtractRestoresTreeAndTimes) {
  const std::string zip = dir_.file("localcms.zip");
  ASSERT_EQ(compress_file_to_zip("pass", ZipPathMode::after_prefix, dir_.file("data/"), zip, files_), 0);

  testutil::LogCapture log;
  ASSERT_EQ(uncompress_zip_to_file("pass", zip, dir_.file("out/unzip")), 0);
  EXPECT_EQ(dir_.read("out/unzip/localcms/localcms.db"), dir_.read("data/localcms/localcms.db"));
  EXPECT_EQ(dir_.read("out/unzip/localcms/MD5SUMS"), dir_.read("data/localcms/MD5SUMS"));
  EXPECT_TRUE(dir_.exists("out/unzip/empty"));
  EXPECT_EQ(mtime_of(dir_.file("out/unzip/localcms/localcms.db")), kFileTime);
  EXPECT_EQ(mtime_of(dir_.file("out/unzip/empty")), kFileTime);

  struct stat st {};
  ASSERT_EQ(stat(dir_.file("out/unzip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The archive and what comes out of it hold a database copy: owner-only.
  for (const std::string& path : {zip, dir_.file("out/unzip/localcms/localcms.db"), dir_.file("out/unzip/empty")}) {
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }

  // The log names the archive and each extracted entry, and asks no overwrite question since
  // nothing existed before.
  EXPECT_TRUE(log.contains(zip + " opened\n"));
  EXPECT_TRUE(log.contains(" extracting: localcms/localcms.db\n"));
  EXPECT_TRUE(log.contains(" extracting: localcms/MD5SUMS\n"));
  EXPECT_FALSE(log.contains("exists"));
}

// Two targets already exist; the expected log shows the first question answered with A (all), so
// the second file is overwritten without a second question.
TEST_F(ZipTest, ExtractOverwritesAndAsksOnce) {
  const std::string zip = dir_.file("a.zip");
  ASSERT_EQ(compress_file_to_zip("", ZipPathMode::base_name, "", zip, files_), 0);
  dir_.write("out/localcms.db", "stale");
  dir_.write("out/MD5SUMS", "stale");

  testutil::LogCapture log;
  // The name without ".zip" finds the archive too.
  ASSERT_EQ(uncompress_zip_to_file("", dir_.file("a"), dir_.file("out")), 0);
  EXPECT_EQ(dir_.read("out/localcms.db"), dir_.read("data/localcms/localcms.db"));
  EXPECT_EQ(dir_.read("out/MD5SUMS"), dir_.read("data/localcms/MD5SUMS"));
  const std::string text = log.text();
  const std::string ask = "The file localcms.db exists. Overwrite ? [y]es, [n]o, [A]ll: A\n";
  EXPECT_NE(text.find(ask), std::string::npos) << text;
  // find and rfind agree only when "exists." occurs exactly once in the log.
  EXPECT_EQ(text.find("exists."), text.rfind("exists.")) << "asked more than once: " << text;
  EXPECT_TRUE(log.contains(zip + " opened\n"));
}

TEST_F(ZipTest, ExtractFailures) {
  const std::string zip = dir_.file("secret.zip");
  ASSERT_EQ(compress_file_to_zip("pass", ZipPathMode::base_name, "", zip, files_), 0);
  dir_.write("blocker", "a file where the target directory should be");
  dir_.write("out/localcms.db", "keep me");

  struct Case {
    std::string name, password, zipfile, target, message;
  };
  // A missing archive is reported under both names tried, as given and with ".zip" added; the
  // password cases expect the error from reading the entry's data.
  const Case cases[] = {
      {"missing archive", "", dir_.file("nothing"), dir_.file("out"),
       "Cannot open " + dir_.file("nothing") + " or " + dir_.file("nothing") + ".zip\n"},
      {"target is a file", "pass", zip, dir_.file("blocker"),
       "Error changing into " + dir_.file("blocker") + ", aborting\n"},
      {"wrong password", "wrong", zip, dir_.file("out"), "with zipfile in unzReadCurrentFile\n"},
      {"no password", "", zip, dir_.file("out"), "with zipfile in unzReadCurrentFile\n"},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_LT(uncompress_zip_to_file(c.password, c.zipfile, c.target), 0) << c.name;
    EXPECT_TRUE(log.contains(c.message)) << c.name << ": " << log.text();
  }
  EXPECT_EQ(dir_.read("out/localcms.db"), "keep me");  // a refused password truncates nothing
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_.file("out"))) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"localcms.db"});  // and leaves no partly written entry
}

// A wrong password passes the archive's one-byte check about 1 time in 256; the entry's CRC then fails at
// its end. Over a thousand tries, the existing file is never touched.
TEST_F(ZipTest, WrongPasswordsNeverTruncateTheExistingFile) {
  const std::string zip = dir_.file("secret.zip");
  ASSERT_EQ(compress_file_to_zip("pass", ZipPathMode::base_name, "", zip, files_), 0);
  dir_.write("out/localcms.db", "keep me");
  testutil::LogCapture log;
  // With about 1 wrong password in 256 passing the check, 1000 tries give several that decrypt to
  // garbage until the CRC fails; ASSERT ends the test at the first try that succeeds or changes
  // the file.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_LT(uncompress_zip_to_file("wrong" + std::to_string(i), zip, dir_.file("out")), 0) << i;
    ASSERT_EQ(dir_.read("out/localcms.db"), "keep me") << i;
  }
}

// Sets the uncompressed size of every entry, in its local header and in the central directory, the way a
// forged archive lies about what it unpacks to.
void forge_uncompressed_sizes(const std::string& path, uint32_t size) {
  // Reads the whole archive into memory, patches it there, and writes it back over the same path.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Stores v little-endian, the byte order of every multi-byte zip header field.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  // Local file header and central directory header signatures; the uncompressed size sits 22 bytes
  // into a local header and 24 bytes into a central one.
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  // Each search resumes 4 bytes past the previous match, so every header is patched once;
  // compressed sizes stay as written, so the data still inflates to its real length.
  for (size_t at = bytes.find(local); at != std::string::npos; at = bytes.find(local, at + 4)) put32(at + 22, size);
  for (size_t at = bytes.find(central); at != std::string::npos; at = bytes.find(central, at + 4)) put32(at + 24, size);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every name below dir, relative to it.
std::set<std::string> tree_of(const std::string& dir) {
  std::set<std::string> names;
  // fs::relative gives names like sub/a, so the set describes the tree apart from the temp path;
  // directories appear as entries of their own.
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(fs::relative(e.path(), dir).string());
  return names;
}

// An archive that would unpack to more than the cap, whether it says so or lies about its sizes, is
// refused and leaves the target as it was: no entry, no staged file, no directory of its own.
TEST_F(ZipTest, ZipBombsAreRefusedAndLeaveNothing) {
  struct Entry {
    std::string name;
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    uint64_t cap;
    std::optional<uint32_t> forged_size;
    const char* refusal;  // nullptr: extracted
  };
  // Case one totals 40000 + 60000 = 100000, exactly the cap, and extracts; case two totals 100001
  // and is refused from the declared sizes; the last keeps the default kZipMaxTotal cap but forges
  // every declared size to 1000, so b's 300000 bytes overrun its declaration while inflating.
  const Case cases[] = {
      {"exactly at the cap", {{"sub/a", 40000}, {"b", 60000}}, 100000, std::nullopt, nullptr},
      {"declared sizes over the cap",
       {{"sub/a", 40000}, {"b", 60001}},
       100000,
       std::nullopt,
       "would unpack to more than 100000 bytes"},
      {"one entry alone over the cap",
       {{"b", 5000000}},
       100000,
       std::nullopt,
       "would unpack to more than 100000 bytes"},
      {"an entry inflates past its declared size",
       {{"sub/a", 1000}, {"b", 300000}},
       kZipMaxTotal,
       1000,
       "b refused: it unpacks to more than it declares"},
  };
  // A fresh TempDir for each case, so no case sees another's output.
  for (const Case& c : cases) {
    testutil::TempDir work;
    const std::string zip = work.file("bomb.zip");
    {
      RawZip raw(zip);
      for (const Entry& e : c.entries) raw.add(e.name, std::string(e.size, 'z'));
      raw.close();
    }
    if (c.forged_size) forge_uncompressed_sizes(zip, *c.forged_size);
    // A file already at out/b must survive every refusal, showing that nothing was staged over it.
    work.write("out/b", "keep me");

    testutil::LogCapture log;
    int rc = uncompress_zip_to_file("", zip, work.file("out"), c.cap);
    if (c.refusal == nullptr) {
      EXPECT_EQ(rc, 0) << c.name << ": " << log.text();
      // The accepted case creates sub from the entry name sub/a and replaces out/b with its 60000
      // bytes.
      EXPECT_EQ(tree_of(work.file("out")), (std::set<std::string>{"b", "sub", "sub/a"})) << c.name;
      EXPECT_EQ(work.read("out/b").size(), 60000u) << c.name;
      continue;
    }
    EXPECT_EQ(rc, -1) << c.name;
    EXPECT_TRUE(log.contains(c.refusal)) << c.name << ": " << log.text();
    // After a refusal out holds only the original b: no sub directory and no staged or partial
    // file.
    EXPECT_EQ(tree_of(work.file("out")), std::set<std::string>{"b"}) << c.name;
    EXPECT_EQ(work.read("out/b"), "keep me") << c.name;
  }
}

// 4097 empty entries, one over the limit named in the expected message; the refusal comes before
// the target is created, so out must not exist.
TEST_F(ZipTest, ArchiveWithTooManyEntriesIsRefused) {
  const std::string zip = dir_.file("many.zip");
  {
    RawZip raw(zip);
    for (int i = 0; i < 4097; ++i) raw.add("e" + std::to_string(i), "");
    raw.close();
  }
  testutil::LogCapture log;
  EXPECT_EQ(uncompress_zip_to_file("", zip, dir_.file("out")), -1);
  EXPECT_TRUE(log.contains("4097 entries, at most 4096 are unpacked")) << log.text();
  EXPECT_FALSE(fs::exists(dir_.file("out")));  // refused before anything was made
}

// Feeds the extractor names that leave the target: parent segments, an absolute name, a bare "..",
// a symlink entry, and names routed through links already in the target. The run as a whole still
// returns 0; only good/file.txt and newdir may appear, nothing outside changes, and leaflink stays
// the link it was.
TEST_F(ZipTest, ExtractSkipsEntriesThatLeaveTheTarget) {
  fs::create_directory(dir_.file("outside"));
  dir_.write("outside/victim", "untouched");
  const std::string zip = dir_.file("evil.zip");
  {
    RawZip raw(zip);
    raw.add("../escaped", "x");
    raw.add("/abs_escaped", "x");
    raw.add("sub/../../escaped2", "x");
    raw.add("..", "x");
    // A Unix symlink entry pointing out of the target; no link and no file may be created for it.
    raw.add("link", "../outside/victim", S_IFLNK | 0777);
    raw.add("linkdir/file", "through a link");  // "linkdir" exists in the target as a link
    raw.add("leaflink", "through a link");      // "leaflink" exists in the target as a link
    raw.add_dir("newdir/");
    raw.add("good/file.txt", "good");
    raw.close();
  }
  const std::string out = dir_.file("target");
  fs::create_directory(out);
  // Links placed in the target before extracting, one to the outside directory and one to the
  // outside file.
  fs::create_directory_symlink(dir_.file("outside"), out + "/linkdir");
  fs::create_symlink(dir_.file("outside/victim"), out + "/leaflink");

  testutil::LogCapture log;
  EXPECT_EQ(uncompress_zip_to_file("", zip, out), 0) << log.text();

  EXPECT_EQ(dir_.read("target/good/file.txt"), "good");
  EXPECT_TRUE(fs::is_directory(out + "/newdir"));
  EXPECT_TRUE(log.contains("creating directory: newdir/\n"));
  EXPECT_FALSE(fs::exists(out + "/link") || fs::is_symlink(out + "/link"));
  EXPECT_FALSE(dir_.exists("escaped"));
  EXPECT_FALSE(dir_.exists("escaped2"));
  EXPECT_FALSE(dir_.exists("outside/file"));
  EXPECT_EQ(dir_.read("outside/victim"), "untouched");
  EXPECT_TRUE(fs::is_symlink(out + "/leaflink"));

  std::set<std::string> seen;
  // Scans the whole temp directory, outside included, for any name containing "escaped", to catch
  // an entry that landed somewhere unexpected.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) seen.insert(e.path().string());
  for (const std::string& p : seen) EXPECT_EQ(p.find("escaped"), std::string::npos) << p;
}

}  // namespace
}  // namespace base
