// The audio filters on the real stack (the core library, the kernel layer,
// the bridge-chip driver and the simulated card), time the layer's clock
// paced against real time: WAVE files of 2 and 8 channels at 16, 24 and 32
// bits played through the renderer come out of the card's AES outputs
// sample for sample, in order; the source delivers the samples on the card's
// AES input, none lost or repeated.
#include <gtest/gtest.h>
#include <qedit.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioRenderer.h"
#include "AudioSource.h"
#include "LibraryState.h"
#include "bridge/BridgeCard.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

constexpr const char* kBench = "card bridge 0x210 sdia=576i50\n";

class StackAudio : public stack_test::FiltersOnBench {
 protected:
  StackAudio() : FiltersOnBench(kBench) {}
};

TEST_F(StackAudio, WaveFilesPlayOutOfTheAesOutputsSampleForSample) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const struct { int channels, bits; } cases[] = {{2, 16}, {2, 24}, {2, 32}, {8, 16}, {8, 24}, {8, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits");
    const std::string path =
        Scratch("tone_" + std::to_string(c.channels) + "_" + std::to_string(c.bits) + ".wav");
    const std::string command = "sox -R -n -r 48000 -c " + std::to_string(c.channels) + " -b " +
                                std::to_string(c.bits) + " -e signed-integer " + path +
                                " synth 0.4 whitenoise vol 0.5 > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Wave wave;
    ASSERT_TRUE(ReadWave(path, &wave));
    ASSERT_EQ(wave.channels, c.channels);

    IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IBaseFilter* source = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    ASSERT_NE(source, nullptr);
    IFileSourceFilter* file = nullptr;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    file->Release();
    HRESULT hr = E_UNEXPECTED;
    auto* renderer =
        new CTFAudioRenderer(TEXT("Tarnfell Render Audio C1ChA"), nullptr, &hr, 1, 1, CLSID_TFAudioRenderer);
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    IBaseFilter* sink = static_cast<IBaseFilter*>(renderer);
    graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"file"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"renderer"));
    ASSERT_EQ(Connect(graph, source, sink), S_OK);
    const size_t wordsBefore = card->AudioOutputWords().size();

    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    ASSERT_EQ(control->Run(), S_OK);
    long code = 0;
    for (int i = 0; i < 100 && code != EC_COMPLETE; ++i) events->WaitForCompletion(100, &code);
    EXPECT_EQ(code, EC_COMPLETE);
    // The card plays what it holds: until the file's last frame went out on
    // the first output (a busy machine may take longer than the file).
    const size_t fileFrames = wave.samples.size() / size_t(c.channels);
    for (int i = 0; i < 200; ++i) {
      LayerSleep(i < 8 ? 50 : 100);
      const auto now = card->AudioOutputWords();
      const std::vector<uint32_t> sofar(now.begin() + long(std::min(wordsBefore, now.size())), now.end());
      const std::vector<int32_t> first = tarnhw::PlayedOutputSamples(sofar, 0);
      size_t at = 0;
      while (at < first.size() && first[at] != wave.samples[0]) ++at;
      if (at < first.size() && first.size() - at >= fileFrames) break;
    }
    control->Stop();
    events->Release();
    control->Release();
    graph->Release();
    source->Release();
    renderer->NonDelegatingRelease();

    // Each output's samples, from where the file's first sample went out.
    const auto words = card->AudioOutputWords();
    const std::vector<uint32_t> mine(words.begin() + long(std::min(wordsBefore, words.size())), words.end());
    const size_t frames = wave.samples.size() / size_t(c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<int32_t> played = tarnhw::PlayedOutputSamples(mine, ch);
      size_t start = 0;
      while (start < played.size() && played[start] != wave.samples[size_t(ch)]) ++start;
      ASSERT_LT(start, played.size()) << "channel " << ch << ": the file's first sample never played";
      ASSERT_GE(played.size() - start, frames) << "channel " << ch << ": the file's end never played";
      size_t wrong = 0;
      for (size_t f = 0; f < frames; ++f)
        if (played[start + f] != wave.samples[f * size_t(c.channels) + size_t(ch)]) ++wrong;
      EXPECT_EQ(wrong, 0u) << "channel " << ch << ": samples lost, repeated or changed";
    }
  }
}

