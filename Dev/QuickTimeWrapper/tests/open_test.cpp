/*
 * Drives the wrapper's open, close, filename and initialise calls and checks the exact code each
 * returns. The movie tests create their own object with TXQTNew, take a valid description from
 * videoInfo, change what the case needs, open under the scratch folder and end with TXQTDelete.
 * The description passes both ways: the open reads it and writes the rounded slot size back into
 * it. The last test needs no movie; it works on the initialisation count and the registry mark,
 * which outlive a single object, so its calls depend on their order.
 */
#include "support.h"

using namespace txqt_test;

namespace {

// Each case breaks one field of a valid description.
TEST(TXQTOpen, ValidationCodes) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture; each works only on the
    // description it is handed.
    void (*breakIt)(TXFileInfoTag&);
    int code;
  };
  // Where two checks could answer, the case singles one out: "20 bits" changes both bits fields so
  // that they still agree, while "bits fields differ" leaves one at 16 and sets the other to 24.
  const Case cases[] = {
      {"kind, bits and word all unexpected", [](TXFileInfoTag& i) { i.video.kind = 2, i.video.bits = 8, i.video.wordSize = 16; }, 4012},
      {"width 4097", [](TXFileInfoTag& i) { i.video.width = 4097; }, 4010},
      {"width 0", [](TXFileInfoTag& i) { i.video.width = 0; }, 4010},
      {"height 4097", [](TXFileInfoTag& i) { i.video.height = 4097; }, 4010},
      {"field mode 4", [](TXFileInfoTag& i) { i.video.fieldMode = 4; }, 4010},
      {"the 0-or-1 field is 2", [](TXFileInfoTag& i) { i.video.zeroOrOne = 2; }, 4011},
      {"the must-be-0 field is 1", [](TXFileInfoTag& i) { i.video.mustBeZero = 1; }, 4013},
      {"frame bytes 0", [](TXFileInfoTag& i) { i.video.frameBytes = 0; }, 4014},
      {"slot below frame", [](TXFileInfoTag& i) { i.video.slotBytes = i.video.frameBytes - 1; }, 4015},
      {"17 audio streams", [](TXFileInfoTag& i) { i.audio.streams = 17; }, 4016},
      {"no audio streams", [](TXFileInfoTag& i) { i.audio.streams = 0; }, 4016},
      {"audio must-be-0 field", [](TXFileInfoTag& i) { i.audio.mustBeZero = 1; }, 4017},
      {"audio must-be-1 field", [](TXFileInfoTag& i) { i.audio.mustBeOne = 0; }, 4018},
      {"3 channels", [](TXFileInfoTag& i) { i.audio.channels = 3; }, 4019},
      {"44100 Hz", [](TXFileInfoTag& i) { i.audio.sampleRate = 44100.0f; }, 4020},
      {"20 bits", [](TXFileInfoTag& i) { i.audio.bits = i.audio.bits2 = 20; }, 4021},
      {"bits fields differ", [](TXFileInfoTag& i) { i.audio.bits2 = 24; }, 4022},
  };
  for (const Case& c : cases) {
    TXQTPremiere* movie = nullptr;
    ASSERT_EQ(TXQTNew(&movie), 0);
    // Two streams, so that the audio part is filled in and an audio case breaks one field of an
    // otherwise valid part.
    TXFileInfoTag info = videoInfo(1920, 1080, 2);
    c.breakIt(info);
    const std::string path = scratch("invalid.mov");
    EXPECT_EQ(TXQTOpen(movie, path.c_str(), 0x105, &info, 1), c.code) << c.what;
    TXFileInfoTag after;
    // Filled with a non-zero pattern first, so the zeros compared below can only have been written
    // by TXQTGetFileMode.
    std::memset(static_cast<void*>(&after), 0xAB, sizeof after);
    EXPECT_EQ(TXQTGetFileMode(movie, &after), 0);
    const std::vector<uint8_t> zeros(sizeof after, 0);
    EXPECT_EQ(std::memcmp(&after, zeros.data(), sizeof after), 0) << c.what << ": record not cleared";
    EXPECT_FALSE(exists(scratch("invalid0.dat"))) << c.what;
    EXPECT_EQ(TXQTClose(movie), 4001) << c.what << ": nothing is open";
    TXQTDelete(movie);
  }
}

