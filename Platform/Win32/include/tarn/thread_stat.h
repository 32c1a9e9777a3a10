// A thread's line in the host's table of this process's threads
// (/proc/self/task/<tid>/stat): "tid (name) state ...". The name may hold
// anything, spaces and parentheses included, so the fields follow its last
// closing parenthesis: the state first (R running or ready to run, S asleep,
// D waiting in the kernel), then the others in the table's order. One reading
// of it for the clock's reports, its lockstep and the paced clock's look at
// whether the whole process waits.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace tarn::threadstat {

// The thread's stat file, open for reading (-1 when the thread has ended).
inline int Open(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
  return open(path, O_RDONLY | O_CLOEXEC);
}

// The file's line now, read from its start into `line` (size bytes, the
// line cut to fit) and ended with a zero; false, the line empty, when
// nothing could be read. The file may be kept open and read again.
inline bool ReadLine(int fd, char* line, size_t size) {
  if (size == 0) return false;
  line[0] = 0;
  if (fd < 0) return false;
  const ssize_t n = pread(fd, line, size - 1, 0);
  line[n > 0 ? size_t(n) : 0] = 0;
  return n > 0;
}

// The thread's line, read once; false when the thread has ended.
inline bool Read(pid_t tid, char* line, size_t size) {
  const int fd = Open(tid);
  const bool read = ReadLine(fd, line, size);
  if (fd >= 0) close(fd);
  return read;
}

// The fields after the name, the state first; null when the line has none.
inline const char* Fields(const char* line) {
  const char* end = std::strrchr(line, ')');
  return end && end[1] == ' ' && end[2] ? end + 2 : nullptr;
}

// The state letter, '?' when the line has none.
inline char State(const char* line) {
  const char* fields = Fields(line);
  return fields ? *fields : '?';
}

// The fields after the name, one word each: the table's field n (the state
// is field 3) is word n - 3. A word the line's end cut off is left out.
inline std::vector<std::string> Words(const char* line) {
  std::vector<std::string> words;
  const char* c = Fields(line);
  if (!c) return words;
  std::string word;
  for (; *c; ++c) {
    if (*c == ' ' || *c == '\n') {
      words.push_back(word);
      word.clear();
    } else {
      word += *c;
    }
  }
  return words;
}

}  // namespace tarn::threadstat
