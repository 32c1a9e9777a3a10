// The analog/AES audio source on an in-memory card whose waits step its own
// clock: the type it offers and its buffers, the channel mask and input
// source controls, the pin's category, and capture through a graph into a
// sample grabber (the card's samples one for one, their times, a duration
// limit, a pause and run again).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "AudioSource.h"
#include "audio_source_support.h"
#include "audio_test_support.h"

namespace {

using audio_test::Eventually;

// Each test calls Make first, which fills the inherited source, and then Graph if it needs
// connected pins. The inherited TearDown stops the graph and releases the filters, also when a
// failed assertion ends a test early.
class AudioSource : public audio_test::SourceGraph<CTFAudioSource> {
 protected:
  // ASSERT_EQ needs a function returning void, and its failure leaves only Make: the calling test
  // still goes on.
  void Make(unsigned cardType, HRESULT expect = S_OK, int card = 1, int channel = 1) {
    tarn::VirtualCardConfig config;
    config.card_type = cardType;
    ASSERT_EQ(MakeSource(config, TEXT("Tarnfell Capture Audio C1ChA"),
                         TARN_GUID("7ce8375e-e9a3-4ddb-90e4-144cb735b32c"), card, channel),
              expect);
  }
};

TEST_F(AudioSource, OffersStereo16BitAndEightBuffersOfASecond) {
  Make(13);
  CMediaType mt;
  ASSERT_EQ(source->stream()->GetMediaType(0, &mt), S_OK);
  const auto* wave = reinterpret_cast<const WAVEFORMATEX*>(mt.Format());
  ASSERT_EQ(mt.FormatLength(), sizeof(WAVEFORMATEX));
  EXPECT_EQ(wave->nChannels, 2);
  EXPECT_EQ(wave->nSamplesPerSec, 48000u);
  EXPECT_EQ(wave->wBitsPerSample, 16);
  EXPECT_EQ(wave->nBlockAlign, 4);
  // 48000 samples a second of 4 bytes each (two channels of 16 bits) make 192000 bytes.
  EXPECT_EQ(wave->nAvgBytesPerSec, 192000u);
  EXPECT_EQ(source->stream()->GetMediaType(1, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(source->stream()->GetMediaType(-1, &mt), E_INVALIDARG);
  const CMediaType thirtyTwo = audio_test::PcmType(2, 48000, 32);
  EXPECT_EQ(source->stream()->CheckMediaType(&thirtyTwo), S_FALSE) << "capture delivers 16-bit samples only";
  Graph();
  // Read after Graph has connected the pins; 192000 bytes hold one second of the offered type.
  EXPECT_EQ(source->stream()->bufferSize(), 192000);
}

TEST_F(AudioSource, ChannelMaskSetsTheChannelCountAndRefusesAnEmptyMask) {
  Make(13);
  // The rows run in order on one source, so a refused row expects the channels and mask the last
  // accepted row left. Bits 8 and 9 count as no channel: 0x30F gives four channels from bits 0-3,
  // 0x300 alone gives none and is refused, and 0x3FCFF gives sixteen from bits 0-7 and 10-17.
  const struct {
    int reserved, mask;
    HRESULT answer;
    int channels, kept;
  } cases[] = {
      {0, 0x30F, S_OK, 4, 0x30F},       {0, 0, E_INVALIDARG, 4, 0x30F},  {0, 0x300, E_INVALIDARG, 4, 0x30F},
      {1, 0x3, E_INVALIDARG, 4, 0x30F}, {0, 0x3FCFF, S_OK, 16, 0x3FCFF}, {0, 0x3, S_OK, 2, 0x3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source->SetChannelMask(c.reserved, c.mask), c.answer) << std::hex << c.mask;
    EXPECT_EQ(source->channels(), c.channels) << std::hex << c.mask;
    int mask = 0;
    ASSERT_EQ(source->GetChannelMask(0, &mask), S_OK);
    EXPECT_EQ(mask, c.kept);
  }
  // The reserved argument is judged before the pointer: with both wrong the answer is
  // E_INVALIDARG, not E_POINTER.
  EXPECT_EQ(source->GetChannelMask(1, nullptr), E_INVALIDARG);
  EXPECT_EQ(source->GetChannelMask(0, nullptr), E_POINTER);
  Graph();
  EXPECT_EQ(source->SetChannelMask(0, 0xF), VFW_E_WRONG_STATE) << "connected";
}

TEST_F(AudioSource, ThePinsCategoryIsCapture) {
  Make(13);
  IKsPropertySet* set = nullptr;
  ASSERT_EQ(static_cast<IPin*>(source->stream())
                ->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&set)),
            S_OK);
  GUID category{};
  DWORD size = 0;
  // A null buffer with a size pointer asks for the size alone; with neither there is nowhere to
  // answer. 15 bytes are one short of a GUID.
  const struct {
    const GUID* propertySet;
    DWORD id;
    void* data;
    DWORD bytes;
    DWORD* returned;
    HRESULT answer;
  } cases[] = {
      {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &category, 16, &size, S_OK},
      {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &size, S_OK},
      {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, E_POINTER},
      {&AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &category, 15, &size, E_UNEXPECTED},
      {&AMPROPSETID_Pin, 1, &category, 16, &size, E_PROP_ID_UNSUPPORTED},
      {&PIN_CATEGORY_CAPTURE, AMPROPERTY_PIN_CATEGORY, &category, 16, &size, E_PROP_SET_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so that no row can pass on what an earlier one wrote.
    category = GUID{};
    size = 0;
    EXPECT_EQ(set->Get(*c.propertySet, c.id, nullptr, 0, c.data, c.bytes, c.returned), c.answer);
    if (c.answer == S_OK) {
      EXPECT_EQ(size, 16u);
      if (c.data) {
        EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
      }
    }
  }
  DWORD support = 0;
  EXPECT_EQ(set->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, DWORD(KSPROPERTY_SUPPORT_GET));
  EXPECT_EQ(set->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16), E_NOTIMPL);
  set->Release();
}

TEST_F(AudioSource, InputSourceByCardFamily) {
  Make(25);  // the newest family: 0 and 2 only
  // Forgets the calls made while the source was constructed, so the empty list below speaks for
  // SetInputSource(1) alone.
  bench.ClearCalls();
  EXPECT_EQ(source->SetInputSource(1), S_FALSE);
  EXPECT_TRUE(bench.Calls("SetCardProperty").empty()) << "the card is not touched";
  EXPECT_EQ(source->SetInputSource(2), S_OK);
  EXPECT_EQ(bench.Card(1).Property(AUDIO_INPUT_SOURCE, 2), 2u);
  int now = -1;
  EXPECT_EQ(source->GetInputSource(&now), S_OK);
  EXPECT_EQ(now, 2);
  EXPECT_EQ(source->GetInputSource(nullptr), E_POINTER);
}

TEST_F(AudioSource, NoCardTwoOnAOneCardBench) { Make(13, VFW_E_NO_AUDIO_HARDWARE, 2); }

// The delivered samples are the card's, in order; times count from 120 ms by
// the samples delivered, and again from 120 ms after a pause and run.
TEST_F(AudioSource, DeliversTheCardsSamplesTimedFromTheSamplesRead) {
  Make(13);
  bench.SetAutoStep(true);
  ASSERT_EQ(source->SetChannelMask(0, 0x30F), S_OK);  // four channels: 0x100 and 0x200 are none
  Graph();
  ASSERT_EQ(Control(&IMediaControl::Run), S_OK);
  ASSERT_TRUE(Eventually([&] { return collector.Count() >= 4; }));
  ASSERT_EQ(Control(&IMediaControl::Pause), S_OK);
  auto first = collector.Take();
  ASSERT_EQ(Control(&IMediaControl::Run), S_OK);
  ASSERT_TRUE(Eventually([&] { return collector.Count() >= 2; }));
  ASSERT_EQ(Control(&IMediaControl::Stop), S_OK);
  auto second = collector.Take();

  // Card sample n of channel c is (n * 16 + c) & 0x7FFF; channels 0-3.
  uint64_t n = 0;
  REFERENCE_TIME position = 0;
  for (const auto& got : first) {
    const LONGLONG count = LONGLONG(got.samples.size() / 4);
    EXPECT_EQ(got.mediaStart, position);
    EXPECT_EQ(got.mediaEnd, position + count);
    // Times are in units of 100 ns: at 48 kHz, 48 samples last 10000 units (1 ms), and 1200000 is
    // the 120 ms offset.
    EXPECT_EQ(got.start, position * 10000 / 48 + 1200000);
    // Start and length are rounded down separately. With position 2 and count 1 that is 416 + 208
    // = 624, where dividing 3 samples at once would give 625.
    EXPECT_EQ(got.end, position * 10000 / 48 + count * 10000 / 48 + 1200000);
    // The step tests i after its increment, so n moves on once the fourth channel is checked: i
    // going from 3 to 4 takes n from 0 to 1.
    for (size_t i = 0; i < got.samples.size(); ++i, n += (i % 4 == 0))
      ASSERT_EQ(got.samples[i], int16_t((n * 16 + i % 4) & 0x7FFF)) << "sample " << n;
    position += count;
  }
  // Guards the access to the first element below.
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].start, 1200000) << "after a pause, times start at 120 ms again";
  EXPECT_EQ(second[0].mediaStart, 0);
}

