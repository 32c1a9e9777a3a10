// The embedded-audio renderer on the real stack: WAVE files of 2, 8 and 16
// channels at 16 and 24 bits played on the bridge-chip card's channel B in
// both standard-definition modes; the HANC streams the card's SDI output
// carried pass the analyzer and decode to the file's samples (the 20 bits an
// embedded subframe holds), every channel present.
#include <TarnHancUtils.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "EmbAudioEncoder.h"
#include "EmbAudioRenderer.h"
#include "VideoRenderer.h"
#include "stack_support.h"

namespace {

using namespace stack_test;

constexpr const char* kBench = "card bridge 0x210 sdia=576i50\n";
const CLSID kClsid = TARN_GUID("3a9b5d79-b933-4216-8262-5fdbf99868fe");

class StackEmbAudio : public FiltersOnBench {
 protected:
  StackEmbAudio() : FiltersOnBench(kBench) {}
  // The card keeps its latest HANC streams only, each with the number of the
  // field it began with; field numbers start again at a change of mode, so
  // the streams are followed by their place in the card's list instead.
  // Starts following after the streams the card holds now.
  void FollowHanc() {
    const std::vector<tarnhw::OutputHancFrame> all = card->OutputHanc();
    followed_ = all.empty() ? std::nullopt : std::optional<tarnhw::OutputHancFrame>(all.back());
  }
  // Adds the streams that went out since the last call and carry words of
  // output channel B (the driver's spare buffers between frames of sound
  // hold none) to `kept`, oldest first.
  void KeepChannelB(std::vector<tarnhw::OutputHancFrame>* kept) {
    const std::vector<tarnhw::OutputHancFrame> all = card->OutputHanc();
    size_t from = 0;
    if (followed_) {
      // The last stream seen, looked for from the newest back.
      for (size_t i = all.size(); i-- > 0;)
        if (Same(all[i], *followed_)) {
          from = i + 1;
          break;
        }
    }
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].channel == 1 &&
          std::find(all[i].words.begin(), all[i].words.end(), EmbAudioEncoder::kEndWord) != all[i].words.end())
        kept->push_back(all[i]);
    if (!all.empty()) followed_ = all.back();
  }

 private:
  static bool Same(const tarnhw::OutputHancFrame& a, const tarnhw::OutputHancFrame& b) {
    return a.field == b.field && a.port == b.port && a.channel == b.channel && a.words == b.words;
  }
  std::optional<tarnhw::OutputHancFrame> followed_;
};

