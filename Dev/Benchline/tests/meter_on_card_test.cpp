// The level meter in play-out on an in-memory card: the preview converter
// hands it the sound of each frame the playback engine shows, at the width
// the engine gives it (16-bit samples, or 32-bit words for sound of 24 and
// 32 bits).
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>

#include "AudioWorker.h"
#include "CardAccess.h"
#include "DeckController.h"
#include "PreviewConverter.h"
#include "Settings.h"
#include "TarnPlayback.h"

namespace {

struct SoundWidth {
  const char* name;
  DWORD sampleBytes;  // as the engine's record says
  int64_t loud, soft;  // the two channels' samples, at half and a tenth of full scale
};

// Fills a record's sound: channel 0 loud, channel 1 soft, alternating in sign.
void FillSound(av_play_buffer* record, const SoundWidth& w, uint32_t frames) {
  BYTE* out = record->pAudioBuffer;
  for (uint32_t f = 0; f < frames; ++f) {
    const int64_t sign = f % 2 == 0 ? 1 : -1;
    for (const int64_t value : {sign * w.loud, sign * w.soft}) {
      const uint64_t bits = uint64_t(value);
      for (DWORD b = 0; b < w.sampleBytes; ++b) *out++ = BYTE(bits >> (8 * b));
    }
  }
  record->audioSamples = frames;
  record->audioChannelMask = 0x3;
  record->audioSampleBytes = w.sampleBytes;
}

TEST(LevelMeterOnPlayback, ReadsTheSoundAtTheWidthTheEngineGives) {
  const SoundWidth widths[] = {
      {"16-bit samples", 2, 16384, 3277},
      {"24-bit sound in 32-bit words", 4, int64_t(4194304) << 8, int64_t(838861) << 8},
      {"32-bit sound", 4, 1073741824, 214748365},
  };
  Settings& s = Settings::instance();
  s.DeviceId = 1;
  s.VideoMode = VID_FMT_576I_5000;
  s.MemoryFormat = MEM_FMT_V210;
  VTRController deck;  // play-out needs a deck controller, not a deck
  setAppDeckController(&deck);
  for (const SoundWidth& w : widths) {
    SCOPED_TRACE(w.name);
    tarn::VirtualCardBench bench;
    bench.AddCard();
    std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed = bench.Install();
    bench.SetAutoStep(true);
    AudioWorker meter;  // no thread: the test runs its cycles
    meter.setRateForTest(1000, 25);
    {
      CardAp2DX access;
      access.start(VID_FMT_576I_5000, MEM_FMT_V210);
      access.startEngine(CardAp2DX::MODE_PLAYBACK);
      // The converter's thread, started again with this meter (which keeps
      // no thread of its own).
      access.converter()->ActiveWorker::stop(true);
      access.converter()->meter = &meter;
      access.converter()->ActiveWorker::start();
      // Frames until the converter has put one frame's sound into the meter.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (meter.writePosition() < 1920 && std::chrono::steady_clock::now() < until) {
        av_play_buffer* record = nullptr;
        if (TarnPlaybackGetFreeAVBuffer(access.playbackHandle(), &record)) {
          record->videoBytes = 0;
          FillSound(record, w, 1920);
          ASSERT_TRUE(TarnPlaybackPutPlayAVBuffer(access.playbackHandle(), record));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      access.stopEngine();
      access.converter()->meter = nullptr;
    }
    ASSERT_GE(meter.writePosition(), 1920u);
    meter.workCycle();
    EXPECT_EQ(meter.levels()[0], 74u);
    EXPECT_EQ(meter.levels()[1], 10u);
  }
  setAppDeckController(nullptr);
}

}  // namespace
