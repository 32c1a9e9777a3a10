// Media file access: files written through the adapters as the application
// prepares them, judged by outside tools, and opened again for reading.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "Clip.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Writes media files through the format adapters and checks them with outside tools and by opening
// them again. A test fills in a Clip, openForWriting gets its files from the FileMap and prepares
// them, writeFrames sends pictures and sound to the adapters, and releasing the last reference
// closes a file and takes it out of the map. Only then is the path opened for reading. The
// FileMap, the format tables and the current project are shared by the whole process, so the
// fixture sets up the tables and project before each test and expects an empty map after it.
struct AlignedFree {
  // Memory from std::aligned_alloc has to go back through std::free. The default deleter of
  // unique_ptr would call delete[] on it, which is undefined.
  void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char[], AlignedFree>;

Buffer alignedBuffer(size_t bytes) {
  // The size is rounded up to whole 4096-byte blocks, because aligned_alloc expects a multiple of
  // the alignment: 1 byte becomes 4096 and 4097 become 8192.
  auto* p = static_cast<unsigned char*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
  std::memset(p, 0, (bytes + 4095) / 4096 * 4096);
  return Buffer(p);
}

constexpr size_t kFrameRoom = 8 << 20;  // more than any test frame with its header room

class MediaFiles : public ::testing::Test {
 protected:
  // Runs once before the first test of the fixture, so the adapters are initialised before any
  // test opens a file.
  static void SetUpTestSuite() { InitExternalAdapters(); }

  void SetUp() override {
    root = mapScratchDrive('D', "media");
    fs::create_directories(root + "/p");
    // All optional rows are switched on, since the tests use the MPEG-2 and H.264 formats and
    // matchVideoMode depends on which rows exist and in what order.
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9},
                      CAP_2K_MODES | CAP_1556_MODES | CAP_MPEG2_ADAPTER | CAP_H264_ADAPTER);
    Status::instance().newProject()->folder = "D:\\p\\";
  }
  // The local variables of a test are gone by now, and their references with them. An entry still
  // in the map means that a file was left open.
  void TearDown() override { EXPECT_EQ(FileMap::instance().size(), 0u); }

  // Opens the clip's files for writing and prepares them.
  static bool openForWriting(Clip& clip, bool preCreate = false, int frames = 0, INT64 timeReference = 0) {
    FileMap& map = FileMap::instance();
    if (clip.hasVideo())
      clip.videoFile = map.open(clip.videoPath.full(), clip.fileFormat, FILE_MODE_WRITE, &clip);
    if (clip.hasAudioPairs()) {
      // Interleaved sound lives in the video file, so both fields refer to one map entry. Such a
      // file closes only when audioFile and videoFile have both been released.
      if (clip.isInterleaved())
        clip.audioFile = clip.videoFile;
      else
        clip.audioFile = map.open(clip.audioPath.full(), FILE_FORMAT_WAVE, FILE_MODE_WRITE, &clip);
    }
    return map.prepareWrite(&clip, preCreate, frames, true, true, 0, timeReference);
  }

  // Writes frames (with time codes from the clip's IN point) and 1920
  // samples a frame of a ramp per channel.
  static void writeFrames(Clip& clip, int frames, int channels) {
    Buffer buffer = alignedBuffer(kFrameRoom);
    // 1920 samples a frame is one frame of 48 kHz sound at 25 fps.
    std::vector<int16_t> pcm(size_t(1920) * channels);
    // The pixels start behind the room the format needs for a frame header. A clip without a video
    // file has no room to ask for.
    const int room = clip.videoFile ? clip.videoFile->info->frameHeaderRoom : 0;
    for (int f = 0; f < frames; ++f) {
      if (clip.videoFile) {
        // The pattern moves by 3 for each frame, so neighbouring frames differ. It fills the first
        // 1048576 bytes; a frame larger than that ends in zeros.
        for (size_t i = 0; i < 1 << 20; ++i) buffer[room + i] = (unsigned char)((i + f * 3) & 0x7F);
        TFFA_VideoFrameInfo request(buffer.get(), room);
        TimeCode tc;
        // The time code is counted in frames from the IN point: with 10:00:00:12 at 25 fps, frame
        // 2 is 900012 + 2, or 10:00:00:14.
        tc.fromFrames(unsigned(clip.inPoint.toFrames(clip.timeCodeMode) + f), clip.timeCodeMode);
        request.timeCode = tc.toWord();
        // An ASSERT in this helper returns from the helper only. The calling test goes on with the
        // frames written so far.
        ASSERT_EQ(clip.videoFile->adapter->WriteVideoFrame(request), 1) << f;
      }
      if (channels > 0 && clip.audioFile) {
        // Channel c rises by c + 1 a sample, which makes the channels differ: sample 10 of frame 1
        // is 1930 in the first channel and 3860 in the second.
        for (size_t s = 0; s < 1920; ++s)
          for (int c = 0; c < channels; ++c) pcm[s * channels + c] = int16_t((f * 1920 + s) * (c + 1));
        ASSERT_EQ(clip.audioFile->adapter->WriteAudioSamples(0, pcm.data(), 0, 1920), 1) << f;
      }
    }
  }

  static std::string tc(const TimeCode& t) {
    // Room for eleven characters, as in 10:00:00:12, and the closing zero.
    char text[12] = {};
    t.toString(text, ':');
    return text;
  }

  std::string root;
};

