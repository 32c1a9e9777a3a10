/*
 * Exercises the runtime through its public calls: the install check and start order, a movie
 * written and read back, malformed movie files, and PCM conversion. The movie tests share a
 * fixture that marks the runtime installed in the registry, starts the media layer and then enters
 * the toolbox, undoing the two starts in reverse order. Files go to the scratch folder, and
 * expected offsets and sample values are worked out by hand from the layout each test builds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Movies.h"
#include "testing/scratch.h"
#include "tarn/quicktime_runtime.h"

namespace {

// Takes a four-letter literal, whose fifth element is the terminator. The cast to uint8_t stops a
// negative char from spreading its sign over the higher bytes.
constexpr uint32_t fourcc(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) << 24 | uint32_t(uint8_t(t[1])) << 16 | uint32_t(uint8_t(t[2])) << 8 |
         uint32_t(uint8_t(t[3]));
}

// A failed ASSERT here returns from this helper only; the calling test carries on with the failure
// recorded.
void setInstalled(bool installed) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  if (installed) {
    const char folder[] = "C:\\Program Files\\QuickTime\\QTSystem";
    // sizeof counts the terminator, which a REG_SZ value is stored with.
    RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), sizeof folder);
  } else {
    // Only the value goes; the key stays, so the install check opens it and then fails on the
    // query.
    RegDeleteValueA(key, "QuickTime.qts folder");
  }
  RegCloseKey(key);
}

std::string scratch(const char* name) { return testing_support::ScratchRoot() + "/" + name; }

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

TEST(QuickTimeRuntime, StartsOnlyWhenInstalled) {
  setInstalled(false);
  EXPECT_EQ(InitializeQTML(0), fnfErr);
  // The refused start left the layer count at 0, which is what makes this call fail. The test
  // therefore needs every earlier start in the process to have been stopped.
  EXPECT_EQ(EnterMovies(), movieToolboxUninitialized);
  setInstalled(true);
  ASSERT_EQ(InitializeQTML(0), noErr);
  EXPECT_EQ(EnterMovies(), noErr);
  ExitMovies();
  TerminateQTML();
}

class RuntimeMovie : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body but not TearDown, whose calls do nothing when their
  // counts are already 0.
  void SetUp() override {
    setInstalled(true);
    ASSERT_EQ(InitializeQTML(0), noErr);
    ASSERT_EQ(EnterMovies(), noErr);
  }
  void TearDown() override {
    ExitMovies();
    TerminateQTML();
  }
};

// Three 1000-byte frames in slots of 1024 after a 4096-byte header that
// leaves its media data atom open, then 4800 stereo 16-bit sound frames.
TEST_F(RuntimeMovie, ReferenceMovieOverExistingDataReadsBack) {
  const std::string path = scratch("ref.mov");
  {
    // 4096 + 3072 + 19200 = 26368 bytes. The nonzero fill sets the media area apart from zeroed
    // memory.
    std::vector<uint8_t> data(4096 + 3 * 1024 + 4800 * 4, 0x11);
    // An empty 8-byte 'wide' atom, then at offset 8 an 'mdat' atom of size 0, which in the
    // QuickTime format means it runs to the end of the file.
    const uint8_t head[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    std::memcpy(data.data(), head, sizeof head);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), long(data.size()));
  }
  FSSpec fileSpec;
  ASSERT_EQ(NativePathNameToFSSpec(path.c_str(), &fileSpec, 0), noErr);
  short ref = 0;
  Movie movie = nullptr;
  ASSERT_EQ(CreateMovieFile(&fileSpec, fourcc("TVOD"), -2, createMovieFileDontCreateResFile, &ref, &movie), noErr);
  SetMovieTimeScale(movie, 2500);
  // Track dimensions are 16.16 fixed point, so 8 << 16 is a width of 8.
  Track video = NewMovieTrack(movie, 8 << 16, 2 << 16, 0);
  Media vmedia = NewTrackMedia(video, VideoMediaType, 2500, nullptr, 0);
  ASSERT_NE(vmedia, nullptr);
  auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandleClear(sizeof(ImageDescription)));
  (*desc)->idSize = sizeof(ImageDescription);
  (*desc)->cType = fourcc("v210");
  (*desc)->width = 8;
  (*desc)->height = 2;
  (*desc)->depth = 24;
  (*desc)->clutID = -1;
  Handle pasp = NewHandleClear(8);
  // Two big-endian 32-bit numbers, 64 and 45: the horizontal and vertical spacing of the pixel
  // aspect ratio.
  const uint8_t ratio[8] = {0, 0, 0, 64, 0, 0, 0, 45};
  std::memcpy(*pasp, ratio, 8);
  ASSERT_EQ(AddImageDescriptionExtension(desc, pasp, kQTPixelAspectRatioImageDescriptionExtension), noErr);
  // References start at 4096, 5120 and 6144, each 1000 bytes long and lasting 100 units, so 24
  // bytes of every slot belong to no sample.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(AddMediaSampleReference(vmedia, 4096 + i * 1024, 1000, 100, reinterpret_cast<Handle>(desc), 1, 0,
                                      nullptr),
              noErr);
  // The duration is 3 * 100 = 300 units, or 0.12 s at 2500 per second; 1 << 16 is a media rate of
  // 1.0.
  ASSERT_EQ(InsertMediaIntoTrack(video, 0, 0, GetMediaDuration(vmedia), 1 << 16), noErr);
  Track sound = NewMovieTrack(movie, 0, 0, 0x100);
  Media smedia = NewTrackMedia(sound, SoundMediaType, 48000, nullptr, 0);
  auto sdesc = reinterpret_cast<SoundDescriptionHandle>(NewHandleClear(sizeof(SoundDescription)));
  (*sdesc)->descSize = sizeof(SoundDescription);
  (*sdesc)->dataFormat = fourcc("twos");
  (*sdesc)->numChannels = 2;
  (*sdesc)->sampleSize = 16;
  (*sdesc)->sampleRate = 48000u << 16;
  // One reference covers all 4800 sound frames: 19200 bytes from offset 7168, one unit each, which
  // is 0.1 s at 48000.
  ASSERT_EQ(AddMediaSampleReference(smedia, 4096 + 3 * 1024, 4800 * 4, 1, reinterpret_cast<Handle>(sdesc), 4800, 0,
                                    nullptr),
            noErr);
  ASSERT_EQ(InsertMediaIntoTrack(sound, 0, 0, GetMediaDuration(smedia), 1 << 16), noErr);
  short resId = 0;
  ASSERT_EQ(AddMovieResource(movie, ref, &resId, nullptr), noErr);
  EXPECT_EQ(CloseMovieFile(ref), noErr);
  DisposeMovie(movie);
  DisposeHandle(reinterpret_cast<Handle>(desc));
  DisposeHandle(reinterpret_cast<Handle>(sdesc));
  DisposeHandle(pasp);

  const std::vector<uint8_t> bytes = readAll(path);
  ASSERT_GT(bytes.size(), 4096u + 3 * 1024 + 4800 * 4);
  // The atom begins at offset 8, so its closed size is 26368 - 8 = 26360.
  EXPECT_EQ(be32(&bytes[8]), uint32_t(4096 + 3 * 1024 + 4800 * 4 - 8)) << "media data atom closed at the data end";
  // An atom's type follows its 4-byte size, hence the extra 4 past the end of the data.
  EXPECT_EQ(be32(&bytes[4096 + 3 * 1024 + 4800 * 4 + 4]), fourcc("moov"));

  ASSERT_EQ(OpenMovieFile(&fileSpec, &ref, fsRdPerm), noErr);
  ASSERT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), noErr);
  video = GetMovieIndTrackType(movie, 1, VideoMediaType, movieTrackMediaType);
  ASSERT_NE(video, nullptr);
  vmedia = GetTrackMedia(video);
  EXPECT_EQ(GetMediaSampleCount(vmedia), 3);
  EXPECT_EQ(GetMediaDuration(vmedia), 300);
  Handle got = NewHandleClear(0);
  GetMediaSampleDescription(vmedia, 1, got);
  // The data pointer is read only after the call, because resizing a handle may move its data.
  auto* id = reinterpret_cast<ImageDescription*>(*got);
  EXPECT_EQ(id->cType, fourcc("v210"));
  EXPECT_EQ(id->width, 8);
  Handle ext = nullptr;
  ASSERT_EQ(GetImageDescriptionExtension(reinterpret_cast<ImageDescriptionHandle>(got), &ext,
                                         kQTPixelAspectRatioImageDescriptionExtension, 1),
            noErr);
  EXPECT_EQ(std::memcmp(*ext, ratio, 8), 0);
  for (int i = 0; i < 3; ++i) {
    int64_t offset = 0;
    long size = 0;
    // Times 50, 150 and 250 fall in the middle of samples, so the lookup must find the sample that
    // covers a time, not just one starting there.
    ASSERT_EQ(GetMediaSampleReference(vmedia, i * 100 + 50, &offset, &size, nullptr), noErr);
    EXPECT_EQ(offset, 4096 + i * 1024);
    EXPECT_EQ(size, 1000);
  }
  // Sample times run from 0 to 299; 300 is the first past the end.
  EXPECT_NE(GetMediaSampleReference(vmedia, 300, nullptr, nullptr, nullptr), noErr);
  sound = GetMovieIndTrackType(movie, 1, SoundMediaType, movieTrackMediaType);
  ASSERT_NE(sound, nullptr);
  EXPECT_EQ(GetMediaSampleCount(GetTrackMedia(sound)), 4800);
  // Track indexes count from 1, so index 2 asks for a second sound track that was not added.
  EXPECT_EQ(GetMovieIndTrackType(movie, 2, SoundMediaType, movieTrackMediaType), nullptr);
  DisposeHandle(got);
  DisposeHandle(ext);
  DisposeMovie(movie);
  CloseMovieFile(ref);
}

TEST_F(RuntimeMovie, MalformedFilesAreRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The sizes are wrong in different ways: 4 is less than the 8-byte header, 256 exceeds the 10
  // bytes present, and a track of 200 bytes sits inside a movie atom of 16.
  const Case cases[] = {
      {"empty", {}},
      {"atom size below its header", {0, 0, 0, 4, 'm', 'o', 'o', 'v'}},
      {"atom passing the end", {0, 0, 1, 0, 'm', 'o', 'o', 'v', 0, 0}},
      {"movie with a bad track", {0, 0, 0, 16, 'm', 'o', 'o', 'v', 0, 0, 0, 200, 't', 'r', 'a', 'k'}},
  };
  for (const Case& c : cases) {
    const std::string path = scratch("bad.mov");
    // The path is reused for each case, so the previous case's bytes must be truncated away.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.bytes.data()), long(c.bytes.size()));
    FSSpec fileSpec;
    NativePathNameToFSSpec(path.c_str(), &fileSpec, 0);
    short ref = 0;
    // Opening does not judge the contents, so even the empty file opens; the refusal must come
    // from NewMovieFromFile.
    ASSERT_EQ(OpenMovieFile(&fileSpec, &ref, fsRdPerm), noErr) << c.what;
    Movie movie = nullptr;
    EXPECT_NE(NewMovieFromFile(&movie, ref, nullptr, nullptr, 0, nullptr), noErr) << c.what;
    EXPECT_EQ(movie, nullptr) << c.what;
    CloseMovieFile(ref);
  }
}

TEST(QuickTimeRuntimeSound, ConvertsPcmToSixteenBitStereoBigEndian) {
  struct Case {
    const char* what;
    AudioStreamDescription in;
    std::vector<uint8_t> input;
    std::vector<uint8_t> expected;
  };
  const AudioStreamDescription out{48000u << 16, fourcc("twos"), 2, 16};
  // Each input is one frame. 24-bit 0x7F0001 loses its low byte and is copied to both channels;
  // offset binary 0x80 and 0xFF become 0x0000 and 0x7F00; the 32-bit samples keep their top 16
  // bits.
  const Case cases[] = {
      {"little-endian stereo", {48000u << 16, fourcc("sowt"), 2, 16}, {0x34, 0x12, 0xFE, 0xFF}, {0x12, 0x34, 0xFF, 0xFE}},
      {"24-bit mono", {48000u << 16, fourcc("twos"), 1, 24}, {0x7F, 0x00, 0x01}, {0x7F, 0x00, 0x7F, 0x00}},
      {"8-bit offset binary", {48000u << 16, fourcc("raw "), 2, 8}, {0x80, 0xFF}, {0x00, 0x00, 0x7F, 0x00}},
      {"32-bit stereo", {48000u << 16, fourcc("twos"), 2, 32}, {0x80, 0, 0, 0, 0x12, 0x34, 0x56, 0x78}, {0x80, 0, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SoundConverter conv = nullptr;
    ASSERT_EQ(SoundConverterOpen(&c.in, &out, &conv), noErr) << c.what;
    // Four guard bytes follow the expected output; the first is checked below for an overrun.
    std::vector<uint8_t> got(c.expected.size() + 4, 0xEE);
    unsigned long frames = 0, bytes = 0;
    ASSERT_EQ(SoundConverterConvertBuffer(conv, c.input.data(), 1, got.data(), &frames, &bytes), noErr);
    EXPECT_EQ(bytes, c.expected.size()) << c.what;
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + long(c.expected.size())), c.expected) << c.what;
    EXPECT_EQ(got[c.expected.size()], 0xEE) << c.what << ": wrote past the output";
    SoundConverterClose(conv);
  }
  const AudioStreamDescription otherRate{44100u << 16, fourcc("twos"), 2, 16};
  SoundConverter conv = nullptr;
  // Formats match but the rates differ, which is refused; conv stays null, so there is nothing to
  // close.
  EXPECT_EQ(SoundConverterOpen(&otherRate, &out, &conv), paramErr);
}

}  // namespace
