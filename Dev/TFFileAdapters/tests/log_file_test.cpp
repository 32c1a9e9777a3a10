/*
 * Writes entries through the log classes and reads the files back as lines, checking their text,
 * their order and what is reported on failure. openLogFile gives a heap object that the test
 * deletes, while tffa::setLibraryLog swaps the log behind logPrint and returns the previous one.
 * Tests that touch this shared pointer save the old value, take their own log out before deleting
 * it, and restore the old value at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogFile.h"
#include "library_state.h"
#include "testing/scratch.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Entries from many threads arrive whole: every line is one entry, stamped,
// and each thread's entries are all there in its own order.
TEST(LogFile, WholeEntriesUnderConcurrentWriters) {
  const std::string path = testing_support::ScratchRoot() + "/concurrent.log";
  LogFile* log = openLogFile(path.c_str(), false, true);
  ASSERT_NE(log, nullptr);
  constexpr int kThreads = 8, kEntries = 200;
  // The padding makes an entry over 300 characters long, so a write broken up by another thread
  // would fail the pattern below.
  const std::string padding(300, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int k = 0; k < kEntries; ++k)
        EXPECT_TRUE(log->printf("T%d entry %d %s end\n", t, k, padding.c_str()));
    });
  for (auto& w : writers) w.join();
  // The writers share this pointer, so it is deleted after the joins and before the file is read.
  delete log;

  const std::regex entry("tm:(\\d+) T(\\d+) entry (\\d+) x{300} end");
  std::map<int, int> next;
  const auto all = lines(path);
  ASSERT_EQ(all.size(), size_t(kThreads * kEntries));
  for (const std::string& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line.substr(0, 80);
    const int t = std::stoi(m[2]), k = std::stoi(m[3]);
    // A missing map key starts at 0, so a thread's first line must be entry 0, and a lost or
    // swapped entry breaks the count.
    EXPECT_EQ(k, next[t]++) << "thread " << t;
  }
  EXPECT_EQ(next.size(), size_t(kThreads));
}

TEST(LogFile, OpenPrintAndFailures) {
  const std::string dir = testing_support::ScratchRoot();
  // A folder that does not exist: no log object.
  EXPECT_EQ(openLogFile((dir + "/missing/x.log").c_str(), false, true), nullptr);

  // Without time stamps entries are written as given, truncating an old file.
  const std::string path = dir + "/plain.log";
  { std::ofstream(path) << "old contents\n"; }
  LogFile* log = openLogFile(path.c_str(), true, false);
  ASSERT_NE(log, nullptr);
  // No newline here, so this call and the next build one line: "a=1 " followed by "b=two ...".
  EXPECT_TRUE(log->printf("a=%d ", 1));
  EXPECT_TRUE(log->printf("b=%s %I64d %ld\n", "two", INT64(1) << 40, LONG(-5)));     // Windows dialect
  EXPECT_EQ(lines(path), (std::vector<std::string>{"a=1 b=two 1099511627776 -5"}));  // flushed at once
  delete log;

  // Constructed directly, a log that could not open still exists as an object; it reports itself
  // closed and refuses entries, where openLogFile gives null.
  LogFile closed((dir + "/missing/y.log").c_str(), false, false);
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.printf("nothing\n"));
}

TEST(LogFile, LibraryLogSwitch) {
  Log* before = tffa::setLibraryLog(nullptr);
  EXPECT_FALSE(logPrint("dropped %d\n", 1));
  const std::string path = testing_support::ScratchRoot() + "/library.log";
  LogFile* log = openLogFile(path.c_str(), false, false);
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(tffa::setLibraryLog(log), nullptr);
  EXPECT_TRUE(logPrint("ERROR CreateFile %s %u\n", "C:\\x.raw", 2u));
  // The swap must come before the delete, or logPrint would be left with a freed log.
  EXPECT_EQ(tffa::setLibraryLog(before), log);
  delete log;
  EXPECT_EQ(lines(path), (std::vector<std::string>{"ERROR CreateFile C:\\x.raw 2"}));
  Log base;
  // This list was not set up by va_start, which is fine only while the base print refuses without
  // reading it.
  va_list none{};
  EXPECT_FALSE(base.print("x", none));
}

}  // namespace

namespace {

// TF_FA_LOG is a prefix: with a trailing separator the log lands in the
// folder, without one beside it with the folder's name in front.
TEST(LibraryLog, OpensAtThePrefix) {
  const std::string dir = testing_support::ScratchRoot();
  std::filesystem::create_directories(dir + "/logs");
  Log* before = tffa::setLibraryLog(nullptr);
  const struct {
    std::string prefix, file;
  } cases[] = {{dir + "/logs/", dir + "/logs/TFALog.txt"}, {dir + "/logs", dir + "/logsTFALog.txt"}};
  const std::regex first("tm:\\d+ \\*\\*\\*TFALog start \\d\\d \\d\\d \\d\\d \\d\\d \\d\\d \\d\\d");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    ASSERT_TRUE(tffa::openLibraryLog(c.prefix.c_str()));
    EXPECT_TRUE(logPrint("next %d\n", 2));
    // Takes the log out and deletes it in one step, so the file is closed before it is read and
    // the next case starts with no log.
    delete tffa::setLibraryLog(nullptr);
    const auto all = lines(c.file);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(std::regex_match(all[0], first)) << all[0];
    EXPECT_TRUE(std::regex_match(all[1], std::regex("tm:\\d+ next 2"))) << all[1];
  }
  EXPECT_FALSE(tffa::openLibraryLog((dir + "/missing/").c_str()));
  // The failed open left no log in place, so the entry is refused.
  EXPECT_FALSE(logPrint("nothing\n"));
  tffa::setLibraryLog(before);
}

}  // namespace
