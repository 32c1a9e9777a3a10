// The importer on real files, made by the file adapters and by ffmpeg: which
// files it takes, what it tells the host about them, the frames and samples
// it hands out, and trimming.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "import_support.h"

namespace {

using import_test::ClipSpec;
using import_test::ImporterHost;
using testing_support::HaveTool;
using testing_support::RunTool;
using testing_support::ShellQuoted;

constexpr PrTicks kTicks = prhost::kTicksPerSecond;

// Host time of frame n at a mode's rate.
PrTicks TimeOf(int n, int videoMode) {
  const VideoModeInfo* row = VideoModeTable::find(videoMode);
  return PrTicks(n) * kTicks * row->rateDenominator / row->rateNumerator;
}

struct Opened {
  explicit Opened(const std::string& path) : h() {
    EXPECT_EQ(h.driver->Init(nullptr), imNoErr);
    open = h.driver->Open(path);
    if (open == imNoErr) infoAnswer = h.driver->GetInfo(&info);
  }
  ~Opened() {
    if (h.driver->privateData()) h.driver->Close();
    EXPECT_TRUE(h.host->Problems().empty()) << ::testing::PrintToString(h.host->Problems());
  }
  ImporterHost h;
  PrResult open = -1;
  PrResult infoAnswer = -1;
  PrImportFileInfo info{};
};

std::string FileTypeAfterOpen(ImporterHost& h) {
  // The transcript's line after the open: "  opened ... type 'XXXX'".
  const auto lines = h.host->transcript().Lines();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->find("  opened ") == 0) return it->substr(it->size() - 6);
  return "";
}

TEST(TFImportFiles, WhichFilesAreTakenAndTheirType) {
  const std::string folder = import_test::Folder("accept");
  struct Case {
    const char* name;
    ClipSpec spec;
    PrResult open;
    const char* type;
  };
  auto clip = [&](const char* file, int mode, int memoryFormat, bool video, bool audio, int rate = 48000,
                  int bits = 16, int channels = 2) {
    ClipSpec s;
    s.path = folder + "/" + file;
    s.videoMode = mode;
    s.memoryFormat = memoryFormat;
    s.video = video;
    s.audio = audio;
    s.rate = rate;
    s.bits = bits;
    s.channels = channels;
    s.frames = 3;
    return s;
  };
  std::vector<Case> cases = {
      {"QuickTime V210 with stereo", clip("v210.mov", 9, 3, true, true), imNoErr, "'MooV'"},
      {"QuickTime 2VUY", clip("2vuy.mov", 0, 8, true, false), imNoErr, "'MooV'"},
      {"QuickTime with six channels", clip("six.mov", 8, 3, true, true, 48000, 16, 6), imNoErr, "'MooV'"},
      {"DPX sequence", clip("dpx.0000000.dpx", 0, 5, true, false), imNoErr, "'DPX_'"},
      {"Cineon sequence", clip("cin.0000000.cin", 0, 7, true, false), imNoErr, "'CINE'"},
      {"AVI", clip("yuv.avi", 0, 8, true, true), imNoErr, "'AVIY'"},
      {"WAVE", clip("stereo.wav", 9, 3, false, true), imNoErr, "'MooV'"},
      {"WAVE at 44.1 kHz", clip("cd.wav", 9, 3, false, true, 44100), imBadFile, nullptr},
      {"WAVE of 24 bits", clip("deep.wav", 9, 3, false, true, 48000, 24), imBadFile, nullptr},
      {"WAVE of one channel", clip("mono.wav", 9, 3, false, true, 48000, 16, 1), imBadFile, nullptr},
      {"QuickTime with 44.1 kHz sound", clip("cd.mov", 9, 3, true, true, 44100), imBadFile, nullptr},
  };
  ClipSpec described = clip("take.arv", 0, 5, true, true);
  described.fileFormat = 6;
  cases.push_back({"clip description over DPX and WAVE", described, imNoErr, "'MooV'"});
  if (HaveTool("ffmpeg")) {
    // Made by ffmpeg: a V210 movie of a size no video mode has.
    ClipSpec odd = clip("odd.mov", 0, 3, true, false);
    odd.frames = -1;
    ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=s=640x480:r=25 -frames:v 2 -c:v v210 " +
                      ShellQuoted(odd.path))
                  .status,
              0);
    cases.push_back({"a size no video mode has", odd, imBadFile, nullptr});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.spec.frames >= 0) {
      ASSERT_TRUE(import_test::WriteClip(c.spec));
    }
    std::string path = c.spec.path;
    if (c.spec.fileFormat == 6) path = folder + "/take/take.arv";
    ImporterHost h;
    ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
    EXPECT_EQ(h.driver->Open(path), c.open);
    if (c.open == imNoErr) {
      EXPECT_EQ(FileTypeAfterOpen(h), c.type);
      EXPECT_NE(h.driver->privateData(), nullptr);
      EXPECT_EQ(h.driver->Close(), imNoErr);
    } else {
      EXPECT_EQ(h.driver->privateData(), nullptr);  // nothing is left for the host to close
      PrImportFileInfo info{};
      EXPECT_EQ(h.driver->GetInfo(&info), imBadFile);
      if (h.driver->privateData()) h.driver->Close();
    }
    EXPECT_TRUE(h.host->Problems().empty()) << ::testing::PrintToString(h.host->Problems());
  }
}

