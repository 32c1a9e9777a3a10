// Unbuffered and overlapped file I/O on a real disk folder and on tmpfs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "w2_test_util.h"
#include "windows.h"

using w2test::Win;

namespace {

// Runs the same unbuffered file tests on a disk folder and on tmpfs, skipping a folder that is
// absent or on the wrong kind of file system. Setup makes a scratch folder, asks for its sector
// size and allocates an aligned buffer; the tests derive their valid and misaligned requests from
// that sector size. They cover synchronous transfers, reserved space and overlapped requests,
// comparing what is read back with the buffer that was written.
constexpr long kTmpfsMagic = 0x01021994;

struct Root {
  const char* base;
  bool want_tmpfs;
};

class Unbuffered : public ::testing::TestWithParam<Root> {
 protected:
  void SetUp() override {
    struct statfs fs;
    if (statfs(GetParam().base, &fs) != 0) GTEST_SKIP() << GetParam().base << " is not there";
    bool tmpfs = fs.f_type == kTmpfsMagic;
    // A machine may mount either folder differently, and a run there would test the wrong file
    // system under the parameter's name.
    if (tmpfs != GetParam().want_tmpfs) {
      GTEST_SKIP() << GetParam().base << (tmpfs ? " is tmpfs" : " is not tmpfs");
    }
    dir_ = w2test::MakeFolder(GetParam().base, "tarnfell-w2-unbuffered");
    ASSERT_FALSE(dir_.empty());
    DWORD spc, free_clusters, total;
    ASSERT_TRUE(GetDiskFreeSpaceA(Win(dir_).c_str(), &spc, &sector_, &free_clusters, &total));
    ASSERT_GE(sector_, 512u);
    // An address aligned to 4096 suits any sector size up to that. aligned_alloc also wants the
    // size to be a multiple of the alignment.
    buffer_ = static_cast<char*>(aligned_alloc(4096, kSize + 4096));
  }
  // Runs after a skipped or failed SetUp as well: free accepts the null buffer, and the check
  // keeps rm from being given an empty path.
  void TearDown() override {
    free(buffer_);
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // 262144 bytes, a whole number of 512-byte or 4096-byte sectors, so full transfers meet the
  // length rule.
  static constexpr DWORD kSize = 256 * 1024;
  std::string dir_;
  DWORD sector_ = 0;
  char* buffer_ = nullptr;
};

TEST_P(Unbuffered, AlignedRoundTripAndMisalignedRefused) {
  std::string name = Win(dir_ + "/frame.dpx");
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (DWORD i = 0; i < kSize; ++i) buffer_[i] = char(i * 7 + 3);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, buffer_, kSize, &n, nullptr));
  EXPECT_EQ(n, kSize);