// Every sample a frame: channel 0 the low 15 bits of the sample's index on
// the card, channel 1 the next 15, so that any delivered frame says which
// one it is.
uint32_t IndexedSample(int, int channel, uint64_t index) {
  const uint32_t v = channel == 0   ? uint32_t(index & 0x7FFF)
                     : channel == 1 ? uint32_t((index >> 15) & 0x7FFF)
                                    : 0;
  return v << 8;
}

class Collector : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) ? static_cast<ISampleGrabberCB*>(this)
                                                                  : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    REFERENCE_TIME start = 0, end = 0;
    sample->GetTime(&start, &end);
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    std::lock_guard<std::mutex> hold(lock);
    starts.push_back(start);
    samples.insert(samples.end(), s, s + sample->GetActualDataLength() / 2);
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }
  size_t Frames() {
    std::lock_guard<std::mutex> hold(lock);
    return samples.size() / 2;
  }
  std::mutex lock;
  std::vector<REFERENCE_TIME> starts;
  std::vector<int16_t> samples;
};

TEST_F(StackAudio, TheSourceDeliversTheAesInputsSamplesNoneLostOrRepeated) {
  card->SetAudioSampleSource(&IndexedSample);
  HRESULT hr = E_UNEXPECTED;
  auto* source = new CTFAudioSource(TEXT("Tarnfell Capture Audio C1ChA"), nullptr, &hr, 1, 1,
                                    TARN_GUID("7ce8375e-e9a3-4ddb-90e4-144cb735b32c"));
  source->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK);
  // The input channel follows SDI A, whose frames pace the reads.
  VARIANT follow{};
  follow.vt = VT_UI4;
  follow.ulVal = 202;
  source->device->SetCardProperty(43, &follow);

  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  IBaseFilter* grabber = Create<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
  IBaseFilter* sink = Create<IBaseFilter>(CLSID_NullRenderer, IID_IBaseFilter);
  Collector collector;
  ISampleGrabber* sg = nullptr;
  grabber->QueryInterface(IID_ISampleGrabber, reinterpret_cast<void**>(&sg));
  sg->SetCallback(&collector, 0);
  IBaseFilter* filter = static_cast<IBaseFilter*>(source);
  graph->AddFilter(filter, reinterpret_cast<LPCWSTR>(u"source"));
  graph->AddFilter(grabber, reinterpret_cast<LPCWSTR>(u"grabber"));
  graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"sink"));
  ASSERT_EQ(Connect(graph, filter, grabber), S_OK);
  ASSERT_EQ(Connect(graph, grabber, sink), S_OK);
  IMediaControl* control = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  ASSERT_EQ(control->Run(), S_OK);
  for (int i = 0; i < 2000 && collector.Frames() < 24000; ++i) LayerSleep(5);
  control->Stop();
  control->Release();
  sg->SetCallback(nullptr, 0);
  sg->Release();

  ASSERT_GE(collector.Frames(), 24000u);
  EXPECT_EQ(collector.starts.front(), 1200000);
  const auto& s = collector.samples;
  auto index = [&](size_t frame) {
    return uint64_t(uint16_t(s[frame * 2])) | uint64_t(uint16_t(s[frame * 2 + 1])) << 15;
  };
  const uint64_t first = index(0);
  size_t wrong = 0;
  for (size_t f = 1; f < s.size() / 2; ++f)
    if (index(f) != first + f) ++wrong;
  EXPECT_EQ(wrong, 0u) << "frames out of sequence after index " << first;

  grabber->Release();
  sink->Release();
  graph->Release();
  source->NonDelegatingRelease();
}

}  // namespace