TEST(TFImportFiles, TheInformationRecord) {
  const std::string folder = import_test::Folder("info");
  struct Case {
    const char* name;
    ClipSpec spec;
    int32_t aspectNumerator, aspectDenominator;
  };
  auto clip = [&](const char* file, int mode, int memoryFormat) {
    ClipSpec s;
    s.path = folder + "/" + file;
    s.videoMode = mode;
    s.memoryFormat = memoryFormat;
    s.frames = 4;
    return s;
  };
  const Case cases[] = {{"1080i 29.97", clip("hd.mov", 9, 3), 1, 1},
                        {"576i 25", clip("pal.mov", 0, 3), 768, 720},
                        {"486i 29.97", clip("ntsc.mov", 1, 3), 648, 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(import_test::WriteClip(c.spec));
    Opened o(c.spec.path);
    ASSERT_EQ(o.open, imNoErr);
    ASSERT_EQ(o.infoAnswer, imNoErr);
    const VideoModeInfo* row = VideoModeTable::find(c.spec.videoMode);
    EXPECT_EQ(o.info.hasVideo, 1);
    EXPECT_EQ(o.info.width, row->width);
    EXPECT_EQ(o.info.height, row->height);
    EXPECT_EQ(o.info.depth, 32);
    EXPECT_EQ(o.info.subType, PrFourCC("TRmv"));
    EXPECT_EQ(o.info.pixelAspectNumerator, c.aspectNumerator);
    EXPECT_EQ(o.info.pixelAspectDenominator, c.aspectDenominator);
    EXPECT_GT(o.info.timeScale, 0);
    EXPECT_GT(o.info.frameDuration, 0);
    EXPECT_NEAR(double(o.info.timeScale) / o.info.frameDuration, double(row->rateNumerator) / row->rateDenominator,
                0.01);
    EXPECT_EQ(o.info.duration, 4 * o.info.frameDuration);
    EXPECT_EQ(o.info.hasAudio, 1);
    EXPECT_EQ(o.info.audioChannels, 2);
    EXPECT_EQ(o.info.audioSampleRate, 48000.0f);
    EXPECT_EQ(o.info.audioSampleType, 3);
    EXPECT_EQ(o.info.audioSampleCount, 4 * 48000LL * row->rateDenominator / row->rateNumerator);
    EXPECT_EQ(o.info.reserved50[0], 0);
    EXPECT_EQ(o.info.reserved50[1], 1);
    EXPECT_EQ(o.info.reserved50[2], 0);
    int32_t w = 0, hgt = 0;
    EXPECT_EQ(o.h.driver->PreferredFrameSize(&w, &hgt), imIterateFrameSizes);
    EXPECT_EQ(w, row->width);
    EXPECT_EQ(hgt, row->height);
  }
}

// V210 asked of a V210 movie: the frame's bytes exactly, the host's time of
// frame n giving frame n (the movie's 2997/100 against the host's
// 30000/1001), a time past the end the last frame; after a quiet the next
// request reopens the file.
TEST(TFImportFiles, V210FramesAreTheFilesBytes) {
  const std::string folder = import_test::Folder("v210");
  ClipSpec spec;
  spec.path = folder + "/clip.mov";
  spec.frames = 5;
  ASSERT_TRUE(import_test::WriteClip(spec));
  Opened o(spec.path);
  ASSERT_EQ(o.infoAnswer, imNoErr);
  const size_t bytes = frameBytesByMemoryFormat(3, 1920, 1080);
  std::vector<uint8_t> expected(bytes);
  auto check = [&](PrTicks time, int frame) {
    SCOPED_TRACE(frame);
    prhost::Picture pic;
    ASSERT_EQ(o.h.driver->SourceVideo(time, {{0, 0, PrPixelFormat("bgra")}, {1920, 1080, PrPixelFormat("v210")}},
                                      &pic),
              imNoErr);
    EXPECT_EQ(pic.pixelFormat, PrPixelFormat("v210"));
    import_test::FillFrame(spec, expected.data(), bytes, frame);
    ASSERT_EQ(pic.data.size(), bytes);
    EXPECT_TRUE(pic.data == expected);
  };
  for (int n : {0, 1, 2, 4, 3}) check(TimeOf(n, 9), n);
  check(TimeOf(9, 9), 4);       // past the end
  check(TimeOf(5, 9) + 1, 4);   // just past the end
  EXPECT_EQ(o.h.driver->Quiet(), imNoErr);
  check(TimeOf(2, 9), 2);
  // An entry of format 0 alone is answered in v210 and rewritten.
  std::vector<PrImportPixelFormatEntry> formats = {{0, 0, 0}};
  PrImportSourceVideo rec{};
  rec.privateData = o.h.driver->privateData();
  rec.time = TimeOf(1, 9);
  rec.formats = formats.data();
  rec.formatCount = 1;
  EXPECT_EQ(o.h.Call(imGetSourceVideo, 0, intptr_t(&rec)), imNoErr);
  EXPECT_EQ(formats[0].pixelFormat, PrPixelFormat("v210"));
  // A v210 entry of another size and no BGRA entry: nothing to give.
  EXPECT_EQ(o.h.driver->SourceVideo(0, {{1280, 720, PrPixelFormat("v210")}}), imOtherErr);
}

// Other sources asked for v210 fall back to their BGRA entry, and without
// one nothing goes out: only a V210 source holds v210 data.
TEST(TFImportFiles, OtherSourcesGoOutAsBGRA) {
  const std::string folder = import_test::Folder("fallback");
  struct Case {
    const char* name;
    const char* file;
    int memoryFormat;
  } cases[] = {{"2VUY movie", "a.mov", 8}, {"DPX", "d.0000000.dpx", 5}, {"AVI", "y.avi", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSpec spec;
    spec.path = folder + "/" + c.file;
    spec.videoMode = 0;
    spec.memoryFormat = c.memoryFormat;
    spec.audio = false;
    spec.frames = 2;
    ASSERT_TRUE(import_test::WriteClip(spec));
    Opened o(spec.path);
    ASSERT_EQ(o.infoAnswer, imNoErr);
    prhost::Picture pic;
    EXPECT_EQ(o.h.driver->SourceVideo(0, {{0, 0, PrPixelFormat("v210")}, {720, 576, PrPixelFormat("bgra")}}, &pic),
              imNoErr);
    EXPECT_EQ(pic.pixelFormat, PrPixelFormat("bgra"));
    EXPECT_EQ(o.h.driver->SourceVideo(0, {{0, 0, PrPixelFormat("v210")}}), imOtherErr);
  }
}

// Frames of a V210 movie made by ffmpeg, asked for as BGRA, against ffmpeg's
// own decode of the same frames: within 2 on a picture made for 4:2:2 (no
// sharp colour edges); the host's rows run bottom-up.
TEST(TFImportFiles, BGRAFramesMatchFfmpegsDecode) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  const std::string folder = import_test::Folder("ffmpeg");
  const std::string mov = folder + "/ramp.mov", raw = folder + "/ramp.bgra";
  // Smooth colour ramps that move from frame to frame.
  const std::string source =
      "-f lavfi -i \"nullsrc=s=1920x1080:r=30000/1001,geq=r='(X+N*40)*255/(W+160)':g='Y*255/H':b='128+64*sin((X+Y)/300+N)'\"";
  ASSERT_EQ(RunTool("ffmpeg -v error -y " + source + " -frames:v 4 -c:v v210 " + ShellQuoted(mov)).status, 0);
  ASSERT_EQ(RunTool("ffmpeg -v error -y -i " + ShellQuoted(mov) +
                    " -vf scale=out_range=pc:in_range=tv:in_color_matrix=bt709:flags=accurate_rnd+full_chroma_int -f rawvideo -pix_fmt bgra " +
                    ShellQuoted(raw))
                .status,
            0);
  const std::vector<uint8_t> decoded = import_test::ReadAll(raw);
  const size_t frameBytes = size_t(1920) * 1080 * 4;
  ASSERT_EQ(decoded.size(), frameBytes * 4);
  Opened o(mov);
  ASSERT_EQ(o.infoAnswer, imNoErr);
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    prhost::Picture pic;
    ASSERT_EQ(o.h.driver->SourceVideo(TimeOf(n, 9), {{0, 0, PrPixelFormat("bgra")}}, &pic), imNoErr);
    ASSERT_EQ(pic.data.size(), frameBytes);
    int worst = 0;
    for (int y = 0; y < 1080; ++y) {
      const uint8_t* ours = pic.data.data() + size_t(1079 - y) * 1920 * 4;  // bottom-up
      const uint8_t* theirs = decoded.data() + frameBytes * size_t(n) + size_t(y) * 1920 * 4;
      for (int x = 0; x < 1920; ++x)
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(ours[x * 4 + k]) - int(theirs[x * 4 + k])));
    }
    EXPECT_LE(worst, 2);
  }
}

