/*
 * Tests the host layer: absolute paths mapped under a configured system root, programs run from an
 * argument vector, reboot and exit requests with replaceable handlers, and interface lookup by
 * gateway name. The configuration and the handlers are process-wide, so TearDown resets all three
 * after each test and no setup leaks into the next.
 */
#include "host/host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "testutil.h"

namespace {

class HostLayer : public ::testing::Test {
 protected:
  void TearDown() override {
    host::configure(host::HostConfig{});
    host::set_reboot_handler(nullptr);
    host::set_exit_handler(nullptr);
  }
};

TEST_F(HostLayer, AbsolutePathsLiveUnderTheSystemRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/", "/etc/network/interfaces", "/etc/network/interfaces"},
      {"/lab/root", "/var/run/Mirevale.pid", "/lab/root/var/run/Mirevale.pid"},
      {"/lab/root/", "/tmp/interfaces", "/lab/root/tmp/interfaces"},
      {"/lab/root", "./Mirevale.ini", "./Mirevale.ini"},
      {"", "/etc/resolv.conf", "/etc/resolv.conf"},
  };
  // A trailing slash on the root does not double the separator. Relative paths are left alone, and
  // an empty root behaves like "/".
  for (const auto& c : cases) {
    host::HostConfig hc;
    hc.system_root = c.root;
    host::configure(hc);
    EXPECT_EQ(host::system_path(c.path), c.want) << c.root << " " << c.path;
  }
}

TEST_F(HostLayer, ProgramsRunWithoutAShell) {
  // The shell characters come back verbatim in echo's output, so nothing expanded them.
  host::RunResult r = host::run_program({"echo", "a;b", "$(id)", "`x`"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "a;b $(id) `x`\n");

  EXPECT_EQ(host::run_program({"sh", "-c", "exit 3"}).exit_status, 3);
  // A program that cannot start, or an empty argument vector, reports started as false instead of
  // an exit status.
  EXPECT_FALSE(host::run_program({"/nonexistent/program"}).started);
  EXPECT_FALSE(host::run_program({}).started);
}

TEST_F(HostLayer, LabRebootIsOnlyLogged) {
  host::HostConfig hc;
  hc.reboot_is_noop = true;
  host::configure(hc);
  testutil::LogCapture log;
  host::request_reboot();
  EXPECT_TRUE(log.contains("reboot requested: this installation does not reboot its host\n"));
}

TEST_F(HostLayer, HandlersReplaceRebootAndExit) {
  int reboots = 0, exit_status = -1;
  host::set_reboot_handler([&] { ++reboots; });
  host::set_exit_handler([&](int status) { exit_status = status; });
  host::request_reboot();
  host::request_exit(0);
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(exit_status, 0);
}

TEST_F(HostLayer, InterfaceQueryMapsTheGatewayNames) {
  host::HostConfig hc;
  hc.eth1_device = "lo";
  host::configure(hc);
  host::InterfaceFacts lo = host::query_interface("eth1");
  ASSERT_TRUE(lo.socket_ok);
  ASSERT_TRUE(lo.address);
  EXPECT_EQ(*lo.address, htonl(0x7f000001));
  host::InterfaceFacts none = host::query_interface("no-such-if0");
  EXPECT_FALSE(none.address);
  EXPECT_FALSE(none.hwaddr);
}

}  // namespace