TEST_F(MediaFiles, FileTypesFormatsAndNames) {
  const struct {
    const char* path;
    DWORD flags;
    int format;
  } cases[] = {
      {"D:\\m\\A.MOV", 0x6, 2}, {"x.tga", 0x6, 8}, {"x.dpx", 0x2, 4},  {"p.XML", 0x20, 0}, {"c.arv", 0x1, 0},
      {"a.wav", 0x4, 0},        {"b.sbl", 0x8, 0}, {"s.sel", 0x10, 0}, {"r.ssc", 0x40, 0}, {"m.mpg", 0x6, 11},
      {"m.mpeg", 0x6, 9},       {"c.cin", 0x2, 3}, {"v.Avi", 0x6, 7},  {"noext", 0, 0},
  };
  // Upper and lower case count the same, as A.MOV and v.Avi show. Types such as wav or xml have a
  // flag but file format 0, and a name without an extension gets 0 for both.
  for (const auto& c : cases) {
    EXPECT_EQ(getFileTypeFlags(c.path), c.flags) << c.path;
    EXPECT_EQ(getFileFormatByExt(c.path), c.format) << c.path;
  }
  EXPECT_EQ(fileTypeName(13), nullptr);
  EXPECT_STREQ(fileTypeName(10), "Wave");
  EXPECT_STREQ(fileTypeName(11), "MCH264");
  EXPECT_EQ(fileTypeName(-1), nullptr);
  const struct {
    const char* in;
    const char* out;
  } masks[] = {{"D:\\p\\clip01.0000123.dpx", "D:\\p\\clip01.???????.dpx"},
               {"clip01.dpx", "clip??.dpx"},
               {"D:\\p\\a.???????.dpx", "D:\\p\\a.???????.dpx"},
               {"D:\\p9\\x.dpx", "D:\\p9\\x.dpx"},
               {"nodot", "nodot"},
               {"12.dpx", "??.dpx"}};
  // Only the digits directly before the extension become question marks, one for each digit. In
  // clip01.0000123.dpx the 01 stays, digits in a folder name stay, and a name without a dot is
  // returned unchanged.
  for (const auto& m : masks) EXPECT_EQ(makeSequenceMask(m.in), m.out) << m.in;
  int count = 0;
  const PresetFileRow* rows = getPresetFileTable(count);
  EXPECT_EQ(count, 30);
  EXPECT_STREQ(rows[1].fileName, "PAL Hi  Quality.ini");
  EXPECT_STREQ(findPresetFile(9), "1080I_5994 Low Quality.ini");
  // An unknown mode gives an empty string here, not a null pointer as fileTypeName does.
  EXPECT_STREQ(findPresetFile(40), "");
}

