#include "core/ini.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

const char* kSample =
    "; factory settings\n"
    "[System]\n"
    "CID = TWN001  ; community\n"
    "DEVTYPE=270_3_12345678_15\n"
    "\n"
    "[voip]\n"
    "FromPhoneVolume=\"  600 \"\n"
    "[Account]\r\n"
    "Name=admin\r\n";

TEST(IniText, ReadsKeysWithTheSmallLibraryRules) {
  struct Case {
    const char* section;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"System", "CID", "TWN001"},                 // trimmed, comment dropped
      {"system", "devtype", "270_3_12345678_15"},  // section and key without case
      {"Voip", "FromPhoneVolume", "  600 "},       // quotes keep blanks
      {"Account", "Name", "admin"},                // CRLF lines
      {"System", "Missing", std::nullopt},
      {"Nowhere", "CID", std::nullopt},
      {"Voip", "CID", std::nullopt},  // key of another section
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::ini_text_get(kSample, c.section, c.key), c.want) << c.section << "/" << c.key;
  }
}

TEST(IniText, PutReplacesAddsAndKeepsEveryOtherLine) {
  std::string replaced = core::ini_text_put(kSample, "System", "cid", "CHN002");
  EXPECT_EQ(core::ini_text_get(replaced, "System", "CID"), "CHN002");
  EXPECT_NE(replaced.find("; factory settings\n[System]\ncid=CHN002\nDEVTYPE="), std::string::npos) << replaced;
  EXPECT_NE(replaced.find("Name=admin\r\n"), std::string::npos);

  std::string added_key = core::ini_text_put(kSample, "System", "UID", "ABCD-123456-EFGHI");
  EXPECT_NE(added_key.find("DEVTYPE=270_3_12345678_15\nUID=ABCD-123456-EFGHI\n\n[voip]"), std::string::npos)
      << added_key;

  std::string added_section = core::ini_text_put(kSample, "Process", "Step", "4");
  EXPECT_EQ(added_section.substr(0, strlen(kSample)), kSample);
  EXPECT_EQ(added_section.substr(strlen(kSample)), "[Process]\nStep=4\n");

  EXPECT_EQ(core::ini_text_put("", "System", "ID", "1"), "[System]\nID=1\n");
}

TEST(IniText, ValuesComeBackAsWritten) {
  for (std::string value : {"plain", "has;semicolon", "has # hash", " lead and trail ", "", "a\"quote"}) {
    std::string text = core::ini_text_put("[S]\n", "S", "K", value);
    EXPECT_EQ(core::ini_text_get(text, "S", "K"), value) << text;
  }
}

TEST(IniFile, ReadCutsToSizeAndFallsBackToDefault) {
  testutil::TempDir dir;
  dir.write("a.ini", "[System]\nCID=ABCDEFGHIJKLMNOPQRSTUVWXYZ\n");
  std::string out;
  EXPECT_EQ(core::read_ini_string(dir.file("a.ini"), "System", "CID", "", out, 16), 1);
  EXPECT_EQ(out, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(core::read_ini_string(dir.file("a.ini"), "System", "None", "60", 4), "60");
  EXPECT_EQ(core::read_ini_string(dir.file("a.ini"), "System", "None", "12345", 4), "123");
  EXPECT_EQ(core::read_ini_string(dir.file("absent.ini"), "System", "CID", "dflt", 16), "dflt");
}

TEST(IniFile, EveryWriteKeepsThePreviousFileAsBackup) {
  testutil::TempDir dir;
  std::string file = dir.file("Mirevale.ini");
  dir.write("Mirevale.ini", "[System]\nCID=one\n");
  for (const char* value : {"two", "three", "four"}) {
    std::string before = dir.read("Mirevale.ini");
    EXPECT_EQ(core::write_ini_string(file, "System", "CID", value), 1);
    EXPECT_EQ(dir.read("Mirevale.ini.bak"), before);
    EXPECT_EQ(core::read_ini_string(file, "System", "CID", "", 16), value);
  }
}

TEST(IniFile, FirstWriteCreatesTheFile) {
  testutil::TempDir dir;
  EXPECT_EQ(core::write_ini_string(dir.file("new.ini"), "System", "DEVTYPE", "270_2_00000000_1"), 1);
  EXPECT_EQ(dir.read("new.ini"), "[System]\nDEVTYPE=270_2_00000000_1\n");
  EXPECT_FALSE(dir.exists("new.ini.bak"));
}

TEST(IniFile, PasswordsNeverReachTheLog) {
  testutil::TempDir dir;
  testutil::LogCapture log;
  core::write_ini_string(dir.file("a.ini"), "SipServer", "Password", "s3cret");
  core::write_ini_string(dir.file("a.ini"), "SipServer", "Account", "100");
  EXPECT_TRUE(log.contains("write_ini_string => SipServer , Password , [1]\n"));
  EXPECT_TRUE(log.contains("write_ini_string => SipServer , Account , 100[1]\n"));
  EXPECT_FALSE(log.contains("s3cret"));
  EXPECT_EQ(core::read_ini_string(dir.file("a.ini"), "SipServer", "Password", "", 32), "s3cret");
}

// A line break or NUL in a value would end its line and add keys or sections of the sender's choosing.
TEST(IniFile, ValuesThatAreNotOneLineAreRefused) {
  testutil::TempDir dir;
  const std::string file = dir.file("a.ini");
  ASSERT_EQ(core::write_ini_string(file, "System", "cmsip", "192.168.0.2"), 1);
  const std::string before = dir.read("a.ini");
  struct Case {
    const char* name;
    std::string section, key, value;
  } cases[] = {
      {"line feed", "System", "cmsip", "1.2.3.4\n[Web]\nAccountPassword=x"},
      {"carriage return", "System", "cmsip", "1.2.3.4\rUID=evil"},
      {"NUL", "System", "cmsip", std::string("1.2.3.4\0x", 9)},
      {"line feed in the key", "System", "cmsip\nUID", "x"},
      {"line feed in the section", "System]\n[Web", "cmsip", "x"},
  };
  for (const Case& c : cases) {
    testutil::LogCapture log;
    EXPECT_EQ(core::write_ini_string(file, c.section, c.key, c.value), 0) << c.name;
    EXPECT_TRUE(log.contains("write_ini_string => refused")) << c.name;
    EXPECT_EQ(dir.read("a.ini"), before) << c.name;
  }
}

}  // namespace
