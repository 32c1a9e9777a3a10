// The card framework: exact field timing, the scheduler on the layer's
// clock, video clocks, the PCI function's configuration space and its shared
// line, and bounded card memory.
#include <gtest/gtest.h>
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "card/CardMemory.h"
#include "card/EventScheduler.h"
#include "card/PciFunction.h"
#include "card/Scenario.h"
#include "card/VideoClock.h"
#include "card/VideoModes.h"

namespace {

using namespace tarnhw;

// An input's timecode moves on a frame at a time: seconds, minutes and
// hours carry, hours wrap at 24, and drop-frame counting skips the first
// labels of each minute but every tenth.
TEST(InputTimecode, NextFrameCarriesWrapsAndDropsLabels) {
  const struct {
    uint32_t from;
    int rate;
    bool drop;
    uint32_t next;
  } cases[] = {
      {0x01000024, 25, false, 0x01000100}, {0x23595924, 25, false, 0x00000000},
      {0x00005929, 30, false, 0x00010000}, {0x00005929, 30, true, 0x00010002},
      {0x00095929, 30, true, 0x00100000}, {0x00105929, 30, true, 0x00110002},
      {0x00010002, 30, true, 0x00010003}, {0x00005924, 25, true, 0x00010000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tarnhw::NextTimecode(c.from, c.rate, c.drop), c.next) << std::hex << c.from << " at " << c.rate;
}

TEST(VideoModes, FieldEventsFollowTheExactRationalRateWithoutDrift) {
  struct Case {
    const char* name;
    int mode;
    int64_t firstNs;  // the first event after the start
    uint64_t events;  // events in `span`
    int64_t span;
  };
  const Case cases[] = {
      {"576i50", 0, 20'000'000, 50, 1'000'000'000},
      {"486i59.94", 1, 16'683'333, 60'000, 1'001'000'000'000LL},  // 1001 s: 60000 fields
      {"1080psf23.98", 4, 20'854'166, 48'000, 1'001'000'000'000LL},
      {"1080p23.98", 6, 41'708'333, 24'000, 1'001'000'000'000LL},
      {"720p59.94", 2, 16'683'333, 60'000, 1'001'000'000'000LL},
      {"1080p60", 28, 16'666'666, 60, 1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VideoTiming* t = FindVideoTiming(c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, c.mode);
    EXPECT_EQ(FindVideoTiming(c.mode), t);
    EXPECT_EQ(FieldEventTime(*t, 1), c.firstNs);
    EXPECT_EQ(FieldEventTime(*t, c.events), c.span) << "a whole number of events lands exactly";
  }
  EXPECT_EQ(FindVideoTiming(32), nullptr);
  EXPECT_EQ(FindVideoTiming("1080i61"), nullptr);
  EXPECT_EQ(FindVideoTiming("9"), FindVideoTiming("1080i59.94"));
}

class OnVirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { tarn::clock::UseVirtual(5'000'000'000); }
  void TearDown() override { tarn::clock::UseReal(); }
};

TEST_F(OnVirtualTime, TheSchedulerRunsEventsInTimeOrderWhenTheClockReachesThem) {
  EventScheduler s;
  std::vector<std::pair<int, int64_t>> ran;
  const int64_t t0 = tarn::clock::Now();
  s.At(t0 + 30, [&](int64_t due) { ran.emplace_back(3, due); });
  s.At(t0 + 10, [&](int64_t due) { ran.emplace_back(1, due); });
  s.At(t0 + 10, [&](int64_t due) { ran.emplace_back(2, due); });
  const uint64_t dropped = s.At(t0 + 20, [&](int64_t) { ran.emplace_back(9, 0); });
  s.Cancel(dropped);
  tarn::clock::Advance(9);
  EXPECT_TRUE(ran.empty());
  tarn::clock::Advance(100);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], std::make_pair(1, t0 + 10));
  EXPECT_EQ(ran[1], std::make_pair(2, t0 + 10)) << "same time: in the order scheduled";
  EXPECT_EQ(ran[2], std::make_pair(3, t0 + 30));
  // An action may schedule the next one; it runs when its time comes.
  int chained = 0;
  std::function<void(int64_t)> again = [&](int64_t due) {
    if (++chained < 5) s.At(due + 1000, again);
  };
  s.At(tarn::clock::Now() + 1000, again);
  tarn::clock::Advance(5000);
  EXPECT_EQ(chained, 5);
  s.Shutdown();
  s.At(tarn::clock::Now() + 1, [&](int64_t) { chained = 100; });
  tarn::clock::Advance(10);
  EXPECT_EQ(chained, 5) << "nothing runs after shutdown";
}

// A bench whose events cost more time than their period never catches up:
// its pass runs event after event. A shutdown ends that pass at its next
// event instead of waiting for it (a driver test's bench once held its
// shutdown for ever under ThreadSanitizer). No timing is judged: the
// shutdown returns, and nothing runs after it.
TEST(EventSchedulerShutdown, EndsAPassThatNeverCatchesUp) {
  EventScheduler s;
  std::atomic<int> ran{0};
  std::function<void(int64_t)> slow = [&](int64_t due) {
    ++ran;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // two periods of work
    s.At(due + 1'000'000, slow);
  };
  s.At(tarn::clock::Now(), slow);
  while (ran.load() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.Shutdown();
  const int after = ran.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.load(), after) << "nothing runs after shutdown";
}

TEST_F(OnVirtualTime, AVideoClockStopsAndRestartsAtFieldZero) {
  EventScheduler s;
  std::recursive_mutex lock;
  std::vector<FieldEvent> events;
  VideoClock clock(s, lock, [&](const FieldEvent& e) { events.push_back(e); });
  const int64_t start = tarn::clock::Now();
  {
    std::lock_guard l(lock);
    clock.Start(9, start);
  }
  tarn::clock::Advance(FieldEventTime(*FindVideoTiming(9), 4));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_FALSE(events[0].secondField);
  EXPECT_TRUE(events[1].secondField);
  EXPECT_EQ(events[3].frame, 1u);
  EXPECT_EQ(events[3].dueNs, start + FieldEventTime(*FindVideoTiming(9), 4));
  {
    std::lock_guard l(lock);
    clock.Stop();
  }
  tarn::clock::Advance(1'000'000'000);
  EXPECT_EQ(events.size(), 4u);
  {
    std::lock_guard l(lock);
    clock.Start(11, tarn::clock::Now());  // 1080p25
  }
  tarn::clock::Advance(80'000'000);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].index, 0u);
  EXPECT_TRUE(events[5].progressive);
  EXPECT_FALSE(events[5].secondField);
  {
    std::lock_guard l(lock);
    clock.Start(99, tarn::clock::Now());  // no such mode: stopped
  }
  EXPECT_FALSE(clock.Running());
}

class Pci : public ::testing::Test {
 protected:
  void SetUp() override {
    tarn::kernel::SetCheckHandler([](const std::string& m) { ADD_FAILURE() << m; });
    tarn::kernel::Start({.processors = 1});
  }
  void TearDown() override {
    tarn::kernel::Stop();
    tarn::kernel::SetCheckHandler(nullptr);
  }
};

TEST_F(Pci, ConfigurationSpaceKeepsIdsAndBarsAndTakesTheWritableBytes) {
  PciFunction f({0x10B5, 0x9056, 0x10B5, 0x0210, 0xAA}, 0x51);
  auto card = f.Card();
  uint8_t config[64];
  ASSERT_EQ(card.read_config(0, config, 64), 64u);
  EXPECT_EQ(config[0] | config[1] << 8, 0x10B5);
  EXPECT_EQ(config[2] | config[3] << 8, 0x9056);
  EXPECT_EQ(config[0x2E] | config[0x2F] << 8, 0x0210);
  EXPECT_EQ(config[8], 0xAA);
  const uint8_t junk[4] = {1, 2, 3, 4};
  card.write_config(0, junk, 4);     // ids
  card.write_config(0x10, junk, 4);  // a BAR
  const uint16_t command = 0x0016;
  card.write_config(4, &command, 2);
  uint8_t after[64];
  card.read_config(0, after, 64);
  EXPECT_EQ(memcmp(after, config, 4), 0) << "ids are read-only";
  EXPECT_EQ(memcmp(after + 0x10, config + 0x10, 4), 0) << "BARs are not rewritten";
  EXPECT_EQ(after[4], 0x16);
  EXPECT_EQ(card.read_config(250, after, 10), 0u) << "past the end: nothing";
}

TEST_F(Pci, FunctionsSharingAVectorDriveItWiredOr) {
  PciFunction a({}, 0x60), b({}, 0x60);
  int served = 0;
  struct Ctx {
    PciFunction* a;
    PciFunction* b;
    int* served;
  } ctx{&a, &b, &served};
  PKINTERRUPT in = nullptr;
  // An ISR that quiets one source a call, as two drivers on one line would.
  ASSERT_EQ(IoConnectInterrupt(
                &in,
                [](PKINTERRUPT, PVOID c) -> BOOLEAN {
                  auto* x = static_cast<Ctx*>(c);
                  ++*x->served;
                  if (x->a->InterruptLine()) {
                    x->a->SetInterruptLine(false);
                  } else {
                    x->b->SetInterruptLine(false);
                  }
                  return TRUE;
                },
                &ctx, nullptr, 0x60, 5, 5, LevelSensitive, TRUE, 1, FALSE),
            0);
  a.SetInterruptLine(true);
  b.SetInterruptLine(true);
  tarn::kernel::WaitIdle();
  EXPECT_FALSE(a.InterruptLine());
  EXPECT_FALSE(b.InterruptLine());
  EXPECT_GE(served, 2) << "the line stayed up until both were quiet";
  IoDisconnectInterrupt(in);
}

// A card's field interrupt on a line of its own: the bench raises it once a
// field; the service counts the fields it took and those it found raised more
// than once (two fields merged into one interrupt).
struct FieldLine {
  explicit FieldLine(ULONG vector, std::chrono::milliseconds serviceTakes = {})
      : line{{}, vector}, vector(vector), serviceTakes(serviceTakes) {}
  ~FieldLine() { Disconnect(); }
  bool Connect() {
    return IoConnectInterrupt(
               &in,
               [](PKINTERRUPT, PVOID c) -> BOOLEAN {
                 auto* s = static_cast<FieldLine*>(c);
                 if (!s->line.InterruptLine()) return FALSE;
                 // A host slow to run the service.
                 if (s->serviceTakes.count()) std::this_thread::sleep_for(s->serviceTakes);
                 if (s->raised.exchange(0) > 1) ++s->merged;
                 ++s->services;
                 s->line.SetInterruptLine(false);
                 return TRUE;
               },
               this, nullptr, vector, 5, 5, LevelSensitive, TRUE, 1, FALSE) == 0;
  }
  void Disconnect() {
    if (in) IoDisconnectInterrupt(in);
    in = nullptr;
  }
  void Raise() {
    ++raised;
    ++fieldsRaised;
    line.SetInterruptLine(true);
  }
  // Raises the line once a field from a field after now, on the bench's
  // scheduler.
  void RaiseEachField(EventScheduler& s) {
    eachField = [this, &s](int64_t due) {
      Raise();
      s.At(due + kField, eachField);
    };
    s.At(tarn::clock::Now() + kField, eachField);
  }
  static constexpr int64_t kField = 20'000'000;
  PciFunction line;
  const ULONG vector;
  const std::chrono::milliseconds serviceTakes;
  std::atomic<int> raised{0};
  std::atomic<int> services{0};
  std::atomic<int> merged{0};
  std::atomic<int> fieldsRaised{0};
  std::function<void(int64_t)> eachField;
  PKINTERRUPT in = nullptr;
};

// Fields found due together (a bench thread the host held back) still reach
// the driver one interrupt each, the last one due exactly now included, even
// when the interrupt service is slow to come: a service that takes two
// events at once would count one field where two passed.
TEST_F(Pci, FieldsDueTogetherReachASlowServiceOneInterruptEach) {
  tarn::clock::UseVirtual(5'000'000'000);
  FieldLine src(0x62, std::chrono::milliseconds(2));
  ASSERT_TRUE(src.Connect());
  {
    EventScheduler s;
    constexpr int64_t kField = FieldLine::kField;
    src.RaiseEachField(s);
    int fields = 0;
    for (int step : {1, 2, 3, 1, 3, 2}) {
      tarn::clock::Advance(step * kField);
      fields += step;
      tarn::kernel::WaitIdle();
    }
    s.Shutdown();
    EXPECT_EQ(src.merged, 0);
    EXPECT_EQ(src.services, fields);
  }
  src.Disconnect();
  tarn::clock::UseReal();
}

// A driver thread holds the interrupt's lock and stalls at raised level (a
// bus line settling) while the bench, moved on by another thread, waits for
// the service that lock holds up. The stall moves the clock too. Neither may
// wait for the other: the stall returns at once, the lock goes, and every
// field still reaches the service as its own interrupt. (Were the stall to
// wait for the bench's pass, the pass would give up on the service and merge
// the fields, or the two would wait for each other for ever.)
TEST_F(Pci, AStallUnderTheInterruptLockNeverWaitsForTheBenchThatWaitsForTheService) {
  tarn::clock::UseVirtual(5'000'000'000);
  FieldLine src(0x63);
  ASSERT_TRUE(src.Connect());
  {
    EventScheduler s;
    constexpr int64_t kField = FieldLine::kField;
    src.RaiseEachField(s);

    struct Stall {
      std::atomic<int>* fieldsRaised;
      std::atomic<bool> holding{false};
      std::atomic<bool> stalled{false};
      int64_t moved = 0;
    } stall{&src.fieldsRaised};
    std::thread driver([&] {
      KeSynchronizeExecution(
          src.in,
          [](PVOID c) -> BOOLEAN {
            auto* st = static_cast<Stall*>(c);
            st->holding = true;
            // Until the bench has raised a field the service cannot take.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (*st->fieldsRaised == 0 && std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(std::chrono::microseconds(100));
            const int64_t before = tarn::clock::Now();
            for (int i = 0; i < 5; ++i) KeStallExecutionProcessor(100);
            st->moved = tarn::clock::Now() - before;
            st->stalled = true;
            return TRUE;
          },
          &stall);
    });
    while (!stall.holding) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Three fields due at once: the pass waits for each one's service.
    tarn::clock::Advance(3 * kField);
    driver.join();
    EXPECT_TRUE(stall.stalled);
    EXPECT_GE(stall.moved, 500'000) << "the stalls passed on the clock";
    // Whatever the stalls made due runs too.
    tarn::clock::Advance(kField);
    tarn::kernel::WaitIdle();
    s.Shutdown();
    EXPECT_EQ(src.merged, 0) << "a field went on without its service";
    EXPECT_EQ(src.services, 4);
  }
  src.Disconnect();
  tarn::clock::UseReal();
}

// A driver thread stalls under the interrupt's lock for several fields (a
// chip programmed bit by bit over a bus) and alone moves the clock. The card's
// fields went out meanwhile; their interrupts wait for the lock. Once the
// thread is back at passive level it goes on only after every one of them has
// been served, as a processor takes them the moment its IRQL comes down: what
// it does next (a frame handed to the card) never lands in a field that went
// out during the stall.
TEST_F(Pci, AThreadBackFromAStallAtRaisedLevelGoesOnOnceTheFieldsOfTheStallWereServed) {
  tarn::clock::UseVirtual(5'000'000'000);
  FieldLine src(0x64);
  ASSERT_TRUE(src.Connect());
  {
    EventScheduler s;
    src.RaiseEachField(s);
    // Five fields and a half of 100 us stalls.
    constexpr int kStalls = 1100;
    KeSynchronizeExecution(
        src.in,
        [](PVOID) -> BOOLEAN {
          for (int i = 0; i < kStalls; ++i) KeStallExecutionProcessor(100);
          return TRUE;
        },
        nullptr);
    const int servedOnReturn = src.services;
    EXPECT_EQ(servedOnReturn, 5) << "the thread went on before the fields of its stall were served";
    s.Shutdown();
    EXPECT_EQ(src.merged, 0) << "a field went on without its service";
  }
  src.Disconnect();
  tarn::clock::UseReal();
}

TEST(CardMemoryBounds, AccessesOutsideTheMemoryFailAndMoveNothing) {
  CardMemory m(1 << 20);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(m.Write((1 << 20) - 8, data, 8));
  EXPECT_FALSE(m.Write((1 << 20) - 4, data, 8));
  EXPECT_FALSE(m.Write(~uint64_t(0) - 2, data, 8)) << "no wrap-around";
  uint8_t out[8] = {};
  EXPECT_FALSE(m.Read(1 << 20, out, 1));
  EXPECT_TRUE(m.Read(0x70000, out, 8));
  EXPECT_EQ(out[0], 0) << "untouched memory reads zero";
  EXPECT_EQ(m.Resident(), 64u * 1024) << "only the written page is held";
  EXPECT_FALSE(m.FromHost(0, 0x3000, 16)) << "host memory that is not there";
}

}  // namespace