TEST_F(MediaFiles, MatchVideoModeThreePasses) {
  const struct {
    const char* what;
    int preferred, width, height;
    double rate;
    int mode;
  } cases[] = {
      {"preferred mode fits", 11, 1920, 1080, 25.0, 11},
      {"first row of size and rate", 0, 1920, 1080, 25.0, 8},
      {"29.97 by its divisor", -1, 1920, 1080, 30000.0 / 1001.0, 9},
      {"no rate given", -1, 1280, 720, 0.0, 16},
      {"a rate of 61 or more counts as none", 3, 1280, 720, 120.0, 3},
      {"rate fits no row of the size: first row of the width", 0, 1920, 1080, 40.0, 4},
      {"height unknown: first row of the width", 0, 720, 999, 25.0, 0},
      {"width in no row", 0, 640, 480, 25.0, -1},
  };
  // The order of preference is the given mode if it fits, then the first row of size and rate,
  // then the first row of the width. At 1920 x 1080 and 40 fps no rate fits, so mode 4 wins as the
  // first 1920 row; a width in no row gives -1.
  for (const auto& c : cases)
    EXPECT_EQ(matchVideoMode(c.preferred, c.width, c.height, c.rate), c.mode) << c.what;
}

TEST_F(MediaFiles, QuickTimeV210WithStartTimeCode) {
  ScopedServices ui;
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 3;
  clip.fileFormat = 2;
  clip.timeCodeMode = 3;
  // Bit 0x2 of the mask is the first audio pair, which is why two channels are written below.
  clip.trackMask = Clip::TRACK_VIDEO | 0x2;
  clip.flags |= Clip::FLAG_INTERLEAVED;
  clip.inPoint.fromFrames(10 * 3600 * 25 + 12, 3);  // 10:00:00:12
  clip.videoPath.set("D:\\p\\take.mov");
  ASSERT_TRUE(openForWriting(clip));
  // Picture and sound share one entry because the clip is interleaved.
  EXPECT_EQ(FileMap::instance().size(), 1u);
  writeFrames(clip, 5, 2);
  clip.audioFile.reset();
  clip.videoFile.reset();  // the last release closes and unregisters it
  EXPECT_EQ(FileMap::instance().size(), 0u);
  // The start time code is put into the finished file, so this call follows the release of both
  // references.
  ASSERT_TRUE(FileMap::setQuickTimeTimecode(&clip));

  const std::string file = root + "/p/take.mov";
  // The outside check runs only where the tool is installed. The checks through the FileMap below
  // run in either case.
  if (testing_support::HaveTool("ffprobe")) {
    const testing_support::ToolResult probe = testing_support::RunTool(
        "ffprobe -v error -show_entries stream=codec_type,codec_tag_string,nb_frames:stream_tags=timecode "
        "-of default=nw=1 " +
        testing_support::ShellQuoted(file));
    EXPECT_NE(probe.output.find("codec_tag_string=v210"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_tag_string=tmcd"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("TAG:timecode=10:00:00:12"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_frames=5"), std::string::npos) << probe.output;
  }

  // Read back: the same start time code; shared for reading; refused for
  // writing while it is open.
  Clip reader;
  reader.videoMode = 0;
  RefPtr<FileMapFile> a = FileMap::instance().open("D:\\p\\take.mov", 2, FILE_MODE_READ, &reader);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->frameCount, 5);
  EXPECT_EQ(tc(a->startTimeCode), "10:00:00:12");
  EXPECT_EQ(a->info->video_mode, 0);
  // Opening for reading also fills in the frame size of the clip that was passed.
  EXPECT_EQ(reader.frameWidth, 720);
  EXPECT_EQ(reader.frameHeight, 576);
  EXPECT_EQ(a->flip, 0);
  // A second open for reading returns the same object with one more reference. Releasing b then
  // leaves the entry in place, and it goes only with a.
  RefPtr<FileMapFile> b = FileMap::instance().open("D:\\p\\take.mov", 2, FILE_MODE_READ, &reader);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->refCount(), 2);
  EXPECT_FALSE(FileMap::instance().open("D:\\p\\take.mov", 2, FILE_MODE_WRITE, &reader));
  EXPECT_EQ(FileMap::instance().find("D:\\p\\take.mov"), a.get());
  b.reset();
  EXPECT_EQ(FileMap::instance().size(), 1u);
  a.reset();
  EXPECT_EQ(FileMap::instance().find("D:\\p\\take.mov"), nullptr);
  EXPECT_FALSE(FileMap::instance().get("D:\\p\\take.mov"));
  // The path can be opened in the other mode once it is closed.
  RefPtr<FileMapFile> w = FileMap::instance().open("D:\\p\\take.mov", 2, FILE_MODE_WRITE, &reader);
  EXPECT_TRUE(w);
}

