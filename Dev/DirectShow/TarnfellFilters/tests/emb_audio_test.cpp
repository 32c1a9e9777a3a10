// The embedded-audio encoder and renderer on a virtual card: the frame
// totals of both standards, carried samples across calls, a full set of
// frame buffers, Reset, the HANC words the card played decoded back to the
// samples; the renderer's media types, blocks, timing and misuse.
#include <TarnHancUtils.h>
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "EmbAudioRenderer.h"
#include "LibraryState.h"
#include "audio_test_support.h"
#include "graph_support.h"
#include "bridge/BridgeCard.h"

namespace {

using audio_test::PcmType;

constexpr unsigned kCardType = 13;
constexpr unsigned kChannelB = 1;

// Random 16-bit samples, `frames` of `channels`.
std::vector<int16_t> Noise(size_t frames, int channels, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<int16_t> out(frames * size_t(channels));
  for (int16_t& s : out) s = int16_t(random() & 0xFFFF);
  return out;
}

// What the card played on an output channel, as the decoder of the bridge
// card reads HANC streams; every stream passes the analyzer.
struct Played {
  std::vector<tarnhw::OutputHancFrame> frames;
  bool analyzed = true;
};
Played PlayedOn(const tarn::VirtualCard& card, unsigned channel, size_t from) {
  Played p;
  HancAnalyzerState state{};
  for (int g = 0; g < 4; ++g) state.last_data_block_number[g] = -1;
  const std::vector<std::vector<uint8_t>> all = card.PlayedHanc(channel);
  for (size_t i = from; i < all.size(); ++i) {
    const std::vector<uint8_t>& bytes = all[i];
    tarnhw::OutputHancFrame f{};
    f.words.resize(bytes.size() / 4);
    std::memcpy(f.words.data(), bytes.data(), f.words.size() * 4);
    if (!hanc_stream_analyzer(f.words.data(), uint32_t(f.words.size()), &state)) p.analyzed = false;
    p.frames.push_back(std::move(f));
  }
  return p;
}

class EmbAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_card = m_bench.AddCard(m_cardType);
    m_installed = m_bench.Install();
    m_bench.SetAutoStep(true);
    g_tfLibrary.factory = &LoomsetFactory4;
    m_device = LoomsetFactory4();
    ASSERT_EQ(m_device->device_attach(1, 0), 0);
  }
  void TearDown() override {
    if (m_device) {
      m_device->device_detach();
      LoomsetDestroy(m_device);
    }
    g_tfLibrary.factory = nullptr;
  }
  void StartHancOutput() {
    ASSERT_EQ(HancOutputFifoControl(m_device, nullptr, kChannelB, HANC_OUTPUT_START), 0);
  }
  // Until the encoder handed every finished frame to the card, then the
  // frames the card still holds go out. Its thread gives a buffer back to
  // the free queue only once the card has the frame, so every buffer but
  // the one the encoder fills next is free exactly then (a frame taken from
  // the filled queue but not yet on the card is in neither queue).
  void Drain(EmbAudioEncoder& encoder) {
    for (int i = 0; i < 20000 && encoder.freeCount() < EmbAudioEncoder::kBuffers - 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_bench.StepFrames(12);
  }

  unsigned m_cardType = kCardType;
  tarn::VirtualCardBench m_bench;
  tarn::VirtualCard m_card{tarn::VirtualCard(m_bench.Card(0))};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  CLoomset4* m_device = nullptr;
};