// Audio blocks at any position are the file's samples, as sox reads them.
TEST(TFImportFiles, AudioBlocksAreTheFilesSamples) {
  const std::string folder = import_test::Folder("audio");
  ClipSpec spec;
  spec.path = folder + "/sound.wav";
  spec.video = false;
  spec.frames = 30;
  ASSERT_TRUE(import_test::WriteClip(spec));
  std::vector<int16_t> reference;
  if (HaveTool("sox")) {
    const std::string raw = folder + "/sound.raw";
    ASSERT_EQ(RunTool("sox " + ShellQuoted(spec.path) + " -t raw -e signed -b 16 " + ShellQuoted(raw)).status, 0);
    const std::vector<uint8_t> bytes = import_test::ReadAll(raw);
    reference.resize(bytes.size() / 2);
    memcpy(reference.data(), bytes.data(), reference.size() * 2);
  } else {
    for (int64_t s = 0; s < 30 * 1601; ++s)
      for (int c = 0; c < 2; ++c) reference.push_back(import_test::SampleValue(s, c));
  }
  const int64_t total = int64_t(reference.size() / 2);
  Opened o(spec.path);
  ASSERT_EQ(o.infoAnswer, imNoErr);
  EXPECT_EQ(o.info.audioSampleCount, total);
  struct Block {
    int64_t position;
    int32_t count;
  } blocks[] = {{0, 1920}, {1920, 1000}, {-1, 500}, {12345, 4000}, {total - 100, 100}, {7, 100000}};
  int64_t next = 0;
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.position);
    std::vector<std::vector<float>> got;
    ASSERT_EQ(o.h.driver->ImportAudio(b.position, b.count, 2, &got), imNoErr);
    const int64_t from = b.position >= 0 ? b.position : next;
    for (int32_t s = 0; s < b.count; ++s)
      for (int c = 0; c < 2; ++c) {
        const int64_t at = from + s;
        const float want = at < total ? float(reference[size_t(at) * 2 + size_t(c)]) / 32768.0f : 0.0f;
        ASSERT_EQ(got[size_t(c)][size_t(s)], want) << "sample " << at << " channel " << c;
      }
    next = from + b.count;
  }
  // A file without video gives no frames.
  EXPECT_EQ(o.h.driver->SourceVideo(0, {{0, 0, PrPixelFormat("bgra")}}), imOtherErr);
}

