#include "core/lanconfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.h"
#include "host/host.h"
#include "testutil.h"

namespace {

core::LanInfo static_record(const char* ip) {
  core::LanInfo r;
  r.dhcp = 0;
  r.ip = ip;
  r.mask = "255.255.255.0";
  r.gateway = "10.0.0.254";
  r.dns = "10.0.0.53 8.8.8.8";
  return r;
}

const char* kTwoStanzas =
    "auto lo\n"
    "iface lo inet loopback\n"
    "\n"
    "auto eth0\n"
    "iface eth0 inet static\n"
    "address 192.168.0.100\n"
    "netmask 255.255.255.0\n"
    "gateway 192.168.0.254\n"
    "dns-nameservers 8.8.8.8\n"
    "iface eth1 inet static\n"
    "address 192.168.100.100\n";

TEST(RewriteInterfaces, StaticStanzaFollowedByAnother) {
  auto out = core::rewrite_interfaces_text(kTwoStanzas, "eth0", static_record("10.0.0.7"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "auto lo\n"
            "iface lo inet loopback\n"
            "auto eth0\n"
            "iface eth0 inet static\r\n"
            "address 10.0.0.7\r\n"
            "netmask 255.255.255.0\r\n"
            "gateway 10.0.0.254\r\n"
            "dns-nameservers 10.0.0.53 8.8.8.8\r\n"
            "iface eth1 inet static\n"
            "address 192.168.100.100\n");
}

TEST(RewriteInterfaces, Cases) {
  struct Case {
    const char* name;
    const char* text;
    const char* ifname;
    int dhcp;
    std::optional<std::string> want;
  } cases[] = {
      {"commented address line is copied, the next one replaced",
       "iface eth0 inet static\n#address 1.1.1.1\naddress 2.2.2.2\nnetmask 255.0.0.0\ngateway 2.0.0.1\n"
       "dns-nameservers 2.0.0.2\n",
       "eth0", 0,
       "iface eth0 inet static\r\n#address 1.1.1.1\naddress 10.0.0.7\r\nnetmask 255.255.255.0\r\n"
       "gateway 10.0.0.254\r\ndns-nameservers 10.0.0.53 8.8.8.8\r\n"},
      {"dhcp stanza alone at the end cannot be rewritten", "auto eth0\niface eth0 inet dhcp\n", "eth0", 0,
       std::nullopt},
      {"dhcp to static keeps only the lines the stanza has, none added",
       "iface eth0 inet dhcp\naddress 1.1.1.1\niface eth1 inet static\n", "eth0", 0,
       "iface eth0 inet static\r\naddress 10.0.0.7\r\niface eth1 inet static\n"},
      {"static to dhcp", "iface eth0 inet static\niface eth1 inet dhcp\n", "eth0", 1,
       "iface eth0 inet dhcp\r\niface eth1 inet dhcp\n"},
      {"iface line without inet fails", "iface eth0 static\naddress 1.1.1.1\n", "eth0", 0, std::nullopt},
      {"no stanza for the interface", kTwoStanzas, "eth2", 0, std::nullopt},
      {"uncommented iface later in a stanza line fails",
       "iface eth0 inet static\naddress 1.1.1.1 iface\nnetmask 255.0.0.0\n", "eth0", 0, std::nullopt},
      {"a line with a commented iface is copied as it stands",
       "iface eth0 inet static\naddress 1.1.1.1 # iface\nnetmask 255.0.0.0\ngateway 1.0.0.1\n"
       "dns-nameservers 1.0.0.2\niface eth1 inet dhcp\n",
       "eth0", 0,
       "iface eth0 inet static\r\naddress 1.1.1.1 # iface\nnetmask 255.255.255.0\r\ngateway 10.0.0.254\r\n"
       "dns-nameservers 10.0.0.53 8.8.8.8\r\niface eth1 inet dhcp\n"},
      {"commented iface line of the interface is not its stanza",
       "#iface eth0 inet static\niface eth0 inet static\niface eth1 inet dhcp\n", "eth0", 0,
       "#iface eth0 inet static\niface eth0 inet static\r\niface eth1 inet dhcp\n"},
  };
  for (const auto& c : cases) {
    core::LanInfo rec = static_record("10.0.0.7");
    rec.dhcp = int16_t(c.dhcp);
    EXPECT_EQ(core::rewrite_interfaces_text(c.text, c.ifname, rec), c.want) << c.name;
  }
}

TEST(RewriteInterfaces, EmptyValuesLeaveTheirLinesAlone) {
  core::LanInfo rec = static_record("192.168.100.100");
  rec.gateway = "";
  rec.dns = "";
  const char* text =
      "iface eth1 inet static\naddress 1.1.1.1\nnetmask 255.0.0.0\ngateway 1.0.0.1\ndns-nameservers 1.0.0.2\n";
  auto out = core::rewrite_interfaces_text(text, "eth1", rec);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "iface eth1 inet static\r\naddress 192.168.100.100\r\nnetmask 255.255.255.0\r\n"
            "gateway 1.0.0.1\ndns-nameservers 1.0.0.2\n");
}

// A system root in a temporary directory, and reboot requests caught instead of carried out.
class LanConfigHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host::HostConfig hc;
    hc.system_root = root.path();
    host::configure(hc);
    host::set_reboot_handler([this] {
      std::lock_guard lock(mutex);
      ++reboots;
      cv.notify_all();
    });
    root.write("etc/network/interfaces", kTwoStanzas);
    root.write("tmp/.keep", "");
  }
  void TearDown() override {
    host::set_reboot_handler(nullptr);
    host::configure(host::HostConfig{});
  }
  bool wait_for_reboot(int seconds) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [this] { return reboots > 0; });
  }

  // The names in a directory below the root.
  std::set<std::string> entries_of(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root.file(dir))) names.insert(e.path().filename());
    return names;
  }

  testutil::TempDir root;
  std::mutex mutex;
  std::condition_variable cv;
  int reboots = 0;
};