TEST_F(MediaFiles, DpxWithBroadcastWave) {
  ScopedServices ui;
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 7;
  clip.fileFormat = 4;
  clip.timeCodeMode = 3;
  clip.trackMask = Clip::TRACK_VIDEO | 0x2 | 0x4;  // four channels
  clip.flags = Clip::FLAG_FLIP | Clip::FLAG_SCALING;
  clip.transferCharacteristic = 3;
  // The name is longer than the 31 characters kept on reading, so it comes back cut after "THAN_".
  clip.reel = "REEL042_AND_A_NAME_LONGER_THAN_31_CHARS";
  clip.inPoint.fromFrames(10 * 3600 * 25, 3);
  clip.videoPath.set("D:\\p\\take.???????.dpx");
  clip.audioPath.set("D:\\p\\take.wav");
  // Ten hours of samples at 48 kHz, 1728000000, which matches the IN point of 10:00:00:00.
  const INT64 timeReference = INT64(48000) * 36000;
  ASSERT_TRUE(openForWriting(clip, false, 0, timeReference));
  // Without interleaving the DPX sequence and the wave file are two entries, and each is closed by
  // its own release.
  EXPECT_EQ(FileMap::instance().size(), 2u);
  writeFrames(clip, 3, 4);
  clip.videoFile.reset();
  clip.audioFile.reset();

  // The seven question marks of the path become the frame number, counted from 0. Three frames
  // therefore end at 0000002.
  const std::string first = root + "/p/take.0000000.dpx";
  ASSERT_TRUE(fs::exists(root + "/p/take.0000002.dpx"));
  if (testing_support::HaveTool("identify")) {
    const testing_support::ToolResult id = testing_support::RunTool("identify -verbose " + testing_support::ShellQuoted(root + "/p/take.0000001.dpx"));
    // The second file is examined, so its time code has to be one frame past the IN point.
    EXPECT_NE(id.output.find("dpx:television.time.code: 10:00:00:01"), std::string::npos) << id.output;
    EXPECT_NE(id.output.find("dpx:orientation.device: REEL042_AND_A_NAME_LONGER_THAN_"), std::string::npos);
    // Transfer 3, printing density, reads as logarithmic data.
    EXPECT_NE(id.output.find("Colorspace: Log"), std::string::npos);
  }
  int samples = 0, channels = 0;
  INT64 reference = 0;
  ASSERT_TRUE(readWaveFileInfo("D:\\p\\take.wav", samples, channels, reference));
  EXPECT_EQ(samples, 3 * 1920);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(reference, timeReference);
  if (testing_support::HaveTool("sox")) {
    const testing_support::ToolResult sox = testing_support::RunTool("sox --i " + testing_support::ShellQuoted(root + "/p/take.wav"));
    EXPECT_NE(sox.output.find("Channels       : 4"), std::string::npos) << sox.output;
    EXPECT_NE(sox.output.find(std::to_string(samples) + " samples"), std::string::npos) << sox.output;
    EXPECT_NE(sox.output.find("Sample Rate    : 48000"), std::string::npos) << sox.output;
  }
  int ignored = 0;
  // A file that is not a wave file and a file that is not there both give false.
  EXPECT_FALSE(readWaveFileInfo("D:\\p\\take.0000000.dpx", ignored, ignored, reference));
  EXPECT_FALSE(readWaveFileInfo("D:\\p\\missing.wav", ignored, ignored, reference));

  Clip reader;
  reader.videoMode = 0;
  // A sequence is opened by its mask, not by the name of one frame, and the frame count is the
  // number of its files.
  RefPtr<FileMapFile> f = FileMap::instance().open("D:\\p\\take.???????.dpx", 4, FILE_MODE_READ, &reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frameCount, 3);
  EXPECT_EQ(tc(f->startTimeCode), "10:00:00:00");
  EXPECT_EQ(f->reel, "REEL042_AND_A_NAME_LONGER_THAN_");
  EXPECT_EQ(f->reel.size(), 31u);
  EXPECT_EQ(f->transferCharacteristic, 3);
  EXPECT_EQ(f->flip, 0);  // the DPX writer stores rows top to bottom whatever the flip
  EXPECT_EQ(f->scaling, 1);
  RefPtr<FileMapFile> wav =
      FileMap::instance().open("D:\\p\\take.wav", FILE_FORMAT_WAVE, FILE_MODE_READ, &reader);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->info->sampleCount, 3 * 1920);
}

