// The worker thread's start and stop, and the level meter: its ring, its
// readings, its channel masks and its 48 kHz pace.
#include "AudioWorker.h"

#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_test_support.h"

namespace {

class CountingWorker : public ActiveWorker {
 public:
  CountingWorker() : wake(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~CountingWorker() override {
    if (hasThread()) {
      SetEvent(wake);
      stop(false);
    }
    CloseHandle(wake);
  }
  bool isIdle() override {
    ++idleAsks;
    return idle.load();
  }
  // A cycle waits (without a time limit, so it is no sleeper of the clock)
  // until the test wakes it.
  void workCycle() override {
    WaitForSingleObject(wake, INFINITE);
    ++cycles;
  }
  HANDLE wake;
  std::atomic<bool> idle{true};
  std::atomic<int> idleAsks{0};
  std::atomic<int> cycles{0};
};

TEST(ActiveWorker, StopWithoutThreadReturnsAtOnce) {
  CountingWorker worker;
  worker.stop(true);
  worker.stop(false);
  EXPECT_EQ(worker.idleAsks.load(), 0);
  EXPECT_TRUE(worker.finished());
}

// Spins in real time (bounded) until the condition holds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return condition();
}

TEST(ActiveWorker, IdleWaitPollsEveryTenMillisecondsOnTheLayerClock) {
  tarn::clock::UseVirtual();
  {
    CountingWorker worker;
    worker.idle = false;
    worker.start();
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      worker.stop(true);
      stopped = true;
    });
    // One poll, then one more for every 10 ms of the layer's clock; the stop
    // flag stays clear meanwhile.
    for (int polls = 1; polls <= 4; ++polls) {
      ASSERT_TRUE(eventually([&] { return worker.idleAsks.load() == polls; }));
      ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
      tarn::clock::Advance(9'000'000);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(worker.idleAsks.load(), polls);
      tarn::clock::Advance(1'000'000);
    }
    EXPECT_FALSE(worker.stopRequested());
    EXPECT_TRUE(eventually([&] { return worker.idleAsks.load() == 5; }));
    worker.idle = true;
    EXPECT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(10'000'000);
    EXPECT_TRUE(eventually([&] { return worker.stopRequested(); }));
    SetEvent(worker.wake);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(worker.finished());
    EXPECT_FALSE(worker.hasThread());
  }
  tarn::clock::UseReal();
}

// A worker at time-critical priority whose device is gone: every cycle's
// wait fails at once. It must give the processor back rather than spin.
class DevicelessWorker : public ActiveWorker {
 public:
  ~DevicelessWorker() override { stop(false); }
  void onThreadStart() override { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }
  void workCycle() override {
    if (WaitForSingleObject(nullptr, 40) == WAIT_FAILED) ++failedWaits;
    ++cycles;
  }
  std::atomic<int> failedWaits{0};
  std::atomic<int> cycles{0};
};

TEST(ActiveWorker, ACycleThatNeverWaitsDoesNotSpin) {
  DevicelessWorker worker;
  const auto began = std::chrono::steady_clock::now();
  worker.start();
  while (worker.cycles.load() < 356) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto took = std::chrono::steady_clock::now() - began;
  worker.stop(false);
  EXPECT_EQ(worker.failedWaits.load(), worker.cycles.load());
  // Spinning, 356 cycles take microseconds; with a pause of at least 1 ms
  // after each cycle beyond the first 256 they cannot take less than 100 ms.
  EXPECT_GE(took, std::chrono::milliseconds(100));
  EXPECT_TRUE(worker.finished());
}

struct MeterCase {
  UINT32 peak;
  int bytes;
  unsigned reading;
};

TEST(AudioWorker, MeterReadingsByPeakAndSampleSize) {
  const MeterCase cases[] = {
      {16384, 2, 74},      {3277, 2, 10}, {2000, 2, 0},      {32767, 2, 100},  {32768, 2, 100},
      {0, 2, 0},           {32, 2, 0},    {8388608, 3, 100}, {4194304, 3, 74}, {2147483648u, 4, 100},
      {1073741824, 4, 74},
  };
  for (const MeterCase& c : cases)
    EXPECT_EQ(AudioWorker::meterReading(c.peak, c.bytes), c.reading) << c.peak << " at " << c.bytes;
}