TEST_F(LanConfigHost, SetAndInstallKeepTheOldFileAsBackup) {
  std::optional<std::string> text = core::set_lan_config("eth0", static_record("10.0.0.7"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(root.read("etc/network/interfaces"), kTwoStanzas);  // not installed yet
  EXPECT_FALSE(root.exists("tmp/interfaces"));
  ASSERT_EQ(core::install_lan_config(*text), 0);
  EXPECT_EQ(root.read("etc/network/interfaces.bak"), kTwoStanzas);
  EXPECT_EQ(root.read("etc/network/interfaces"), *text);
  EXPECT_NE(text->find("address 10.0.0.7\r\n"), std::string::npos);
  EXPECT_EQ(entries_of("etc/network"), (std::set<std::string>{"interfaces", "interfaces.bak"}));
  struct stat st {};
  ASSERT_EQ(stat(root.file("etc/network/interfaces").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(LanConfigHost, FailedRewriteWritesNothing) {
  root.write("etc/network/interfaces", "iface eth0 inet dhcp\n");
  EXPECT_EQ(core::set_lan_config("eth0", static_record("10.0.0.7")), std::nullopt);
  EXPECT_EQ(entries_of("etc/network"), std::set<std::string>{"interfaces"});
  EXPECT_EQ(entries_of("tmp"), std::set<std::string>{".keep"});
}

// Whatever goes wrong on the way, the host keeps an interfaces file: the old one, whole, until the new one
// has been read back as written and renamed over it. Links planted at names an installer might use lead
// nowhere.
TEST_F(LanConfigHost, InstallNeverLeavesTheHostWithoutAnInterfacesFile) {
  struct Case {
    const char* name;
    base::BeforeRenameHook hook;
    bool installed;
  };
  const Case cases[] = {
      {"installed", nullptr, true},
      {"power cut before the rename", [](const std::string&, const std::string&) { return false; }, false},
      {"copy cut short", [](const std::string& temp, const std::string&) { return truncate(temp.c_str(), 10) == 0; },
       false},
      {"copy emptied", [](const std::string& temp, const std::string&) { return truncate(temp.c_str(), 0) == 0; },
       false},
  };
  const std::string new_text = *core::set_lan_config("eth0", static_record("10.0.0.7"));
  for (const Case& c : cases) {
    root.write("etc/network/interfaces", kTwoStanzas);
    root.write("etc/network/interfaces.bak", "older");
    root.write("victim", "untouched");
    for (const char* planted : {"tmp/interfaces", "etc/network/interfaces.new"}) {
      std::filesystem::remove(root.file(planted));
      std::filesystem::create_symlink(root.file("victim"), root.file(planted));
    }
    base::set_before_rename_hook(c.hook);
    int r = core::install_lan_config(new_text);
    base::set_before_rename_hook(nullptr);
    EXPECT_EQ(r, c.installed ? 0 : -1) << c.name;
    EXPECT_EQ(root.read("etc/network/interfaces"), c.installed ? new_text : kTwoStanzas) << c.name;
    EXPECT_EQ(root.read("etc/network/interfaces.bak"), c.installed ? kTwoStanzas : "older") << c.name;
    EXPECT_EQ(root.read("victim"), "untouched") << c.name;
    EXPECT_EQ(entries_of("etc/network"), (std::set<std::string>{"interfaces", "interfaces.bak", "interfaces.new"}))
        << c.name;
  }
}

TEST_F(LanConfigHost, ChangeAddressRewritesAndRebootsAfterThreeSeconds) {
  core::Settings settings;
  settings.modify([](core::SettingsData& d) {
    d.DHCP = 0;
    d.IP = "192.168.0.100";
    d.SubMask = "255.255.255.0";
    d.GateWay = "192.168.0.254";
    d.dns1 = "8.8.8.8";
    d.dns2 = "8.8.4.4";
  });
  EXPECT_EQ(core::change_lan_address(R"({"DHCP":0,"IP":"10.1.2.3","Dns2":"1.1.1.1"})", settings), 0);
  EXPECT_EQ(settings.get(&core::SettingsData::IP), "10.1.2.3");
  std::string installed = root.read("etc/network/interfaces");
  EXPECT_NE(installed.find("address 10.1.2.3\r\n"), std::string::npos) << installed;
  EXPECT_NE(installed.find("dns-nameservers 8.8.8.8 1.1.1.1\r\n"), std::string::npos) << installed;
  EXPECT_TRUE(wait_for_reboot(10));
}

TEST_F(LanConfigHost, ValuesThatAreNotAddressesNeverReachTheFile) {
  core::Settings settings;
  settings.modify([](core::SettingsData& d) {
    d.IP = "192.168.0.100";
    d.SubMask = "255.255.255.0";
  });
  core::change_lan_address(R"({"DHCP":0,"IP":"1.2.3.4\niface eth9 inet dhcp"})", settings);
  EXPECT_EQ(root.read("etc/network/interfaces"), kTwoStanzas);
  EXPECT_EQ(settings.get(&core::SettingsData::IP), "192.168.0.100");
}

TEST_F(LanConfigHost, NothingChangedMeansNoReboot) {
  core::Settings settings;
  settings.modify([](core::SettingsData& d) {
    d.DHCP = 1;
    d.IP = "192.168.0.100";
  });
  // Addresses given while DHCP is on are ignored; garbage is not JSON.
  core::change_lan_address(R"({"DHCP":1,"IP":"10.9.9.9"})", settings);
  core::change_lan_address("not json", settings);
  EXPECT_EQ(settings.get(&core::SettingsData::IP), "192.168.0.100");
  EXPECT_FALSE(wait_for_reboot(4));
}

TEST_F(LanConfigHost, NewIdentityRewritesDevtype) {
  testutil::TempDir dir;
  core::Settings settings;
  settings.set_ini_path(dir.file("Mirevale.ini"));
  settings.modify([](core::SettingsData& d) {
    d.ID = "00000000";
    d.SubID = 1;
    d.ModelSubID = 2;
  });
  core::change_lan_address(R"({"ID":"00000012","SubID":"3"})", settings);
  EXPECT_EQ(settings.get(&core::SettingsData::DEVTYPE), "270_2_00000012_3");
  EXPECT_NE(dir.read("Mirevale.ini").find("DEVTYPE=270_2_00000012_3"), std::string::npos);
}

TEST_F(LanConfigHost, FactoryDefaults) {
  root.write("etc/network/interfaces",
             "iface eth0 inet static\naddress 1.1.1.1\nnetmask 255.0.0.0\ngateway 1.0.0.1\n"
             "dns-nameservers 1.0.0.2\niface eth1 inet static\naddress 2.2.2.2\nnetmask 255.0.0.0\n"
             "gateway 2.0.0.1\ndns-nameservers 2.0.0.2\n");
  core::lan_set_default();
  EXPECT_EQ(root.read("etc/network/interfaces"),
            "iface eth0 inet dhcp\r\naddress 192.168.0.100\r\nnetmask 255.255.255.0\r\ngateway 192.168.0.254\r\n"
            "dns-nameservers 8.8.8.8 8.8.4.4\r\niface eth1 inet static\r\naddress 192.168.100.100\r\n"
            "netmask 255.255.255.0\r\ngateway 2.0.0.1\ndns-nameservers 2.0.0.2\n");
}

}  // namespace
