// The lists on disk: saving call and device lists, the master role, a manager's cameras, the manager IP
// from the IP table, the household naming rule and the registered-households check.
#include "data/list_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/files.h"
#include "db_fixture.h"

namespace {

using datatest::count_rows;

// Each test starts from an open database; SetUp asserts that open returns 0, so a failed open
// stops the test before any list is saved.
class ListFilesTest : public datatest::DbTest {
 protected:
  void SetUp() override { ASSERT_EQ(db.open(), 0); }
  // Sets the gateway identity in one modify call. CID is always C1, so any call list the gateway
  // loads lands under community C1, which is the community the call list test counts.
  void be(const char* id, int32_t subid, int32_t model_subid) {
    settings.modify([&](core::SettingsData& s) {
      s.ID = id;
      s.SubID = subid;
      s.ModelSubID = model_subid;
      s.CID = "C1";
    });
  }
  // The stored DEVMD5 and CALLMD5 are compared with this digest of the whole wrapped document,
  // such as {"devicelist":[...]}, and not with the bare list.
  std::string md5_of(const std::string& text) { return base::calculate_mem_md5(text.data(), text.size()); }
};

// Two device entries. The second names gateway 00000000-1 itself, and with this list the eligible
// case still becomes master, so that entry does not count as another master.
const char* kDevices = R"(["a;b;00000101-1;x;220;1","a;b;00000000-1;x;270;3"])";

// The first save returns 1, writes the wrapped document and stores its MD5. An identical save
// returns 0 and makes no backup. A changed list returns 1 again.
TEST_F(ListFilesTest, SameDeviceListIsWrittenOnce) {
  be("00000000", 1, 3);
  testutil::LogCapture log;
  EXPECT_EQ(data::saveDeviceList(db, dir.path(), kDevices), 1);
  const std::string doc = std::string("{\"devicelist\":") + kDevices + "}";
  EXPECT_EQ(dir.read("devicelist.json"), doc);
  EXPECT_EQ(settings.get(&core::SettingsData::DEVMD5), md5_of(doc));
  EXPECT_TRUE(log.contains(dir.file("devicelist.json") + " write success\n"));

  EXPECT_EQ(data::saveDeviceList(db, dir.path(), kDevices), 0);
  EXPECT_TRUE(log.contains("devicelist.json MD5 Same\n"));
  // The unchanged save replaced nothing, so no backup exists yet.
  EXPECT_FALSE(dir.exists("devicelist.bak"));

  // A new list: the previous one is kept as devicelist.bak.
  EXPECT_EQ(data::saveDeviceList(db, dir.path(), "[]"), 1);
  EXPECT_EQ(dir.read("devicelist.json"), "{\"devicelist\":[]}");
  EXPECT_EQ(dir.read("devicelist.bak"), doc);
  // The backup name replaces the .json extension; it is not appended to the full name.
  EXPECT_FALSE(dir.exists("devicelist.json.bak"));
  // The new digest reaches the ini file on disk, not only the settings held in memory.
  EXPECT_NE(dir.read("Mirevale.ini").find(md5_of("{\"devicelist\":[]}")), std::string::npos);
}

// Returns the permission bits of a file. On a stat failure it returns 01000, which lies outside
// 0777, so a missing file can never match 0600.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// A power cut between writing a new list and renaming it into place leaves the old list, its backup and
// its stored MD5; the next save goes through. Lists and their backups are owner-only.
TEST_F(ListFilesTest, ListStoppedBeforeItsRenameKeepsTheOldListAndItsMd5) {
  // Each list type comes with its MD5 field and its save call, so both savers go through identical
  // steps.
  struct Case {
    const char* name;
    core::TextField md5;
    std::function<int(const std::string& list)> save;
  };
  const Case cases[] = {
      {"calllist", &core::SettingsData::CALLMD5,
       [&](const std::string& list) { return data::saveCallList(db, dir.path(), list, 1); }},
      {"devicelist", &core::SettingsData::DEVMD5,
       [&](const std::string& list) { return data::saveDeviceList(db, dir.path(), list); }},
  };
  be("12345678", 1, 2);  // neither loads the database nor becomes master
  for (const Case& c : cases) {
    const std::string live = std::string(c.name) + ".json";
    const std::string bak = std::string(c.name) + ".bak";
    const std::string old_doc = "{\"" + std::string(c.name) + "\":[\"old\"]}";
    const std::string new_doc = "{\"" + std::string(c.name) + "\":[\"new\"]}";
    // The live file starts as "{}" with mode 0644. The first save moves it to the .bak file, so
    // "{}" is what the backup holds until the failed save is retried.
    dir.write(live, "{}");
    ASSERT_EQ(chmod(dir.file(live).c_str(), 0644), 0);
    ASSERT_EQ(c.save(R"(["old"])"), 1) << c.name;

    // The hook lets every rename through except the one onto the live list. This stops the save at
    // the same point a power cut would.
    base::set_before_rename_hook(
        [&](const std::string&, const std::string& target) { return target != dir.file(live); });
    EXPECT_EQ(c.save(R"(["new"])"), -1) << c.name;
    // Clearing the hook lets the retry and later cases rename normally.
    base::set_before_rename_hook(nullptr);
    EXPECT_EQ(dir.read(live), old_doc) << c.name;
    // The failed save did not rotate the backup, so the old list and its backup are both intact.
    EXPECT_EQ(dir.read(bak), "{}") << c.name;
    EXPECT_EQ(settings.get(c.md5), md5_of(old_doc)) << c.name;
    EXPECT_NE(dir.read("Mirevale.ini").find(md5_of(old_doc)), std::string::npos) << c.name;
    EXPECT_EQ(dir.read("Mirevale.ini").find(md5_of(new_doc)), std::string::npos) << c.name;

    // The retry goes through because the stored MD5 is still the old one, so the new list is not
    // seen as unchanged.
    ASSERT_EQ(c.save(R"(["new"])"), 1) << c.name;
    EXPECT_EQ(dir.read(live), new_doc) << c.name;
    EXPECT_EQ(dir.read(bak), old_doc) << c.name;
    EXPECT_EQ(settings.get(c.md5), md5_of(new_doc)) << c.name;
    // The final modes are 0600 even though the starting file was 0644.
    EXPECT_EQ(mode_of(dir.file(live)), 0600u) << c.name;
    EXPECT_EQ(mode_of(dir.file(bak)), 0600u) << c.name;
    // No file named with the live name plus a dot is left over from the interrupted attempt.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      EXPECT_EQ(e.path().filename().string().find(live + "."), std::string::npos) << "left behind: " << e.path();
    }
  }
}

