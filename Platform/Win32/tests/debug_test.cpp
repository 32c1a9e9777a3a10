// OutputDebugString into the capture sink, and the stderr mirror.
#include <gtest/gtest.h>

#include <thread>

#include "tarn/debug_sink.h"
#include "windows.h"

namespace {

// Sends debug strings through both OutputDebugString forms and checks what a Capture records, how
// nested captures share writes, and when text is mirrored to stderr. A Capture collects from its
// construction until it goes out of scope.
TEST(DebugSink, CapturesNarrowAndWide) {
  tarn::debug::Capture capture;
  OutputDebugStringA("frame 12 dropped\n");
  OutputDebugStringW(u"Kärtchen ✓\n");
  OutputDebugStringA(nullptr);
  OutputDebugStringA("");
  // Exactly two writes are expected: the null and empty strings add no entry.
  EXPECT_EQ(capture.Writes(), (std::vector<std::string>{"frame 12 dropped\n", "Kärtchen ✓\n"}));
  capture.Clear();
  EXPECT_EQ(capture.Text(), "");
}

TEST(DebugSink, NestedCapturesAndThreads) {
  tarn::debug::Capture outer;
  {
    tarn::debug::Capture inner;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < 100; ++i) OutputDebugStringA("line\n");
      });
    // All writers must finish before the count is read: 4 threads of 100 lines give 400.
    for (auto& t : threads) t.join();
    EXPECT_EQ(inner.Writes().size(), 400u);
  }
  OutputDebugStringA("after\n");
  // The outer capture also received the 400 inner writes, plus "after".
  EXPECT_EQ(outer.Writes().size(), 401u);
}

TEST(DebugSink, MirrorsToStderrWhenAsked) {
  struct Case {
    const char* value;
    bool mirrored;
  } cases[] = {{nullptr, false}, {"0", false}, {"", false}, {"1", true}};
  for (auto& c : cases) {
    // Set anew for each row, so the sink must notice a change made after earlier output. A null
    // value removes the variable.
    SetEnvironmentVariableA("TARNFELL_DEBUG_STDERR", c.value);
    testing::internal::CaptureStderr();
    OutputDebugStringA("mirror check\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("mirror check") != std::string::npos, c.mirrored) << (c.value ? c.value : "(unset)");
  }
  SetEnvironmentVariableA("TARNFELL_DEBUG_STDERR", nullptr);
}

}  // namespace
