// Every export refuses a null handle without touching its other arguments.
#include <TarnCapture.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Runs the exports in two groups, those that return a value through a table and the void ones
// directly, then checks once at the end that the shared output variables still hold their starting
// values.
TEST(TarnCaptureExports, NullHandle) {
  TarnCaptureHandle h = nullptr;
  // 77 is a marker: an export that wrote 0, -1 or a count through its pointers would change it,
  // and the checks after the last call would show it.
  int a = 77, b = 77, c = 77;
  av_buffer frame{};
  const struct {
    const char* name;
    // Wrapping each call in a lambda gives exports with different signatures one type; bool and
    // pointer answers are turned into int, so a refusal there reads 0 instead of -1.
    std::function<int()> call;
    int result;
  } kInt[] = {
      {"TarnCaptureConfig", [&] { return TarnCaptureConfig(h, 1, 2, 0, 0, 1, -1, 8, 3, 0, -1, nullptr); },
       -1},
      {"TarnCaptureSetTCSource", [&] { return TarnCaptureSetTCSource(h, 1); }, -1},
      {"TarnCaptureSetInOutPoints", [&] { return TarnCaptureSetInOutPoints(h, 0x100, 0x200, nullptr); }, -1},
      {"TarnCaptureStart", [&] { return TarnCaptureStart(h, 1); }, -1},
      {"TarnCaptureGetAVFrame", [&] { return TarnCaptureGetAVFrame(h, &frame); }, -1},
      {"TarnReleaseBuffers", [&] { return TarnReleaseBuffers(h, &frame); }, -1},
      {"TarnCaptureDeckCueTo", [&] { return TarnCaptureDeckCueTo(h); }, -1},
      {"TarnCaptureGetTimeCode", [&] { return TarnCaptureGetTimeCode(h, &a, &b); }, -1},
      {"TarnCaptureStop", [&] { return TarnCaptureStop(h); }, -1},
      {"TarnCaptureGetClip", [&] { return TarnCaptureGetClip(h, 0x100, 0x200, u"C:\\clip"); }, -1},
      {"TarnCaptureGetClipTFF",
       [&] { return TarnCaptureGetClipTFF(h, 0x100, 0x200, 5, 0, nullptr, 0, nullptr); }, -1},
      {"TarnCaptureCrashRecord", [&] { return TarnCaptureCrashRecord(h, u"C:\\clip"); }, -1},
      {"TarnCaptureCrashRecordTFF", [&] { return TarnCaptureCrashRecordTFF(h, nullptr, 0, nullptr, false); },
       -1},
      {"TarnCaptureStopRecord", [&] { return TarnCaptureStopRecord(h); }, -1},
      {"TarnCaptureGetProgressInformation", [&] { return TarnCaptureGetProgressInformation(h, &a, &b); }, -1},
      {"TarnCaptureIsWriteInProgress", [&] { return int(TarnCaptureIsWriteInProgress(h, &a)); }, 0},
      {"TarnCaptureHasDropFrame", [&] { return int(TarnCaptureHasDropFrame(h, &a)); }, 0},
      {"TarnCaptureGetDeckControl", [&] { return TarnCaptureGetDeckControl(h) ? 1 : 0; }, 0},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which export failed.
  for (const auto& e : kInt) EXPECT_EQ(e.call(), e.result) << e.name;

  // Those without a result do nothing at all.
  CaptureInfo info;
  // With each byte set to 0x5A, an untouched 32-bit videoMode reads back as 0x5A5A5A5A.
  memset(&info, 0x5A, sizeof info);
  TarnCaptureGetVideoCaptureInfo(h, &info);
  TarnCaptureGetGoldenValue(h, &a, &b);
  TarnCaptureGetVideoInfo(h, &a, &b, &c);
  TarnCaptureDestroy(h);
  // a and b were also passed to table rows, so this covers both groups; c went only to
  // TarnCaptureGetVideoInfo.
  EXPECT_EQ(a, 77);
  EXPECT_EQ(b, 77);
  EXPECT_EQ(c, 77);
  EXPECT_EQ(info.videoMode, 0x5A5A5A5Au);

  // The two catch-all exports answer the same on a real first argument.
  int any = 1;
  // The address of a plain int serves as the non-null argument; here the answer is 0, against -1
  // for null in the table.
  EXPECT_EQ(TarnReleaseBuffers(&any, &frame), 0);
  EXPECT_EQ(TarnCaptureDeckCueTo(&any, 1, 2), -1);
}

}  // namespace
