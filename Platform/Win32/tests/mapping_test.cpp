/*
 * Checks file mappings, both memory-only and backed by a file, through the Win32 calls. Sharing is
 * proved with a real second process: RunHelper starts the win32_regtool program that lies beside
 * the test binary, and it reads or writes the same named mapping while this process holds a view.
 * Names carry the process id, so test runs going on side by side do not meet. The other tests
 * cover when a name disappears, how a file is changed and grown through a mapping, and which error
 * each bad call leaves.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "w2_test_util.h"
#include "windows.h"

extern char** environ;

namespace {

// Runs the helper tool in a second process; answers its exit status and output.
int RunHelper(const std::vector<std::string>& args, std::string* out) {
  char buf[4096];
  // readlink adds no terminator, so one byte is held back and the next line writes it. On failure
  // n is -1 and the path becomes empty.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n > 0 ? n : 0] = 0;
  std::string tool = std::string(buf).substr(0, std::string(buf).find_last_of('/')) + "/win32_regtool";
  // argv needs writable char pointers. They point into these copies, so copy must be complete
  // before the loop and must outlive the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv{tool.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the write end of the pipe. The child has no use for the
  // read end and closes it.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  // posix_spawn returns the error number itself; zero means the child was started.
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading. While it stayed open, the read loop would
  // never see the end of the output.
  close(fds[1]);
  if (rc) {
    close(fds[0]);
    return -1;
  }
  // Read to the end first and wait afterwards. A helper that wrote more than the pipe can hold
  // would block for ever if the parent were already waiting for its exit.
  out->clear();
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A helper ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string UniqueName(const char* base) { return std::string(base) + std::to_string(getpid()); }

}  // namespace

TEST(Mapping, NamedMemoryIsSharedAcrossProcesses) {
  std::string name = "Local\\TarnCardClaim" + std::to_string(getpid());
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(m, nullptr);
  // The call returns a valid handle for a new and for an existing mapping alike; only the last
  // error tells them apart.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  char* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[100], 0);  // new memory is zeroed
  strcpy(view, "thread 4242");
  std::string out;
  // 11 is the length of "thread 4242", the text just written through the view.
  ASSERT_EQ(RunHelper({"mapget", name, "11"}, &out), 0);
  EXPECT_EQ(out, "thread 4242");
  ASSERT_EQ(RunHelper({"mapset", name, "THREAD"}, &out), 0);
  // Six letters were replaced by the other process and " 4242" is still there, so its write
  // reached this view without a new mapping.
  EXPECT_EQ(std::string(view, 11), "THREAD 4242");

  // The same name again: the existing object, ERROR_ALREADY_EXISTS.
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // 4096 bytes lie within the size the object was first created with; the 8192 asked for above
  // does not matter here.
  char* view2 = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 4096));
  ASSERT_NE(view2, nullptr);
  EXPECT_EQ(std::string(view2, 6), "THREAD");
  HANDLE opened = OpenFileMappingW(FILE_MAP_READ, FALSE, std::u16string(name.begin(), name.end()).c_str());
  EXPECT_NE(opened, nullptr);
  // Writing through a read-only handle is refused.
  EXPECT_EQ(MapViewOfFile(opened, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

  // Gone with its last handle and view.
  CloseHandle(opened);
  CloseHandle(again);
  CloseHandle(m);
  HANDLE held = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  EXPECT_NE(held, nullptr) << "views keep it alive";
  // This handle has to go before the views are unmapped, or it would keep the name alive for the
  // last check.
  CloseHandle(held);
  UnmapViewOfFile(view);
  UnmapViewOfFile(view2);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
}

TEST(Mapping, LastHandleRemovesTheName) {
  std::string name = UniqueName("TarnShort");
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name.c_str());
  ASSERT_NE(m, nullptr);
  CloseHandle(m);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  std::string out;
  // The helper's own status 2 reports the missing name; a helper that did not run would give -1.
  EXPECT_EQ(RunHelper({"mapget", name, "1"}, &out), 2);
}

TEST(Mapping, FileMappingsReadAndWriteTheFile) {
  std::string path = w2test::Scratch("map") + "/data.bin";
  {
    // The inner block closes the stream, so the ten bytes are in the file before it is opened
    // again.
    std::ofstream f(path, std::ios::binary);
    f << "0123456789";
  }
  HANDLE file = CreateFileA(w2test::Win(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Size 0 takes the file's present size, here 10 bytes.
  HANDLE m = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(m, nullptr);
  char* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 10), "0123456789");
  memcpy(view, "ab", 2);
  // The address need not be the start of the view or of a page.
  EXPECT_TRUE(FlushViewOfFile(view + 1, 1));
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(m);
  // A larger mapping grows the file.
  m = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 70000, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetFileSize(file, nullptr), 70000u);
  // The offset is one whole 65536-byte allocation unit and length 0 maps the rest: 70000 - 65536 =
  // 4464 bytes, so the last valid index is 4463.
  char* tail = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail[70000 - 65536 - 1], 0);
  UnmapViewOfFile(tail);
  CloseHandle(m);
  CloseHandle(file);
  std::ifstream in(path, std::ios::binary);
  std::string text(10, '\0');
  in.read(text.data(), 10);
  EXPECT_EQ(text, "ab23456789");
}

TEST(Mapping, BadInput) {
  std::string empty = w2test::Scratch("mapbad") + "/empty";
  std::ofstream(empty).close();
  HANDLE ro_file = CreateFileA(w2test::Win(empty).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  ASSERT_NE(ro_file, INVALID_HANDLE_VALUE);
  // The calls are stored as functions and run in the loop below, so each one's last error can be
  // read straight after it.
  struct Case {
    const char* what;
    std::function<HANDLE()> call;
    DWORD error;
  } cases[] = {
      {"no size, no file", [] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"empty file", [&] { return CreateFileMappingA(ro_file, nullptr, PAGE_READONLY, 0, 0, nullptr); },
       ERROR_FILE_INVALID},
      {"writable mapping of a read-only handle",
       [&] { return CreateFileMappingA(ro_file, nullptr, PAGE_READWRITE, 0, 10, nullptr); }, ERROR_ACCESS_DENIED},
      {"bad protection", [] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x1000, 0, 10, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"bad file handle",
       [] { return CreateFileMappingA(HANDLE(uintptr_t(0x9990)), nullptr, PAGE_READONLY, 0, 10, nullptr); },
       ERROR_INVALID_HANDLE},
      {"open missing", [] { return OpenFileMappingA(FILE_MAP_READ, FALSE, "NoSuchMappingAnywhere"); },
       ERROR_FILE_NOT_FOUND},
      {"open unnamed", [] { return OpenFileMappingA(FILE_MAP_READ, FALSE, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Cleared so that an error left by the case before cannot pass for this one's.
    SetLastError(0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseHandle(ro_file);

  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 65536 * 2, nullptr);
  ASSERT_NE(m, nullptr);
  // 4096 is a page multiple but not a multiple of the 65536-byte allocation unit, which is what
  // offsets must keep to.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MAPPED_ALIGNMENT));
  // 65536 + 65537 = 131073, one byte past the mapping's 131072.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 65537), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  void* copy = MapViewOfFile(m, FILE_MAP_COPY, 0, 0, 16);  // copy-on-write of read-only memory is allowed
  EXPECT_NE(copy, nullptr);
  UnmapViewOfFile(copy);
  CloseHandle(m);
  EXPECT_EQ(MapViewOfFile(INVALID_HANDLE_VALUE, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // A stack address never came from MapViewOfFile, so it must be refused and not unmapped.
  int local = 0;
  EXPECT_FALSE(UnmapViewOfFile(&local));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
}
