#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <tarn/debug_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "LogFile.h"
#include "TFFileAdapters.h"
#include "TFFileIO.h"
#include "library_state.h"
#include "testing/scratch.h"
#include "text_convert.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every path answers for the volume that holds it, drive letter or not: the
// answer is what an unbuffered file there needs (a write of one sector at a
// sector offset goes through, half a sector is refused) and at least the file
// system's block size, so whole-sector writes never start inside a block.
// Paths without a drive letter once answered 512 whatever the volume.
TEST(FileIO, SectorSizeIsTheAlignmentOfTheVolumeHoldingThePath) {
  const std::string dir = testing_support::ScratchRoot();
  struct statvfs fs {};
  ASSERT_EQ(statvfs(dir.c_str(), &fs), 0);
  const std::string existing = dir + "/sector.bin";
  { std::ofstream(existing) << "x"; }
  const std::string names[] = {existing, dir + "/not-yet.avi", dir + "\\not-yet.mov", dir + "/"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const int sector = sectorSizeOfPath(name.c_str());
    EXPECT_GE(sector, int(std::min<unsigned long>(fs.f_bsize, 65536)));
    EXPECT_EQ(sector & (sector - 1), 0);
  }
  // The answer is the one the unbuffered file keeps.
  const int sector = sectorSizeOfPath((dir + "/aligned.bin").c_str());
  HANDLE f = scsi_open_file((dir + "/aligned.bin").c_str(), true, true, false, false);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  void* buffer = VirtualAlloc(nullptr, size_t(sector), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer, 7, size_t(sector));
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(f, buffer, DWORD(sector), &written, nullptr));
  EXPECT_FALSE(WriteFile(f, buffer, DWORD(sector / 2), &written, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  VirtualFree(buffer, 0, MEM_RELEASE);
  closeFileHandle(f);

  // A relative path answers for the current folder's volume.
  char current[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryA(MAX_PATH, current), 0u);
  ASSERT_TRUE(SetCurrentDirectoryA(dir.c_str()));
  EXPECT_EQ(sectorSizeOfPath("relative.raw"), sector);
  EXPECT_TRUE(SetCurrentDirectoryA(current));

  // What cannot be asked answers 512.
  EXPECT_EQ(sectorSizeOfPath(nullptr), 512);
  EXPECT_EQ(sectorSizeOfPath(""), 512);
  EXPECT_EQ(sectorSizeOfPath("Q:\\no\\such\\drive.raw"), 512);
  const int c = sectorSizeOfPath("C:\\clips\\a.raw");
  EXPECT_GE(c, 512);
  EXPECT_EQ(c & (c - 1), 0);
}

TEST(FileIO, OpenPositionAndErrorsLogged) {
  const std::string dir = testing_support::ScratchRoot();
  const std::string logPath = dir + "/io.log";
  Log* before = tffa::setLibraryLog(openLogFile(logPath.c_str(), false, false));

  const std::string path = dir + "/io.bin";
  HANDLE f = scsi_open_file(path.c_str(), true, false, false, false);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(f, "0123456789", 10, &written, nullptr));
  EXPECT_EQ(currentFilePosition(f), 10);
  EXPECT_EQ(setFilePosition(f, 4, FILE_BEGIN), 4);
  EXPECT_EQ(setFilePosition(f, -2, FILE_END), 8);
  EXPECT_EQ(setFilePosition(f, -100, FILE_BEGIN), -1);
  closeFileHandle(f);
  closeFileHandle(INVALID_HANDLE_VALUE);

  // Read-only and shared opens need the file to exist.
  HANDLE r = scsi_open_file(path.c_str(), false, false, false, false);
  EXPECT_NE(r, INVALID_HANDLE_VALUE);
  closeFileHandle(r);
  const std::string absent = dir + "/absent.bin";
  EXPECT_EQ(scsi_open_file(absent.c_str(), false, false, true, false), INVALID_HANDLE_VALUE);

  delete tffa::setLibraryLog(before);
  const auto log = lines(logPath);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("ERROR SetFilePointerEx ", 0), 0u) << log[0];
  EXPECT_EQ(log[1], "ERROR CreateFile " + absent + " 2");
}

// A failed open is told to the debug output, not to the program's output.
TEST(FileIO, FailedOpenWritesNothingToStandardOutput) {
  const std::string absent = testing_support::ScratchRoot() + "/absent_quiet.bin";
  tarn::debug::Capture capture;
  testing::internal::CaptureStdout();
  EXPECT_EQ(scsi_open_file(absent.c_str(), false, false, false, false), INVALID_HANDLE_VALUE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(capture.Text(), "scsi_open_file - FAILED: err=2\n");
}

// A pipe named like a media file is refused at once; opening it once waited
// for a writer that never came.
TEST(FileIO, PipeNamedLikeMediaIsRefused) {
  const std::string dir = testing_support::ScratchRoot() + "/pipes";
  mkdir(dir.c_str(), 0777);
  for (const char* name : {"sound.wav", "movie.mov", "movie.avi", "take.0000000.dpx", "take.0000000.cin",
                           "take.0000000.tga", "clip.arv"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    unlink(path.c_str());
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    const std::u16string wide = tffa::wideFromNarrow(path.c_str());
    std::packaged_task<bool()> open([wide] {
      CTarnFormatAdapter* adapter = CreateReadFileAdapterW(wide.c_str(), false);
      DeleteFormatAdapter(adapter);
      return adapter != nullptr;
    });
    std::future<bool> opened = open.get_future();
    std::thread opener(std::move(open));
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits on the pipe";
      // Give it a writer and an end of file so that it returns.
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
      if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        opener.detach();  // still stuck: leave it behind
        continue;
      }
    }
    opener.join();
    EXPECT_FALSE(opened.get());
    unlink(path.c_str());
  }
}

}  // namespace
