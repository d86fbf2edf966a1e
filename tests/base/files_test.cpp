/*
 * Checks the small file helpers of base/files: existence, copy, rename and delete with their exact
 * log lines, whole-file reads and writes, atomic replacement with an optional backup, narrowing
 * permissions to the owner, capped reads, recursive directory creation and MD5 digests. Each test
 * works in its own testutil::TempDir and uses LogCapture where the log text is part of what is
 * checked. The atomic-write tests install a hook with set_before_rename_hook that runs between
 * writing the temporary and renaming it, and reset it to nullptr right after each call so no other
 * write runs with it.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "testutil.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// 40 runs of the bytes 0..255: 10240 bytes, ten full 1024-byte blocks.
std::string byte_pattern() {
  std::string s;
  for (int run = 0; run < 40; ++run) {
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  }
  return s;
}

// file_exist returns 1 only for a regular file; a directory, a missing path and the empty string
// all give 0.
TEST(FilesTest, FileExistOnlyForRegularFiles) {
  testutil::TempDir dir;
  dir.write("plain", "x");
  fs::create_directory(dir.file("sub"));
  EXPECT_EQ(file_exist(dir.file("plain")), 1);
  EXPECT_EQ(file_exist(dir.file("sub")), 0);
  EXPECT_EQ(file_exist(dir.file("missing")), 0);
  EXPECT_EQ(file_exist(""), 0);
}

// The source is ten full blocks plus a 4-byte tail, so a copy that drops a last partial block
// shows up; a failure at either end reports the path that could not be opened.
TEST(FilesTest, CopyFile) {
  testutil::TempDir dir;
  const std::string content = byte_pattern() + "tail";
  dir.write("from", content);
  {
    testutil::LogCapture log;
    EXPECT_EQ(copy_file(dir.file("from"), dir.file("to")), 0);
    EXPECT_EQ(dir.read("to"), content);
    // The success line starts with a newline.
    EXPECT_EQ(log.text(), "\nContents copied to " + dir.file("to") + "\n");
  }
  struct Case {
    std::string from, to, reported;
  };
  const Case failures[] = {
      {dir.file("missing"), dir.file("to2"), dir.file("missing")},
      {dir.file("from"), dir.file("no/such/dir/to"), dir.file("no/such/dir/to")},
  };
  for (const Case& c : failures) {
    testutil::LogCapture log;
    EXPECT_EQ(copy_file(c.from, c.to), -1);
    EXPECT_EQ(log.text(), "Cannot open file " + c.reported + " \n");
  }
  // A missing source must not leave an empty target behind.
  EXPECT_FALSE(dir.exists("to2"));
}

// The steps depend on each other: b exists only after the first rename, and the second rename and
// second delete fail because their source is already gone.
TEST(FilesTest, DeleteAndRename) {
  testutil::TempDir dir;
  dir.write("a", "A");
  {
    testutil::LogCapture log;
    EXPECT_EQ(rename_file(dir.file("a"), dir.file("b")), 0);
    EXPECT_EQ(log.text(), dir.file("a") + " to " + dir.file("b") + " File renamed successfully\n");
    EXPECT_EQ(dir.read("b"), "A");
    EXPECT_FALSE(dir.exists("a"));
  }
  {
    testutil::LogCapture log;
    EXPECT_EQ(rename_file(dir.file("a"), dir.file("c")), -1);
    EXPECT_EQ(log.text(), "Error: " + dir.file("a") + " to " + dir.file("c") + " unable to rename the file\n");
  }
  {
    testutil::LogCapture log;
    EXPECT_EQ(delete_file(dir.file("b")), 0);
    EXPECT_EQ(log.text(), dir.file("b") + " Deleted successfully\n");
    EXPECT_FALSE(dir.exists("b"));
  }
  {
    testutil::LogCapture log;
    EXPECT_EQ(delete_file(dir.file("b")), -1);
    EXPECT_EQ(log.text(), dir.file("b") + " Unable to delete the file\n");
  }
}

TEST(FilesTest, WriteAndReadWholeFiles) {
  testutil::TempDir dir;
  // Holds a NUL, CR LF and a 0xff byte; the length is passed explicitly so the NUL is kept, and
  // the read must return the bytes unchanged.
  const std::string binary("a\0b\r\n\xff", 6);
  EXPECT_EQ(write_file(dir.file("bin"), binary.data(), binary.size()), 0);
  EXPECT_EQ(read_file(dir.file("bin")), binary);
  EXPECT_EQ(write_file(dir.file("bin"), "", 0), 0);  // truncates
  EXPECT_EQ(read_file(dir.file("bin")), "");

  testutil::LogCapture log;
  EXPECT_EQ(write_file(dir.file("none/bin"), "x", 1), -1);
  EXPECT_EQ(log.text(), "Cannot open file " + dir.file("none/bin") + " \n");
  EXPECT_EQ(read_file(dir.file("none/bin")), std::nullopt);
  EXPECT_EQ(read_file(dir.path()), std::nullopt);  // a directory is not a file
}

// Shorter new contents over a longer file must leave no old tail, and the mode argument sets the
// mode of both a replaced and a new file.
TEST(FilesTest, WriteFileAtomicReplacesWholeFileWithMode) {
  testutil::TempDir dir;
  dir.write("conf.ini", "old contents that are longer than the new ones");
  EXPECT_EQ(write_file_atomic(dir.file("conf.ini"), "[System]\nID=1\n", 0600), 0);
  EXPECT_EQ(dir.read("conf.ini"), "[System]\nID=1\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("conf.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(write_file_atomic(dir.file("new.json"), "{}", 0644), 0);
  ASSERT_EQ(stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No temporary file is left behind.
  int entries = 0;
  // Counts the entries: only conf.ini and new.json may remain.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);

  testutil::LogCapture log;
  // A missing parent directory makes it return -1.
  EXPECT_EQ(write_file_atomic(dir.file("none/x"), "x"), -1);
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 01000;  // no file: no mode matches
  // Only the permission bits are compared; the file type bits are masked off.
  return st.st_mode & 0777;
}

// Every name in dir; a writer must leave no temporary behind.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so the comparison does not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each writer must create a new file at 0600 and, over an existing 0666 file, leave 0600 after
// replacing the contents; copy_file gets a 0644 source, so its target must not take the source's
// mode.
TEST(FilesTest, WrittenFilesAreOwnerOnlyNewOrNarrowed) {
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> write;
  };
  const Case cases[] = {
      {"write_file", [](const std::string& p) { return write_file(p, "data", 4); }},
      {"write_file_atomic", [](const std::string& p) { return write_file_atomic(p, "data"); }},
      {"replace_file_keeping_backup",
       [](const std::string& p) { return replace_file_keeping_backup(p, "data", p + ".bak"); }},
      {"copy_file",
       [](const std::string& p) {
         write_file_atomic(p + ".src", "data", 0644);
         return copy_file(p + ".src", p);
       }},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    ASSERT_EQ(c.write(dir.file("new")), 0) << c.name;
    EXPECT_EQ(mode_of(dir.file("new")), 0600u) << c.name;

    dir.write("wide", "old");
    ASSERT_EQ(chmod(dir.file("wide").c_str(), 0666), 0);
    ASSERT_EQ(c.write(dir.file("wide")), 0) << c.name;
    EXPECT_EQ(dir.read("wide"), "data") << c.name;
    EXPECT_EQ(mode_of(dir.file("wide")), 0600u) << c.name;
  }
}

// Group and other bits are cleared and the owner's are kept: 0755 becomes 0700 and 0400 stays
// 0400; a missing file returns false.
TEST(FilesTest, NarrowToOwnerTakesOffGroupAndOthers) {
  testutil::TempDir dir;
  const struct {
    unsigned before, after;
  } cases[] = {{0666, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0400, 0400}, {0755, 0700}};
  for (const auto& c : cases) {
    dir.write("f", "x");
    ASSERT_EQ(chmod(dir.file("f").c_str(), c.before), 0);
    EXPECT_TRUE(narrow_to_owner(dir.file("f"))) << std::oct << c.before;
    EXPECT_EQ(mode_of(dir.file("f")), c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(narrow_to_owner(dir.file("missing")));
}

// A stop between the written temporary and the rename, or a temporary that does not read back as written,
// leaves the old file (and its backup) as they were and no temporary behind.
TEST(FilesTest, AtomicWritersKeepTheOldFileWhenStoppedBeforeTheRename) {
  struct Case {
    const char* name;
    BeforeRenameHook hook;
    bool replaced;
  };
  // The hook gets the temporary's path first; returning false stands for a stop before the rename,
  // while the last two cases alter the temporary and still return true, so only a comparison with
  // what was written can catch them.
  const Case cases[] = {
      {"no hook", nullptr, true},
      {"hook lets it through", [](const std::string&, const std::string&) { return true; }, true},
      {"power cut before the rename", [](const std::string&, const std::string&) { return false; }, false},
      {"copy cut short", [](const std::string& temp, const std::string&) { return truncate(temp.c_str(), 3) == 0; },
       false},
      {"copy changed",
       [](const std::string& temp, const std::string&) {
         // Opening with in as well as out keeps the file's length, overwriting its first three
         // bytes in place.
         std::ofstream(temp, std::ios::binary | std::ios::in) << "NEW";  // same size, other bytes
         return true;
       },
       false},
  };
  for (const Case& c : cases) {
    // Runs each case with and without a backup; after every run exactly the two original names
    // must remain.
    for (bool keep_backup : {false, true}) {
      testutil::TempDir dir;
      dir.write("list.json", "old");
      dir.write("list.json.bak", "older");
      set_before_rename_hook(c.hook);
      int r = keep_backup
                  ? replace_file_keeping_backup(dir.file("list.json"), "new-contents!", dir.file("list.json.bak"))
                  : write_file_atomic(dir.file("list.json"), "new-contents!");
      set_before_rename_hook(nullptr);
      EXPECT_EQ(r, c.replaced ? 0 : -1) << c.name;
      EXPECT_EQ(dir.read("list.json"), c.replaced ? "new-contents!" : "old") << c.name;
      // The backup holds the old contents only when a backup was asked for and the replacement
      // happened; otherwise it stays "older".
      const char* backup = keep_backup && c.replaced ? "old" : "older";
      EXPECT_EQ(dir.read("list.json.bak"), backup) << c.name << keep_backup;
      EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"list.json", "list.json.bak"})) << c.name;
    }
  }
}

// The backup name is a symlink to victim: the old contents must land in a real file at that name
// in place of the link, victim stays unchanged, and the 0644 mode argument applies to the new
// file.
TEST(FilesTest, ReplaceKeepingBackupNeverFollowsALinkAtTheBackupName) {
  testutil::TempDir dir;
  dir.write("victim", "untouched");
  dir.write("interfaces", "old");
  fs::create_symlink(dir.file("victim"), dir.file("interfaces.bak"));
  ASSERT_EQ(replace_file_keeping_backup(dir.file("interfaces"), "new", dir.file("interfaces.bak"), 0644), 0);
  EXPECT_EQ(dir.read("interfaces"), "new");
  EXPECT_EQ(mode_of(dir.file("interfaces")), 0644u);
  EXPECT_FALSE(fs::is_symlink(dir.file("interfaces.bak")));
  EXPECT_EQ(dir.read("interfaces.bak"), "old");
  EXPECT_EQ(dir.read("victim"), "untouched");

  // No file yet: it is made, and there is nothing to keep.
  ASSERT_EQ(replace_file_keeping_backup(dir.file("fresh"), "first", dir.file("fresh.bak")), 0);
  EXPECT_EQ(dir.read("fresh"), "first");
  EXPECT_FALSE(dir.exists("fresh.bak"));
}

// A cap at or above the size succeeds; one byte under, or 0, gives too_large; a missing path or a
// directory is unreadable, and text is empty in every case that is not ok.
TEST(FilesTest, ReadFileCappedRefusesLargerFiles) {
  testutil::TempDir dir;
  const std::string big = byte_pattern();  // 10240 bytes, over two reads
  dir.write("big", big);
  using S = CappedRead::Status;
  const struct {
    std::string path;
    size_t cap;
    S status;
  } cases[] = {
      {dir.file("big"), big.size(), S::ok},
      {dir.file("big"), big.size() + 1, S::ok},
      {dir.file("big"), big.size() - 1, S::too_large},
      {dir.file("big"), 0, S::too_large},
      {dir.file("missing"), 100, S::unreadable},
      {dir.path(), 100, S::unreadable},
  };
  for (const auto& c : cases) {
    CappedRead r = read_file_capped(c.path, c.cap);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.cap;
    EXPECT_EQ(r.text, c.status == S::ok ? big : "") << c.cap;
  }
}

// Each path, including one with a trailing slash and one with a double slash, is created with
// every missing parent, and a second call on the existing directory also returns 0.
TEST(FilesTest, CreateDirMakesEveryLevel) {
  testutil::TempDir dir;
  const std::string cases[] = {"a", "b/c/d", "e/f/", "b/c/d/g", "h//i"};
  for (const std::string& rel : cases) {
    EXPECT_EQ(CreateDir(dir.file(rel)), 0) << rel;
    EXPECT_TRUE(fs::is_directory(dir.file(rel))) << rel;
    EXPECT_EQ(CreateDir(dir.file(rel)), 0) << rel << " (again)";
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file("b/c").c_str(), &st), 0);
  // Only the owner's rwx bits are required of an intermediate level.
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  dir.write("file", "x");
  testutil::LogCapture log;
  // A regular file standing where a parent should be makes it fail with -1 and the log line shown.
  EXPECT_EQ(CreateDir(dir.file("file/sub")), -1);
  EXPECT_EQ(log.text(), "mkdir   error\n");
}

// The file digest and the in-memory digest must both equal the expected lowercase hex string, and
// the in-memory one also logs it; a missing path or a directory gives nullopt.
TEST(FilesTest, Md5OfFileMatchesKnownDigests) {
  testutil::TempDir dir;
  struct Case {
    std::string content, md5;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
      {byte_pattern(), "c3cd26e07e555c0116db237fbc06d99c"},
  };
  for (const Case& c : cases) {
    dir.write("f", c.content);
    EXPECT_EQ(md5_of_file(dir.file("f")), c.md5);
    testutil::LogCapture log;
    EXPECT_EQ(calculate_mem_md5(c.content.data(), c.content.size()), c.md5);
    EXPECT_EQ(log.text(), "memory MD5 : " + c.md5 + "\n");
  }
  EXPECT_EQ(md5_of_file(dir.file("missing")), std::nullopt);
  EXPECT_EQ(md5_of_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace base
