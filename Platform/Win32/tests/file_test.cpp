/*
 * Checks that the Win32 file, folder, search and path calls behave as on Windows while working on
 * a POSIX file system. Tests make a scratch folder by its POSIX path, hand its Windows form to the
 * calls, and use plain C++ streams to prepare or inspect contents independently of those calls.
 * Expected failures are checked together with the last error, which has to be read before another
 * call can change it. Drive roots, an environment variable and the current folder belong to the
 * whole process, so the tests that change them put them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "tarn/paths.h"
#include "w2_test_util.h"
#include "windows.h"

using w2test::Win;

namespace {

// Reads the raw bytes. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or replaces the file. The stream closes on return, so the data is there for the next
// call to see.
void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

struct AlignedBuffer {
  explicit AlignedBuffer(size_t size, size_t align = 4096) {
    void* p = nullptr;
    EXPECT_EQ(posix_memalign(&p, align, size + align), 0);
    data.reset(static_cast<char*>(p));
  }
  struct Free {
    void operator()(char* p) const { free(p); }
  };
  std::unique_ptr<char, Free> data;
  char* get() { return data.get(); }
};

}  // namespace

TEST(Paths, WindowsPathsMapThroughTheDriveTable) {
  // The root ends in a slash, and the results below still have just one at the join.
  tarn::paths::SetDriveRoot('D', "/srv/media/");
  struct Case {
    const char* in;
    const char* out;  // null: no mapping
  } cases[] = {
      {"C:\\Program Files\\Tarnfell\\a.txt", "/Program Files/Tarnfell/a.txt"},
      {"c:/mixed\\seps//x", "/mixed/seps/x"},
      {"\\\\?\\C:\\long\\name", "/long/name"},
      {"C:", "/"},
      {"relative\\dir\\f.dpx", "relative/dir/f.dpx"},
      {"D:\\clips\\take1.mov", "/srv/media/clips/take1.mov"},
      {"d:clips", "/srv/media/clips"},
      {"Q:\\nothing", nullptr},
      {"/already/posix", "/already/posix"},
  };
  for (const Case& c : cases) {
    auto got = tarn::paths::ToPosix(std::string_view(c.in));
    if (!c.out) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    }
  }
  // The path lies below D:'s root, so that drive is chosen over C:, whose root "/" also contains
  // it.
  EXPECT_EQ(tarn::paths::ToWindows("/srv/media/clips/a.mov"), "D:\\clips\\a.mov");
  // Sharing leading letters with the root is not enough: the match must end at a separator, so
  // this falls back to C:.
  EXPECT_EQ(tarn::paths::ToWindows("/srv/mediax"), "C:\\srv\\mediax");
  EXPECT_EQ(tarn::paths::ToWindows("/"), "C:\\");
  // An empty root takes the drive out of the table, which also leaves later tests without D:.
  tarn::paths::SetDriveRoot('D', "");
  EXPECT_FALSE(tarn::paths::ToPosix(std::string_view("D:\\clips")));

  // A drive that was never set in code can get its root from the environment.
  setenv("TARNFELL_DRIVE_E", "/mnt/e", 1);
  EXPECT_EQ(*tarn::paths::ToPosix(std::string_view("E:\\x")), "/mnt/e/x");
  unsetenv("TARNFELL_DRIVE_E");
}

TEST(Files, CreateDispositions) {
  std::string dir = w2test::Scratch("disp");
  // Success can still set an error: CREATE_ALWAYS and OPEN_ALWAYS report ERROR_ALREADY_EXISTS when
  // the file was there, though both return a valid handle.
  struct Case {
    DWORD disposition;
    bool exists;
    bool ok;
    DWORD error;       // last error after the call
    bool truncated;    // existing content gone
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, false},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, false},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, false},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, true},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, false},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, false},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, false},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, false},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each row gets its own file, so no row sees what an earlier one left behind.
    std::string posix = dir + "/f" + std::to_string(n++) + ".bin";
    if (c.exists) Spit(posix, "hello");
    // A value no row expects: where ERROR_SUCCESS is expected, the call must have reset the error
    // itself.
    SetLastError(12345);
    HANDLE h = CreateFileA(Win(posix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << "disposition " << c.disposition << " exists " << c.exists;
    EXPECT_EQ(GetLastError(), c.error) << "disposition " << c.disposition << " exists " << c.exists;
    if (h != INVALID_HANDLE_VALUE) {
      // "hello" is 5 bytes. OPEN_ALWAYS on an existing file keeps them, while CREATE_ALWAYS and
      // new files show 0.
      EXPECT_EQ(GetFileSize(h, nullptr), c.exists && !c.truncated ? 5u : 0u) << c.disposition;
      CloseHandle(h);
    }
  }
  // A missing folder is a path error, not a file error.
  HANDLE h = CreateFileA(Win(dir + "/no/such/f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // A folder opens only with backup semantics.
  h = CreateFileA(Win(dir).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // The same call as before except for the flag, so the flag alone decides.
  h = CreateFileA(Win(dir).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(Files, ShareModesInsideTheProcess) {
  std::string posix = w2test::Scratch("share") + "/held.txt";
  std::string name = Win(posix);
  // Writes, and lets others only read; the opens below are judged against this.
  HANDLE first = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  // Another writer conflicts with the share mode; a reader that shares writing is fine.
  EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  // Sharing is checked both ways: this open asks for nothing the first handle forbids, but its own
  // share mode excludes the writing already going on.
  EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);  // does not share the first handle's writing
  HANDLE reader =
      CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(reader, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS refused by sharing must not have truncated the file.
  DWORD wrote = 0;
  ASSERT_TRUE(WriteFile(first, "abc", 3, &wrote, nullptr));
  // The file holds "abc" by now, so truncating before the sharing check would show up in the next
  // line.
  EXPECT_EQ(CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(Slurp(posix), "abc");
  // Neither open handle shares deletion, so the delete fails until both are closed.
  EXPECT_FALSE(DeleteFileA(name.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(reader);
  CloseHandle(first);
  EXPECT_TRUE(DeleteFileA(name.c_str()));

  // The C run time's secure open holds the file exclusively while open.
  std::u16string wname(name.begin(), name.end());
  FILE* log = nullptr;
  ASSERT_EQ(_wfopen_s(&log, wname.c_str(), u"w"), 0);
  FILE* again = nullptr;
  EXPECT_NE(_wfopen_s(&again, wname.c_str(), u"w"), 0);
  EXPECT_EQ(again, nullptr);
  fputs("line\n", log);
  // Closing ends the exclusive hold; the open for reading further down depends on it.
  fclose(log);
  EXPECT_EQ(Slurp(posix), "line\n");
  ASSERT_EQ(_wfopen_s(&again, wname.c_str(), u"r"), 0);
  fclose(again);
}

TEST(Files, SynchronousReadWriteSeekAndSize) {
  std::string posix = w2test::Scratch("sync") + "/data.bin";
  // Puts the drive before a path that keeps its forward slashes, which the wide call must accept
  // as well.
  HANDLE h = CreateFileW(std::u16string(u"C:").append(std::u16string(posix.begin(), posix.end())).c_str(),
                         GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // Reading 4 bytes from position 2 gives "2345" and leaves the position at 6.
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, 4, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "2345");
  // The file is 10 bytes long, so 3 before the end is 7. The read asks for 16 bytes and succeeds
  // with the 3 that are left.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "789");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);

  // Before the start fails; a 64-bit position goes through the high word.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  LONG high = 1;
  // High word 1 and low word 16 make 4294967312. Moving there does not grow the file; SetEndOfFile
  // does.
  EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD size_high = 0;
  EXPECT_EQ(GetFileSize(h, &size_high), 16u);
  EXPECT_EQ(size_high, 1u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, (1ll << 32) + 16);
  LARGE_INTEGER to;
  // Cuts the file back to 4 bytes, which is why only "0123" is left at the end.
  to.QuadPart = 4;
  ASSERT_TRUE(SetFilePointerEx(h, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 4);
  EXPECT_TRUE(FlushFileBuffers(h));
  EXPECT_EQ(GetFileType(h), DWORD(FILE_TYPE_DISK));
  CloseHandle(h);
  EXPECT_EQ(Slurp(posix), "0123");
}

TEST(Files, BadInputAnswersAsWindowsDoes) {
  char buf[8];
  DWORD n = 99;
  // Null, the invalid marker and a made-up value must all be refused without being followed as
  // pointers.
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x7777770))}) {
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // n started at 99, so the failed read must have set it to zero.
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEndOfFile(h));
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_FALSE(CancelIo(h));
    EXPECT_FALSE(FindNextFileA(h, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  // 99 is not a creation disposition, and the argument is refused before the missing file matters.
  EXPECT_EQ(CreateFileA("C:\\x", GENERIC_READ, 0, nullptr, 99, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

  std::string posix = w2test::Scratch("bad") + "/f";
  HANDLE h = CreateFileA(Win(posix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Null memory is an error only when there are bytes to move; the zero-length write below passes.
  EXPECT_FALSE(WriteFile(h, nullptr, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOACCESS));
  EXPECT_TRUE(WriteFile(h, nullptr, 0, &n, nullptr));  // nothing to move, nothing to check
  EXPECT_FALSE(ReadFile(h, buf, 4, nullptr, nullptr));  // a synchronous call needs its count
  // 7 is none of the three starting points FILE_BEGIN, FILE_CURRENT and FILE_END.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  OVERLAPPED ov{};
  EXPECT_FALSE(GetOverlappedResult(h, &ov, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  CloseHandle(h);

  // Too-small buffers report the size needed, terminator included.
  char small[2];
  // A buffer that is too small returns the size with the terminator, and a successful call returns
  // the length without it. That is why the second call gives need - 1.
  DWORD need = GetCurrentDirectoryA(sizeof small, small);
  std::vector<char> big(need);
  EXPECT_EQ(GetCurrentDirectoryA(need, big.data()), need - 1);
  EXPECT_EQ(strlen(big.data()), need - 1);
  EXPECT_EQ(big[1], ':');
  need = GetTempPathA(0, nullptr);
  std::vector<char> tmp(need);
  EXPECT_EQ(GetTempPathA(need, tmp.data()), need - 1);
  // The terminator sits at need - 1, so this is the last character: for "C:\tmp\" need is 8 and
  // index 6 holds the backslash.
  EXPECT_EQ(tmp[need - 2], '\\');
}

TEST(Files, FolderCallsAndErrors) {
  std::string dir = w2test::Scratch("dirs");
  std::string sub = Win(dir + "/Sub");
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(GetFileAttributesA(sub.c_str()) & FILE_ATTRIBUTE_DIRECTORY, DWORD(FILE_ATTRIBUTE_DIRECTORY));
  Spit(dir + "/Sub/a.txt", "abc");
  EXPECT_FALSE(RemoveDirectoryA(sub.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));

  std::string a = Win(dir + "/Sub/a.txt"), b = Win(dir + "/b.txt");
  // TRUE means fail if the target exists, so the first copy works and the repeat does not.
  ASSERT_TRUE(CopyFileA(a.c_str(), b.c_str(), TRUE));
  EXPECT_FALSE(CopyFileA(a.c_str(), b.c_str(), TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  EXPECT_FALSE(MoveFileA(a.c_str(), b.c_str()));
  // Moving onto an existing file has a different error from copying onto one.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileExA(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesA(a.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExA(b.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.nFileSizeLow, 3u);

  ASSERT_TRUE(SetFileAttributesA(b.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesA(b.c_str()) & FILE_ATTRIBUTE_READONLY);
  // POSIX would allow this, since unlinking depends on the folder's permissions; the read-only
  // attribute has to be checked separately.
  EXPECT_FALSE(DeleteFileA(b.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(SetFileAttributesA(b.c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA(b.c_str()));
  EXPECT_FALSE(DeleteFileA(b.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // Works now because a.txt, the folder's only entry, was moved out.
  EXPECT_TRUE(RemoveDirectoryA(sub.c_str()));

  // The current folder round-trips through its Windows form.
  char old[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryA(Win(dir).c_str()));
  char now[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, now);
  EXPECT_EQ(std::string(now), Win(dir));
  char full[MAX_PATH];
  // "x" does not exist: the path is resolved as text, against the current folder.
  ASSERT_NE(_fullpath(full, "x\\..\\y.txt", sizeof full), nullptr);
  EXPECT_EQ(std::string(full), Win(dir) + "\\y.txt");
  // A size of 4 cannot hold the full path, and the answer is null rather than a cut-off path.
  EXPECT_EQ(_fullpath(full, "y.txt", 4), nullptr);
  // The current folder is shared by the whole process, so later tests need the old one back.
  SetCurrentDirectoryA(old);
  EXPECT_FALSE(SetCurrentDirectoryA(Win(dir + "/missing").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  ULARGE_INTEGER avail, total, free_bytes;
  ASSERT_TRUE(GetDiskFreeSpaceExA(Win(dir).c_str(), &avail, &total, &free_bytes));
  EXPECT_GT(total.QuadPart, 0u);
  DWORD spc, bps, fc, tc;
  ASSERT_TRUE(GetDiskFreeSpaceA("C:\\", &spc, &bps, &fc, &tc));
  EXPECT_GE(bps, 512u);
}

TEST(Files, FindMatchesWildcardsCaseBlind) {
  std::string dir = w2test::Scratch("find");
  for (const char* f : {"TFMCMpeg.dll", "other.DLL", "readme.txt", "a1.dpx", "a22.dpx", "noext"}) Spit(dir + "/" + f, "x");
  // Names are listed in the order the search must return them, sorted without regard to case:
  // "other.DLL" comes before "TFMCMpeg.dll", though byte order would reverse them. "*.*" also
  // matches "noext", which has no dot, and the two dot entries.
  struct Case {
    const char* mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*.dll", {"other.DLL", "TFMCMpeg.dll"}},
      {"a?.DPX", {"a1.dpx"}},
      {"a*.dpx", {"a1.dpx", "a22.dpx"}},
      {"*.*", {".", "..", "a1.dpx", "a22.dpx", "noext", "other.DLL", "readme.txt", "TFMCMpeg.dll"}},
      {"README.TXT", {"readme.txt"}},
      {"*mpeg*", {"TFMCMpeg.dll"}},
  };
  for (const Case& c : cases) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((Win(dir) + "\\" + c.mask).c_str(), &fd);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.mask;
    std::vector<std::string> got;
    // FindFirstFileA has already delivered the first name, so it is stored before the next one is
    // asked for.
    do got.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    EXPECT_TRUE(FindClose(h));
    EXPECT_EQ(got, c.names) << c.mask;
  }
  WIN32_FIND_DATAW wfd;
  std::string w = Win(dir) + "\\*.txt";
  HANDLE h = FindFirstFileW(std::u16string(w.begin(), w.end()).c_str(), &wfd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(wfd.cFileName), u"readme.txt");
  // Spit wrote a single "x" to each file.
  EXPECT_EQ(wfd.nFileSizeLow, 1u);
  FindClose(h);

  WIN32_FIND_DATAA fd;
  // A folder without a match and a folder that is missing give different errors, as the next two
  // checks show.
  EXPECT_EQ(FindFirstFileA((Win(dir) + "\\*.mov").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileA((Win(dir) + "\\nope\\*.mov").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST(Files, RunTimePathHelpers) {
  // Each piece keeps its own punctuation: the colon with the drive, the separators with the
  // folder, the dot with the extension. Only the last dot starts an extension, so "name.tar.gz"
  // splits into "name.tar" and ".gz".
  struct Case {
    const char* path;
    const char *drive, *dir, *fname, *ext;
  } cases[] = {
      {"C:\\clips\\take_0001.dpx", "C:", "\\clips\\", "take_0001", ".dpx"},
      {"relative/dir/name.tar.gz", "", "relative/dir/", "name.tar", ".gz"},
      {"noext", "", "", "noext", ""},
      {"D:file.mov", "D:", "", "file", ".mov"},
      {"\\folder\\", "", "\\folder\\", "", ""},
  };
  for (const Case& c : cases) {
    char drive[_MAX_DRIVE], dir[_MAX_DIR], fname[_MAX_FNAME], ext[_MAX_EXT];
    _splitpath(c.path, drive, dir, fname, ext);
    EXPECT_STREQ(drive, c.drive) << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(fname, c.fname) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
    char back[_MAX_PATH];
    // Joining the pieces must give back the input exactly, forward slashes and empty parts
    // included.
    _makepath(back, drive, dir, fname, ext);
    EXPECT_STREQ(back, c.path) << c.path;
  }
  char out[_MAX_PATH];
  // For bare pieces the colon, the backslash after the folder and the dot are added. No backslash
  // goes before the folder, so the path stays relative to the drive.
  _makepath(out, "C", "clips", "a", "dpx");
  EXPECT_STREQ(out, "C:clips\\a.dpx");
  WCHAR wdrive[_MAX_DRIVE], wext[_MAX_EXT];
  // Null may be passed for the parts that are not wanted.
  _wsplitpath(u"E:\\x\\y.wav", wdrive, nullptr, nullptr, wext);
  EXPECT_EQ(std::u16string(wdrive), u"E:");
  EXPECT_EQ(std::u16string(wext), u".wav");
}