TEST_F(MediaFiles, AviReadBack) {
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 8;
  clip.fileFormat = 7;
  clip.trackMask = Clip::TRACK_VIDEO | 0x2;
  clip.flags |= Clip::FLAG_INTERLEAVED;
  clip.videoPath.set("D:\\p\\take.avi");
  ASSERT_TRUE(openForWriting(clip));
  writeFrames(clip, 4, 2);
  // Both fields hold the one interleaved file, so both have to go before it closes and can be read
  // back.
  clip.audioFile.reset();
  clip.videoFile.reset();
  if (testing_support::HaveTool("ffprobe")) {
    const testing_support::ToolResult probe = testing_support::RunTool(
        "ffprobe -v error -count_frames -select_streams v -show_entries "
        "stream=width,height,nb_read_frames -of default=nw=1 " +
        testing_support::ShellQuoted(root + "/p/take.avi"));
    EXPECT_NE(probe.output.find("width=720"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_frames=4"), std::string::npos) << probe.output;
  }
  Clip reader;
  reader.videoMode = 0;
  RefPtr<FileMapFile> f = FileMap::instance().open("D:\\p\\take.avi", 7, FILE_MODE_READ, &reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frameCount, 4);
  // The mode is recognised from the file, whose size and rate fit the mode the reader prefers.
  EXPECT_EQ(f->info->video_mode, 0);
  EXPECT_TRUE(f->info->hasAudio);
}

// Writes `frames` frames of an encoded clip (format 9 or 11) with a fresh
// preset of that format.
void writeEncoded(Clip& clip, int presetType, int frames, bool (*open)(Clip&, bool, int, INT64),
                  void (*write)(Clip&, int, int)) {
  Preset* preset = CreateFormatAdapterPreset(presetType);
  ASSERT_NE(preset, nullptr);
  PresetInit init;
  init.hasVideo = 1;
  init.video_mode = clip.videoMode;
  ASSERT_TRUE(preset->Init(init));
  // The preset has to be active before the clip is opened, and it stays so until the file is
  // released below. Only after that is it withdrawn and deleted, so the writer does not outlive
  // it.
  Settings::setActivePreset(preset);
  // The two functions come in as pointers because they are protected members of the fixture, which
  // a free function cannot name. A pointer carries no default arguments, so all four are written
  // out.
  ASSERT_TRUE(open(clip, false, 0, 0));
  write(clip, frames, 0);
  clip.videoFile.reset();
  Settings::setActivePreset(nullptr);
  DeleteFormatAdapterPreset(preset);
}

// Format 11 is read through the MPEG-2 adapter ("MC"): an H.264 file the
// H.264 adapter wrote, and an MPEG-2 stream given the H.264 extension.
TEST_F(MediaFiles, FormatElevenReadsThroughTheMpegAdapter) {
  Clip h264;
  h264.videoMode = 0;
  h264.memoryFormat = 8;
  h264.fileFormat = 11;
  h264.trackMask = Clip::TRACK_VIDEO;
  h264.videoPath.set("D:\\p\\take.mpg");
  writeEncoded(h264, TFFA_TYPE_MCH264, 10, &MediaFiles::openForWriting, &MediaFiles::writeFrames);
  if (testing_support::HaveTool("ffprobe")) {
    const testing_support::ToolResult probe = testing_support::RunTool(
        "ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
        "-of default=nw=1 " +
        testing_support::ShellQuoted(root + "/p/take.mpg"));
    EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("nb_read_frames=10"), std::string::npos) << probe.output;
  }
  Clip reader;
  reader.videoMode = 0;
  RefPtr<FileMapFile> f = FileMap::instance().open("D:\\p\\take.mpg", 11, FILE_MODE_READ, &reader);
  ASSERT_TRUE(f);
  // The kind of the file information shows which adapter opened the file, here the MPEG-2 one
  // although the H.264 adapter wrote it.
  EXPECT_EQ(f->info->kind, kInfoMCMP2);
  EXPECT_EQ(f->frameCount, 10);
  EXPECT_EQ(f->info->video_mode, 0);
  EXPECT_EQ(reader.frameWidth, 720);
  EXPECT_EQ(reader.frameHeight, 576);
  // A frame reads back.
  Buffer frame = alignedBuffer(kFrameRoom);
  TFFA_VideoFrameInfo request(frame.get(), 0);
  // Frame 7 lies inside the ten written frames. Only the lowest bit of the result is compared, so
  // other bits may be set.
  EXPECT_EQ(f->adapter->Seek(7, -1) & 1, 1);
  EXPECT_EQ(f->adapter->ReadVideoFrame(request), 1);
  f.reset();

  Clip mpeg2;
  mpeg2.videoMode = 0;
  mpeg2.memoryFormat = 8;
  mpeg2.fileFormat = 9;
  mpeg2.trackMask = Clip::TRACK_VIDEO;
  // Written as format 9 under the .mpg extension, which by name alone means format 11, and opened
  // below as format 11.
  mpeg2.videoPath.set("D:\\p\\program.mpg");
  writeEncoded(mpeg2, TFFA_TYPE_MC, 10, &MediaFiles::openForWriting, &MediaFiles::writeFrames);
  RefPtr<FileMapFile> m = FileMap::instance().open("D:\\p\\program.mpg", 11, FILE_MODE_READ, &reader);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->frameCount, 10);
}