  // Misaligned address, length and position: refused, never silently buffered.
  struct Bad {
    DWORD buffer_offset, length, position;
  } bad[] = {{1, sector_, 0}, {0, sector_ - 1, 0}, {0, sector_ + 100, 0}, {0, sector_, 100}};
  // Each case breaks one rule and keeps the others. With 512-byte sectors they are address +1,
  // length 511, length 612 and position 100.
  for (const Bad& b : bad) {
    ASSERT_NE(SetFilePointer(h, LONG(b.position), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_FALSE(WriteFile(h, buffer_ + b.buffer_offset, b.length, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ReadFile(h, buffer_ + b.buffer_offset, b.length, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, kSize);

  char* back = static_cast<char*>(aligned_alloc(4096, kSize));
  ASSERT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
  ASSERT_TRUE(ReadFile(h, back, kSize, &n, nullptr));
  EXPECT_EQ(n, kSize);
  // Also shows that no refused write got through: the first case would have put buffer_[1], which
  // is 10, where buffer_[0], which is 3, belongs.
  EXPECT_EQ(memcmp(back, buffer_, kSize), 0);
  // A read across the end stops there.
  ASSERT_NE(SetFilePointer(h, LONG(kSize - sector_), nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  // Asks for four sectors with one left. With 512-byte sectors that is 2048 bytes wanted at
  // position 261632 and 512 returned, as a success.
  ASSERT_TRUE(ReadFile(h, back, 4 * sector_, &n, nullptr));
  EXPECT_EQ(n, sector_);
  free(back);
  CloseHandle(h);
}

TEST_P(Unbuffered, PreallocationReservesBlocks) {
  std::string posix = dir_ + "/prealloc.mov";
  HANDLE h = CreateFileA(Win(posix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const LONG size = 8 * 1024 * 1024;
  ASSERT_EQ(SetFilePointer(h, size, nullptr, FILE_BEGIN), DWORD(size));
  // Extends the empty file to the file pointer, without any data being written.
  ASSERT_TRUE(SetEndOfFile(h));
  struct stat st;
  ASSERT_EQ(stat(posix.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 MiB needs
  // at least 16384 of them.
  EXPECT_GE(int64_t(st.st_blocks) * 512, int64_t(size)) << "the file was left sparse";
  CloseHandle(h);
}

TEST_P(Unbuffered, OverlappedWritesAndReadsComplete) {
  std::string name = Win(dir_ + "/ov.bin");
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr int kBlocks = 8;
  const DWORD block = kSize / kBlocks;
  // Mixing in i >> 9 makes neighbouring 512-byte stretches differ: byte 0 is 0 but byte 512 is 1.
  for (DWORD i = 0; i < kSize; ++i) buffer_[i] = char(i ^ (i >> 9));
  // The records and buffer_ must stay in place until every request has completed, so the array
  // outlives both loops.
  OVERLAPPED ov[kBlocks];
  for (int i = 0; i < kBlocks; ++i) {
    ov[i] = OVERLAPPED{};
    // An overlapped request takes its position from the record, not from the file pointer; block 3
    // goes to 98304.
    ov[i].Offset = DWORD(i * block);
    ov[i].hEvent = w2test::MakeEvent();
    BOOL ok = WriteFile(h, buffer_ + i * block, block, nullptr, &ov[i]);
    // A request may finish at once or stay pending, and both count as issued.
    ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
  }
  // Collected last to first, so no result may depend on being asked for in the order of issue.
  for (int i = kBlocks - 1; i >= 0; --i) {
    w2test::WaitEvent(ov[i].hEvent);
    DWORD n = 0;
    ASSERT_TRUE(GetOverlappedResult(h, &ov[i], &n, TRUE));
    EXPECT_EQ(n, block);
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov[i]));
  }
  // Overlapped reads, one of them across the end of the file.
  char* back = static_cast<char*>(aligned_alloc(4096, kSize));
  OVERLAPPED r{};
  r.hEvent = ov[0].hEvent;
  BOOL ok = ReadFile(h, back, kSize, nullptr, &r);
  ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING);
  DWORD n = 0;
  ASSERT_TRUE(GetOverlappedResult(h, &r, &n, TRUE));
  EXPECT_TRUE(w2test::EventSignalled(r.hEvent));
  EXPECT_EQ(n, kSize);
  EXPECT_EQ(memcmp(back, buffer_, kSize), 0);
  r = OVERLAPPED{};
  // Starts exactly at the end, where no byte is left, so the result is an end-of-file error and
  // not a short read.
  r.Offset = kSize;
  ok = ReadFile(h, back, sector_, nullptr, &r);
  if (!ok) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  }
  EXPECT_FALSE(GetOverlappedResult(h, &r, &n, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  // A misaligned overlapped request fails at once, nothing pending.
  r = OVERLAPPED{};
  r.Offset = 3;
  EXPECT_FALSE(ReadFile(h, back, sector_, nullptr, &r));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // Overlapped handles need the record.
  EXPECT_FALSE(ReadFile(h, back, sector_, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  free(back);
  // r only borrowed the first record's event, so closing the array's events closes each one once.
  for (auto& o : ov) w2test::CloseEvent(o.hEvent);
  CloseHandle(h);
}

// The parameter's file system becomes the suffix of the test name, Disk or Tmpfs, so the two names
// must stay distinct.
INSTANTIATE_TEST_SUITE_P(DiskAndTmpfs, Unbuffered,
                         ::testing::Values(Root{"/var/tmp", false}, Root{"/dev/shm", true}),
                         [](const auto& info) { return std::string(info.param.want_tmpfs ? "Tmpfs" : "Disk"); });

}  // namespace
