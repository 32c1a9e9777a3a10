// The file source over files ffmpeg makes: every frame and sample once, in
// order, at its time, through to EC_COMPLETE; pause and run carry on where
// they stopped; bad files fail to load with a clear code.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"
#include "testing/scratch.h"

using namespace dstest;

namespace {

// Loads files made by ffmpeg into the file source and compares what the renderers receive with
// ffmpeg's own raw output of the same clip. The fixture creates the source and its file interface,
// and Load hands it a path. In the playback test the graph's threads deliver samples to two
// RecordingRenderers while the test's thread moves a virtual clock in small steps, so the recorded
// lists are guarded by a lock until the graph has stopped. The failure cases damage a copy of the
// good bytes in memory, write it out and check both the code returned and that the source can
// still load a good file.
constexpr int64_t kMs = tarn::clock::kNsPerMs;

std::string Scratch() { return testing_support::ScratchRoot(); }

bool HaveFfmpeg() { return std::system("ffmpeg -version > /dev/null 2>&1") == 0; }

// A file that cannot be opened reads as an empty vector, with no error of its own, so a missing
// reference file shows up as a failed comparison.
std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
// An empty vector still creates a file of length zero, which the "empty" case needs. The stream
// closes on return, so the bytes are on disk before Load opens the path.
void WriteAll(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Made once: a second of 64x48 UYVY video at 25 frames a second with 16-bit
// stereo PCM at 48 kHz, the same as raw bytes, and a WAVE file.
struct Media {
  std::string avi, wav, mjpeg, raw_video, raw_audio;
  // Stays false both when ffmpeg is absent and when one of its commands fails; tests that need the
  // files skip in either case.
  bool ok = false;
};
// The static is filled by the lambda on the first call, so later tests in the same process share
// the files and the outcome, a failure included.
const Media& Files() {
  static Media m = [] {
    Media m;
    if (!HaveFfmpeg()) return m;
    std::string dir = Scratch();
    m.avi = dir + "/clip.avi";
    m.wav = dir + "/tone.wav";
    m.mjpeg = dir + "/compressed.avi";
    m.raw_video = dir + "/clip.uyvy";
    m.raw_audio = dir + "/clip.pcm";
    // With -y, files left by an earlier run are overwritten; ffmpeg would otherwise stop to ask.
    std::string q = " -hide_banner -loglevel error -y ";
    // The raw files are extracted from the finished AVI and not generated again, so they hold
    // exactly what the source has to deliver. The && chain stops at the first failure and passes
    // its status on.
    std::string make = "ffmpeg" + q +
                       "-f lavfi -i testsrc=size=64x48:rate=25:duration=1 -f lavfi -i "
                       "sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:v rawvideo -pix_fmt uyvy422 "
                       "-c:a pcm_s16le " +
                       m.avi + " && ffmpeg" + q + "-i " + m.avi + " -f rawvideo -pix_fmt uyvy422 " +
                       m.raw_video + " && ffmpeg" + q + "-i " + m.avi + " -f s16le -ac 2 " + m.raw_audio +
                       " && ffmpeg" + q + "-f lavfi -i sine=sample_rate=48000:duration=0.5 -c:a pcm_s16le " +
                       m.wav + " && ffmpeg" + q +
                       "-f lavfi -i testsrc=size=64x48:rate=25:duration=0.2 -c:v mjpeg " + m.mjpeg;
    m.ok = std::system(make.c_str()) == 0;
    return m;
  }();
  return m;
}

// Records each sample as it is shown: its times, its bytes and the stream
// time it was shown at.
class RecordingRenderer : public CBaseRenderer {
 public:
  // Base class objects start with a reference count of zero. This takes the test's own reference,
  // which its final Release gives back.
  RecordingRenderer() : CBaseRenderer(GUID_NULL, TEXT("Recording renderer"), nullptr, nullptr) {
    NonDelegatingAddRef();
  }
  // Any type is accepted, so the type read back from the connection shows what the source offered.
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // Called on a streaming thread once the base class finds the sample due. The lists change under
  // one lock, so Count cannot see a sample whose bytes are still missing.
  HRESULT DoRenderSample(IMediaSample* sample) override {
    Shown s{};
    sample->GetTime(&s.start, &s.stop);
    StreamTime(s.shown_at);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    std::lock_guard<std::mutex> hold(lock);
    // The buffer may be larger than its content, so the actual data length decides how much is
    // copied.
    bytes.insert(bytes.end(), data, data + sample->GetActualDataLength());
    sizes.push_back(sample->GetActualDataLength());
    shown.push_back(s);
    return S_OK;
  }
  size_t Count() {
    std::lock_guard<std::mutex> hold(lock);
    return shown.size();
  }
  struct Shown {
    // All three are stream times in units of 100 ns, so they can be compared directly.
    REFERENCE_TIME start, stop, shown_at;
  };
  std::mutex lock;
  std::vector<Shown> shown;
  std::vector<char> bytes;
  std::vector<long> sizes;
};

class FileSourceTest : public GraphTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GraphTest::SetUp());
    ASSERT_EQ(CoCreateInstance(CLSID_AVIFileSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(&source)),
              S_OK);
    // A second reference to the same object; it has to be released as well as source.
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
  }
  // The graph goes first because it may be running and holds the source. COM ends last, after the
  // final Release. The null checks cover a SetUp that gave up early.
  void TearDown() override {
    ReleaseGraph();
    if (file) file->Release();
    if (source) source->Release();
    EndCom();
  }
  // Widens byte by byte, which is right for ASCII paths. No media type is passed, so the source
  // has to tell the format from the file itself.
  HRESULT Load(const std::string& path) {
    std::u16string wide(path.begin(), path.end());
    return file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  IBaseFilter* source = nullptr;
  IFileSourceFilter* file = nullptr;
};