// The flip a clip is captured with comes back from a format that stores it.
TEST_F(MediaFiles, TgaKeepsTheFlip) {
  for (const bool flip : {true, false}) {
    SCOPED_TRACE(flip);
    Clip clip;
    clip.videoMode = 0;
    clip.memoryFormat = 6;
    clip.fileFormat = 8;
    clip.trackMask = Clip::TRACK_VIDEO;
    // The flags are assigned and not added to, so the clip's default flags cannot affect the
    // result.
    clip.flags = flip ? DWORD(Clip::FLAG_FLIP) : DWORD(0);
    clip.videoPath.set(flip ? "D:\\p\\up.???????.tga" : "D:\\p\\down.???????.tga");
    ASSERT_TRUE(openForWriting(clip));
    writeFrames(clip, 2, 0);
    clip.videoFile.reset();
    Clip reader;
    reader.videoMode = 0;
    RefPtr<FileMapFile> f = FileMap::instance().open(clip.videoPath.full(), 8, FILE_MODE_READ, &reader);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frameCount, 2);
    EXPECT_EQ(f->flip, flip ? 1 : 0);
  }
}

TEST_F(MediaFiles, PreCreationShowsEachPercentageOnce) {
  ScopedServices ui;
  // The last shown percentage outlasts a single capture. Starting from 0 means that the 0% of the
  // first phase counts as already shown, so "Extend folder" begins at 1% and "Create files" at 0%.
  FileMap::createListener().lastPercentage = 0;  // as on the first capture of a run
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 7;
  clip.fileFormat = 4;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.videoPath.set("D:\\p\\pre.???????.dpx");
  // 200 files mean two files for each percent, so a title for every file would show up as
  // duplicates in the list.
  ASSERT_TRUE(openForWriting(clip, true, 200));
  clip.videoFile.reset();
  std::vector<std::string> expected;
  for (int p = 1; p < 100; ++p)
    expected.push_back("Arvenna 3.8.3 D:\\p\\ Extend folder... " + std::to_string(p) + "%");
  for (int p = 0; p < 100; ++p)
    expected.push_back("Arvenna 3.8.3 D:\\p\\ Create files... " + std::to_string(p) + "%");
  expected.push_back("Arvenna 3.8.3 D:\\p\\ ");
  std::vector<std::string> titles = ui.services.takeTitles();
  // Deleting the unused files on close may follow; the order up to there is fixed.
  ASSERT_GE(titles.size(), expected.size());
  titles.resize(expected.size());
  EXPECT_EQ(titles, expected);
}

