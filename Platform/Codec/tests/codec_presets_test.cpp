// Preset files and the headless settings dialogs.
#include <codec/presets.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "codec_test_support.h"

using namespace codec_test;

namespace {

// Checks that encoder settings survive being saved to a preset file and loaded again, that a
// rejected file changes nothing, and that dialog edits are kept only on confirmation. The tests
// start from library defaults, change a few fields and hand the struct to the save, load or dialog
// calls. Whole structs are compared byte by byte where a partial change has to be caught. The
// dialog responder is set apart from any settings object and serves all later dialog calls, so the
// test that installs it also has to remove it.
CodecMpegSettings mpegDefaults() {
  CodecMpegSettings s;
  codecMpegVideoDefaults(&s.video, CODEC_MPEG_VIDEO_422, 1);
  codecAudioDefaults(&s.audio, CODEC_AUDIO_PCM);
  codecMuxDefaults(&s.mux, CODEC_STREAM_PROGRAM);
  return s;
}

// A file that cannot be opened gives an empty string rather than an error, so a caller sees the
// failure only in the text it compares.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps the CRLF case as written, and opening truncates, so one path can serve case
// after case.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CodecPresets, SaveAndLoadRoundTrip) {
  CodecMpegSettings saved = mpegDefaults();
  saved.video.bitRate = 30000000;
  saved.video.frameRate = 30000.0 / 1001.0;
  saved.audio.audioType = CODEC_AUDIO_MPEG2_LAYER2;
  saved.mux.streamType = CODEC_STREAM_ELEMENTARY;
  const std::string path = scratchPath("round.preset");
  ASSERT_EQ(codecMpegPresetSave(&saved, path.c_str()), 0);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the file begins with this header.
  EXPECT_EQ(readFile(path).rfind("TarnfellCodecPreset 1 mpeg2\n", 0), 0u);

  CodecMpegSettings loaded;
  // Starting from zeros means the values checked below must have come from the file and not from
  // defaults.
  std::memset(&loaded, 0, sizeof loaded);
  ASSERT_EQ(codecMpegPresetLoad(&loaded, path.c_str()), 0);
  EXPECT_EQ(loaded.video.bitRate, 30000000);
  EXPECT_NEAR(loaded.video.frameRate, 29.97, 0.001);
  EXPECT_EQ(loaded.audio.audioType, CODEC_AUDIO_MPEG2_LAYER2);
  EXPECT_EQ(loaded.mux.streamType, CODEC_STREAM_ELEMENTARY);
  // The test never edits this field, so it shows that untouched settings are carried over too.
  EXPECT_EQ(loaded.video.optionWord1, saved.video.optionWord1);

  CodecH264Settings h;
  ASSERT_EQ(codecH264Defaults(&h, CODEC_H264_HD_HIGH, 1), 0);
  h.rate.quality = 18;
  h.structure.bFrames = 0;
  const std::string hpath = scratchPath("round.h264preset");
  ASSERT_EQ(codecH264PresetSave(&h, hpath.c_str()), 0);
  CodecH264Settings hl;
  // Loading over a different set of defaults makes the comparison fail if the file leaves out a
  // field in which the two differ.
  codecH264Defaults(&hl, CODEC_H264_SD, 0);
  ASSERT_EQ(codecH264PresetLoad(&hl, hpath.c_str()), 0);
  EXPECT_EQ(std::memcmp(&h, &hl, sizeof h), 0);
  // A preset of the other kind is refused.
  EXPECT_NE(codecMpegPresetLoad(&loaded, hpath.c_str()), 0);
}