// Frames asked for away from the one after the last (each a seek of the
// file) and sound read between them, while the prefetch worker reads the
// frame after the last from the same file: every answer good, the picture
// the frame asked for.
TEST(TFImportFiles, SeeksAndSoundBesideThePrefetchWorker) {
  const std::string folder = import_test::Folder("beside");
  ClipSpec spec;
  spec.path = folder + "/clip.mov";
  spec.videoMode = 0;
  spec.frames = 8;
  ASSERT_TRUE(import_test::WriteClip(spec));
  Opened o(spec.path);
  ASSERT_EQ(o.infoAnswer, imNoErr);
  const PrTicks frameTicks = prhost::kTicksPerSecond / 25;
  std::vector<std::vector<uint8_t>> first(spec.frames);
  for (int round = 0; round < 24; ++round) {
    const int frame = round * 3 % spec.frames;
    SCOPED_TRACE("round " + std::to_string(round) + ", frame " + std::to_string(frame));
    prhost::Picture picture;
    ASSERT_EQ(o.h.driver->SourceVideo(frame * frameTicks, {{0, 0, PrPixelFormat("bgra")}}, &picture), imNoErr);
    if (first[size_t(frame)].empty())
      first[size_t(frame)] = picture.data;
    else
      EXPECT_TRUE(picture.data == first[size_t(frame)]);
    std::vector<std::vector<float>> sound;
    ASSERT_EQ(o.h.driver->ImportAudio(int64_t(frame) * 1920, 1920, 2, &sound), imNoErr);
  }
}

