/*
 * Runs the real daemon in a temporary lab directory through testutil::Daemon and checks it from
 * the outside. The tests cover startup in an empty lab, shutdown on SIGTERM, and exit when the pid
 * file cannot be written. Each test calls prepare before start, then waits for files, log lines or
 * process exit with bounded polling, because the daemon runs on its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>

#include "testutil/daemon.h"

namespace {

using namespace std::chrono_literals;

TEST(Daemon, StartsInAFreshLabAndKeepsRunning) {
  testutil::TempDir lab;
  testutil::Daemon daemon(lab);
  ASSERT_TRUE(daemon.prepare());
  // prepare leaves no live ini file, so this run shows the daemon creating one.
  ASSERT_FALSE(lab.exists("Mirevale.ini"));
  ASSERT_TRUE(daemon.start());

  ASSERT_TRUE(daemon.wait_for_file("root/var/run/Mirevale.pid", 10s)) << daemon.log();
  // The pid file holds the child's pid and a newline.
  EXPECT_EQ(lab.read("root/var/run/Mirevale.pid"), std::to_string(daemon.pid()) + "\n");

  // Waiting past startup shows the daemon keeps running rather than exiting once initialisation
  // ends.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(daemon.running()) << daemon.log();

  std::string log = daemon.log();
  EXPECT_NE(log.find("\n||       Mirevale[arm]       ||\n||    ver : 1.0.05_20200624_160024    ||"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Init ini file : ./Mirevale.ini\n"), std::string::npos) << log;
  EXPECT_NE(log.find("IP   : 127.0.0.1\n"), std::string::npos) << log;
  // The fresh lab has no URL or device list, so both digest errors are expected.
  EXPECT_NE(log.find("URL LIST file get MD5 Error!\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DEVICE LIST file get MD5 Error!\n"), std::string::npos) << log;

  // The live file was made from the factory file, then stamped with the version and the new database's digest.
  std::string ini = lab.read("Mirevale.ini");
  std::istringstream factory(lab.read("default.ini"));
  // Every line of the factory file must appear unchanged in the live ini.
  for (std::string line; std::getline(factory, line);) EXPECT_NE(ini.find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(ini.find("\nDBMD5="), std::string::npos) << ini;
  EXPECT_TRUE(lab.exists("localcms.db"));
  EXPECT_NE(log.find("Start Thread thread_PushProc\n"), std::string::npos) << log;
  EXPECT_NE(ini.find("[Mirevale_CFG]\nversion=1.0.05\n"), std::string::npos) << ini;
  EXPECT_TRUE(lab.exists("default.ini"));

  // No secret reaches the log.
  std::string secrets = lab.read("Mirevale.secrets.ini");
  for (const char* key : {"TeaKey=", "AesKey=", "MasterToken=", "ServicePassword=", "BackupZipPassword="}) {
    size_t at = secrets.find(key);
    ASSERT_NE(at, std::string::npos);
    // The value runs from the end of the key to the end of its line, and that text must appear
    // nowhere in the log.
    std::string value = secrets.substr(at + strlen(key), secrets.find('\n', at) - at - strlen(key));
    EXPECT_EQ(log.find(value), std::string::npos) << key;
  }
  struct stat st {};
  ASSERT_EQ(stat(lab.file("Mirevale.secrets.ini").c_str(), &st), 0);
  // No group or other permission bits are set on the secrets file.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Daemon, SigtermStopsEveryThreadAndEndsTheDaemon) {
  testutil::TempDir lab;
  testutil::Daemon daemon(lab);
  ASSERT_TRUE(daemon.prepare());
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_for_file("root/var/run/Mirevale.pid", 10s)) << daemon.log();
  // The web service, the relay and the push thread run.
  for (int i = 0; i < 100 && daemon.log().find("Starting Web / RESTful Server") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
  const std::string log = daemon.log();
  EXPECT_NE(log.find("Signal 15: the gateway stops\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Every thread has ended\n"), std::string::npos) << log;
}

TEST(Daemon, UnwritablePidFileEndsTheDaemon) {
  testutil::TempDir lab;
  testutil::Daemon daemon(lab);
  ASSERT_TRUE(daemon.prepare());
  // Without root/var/run, opening the pid file fails with ENOENT.
  std::filesystem::remove_all(lab.file("root/var/run"));
  ASSERT_TRUE(daemon.start());
  // The loop polls up to 250 times 20 ms, about 5 s, for the daemon to exit on its own.
  for (int i = 0; i < 250 && daemon.running(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(daemon.running());
  EXPECT_NE(daemon.log().find("failed to open pid file:" + lab.file("root/var/run/Mirevale.pid") +
                              ":No such file or directory\n"),
            std::string::npos)
      << daemon.log();
}

}  // namespace
