// The error log and the environment switches.
#include <gtest/gtest.h>

#include <thread>

#include "AppLog.h"
#include "ErrorLog.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Checks the error list, the log files behind it and the logging of environment lookups. ErrorLog
// is one shared instance, so the fixture clears it before and after each test and gives the logs a
// fresh folder on drive L. Tests add entries or look up variables, then compare the in-memory
// list, the file text from mainLog, or both.
class ErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = mapScratchDrive('L', "logs");
    // Needs the drive mapped first. If it fails, the test body is skipped but TearDown still runs.
    ASSERT_TRUE(openAppLogsIn("L:\\"));
    ErrorLog::instance().clear();
  }
  void TearDown() override {
    ErrorLog::instance().clear();
    closeAppLogs();
  }
  std::string mainLog() {
    std::string path = appLogPath();  // L:\ArvLog ....txt
    // The log is still open here, so these tests rely on written lines having reached the file
    // already.
    return readFile(root + "/" + path.substr(3));
  }
  std::string root;
};

// copyTo appends, so "before" stays in front. Percent signs must come through as text, and clear
// empties the list but not the file.
TEST_F(ErrorLogTest, LinesInOrderAndLoggedLiterally) {
  EXPECT_FALSE(ErrorLog::instance().hasErrors());
  ErrorLog::instance().add("Could not open D:\\p\\a.mov");
  ErrorLog::instance().add("100% done %s %n %d");
  std::list<std::string> lines = {"before"};
  ErrorLog::instance().copyTo(lines);
  EXPECT_EQ(lines, (std::list<std::string>{"before", "Could not open D:\\p\\a.mov", "100% done %s %n %d"}));
  EXPECT_TRUE(ErrorLog::instance().hasErrors());
  ErrorLog::instance().clear();
  EXPECT_FALSE(ErrorLog::instance().hasErrors());
  EXPECT_EQ(mainLog(), "Could not open D:\\p\\a.mov - Error Log\n100% done %s %n %d - Error Log\n");
}

TEST_F(ErrorLogTest, ConcurrentAdds) {
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) ErrorLog::instance().add(std::to_string(t) + "/" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  std::list<std::string> lines;
  ErrorLog::instance().copyTo(lines);
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  // Each thread's lines keep their order.
  std::vector<int> next(kThreads, 0);
  // Threads may interleave freely, but for a line such as "2/17" thread 2 must have shown 0 to 16
  // already.
  for (const std::string& line : lines) {
    const int t = std::stoi(line.substr(0, line.find('/')));
    EXPECT_EQ(std::stoi(line.substr(line.find('/') + 1)), next[t]++);
  }
  // Every log line whole.
  const std::string log = mainLog();
  EXPECT_EQ(size_t(std::count(log.begin(), log.end(), '\n')), size_t(kThreads * kLines));
}

TEST_F(ErrorLogTest, GetEnvVar) {
  SetEnvironmentVariableA("ARV_TEST_SWITCH", "on");
  // A null value deletes the variable, which must read as null, while an empty one gives an empty
  // string.
  SetEnvironmentVariableA("ARV_TEST_UNSET", nullptr);
  const char* value = getEnvVar("ARV_TEST_SWITCH");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "on");
  EXPECT_EQ(getEnvVar("ARV_TEST_UNSET"), nullptr);
  SetEnvironmentVariableA("ARV_TEST_EMPTY", "");
  const char* empty = getEnvVar("ARV_TEST_EMPTY");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(
      mainLog(),
      "getEnvVar ARV_TEST_SWITCH = on\ngetEnvVar ARV_TEST_UNSET = (null)\ngetEnvVar ARV_TEST_EMPTY = \n");
}

TEST(AppLog, ClosedLogsWriteNothingAndFilesLandInLog) {
  closeAppLogs();
  logPrint("nothing %d\n", 1);  // no-op
  const std::string root = mapScratchDrive('L', "logs2");
  // The fresh drive has no Log folder, so opening has to create it.
  ASSERT_TRUE(openAppLogsIn("L:\\Log\\"));
  // 2 to the power 40 does not fit in 32 bits, so a cut-off value would show.
  logPrint("value %I64d %s\n", INT64(1) << 40, "x");
  feederLogPrint("feeder %d\n", 3);
  // Drops the seven characters of "L:\Log\".
  const std::string name = appLogPath().substr(7);
  EXPECT_EQ(name.rfind("ArvLog ", 0), 0u);
  // The digits vary with the clock, so only the length is compared.
  EXPECT_EQ(name.size(), std::string("ArvLog 07 05 09 15 12 26.txt").size());
  closeAppLogs();
  EXPECT_EQ(readFile(root + "/Log/" + name), "value 1099511627776 x\n");
  EXPECT_EQ(readFile(root + "/Log/scsi_log.txt"), "feeder 3\n");
}

}  // namespace
