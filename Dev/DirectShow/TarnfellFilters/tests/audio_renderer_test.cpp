// The analog/AES audio renderer on an in-memory card: the types it takes
// and what a refused or probed type leaves alone, the cutting of samples
// into chunks, the render thread's rounds against a clock the test sets
// (late, early, the restart after a pause), the card it plays on, and its
// control interfaces.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>

#include <memory>
#include <vector>

#include "AudioRenderer.h"
#include "LibraryState.h"
#include "audio_test_support.h"

namespace {

using audio_test::PcmType;

// Exposes the filter state for driving rounds without a graph.
class TestRenderer : public CTFAudioRenderer {
 public:
  TestRenderer(HRESULT* phr, int card = 1)
      : CTFAudioRenderer(TEXT("Tarnfell Render Audio C1ChA"), nullptr, phr, card, 1, CLSID_TFAudioRenderer) {}
  // Sets the state field directly, with no thread started and no call to the card. Tests that use
  // it put the state back to stopped before the renderer is released.
  void forceState(FILTER_STATE state) { m_State = state; }
};

class AudioRenderer : public ::testing::Test {
 protected:
  void SetUp() override { g_tfLibrary.factory = &LoomsetFactory4; }
  // The renderer goes first, while its card and the device factory still exist. The pointer is
  // checked because a test can fail before Make has run.
  void TearDown() override {
    if (renderer) renderer->NonDelegatingRelease();
    renderer = nullptr;
    installed.reset();
    g_tfLibrary.factory = nullptr;
  }
  // A bench of the given card types and a renderer on card 1.
  void Make(std::vector<unsigned> types, HRESULT expect = S_OK) {
    for (unsigned type : types) bench.AddCard(type);
    installed = bench.Install();
    HRESULT hr = E_UNEXPECTED;
    renderer = new TestRenderer(&hr);
    renderer->NonDelegatingAddRef();
    ASSERT_EQ(hr, expect);
  }
  // Reads the property on the card itself, so a test sees what reached the card and not what the
  // renderer believes it wrote.
  uint64_t ControlBits() { return bench.Card(1).Property(EMBEDEDDED_AUDIO_OUTPUT, 0); }