// A frame the file cannot give (a damaged file of a sequence) is answered
// 99, and the frames around it still come.
TEST(TFImportFiles, AFrameTheFileCannotGiveAnswers99) {
  const std::string folder = import_test::Folder("damaged");
  ClipSpec spec;
  spec.path = folder + "/seq.0000000.dpx";
  spec.videoMode = 0;
  spec.memoryFormat = 5;
  spec.audio = false;
  spec.frames = 3;
  ASSERT_TRUE(import_test::WriteClip(spec));
  Opened o(spec.path);
  ASSERT_EQ(o.infoAnswer, imNoErr);
  std::ofstream(folder + "/seq.0000001.dpx", std::ios::trunc) << "not a picture";
  const std::vector<PrImportPixelFormatEntry> bgra = {{0, 0, PrPixelFormat("bgra")}};
  EXPECT_EQ(o.h.driver->SourceVideo(TimeOf(0, 0), bgra), imNoErr);
  EXPECT_EQ(o.h.driver->SourceVideo(TimeOf(1, 0), bgra), imOtherErr);
  EXPECT_EQ(o.h.driver->SourceVideo(TimeOf(2, 0), bgra), imNoErr);
  EXPECT_EQ(o.h.driver->SourceVideo(TimeOf(1, 0), bgra), imOtherErr);
}