// before is written into db.masterflg first, so each case shows whether the check sets, clears or
// keeps the flag. A non-eligible gateway is cleared even from 1. An unreadable list returns -1 and
// leaves the flag as it was (1 stays 1).
TEST_F(ListFilesTest, MasterRoleFromTheDeviceList) {
  struct Case {
    const char* name;
    const char* id;
    int32_t subid;
    int32_t model_subid;
    const char* list;  // nullptr: no file
    uint8_t before;
    uint8_t after;
    int result;
  } cases[] = {
      {"eligible, no other master", "00000000", 1, 3, kDevices, 0, 1, 0},
      {"model sub ID 4 is eligible too", "00000000", 1, 4, "[]", 0, 1, 0},
      {"another master (stays 0)", "00000000", 1, 3, R"(["a;b;00000000-1;x;220;1"])", 0, 0, 0},
      {"another master (stays 1)", "00000000", 1, 3, R"(["a;b;00000000-1;x;220;1"])", 1, 1, 0},
      {"not the community's gateway", "12345678", 1, 3, "[]", 1, 0, 0},
      {"not a manager model", "00000000", 1, 2, "[]", 1, 0, 0},
      {"file missing", "00000000", 1, 3, nullptr, 0, 0, -1},
      {"file not a device list", "00000000", 1, 3, "{", 1, 1, -1},
  };
  for (const auto& c : cases) {
    be(c.id, c.subid, c.model_subid);
    // Removing the file first keeps a missing-file case from seeing the previous case's list.
    std::filesystem::remove(dir.file("devicelist.json"));
    if (c.list) dir.write("devicelist.json", std::string("{\"devicelist\":") + c.list + "}");
    db.masterflg = c.before;
    EXPECT_EQ(data::checkCommunityMaster(db, dir.file("devicelist.json")), c.result) << c.name;
    EXPECT_EQ(db.masterflg, c.after) << c.name;
  }
}