  tarn::VirtualCardBench bench;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
  TestRenderer* renderer = nullptr;
};

TEST_F(AudioRenderer, TakesOnly48kHzPcmWithAUsableWaveFormat) {
  Make({13});
  // The fourth argument is the size of the format block: 18 bytes is a full WAVEFORMATEX, 40 the
  // extensible form, and 16 lacks the trailing size field and is refused. Sixteen channels is the
  // upper limit. A refusal is S_FALSE, not an error code.
  const struct {
    const char* what;
    CMediaType type;
    HRESULT answer;
  } cases[] = {
      {"stereo 16-bit", PcmType(2, 48000, 16), S_OK},
      {"8 channels 24-bit", PcmType(8, 48000, 24), S_OK},
      {"16 channels 32-bit extensible", PcmType(16, 48000, 32, 40), S_OK},
      {"44.1 kHz", PcmType(2, 44100, 16), S_FALSE},
      {"20-bit", PcmType(2, 48000, 20), S_FALSE},
      {"17 channels", PcmType(17, 48000, 16), S_FALSE},
      {"no channel", PcmType(0, 48000, 16), S_FALSE},
      {"no format block", PcmType(2, 48000, 16, 0), S_FALSE},
      {"16-byte wave format", PcmType(2, 48000, 16, 16), S_FALSE},
      {"not PCM", PcmType(2, 48000, 16, 18, MEDIASUBTYPE_IEEE_FLOAT), S_FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(renderer->CheckMediaType(&c.type), c.answer) << c.what;
}

TEST_F(AudioRenderer, TheConnectionSetsMaskAndTheCardsEmbeddedOutputControl) {
  // The mask skips bits 8 and 9: 10 channels give 0xFF plus 0xC00, which is 0xCFF. The control
  // sets one bit from 0x04 upward for each group of four channels begun, so 5 channels give 0x0C
  // and 10 give 0x1C. A bit already set is kept, as 0x02 becomes 0x06, and type 25 adds 0x40.
  const struct {
    unsigned cardType;
    uint32_t before;
    int channels;
    uint32_t mask, control;
  } cases[] = {
      {13, 0, 2, 0x3, 0x04}, {13, 0, 10, 0xCFF, 0x1C},   {13, 0x02, 2, 0x3, 0x06},
      {25, 0, 2, 0x3, 0x44}, {13, 0, 16, 0x3FCFF, 0x3C}, {13, 0, 5, 0x1F, 0x0C},
  };
  for (const auto& c : cases) {
    // Both calculations are static, so the table needs no renderer. The part after the loop checks
    // that SetMediaType carries the same values to the card.
    EXPECT_EQ(CTFAudioRenderer::embeddedOutputControl(c.channels, c.before, int(c.cardType)), c.control)
        << c.channels << " channels on type " << c.cardType;
    TFPcmFormat form;
    const CMediaType mt = PcmType(c.channels, 48000, 16);
    ASSERT_TRUE(CTFAudioRenderer::acceptedForm(&mt, 16, &form));
    EXPECT_EQ(form.mask, c.mask);
  }
  Make({25});
  const CMediaType stereo = PcmType(2, 48000, 24);
  ASSERT_EQ(renderer->SetMediaType(&stereo), S_OK);
  EXPECT_EQ(ControlBits(), 0x44u);
  EXPECT_EQ(renderer->format().mask, 0x3u);
  // The sample flags follow the sample size: 0x80 for 24-bit here, and 8 for 16-bit in the next
  // test.
  EXPECT_EQ(renderer->format().sampleFlags, 0x80u);
}

// A type probed while connected (QueryAccept) or refused leaves the stream's
// channels, mask and sample size and the card's control as they were.
TEST_F(AudioRenderer, AProbedOrRefusedTypeChangesNothing) {
  Make({13});
  const CMediaType stereo = PcmType(2, 48000, 16);
  ASSERT_EQ(renderer->SetMediaType(&stereo), S_OK);
  ASSERT_EQ(ControlBits(), 0x04u);
  // GetPin adds no reference, so the pin is not released here.
  IPin* pin = renderer->GetPin(0);
  // The first type is one the renderer could take, so it would show up as 10 channels and mask
  // 0xCFF if a mere query were applied. The others are refused for their channel count, rate or
  // format size.
  const CMediaType probes[] = {PcmType(10, 48000, 32), PcmType(17, 48000, 16), PcmType(0, 48000, 16),
                               PcmType(6, 44100, 16), PcmType(4, 48000, 16, 16)};
  for (const CMediaType& probe : probes) {
    pin->QueryAccept(&probe);
    EXPECT_EQ(renderer->format().channels, 2);
    EXPECT_EQ(renderer->format().mask, 0x3u);
    EXPECT_EQ(renderer->format().sampleFlags, 8u);
    EXPECT_EQ(ControlBits(), 0x04u);
  }
  // The type with 17 channels. Here the refusal has to be an error code, because S_FALSE would
  // count as success to a caller that tests with SUCCEEDED.
  EXPECT_EQ(renderer->SetMediaType(&probes[1]), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_EQ(renderer->format().channels, 2);
}

TEST_F(AudioRenderer, SamplesBecomeChunksOfAtMost960FramesWithConsecutiveTimes) {
  Make({13});
  const CMediaType stereo = PcmType(2, 48000, 16);
  ASSERT_EQ(renderer->SetMediaType(&stereo), S_OK);
  std::vector<int16_t> pcm(2000 * 2);
  // The 4000 values are all different and stay within 16 bits, from -5000 to 6997, so a chunk
  // copied from the wrong offset fails the comparison.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 3 - 5000);
  audio_test::Samples samples(long(pcm.size() * 2));
  IMediaSample* sample = samples.Make(pcm.data(), long(pcm.size() * 2), 1000, 420000);
  ASSERT_EQ(renderer->DoRenderSample(sample), S_OK);
  sample->Release();
  // Taking the chunks empties the queue and passes their ownership to the caller, which is why the
  // loop below deletes them.
  auto chunks = renderer->takeQueuedChunks();
  ASSERT_EQ(chunks.size(), 3u);
  const uint32_t frames[] = {960, 960, 80};
  // 80 ms later; 208.333 units a frame, halves up.
  const REFERENCE_TIME starts[] = {801000, 1001000, 1201000};
  // A full chunk of 960 frames lasts 200000 units. The last 80 frames last 16666.7, rounded to
  // 16667, which gives 1217667. The ends follow from the frame counts: the sample's own end,
  // shifted by 80 ms, would be 1220000.
  const REFERENCE_TIME ends[] = {1001000, 1201000, 1217667};
  size_t offset = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]->frames, frames[i]);
    EXPECT_EQ(chunks[i]->start, starts[i]);
    EXPECT_EQ(chunks[i]->end, ends[i]);
    EXPECT_EQ(std::memcmp(chunks[i]->buffer, pcm.data() + offset, frames[i] * 4), 0) << "chunk " << i;
    // The offset counts 16-bit values, two per frame, while the comparison above counts bytes,
    // four per frame. A full chunk is 1920 values or 3840 bytes.
    offset += frames[i] * 2;
    delete chunks[i];
  }
}

TEST_F(AudioRenderer, TwentyFourBitSamplesGoInTheUpperThreeBytesOfEachSlot) {
  Make({13});
  const CMediaType type = PcmType(2, 48000, 24);
  ASSERT_EQ(renderer->SetMediaType(&type), S_OK);
  // Twelve bytes are two stereo frames of three bytes a sample.
  const BYTE pcm[] = {0x11, 0x22, 0x33, 0xA1, 0xB2, 0xC3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  audio_test::Samples samples(64);
  IMediaSample* sample = samples.Make(pcm, sizeof pcm, 0, 100);
  ASSERT_EQ(renderer->DoRenderSample(sample), S_OK);
  sample->Release();
  auto chunks = renderer->takeQueuedChunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0]->frames, 2u);
  // The low byte of each four-byte slot is zero. The little-endian sample 0x332211 becomes
  // 0x33221100, which is a shift by eight bits.
  const BYTE slots[] = {0, 0x11, 0x22, 0x33, 0, 0xA1, 0xB2, 0xC3, 0, 0x01, 0x02, 0x03, 0, 0x04, 0x05, 0x06};
  EXPECT_EQ(std::memcmp(chunks[0]->buffer, slots, sizeof slots), 0);
  delete chunks[0];
}