// 1920 samples a frame at 625 lines; 1602, 1601, 1602, 1601, 1602 at 525,
// then the cadence again: one sample short of a frame's total keeps the
// frame open, the next one closes it.
TEST(EmbAudioEncoder, FrameTotalsFollowEachStandardsCadence) {
  const struct {
    uint32_t standard;
    uint32_t totals[6];
  } cases[] = {{0, {1920, 1920, 1920, 1920, 1920, 1920}}, {1, {1602, 1601, 1602, 1601, 1602, 1602}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EmbAudioEncoder encoder(1, nullptr);
    encoder.Init(c.standard, 1);
    const std::vector<int16_t> samples = Noise(2000, 2, 1);
    for (int f = 0; f < 6; ++f) {
      const uint32_t total = c.totals[f];
      EXPECT_EQ(encoder.frameTotal(f), total);
      EXPECT_EQ(encoder.Encode(samples.data(), total - 1, 2, HANC_FLAG_16BIT, HANC_GROUP1), total - 1);
      EXPECT_EQ(encoder.frameIndex(), uint32_t(f % 5)) << "frame " << f;
      EXPECT_EQ(encoder.Encode(samples.data(), 1, 2, HANC_FLAG_16BIT, HANC_GROUP1), 1u);
      EXPECT_EQ(encoder.frameIndex(), uint32_t((f + 1) % 5)) << "frame " << f;
    }
    encoder.Stop();
  }
}

// One group per started four channels.
TEST(EmbAudioEncoder, GroupMaskCarriesEveryChannel) {
  const struct {
    int channels;
    uint32_t mask;
  } cases[] = {{1, 0x04}, {2, 0x04}, {4, 0x04}, {5, 0x0C}, {8, 0x0C}, {9, 0x1C}, {12, 0x1C}, {13, 0x3C}, {16, 0x3C}};
  for (const auto& c : cases) EXPECT_EQ(CTFEmbAudioRenderer::groupMaskFor(c.channels), c.mask) << c.channels;
}

// Blocks that end inside a line leave their samples in the carry; a next
// block shorter than what the line still needs adds to them rather than
// replacing them. What the card played decodes to exactly the input, with
// continuous data block numbers, in both standards and with 16 channels.
TEST_F(EmbAudioTest, SamplesInAnyBlockSizesComeOutOfTheCardExactly) {
  const struct {
    uint32_t standard;
    int channels;
  } cases[] = {{0, 2}, {1, 16}};
  const uint32_t pieces[] = {1, 2, 1, 5, 3, 960, 7, 1, 1, 1, 333, 2, 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "standard " << c.standard << ", " << c.channels << " channels");
    const size_t before = m_card.PlayedHanc(kChannelB).size();
    StartHancOutput();
    EmbAudioEncoder encoder(1, &LoomsetFactory4);
    encoder.Init(c.standard, kChannelB);
    const uint32_t frames = c.standard == 0 ? 1920 * 3 : 1602 + 1601 + 1602;
    const std::vector<int16_t> in = Noise(frames, c.channels, 7 + c.standard);
    uint32_t at = 0;
    for (size_t i = 0; at < frames; ++i) {
      const uint32_t n = std::min(pieces[i % (sizeof pieces / sizeof pieces[0])], frames - at);
      ASSERT_EQ(encoder.Encode(in.data() + size_t(at) * size_t(c.channels), n, uint32_t(c.channels), HANC_FLAG_16BIT,
                               CTFEmbAudioRenderer::groupMaskFor(c.channels)),
                n);
      at += n;
      if (i % 7 == 3) {
        EXPECT_LE(encoder.carriedFrames(), 4u);
      }
    }
    Drain(encoder);
    encoder.Stop();
    const Played played = PlayedOn(m_card, kChannelB, before);
    ASSERT_EQ(played.frames.size(), 3u);
    EXPECT_TRUE(played.analyzed);
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<int32_t> got = tarnhw::PlayedEmbeddedSamples(played.frames, 0, ch);
      ASSERT_EQ(got.size(), frames) << "channel " << ch;
      for (uint32_t s = 0; s < frames; ++s)
        ASSERT_EQ(got[s], int32_t(in[size_t(s) * size_t(c.channels) + size_t(ch)]) * 256)
            << "channel " << ch << " sample " << s;
    }
    ASSERT_EQ(HancOutputFifoControl(m_device, nullptr, kChannelB, HANC_OUTPUT_STOP), 0);
  }
}