// The bridge-chip driver moves a channel's HANC buffers to its SDI output
// while that channel plays pictures with its embedded output on: the graph
// plays a UYVY AVI on channel B beside the sound, and SDI port B is routed to
// channel B through the renderer's connector property (port A keeps channel
// A).
// Blocks reach the renderer at their time through the card clock's advise
// thread and the file source's streaming thread, and the render thread and
// the encoder's thread take them: all keep the paced clock's pace, so none
// comes late on a loaded machine.
TEST_F(StackEmbAudio, WaveFilesComeOutOfChannelBsEmbeddedAudioSampleForSample) {
  if (std::system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  const struct {
    int channels, bits;
    uint32_t mode;
  } cases[] = {{2, 16, 0}, {8, 24, 1}, {16, 16, 0}, {16, 24, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.bits << " bits, mode " << c.mode);
    ASSERT_TRUE(tfWriteCardProperty(own, VIDEO_OUTPUT_CHANNEL, 1));
    ASSERT_TRUE(tfWriteCardProperty(own, VIDEO_OUTPUT_FORMAT, c.mode));
    const int lines = c.mode == 0 ? 576 : 486;
    const std::string movie = Scratch("emb_picture_" + std::to_string(lines) + ".avi");
    WriteAvi(movie, "UYVY", 720, lines, uint32_t(720 * 2 * lines), 20);
    const std::string path = Scratch("emb_" + std::to_string(c.channels) + "_" + std::to_string(c.bits) + ".wav");
    // Whole frames of sound (the encoder sends a frame once it is whole):
    // ten at 625 lines, two five-frame cycles of 8008 at 525.
    ASSERT_TRUE(MakeNoiseWaveOfSamples(path, c.channels, c.bits, c.mode == 0 ? 19200 : 16016));
    Wave wave;
    ASSERT_TRUE(ReadWave(path, &wave));

    IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    IBaseFilter* source = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    ASSERT_NE(source, nullptr);
    IFileSourceFilter* file = nullptr;
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    const std::u16string wide(path.begin(), path.end());
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr), S_OK);
    file->Release();
    HRESULT hr = E_UNEXPECTED;
    auto* renderer = new CTFEmbAudioRenderer(TEXT("Tarnfell Render EmbAudio C1ChB"), nullptr, &hr, 1, 2, kClsid);
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    IBaseFilter* sink = static_cast<IBaseFilter*>(renderer);
    graph->AddFilter(source, reinterpret_cast<LPCWSTR>(u"file"));
    graph->AddFilter(sink, reinterpret_cast<LPCWSTR>(u"renderer"));
    ASSERT_EQ(Connect(graph, source, sink), S_OK);
    ConnectorSetting route{};
    route.channel = 1;
    route.connector = CONNECTOR_SDI_B;
    ASSERT_EQ(renderer->SetConnectorProperty(1, &route), S_OK);
    IBaseFilter* pictures = Create<IBaseFilter>(CLSID_AVIFileSource, IID_IBaseFilter);
    source->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    file->Release();
    pictures->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&file));
    const std::u16string wideMovie(movie.begin(), movie.end());
    ASSERT_EQ(file->Load(reinterpret_cast<LPCOLESTR>(wideMovie.c_str()), nullptr), S_OK);
    file->Release();
    auto* video = new CTFVideoRenderer(TEXT("Tarnfell Render Video C1ChB"), nullptr, &hr, 1, 2,
                                       TARN_GUID("d79f359d-8eb2-4d38-a12d-077220ee36b2"));
    video->NonDelegatingAddRef();
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(video->SetVideoMode(int(c.mode)), S_OK);
    graph->AddFilter(pictures, reinterpret_cast<LPCWSTR>(u"pictures"));
    graph->AddFilter(static_cast<IBaseFilter*>(video), reinterpret_cast<LPCWSTR>(u"picture renderer"));
    ASSERT_EQ(Connect(graph, pictures, video), S_OK);
    IReferenceClock* clock = nullptr;
    video->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock));
    IMediaFilter* timing = nullptr;
    graph->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&timing));
    ASSERT_EQ(timing->SetSyncSource(clock), S_OK);
    timing->Release();
    clock->Release();
    FollowHanc();
    const size_t lapsesBefore = Clock().PaceLapses();

    IMediaControl* control = nullptr;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
    IMediaEvent* events = nullptr;
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&events));
    // The channel's embedded output, once its playback is set up.
    ASSERT_TRUE(SUCCEEDED(control->Pause()));
    ASSERT_TRUE(tfWriteCardProperty(own, EMBEDEDDED_AUDIO_OUTPUT, CTFEmbAudioRenderer::groupMaskFor(c.channels)));
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    for (int i = 0; i < 200 && code != EC_COMPLETE; ++i) events->WaitForCompletion(100, &code);
    EXPECT_EQ(code, EC_COMPLETE);
    const size_t frames = wave.samples.size() / size_t(c.channels);
    // Until the file's last sample went out on the first channel.
    std::vector<tarnhw::OutputHancFrame> kept;
    for (int i = 0; i < 200; ++i) {
      LayerSleep(i < 8 ? 50 : 100);
      KeepChannelB(&kept);
      if (tarnhw::PlayedEmbeddedSamples(kept, 1, 0).size() >= frames) break;
    }
    control->Stop();
    EXPECT_EQ(Clock().PaceLapses() - lapsesBefore, 0u) << "the render path kept the card's time waiting";
    events->Release();
    control->Release();
    graph->Release();
    source->Release();
    pictures->Release();
    renderer->NonDelegatingRelease();
    video->NonDelegatingRelease();

    const std::vector<tarnhw::OutputHancFrame>& out = kept;
    ASSERT_FALSE(out.empty()) << "no HANC words went out of channel B";
    for (const tarnhw::OutputHancFrame& f : out) EXPECT_EQ(f.port, 1) << "field " << f.field;
    HancAnalyzerState state{};
    for (int g = 0; g < 4; ++g) state.last_data_block_number[g] = -1;
    size_t failed = 0;
    for (const tarnhw::OutputHancFrame& f : out)
      if (!hanc_stream_analyzer(f.words.data(), uint32_t(f.words.size()), &state)) ++failed;
    EXPECT_EQ(failed, 0u) << "of " << out.size() << " HANC streams";
    // Each frame carries a whole frame's samples: 1920 at 625 lines, 1602
    // or 1601 at 525.
    for (const tarnhw::OutputHancFrame& f : out) {
      const size_t n = tarnhw::PlayedEmbeddedSamples({f}, f.port, 0).size();
      if (n == 0) continue;
      if (c.mode == 0)
        EXPECT_EQ(n, 1920u);
      else
        EXPECT_TRUE(n == 1601 || n == 1602) << n;
    }
    for (int ch = 0; ch < c.channels; ++ch) {
      const std::vector<int32_t> played = tarnhw::PlayedEmbeddedSamples(out, 1, ch);
      const int32_t first = wave.samples[size_t(ch)] & ~0xF;
      size_t start = 0;
      while (start < played.size() && played[start] != first) ++start;
      ASSERT_LT(start, played.size()) << "channel " << ch << ": the file's first sample never played";
      ASSERT_GE(played.size() - start, frames) << "channel " << ch << ": the file's end never played";
      size_t wrong = 0;
      for (size_t f = 0; f < frames; ++f)
        if (played[start + f] != (wave.samples[f * size_t(c.channels) + size_t(ch)] & ~0xF)) ++wrong;
      EXPECT_EQ(wrong, 0u) << "channel " << ch << ": samples lost, repeated or changed";
    }
  }
}

}  // namespace