class AudioRendererRounds : public AudioRenderer {
 protected:
  // Does the preparation for rendering without starting the thread, so that a round happens only
  // when a test calls renderRound. The calls are cleared last to keep the setup out of the counts.
  void SetUp() override {
    AudioRenderer::SetUp();
    Make({13});
    const CMediaType stereo = PcmType(2, 48000, 16);
    ASSERT_EQ(renderer->SetMediaType(&stereo), S_OK);
    renderer->SetSyncSource(&clock);
    ASSERT_EQ(renderer->device->InitAudioPlaybackMode(), 0);
    renderer->prepareRendering();
    clock.now = kNow;
    bench.ClearCalls();
  }
  // The clock is a member of this fixture, so the renderer drops it before anything is destroyed.
  // Rendering has to end before the base class releases the renderer.
  void TearDown() override {
    renderer->SetSyncSource(nullptr);
    renderer->endRendering();
    AudioRenderer::TearDown();
  }
  // A chunk of `frames` frames starting at `start` (stream time).
  void Queue(REFERENCE_TIME start, int frames = 960) {
    std::vector<int16_t> pcm(size_t(frames) * 2, 7);
    IMediaSample* sample = samples.Make(pcm.data(), long(pcm.size() * 2), start - CTFAudioRenderer::kShift,
                                        start - CTFAudioRenderer::kShift + 1);
    ASSERT_EQ(renderer->DoRenderSample(sample), S_OK);
    sample->Release();
  }
  // Ten seconds in units of 100 ns, which leaves room for chunks a full second in the past without
  // negative times.
  static constexpr REFERENCE_TIME kNow = 100'000'000;
  audio_test::SetClock clock;
  audio_test::Samples samples{960 * 4 * 2};
};