// Every gateway writes the call list to disk, but only ID 00000000 loads it into system_user.
TEST_F(ListFilesTest, CallListIsLoadedOnlyByTheCommunityGateway) {
  const char* list = R"(["00010101;1;;;Smith;;;1234","00010102;1;;;Jones;;;5678"])";
  be("12345678", 1, 3);
  EXPECT_EQ(data::saveCallList(db, dir.path(), list, 1), 1);
  EXPECT_EQ(dir.read("calllist.json"), std::string("{\"calllist\":") + list + "}");
  EXPECT_EQ(count_rows(file()), 0);

  be("00000000", 1, 3);
  // Clearing CALLMD5 stops the second save of the same text from being skipped as unchanged, which
  // would return 0 and load nothing.
  settings.set(&core::SettingsData::CALLMD5, "");
  testutil::LogCapture log;
  EXPECT_EQ(data::saveCallList(db, dir.path(), list, 1), 1);
  // Two entries give two rows for C1 and SubID 1. A last argument of 1 goes with the batch insert
  // log, and 0 further down goes with the batch update log.
  EXPECT_EQ(count_rows(file(), "CID = 'C1' AND SubID = 1"), 2);
  EXPECT_TRUE(log.contains("db process message : {\"message\":\"successfully batch insert\""));
  EXPECT_TRUE(log.contains("CallList DB process Time : "));

  // The same list again is neither written nor loaded; a changed one goes through the batch update.
  datatest::exec_sql(file(), "INSERT INTO system_user (CID, ID, SubID) VALUES ('C1', '00010101', 2);");
  // The identical list returns 0 and the row count stays at 3, so nothing was loaded again.
  EXPECT_EQ(data::saveCallList(db, dir.path(), list, 0), 0);
  EXPECT_EQ(count_rows(file()), 3);
  EXPECT_EQ(data::saveCallList(db, dir.path(), R"(["00010101;1;;;Smith;;;1234"])", 0), 1);
  EXPECT_TRUE(log.contains("db process message : {\"message\":\"successfully batch update\""));
  // The list now holds only 00010101, yet the count stays at 3: the update path leaves rows of
  // households missing from the list in place.
  EXPECT_EQ(count_rows(file()), 3);  // absent households stay with the update
}

