// The video source's arithmetic: tape timecode steps (drop frame, midnight),
// line bytes of each layout (V210 by the card's group rule) and the
// interlace flags of each mode's scan.
#include <gtest/gtest.h>

#include "VideoSource.h"

namespace {

TFTapeTime At(int h, int m, int s, int f) {
  TFTapeTime t;
  t.hours = h;
  t.minutes = m;
  t.seconds = s;
  t.frames = f;
  return t;
}

TEST(TapeTime, FramesAddInTheTapesCounting) {
  struct Case {
    const char* name;
    TFTapeTime from;
    int frames, rate;
    bool dropFrame;
    uint32_t want;  // packed
  };
  const Case cases[] = {
      {"within a second", At(1, 0, 0, 10), 2, 25, false, 0x0100000C},
      {"into the next second", At(1, 0, 0, 24), 2, 25, false, 0x01000101},
      {"midnight at 25", At(23, 59, 59, 24), 2, 25, false, 0x00000001},
      {"midnight at 30 drop frame", At(23, 59, 59, 29), 2, 30, true, 0x00000001},
      {"a drop-frame minute skips ;00 and ;01", At(0, 0, 59, 28), 2, 30, true, 0x00010002},
      {"the same minute without drop frame", At(0, 0, 59, 28), 2, 30, false, 0x00010000},
      {"every tenth minute keeps ;00", At(0, 9, 59, 29), 1, 30, true, 0x000A0000},
      {"counting back over a drop-frame minute", At(0, 1, 0, 2), -1, 30, true, 0x00003B1D},
      {"drop frame at 60", At(0, 0, 59, 58), 2, 60, true, 0x00010004},
      {"drop frame only at 30 and 60", At(0, 0, 59, 23), 2, 24, true, 0x00010001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tfPackTapeTime(tfStepTapeTime(c.from, c.frames, c.rate, c.dropFrame)), c.want);
  }
}

TEST(TapeTime, CardWordsAndBcdWordsReadAsPackedBinary) {
  // Digits one a byte: frames 1,2, seconds 3,4... of 23:45:34:12.
  const uint32_t low = 0x03040102u, high = 0x02030405u;
  EXPECT_EQ(tfPackTapeTime(tfTapeTimeOfWords(low, high)), 0x172D220Cu);
  EXPECT_EQ(tfPackedOfBcd(0x23453412u), 0x172D220Cu);
}

TEST(CaptureLayout, LineBytesAndInterlaceFlags) {
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 1280), 3456u) << "720p V210 lines are 3456 bytes";
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 720), 1920u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_V210, 1920), 5120u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_2VUY, 720), 1440u);
  EXPECT_EQ(tfLineBytes(MEM_FMT_ARGB_PC, 720), 2880u);
  EXPECT_EQ(tfRunBytes(MEM_FMT_V210, 96), 256u);
  const struct {
    int mode;
    DWORD flags;
  } scans[] = {{0, 5}, {1, 1}, {8, 5}, {9, 5}, {10, 5}, {2, 0}, {16, 0}, {4, 0}, {11, 0}, {6, 0}};
  for (const auto& s : scans) EXPECT_EQ(tfInterlaceFlags(s.mode), s.flags) << "mode " << s.mode;
}

}  // namespace
