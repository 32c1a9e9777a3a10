// A thread's line in the host's thread table: its fields follow the name's
// last parenthesis, whatever the name holds, and a line without them gives
// no state.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <tarn/thread_stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

TEST(ThreadStat, FieldsFollowTheNamesLastParenthesis) {
  struct Case {
    const char* line;
    char state;
    const char* word16;  // the nice value, or "" when the line has too few fields
  } cases[] = {
      {"4242 (worker) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 20 -5 1 0\n", 'S', "-5"},
      // A name may hold spaces and parentheses, a closing one before a space
      // included.
      {"4243 (a) R (b) x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 20 3 1 0\n", 'R', "3"},
      {"4244 (deck) D 1\n", 'D', ""},
      {"4245 (no state)", '?', ""},
      {"4246 cut (at the na", '?', ""},
      {"", '?', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(tarn::threadstat::State(c.line), c.state);
    const std::vector<std::string> words = tarn::threadstat::Words(c.line);
    EXPECT_EQ(words.size() > 16 ? words[16] : std::string(), c.word16);
    if (c.state != '?') {
      EXPECT_EQ(words.front(), std::string(1, c.state));
    }
  }
}

TEST(ThreadStat, ReadsThisThreadRunningAndNoEndedOne) {
  char line[512];
  const pid_t self = pid_t(syscall(SYS_gettid));
  ASSERT_TRUE(tarn::threadstat::Read(self, line, sizeof line));
  EXPECT_EQ(tarn::threadstat::State(line), 'R') << line;
  // Kept open, the file is read again from its start.
  const int fd = tarn::threadstat::Open(self);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tarn::threadstat::ReadLine(fd, line, sizeof line));
  ASSERT_TRUE(tarn::threadstat::ReadLine(fd, line, sizeof line));
  EXPECT_EQ(tarn::threadstat::State(line), 'R') << line;
  close(fd);
  // No thread of this process has number 0.
  EXPECT_FALSE(tarn::threadstat::Read(0, line, sizeof line));
  EXPECT_EQ(line[0], 0);
}

}  // namespace