namespace {

std::string ProgramFolder() {
  char exe[4096] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string s(exe, n > 0 ? size_t(n) : 0);
  return s.substr(0, s.rfind('/'));
}

// Runs the host program; its output and exit code.
int Host(const std::string& arguments, std::string* output) {
  const std::string command = ProgramFolder() + "/tarnfell_graph_host " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  char line[512];
  output->clear();
  while (std::fgets(line, sizeof line, pipe)) *output += line;
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A separate host process registers the library on a one-card bench, lists
// the capture devices, binds the card's audio input by name and runs it.
TEST(GraphHost, RegistersListsBindsAndRunsAnAudioInput) {
  const std::string folder = testing_support::ScratchRoot() + "/graph_host";
  std::system(("mkdir -p " + folder).c_str());
  const std::string bench = folder + "/one.bench";
  std::ofstream(bench) << "card bridge 0x210 sdia=576i50\n";
  setenv("TARNFELL_REGISTRY", (folder + "/registry").c_str(), 1);
  std::string out;
  ASSERT_EQ(Host(bench + " register", &out), 0) << out;
  ASSERT_EQ(Host(bench + " list", &out), 0) << out;
  for (const char* name : {"video: Tarnfell Video Input C1ChA", "audio: Tarnfell Audio Input C1ChA",
                           "audio: Tarnfell EmbAudio Input C1ChB"})
    EXPECT_NE(out.find(name), std::string::npos) << name << " in\n" << out;
  EXPECT_EQ(out.find("C2Ch"), std::string::npos) << "one card: card 1's entries only\n" << out;
  EXPECT_EQ(Host(bench + " run \"Tarnfell Audio Input C1ChA\" 600", &out), 0) << out;
  EXPECT_NE(out.find("delivered"), std::string::npos) << out;
  // An input without a signal has no frames to wait for: the graph still
  // stops (the frame wait is given up), having delivered nothing.
  const std::string quiet = folder + "/quiet.bench";
  std::ofstream(quiet) << "card bridge 0x210\n";
  EXPECT_EQ(Host(quiet + " run \"Tarnfell Audio Input C1ChA\" 300", &out), 1) << out;
  EXPECT_NE(out.find("delivered 0 samples"), std::string::npos) << out;
  // Settings saved with Auto settings on come back in a new process on the
  // same cards, and not on a bench with a card more (the in-process table of
  // card sets is FilterSettings.AutoSettingHoldsOnlyOnTheSameCards).
  ASSERT_EQ(Host(bench + " settings \"Tarnfell Audio Input C1ChA\" 0x30F", &out), 0) << out;
  EXPECT_NE(out.find("auto 0 mask 0x30F"), std::string::npos) << out;
  ASSERT_EQ(Host(bench + " settings \"Tarnfell Audio Input C1ChA\"", &out), 0) << out;
  EXPECT_NE(out.find("auto 0 mask 0x30F"), std::string::npos) << "restored in a new process\n" << out;
  // With a card added to the bench nothing is restored.
  const std::string two = folder + "/two.bench";
  std::ofstream(two) << "card bridge 0x210 sdia=576i50\ncard bridge 0x210 sdia=576i50\n";
  ASSERT_EQ(Host(two + " settings \"Tarnfell Audio Input C1ChA\"", &out), 0) << out;
  EXPECT_NE(out.find("auto -1 "), std::string::npos) << "a card was added\n" << out;
  EXPECT_EQ(out.find("mask 0x30F"), std::string::npos) << "a card was added\n" << out;
  ASSERT_EQ(Host(bench + " unregister", &out), 0) << out;
  ASSERT_EQ(Host(bench + " list", &out), 0) << out;
  EXPECT_EQ(out.find("Tarnfell"), std::string::npos) << out;
}

}  // namespace
