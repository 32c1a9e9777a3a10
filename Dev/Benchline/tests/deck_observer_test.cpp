// The deck observer on the layer's virtual clock with a scripted controller:
// which events go out in which cycle, registration, and stopping.
#include <gtest/gtest.h>
#include <tarn/clock.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "DeckObserver.h"

namespace {

// Answers from a script and counts the cycles by their time-code reads.
class ScriptedController : public VTRController {
 public:
  bool getTimecode(DWORD* timecode) override {
    *timecode = 0x00010203;
    ++reads;
    return timecodeOk.load();
  }
  bool getStatus(DeckStatus* status) override {
    status->status = 0x11223344;
    return true;
  }
  bool statusByte2Bit7() override {
    ++noticeQueries;
    return false;
  }
  bool getEditPreset(DWORD* flags) override {
    *flags = 0x0311;
    return true;
  }
  std::atomic<int> reads{0};
  std::atomic<int> noticeQueries{0};
  std::atomic<bool> timecodeOk{true};
};

class KindCounter : public Listener {
 public:
  void onEvent(Evoker::EventInfo* event) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++counts[event->kind];
    if (event->kind == EVENT_DECK_TIMECODE)
      lastTimecode = static_cast<VTRObserver::TimeCodeEvent*>(event)->timecode;
  }
  int count(int kind) {
    std::lock_guard<std::mutex> lock(m_lock);
    return counts[kind];
  }
  std::map<int, int> counts;
  DWORD lastTimecode = 0;

 private:
  std::mutex m_lock;
};

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 20000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return condition();
}

struct CadenceCase {
  const char* what;
  std::vector<int> groups;
  bool timecodeOk;
  int timecodes, statuses, notices;
};

// Runs `cycles` polling cycles, each 30 ms of the layer's clock, and stops.
void runCycles(VTRObserver& observer, ScriptedController& deck, int cycles) {
  observer.startEvoke();
  for (int c = 0; c < cycles; ++c) {
    ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
    tarn::clock::Advance(30'000'000);
    ASSERT_TRUE(eventually([&] { return deck.reads.load() == c + 1; }));
  }
  // The next cycle is asleep in its 30 ms wait; the stop lets it finish.
  ASSERT_TRUE(tarn::clock::WaitForSleepers(1));
  std::thread stopper([&] { observer.stopEvoke(); });
  ASSERT_TRUE(tarn::clock::WaitForSleepers(2));
  tarn::clock::Advance(30'000'000);
  stopper.join();
}

TEST(DeckObserver, CadenceOverThirtyCycles) {
  const CadenceCase cases[] = {
      {"time code and status", {2, 4}, true, 30, 3, 0},
      {"notice, time code and status", {1, 2, 4}, true, 30, 0, 30},
      {"notice, failed time code and status", {1, 2, 4}, false, 0, 3, 30},
      {"second time-code group", {8}, true, 30, 0, 0},
  };
  tarn::clock::UseVirtual();
  for (const CadenceCase& c : cases) {
    ScriptedController deck;
    deck.timecodeOk = c.timecodeOk;
    KindCounter listener;
    {
      VTRObserver observer;
      observer.controller = &deck;
      for (int g : c.groups) observer.addListener(g, &listener);
      runCycles(observer, deck, 30);
    }
    // The stop let a 31st cycle finish: count what the thirty gave.
    const int extraTimecode = c.timecodeOk ? 1 : 0;
    EXPECT_EQ(listener.count(EVENT_DECK_TIMECODE), c.timecodes + (c.timecodes ? extraTimecode : 0)) << c.what;
    EXPECT_EQ(listener.count(EVENT_DECK_STATUS), c.statuses) << c.what;
    EXPECT_EQ(listener.count(EVENT_DECK_POLLED), c.notices + (c.notices ? 1 : 0)) << c.what;
    EXPECT_EQ(deck.noticeQueries.load(), c.notices + (c.notices ? 1 : 0)) << c.what;
  }
  tarn::clock::UseReal();
}

TEST(DeckObserver, RegistrationAndIdleStop) {
  ScriptedController deck;
  KindCounter listener;
  VTRObserver observer;
  observer.controller = &deck;
  // Idle: the stop is acknowledged at once.
  observer.stopEvoke();
  observer.addListener(3, &listener);
  observer.addListener(16, &listener);
  EXPECT_EQ(observer.groupMask(), 0);
  observer.addListener(4, &listener);
  observer.addListener(2, &listener);
  EXPECT_EQ(observer.groupMask(), 6);
  observer.removeListener(4, &listener);
  EXPECT_EQ(observer.groupMask(), 2);
  observer.addListener(4, &listener);
  observer.pollEditPreset();
  EXPECT_EQ(listener.count(EVENT_DECK_EDIT_PRESET), 1);
  // Without listeners the thread only watches for the stop.
  observer.removeListener(2, &listener);
  observer.removeListener(4, &listener);
  observer.startEvoke();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  observer.stopEvoke();
  EXPECT_EQ(deck.reads.load(), 0);
}

TEST(DeckObserver, DestroyingWhilePollingEndsTheThread) {
  ScriptedController deck;
  KindCounter listener;
  {
    VTRObserver observer;
    observer.controller = &deck;
    observer.addListener(2, &listener);
    observer.startEvoke();
    ASSERT_TRUE(eventually([&] { return deck.reads.load() >= 2; }));
  }
  EXPECT_GE(listener.count(EVENT_DECK_TIMECODE), 2);
}

}  // namespace
