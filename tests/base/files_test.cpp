#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

TEST(FilesTest, FileExistOnlyForRegularFiles) {
  testutil::TempDir dir;
  dir.write("plain", "x");
  fs::create_directory(dir.file("sub"));
  EXPECT_EQ(file_exist(dir.file("plain")), 1);
  EXPECT_EQ(file_exist(dir.file("sub")), 0);
  EXPECT_EQ(file_exist(dir.file("missing")), 0);
  EXPECT_EQ(file_exist(""), 0);
}

TEST(FilesTest, CopyFile) {
  testutil::TempDir dir;
  const std::string content = byte_pattern() + "tail";
  dir.write("from", content);
  {
    testutil::LogCapture log;
    EXPECT_EQ(copy_file(dir.file("from"), dir.file("to")), 0);
    EXPECT_EQ(dir.read("to"), content);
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
  EXPECT_FALSE(dir.exists("to2"));
}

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

TEST(FilesTest, WriteFileAtomicReplacesWholeFileWithMode) {
  testutil::TempDir dir;
  dir.write("conf.ini", "old contents that are longer than the new ones");
  EXPECT_EQ(write_file_atomic(dir.file("conf.ini"), "[System]\nID=1\n", 0600), 0);
  EXPECT_EQ(dir.read("conf.ini"), "[System]\nID=1\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("conf.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(write_file_atomic(dir.file("new.json"), "{}"), 0);
  ASSERT_EQ(stat(dir.file("new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);

  testutil::LogCapture log;
  EXPECT_EQ(write_file_atomic(dir.file("none/x"), "x"), -1);
}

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
  EXPECT_EQ(st.st_mode & 0700, 0700u);

  dir.write("file", "x");
  testutil::LogCapture log;
  EXPECT_EQ(CreateDir(dir.file("file/sub")), -1);
  EXPECT_EQ(log.text(), "mkdir   error\n");
}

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