TEST_F(AudioRendererRounds, LateChunksAreDroppedAndEarlyOnesHeldBack) {
  using R = CTFAudioRenderer::Round;
  // Both limits are inclusive: a chunk exactly kLate behind the clock is dropped and one exactly
  // kEarly ahead is held. One unit inside either limit it is written.
  const struct {
    REFERENCE_TIME offset;
    R round;
  } cases[] = {
      {-CTFAudioRenderer::kLate, R::Dropped},   {-CTFAudioRenderer::kLate + 1, R::Wrote}, {0, R::Wrote},
      {CTFAudioRenderer::kEarly - 1, R::Wrote}, {CTFAudioRenderer::kEarly, R::Early},
  };
  for (const auto& c : cases) {
    Queue(kNow + c.offset);
    tarn::debug::Capture capture;
    bench.ClearCalls();
    EXPECT_EQ(renderer->renderRound(), c.round) << "offset " << c.offset;
    EXPECT_EQ(bench.Calls("WriteAudioSample").size(), c.round == R::Wrote ? 1u : 0u) << "offset " << c.offset;
    if (c.round == R::Dropped) {
      ASSERT_EQ(capture.Writes().size(), 1u);
      EXPECT_NE(capture.Writes()[0].find("SAMPLES TOO LATE, dropping a frame"), std::string::npos);
      EXPECT_NE(capture.Writes()[0].find("IDx22101100"), std::string::npos);
    }
    if (c.round == R::Early) {
      // An early chunk stays in the queue. It is taken out and deleted here so that the next round
      // starts empty, which the Idle check after the loop relies on.
      EXPECT_EQ(renderer->queuedChunks(), 1u) << "held for a later round";
      for (AudioChunk* chunk : renderer->takeQueuedChunks()) delete chunk;
    } else {
      EXPECT_EQ(renderer->queuedChunks(), 0u);
    }
  }
  EXPECT_EQ(renderer->renderRound(), R::Idle);
}

// The output starts at the first round after Run, even when the prefill's
// start has already passed.
TEST_F(AudioRendererRounds, TheOutputStartsAtTheFirstRoundOnceRunning) {
  Queue(kNow - 10'000'000);  // long past: dropped, yet the output starts
  EXPECT_EQ(renderer->renderRound(), CTFAudioRenderer::Round::Dropped);
  EXPECT_FALSE(renderer->outputStarted()) << "paused: not yet";
  renderer->forceState(State_Running);
  // The dropped chunk has left the queue empty, so the round is idle and yet starts the output.
  // Starting depends on the running state and not on having something to write.
  EXPECT_EQ(renderer->renderRound(), CTFAudioRenderer::Round::Idle);
  EXPECT_TRUE(renderer->outputStarted());
  auto starts = bench.Calls("StartAudioPlayback");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].args[0], 1);
  renderer->forceState(State_Stopped);
}

TEST_F(AudioRendererRounds, AfterAPauseTheOutputRestartsWith3840FramesInOneWrite) {
  renderer->armResync();
  // Five chunks are one more than the restart takes, so the last shows that the rest stays queued.
  // Their starts are 10 ms apart.
  for (int i = 0; i < 5; ++i) Queue(kNow + i * 100000);
  bench.ClearCalls();
  EXPECT_EQ(renderer->renderRound(), CTFAudioRenderer::Round::Restarted);
  const auto calls = bench.Calls();
  std::vector<std::string> order;
  // Other calls to the card are left out, so only the order of these three matters: the old output
  // is stopped, the data is written, and then the output starts with data already waiting.
  for (const auto& call : calls)
    if (call.op == "StopAudioPlayback" || call.op == "WriteAudioSample" || call.op == "StartAudioPlayback")
      order.push_back(call.op);
  EXPECT_EQ(order, (std::vector<std::string>{"StopAudioPlayback", "WriteAudioSample", "StartAudioPlayback"}));
  const auto writes = bench.Calls("WriteAudioSample");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].args[1], 3840) << "four chunks of 960 in one write";
  EXPECT_EQ(renderer->queuedChunks(), 1u);
  // Disarmed: the next chunk goes alone.
  EXPECT_EQ(renderer->renderRound(), CTFAudioRenderer::Round::Wrote);
}

TEST_F(AudioRenderer, SetDeviceToAMissingCardKeepsTheOldCard) {
  Make({13});
  bench.ClearCalls();
  EXPECT_EQ(renderer->SetDevice(1), S_OK) << "the current card";
  EXPECT_TRUE(bench.Calls("device_detach").empty());
  // The switch fails, and the renderer must be left attached to card 1. GetDevice alone would not
  // prove that, so the test goes on to play through the device.
  EXPECT_EQ(renderer->SetDevice(2), VFW_E_NO_AUDIO_HARDWARE);
  int card = 0, count = 0;
  ASSERT_EQ(renderer->GetDevice(&card, &count), S_OK);
  EXPECT_EQ(card, 1);
  EXPECT_EQ(count, 1);
  // Attached again and its output channel selected: the device still plays.
  ASSERT_EQ(renderer->device->InitAudioPlaybackMode(), 0);
  int16_t pcm[4] = {1, 2, 3, 4};
  // Two stereo 16-bit frames are 8 bytes, and the answer is the number of frames written.
  EXPECT_EQ(renderer->device->WriteAudioSample(0x3, pcm, 2, 8, 0), 2);
  renderer->device->EndAudioPlaybackMode();

  // Card 2 is still missing, yet the answer is now the wrong state, so the state is judged before
  // the card.
  renderer->forceState(State_Paused);
  EXPECT_EQ(renderer->SetDevice(2), VFW_E_WRONG_STATE);
  renderer->forceState(State_Stopped);
}