// With every frame buffer waiting for the card (its HANC output never
// started), a new frame finds none: the answer is 0. Reset gives all 32 back
// and keeps the data block numbers; the thread never hands on the id -1.
TEST_F(EmbAudioTest, AllBuffersInUseAnswerNothingAndResetGivesThemBack) {
  m_bench.SetAutoStep(false);
  EmbAudioEncoder encoder(1, &LoomsetFactory4);
  encoder.Init(0, kChannelB);
  encoder.abortWaits(true);  // a frame finished with no buffer free does not wait
  const std::vector<int16_t> frame = Noise(1920, 2, 3);
  int taken = 0;
  for (; taken < 64; ++taken) {
    if (encoder.Encode(frame.data(), 1920, 2, HANC_FLAG_16BIT, HANC_GROUP1) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(taken, 64);
  EXPECT_GE(taken, EmbAudioEncoder::kBuffers);
  EXPECT_EQ(encoder.freeCount(), 0);
  EXPECT_EQ(encoder.Encode(frame.data(), 1920, 2, HANC_FLAG_16BIT, HANC_GROUP1), 0u);
  uint8_t blocks[4];
  std::memcpy(blocks, encoder.dataBlockNumbers(), 4);
  EXPECT_NE(blocks[0], 0);
  // Reset waits for the thread, which waits for the card's next frame.
  std::atomic<bool> reset{false};
  std::thread resetter([&] {
    encoder.Reset();
    reset = true;
  });
  for (int i = 0; i < 20000 && !reset; ++i) {
    m_bench.StepFields(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  resetter.join();
  EXPECT_EQ(encoder.freeCount(), EmbAudioEncoder::kBuffers);
  EXPECT_EQ(encoder.filledCount(), 0);
  EXPECT_EQ(std::memcmp(blocks, encoder.dataBlockNumbers(), 4), 0);
  encoder.abortWaits(false);
  m_bench.SetAutoStep(true);
  encoder.Stop();
  for (const tarn::VirtualCardCall& call : m_bench.Calls("PutHancBuffer")) {
    EXPECT_NE(call.args[0], int64_t(0xFFFFFFFF));
    EXPECT_EQ(call.result, 0);
  }
  for (const tarn::VirtualCardCall& call : m_bench.Calls("system_buffer_write_ex"))
    if ((call.args[1] >> 16 & 0xF) == 4) {
      EXPECT_NE(call.args[1] & 0xFFF, 0xFFF) << "a transfer to the id -1";
    }
}

// --- the renderer ----------------------------------------------------------------------

const CLSID kClsid = TARN_GUID("3a9b5d79-b933-4216-8262-5fdbf99868fe");

// The renderer with the graph's stream time and its state in the test's hands.
class TimedEmbRenderer : public CTFEmbAudioRenderer {
 public:
  explicit TimedEmbRenderer(HRESULT* hr)
      : CTFEmbAudioRenderer(TEXT("Tarnfell Render EmbAudio C1ChB"), nullptr, hr, 1, 2, kClsid) {}
  HRESULT StreamTime(REFERENCE_TIME& now) override {
    now = m_now;
    return S_OK;
  }
  void SetRunning() { m_State = State_Running; }
  void SetStopped() { m_State = State_Stopped; }
  REFERENCE_TIME m_now = 0;
};

class EmbRendererTest : public EmbAudioTest {
 protected:
  void Make() {
    HRESULT hr = E_UNEXPECTED;
    m_renderer = new TimedEmbRenderer(&hr);
    m_renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
  }
  void TearDown() override {
    if (m_renderer) m_renderer->NonDelegatingRelease();
    EmbAudioTest::TearDown();
  }
  TimedEmbRenderer* m_renderer = nullptr;
};

// 48 kHz PCM of 1 to 16 channels at 16, 24 or 32 bits in an 18- or 40-byte
// wave format; anything else is refused, and a refusal while connected
// leaves the connected form as it was.
TEST_F(EmbRendererTest, MediaTypesAndRefusalsThatChangeNothing) {
  Make();
  const struct {
    const char* what;
    CMediaType mt;
    bool accepted;
  } cases[] = {
      {"stereo 16-bit", PcmType(2, 48000, 16), true},
      {"16 channels 24-bit extensible", PcmType(16, 48000, 24, 40), true},
      {"8 channels 32-bit", PcmType(8, 48000, 32), true},
      {"44.1 kHz", PcmType(2, 44100, 16), false},
      {"8-bit", PcmType(2, 48000, 8), false},
      {"17 channels", PcmType(17, 48000, 16), false},
      {"0 channels", PcmType(0, 48000, 16), false},
      {"16-byte wave format", PcmType(2, 48000, 16, 16), false},
      {"no format block", PcmType(2, 48000, 16, 0), false},
      {"not PCM", PcmType(2, 48000, 16, 18, MEDIASUBTYPE_IEEE_FLOAT), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(m_renderer->CheckMediaType(&c.mt), c.accepted ? S_OK : S_FALSE) << c.what;
  const CMediaType stereo = PcmType(2, 48000, 16);
  ASSERT_EQ(m_renderer->SetMediaType(&stereo), S_OK);
  for (const auto& c : cases) {
    if (c.accepted) continue;
    EXPECT_NE(m_renderer->SetMediaType(&c.mt), S_OK) << c.what;
    EXPECT_EQ(m_renderer->format().channels, 2) << c.what;
    EXPECT_EQ(m_renderer->format().sampleFlags, 8u) << c.what;
  }
}

// A sample of 2000 frames becomes blocks of 960, 960 and 80 whose starts
// follow each other by 960 frames of 208.333333 units; 24-bit samples are
// widened to 4 bytes.
TEST_F(EmbRendererTest, SamplesAreCutIntoTimedBlocksOf960Frames) {
  Make();
  const CMediaType mt = PcmType(2, 48000, 24);
  ASSERT_EQ(m_renderer->SetMediaType(&mt), S_OK);
  std::vector<uint8_t> bytes(2000 * 2 * 3);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  audio_test::Samples samples(long(bytes.size()));
  IMediaSample* sample = samples.Make(bytes.data(), long(bytes.size()), 1000, 1000 + 416667);
  ASSERT_NE(sample, nullptr);
  ASSERT_EQ(m_renderer->DoRenderSample(sample), S_OK);
  sample->Release();
  std::deque<EmbAudioBlock*> blocks = m_renderer->takeQueuedBlocks();
  ASSERT_EQ(blocks.size(), 3u);
  const int frames[] = {960, 960, 80};
  const REFERENCE_TIME starts[] = {1000, 201000, 401000};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(blocks[size_t(i)]->frames, frames[i]);
    EXPECT_EQ(blocks[size_t(i)]->start, starts[i]);
    EXPECT_EQ(blocks[size_t(i)]->bytesPerSample, 3);
  }
  EXPECT_EQ(blocks[2]->end, 1000 + 416667);
  // The second block's first sample: bytes 960 * 6 on, a zero byte before.
  const uint8_t* widened = blocks[1]->data;
  EXPECT_EQ(widened[0], 0);
  EXPECT_EQ(std::memcmp(widened + 1, bytes.data() + 960 * 6, 3), 0);
  for (EmbAudioBlock* b : blocks) delete b;
}

// A block exactly 20 ms behind the stream time is dropped; 19.9999 ms
// behind, it is encoded; 20 ms ahead it waits.
TEST_F(EmbRendererTest, BlocksTwentyMillisecondsLateAreDropped) {
  Make();
  const CMediaType mt = PcmType(2, 48000, 16);
  ASSERT_EQ(m_renderer->SetMediaType(&mt), S_OK);
  m_renderer->SetRunning();
  const REFERENCE_TIME now = 50000000;
  m_renderer->m_now = now;
  const std::vector<int16_t> pcm = Noise(100, 2, 5);
  audio_test::Samples samples(4096);
  using Round = CTFEmbAudioRenderer::Round;
  const struct {
    const char* what;
    REFERENCE_TIME start;
    Round round;
  } cases[] = {
      {"exactly 20 ms late", now - 200000, Round::Dropped},
      {"19.9999 ms late", now - 199999, Round::Encoded},
      {"on time", now, Round::Encoded},
      {"20 ms early", now + 200000, Round::Early},
  };
  for (const auto& c : cases) {
    IMediaSample* sample = samples.Make(pcm.data(), 400, c.start, c.start + 20833);
    ASSERT_EQ(m_renderer->DoRenderSample(sample), S_OK);
    sample->Release();
    EXPECT_EQ(m_renderer->renderRound(), c.round) << c.what;
    for (EmbAudioBlock* b : m_renderer->takeQueuedBlocks()) delete b;
  }
  EXPECT_TRUE(m_renderer->fifoStarted());
  m_renderer->SetStopped();
}

// A card with high-definition modes as well.
class EmbRendererHdTest : public EmbRendererTest {
 protected:
  EmbRendererHdTest() { m_cardType = 5; }
};

// An output mode other than 625 or 525 lines: Pause answers S_FALSE and no
// render thread runs; a mode change between the two restarts the encoder
// with the new standard at the next start from Stopped.
TEST_F(EmbRendererHdTest, PauseFollowsTheOutputsStandard) {
  Make();
  IBaseFilter* filter = static_cast<IBaseFilter*>(m_renderer);
  ASSERT_TRUE(tfWriteCardProperty(m_device, VIDEO_OUTPUT_CHANNEL, kChannelB));
  uint32_t hd = 2;  // a high-definition mode of the card
  while (hd < 32 && !tfWriteCardProperty(m_device, VIDEO_OUTPUT_FORMAT, hd)) ++hd;
  ASSERT_LT(hd, 32u);
  const struct {
    uint32_t mode;
    HRESULT pause;
    int standard;
  } cases[] = {{hd, S_FALSE, 0}, {1, S_OK, 1}, {0, S_OK, 0}, {1, S_OK, 1}};
  for (const auto& c : cases) {
    ASSERT_TRUE(tfWriteCardProperty(m_device, VIDEO_OUTPUT_FORMAT, c.mode));
    EXPECT_EQ(filter->Pause(), c.pause) << "mode " << c.mode;
    EXPECT_EQ(m_renderer->videoStandard(), c.standard) << "mode " << c.mode;
    EXPECT_EQ(m_renderer->encoder()->standard(), uint32_t(c.standard)) << "mode " << c.mode;
    EXPECT_EQ(filter->Stop(), S_OK);
  }
}

// In a graph fed by a WAVE file, the S_FALSE of Pause on a high-definition
// output reaches the caller and the graph still comes to Paused: it asks
// each filter its own state rather than waiting on this one.
TEST_F(EmbRendererHdTest, AGraphPausesAroundTheRefusedPause) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  Make();
  ASSERT_TRUE(tfWriteCardProperty(m_device, VIDEO_OUTPUT_CHANNEL, kChannelB));
  uint32_t hd = 2;
  while (hd < 32 && !tfWriteCardProperty(m_device, VIDEO_OUTPUT_FORMAT, hd)) ++hd;
  ASSERT_LT(hd, 32u);
  const std::string path = ::testing::TempDir() + "/tarnfell_emb_hd.wav";
  ASSERT_EQ(std::system(("sox -R -n -r 48000 -c 2 -b 16 -e signed-integer " + path +
                         " synth 0.2 whitenoise vol 0.5 > /dev/null 2>&1")
                            .c_str()),
            0);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IGraphBuilder* graph = graph_test::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  IBaseFilter* source = graph_test::Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
  ASSERT_NE(source, nullptr);
  IFileSourceFilter* load = nullptr;
  source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&load));
  const std::u16string wide(path.begin(), path.end());
  ASSERT_EQ(load->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
  load->Release();
  graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"file"));
  graph->AddFilter(static_cast<IBaseFilter*>(m_renderer), reinterpret_cast<LPCWSTR>(u"renderer"));
  ASSERT_EQ(graph_test::Connect(graph, source, static_cast<IBaseFilter*>(m_renderer)), S_OK);
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  EXPECT_EQ(control->Pause(), S_FALSE);
  OAFilterState state = State_Stopped;
  EXPECT_EQ(control->GetState(2000, &state), S_OK);
  EXPECT_EQ(state, State_Paused);
  EXPECT_EQ(control->Stop(), S_OK);
  control->Release();
  graph->RemoveFilter(static_cast<IBaseFilter*>(m_renderer));
  graph->Release();
  source->Release();
  std::remove(path.c_str());
  CoUninitialize();
}

// Null pointers answer E_POINTER; the card properties it does not own are
// left alone; the wait-start flag cannot change while running.
TEST_F(EmbRendererTest, InterfacesAnswerMisuse) {
  Make();
  ITFFilterControl* filter = m_renderer;
  ITFPropertiesControl* props = m_renderer;
  ITFAudioRenderControl* audio = m_renderer;
  ISpecifyPropertyPages* pages = m_renderer;
  int count = 0;
  EXPECT_EQ(filter->GetUseAVSync(nullptr), E_POINTER);
  EXPECT_EQ(filter->GetDevice(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(filter->GetAutoSetting(nullptr), E_POINTER);
  EXPECT_EQ(props->QueryCardProperty(7, nullptr), E_POINTER);
  EXPECT_EQ(props->SetCardProperty(7, nullptr), E_POINTER);
  EXPECT_EQ(props->GetConnectorProperty(0, &count, nullptr), E_POINTER);
  EXPECT_EQ(props->SetConnectorProperty(1, nullptr), E_POINTER);
  EXPECT_EQ(audio->GetWaitStartSampleTime(nullptr), E_POINTER);
  EXPECT_EQ(pages->GetPages(nullptr), E_POINTER);
  const uint64_t before = m_card.Property(VIDEO_OUTPUT_FORMAT, 1);
  VARIANT v{};
  v.vt = VT_UI4;
  v.ulVal = 5;
  EXPECT_EQ(props->SetCardProperty(VIDEO_OUTPUT_FORMAT, &v), S_OK);
  EXPECT_EQ(m_card.Property(VIDEO_OUTPUT_FORMAT, 1), before);
  m_renderer->SetRunning();
  EXPECT_EQ(audio->SetWaitStartSampleTime(TRUE), VFW_E_WRONG_STATE);
  m_renderer->SetStopped();
  EXPECT_EQ(audio->SetWaitStartSampleTime(TRUE), S_OK);
  BOOL on = FALSE;
  EXPECT_EQ(audio->GetWaitStartSampleTime(&on), S_OK);
  EXPECT_TRUE(on);
}

// WAVE files of 2, 8 and 16 channels at 16 and 24 bits through the system's
// file source into the renderer, at 625 and 525 lines, the graph without a
// clock: the HANC streams the card played pass the analyzer and decode to
// the file's samples (the 20 bits a subframe holds), every channel present,
// 1920 samples a frame at 625 lines and 1602 or 1601 at 525.
TEST_F(EmbRendererTest, WaveFilesComeOutOfTheCardsHancStreamsSampleForSample) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ASSERT_TRUE(tfWriteCardProperty(m_device, VIDEO_OUTPUT_CHANNEL, kChannelB));
  const struct {
    int channels, bits;
    uint32_t mode;
  } cases[] = {{2, 16, 0}, {8, 24, 1}, {16, 16, 1}, {16, 24, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits, mode " << c.mode);
    ASSERT_TRUE(tfWriteCardProperty(m_device, VIDEO_OUTPUT_FORMAT, c.mode));
    const std::string path = ::testing::TempDir() + "/tarnfell_emb_" + std::to_string(c.channels) + "_" +
                             std::to_string(c.bits) + ".wav";
    const std::string command = "sox -R -n -r 48000 -c " + std::to_string(c.channels) + " -b " +
                                std::to_string(c.bits) + " -e signed-integer " + path +
                                " synth 0.3 whitenoise vol 0.5 > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // The file's samples, each left-aligned in 32 bits.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t data = 12;
    while (data + 8 <= bytes.size() && std::memcmp(&bytes[data], "data", 4) != 0) {
      uint32_t size;
      std::memcpy(&size, &bytes[data + 4], 4);
      data += 8 + size + (size & 1);
    }
    ASSERT_LT(data + 8, bytes.size());
    const int b = c.bits / 8;
    std::vector<int32_t> file;
    for (size_t i = data + 8; i + size_t(b) <= bytes.size(); i += size_t(b)) {
      uint32_t v = 0;
      for (int k = 0; k < b; ++k) v |= uint32_t(bytes[i + size_t(k)]) << (8 * (4 - b + k));
      file.push_back(int32_t(v));
    }
    const size_t frames = file.size() / size_t(c.channels);
    const size_t before = m_card.PlayedHanc(kChannelB).size();

    HRESULT hr = E_UNEXPECTED;
    auto* renderer = new CTFEmbAudioRenderer(TEXT("Tarnfell Render EmbAudio C1ChB"), nullptr, &hr, 1, 2, kClsid);
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    IGraphBuilder* graph = graph_test::Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IBaseFilter* source = graph_test::Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    ASSERT_NE(source, nullptr);
    IFileSourceFilter* load = nullptr;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&load));
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(load->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    load->Release();
    graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"file"));
    graph->AddFilter(static_cast<IBaseFilter*>(renderer), reinterpret_cast<LPCWSTR>(u"renderer"));
    ASSERT_EQ(graph_test::Connect(graph, source, renderer), S_OK);
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    ASSERT_EQ(timing->SetSyncSource(nullptr), S_OK);
    timing->Release();
    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    ASSERT_EQ(control->Run(), S_OK);
    // Until every whole frame of the file went to the card.
    const size_t whole = c.mode == 0 ? frames / 1920 : frames / 1602;
    for (int i = 0; i < 4000 && m_card.PlayedHanc(kChannelB).size() < before + whole; ++i) {
      m_bench.StepFields(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    control->Stop();
    control->Release();
    graph->Release();
    source->Release();
    renderer->NonDelegatingRelease();

    const Played played = PlayedOn(m_card, kChannelB, before);
    ASSERT_GE(played.frames.size(), whole);
    EXPECT_TRUE(played.analyzed);
    for (const tarnhw::OutputHancFrame& f : played.frames) {
      const size_t n = tarnhw::PlayedEmbeddedSamples({f}, 0, 0).size();
      if (c.mode == 0)
        EXPECT_EQ(n, 1920u);
      else
        EXPECT_TRUE(n == 1601 || n == 1602) << n;
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<int32_t> got = tarnhw::PlayedEmbeddedSamples(played.frames, 0, ch);
      ASSERT_GE(got.size(), whole * (c.mode == 0 ? 1920 : 1601)) << "channel " << ch;
      size_t wrong = 0;
      for (size_t s = 0; s < got.size() && s < frames; ++s)
        if (got[s] != ((file[s * size_t(c.channels) + size_t(ch)] >> 8) & ~0xF)) ++wrong;
      EXPECT_EQ(wrong, 0u) << "channel " << ch;
    }
    std::remove(path.c_str());
  }
  CoUninitialize();
}

}  // namespace
