// Numbered sequences: naming and scanning, pre-creation, writing and
// deleting through the file pool, seeking, the start index override and a
// frame write that does not finish in time.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../src/sequence/SequentialFile.h"
#include "sequence_test_support.h"
#include "testing/scratch.h"

using namespace tffa_test;

namespace {

constexpr DWORD kFileBytes = 4096;

// A format whose frame files hold one sector-sized block with the frame
// number in it.
class BlockSequence : public SequentialFile {
 public:
  BlockSequence() : m_block(alignedBuffer(kFileBytes)) {
    std::memset(&m_ov, 0, sizeof m_ov);
    m_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ~BlockSequence() override {
    closeAll();
    CloseHandle(m_ov.hEvent);
  }
  bool readFile(FileHandle& file, Info*) override {
    DWORD got = 0;
    if (!ReadFile(file.file, m_block.get(), kFileBytes, &got, nullptr) || got != kFileBytes) return false;
    int number;
    std::memcpy(&number, m_block.get(), sizeof number);
    framesRead.push_back(number);
    return true;
  }
  DWORD fileBytes() override { return kFileBytes; }
  bool writeFile(FileHandle& file, Info*) override {
    const int number = file.index - 1;
    std::memcpy(m_block.get(), &number, sizeof number);
    return tffa::writeWholeFile(file.file, m_block.get(), kFileBytes, m_ov, tffa::kFrameWriteTimeoutMs);
  }
  bool prepareHeader() override { return headerOk; }

  std::vector<int> framesRead;
  bool headerOk = true;

 private:
  Buffer m_block;
  OVERLAPPED m_ov;
};

std::string folderFor(const std::string& name) {
  return makeFolder(testing_support::ScratchRoot() + "/" + name);
}

void touch(const std::string& path) { writeBytes(path, std::vector<unsigned char>(kFileBytes, 0)); }

struct NamingCase {
  const char* name;
  std::vector<std::string> files;  // made in the case's folder first
  const char* given;               // relative to the folder
  const char* prefix;              // relative to the folder
  int digits;
  const char* suffix;
  int first;
  DWORD count;
  const char* firstName;  // the name buffer after naming, relative
};

class SequenceNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(SequenceNaming, PatternAndScan) {
  const NamingCase& c = GetParam();
  const std::string folder = folderFor(std::string("naming_") + c.name);
  for (const std::string& f : c.files) touch(folder + "/" + f);
  BlockSequence seq;
  const std::string given = std::string(c.given).rfind("\\\\?\\", 0) == 0
                                ? std::string("\\\\?\\") + folder + "/" + (c.given + 4)
                                : folder + "/" + c.given;
  ASSERT_TRUE(seq.setFileName(given.c_str()));
  EXPECT_EQ(seq.prefix(), folder + "/" + c.prefix);
  EXPECT_EQ(seq.digitCount(), c.digits);
  EXPECT_EQ(seq.suffix(), c.suffix);
  EXPECT_EQ(seq.firstIndex(), c.first);
  EXPECT_EQ(seq.fileCount(), c.count);
  EXPECT_EQ(std::string(seq.currentName()), folder + "/" + c.firstName);
}

const NamingCase kNamingCases[] = {
    {"numbered",
     {"clip.0000123.dpx", "clip.0000124.dpx", "clip.0000125.dpx", "clip.0000126.dpx", "clip.0000127.dpx",
      "clip.0000128.dpx", "clip.0000129.dpx", "clip.0000130.dpx", "other.dpx"},
     "clip.0000125.dpx",
     "clip.",
     7,
     ".dpx",
     123,
     8,
     "clip.0000123.dpx"},
    {"gap",
     {"gap.0001.dpx", "gap.0002.dpx", "gap.0004.dpx"},
     "gap.0002.dpx",
     "gap.",
     4,
     ".dpx",
     1,
     3,
     "gap.0001.dpx"},
    {"nodigits", {"still.tga"}, "still.tga", "still.tga", 0, "", 0, 1, "still.tga"},
    {"nodigitsmissing", {}, "still.tga", "still.tga", 0, "", 0, 0, "still.tga"},
    {"inner",
     {"take_0012_final.dpx", "take_0013_final.dpx"},
     "take_0013_final.dpx",
     "take_",
     4,
     "_final.dpx",
     12,
     2,
     "take_0012_final.dpx"},
    {"nofiles", {}, "new.0000000.cin", "new.", 7, ".cin", 0, 0, "new.0000000.cin"},
    {"mask", {"m.007.tga", "m.009.tga"}, "m.???.tga", "m.", 3, ".tga", 7, 2, "m.007.tga"},
    {"longpath", {"lp.10.tga"}, "\\\\?\\lp.10.tga", "lp.", 2, ".tga", 10, 1, "lp.10.tga"},
    // Files match the mask but carry no digits there: first index -1, which
    // is written with its sign.
    {"letters", {"x.ab.tga"}, "x.??.tga", "x.", 2, ".tga", -1, 0, "x.-01.tga"},
    {"wide", {"w.99.tga", "w.100.tga"}, "w.99.tga", "w.", 2, ".tga", 99, 1, "w.99.tga"},
};

INSTANTIATE_TEST_SUITE_P(Table, SequenceNaming, ::testing::ValuesIn(kNamingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A number wider than the digit count is written in full.
TEST(SequenceNamingWidth, WiderNumbersInFull) {
  const std::string folder = folderFor("width");
  BlockSequence seq;
  ASSERT_TRUE(seq.setFileName((folder + "/n.98.tga").c_str()));
  TFFA_TGAFileInfo info;
  info.start_frame_index = 99;
  info.expectedFrames = 2;
  seq.setSequenceInfo(info);
  ASSERT_TRUE(seq.openForWrite());
  EXPECT_TRUE(seq.writeNext(nullptr));
  EXPECT_TRUE(seq.writeNext(nullptr));
  EXPECT_TRUE(seq.closeWrite());
  EXPECT_EQ(fileSize(folder + "/n.99.tga"), kFileBytes);
  EXPECT_EQ(fileSize(folder + "/n.100.tga"), kFileBytes);
}

struct PreCreateCase {
  const char* name;
  int expected;  // file count given to the writer
  int written;
};

class SequenceWriting : public ::testing::TestWithParam<PreCreateCase> {};

// Files made ahead are sized before the first frame; those that received no
// frame are deleted at the end, with every step reported to the observer.
TEST_P(SequenceWriting, PreCreateWriteDelete) {
  const PreCreateCase c = GetParam();
  const std::string folder = folderFor(std::string("write_") + c.name);
  BlockSequence seq;
  ProgressLog progress;
  ASSERT_TRUE(seq.setFileName((folder + "/cap.0000000.dpx").c_str()));
  TFFA_DPXFileInfo info;
  info.expectedFrames = c.expected;
  info.start_frame_index = 20;
  info.listener = &progress;
  seq.setSequenceInfo(info);
  ASSERT_TRUE(seq.openForWrite());
  std::vector<int> all;
  for (int i = 0; i < c.expected; ++i) all.push_back(i);
  EXPECT_EQ(progress.created, all);
  EXPECT_EQ(progress.sized, all);
  for (int i = 0; i < c.expected; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/cap.%07d.dpx", 20 + i);
    EXPECT_EQ(fileSize(folder + name), kFileBytes) << name;
  }
  for (int f = 0; f < c.written; ++f) EXPECT_TRUE(seq.writeNext(nullptr));
  EXPECT_LE(seq.readyCount(), SequentialFile::kPoolSize);
  EXPECT_TRUE(seq.closeWrite());
  settleAfterWrite(folder + "/cap.0000022.dpx");
  const int last = c.expected != 0 ? 20 + c.expected : 20 + int(SequentialFile::kPoolSize) + 2;
  for (int n = 20; n < last; ++n) {
    char name[64];
    std::snprintf(name, sizeof name, "/cap.%07d.dpx", n);
    EXPECT_EQ(fileExists(folder + name), n < 20 + c.written) << name;
  }
  // Deleted files are reported with their number + 1.
  ASSERT_FALSE(progress.deleted.empty());
  EXPECT_EQ(progress.deleted.front(), 20 + c.written + 1);

  BlockSequence reader;
  ASSERT_TRUE(reader.setFileName((folder + "/cap.0000000.dpx").c_str()));
  EXPECT_EQ(reader.firstIndex(), 20);
  EXPECT_EQ(reader.fileCount(), DWORD(c.written));
  while (reader.readNext(nullptr)) {
  }
  std::vector<int> expectedFrames;
  for (int f = 0; f < c.written; ++f) expectedFrames.push_back(20 + f);
  EXPECT_EQ(reader.framesRead, expectedFrames);
  EXPECT_TRUE(reader.closeRead());
}

INSTANTIATE_TEST_SUITE_P(Counts, SequenceWriting,
                         ::testing::Values(PreCreateCase{"precreated", 10, 3}, PreCreateCase{"ahead", 0, 3},
                                           PreCreateCase{"pastpool", 0, 70}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name without digits is one file: the pool holds it once and every write
// rewrites it.
TEST(SequenceSingleFile, RewritesTheSameFile) {
  const std::string folder = folderFor("single");
  BlockSequence seq;
  ASSERT_TRUE(seq.setFileName((folder + "/still.tga").c_str()));
  ASSERT_TRUE(seq.openForWrite());
  for (int f = 0; f < 3; ++f) {
    EXPECT_TRUE(seq.writeNext(nullptr));
    EXPECT_EQ(seq.readyCount(), 0u);
    // The next write opens the same file again: let the layer release it
    // (see settleAfterWrite).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seq.closeWrite());
  settleAfterWrite(folder + "/still.tga");
  EXPECT_EQ(fileSize(folder + "/still.tga"), kFileBytes);
  BlockSequence reader;
  ASSERT_TRUE(reader.setFileName((folder + "/still.tga").c_str()));
  EXPECT_EQ(reader.fileCount(), 1u);
  EXPECT_TRUE(reader.seekFrame(0));
  EXPECT_EQ(reader.readyCount(), 1u);
  EXPECT_TRUE(reader.seekFrame(0));  // already open: the pool stays
  EXPECT_TRUE(reader.readNext(nullptr));
}

// Seeking within bounds, to the end, past it; a gap in the numbering makes
// the frame that falls on it unreadable.
TEST(SequenceSeeking, BoundsAndGaps) {
  const std::string folder = folderFor("seek");
  {
    BlockSequence writer;
    ASSERT_TRUE(writer.setFileName((folder + "/s.001.tga").c_str()));
    TFFA_TGAFileInfo info;
    info.start_frame_index = 1;
    info.expectedFrames = 4;
    writer.setSequenceInfo(info);
    ASSERT_TRUE(writer.openForWrite());
    for (int f = 0; f < 4; ++f) ASSERT_TRUE(writer.writeNext(nullptr));
    ASSERT_TRUE(writer.closeWrite());
  }
  settleAfterWrite(folder + "/s.004.tga");
  BlockSequence reader;
  ASSERT_TRUE(reader.setFileName((folder + "/s.001.tga").c_str()));
  ASSERT_EQ(reader.fileCount(), 4u);
  EXPECT_TRUE(reader.seekFrame(2));
  EXPECT_TRUE(reader.readNext(nullptr));
  EXPECT_TRUE(reader.seekFrame(4));  // after the last frame
  EXPECT_FALSE(reader.readNext(nullptr));
  EXPECT_FALSE(reader.seekFrame(5));
  EXPECT_FALSE(reader.seekFrame(-1));
  // Far ahead of the pool: a real seek, not the shortcut for an open file.
  EXPECT_TRUE(reader.seekFrame(0));
  EXPECT_TRUE(reader.seekFrame(3));
  EXPECT_TRUE(reader.readNext(nullptr));
  EXPECT_EQ(reader.framesRead, (std::vector<int>{3, 4}));

  ASSERT_EQ(std::remove((folder + "/s.003.tga").c_str()), 0);
  BlockSequence gap;
  ASSERT_TRUE(gap.setFileName((folder + "/s.001.tga").c_str()));
  EXPECT_EQ(gap.fileCount(), 3u);
  EXPECT_TRUE(gap.readNext(nullptr));   // file 1
  EXPECT_TRUE(gap.readNext(nullptr));   // file 2
  EXPECT_FALSE(gap.readNext(nullptr));  // frame 2 asks for file 3
  EXPECT_EQ(gap.framesRead, (std::vector<int>{1, 2}));
}

// Files that cannot be made end the preparation with false.
TEST(SequenceWritingFailures, MissingFolderAndRefusedHeader) {
  BlockSequence seq;
  const std::string missing = testing_support::ScratchRoot() + "/no/such/folder/f.0000.dpx";
  ASSERT_TRUE(seq.setFileName(missing.c_str()));
  EXPECT_FALSE(seq.openForWrite());
  const std::string folder = folderFor("refused");
  BlockSequence refused;
  refused.headerOk = false;
  ProgressLog progress;
  ASSERT_TRUE(refused.setFileName((folder + "/r.0000.dpx").c_str()));
  TFFA_DPXFileInfo info;
  info.expectedFrames = 5;
  info.listener = &progress;
  refused.setSequenceInfo(info);
  EXPECT_FALSE(refused.openForWrite());
  EXPECT_TRUE(progress.created.empty());
}

// TF_FILE_START_INDEX is read once per process, so it is tried in a child
// that has it set from the start.
TEST(SequenceStartIndex, EnvironmentReplacesTheFirstIndex) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = folderFor("startindex");
  EXPECT_EXIT(
      {
        setenv("TF_FILE_START_INDEX", "500", 1);
        BlockSequence seq;
        seq.setFileName((folder + "/e.0000000.dpx").c_str());
        TFFA_DPXFileInfo info;
        info.start_frame_index = 10;
        seq.setSequenceInfo(info);
        const bool ok = seq.openForWrite() && seq.writeNext(nullptr) && seq.closeWrite();
        std::exit(ok && fileSize(folder + "/e.0000500.dpx") == kFileBytes &&
                          !fileExists(folder + "/e.0000010.dpx")
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A write that never finishes by itself: it is pending until cancelled, and
// then finishes a little later on another thread.
struct SlowWrite {
  std::mutex lock;
  std::condition_variable changed;
  bool inFlight = false;
  bool cancelled = false;
  bool waitedForIt = false;
  std::thread finisher;
};
SlowWrite* g_slow = nullptr;

BOOL slowWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED ov) {
  std::lock_guard l(g_slow->lock);
  g_slow->inFlight = true;
  ov->Internal = 0x103;  // pending
  ResetEvent(ov->hEvent);
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

BOOL slowCancel(HANDLE, LPOVERLAPPED ov) {
  std::lock_guard l(g_slow->lock);
  g_slow->cancelled = true;
  g_slow->finisher = std::thread([ov] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::lock_guard l2(g_slow->lock);
    ov->Internal = 0xC0000120;  // cancelled
    g_slow->inFlight = false;
    g_slow->changed.notify_all();
  });
  return TRUE;
}

BOOL slowResult(HANDLE, LPOVERLAPPED, LPDWORD done, BOOL wait) {
  std::unique_lock l(g_slow->lock);
  if (wait) g_slow->changed.wait(l, [] { return !g_slow->inFlight; });
  g_slow->waitedForIt = !g_slow->inFlight;
  *done = 0;
  SetLastError(ERROR_OPERATION_ABORTED);
  return FALSE;
}

// After 5000 ms the write is cancelled and waited for before the buffer and
// the record can be used again; the next frame goes to the next file.
TEST(SequenceWriteTimeout, CancelsAndWaitsBeforeMovingOn) {
  const std::string folder = folderFor("timeout");
  BlockSequence seq;
  ASSERT_TRUE(seq.setFileName((folder + "/t.0000.dpx").c_str()));
  TFFA_DPXFileInfo info;
  info.expectedFrames = 2;
  seq.setSequenceInfo(info);
  ASSERT_TRUE(seq.openForWrite());

  SlowWrite slow;
  g_slow = &slow;
  const tffa::FrameWriteCalls previous =
      tffa::setFrameWriteCallsForTesting({slowWrite, slowCancel, slowResult});
  tarn::clock::UseVirtual();
  bool inFlightAtReturn = true;
  auto result = std::async(std::launch::async, [&] {
    const bool ok = seq.writeNext(nullptr);
    std::lock_guard l(slow.lock);
    inFlightAtReturn = slow.inFlight;
    return ok;
  });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  tarn::clock::Advance(4999 * tarn::clock::kNsPerMs);
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  tarn::clock::Advance(1 * tarn::clock::kNsPerMs);
  EXPECT_FALSE(result.get());
  tarn::clock::UseReal();
  tffa::setFrameWriteCallsForTesting(previous);
  slow.finisher.join();
  g_slow = nullptr;
  EXPECT_TRUE(slow.cancelled);
  EXPECT_TRUE(slow.waitedForIt);
  EXPECT_FALSE(inFlightAtReturn);

  EXPECT_TRUE(seq.writeNext(nullptr));
  EXPECT_TRUE(seq.closeWrite());
  settleAfterWrite(folder + "/t.0001.dpx");
  // The refused frame left no file behind; the sequence is the good frame.
  EXPECT_FALSE(std::filesystem::exists(folder + "/t.0000.dpx"));
  BlockSequence reader;
  ASSERT_TRUE(reader.setFileName((folder + "/t.0001.dpx").c_str()));
  EXPECT_TRUE(reader.seekFrame(0));
  EXPECT_TRUE(reader.readNext(nullptr));
  EXPECT_EQ(reader.framesRead, std::vector<int>{1});
}

}  // namespace
