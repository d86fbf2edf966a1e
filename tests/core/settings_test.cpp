#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/ini.h"
#include "testutil.h"

namespace {

const crypto::AesKey kAes{"1234567890123456", "6543210987654321"};

struct Loaded {
  testutil::TempDir dir;
  core::Settings settings;
  void init() { core::ini_init(settings, dir.path(), kAes); }
};

TEST(IniInit, OnlyDefaultIniIsCopiedAndKept) {
  Loaded l;
  l.dir.write("default.ini", "[System]\nCID=TWN001\nDEVTYPE=270_2_00000001_2\n");
  testutil::LogCapture log;
  l.init();
  EXPECT_TRUE(l.dir.exists("default.ini"));
  EXPECT_FALSE(l.dir.exists("default.bak"));
  EXPECT_EQ(l.dir.read("Mirevale.ini"), l.dir.read("default.ini"));
  EXPECT_EQ(l.settings.get(&core::SettingsData::CID), "TWN001");
  EXPECT_TRUE(log.contains("Init ini file : " + l.dir.file("Mirevale.ini") + "\n"));
}

TEST(IniInit, OnlyTheBackupRestoresTheLiveFileAndStays) {
  Loaded l;
  l.dir.write("Mirevale.ini.bak", "[System]\nCID=FROMBAK\n");
  l.dir.write("default.ini", "[System]\nCID=FACTORY\n");
  testutil::LogCapture log;
  l.init();
  EXPECT_TRUE(l.dir.exists("Mirevale.ini.bak"));
  EXPECT_FALSE(l.dir.exists("Mirevale.ini.bak1"));
  EXPECT_EQ(l.settings.get(&core::SettingsData::CID), "FROMBAK");
  EXPECT_TRUE(log.contains("Restore ini file from " + l.dir.file("Mirevale.ini.bak") + " to " +
                           l.dir.file("Mirevale.ini") + "\n"));
}

TEST(IniInit, NoFileAtAllGivesDefaultsAndTheFirstWriteCreatesIt) {
  Loaded l;
  l.init();
  core::SettingsData d = l.settings.snapshot();
  EXPECT_EQ(d.SerialNo, "0000000000000");
  EXPECT_EQ(d.PreviewPicture, "1");
  EXPECT_EQ(d.CmsFunc, "1");
  EXPECT_EQ(d.DBBackupTM, 60);
  EXPECT_EQ(d.ProcessStep, 0);
  EXPECT_EQ(d.SystemRoot, "/");
  EXPECT_EQ(d.RebootAction, "reboot");
  // The empty DEVTYPE is written back, which creates the file.
  EXPECT_EQ(core::read_ini_string(l.dir.file("Mirevale.ini"), "System", "DEVTYPE", "", 32), "270_2_00000000_1");
}

TEST(IniInit, DevtypeDerivations) {
  struct Case {
    const char* devtype;
    const char* id;
    int sub_id;
    int model;
  } cases[] = {
      {"", "00000000", 1, 2},
      {"270_3_12345678_15", "12345678", 15, 3},
      {"270_2_00000012_1", "00000012", 1, 2},
  };
  for (const auto& c : cases) {
    Loaded l;
    l.dir.write("Mirevale.ini", std::string("[System]\nDEVTYPE=") + c.devtype + "\n");
    l.init();
    core::SettingsData d = l.settings.snapshot();
    EXPECT_EQ(d.ID, c.id) << c.devtype;
    EXPECT_EQ(d.SubID, c.sub_id) << c.devtype;
    EXPECT_EQ(d.ModelSubID, c.model) << c.devtype;
    if (c.devtype[0] == '\0') {
      EXPECT_EQ(d.DEVTYPE, "270_2_00000000_1");
    }
  }
}

TEST(IniInit, ShortDevtypeDoesNotCrash) {
  Loaded l;
  l.dir.write("Mirevale.ini", "[System]\nDEVTYPE=27\n");
  l.init();
  EXPECT_EQ(l.settings.get(&core::SettingsData::ID), "");
}

TEST(IniInit, NumbersAndTheirDefaults) {
  struct Case {
    const char* ini;
    int port;
    int from_phone;
    int pvp_from_phone;
    int step;
    int backup_tm;
  } cases[] = {
      {"", 5060, 0, 512, 0, 60},
      {"[SipServer]\nPort=5080\n[Voip]\nFromPhoneVolume=1024\npvpFromPhoneVolume=0\n[Process]\nStep=4\n", 5080, 1024, 0,
       4, 60},
      {"[SipServer]\nPort=\n[Voip]\nFromPhoneVolume=\n[System]\nDBBackupTM=5\n", 5060, 0, 512, 0, 5},
      {"[Voip]\nFromPhoneVolume=1234567\n[System]\nDBBackupTM=12345\n", 5060, 12345, 512, 0, 123},
  };
  for (const auto& c : cases) {
    Loaded l;
    l.dir.write("Mirevale.ini", c.ini);
    l.init();
    core::SettingsData d = l.settings.snapshot();
    EXPECT_EQ(d.Port, c.port) << c.ini;
    EXPECT_EQ(d.FromPhoneVolume, c.from_phone) << c.ini;
    EXPECT_EQ(d.pvpFromPhoneVolume, c.pvp_from_phone) << c.ini;
    EXPECT_EQ(d.ProcessStep, c.step) << c.ini;
    EXPECT_EQ(d.DBBackupTM, c.backup_tm) << c.ini;
  }
}

TEST(IniInit, UploadLimitsAndTheirDefaults) {
  struct Case {
    const char* ini;
    int upload_kb;
    int firmware_kb;
  } cases[] = {
      {"", 8192, 65536},
      {"[Web]\nUploadMaxKB=512\nFirmwareMaxKB=1024\n", 512, 1024},
      {"[Web]\nUploadMaxKB=0\nFirmwareMaxKB=-5\n", 8192, 65536},  // never a limit of nothing
      {"[Web]\nUploadMaxKB=lots\n", 8192, 65536},
  };
  for (const auto& c : cases) {
    Loaded l;
    l.dir.write("Mirevale.ini", c.ini);
    l.init();
    core::SettingsData d = l.settings.snapshot();
    EXPECT_EQ(d.UploadMaxKB, c.upload_kb) << c.ini;
    EXPECT_EQ(d.FirmwareMaxKB, c.firmware_kb) << c.ini;
  }
}

TEST(IniInit, SerialNumberOnlyWithSerialKey) {
  for (const auto& [key, want] : {std::pair{"1", "27002123456"}, std::pair{"0", "0000000000000"}}) {
    Loaded l;
    l.dir.write("Mirevale.ini", std::string("[System]\nSerial_Key=") + key + "\nSerial_No=27002123456\n");
    l.init();
    EXPECT_EQ(l.settings.get(&core::SettingsData::SerialNo), want);
  }
}

TEST(IniInit, EncryptedUidIsBase64OfTheAesFrame) {
  Loaded l;
  l.dir.write("Mirevale.ini", "[System]\nUID=ABCD-123456-EFGHI\n");
  l.init();
  crypto::Bytes frame;
  ASSERT_EQ(crypto::aes_encrypt(reinterpret_cast<const uint8_t*>("ABCD-123456-EFGHI"), 17, frame, kAes), 0);
  EXPECT_EQ(frame.size(), 32u);
  EXPECT_EQ(l.settings.get(&core::SettingsData::UID_aes), crypto::Base64Encode(frame.data(), frame.size()));

  Loaded no_key;
  no_key.dir.write("Mirevale.ini", "[System]\nUID=ABCD-123456-EFGHI\n");
  core::ini_init(no_key.settings, no_key.dir.path(), crypto::AesKey{});
  EXPECT_EQ(no_key.settings.get(&core::SettingsData::UID_aes), "");
}

TEST(CheckVersion, StampsOnceAndLeavesACurrentFileAlone) {
  Loaded l;
  l.dir.write("Mirevale.ini", "[System]\nDEVTYPE=270_2_00000000_1\n");
  l.init();
  EXPECT_EQ(core::check_version(l.settings), 1);
  EXPECT_EQ(core::read_ini_string(l.dir.file("Mirevale.ini"), "Mirevale_CFG", "version", "", 16), "1.0.05");
  EXPECT_EQ(core::read_ini_string(l.dir.file("Mirevale.ini"), "Mirevale_CFG", "time", "", 32), "20200624_160024");

  std::string stamped = l.dir.read("Mirevale.ini");
  l.dir.write("Mirevale.ini.bak", "untouched");
  EXPECT_EQ(core::check_version(l.settings), 0);
  EXPECT_EQ(l.dir.read("Mirevale.ini"), stamped);
  EXPECT_EQ(l.dir.read("Mirevale.ini.bak"), "untouched");
}

TEST(Settings, TextIsCutToItsWidthAndUpdateWritesTheKey) {
  Loaded l;
  l.init();
  l.settings.set(&core::SettingsData::CID, "0123456789ABCDEFGHIJ");
  EXPECT_EQ(l.settings.get(&core::SettingsData::CID), "0123456789ABCDE");
  EXPECT_EQ(l.settings.update(&core::SettingsData::cmsip, "192.168.1.20"), 1);
  EXPECT_EQ(core::read_ini_string(l.dir.file("Mirevale.ini"), "System", "cmsip", "", 16), "192.168.1.20");
  EXPECT_EQ(l.settings.update(&core::SettingsData::IP, "10.0.0.1"), 0);  // run-time field: no key
  EXPECT_EQ(l.settings.get(&core::SettingsData::IP), "10.0.0.1");

  // A value that is not one line changes neither the record nor the file.
  const std::string file_before = l.dir.read("Mirevale.ini");
  EXPECT_EQ(l.settings.update(&core::SettingsData::cmsip, "10.0.0.9\n[Web]"), 0);
  EXPECT_EQ(l.settings.get(&core::SettingsData::cmsip), "192.168.1.20");
  EXPECT_EQ(l.dir.read("Mirevale.ini"), file_before);
}

}  // namespace