TEST_F(AudioSource, ADurationLimitDeliversExactlyThatManySamples) {
  Make(13);
  bench.SetAutoStep(true);
  Graph();
  ASSERT_EQ(source->SetDurationLimit(3000), S_OK);
  ULONGLONG limit = 0;
  ASSERT_EQ(source->GetDurationLimit(&limit), S_OK);
  EXPECT_EQ(limit, 3000u);
  ASSERT_EQ(Control(&IMediaControl::Run), S_OK);
  // Besides the answer, this matters for the count below: had the refused 10 replaced the limit,
  // 3000 samples would not come.
  EXPECT_EQ(source->SetDurationLimit(10), S_FALSE) << "only while stopped";
  size_t delivered = 0;
  // Take hands over what has come and later calls return only newer samples, so the sum is kept
  // outside the lambda. Eventually evaluates the condition once more after it holds, which the
  // running sum allows.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& got : collector.Take()) delivered += got.samples.size() / 2;
    return delivered >= 3000;
  }));
  // The wait above ends at 3000 or more; this pause gives surplus samples time to arrive, and the
  // next line adds them before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (const auto& got : collector.Take()) delivered += got.samples.size() / 2;
  EXPECT_EQ(delivered, 3000u);
  ASSERT_EQ(Control(&IMediaControl::Stop), S_OK);
  ASSERT_EQ(source->GetDurationLimit(&limit), S_OK);
  EXPECT_EQ(limit, 0u) << "the limit ends with the stream";
}

}  // namespace