struct Probed {
  int videoFrames = -1;
  int64_t audioSamples = -1;
};

// ffprobe's frame count of the video and sample count of the audio.
Probed Probe(const std::string& path) {
  Probed p;
  auto r = RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
                   ShellQuoted(path));
  if (r.status == 0 && !r.output.empty() && isdigit(uint8_t(r.output[0]))) p.videoFrames = std::atoi(r.output.c_str());
  r = RunTool("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 " + ShellQuoted(path));
  if (r.status == 0 && !r.output.empty() && isdigit(uint8_t(r.output[0]))) p.audioSamples = std::atoll(r.output.c_str());
  return p;
}

// Trimming writes the range into a new file: exactly its frames (their
// bytes) and samples, with and without audio, to the end for duration 0.
TEST(TFImportFiles, TrimWritesTheRange) {
  const std::string folder = import_test::Folder("trim");
  ClipSpec spec;
  spec.path = folder + "/source.mov";
  spec.videoMode = 0;  // 576i 25: 1920 samples a frame
  spec.frames = 12;
  ASSERT_TRUE(import_test::WriteClip(spec));
  ImporterHost h;
  ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
  struct Case {
    const char* name;
    int32_t start, duration;
    bool audio;
    int firstFrame, frames;
  } cases[] = {{"range with audio", 3 * 100, 4 * 100, true, 3, 4},
               {"range without audio", 2 * 100, 5 * 100, false, 2, 5},
               {"duration 0 runs to the end", 7 * 100, 0, true, 7, 5}};
  const size_t bytes = frameBytesByMemoryFormat(3, 720, 576);
  std::vector<uint8_t> expected(bytes);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = folder + "/out" + std::to_string(index++) + ".mov";
    ASSERT_EQ(h.driver->Trim(spec.path, out, c.start, c.duration, 100, c.audio, true), imNoErr);
    CTarnFormatAdapter* r = CreateReadFileAdapterW(import_test::W(import_test::Wide(out)), true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetFrameCount(), c.frames);
    TFFA_FileInfo info;
    ASSERT_NE(r->GetFileInfo(info), 0);
    EXPECT_EQ(info.hasAudio != 0, c.audio);
    auto* buffer = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0xC29000, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    for (int f = 0; f < c.frames; ++f) {
      TFFA_VideoFrameInfo frame(buffer, 0);
      ASSERT_NE(r->ReadVideoFrame(frame), 0);
      import_test::FillFrame(spec, expected.data(), bytes, c.firstFrame + f);
      EXPECT_EQ(memcmp(buffer + frame.dataOffset, expected.data(), bytes), 0) << "frame " << f;
    }
    if (c.audio) {
      EXPECT_EQ(info.sampleCount, int64_t(c.frames) * 1920);
      std::vector<int16_t> samples(size_t(c.frames) * 1920 * 2);
      ASSERT_EQ(r->Seek(-1, 0) & 2, 2);
      EXPECT_EQ(r->ReadAudioSamples(0, samples.data(), 0, c.frames * 1920), c.frames * 1920);
      for (int s = 0; s < c.frames * 1920; s += 97)
        EXPECT_EQ(samples[size_t(s) * 2], import_test::SampleValue(int64_t(c.firstFrame) * 1920 + s, 0)) << s;
    }
    VirtualFree(buffer, 0, MEM_RELEASE);
    r->CloseRead();
    DeleteFormatAdapter(r);
    if (HaveTool("ffprobe")) {
      const Probed p = Probe(out);
      EXPECT_EQ(p.videoFrames, c.frames);
      if (c.audio) {
        EXPECT_EQ(p.audioSamples, int64_t(c.frames) * 1920);
      }
    }
  }
  EXPECT_TRUE(h.host->Problems().empty());
}

