#include "core/netlib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/ini.h"
#include "host/host.h"
#include "testutil.h"

namespace {

TEST(SelectLanAddress, PeerOnTheSecondNetworkGetsIp2) {
  core::SettingsData s;
  s.IP = "192.168.0.100";
  s.SubMask = "255.255.255.0";
  s.IP2 = "192.168.100.100";
  s.SubMask2 = "255.255.255.0";
  struct Case {
    const char* peer;
    const char* want;
    int result;
  } cases[] = {
      {"192.168.100.7", "192.168.100.100", 1},
      {"10.1.1.1", "192.168.0.100", 0},
      {"192.168.0.9", "192.168.0.100", 0},
  };
  for (const auto& c : cases) {
    std::string dst;
    EXPECT_EQ(core::select_lan_address(dst, c.peer, s), c.result) << c.peer;
    EXPECT_EQ(dst, c.want) << c.peer;
  }
  s.IP2.clear();
  std::string dst;
  EXPECT_EQ(core::select_lan_address(dst, "192.168.100.7", s), 0);
}

TEST(HostFacts, ParsedFromCommandAndFileTexts) {
  EXPECT_EQ(core::gateway_from_route_text("10.0.0.0/24 dev eth0 scope link\n"
                                          "default via 10.0.0.1 dev eth0 proto dhcp\n"
                                          "default via 10.0.0.2 dev eth1\n"),
            "10.0.0.1");
  EXPECT_EQ(core::gateway_from_route_text("10.0.0.0/24 dev eth0\n"), "");

  EXPECT_EQ(core::nameservers_from_resolv_text("# generated\nnameserver 8.8.8.8\nsearch lan\n"
                                               "nameserver   1.1.1.1\n#nameserver 9.9.9.9\n"),
            (std::vector<std::string>{"8.8.8.8", "1.1.1.1"}));

  const char* interfaces =
      "auto lo\niface lo inet loopback\niface eth0 inet static\naddress 1.1.1.1\n"
      "iface eth1 inet dhcp\n";
  EXPECT_EQ(core::dhcp_from_interfaces_text(interfaces, "eth0"), 0);
  EXPECT_EQ(core::dhcp_from_interfaces_text(interfaces, "eth1"), 1);
  EXPECT_EQ(core::dhcp_from_interfaces_text(interfaces, "eth2"), -1);
}

TEST(HostFacts, DnsServersFromTheSystemRoot) {
  testutil::TempDir root;
  root.write("etc/resolv.conf", "nameserver 10.0.0.53\nnameserver 8.8.4.4\n");
  host::HostConfig hc;
  hc.system_root = root.path();
  host::configure(hc);
  std::string last, list;
  EXPECT_EQ(core::GetDnsServer(last, list), 1);
  EXPECT_EQ(last, "8.8.4.4");
  EXPECT_EQ(list, "10.0.0.53 8.8.4.4");
  root.write("etc/resolv.conf", "");
  EXPECT_EQ(core::GetDnsServer(last, list), -1);
  host::configure(host::HostConfig{});
}

TEST(HostFacts, LoopbackInterfaceThroughTheHostLayer) {
  host::HostConfig hc;
  hc.eth0_device = "lo";
  host::configure(hc);
  core::LanInfo rec;
  EXPECT_EQ(core::get_lan_info("eth0", rec), 0);
  EXPECT_EQ(rec.ip, "127.0.0.1");
  EXPECT_EQ(rec.mask, "255.0.0.0");
  EXPECT_EQ(rec.mac, "00:00:00:00:00:00");
  host::configure(host::HostConfig{});
}

TEST(CalculateMd5, ChangedDigestIsStoredAndAMissingFileEmptiesIt) {
  testutil::TempDir dir;
  core::Settings settings;
  settings.set_ini_path(dir.file("Mirevale.ini"));
  dir.write("urllist.json", "abc");
  std::string hex;
  EXPECT_EQ(core::calculate_md5(dir.file("urllist.json"), hex, settings, &core::SettingsData::URLMD5), 1);
  EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(core::read_ini_string(dir.file("Mirevale.ini"), "System", "URLMD5", "", 34), hex);
  EXPECT_EQ(core::calculate_md5(dir.file("urllist.json"), hex, settings, &core::SettingsData::URLMD5), 0);

  std::remove(dir.file("urllist.json").c_str());
  testutil::LogCapture log;
  EXPECT_EQ(core::calculate_md5(dir.file("urllist.json"), hex, settings, &core::SettingsData::URLMD5), -1);
  EXPECT_EQ(hex, "");
  EXPECT_EQ(settings.get(&core::SettingsData::URLMD5), "");
  EXPECT_EQ(core::read_ini_string(dir.file("Mirevale.ini"), "System", "URLMD5", "x", 34), "");
  EXPECT_TRUE(log.contains(dir.file("urllist.json") + " can't be opened.\n"));
}

// Delayed actions: a cancelled one never runs, a newer request replaces a waiting one, and one that is
// due runs once.
TEST(DelayRunPorc, CancelledOrReplacedActionsNeverRun) {
  std::mutex mutex;
  std::condition_variable cv;
  int reboots = 0, exits = 0;
  host::set_reboot_handler([&] {
    std::lock_guard lock(mutex);
    ++reboots;
    cv.notify_all();
  });
  host::set_exit_handler([&](int) {
    std::lock_guard lock(mutex);
    ++exits;
    cv.notify_all();
  });

  ASSERT_EQ(core::DelayRunPorc(core::DelayAction::reboot, 60), 0);
  core::cancel_delayed_run();  // returns at once: the worker's wait ends with the stop
  ASSERT_EQ(core::DelayRunPorc(core::DelayAction::reboot, 60), 0);
  ASSERT_EQ(core::DelayRunPorc(core::DelayAction::exit, 0), 0);  // replaces the waiting reboot
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return exits > 0; }));
  }
  core::cancel_delayed_run();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(reboots, 0);
  host::set_reboot_handler(nullptr);
  host::set_exit_handler(nullptr);
}

}  // namespace
