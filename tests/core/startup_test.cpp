#include "core/startup.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// Seconds (from start) at which the registration-list check runs, over a span of seconds.
std::vector<int> check_seconds(core::MainLoopCounters& c, int from, int to) {
  std::vector<int> runs;
  for (int second = from; second <= to; ++second) {
    if (c.second_tick()) runs.push_back(second);
  }
  return runs;
}

TEST(MainLoop, RegistrationCheckRunsInTheFirstMinuteOnly) {
  core::MainLoopCounters c;
  EXPECT_EQ(check_seconds(c, 1, 600), std::vector<int>{60});
}

TEST(MainLoop, CheckRunsTwoMinutesAfterABackupCountdownEnds) {
  core::MainLoopCounters c;
  check_seconds(c, 1, 300);
  c.deferred_countdown = 2;  // the timer thread's backup countdown ran out
  EXPECT_EQ(check_seconds(c, 301, 900), std::vector<int>{420});
}

TEST(PidFile, WrittenAsNumberAndNewlineOrReported) {
  testutil::TempDir dir;
  EXPECT_EQ(core::pidfile_write(dir.file("Mirevale.pid")), 0);
  EXPECT_EQ(dir.read("Mirevale.pid"), std::to_string(getpid()) + "\n");
  testutil::LogCapture log;
  EXPECT_EQ(core::pidfile_write(dir.file("missing/Mirevale.pid")), -1);
  EXPECT_TRUE(
      log.contains("failed to open pid file:" + dir.file("missing/Mirevale.pid") + ":No such file or directory\n"));
}

TEST(Banner, FourLinesAndTheArmFlag) {
  testutil::LogCapture log;
  core::show_program_ver();
  EXPECT_EQ(log.text(),
            "\n========================================"
            "\n||       Mirevale[arm]       ||"
            "\n||    ver : 1.0.05_20200624_160024    ||"
            "\n========================================\n");
  EXPECT_EQ(core::arm_flag.load(), 1);
}

}  // namespace