TEST(TXQTOpen, MissingArgumentsAndObject) {
  TXFileInfoTag info = videoInfo();
  // The codes are shared between causes: 4017 is a missing object here but a bad audio field in
  // ValidationCodes, and 4015 is a missing path or description as well as a slot below the frame.
  EXPECT_EQ(TXQTOpen(nullptr, "x.mov", 0x105, &info, 0), 4017);
  EXPECT_EQ(TXQTClose(nullptr), 4017);
  EXPECT_EQ(TXQTGetTotalFrames(nullptr), 4017);
  TXQTPremiere* movie = nullptr;
  ASSERT_EQ(TXQTNew(&movie), 0);
  EXPECT_EQ(TXQTOpen(movie, nullptr, 0x105, &info, 0), 4015);
  EXPECT_EQ(TXQTOpen(movie, scratch("m.mov").c_str(), 0x105, nullptr, 0), 4015);
  TXQTDelete(movie);
}

// The slot is the frame rounded up to whole sectors, with room after the
// frame for the two per-frame values.
TEST(TXQTOpen, SlotRounding) {
  struct Case {
    int32_t frameBytes;
    int32_t slotBytes;
  };
  // Add 8 bytes, then round up to 512: 5529600 is exactly 10800 sectors, so the 8 bytes push it to
  // 10801, or 5530112. 5530104 + 8 still fits that size; 5530105 + 8 is one byte over and takes
  // another sector.
  const Case cases[] = {{5529600, 5530112}, {5529601, 5530112}, {5530104, 5530112}, {5530105, 5530624}, {1, 512}};
  for (const Case& c : cases) {
    TXQTPremiere* movie = nullptr;
    ASSERT_EQ(TXQTNew(&movie), 0);
    TXFileInfoTag info = videoInfo();
    // Slot equal to frame is the smallest the validation accepts; one byte less gives 4015.
    info.video.frameBytes = info.video.slotBytes = c.frameBytes;
    const std::string path = scratch("slot.mov");
    ASSERT_EQ(TXQTOpen(movie, path.c_str(), 0x105, &info, 0), 0) << c.frameBytes;
    EXPECT_EQ(info.video.slotBytes, c.slotBytes) << c.frameBytes;
    EXPECT_GE(info.video.slotBytes - info.video.frameBytes, 8) << c.frameBytes;
    EXPECT_EQ(TXQTClose(movie), 0);
    TXQTDelete(movie);
  }
}

TEST(TXQTOpen, SecondOpenAndFilename) {
  TXQTPremiere* movie = nullptr;
  ASSERT_EQ(TXQTNew(&movie), 0);
  TXFileInfoTag info = videoInfo(48, 2);
  const std::string path = scratch("twice.mov");
  ASSERT_EQ(TXQTOpen(movie, path.c_str(), 0x105, &info, 0), 0);
  // The refused second open must leave the first intact: the path is still reported and the close
  // below still returns 0.
  EXPECT_EQ(TXQTOpen(movie, path.c_str(), 0x105, &info, 0), 4005);
  char name[8];
  EXPECT_EQ(TXQTGetFilename(movie, name, sizeof name), 4015) << "the path does not fit";
  EXPECT_EQ(name[0], 0);
  // Exactly the path and its terminating null, the smallest buffer that must be accepted.
  std::vector<char> room(path.size() + 1);
  EXPECT_EQ(TXQTGetFilename(movie, room.data(), int(room.size())), 0);
  EXPECT_EQ(std::string(room.data()), path);
  EXPECT_EQ(TXQTGetFilename(movie, nullptr, 100), 4015);
  EXPECT_EQ(TXQTClose(movie), 0);
  EXPECT_EQ(TXQTGetFilename(movie, name, sizeof name), 0);
  EXPECT_STREQ(name, "none");
  TXQTDelete(movie);
}

TEST(TXQTInitialize, CountsAndMissingRuntime) {
  markRuntimeInstalled(false);
  EXPECT_EQ(TXQTInitialize(), -43);
  markRuntimeInstalled(true);
  ASSERT_EQ(TXQTInitialize(), 0);
  // Read after the first initialisation and compared as differences, since other tests in the same
  // process may already have moved the counters.
  const int starts = QTRuntimeMediaLayerStarts();
  const int stops = QTRuntimeMediaLayerStops();
  EXPECT_EQ(TXQTInitialize(), 0);
  EXPECT_EQ(QTRuntimeMediaLayerStarts(), starts) << "a second initialisation only counts";
  EXPECT_EQ(TXQTDeinitialize(), 0);
  EXPECT_EQ(QTRuntimeMediaLayerStops(), stops) << "the matching deinitialisation only counts";
  // The count goes 1, 2, 1, 0, and only this last step stops the media layer. Had the failed call
  // at the top been counted, the stop would not come here.
  EXPECT_EQ(TXQTDeinitialize(), 0);
  EXPECT_EQ(QTRuntimeMediaLayerStops(), stops + 1);
  EXPECT_EQ(TXQTDeinitialize(), 0) << "never below zero";
  EXPECT_EQ(QTRuntimeMediaLayerStops(), stops + 1);
}

}  // namespace
