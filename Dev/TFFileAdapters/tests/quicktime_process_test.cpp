// Writers in separate processes: the shared write mutex serialises them and
// its wait is bounded; operating-system write failures reach the caller.
// The peer side runs this same test program again with QT_PEER_ROLE set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "quicktime_test_support.h"

using namespace qt_test;
using tffa_test::quoted;
using tffa_test::runTool;

namespace {

const char* peerRole() { return std::getenv("QT_PEER_ROLE"); }
std::string peerDir() { return std::getenv("QT_PEER_DIR") ? std::getenv("QT_PEER_DIR") : ""; }
bool exists(const std::string& path) { return std::ifstream(path).good(); }
void touch(const std::string& path) { std::ofstream(path) << "1"; }

std::string peerCommand(const std::string& role, const std::string& test) {
  return "QT_PEER_ROLE=" + role + " QT_PEER_DIR=" + quoted(testing_support::ScratchRoot()) + " /proc/" +
         std::to_string(getpid()) + "/exe --gtest_filter=QuickTimePeer." + test;
}

// Peer: its first frame meets the mutex held by the other process and gives
// up after a short wait with a clear reason; its second waits, and gets
// through only after the other process let go.
TEST(QuickTimePeer, WriterAgainstHeldMutex) {
  if (peerRole() == nullptr || std::string(peerRole()) != "writer")
    GTEST_SKIP() << "runs as a peer process only";
  const std::string dir = peerDir();
  CQTFileAdapter w;
  w.SetFileName((dir + "/peer.mov").c_str());
  ASSERT_EQ(w.SetVideoFormat(0, MEM_FMT_2VUY), 1);
  ASSERT_EQ(w.OpenWrite(0), 1);
  Buffer frame = alignedBuffer(size_t(w.GetFrameSize()));
  TFFA_QTFrameInfo request;
  request.buffer = frame.get();
  w.setMutexWaitMs(200);
  EXPECT_EQ(w.WriteVideoFrame(request), 0);
  EXPECT_NE(w.lastError().find("\"MutexToProtectWrite\""), std::string::npos) << w.lastError();
  touch(dir + "/first_attempt_done");
  w.setMutexWaitMs(60000);
  ASSERT_EQ(w.WriteVideoFrame(request), 1) << w.lastError();
  EXPECT_TRUE(exists(dir + "/released")) << "the write went through while the other process held the mutex";
  ASSERT_EQ(w.CloseWrite(0), 1);
}

// Peer: a file-size limit makes the system refuse to grow the movie. The
// frame that does not fit is refused with the system's reason; the movie
// still closes, readable, with what it holds.
TEST(QuickTimePeer, WriterHittingTheFileSizeLimit) {
  if (peerRole() == nullptr || std::string(peerRole()) != "fsize")
    GTEST_SKIP() << "runs as a peer process only";
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {512 * 1024, 512 * 1024};
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string path = peerDir() + "/full.mov";
  CQTFileAdapter w;
  w.SetFileName(path.c_str());
  ASSERT_EQ(w.SetVideoFormat(0, MEM_FMT_2VUY), 1);
  ASSERT_EQ(w.SetAudioFormat(16, 48000, 2, 0), 1);
  ASSERT_EQ(w.OpenWrite(0), 1) << w.lastError();
  Buffer frame = alignedBuffer(size_t(w.GetFrameSize()));
  TFFA_QTFrameInfo request;
  request.buffer = frame.get();
  EXPECT_EQ(w.WriteVideoFrame(request), 0);
  EXPECT_NE(w.lastError().find("system error"), std::string::npos) << w.lastError();
  int16_t pcm[4] = {1, 2, 3, 4};
  EXPECT_EQ(w.WriteAudioSamples(0, pcm, 0, 2), 1) << "audio that fits is still taken";
  EXPECT_EQ(w.CloseWrite(0), 1) << w.lastError();
  CQTFileAdapter reader;
  reader.SetFileName(path.c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  EXPECT_EQ(reader.GetFrameCount(), 0);
  EXPECT_EQ(reader.GetAudioSampleCount(), 2);
}

TEST(QuickTimeProcesses, NamedMutexSerialisesWritersAcrossProcesses) {
  if (peerRole() != nullptr) GTEST_SKIP();
  const std::string dir = testing_support::ScratchRoot();
  HANDLE mutex = CreateMutexA(nullptr, FALSE, CQTFileAdapter::kWriteMutexName);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
  tffa_test::ToolResult peer;
  std::thread runner([&] { peer = runTool(peerCommand("writer", "WriterAgainstHeldMutex")); });
  for (int i = 0; i < 600 && !exists(dir + "/first_attempt_done"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(exists(dir + "/first_attempt_done"));
  // Still held: a write of this process would get in first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  touch(dir + "/released");
  ReleaseMutex(mutex);
  runner.join();
  CloseHandle(mutex);
  EXPECT_EQ(peer.status, 0) << peer.output;
  EXPECT_NE(peer.output.find("[  PASSED  ] 1 test"), std::string::npos) << peer.output;
  CQTFileAdapter reader;
  reader.SetFileName((dir + "/peer.mov").c_str());
  ASSERT_EQ(reader.OpenRead(0), 1) << reader.lastError();
  EXPECT_EQ(reader.GetFrameCount(), 1);
}

TEST(QuickTimeProcesses, SystemWriteFailuresReachTheCaller) {
  if (peerRole() != nullptr) GTEST_SKIP();
  const auto peer = runTool(peerCommand("fsize", "WriterHittingTheFileSizeLimit"));
  EXPECT_EQ(peer.status, 0) << peer.output;
  EXPECT_NE(peer.output.find("[  PASSED  ] 1 test"), std::string::npos) << peer.output;
}

}  // namespace
