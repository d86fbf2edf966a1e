// The management devices' addresses: the set built from the settings and the list files' texts, and the
// live set that follows the files and settings as they change.
#include "webservice/trusted_addresses.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"
#include "webservice/web_access.h"

namespace {

const char* kDeviceList =
    R"({"devicelist":["a;b;00000101-1;192.168.1.10;220;1","x;y;00000000-1;z;270;3;w;head^1#2#3#4#192.168.1.50",)"
    R"(5,"n;192.168.1.11"]})";
const char* kIpTable =
    R"({"iptable":["220;1;00000101;1;192.168.1.20;x","230;1;00010101;1;127.0.0.3; ; ;Smith; ",)"
    R"("220;1;00000102;1;not-an-ip","220;1;00000103;1;224.0.0.1",7,"220;1;00000104;1;192.168.1.21;192.168.1.22"]})";

struct Case {
  const char* name;
  const char* cms_ip;
  const char* manager_ip;
  std::optional<std::string> device_list;
  std::optional<std::string> iptable;
  std::vector<const char*> trusted;
  std::vector<const char*> not_trusted;
};

TEST(ManagementAddresses, BuiltFromTheSettingsAndTheListFiles) {
  const Case cases[] = {
      {"every source",
       "192.168.1.2",
       "192.168.1.3",
       kDeviceList,
       kIpTable,
       {"192.168.1.2", "192.168.1.3", "192.168.1.10", "192.168.1.11", "192.168.1.20", "192.168.1.21"},
       // a camera inside field 8, a multicast group, field 6 of an IP table entry, a stranger, the gateway's
       // own household entries
       {"192.168.1.50", "224.0.0.1", "192.168.1.22", "192.168.1.99", "127.0.0.3"}},
      {"nothing set, no files", "", "", std::nullopt, std::nullopt, {}, {"192.168.1.2", "0.0.0.0"}},
      {"settings that name no device",
       "0.0.0.0",
       "255.255.255.255",
       std::nullopt,
       std::nullopt,
       {},
       {"0.0.0.0", "255.255.255.255"}},
      {"settings only", "10.0.0.7", "10.0.0.8", std::nullopt, std::nullopt, {"10.0.0.7", "10.0.0.8"}, {"10.0.0.9"}},
      {"files that are not such documents",
       "",
       "",
       std::string("not json ;192.168.1.10;"),
       std::string(R"({"devicelist":["1;1;1;1;192.168.1.20"]})"),
       {},
       {"192.168.1.10", "192.168.1.20"}},
      {"empty lists",
       "",
       "",
       std::string(R"({"devicelist":[]})"),
       std::string(R"({"iptable":[]})"),
       {},
       {"192.168.1.10"}},
  };
  for (const Case& c : cases) {
    webservice::AddressSet set = webservice::management_addresses(c.cms_ip, c.manager_ip, c.device_list, c.iptable);
    EXPECT_EQ(set.size(), c.trusted.size()) << c.name;
    for (const char* a : c.trusted) EXPECT_TRUE(set.contains(*webservice::ipv4_of(a))) << c.name << ": " << a;
    for (const char* a : c.not_trusted) EXPECT_FALSE(set.contains(*webservice::ipv4_of(a))) << c.name << ": " << a;
  }
}

class TrustedAddressesTest : public ::testing::Test {
 protected:
  // The next look at the files: the check interval passes; the wall time stays the real one, which the
  // files' modification times come from.
  void next_look() {
    clock.advance_ms(webservice::TrustedAddresses::kListCheckIntervalMs);
    clock.set_wall_ms(base::system_clock().wall_ms());
  }

  testutil::TempDir dir;
  core::Settings settings;
  base::FakeClock clock{base::system_clock().wall_ms()};
  webservice::TrustedAddresses trusted{settings, dir.path(), clock};
};

TEST_F(TrustedAddressesTest, FollowsTheFilesAsTheyChange) {
  EXPECT_FALSE(trusted.contains("10.0.0.5"));
  dir.write("iptable.json", R"({"iptable":["220;1;00000101;1;10.0.0.5"]})");
  EXPECT_FALSE(trusted.contains("10.0.0.5"));  // the files are not looked at on every call
  next_look();
  EXPECT_TRUE(trusted.contains("10.0.0.5"));
  // Rewritten in place at once, same inode and size, maybe the same time stamps: still seen.
  dir.write("iptable.json", R"({"iptable":["220;1;00000101;1;10.0.0.6"]})");
  next_look();
  EXPECT_TRUE(trusted.contains("10.0.0.6"));
  EXPECT_FALSE(trusted.contains("10.0.0.5"));
  // A device list saved the way the gateway saves it: a new file renamed over the old one.
  dir.write("devicelist.json.bak", R"({"devicelist":["a;b;00000101-1;10.0.0.9;220;1"]})");
  ASSERT_EQ(std::rename(dir.file("devicelist.json.bak").c_str(), dir.file("devicelist.json").c_str()), 0);
  next_look();
  EXPECT_TRUE(trusted.contains("10.0.0.9"));
  std::remove(dir.file("iptable.json").c_str());
  next_look();
  EXPECT_FALSE(trusted.contains("10.0.0.6"));
  EXPECT_TRUE(trusted.contains("10.0.0.9"));
}

// The settings apply at once, without waiting for the next look at the files.
TEST_F(TrustedAddressesTest, FollowsTheSettingsAndReadsOnlyAddresses) {
  settings.set(&core::SettingsData::cmsip, "10.0.0.7");
  EXPECT_TRUE(trusted.contains("10.0.0.7"));
  EXPECT_TRUE(trusted.contains("::ffff:10.0.0.7"));
  settings.set(&core::SettingsData::cmsip, "10.0.0.70");
  EXPECT_FALSE(trusted.contains("10.0.0.7"));
  settings.set(&core::SettingsData::managerIP, "10.0.0.8");
  EXPECT_TRUE(trusted.contains("10.0.0.8"));
  for (const char* text : {"", "10.0.0", "manager", "10.0.0.8 "}) EXPECT_FALSE(trusted.contains(text)) << text;
}

}  // namespace