// Threads opening and releasing one path: each open either shares the
// registered file or opens it anew once the last release took it out.
TEST_F(MediaFiles, OpensAndReleasesFromSeveralThreads) {
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 3;
  clip.fileFormat = 2;
  clip.trackMask = Clip::TRACK_VIDEO;
  clip.videoPath.set("D:\\p\\shared.mov");
  ASSERT_TRUE(openForWriting(clip));
  writeFrames(clip, 2, 0);
  clip.videoFile.reset();
  std::atomic<int> opened{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // The reference ends with each pass, so the count can fall to zero while another thread is
        // opening the same path. No clip is passed; an open for reading works without one.
        RefPtr<FileMapFile> f = FileMap::instance().open("D:\\p\\shared.mov", 2, FILE_MODE_READ, nullptr);
        if (f && f->frameCount == 2)
          ++opened;
        else
          ++refused;
      }
    });
  // The threads have to end before the counters are compared and before TearDown looks at the map.
  // 4 threads with 40 opens each make 160.
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened, 160);
  EXPECT_EQ(refused, 0);
}

TEST_F(MediaFiles, PreparingForWritingFails) {
  const struct {
    const char* what;
    int format, memoryFormat, videoMode;
    bool interleaved;
    const char* video;
    const char* audio;
    bool videoLeft, audioLeft;
  } cases[] = {
      {"video folder missing", 2, 3, 0, false, "D:\\p\\none\\a.mov", "D:\\p\\a.wav", false, true},
      {"audio folder missing", 2, 3, 0, false, "D:\\p\\b.mov", "D:\\p\\none\\b.wav", true, false},
      // The interleaved audio is the video file: both references go.
      {"interleaved, no such video mode", 2, 3, 40, true, "D:\\p\\c.mov", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The clip lives in an inner block, so a file that a failed preparation left open is
      // released at its end and the map can be checked for 0 afterwards.
      Clip clip;
      clip.videoMode = c.videoMode;
      clip.memoryFormat = c.memoryFormat;
      clip.fileFormat = c.format;
      clip.trackMask = Clip::TRACK_VIDEO | 0x2;
      if (c.interleaved) clip.flags |= Clip::FLAG_INTERLEAVED;
      clip.videoPath.set(c.video);
      if (c.audio) clip.audioPath.set(c.audio);
      EXPECT_FALSE(openForWriting(clip));
      EXPECT_EQ(bool(clip.videoFile), c.videoLeft);
      EXPECT_EQ(bool(clip.audioFile), c.audioLeft);
      // A failed preparation drops the reference to the file that could not be prepared and keeps
      // the other: with the video folder missing, only the wave file is still registered.
      EXPECT_EQ(FileMap::instance().size(), size_t(c.videoLeft) + size_t(c.audioLeft));
    }
    EXPECT_EQ(FileMap::instance().size(), 0u);
  }
}