// A bad file fails the whole load and leaves the settings as they were.
TEST(CodecPresets, BadFilesLeaveSettingsUntouched) {
  // Only the first two rows load. The late bad line puts a valid bitRate before a gopLength of 0,
  // so a loader that stored values as it read them would leave 20000000 behind. The 70000
  // characters in the last row are only a comment, so length alone must fail it.
  const struct {
    const char* what;
    std::string text;
    bool loads;
  } cases[] = {
      {"header only", "TarnfellCodecPreset 1 mpeg2\n", true},
      {"comments, blanks, unknown names, CRLF",
       "# note\r\nTarnfellCodecPreset 1 mpeg2\r\n\r\nvideo.future=3\r\nvideo.bitRate = 20000000\r\n", true},
      {"no header", "video.bitRate=20000000\n", false},
      {"other version", "TarnfellCodecPreset 2 mpeg2\nvideo.bitRate=20000000\n", false},
      {"second header", "TarnfellCodecPreset 1 mpeg2\nTarnfellCodecPreset 1 mpeg2\n", false},
      {"no equals sign", "TarnfellCodecPreset 1 mpeg2\nvideo.bitRate 20000000\n", false},
      {"not a number", "TarnfellCodecPreset 1 mpeg2\nvideo.bitRate=fast\n", false},
      {"trailing junk", "TarnfellCodecPreset 1 mpeg2\nvideo.bitRate=20000000x\n", false},
      {"above range", "TarnfellCodecPreset 1 mpeg2\nvideo.bFrames=9\n", false},
      {"below range", "TarnfellCodecPreset 1 mpeg2\nvideo.width=-720\n", false},
      {"beyond 32 bits", "TarnfellCodecPreset 1 mpeg2\nmux.muxRate=99999999999\n", false},
      {"late bad line", "TarnfellCodecPreset 1 mpeg2\nvideo.bitRate=20000000\nvideo.gopLength=0\n", false},
      {"empty", "", false},
      {"too long", "TarnfellCodecPreset 1 mpeg2\n" + std::string(70000, '#') + "\n", false},
  };
  const std::string path = scratchPath("bad.preset");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, c.text);
    // Fresh defaults for each row keep a successful load from colouring the next one.
    CodecMpegSettings s = mpegDefaults();
    const CodecMpegSettings before = s;
    EXPECT_EQ(codecMpegPresetLoad(&s, path.c_str()) == 0, c.loads);
    if (!c.loads) {
      EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    }
  }
  CodecMpegSettings s = mpegDefaults();
  EXPECT_NE(codecMpegPresetLoad(&s, scratchPath("missing.preset").c_str()), 0);
  EXPECT_NE(codecMpegPresetLoad(&s, nullptr), 0);
  EXPECT_NE(codecMpegPresetSave(&s, scratchPath("no/such/folder/x.preset").c_str()), 0);
}

// Answers dialogs in place of a user. The context pointer leads back to the instance, which
// supplies the answer and records the last kind and pages it was given.
struct Responder {
  // Zero confirms the dialog; the test uses 1 to cancel it.
  int answer = 0;
  int calls = 0;
  int32_t kind = 0;
  int32_t pages = 0;
  static int respond(int32_t kind, void* settings, int32_t pages, void* context) {
    auto* self = static_cast<Responder*>(context);
    ++self->calls;
    self->kind = kind;
    self->pages = pages;
    // The edit is made whatever the answer, so a cancelled dialog has a change to throw away. The
    // kind decides which struct the untyped pointer is cast to.
    if (kind == CODEC_DIALOG_MPEG) static_cast<CodecMpegSettings*>(settings)->video.bitRate = 12345678;
    if (kind == CODEC_DIALOG_H264) static_cast<CodecH264Settings*>(settings)->rate.bitRate = 7654321;
    return self->answer;
  }
};

// The dialog's edits land only when it is confirmed.
TEST(CodecPresets, DialogCommitsOnlyWhenConfirmed) {
  CodecMpegSettings s = mpegDefaults();
  EXPECT_EQ(codecMpegDialog(&s, nullptr, 31, 31), 0);  // nobody to ask: confirmed as it is
  EXPECT_EQ(s.video.bitRate, 50000000);

  Responder r;
  codecSetDialogResponder(&Responder::respond, &r);
  r.answer = 1;
  EXPECT_EQ(codecMpegDialog(&s, nullptr, 31, 31), CODEC_ERR_CANCELLED);
  // The responder wrote 12345678 before it answered 1, so finding the default here shows that the
  // edit was dropped.
  EXPECT_EQ(s.video.bitRate, 50000000);
  r.answer = 0;
  EXPECT_EQ(codecMpegDialog(&s, nullptr, 31, 31), 0);
  EXPECT_EQ(s.video.bitRate, 12345678);
  EXPECT_EQ(r.kind, CODEC_DIALOG_MPEG);
  EXPECT_EQ(r.pages, 31);

  CodecH264Settings h;
  codecH264Defaults(&h, CODEC_H264_HD, 0);
  EXPECT_EQ(codecH264Dialog(&h, &h.rate, &h.structure, 87, nullptr), 0);
  EXPECT_EQ(h.rate.bitRate, 7654321);
  EXPECT_EQ(r.kind, CODEC_DIALOG_H264);
  // The blocks must be the settings' own.
  CodecH264RateSettings other{};
  EXPECT_NE(codecH264Dialog(&h, &other, &h.structure, 87, nullptr), 0);
  // The responder holds the address of r, a local, and must be removed before r goes out of scope.
  codecSetDialogResponder(nullptr, nullptr);
  // The calls are the cancelled, the confirmed and the H.264 dialog. The first dialog ran before
  // the responder was installed, and the one with a foreign rate block was refused without asking.
  EXPECT_EQ(r.calls, 3);
}

}  // namespace