TEST(AudioWorker, ChannelMaskBuildsTheActiveList) {
  AudioWorker meter;
  EXPECT_EQ(meter.activeCount(), 8);
  meter.setChannelMask(0x05);
  EXPECT_EQ(meter.activeCount(), 2);
  const int expected[8] = {0, 2, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(meter.activeChannel(i), expected[i]) << i;
  // Sixteen channels interleaved: the stride counts all of them, the meters
  // show the first eight.
  meter.setChannelMask(0xFFFF);
  EXPECT_EQ(meter.activeCount(), 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(meter.activeChannel(i), i);
}

// Sample frames of `channels` 16-bit samples; channel c of every frame holds
// value(c).
std::vector<int16_t> frames(int count, int channels, int16_t (*value)(int)) {
  std::vector<int16_t> out;
  for (int f = 0; f < count; ++f)
    for (int c = 0; c < channels; ++c) out.push_back(value(c));
  return out;
}

TEST(AudioWorker, SixteenChannelFramesAreReadAtTheirRealStride) {
  engine_test::ScopedServices ui;
  AudioWorker meter;
  meter.setRateForTest(1000, 25);
  meter.setChannelMask(0xFF03);  // channels 0, 1 and 8 to 15: ten a frame
  // Channel positions 0 and 1 carry loud samples, the rest silence; a stride
  // of 8 would read silence into the meters of channels 0 and 1.
  auto samples = frames(1920, 10, [](int c) -> int16_t { return c < 2 ? -16384 : 0; });
  meter.putSamples(samples.data(), 1920);
  meter.workCycle();
  ASSERT_EQ(ui.services.levels.size(), 8u);
  EXPECT_EQ(ui.services.levels[0], 74u);
  EXPECT_EQ(ui.services.levels[1], 74u);
  for (int c = 2; c < 8; ++c) EXPECT_EQ(ui.services.levels[size_t(c)], 0u) << c;
  EXPECT_EQ(meter.readPosition(), 1920u);
}

TEST(AudioWorker, CycleReadsAcrossTheEndOfTheRing) {
  AudioWorker meter;
  meter.setRateForTest(1000, 25);
  meter.setChannelMask(0x01);
  const UINT32 cap = AudioWorker::kCapacity;
  meter.setPositionsForTest(cap - 2, cap - 2);
  // Four frames: two before the end of the ring, two from its start.
  const int16_t four[4] = {100, 200, 16384, 300};
  meter.putSamples(four, 4);
  EXPECT_EQ(meter.writePosition(), 2u);
  meter.workCycle();
  EXPECT_EQ(meter.readPosition(), 2u);
  EXPECT_EQ(meter.consumed(), 4u);
  EXPECT_EQ(meter.levels()[0], 74u);  // the peak came from frame 0 of the ring
}

TEST(AudioWorker, PutSamplesDropsWhatExceedsTheCapacity) {
  AudioWorker meter;
  meter.setChannelMask(0x01);
  const UINT32 cap = AudioWorker::kCapacity;
  std::vector<int16_t> many(2 * cap + 7, 1);
  many[cap - 100] = 2;  // the first frame of the second piece
  meter.setPositionsForTest(0, 100);
  // cap - 100 frames to the end, then 600 from index 0.
  meter.putSamples(many.data(), cap + 500);
  EXPECT_EQ(meter.writePosition(), 600u);
  // cap - 100 frames, then a whole ring from index 0: 107 are dropped.
  meter.setPositionsForTest(0, 100);
  meter.putSamples(many.data(), 2 * cap + 7);
  EXPECT_EQ(meter.writePosition(), 0u);
}

TEST(AudioWorker, MeterTakesSamplesAtTheFortyEightKilohertzPace) {
  AudioWorker meter;
  meter.setRateForTest(1001, 30);  // 1601.6 sample frames a frame
  meter.setChannelMask(0x03);
  std::vector<int16_t> burst(2 * 10000, 1000);
  meter.putSamples(burst.data(), 10000);
  const UINT32 expected[] = {1602, 3203, 4805, 6406, 8008};
  for (UINT32 total : expected) {
    meter.workCycle();
    EXPECT_EQ(meter.consumed(), total);
  }
  EXPECT_EQ(meter.readPosition(), 8008u);
}

TEST(AudioWorker, IdleCycleSleepsFiftyMillisecondsAndCounts) {
  tarn::clock::UseVirtual();
  {
    AudioWorker meter;
    const int64_t before = tarn::clock::Now();
    std::thread cycle([&] { meter.workCycle(); });
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(50'000'000);
    cycle.join();
    EXPECT_EQ(tarn::clock::Now() - before, 50'000'000);
    EXPECT_EQ(meter.cycleCount(), 1u);
    EXPECT_EQ(meter.consumed(), 0u);
  }
  tarn::clock::UseReal();
}

TEST(AudioWorker, SameMaskKeepsTheLevelsAndStopClearsThem) {
  engine_test::ScopedServices ui;
  AudioWorker meter;
  meter.setRateForTest(1000, 25);
  auto samples = frames(1920, 8, [](int) -> int16_t { return 32767; });
  meter.putSamples(samples.data(), 1920);
  meter.workCycle();
  EXPECT_EQ(meter.levels()[3], 100u);
  meter.setChannelMask(0xFF);
  EXPECT_EQ(meter.levels()[3], 100u);
  meter.stop(true);
  EXPECT_EQ(ui.services.levels[3], 0u);
  EXPECT_EQ(meter.readPosition(), 0u);
  EXPECT_EQ(meter.writePosition(), 0u);
}

}  // namespace