TEST(TFImportFiles, TrimRefusals) {
  const std::string folder = import_test::Folder("trim-refused");
  ImporterHost h;
  ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
  // A movie without the system's metadata block (made by ffmpeg).
  if (HaveTool("ffmpeg")) {
    const std::string mov = folder + "/plain.mov";
    ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=s=720x576:r=25 -frames:v 3 -c:v v210 " +
                      ShellQuoted(mov))
                  .status,
              0);
    EXPECT_EQ(h.driver->Trim(mov, folder + "/never.mov", 0, 100, 100), imTrimErr);
  }
  // A DPX whose frames are larger than the frame buffer (made by ffmpeg):
  // nothing is read into the buffer.
  const std::string big = folder + "/big.0000000.dpx";
  if (HaveTool("ffmpeg")) {
    ASSERT_EQ(RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=4096x2160 -frames:v 1 -pix_fmt gbrp10le " +
                      ShellQuoted(big))
                  .status,
              0);
    EXPECT_EQ(h.driver->Trim(big, folder + "/big-out.0000000.dpx", 0, 100, 100), imTrimErr);
    EXPECT_EQ(h.driver->Open(big), imBadFile);
  }
  // No source, a start past the end, no units per frame.
  EXPECT_EQ(h.driver->Trim(folder + "/missing.mov", folder + "/x.mov", 0, 100, 100), imTrimErr);
  ClipSpec small;
  small.path = folder + "/small.mov";
  small.videoMode = 0;
  small.frames = 2;
  ASSERT_TRUE(import_test::WriteClip(small));
  EXPECT_EQ(h.driver->Trim(small.path, folder + "/y.mov", 500, 0, 100), imTrimErr);
  EXPECT_EQ(h.driver->Trim(small.path, folder + "/z.mov", 0, 100, 0), imTrimErr);
  EXPECT_EQ(h.driver->Trim(small.path, folder + "/w.mov", 0, 500, 100), imTrimErr);  // past the end
}

// The process's threads, and its open files whose path starts with `prefix`.
int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}
std::vector<std::string> OpenFilesUnder(const std::string& prefix) {
  std::vector<std::string> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) open.push_back(target);
  }
  return open;
}

// Once the host lets the importer go after frames came through its prefetch,
// the module is gone from the process with its worker thread and the files
// it had open; loaded again it imports as before.
TEST(TFImportFiles, TheModuleUnloadsAndLetsGoOfWhatItHeld) {
  const std::string folder = std::filesystem::canonical(import_test::Folder("unload")).string();
  ClipSpec spec;
  spec.path = folder + "/clip.mov";
  spec.frames = 4;
  ASSERT_TRUE(import_test::WriteClip(spec));
  // A sanitizer starts a helper thread of its own with the first thread the
  // process creates: have it running before the count.
  std::thread([] {}).join();
  const int threadsBefore = ThreadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      ImporterHost h;
      ASSERT_NE(h.driver, nullptr);
      ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
      ASSERT_EQ(h.driver->Open(spec.path), imNoErr);
      PrImportFileInfo info{};
      ASSERT_EQ(h.driver->GetInfo(&info), imNoErr);
      for (int n = 0; n < 3; ++n) {
        prhost::Picture pic;
        ASSERT_EQ(h.driver->SourceVideo(TimeOf(n, 9), {{1920, 1080, PrPixelFormat("bgra")}}, &pic), imNoErr);
      }
      EXPECT_GT(ThreadCount(), threadsBefore) << "the prefetch worker runs";
      EXPECT_FALSE(OpenFilesUnder(folder).empty());
      EXPECT_EQ(h.driver->Close(), imNoErr);
      EXPECT_EQ(h.Call(imShutdown, 0, 0), imNoErr);
      EXPECT_TRUE(h.host->Problems().empty()) << ::testing::PrintToString(h.host->Problems());
    }
    EXPECT_EQ(GetModuleHandleA("TFImport.prm"), nullptr);
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(OpenFilesUnder(folder), std::vector<std::string>{});
  }
}

}  // namespace
