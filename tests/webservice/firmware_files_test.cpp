// The firmware image trailer check and the firmware directory listing.
#include "webservice/firmware_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

// An image of n body bytes followed by a trailer with the magic and the body's CRC-32.
std::string image(size_t n) {
  // Body byte i is i * 7 + 3 cut to eight bits, so the image depends only on n.
  std::string body;
  for (size_t i = 0; i < n; ++i) body += static_cast<char>((i * 7 + 3) & 0xff);
  // The CRC covers the body alone, never the trailer.
  uint32_t crc = webservice::crc32_update(0, reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // The trailer is 32 bytes of 0x5a. Bytes 0 to 3 hold the CRC, low byte first, and the 15-byte
  // magic starts at byte 4.
  std::string trailer(32, '\x5a');
  for (int i = 0; i < 4; ++i) trailer[i] = static_cast<char>((crc >> (8 * i)) & 0xff);
  trailer.replace(4, 15, "NORVANTE_VINTOR");
  return body + trailer;
}

TEST(Firmware, Crc32IsTheStandardOne) {
  const std::string check = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for the digits 1 to 9, starting from 0.
  EXPECT_EQ(webservice::crc32_update(0, reinterpret_cast<const uint8_t*>(check.data()), check.size()), 0xCBF43926u);
}

TEST(Firmware, TrailerCheckOfImages) {
  testutil::TempDir dir;
  std::string good = image(200000);  // more than one 64 KiB read
  struct Case {
    const char* name;
    std::string bytes;
    int expected;
  };
  // A flipped body bit, a flipped low bit of the stored CRC, or a changed first magic byte must
  // each fail. A valid trailer over an empty body passes.
  std::string flipped_body = good;
  flipped_body[1000] ^= 0x10;
  std::string flipped_crc = good;
  flipped_crc[good.size() - 32] ^= 0x01;
  std::string bad_magic = good;
  bad_magic[good.size() - 32 + 4] = 'M';
  const Case cases[] = {
      {"good", good, 0},
      {"empty body", image(0), 0},
      {"one bit of the body", flipped_body, -1},
      {"one bit of the stored CRC", flipped_crc, -1},
      {"magic", bad_magic, -1},
      {"shorter than the trailer", good.substr(good.size() - 31), -1},
      {"empty", "", -1},
  };
  // Each case overwrites the same file before the check. 0 means the trailer matched; -1 covers
  // every failure, including a missing file.
  for (const Case& c : cases) {
    dir.write("fw.bin", c.bytes);
    EXPECT_EQ(webservice::check_crc32(dir.file("fw.bin")), c.expected) << c.name;
  }
  EXPECT_EQ(webservice::check_crc32(dir.file("missing.bin")), -1);
}

TEST(Firmware, ListingFormats) {
  std::vector<webservice::FileEntry> files = {{"b.bin", 10, "20/6/24 16:0"}, {"a.bin", 0, "20/6/24 9:5"}};
  // Entries come out sorted by name. Mode 0 gives JSON with the directory and each name, size and
  // time as strings; mode 1 gives only the names joined by commas.
  EXPECT_EQ(webservice::format_file_list("./fwupdate", files, 0),
            "{\"dirpath\":\"./fwupdate\",\"file\":[[\"a.bin\",\"0\",\"20/6/24 9:5\"],"
            "[\"b.bin\",\"10\",\"20/6/24 16:0\"]]}");
  EXPECT_EQ(webservice::format_file_list("./fwupdate", files, 1), "a.bin,b.bin");
}

TEST(Firmware, ListingOfADirectory) {
  testutil::TempDir dir;
  std::string fw = dir.file("fwupdate");
  std::string reply;
  ASSERT_EQ(webservice::getfwupdatefile(reply, fw, 0, ""), 0);  // made when missing
  EXPECT_EQ(reply, "{\"dirpath\":\"" + fw + "\",\"file\":[]}");
  dir.write("fwupdate/SARKELG_2.bin", "x");
  dir.write("fwupdate/SARKELG_1.bin", "xy");
  dir.write("fwupdate/other.bin", "x");
  mkdir(dir.file("fwupdate/SARKELG_dir").c_str(), 0755);
  reply.clear();
  // With a prefix, only files whose names start with it are listed, in name order. other.bin and
  // the SARKELG_dir directory are left out.
  ASSERT_EQ(webservice::getfwupdatefile(reply, fw, 1, "SARKELG"), 0);
  EXPECT_EQ(reply, "SARKELG_1.bin,SARKELG_2.bin");
}

}  // namespace