TEST_F(FileSourceTest, EveryFrameAndSampleOnceInOrderAtItsTime) {
  const Media& media = Files();
  if (!media.ok) GTEST_SKIP() << "ffmpeg is needed to make the test file";
  // Set before the graph runs, so the steps below and not the machine's speed decide when a frame
  // falls due.
  tarn::clock::UseVirtual(3'000'000'000);
  ASSERT_EQ(Load(media.avi), S_OK);
  auto* video = new RecordingRenderer;
  auto* audio = new RecordingRenderer;
  ASSERT_EQ(graph->AddFilter(source, u"File"), S_OK);
  ASSERT_EQ(graph->AddFilter(video, u"Video renderer"), S_OK);
  ASSERT_EQ(graph->AddFilter(audio, u"Audio renderer"), S_OK);
  IPin* video_out = nullptr;
  IPin* audio_out = nullptr;
  ASSERT_EQ(source->FindPin(u"Video", &video_out), S_OK);
  ASSERT_EQ(source->FindPin(u"Audio", &audio_out), S_OK);
  ASSERT_EQ(graph->Connect(video_out, video->GetPin(0)), S_OK);
  ASSERT_EQ(graph->Connect(audio_out, audio->GetPin(0)), S_OK);
  AM_MEDIA_TYPE mt{};
  video_out->ConnectionMediaType(&mt);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_UYVY);
  // Frame time in units of 100 ns: 10,000,000 / 25 = 400,000.
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->AvgTimePerFrame, 400000);
  // The format block is allocated for the caller, so it is freed before mt is filled again for the
  // audio pin.
  FreeMediaType(mt);
  audio_out->ConnectionMediaType(&mt);
  // Asserted and not just expected, because the casts below are right only for this format type.
  ASSERT_EQ(mt.formattype, FORMAT_WaveFormatEx);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->nChannels, 2);
  EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(mt.pbFormat)->nSamplesPerSec, 48000u);
  FreeMediaType(mt);
  video_out->Release();
  audio_out->Release();

  ASSERT_EQ(control->Run(), S_OK);
  // Waits until a thread sleeps on the clock before advancing, so a step is not spent before the
  // renderer has begun its wait. The short real sleep lets the woken thread show its sample.
  auto step = [&](int64_t ms) {
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(ms * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  // Halfway, a pause: nothing more is shown until the graph runs again.
  while (video->Count() < 12) step(10);
  ASSERT_EQ(control->Pause(), S_OK);
  // A sample already on its way when Pause returned may still be counted; the real delay lets the
  // number settle before it is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  size_t paused_at = video->Count();
  // 20 steps of 10 ms are 200 ms, five frame periods, so a graph that ran on would show more
  // frames here.
  for (int i = 0; i < 20; ++i) tarn::clock::Advance(10 * kMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(video->Count(), paused_at) << "paused";
  ASSERT_EQ(control->Run(), S_OK);

  // Near the end nothing may sleep on the clock any more while the graph is
  // still to post its completion: then the clock is not stepped, and the
  // events are asked again.
  long code = 0;
  // The bound turns a graph that does not complete into a failed check instead of a hang. The
  // twelfth frame is due at 440 ms, so about 56 steps of 10 ms reach the end of the one-second
  // clip and 400 passes leave ample room.
  for (int i = 0; i < 400 && code != EC_COMPLETE; ++i) {
    LONG_PTR p1, p2;
    // Any event taken is followed by another look at the queue before time moves; other codes are
    // passed over.
    if (events->GetEvent(&code, &p1, &p2, 0) == S_OK) continue;
    if (!tarn::clock::WaitForSleepers(1, std::chrono::milliseconds(100))) continue;
    tarn::clock::Advance(10 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(code, EC_COMPLETE);
  ASSERT_EQ(control->Stop(), S_OK);

  // The graph is stopped, so the recorded lists can be read from here on without the lock.
  std::vector<char> raw_video = ReadAll(media.raw_video);
  std::vector<char> raw_audio = ReadAll(media.raw_audio);
  ASSERT_EQ(video->shown.size(), 25u);
  EXPECT_TRUE(video->bytes == raw_video) << "every frame once, in order";
  EXPECT_TRUE(audio->bytes == raw_audio) << "every sample once, in order";
  for (size_t n = 0; n < video->shown.size(); ++n) {
    // Frame 1, for example, runs from 400,000 to 800,000. A pause that shifted the stamps would
    // show from the first frame after it.
    EXPECT_EQ(video->shown[n].start, REFERENCE_TIME(n) * 400000);
    EXPECT_EQ(video->shown[n].stop, REFERENCE_TIME(n + 1) * 400000);
  }
  REFERENCE_TIME next = 0;
  for (auto* r : {video, audio}) {
    for (const auto& s : r->shown) {
      // Never before its time. (How late depends on how soon the test's
      // steps follow each other, so it is not judged here.)
      EXPECT_GE(s.shown_at, s.start) << "never early";
    }
  }
  // How many samples a buffer holds is left to the source; each buffer must start where the one
  // before it stopped.
  for (const auto& s : audio->shown) {
    EXPECT_EQ(s.start, next) << "audio times follow on";
    next = s.stop;
  }
  // 48,000 samples at 48 kHz are one second, 10,000,000 units.
  EXPECT_EQ(next, 10'000'000);

  video->Release();
  audio->Release();
}

TEST_F(FileSourceTest, WaveFileHasOneAudioPin) {
  const Media& media = Files();
  if (!media.ok) GTEST_SKIP() << "ffmpeg is needed to make the test file";
  ASSERT_EQ(Load(media.wav), S_OK);
  IEnumPins* pins = nullptr;
  source->EnumPins(&pins);
  // Room for three, so a pin too many would be counted and not cut off.
  IPin* got[3] = {};
  ULONG n = 0;
  pins->Next(3, got, &n);
  pins->Release();
  ASSERT_EQ(n, 1u);
  PIN_INFO info{};
  got[0]->QueryPinInfo(&info);
  EXPECT_EQ(std::u16string(info.achName), u"Audio");
  // QueryPinInfo returns the filter with a reference that the caller must release.
  info.pFilter->Release();
  got[0]->Release();
  LPOLESTR name = nullptr;
  ASSERT_EQ(file->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(name)),
            std::u16string(media.wav.begin(), media.wav.end()));
  CoTaskMemFree(name);
  // The refusal follows a successful load, even for the same path; after a failed load the source
  // accepts another file, as BadFiles checks.
  EXPECT_EQ(Load(media.wav), E_UNEXPECTED) << "one file per source";
}

struct BadFile {
  // Becomes part of the file name and the test's name, so it must be unique in the table and keep
  // to letters, digits and underscores.
  const char* name;
  // Receives the bytes of both good files and returns those to write; each case uses what it
  // needs.
  std::function<std::vector<char>(const std::vector<char>& avi, const std::vector<char>& wav)> make;
  HRESULT expected;
};

// RIFF sizes are stored low byte first: 0x00100000 becomes 00 00 10 00. The four bytes from at on
// must exist already.
void PutLe32(std::vector<char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char(v >> (8 * i));
}
// Returns the offset of the first match at any byte position. A chunk's size field follows its
// tag, so callers add 4 and need a tag that is present. Writing the bound as i + 4 keeps buffers
// under four bytes from wrapping below zero.
size_t Find(const std::vector<char>& b, const char* tag, size_t from = 0) {
  for (size_t i = from; i + 4 <= b.size(); ++i) {
    if (std::memcmp(&b[i], tag, 4) == 0) return i;
  }
  return std::string::npos;
}

class BadFiles : public FileSourceTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadFiles, FailToLoadWithAClearCode) {
  const Media& media = Files();
  if (!media.ok) GTEST_SKIP() << "ffmpeg is needed to make the test files";
  std::string path = Scratch() + "/bad-" + GetParam().name;
  WriteAll(path, GetParam().make(ReadAll(media.avi), ReadAll(media.wav)));
  EXPECT_EQ(Load(path), GetParam().expected);
  IEnumPins* pins = nullptr;
  source->EnumPins(&pins);
  IPin* pin = nullptr;
  ULONG n = 0;
  // Also shows that the failed load left no half-built pins behind.
  EXPECT_EQ(pins->Next(1, &pin, &n), S_FALSE) << "no pins after a failed load";
  pins->Release();
  EXPECT_EQ(Load(media.avi), S_OK) << "the source is still usable";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadFiles,
    ::testing::Values(
        BadFile{"empty", [](auto&, auto&) { return std::vector<char>(); }, VFW_E_FILE_TOO_SHORT},
        BadFile{"not_riff",
                [](auto&, auto&) {
                  // Long enough to hold a RIFF header, so the expected answer is an unknown type
                  // and not a file too short.
                  std::string text = "this is a text file and not a movie at all, whatever its name says";
                  return std::vector<char>(text.begin(), text.end());
                },
                VFW_E_UNKNOWN_FILE_TYPE},
        BadFile{"other_riff",
                [](const std::vector<char>& avi, auto&) {
                  std::vector<char> b = avi;
                  // Bytes 0 to 3 are the RIFF tag, 4 to 7 the size and 8 to 11 the form type, so
                  // the container stays valid and just its kind changes.
                  std::memcpy(&b[8], "CDXA", 4);
                  return b;
                },
                VFW_E_UNKNOWN_FILE_TYPE},
        BadFile{"truncated_avi",
                [](const std::vector<char>& avi, auto&) {
                  // Frames of 6,144 bytes times 25, plus 192,000 bytes of sound, make 345,600
                  // bytes, so a cut at 60 percent falls well inside the stream data and leaves the
                  // headers whole.
                  return std::vector<char>(avi.begin(), avi.begin() + long(avi.size() * 6 / 10));
                },
                VFW_E_INVALID_FILE_FORMAT},
        BadFile{"truncated_header",
                [](const std::vector<char>& avi, auto&) {
                  // The RIFF and first LIST headers take 12 bytes each and the avih chunk header
                  // 8, so the cut comes 8 bytes into the avih data.
                  return std::vector<char>(avi.begin(), avi.begin() + 40);
                },
                VFW_E_INVALID_FILE_FORMAT},
        BadFile{"list_past_the_end",
                [](const std::vector<char>& avi, auto&) {
                  std::vector<char> b = avi;
                  // The size is still positive as a signed 32-bit number, but adding the list's
                  // content offset of 20 gives 2,147,483,652, past the signed limit. Bounds
                  // arithmetic in 32 signed bits would wrap.
                  PutLe32(b, Find(b, "LIST") + 4, 0x7FFFFFF0u);
                  return b;
                },
                VFW_E_INVALID_FILE_FORMAT},
        BadFile{"stream_header_past_its_list",
                [](const std::vector<char>& avi, auto&) {
                  std::vector<char> b = avi;
                  // One MiB is more than the enclosing list holds, while the sizes around it stay
                  // right, so the chunk has to be checked against its parent.
                  PutLe32(b, Find(b, "strh") + 4, 0x00100000u);
                  return b;
                },
                VFW_E_INVALID_FILE_FORMAT},
        BadFile{"wave_data_past_the_end",
                [](auto&, const std::vector<char>& wav) {
                  std::vector<char> b = wav;
                  PutLe32(b, Find(b, "data") + 4, 0x7FFFFFF0u);
                  return b;
                },
                VFW_E_INVALID_FILE_FORMAT},
        BadFile{"riff_size_past_the_end",
                [](const std::vector<char>& avi, auto&) {
                  std::vector<char> b = avi;
                  // The RIFF size leaves out the first 8 bytes. A file of 1,000 bytes should say
                  // 992; saying 1,000 puts the end 8 bytes past the file.
                  PutLe32(b, 4, uint32_t(b.size()));
                  return b;
                },
                VFW_E_INVALID_FILE_FORMAT}),
    [](const ::testing::TestParamInfo<BadFile>& info) { return std::string(info.param.name); });

TEST_F(FileSourceTest, MissingOrCompressedFiles) {
  // Comes before the skip because it needs no ffmpeg. The same source then goes on to the next
  // load.
  EXPECT_EQ(Load(Scratch() + "/no-such-file.avi"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  const Media& media = Files();
  if (!media.ok) GTEST_SKIP() << "ffmpeg is needed to make the test file";
  // The container is well formed here, so the code differs from the one for damaged files.
  EXPECT_EQ(Load(media.mjpeg), VFW_E_UNSUPPORTED_STREAM) << "only what is stored uncompressed";
}

}  // namespace