TEST_F(AudioRenderer, ControlInterfacesAnswerMisuseWithTheirCodes) {
  Make({13});
  EXPECT_EQ(renderer->SetWaitStartSampleTime(TRUE), S_OK);
  BOOL on = FALSE;
  EXPECT_EQ(renderer->GetWaitStartSampleTime(&on), S_OK);
  EXPECT_TRUE(on);
  // The setter is refused while the filter runs. The state is put back before the null pointer
  // checks that follow.
  renderer->forceState(State_Running);
  EXPECT_EQ(renderer->SetWaitStartSampleTime(FALSE), VFW_E_WRONG_STATE);
  renderer->forceState(State_Stopped);
  EXPECT_EQ(renderer->GetWaitStartSampleTime(nullptr), E_POINTER);
  EXPECT_EQ(renderer->GetUseAVSync(nullptr), E_POINTER);
  EXPECT_EQ(renderer->GetDevice(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(renderer->GetAutoSetting(nullptr), E_POINTER);
  EXPECT_EQ(renderer->GetPages(nullptr), E_POINTER);
  int card = 0;
  EXPECT_EQ(renderer->GetDevice(&card, nullptr), S_OK) << "the count is optional";
  CAUUID pages{};
  ASSERT_EQ(renderer->GetPages(&pages), S_OK);
  // Stops the test on a wrong count, because the array is indexed next. The caller owns the array
  // and frees it with CoTaskMemFree.
  ASSERT_EQ(pages.cElems, 2u);
  EXPECT_EQ(pages.pElems[0], TARN_GUID("550787be-28ee-4309-b870-83de3a6bcc30"));
  EXPECT_EQ(pages.pElems[1], TARN_GUID("e2b77ce3-3897-45b7-bde5-b148a820bcbd"));
  CoTaskMemFree(pages.pElems);
}

TEST_F(AudioRenderer, ConstructionFailsWithoutTheCardOrOnACardWithoutOutputs) {
  Make({13});
  HRESULT hr = S_OK;
  // A constructor can report failure only through hr, so the object exists all the same and must
  // be referenced and released to be deleted.
  auto* second = new TestRenderer(&hr, 2);
  second->NonDelegatingAddRef();
  EXPECT_EQ(hr, VFW_E_NO_AUDIO_HARDWARE) << "no card 2";
  second->NonDelegatingRelease();
  auto* invalid = new TestRenderer(&hr, 4);
  invalid->NonDelegatingAddRef();
  // hr still held the error from card 2, so S_FALSE was written by this constructor. A check with
  // SUCCEEDED alone would miss it.
  EXPECT_EQ(hr, S_FALSE);
  invalid->NonDelegatingRelease();
}

// Paused from stopped the card goes into its output mode and the render
// thread starts; stopped, the thread ends the card's output and its mode.
TEST_F(AudioRenderer, PauseStartsTheOutputModeAndStopEndsIt) {
  Make({13});
  const CMediaType stereo = PcmType(2, 48000, 16);
  ASSERT_EQ(renderer->SetMediaType(&stereo), S_OK);
  // Repeated to show that a stop leaves the renderer able to pause again. The calls are cleared at
  // the top, so the counts are per round.
  for (int round = 0; round < 3; ++round) {
    bench.ClearCalls();
    ASSERT_EQ(renderer->Pause(), S_OK);
    EXPECT_EQ(bench.Calls("InitAudioPlaybackMode").size(), 1u);
    ASSERT_EQ(renderer->Stop(), S_OK);
    // The counts are read as soon as Stop returns, so the thread must have finished its work by
    // then. The output is stopped on the card even though the filter was paused and never ran.
    EXPECT_EQ(bench.Calls("StopAudioPlayback").size(), 1u);
    EXPECT_EQ(bench.Calls("EndAudioPlaybackMode").size(), 1u);
  }
}

}  // namespace