TEST(ManagerCameras, FifthPieceOfTheSecondToFourthParts) {
  struct Case {
    std::vector<std::string> entries;
    std::array<std::optional<std::string>, 3> want;
  } cases[] = {
      {{"a;b;00000000-1;x;270;3;w;head^1#2#3#4#10.0.0.1^1#2#3#4#10.0.0.2^1#2#3#4#10.0.0.3"},
       {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
      {{"a;b;00000000-1;x;270;3;w;head^1#2#3#4#10.0.0.1^1#2#3"}, {"10.0.0.1", std::nullopt, std::nullopt}},
      {{"a;b;00000000-1;x;270;3;w"}, {}},                                                   // no 8th field
      {{"a;b;00000000-2;x;270;3;w;h^1#2#3#4#10.0.0.1"}, {}},                                // another gateway
      {{"a;b;00000000-1;x;270;2;w;h^1#2#3#4#10.0.0.1"}, {}},                                // not a manager
      {{"a;b;00000000-1;x;270;3;w;h", "a;b;00000000-1;x;270;3;w;h^1#2#3#4#10.0.0.9"}, {}},  // the first one counts
  };
  for (const auto& c : cases) EXPECT_EQ(data::manager_cameras(c.entries, "00000000", 1), c.want) << c.entries[0];
}

TEST_F(ListFilesTest, ManagerCamerasGoIntoTheSettings) {
  dir.write("devicelist.json",
            R"({"devicelist":["a;b;00000000-1;x;270;3;w;head^1#2#3#4#192.168.1.50^1#2#3#4#192.168.1.51"]})");
  be("00000000", 1, 4);
  // With ModelSubID 4 the import returns -1, even though that model is eligible for the master
  // role.
  EXPECT_EQ(data::importManagerExtCam(settings, dir.file("devicelist.json")), -1);  // no manager gateway
  be("00000000", 1, 3);
  // The list yields only two cameras, so a third server that is already set keeps its value.
  settings.set(&core::SettingsData::CameraServer3, "10.9.9.9");
  EXPECT_EQ(data::importManagerExtCam(settings, dir.file("devicelist.json")), 0);
  EXPECT_EQ(settings.get(&core::SettingsData::CameraServer1), "192.168.1.50");
  EXPECT_EQ(settings.get(&core::SettingsData::CameraServer2), "192.168.1.51");
  EXPECT_EQ(settings.get(&core::SettingsData::CameraServer3), "10.9.9.9");
  std::string ini = dir.read("Mirevale.ini");
  EXPECT_NE(ini.find("[ExternCamera]"), std::string::npos) << ini;
  EXPECT_NE(ini.find("192.168.1.51"), std::string::npos) << ini;
  // A missing file returns -1.
  EXPECT_EQ(data::importManagerExtCam(settings, dir.file("missing.json")), -1);
}

// BindDevice "ID_sub" is matched against the third and fourth fields of each entry, and the fifth
// field gives the IP. For example, 00000102_1 matches the second entry and gives 192.168.1.20.
TEST_F(ListFilesTest, ManagerIpFromTheIpTable) {
  dir.write("iptable.json", R"({"iptable":["220;1;00000101;1;192.168.1.10;x","220;3;00000102;1;192.168.1.20;y"]})");
  struct Case {
    const char* bind;
    const char* want;
  } cases[] = {
      {"00000102_1", "192.168.1.20"},
      {"00000101_1", "192.168.1.10"},
      {"00000103_1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    settings.set(&core::SettingsData::BindDevice, c.bind);
    // Presetting "stale" shows that a bind with no match still returns 0 and clears the output to
    // empty.
    std::string ip = "stale";
    EXPECT_EQ(data::parse_iptable(settings, dir.file("iptable.json"), ip), 0) << c.bind;
    EXPECT_EQ(ip, c.want) << c.bind;
  }
  std::string ip;
  EXPECT_EQ(data::parse_iptable(settings, dir.file("missing.json"), ip), -1);
  // Only the first four dotted parts of the address field are kept; the trailing .12345 is
  // dropped.
  EXPECT_EQ(data::iptable_lookup("00000102;1;192.168.100.200.12345;", "00000102_1"), "192.168.100.200");

  settings.set(&core::SettingsData::managerIP, "192.168.1.20");
  // The device argument plays no part here: the stored managerIP comes back as is.
  EXPECT_EQ(data::find_vdp_device_ip(settings, "anything", ip), 0);
  EXPECT_EQ(ip, "192.168.1.20");
}

// Worked example: rule aaabbbcc cuts 00102305 into 001, 023 and 05. Leading zeros go, giving 1, 23
// and 5. A suffix flag of 0 puts the name before the number and 1 puts it after: Tower1, 23Floor,
// 5Room. A segment that is all zeros is left out, so 00000005 gives only 5Room.
TEST(IdToName, SegmentsWithoutLeadingZerosAndTheirNames) {
  struct Case {
    const char* rule;
    const char* text;
    const char* suffix;
    const char* id;
    const char* want;
  } cases[] = {
      {"aaabbbcc", "Tower:Floor:Room", "0:1:1", "00102305", "Tower123Floor5Room"},
      {"aaabbbcc", "Tower:Floor:Room", "0:1:1", "00000000", ""},
      {"aaabbbcc", "Tower:Floor:Room", "0:1:1", "00000005", "5Room"},
      {"aabbcc", "A:B", "1:0:1", "01020304", "1AB23"},     // the rule covers six digits; a third name is missing
      {"aabbxx", "A:B:C", "0:0:0", "11223344", "A11B22"},  // a wrong letter ends the rule
      {"aaaabbbbc", "A:B:C", "0:0:0", "12345678", ""},     // longer than an ID: no rule
      {"", "", "", "12345678", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data::id_to_name(data::build_id_rule(c.rule, c.text, c.suffix), c.id), c.want) << c.rule << " " << c.id;
  }
}

TEST_F(ListFilesTest, ProcessWideRuleIsBuiltFromTheSettingsAndLogged) {
  settings.modify([](core::SettingsData& s) {
    s.RULE = "aaabbbcc";
    s.TEXT = "Tower:Floor:Room";
    s.SUFFIX = "0:1:1";
  });
  testutil::LogCapture log;
  data::convert_id2name_init(settings);
  // Each logged line shows a segment's offset, length, suffix flag and name.
  EXPECT_TRUE(log.contains("[3]ID rule formate :\n[0] 0, 3, 0, Tower\n[1] 3, 3, 1, Floor\n[2] 6, 2, 1, Room\n"))
      << log.text();
  std::string name;
  // The rule is held process-wide after init, so the conversion needs no settings.
  EXPECT_EQ(data::convert_id2name("00102305", name), 0);
  EXPECT_EQ(name, "Tower123Floor5Room");
}

// The steps depend on their order. A changed digest returns -1 and stores the new REGMD5, so the
// repeat returns 0. A missing file returns -2.
TEST_F(ListFilesTest, RegisteredHouseholdsFileChangeIsNoticed) {
  struct Step {
    const char* content;  // nullptr: the file is gone
    int result;
    const char* logged;
  } steps[] = {
      {R"({"RegID":["00010101"]})", -1, "check_reglist\n"},
      {R"({"RegID":["00010101"]})", 0, "reglist.txt MD5 Same\n"},
      {R"({"RegID":["00010101","00010102"]})", -1, "check_reglist\n"},
      {nullptr, -2, "reglist.json get MD5 Error!\n"},
  };
  for (const auto& s : steps) {
    // Deleting the file each time makes the nullptr step see no file at all.
    std::filesystem::remove(dir.file("reglist.txt"));
    if (s.content) dir.write("reglist.txt", s.content);
    testutil::LogCapture log;
    EXPECT_EQ(data::check_reglist(settings, dir.file("reglist.txt")), s.result) << s.logged;
    EXPECT_TRUE(log.contains(s.logged)) << log.text();
    if (s.content) {
      EXPECT_EQ(settings.get(&core::SettingsData::REGMD5), md5_of(s.content));
    }
  }
}

}  // namespace
