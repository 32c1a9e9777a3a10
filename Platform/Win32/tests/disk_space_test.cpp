// A folder given a space limit fails the write that would grow its files past
// it, as a full disk does, whatever way the write arrives; writes inside a
// file's present length and files elsewhere go through.
#include "tarn/disk_space.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "w2_test_util.h"
#include "windows.h"

namespace {

struct LimitedFolder {
  explicit LimitedFolder(uint64_t bytes) : path(w2test::Scratch("full")) {
    tarn::disk_space::LimitFolder(path, bytes);
  }
  ~LimitedFolder() { tarn::disk_space::ClearFolder(path); }
  std::string path;
};

HANDLE Create(const std::string& posix, DWORD flags = 0) {
  return CreateFileA(w2test::Win(posix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL | flags, nullptr);
}

// Writes `length` bytes at `offset` through the handle; the Win32 error of the
// write (ERROR_SUCCESS when it went through).
DWORD WriteAt(HANDLE h, uint64_t offset, DWORD length, bool overlapped) {
  std::vector<char> bytes(length, 'x');
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  if (overlapped) ov.hEvent = w2test::MakeEvent();
  DWORD done = 0;
  BOOL ok = WriteFile(h, bytes.data(), length, overlapped ? nullptr : &done, &ov);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(h, &ov, &done, TRUE);
    error = ok ? ERROR_SUCCESS : GetLastError();
  }
  if (overlapped) w2test::CloseEvent(ov.hEvent);
  return error;
}

TEST(DiskSpace, GrowthPastTheLimitFailsAndWritesNothing) {
  for (bool overlapped : {false, true}) {
    SCOPED_TRACE(overlapped ? "overlapped" : "synchronous");
    LimitedFolder folder(10000);
    HANDLE h = Create(folder.path + "/a.bin", overlapped ? FILE_FLAG_OVERLAPPED : 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WriteAt(h, 0, 6000, overlapped), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(tarn::disk_space::FolderBytesLeft(folder.path), 4000u);
    // Rewriting what the file holds costs nothing (a header patched at close).
    EXPECT_EQ(WriteAt(h, 0, 6000, overlapped), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(WriteAt(h, 6000, 4001, overlapped), DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(GetFileSize(h, nullptr), 6000u) << "a refused write leaves the file as it was";
    // A write that fits still goes, up to the last byte.
    EXPECT_EQ(WriteAt(h, 6000, 4000, overlapped), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(WriteAt(h, 10000, 1, overlapped), DWORD(ERROR_DISK_FULL));
    CloseHandle(h);
  }
}

// Setting the end of file further out reserves the blocks: it is charged as a
// write would be, and what it reserved is then written at no cost.
TEST(DiskSpace, GrowingTheEndOfFileIsChargedAndReservesTheRoom) {
  LimitedFolder folder(10000);
  HANDLE h = Create(folder.path + "/a.bin");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  auto setEnd = [h](LONG at) {
    SetFilePointer(h, at, nullptr, FILE_BEGIN);
    return SetEndOfFile(h) ? DWORD(ERROR_SUCCESS) : GetLastError();
  };
  EXPECT_EQ(setEnd(10001), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u) << "a refused growth leaves the file as it was";
  EXPECT_EQ(setEnd(8000), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(GetFileSize(h, nullptr), 8000u);
  EXPECT_EQ(tarn::disk_space::FolderBytesLeft(folder.path), 2000u);
  EXPECT_EQ(WriteAt(h, 0, 8000, false), DWORD(ERROR_SUCCESS)) << "the reserved room is there";
  EXPECT_EQ(setEnd(4000), DWORD(ERROR_SUCCESS)) << "shrinking is never refused";
  EXPECT_EQ(GetFileSize(h, nullptr), 4000u);
  CloseHandle(h);
}

TEST(DiskSpace, TheLimitIsSharedBelowTheFolderAndStopsAtItsEdge) {
  LimitedFolder folder(5000);
  const std::string sub = folder.path + "/sub";
  ASSERT_TRUE(CreateDirectoryA(w2test::Win(sub).c_str(), nullptr));
  HANDLE a = Create(folder.path + "/a.bin");
  HANDLE b = Create(sub + "/b.bin");
  // A neighbour whose name starts like the folder's is not below it.
  HANDLE outside = Create(folder.path + "-other.bin");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  ASSERT_NE(outside, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAt(a, 0, 3000, false), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WriteAt(b, 0, 3000, false), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(WriteAt(b, 0, 2000, false), DWORD(ERROR_SUCCESS));
  EXPECT_EQ(WriteAt(outside, 0, 100000, false), DWORD(ERROR_SUCCESS));
  tarn::disk_space::ClearFolder(folder.path);
  EXPECT_EQ(WriteAt(a, 3000, 100000, false), DWORD(ERROR_SUCCESS)) << "room again once the limit is gone";
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(outside);
  DeleteFileA(w2test::Win(folder.path + "-other.bin").c_str());
}

TEST(DiskSpace, FreeSpaceOfALimitedFolderIsWhatItMayStillGrowBy) {
  LimitedFolder folder(5000);
  const std::string sub = folder.path + "/sub";
  ASSERT_TRUE(CreateDirectoryA(w2test::Win(sub).c_str(), nullptr));
  HANDLE a = Create(sub + "/a.bin");
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  EXPECT_EQ(WriteAt(a, 0, 1536, false), DWORD(ERROR_SUCCESS));
  CloseHandle(a);
  for (const std::string& where : {folder.path, sub}) {
    ULARGE_INTEGER avail{}, total{}, free_total{};
    ASSERT_TRUE(GetDiskFreeSpaceExA(w2test::Win(where).c_str(), &avail, &total, &free_total)) << where;
    EXPECT_EQ(avail.QuadPart, 5000u - 1536u) << where;
    EXPECT_EQ(free_total.QuadPart, 5000u - 1536u) << where;
    EXPECT_GT(total.QuadPart, avail.QuadPart) << where;
  }
  ULARGE_INTEGER outside{};
  ASSERT_TRUE(GetDiskFreeSpaceExA(w2test::Win(folder.path + "/..").c_str(), &outside, nullptr, nullptr));
  EXPECT_GT(outside.QuadPart, 5000u) << "the folder's parent is not limited";
}

}  // namespace