TEST_F(MediaFiles, BadFilesOpenToNothing) {
  // Real files first, then spoilt copies.
  Clip clip;
  clip.videoMode = 0;
  clip.memoryFormat = 3;
  clip.fileFormat = 2;
  clip.trackMask = Clip::TRACK_VIDEO | 0x2;
  clip.videoPath.set("D:\\p\\good.mov");
  clip.audioPath.set("D:\\p\\good.wav");
  ASSERT_TRUE(openForWriting(clip));
  writeFrames(clip, 3, 2);
  clip.videoFile.reset();
  clip.audioFile.reset();
  const std::string mov = readFile(root + "/p/good.mov");
  const std::string wav = readFile(root + "/p/good.wav");
  ASSERT_GT(mov.size(), 4096u);
  ASSERT_GT(wav.size(), 100u);

  writeFile(root + "/p/cut.mov", mov.substr(0, mov.size() / 2));
  // The header consists of one repeated byte while the pixel data has a plausible length, so the
  // file has to be refused for its header and not for its size.
  std::string header(2048, '\xAB');
  writeFile(root + "/p/bad.0000000.dpx", header + std::string(720 * 576 * 4, '\0'));
  std::string longFormat = wav;
  // A chunk has a four-letter name and then a 32-bit size with the low byte first, so offset 7 is
  // the highest size byte. 0x7F there claims more than two billion bytes.
  const size_t fmt = longFormat.find("fmt ");
  ASSERT_NE(fmt, std::string::npos);
  longFormat[fmt + 7] = '\x7F';  // the format chunk runs far past the end
  writeFile(root + "/p/fmt.wav", longFormat);
  writeFile(root + "/p/empty.mov", "");
  writeFile(root + "/p/empty.wav", "");
  writeFile(root + "/p/empty.0000000.dpx", "");

  // The last case names an intact file with format 13, a number that has no file type name. The
  // format has to be refused even though the file is good.
  const struct {
    const char* path;
    int format;
  } cases[] = {
      {"D:\\p\\cut.mov", 2},     {"D:\\p\\bad.???????.dpx", 4}, {"D:\\p\\fmt.wav", 10},
      {"D:\\p\\empty.mov", 2},   {"D:\\p\\empty.wav", 10},      {"D:\\p\\empty.???????.dpx", 4},
      {"D:\\p\\missing.mov", 2}, {"D:\\p\\good.mov", 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Clip reader;
    RefPtr<FileMapFile> f = FileMap::instance().open(c.path, c.format, FILE_MODE_READ, &reader);
    EXPECT_FALSE(f);
    // A failed open leaves no entry behind, so the path is not blocked for a later open.
    EXPECT_EQ(FileMap::instance().size(), 0u);
  }
  int samples = 0, channels = 0;
  INT64 reference = 0;
  EXPECT_FALSE(readWaveFileInfo("D:\\p\\empty.wav", samples, channels, reference));
  EXPECT_FALSE(readWaveFileInfo("D:\\p\\fmt.wav", samples, channels, reference));

  // A data chunk (or RIFF size) claiming more than the file holds: the
  // samples that are there are kept, and nothing is read past the end.
  for (const size_t at : {wav.find("data") + 7, size_t(7)}) {
    // Each pass starts from the intact bytes, so only one of the two sizes is wrong at a time: the
    // data chunk's first, then the RIFF size at offsets 4 to 7.
    std::string claims = wav;
    claims[at] = '\x7F';
    writeFile(root + "/p/claims.wav", claims);
    Clip reader;
    RefPtr<FileMapFile> f = FileMap::instance().open("D:\\p\\claims.wav", 10, FILE_MODE_READ, &reader);
    ASSERT_TRUE(f) << at;
    EXPECT_EQ(f->info->sampleCount, 3 * 1920) << at;
    // The file is still open through the map here, and reading its information directly works
    // beside that. The result has to agree with the adapter: 3 * 1920, or 5760 samples.
    ASSERT_TRUE(readWaveFileInfo("D:\\p\\claims.wav", samples, channels, reference));
    EXPECT_EQ(samples, 3 * 1920);
  }
}

}  // namespace
