// The embedded-audio source on an in-memory bridge-chip card whose waits
// step its own clock, each input frame's HANC buffer a word stream the test
// builds: the card families that refuse it, the channel mask and pairs, the
// samples of a frame decoded or replaced by silence when too few came or the
// input has no signal, and a duration limit.
#include <TarnHancUtils.h>
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "EmbAudioSource.h"
#include "LibraryState.h"
#include "audio_source_support.h"
#include "audio_test_support.h"

namespace {

const CLSID kClsid = TARN_GUID("c57e7d4e-c3f4-4bf0-9538-6653490dc36a");

int16_t SampleOf(unsigned frame, unsigned channel) { return int16_t(uint16_t(frame * 7 + channel * 0x1100 + 0x8001)); }

// One input frame's HANC word stream: `frames` sample frames of `channels`
// channels (SampleOf), 20 a line, with a line's control word before each
// and the end word after the last.
std::vector<uint8_t> HancFrame(unsigned frames, unsigned channels) {
  std::vector<uint32_t> words;
  uint8_t blocks[4] = {1, 1, 1, 1}, status[4] = {};
  uint32_t groups = 0;
  for (unsigned g = 0; g < (channels + 3) / 4; ++g) groups |= HANC_GROUP1 << g;
  for (unsigned done = 0, line = 10; done < frames; ++line) {
    const unsigned n = std::min(20u, frames - done);
    std::vector<int16_t> samples;
    for (unsigned s = 0; s < n; ++s)
      for (unsigned c = 0; c < channels; ++c) samples.push_back(SampleOf(done + s, c));
    words.push_back(0xC0000000u | (line << 16));
    const size_t at = words.size();
    words.resize(at + 4 * (3 + 4 * n));
    const int written =
        create_embed_audiosample(samples.data(), &words[at], channels, HANC_FLAG_16BIT, n, groups, blocks, status);
    words.resize(at + size_t(written));
    done += n;
  }
  words.push_back(HANC_END_WORD);
  std::vector<uint8_t> bytes(words.size() * 4);
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

using audio_test::Eventually;

// The source on a bench of one card whose inputs show `inputMode`.
class EmbAudioSource : public audio_test::SourceGraph<CTFEmbAudioSource> {
 protected:
  HRESULT Make(unsigned cardType, unsigned inputMode = 0, int card = 1, int channel = 1) {
    tarn::VirtualCardConfig config;
    config.card_type = cardType;
    config.input_mode[0] = config.input_mode[1] = inputMode;
    return MakeSource(config, TEXT("Tarnfell Capture EmbAudio C1ChA"), kClsid, card, channel);
  }
  // Runs until `count` samples came, then stops.
  std::vector<audio_test::Collector::Got> Capture(size_t count) {
    bench.SetAutoStep(true);
    EXPECT_EQ(Control(&IMediaControl::Run), S_OK);
    EXPECT_TRUE(Eventually([&] { return collector.Count() >= count; }));
    EXPECT_EQ(Control(&IMediaControl::Stop), S_OK);
    return collector.Take();
  }
};

// The newest family refuses it; the bridge-chip family takes it; a card that is
// not fitted has no audio hardware.
TEST(EmbAudioSourceCards, ConstructionByCardType) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  g_tfLibrary.factory = &LoomsetFactory4;
  const struct {
    unsigned cardType;
    int card;
    HRESULT answer;
  } cases[] = {{13, 1, S_OK}, {25, 1, S_FALSE}, {9, 1, S_FALSE}, {32, 1, S_FALSE},
               {13, 2, VFW_E_NO_AUDIO_HARDWARE}, {13, 4, S_FALSE}};
  for (const auto& c : cases) {
    tarn::VirtualCardBench bench;
    bench.AddCard(c.cardType);
    auto installed = bench.Install();
    HRESULT hr = E_UNEXPECTED;
    auto* source = new CTFEmbAudioSource(TEXT("Tarnfell Capture EmbAudio C1ChA"), nullptr, &hr, c.card, 2, kClsid);
    source->NonDelegatingAddRef();
    EXPECT_EQ(hr, c.answer) << "card type " << c.cardType << ", card " << c.card;
    EXPECT_EQ(source->GetPinCount(), c.answer == S_OK ? 1 : 0);
    if (c.answer == S_OK) {
      int kind = 0;
      EXPECT_EQ(source->GetInputSource(&kind), S_OK);
      EXPECT_EQ(kind, 3) << "channel B";
    }
    source->NonDelegatingRelease();
  }
  g_tfLibrary.factory = nullptr;
  CoUninitialize();
}

// The mask sets both channel counts (bits 8 and 9 are no channel, a mask
// without a channel is refused and the old one kept); pairs set only the
// connection's count, within the card's inputs; neither changes while the
// pin is connected.
TEST_F(EmbAudioSource, ChannelMaskAndPairs) {
  ASSERT_EQ(Make(13), S_OK);  // eight audio inputs: four pairs at most
  const struct {
    int reserved, mask;
    HRESULT answer;
    int channels, kept;
  } masks[] = {
      {0, 0x3, S_OK, 2, 0x3},       {0, 0x401, S_OK, 2, 0x401},        {0, 0x30F, S_OK, 4, 0x30F},
      {0, 0, E_INVALIDARG, 4, 0x30F}, {0, 0x300, E_INVALIDARG, 4, 0x30F}, {1, 0x3, E_INVALIDARG, 4, 0x30F},
      {0, 0x3FCFF, S_OK, 16, 0x3FCFF},
  };
  for (const auto& c : masks) {
    EXPECT_EQ(source->SetChannelMask(c.reserved, c.mask), c.answer) << std::hex << c.mask;
    EXPECT_EQ(source->channels(), c.channels) << std::hex << c.mask;
    EXPECT_EQ(source->connectionChannels(), c.channels) << std::hex << c.mask;
    int mask = 0;
    ASSERT_EQ(source->GetChannelMask(0, &mask), S_OK);
    EXPECT_EQ(mask, c.kept);
  }
  EXPECT_EQ(source->GetChannelMask(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(source->GetChannelMask(0, nullptr), E_POINTER);
  ASSERT_EQ(source->SetChannelMask(0, 0x3), S_OK);
  const struct {
    int pairs;
    HRESULT answer;
    int connection;
  } pairs[] = {{2, S_OK, 4}, {5, E_INVALIDARG, 4}, {0, E_INVALIDARG, 4}, {4, S_OK, 8}, {1, S_OK, 2}};
  for (const auto& c : pairs) {
    EXPECT_EQ(source->SetChannelPairs(c.pairs), c.answer) << c.pairs;
    EXPECT_EQ(source->connectionChannels(), c.connection) << c.pairs;
    EXPECT_EQ(source->channels(), 2) << "the offered type keeps the mask's channels";
  }
  int now = 0, most = 0;
  ASSERT_EQ(source->GetChannelPairs(&now, &most), S_OK);
  EXPECT_EQ(now, 1);
  EXPECT_EQ(most, 4);
  EXPECT_EQ(source->GetChannelPairs(nullptr, &most), E_POINTER);
  const CMediaType thirtyTwo = audio_test::PcmType(2, 48000, 32);
  EXPECT_EQ(source->stream()->CheckMediaType(&thirtyTwo), S_FALSE) << "the pin fills 16-bit samples only";
  Graph();
  EXPECT_EQ(source->stream()->bufferSize(), 192000);
  EXPECT_EQ(source->SetChannelMask(0, 0xF), VFW_E_WRONG_STATE);
  EXPECT_EQ(source->SetChannelPairs(2), VFW_E_WRONG_STATE);
}

struct FrameCase {
  const char* name;
  unsigned mode, inFrame;
  bool signal;
  std::vector<size_t> counts;  // of the first samples
  bool silent;
};

class EmbAudioFrames : public EmbAudioSource, public ::testing::WithParamInterface<FrameCase> {};

// A frame's samples come out as the card's HANC buffer holds them when
// there are enough of them for the frame (1919 of 1920, 1601 at 525 lines);
// fewer, or an input without a signal, give silence of the frame's length
// (the cadence's at 525 lines). Times count from 120 ms.
TEST_P(EmbAudioFrames, AFrameIsItsSamplesOrSilenceOfTheFramesLength) {
  const FrameCase& c = GetParam();
  ASSERT_EQ(Make(13, c.mode), S_OK);
  bench.Card(1).SetHancInputBytes(HancFrame(c.inFrame, 2));
  if (!c.signal) {
    bench.Card(1).SetInputSignal(2, VID_INVALID);
    bench.Card(1).SetFramesWithoutSignal(2, true);
  }
  Graph();
  const std::vector<audio_test::Collector::Got> got = Capture(c.counts.size());
  ASSERT_GE(got.size(), c.counts.size());
  REFERENCE_TIME position = 0;
  for (size_t i = 0; i < c.counts.size(); ++i) {
    const size_t n = got[i].samples.size() / 2;
    EXPECT_EQ(n, c.counts[i]) << "sample " << i;
    EXPECT_EQ(got[i].start, position * 10000 / 48 + 1200000);
    position += REFERENCE_TIME(n);
    size_t wrong = 0;
    for (size_t f = 0; f < n; ++f)
      for (unsigned ch = 0; ch < 2; ++ch)
        if (got[i].samples[f * 2 + ch] != (c.silent ? 0 : SampleOf(unsigned(f), ch))) ++wrong;
    EXPECT_EQ(wrong, 0u) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, EmbAudioFrames,
    ::testing::Values(FrameCase{"pal_whole", 0, 1920, true, {1920, 1920}, false},
                      FrameCase{"pal_1919_kept", 0, 1919, true, {1919, 1919}, false},
                      FrameCase{"pal_1918_silence", 0, 1918, true, {1920, 1920}, true},
                      FrameCase{"ntsc_1602", 1, 1602, true, {1602, 1602, 1602}, false},
                      FrameCase{"ntsc_1601_kept", 1, 1601, true, {1601, 1601, 1601}, false},
                      FrameCase{"ntsc_1600_silence", 1, 1600, true, {1602, 1601, 1602}, true},
                      FrameCase{"no_signal_silence", 0, 1920, false, {1920, 1920}, true}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// A limit takes from each frame only what remains of it: the capture
// delivers exactly the limit's samples (600 in the first frame's sample;
// 3000 as 1920 and 1080), then nothing until it stops; the limit ends with
// the stream.
TEST_F(EmbAudioSource, ADurationLimitDeliversExactlyItsSamples) {
  ASSERT_EQ(Make(13, 0), S_OK);
  bench.Card(1).SetHancInputBytes(HancFrame(1920, 2));
  Graph();
  const struct {
    ULONGLONG limit;
    std::vector<size_t> counts;
  } cases[] = {{600, {600}}, {3000, {1920, 1080}}};
  bench.SetAutoStep(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ASSERT_EQ(source->SetDurationLimit(c.limit), S_OK);
    ASSERT_EQ(Control(&IMediaControl::Run), S_OK);
    EXPECT_EQ(source->SetDurationLimit(10), S_FALSE) << "only while stopped";
    ASSERT_TRUE(Eventually([&] { return collector.Count() >= c.counts.size(); }));
    // Frames go by; nothing more comes.
    bench.StepFrames(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Control(&IMediaControl::Stop), S_OK);
    const std::vector<audio_test::Collector::Got> got = collector.Take();
    ASSERT_EQ(got.size(), c.counts.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].samples.size() / 2, c.counts[i]);
    ULONGLONG limit = 1;
    ASSERT_EQ(source->GetDurationLimit(&limit), S_OK);
    EXPECT_EQ(limit, 0u) << "the limit ends with the stream";
  }
}

}  // namespace
