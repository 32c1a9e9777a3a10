#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "LogFile.h"
#include "TFFileIO.h"
#include "library_state.h"
#include "testing/scratch.h"

namespace {

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(FileIO, SectorSize) {
  EXPECT_EQ(sectorSizeOfPath("clips\\a.raw"), 512);
  EXPECT_EQ(sectorSizeOfPath(nullptr), 512);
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

}  // namespace
