// A deck-control handle on an in-memory card whose field clock paces the
// simulated deck: the clock steps one deck frame (two field counts) at a time,
// and only when the handle's threads that the test expects are all waiting
// on the card, so every reading is taken at a known clock.
#pragma once

#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "handle/SonyCommand.h"
#include "vtr/VtrModel.h"

// The deck wired straight to the handle, with a reply delay.
class BenchDeckAdaptor : public CComAdaptor {
 public:
  explicit BenchDeckAdaptor(tarnhw::VtrModel& vtr) : m_vtr(vtr) {}
  bool Open(int, const char*, int) override { return true; }
  void Close() override {}
  bool Write(const BYTE* bytes, DWORD count) override {
    m_vtr.Receive(bytes, count);
    return true;
  }
  bool ReadReserved(BYTE*, DWORD*) override { return false; }
  bool Read(BYTE* buffer, DWORD* count) override {
    const int latency = m_vtr.Config().latencyMicroseconds;
    if (latency > 0) std::this_thread::sleep_for(std::chrono::microseconds(latency));
    const DWORD wanted = *count;
    *count = DWORD(m_vtr.Transmit(buffer, wanted));
    return *count == wanted;
  }
  bool ReadMessage(BYTE* buffer, DWORD capacity, DWORD* length, DWORD) override {
    *length = DWORD(m_vtr.Transmit(buffer, capacity));
    return *length != 0;
  }

 private:
  tarnhw::VtrModel& m_vtr;
};

struct DeckBenchConfig {
  int rate = 25;
  unsigned videoMode = VID_FMT_576I_5000;
  tarnhw::VtrConfig deck;
};

class DeckBench {
 public:
  explicit DeckBench(const DeckBenchConfig& config)
      : m_card(m_bench.AddCard(CardConfig(config))), m_vtr(DeckConfig(config)) {
    m_installed = m_bench.Install();
    auto* adaptor = new BenchDeckAdaptor(m_vtr);
    cmd = new CSonyCommand(adaptor);
    cmd->Install(adaptor, new CardSync(1));
    cmd->Link().SetReplyPause(0);
    cmd->GetFrameRateDFMode(nullptr, nullptr);
  }
  ~DeckBench() {
    StopClock();
    if (cmd) WithClock([this] { DestroyHandle(); });
  }

  tarnhw::VtrModel& Vtr() { return m_vtr; }
  tarn::VirtualCardBench& Bench() { return m_bench; }

  // Steps the clock on a thread of its own whenever `waiters` waits are
  // pending (or, after a pause, any one wait: a worker that sleeps or talks to
  // the deck between its waits must not stop the clock).
  void StartClock(unsigned waiters) {
    m_waiters.store(waiters);
    m_holdAt.store(-1);
    m_held.store(false);
    m_run.store(true);
    m_clock = std::thread([this] {
      while (m_run.load()) {
        if (m_held.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (!m_bench.WaitUntilWaiting(m_waiters.load(), 30) && !m_bench.WaitUntilWaiting(1, 30)) continue;
        StepFrame();
      }
    });
  }
  // Runs fn while the clock thread steps (for stops that join a waiting thread).
  template <typename Fn>
  void WithClock(Fn fn) {
    StartClock(1);
    fn();
    StopClock();
  }
  void SetWaiters(unsigned waiters) { m_waiters.store(waiters); }
  void StopClock() {
    if (!m_clock.joinable()) return;
    m_run.store(false);
    m_clock.join();
  }
  // One deck frame: the deck moves, then the card counts two fields.
  void StepFrame() {
    m_vtr.OnVideoFrame();
    const bool atIn = m_watchIn && m_vtr.Mode() == tarnhw::VtrMode::AutoEdit && m_vtr.Position() == m_in;
    m_bench.StepFields(2);
    if (m_sampleStates) {
      // The handle may be going away on the test thread (DestroyHandle).
      std::lock_guard<std::mutex> handle(m_cmdMutex);
      if (cmd) {
        int state = 0;
        cmd->CheckPrerollAndAutoEdit(&state, nullptr);
        std::lock_guard<std::mutex> lock(m_statesMutex);
        if (m_states.empty() || m_states.back() != state) m_states.push_back(state);
        if (state == m_holdAt.load()) m_held.store(true);
      }
    }
    if (atIn && m_inFieldCount.load() == 0) m_inFieldCount.store(FieldCount());
  }
  DWORD FieldCount() { return m_card.FieldCount(2); }
  // The field count at which the deck in auto edit stood on IN.
  void WatchIn(uint32_t in) {
    m_in = in;
    m_watchIn = true;
  }
  DWORD InFieldCount() const { return m_inFieldCount.load(); }
  // The auto-edit states seen at each step, repeats folded.
  void SampleStates() { m_sampleStates = true; }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(m_statesMutex);
    return m_states;
  }
  // The clock thread stops stepping at the first step that samples state
  // (SampleStates), so the deck and the handle stand still however late the
  // test thread comes to act on it; ResumeClock lets it step again.
  void HoldClockAtState(int state) { m_holdAt.store(state); }
  void ResumeClock() {
    m_holdAt.store(-1);
    m_held.store(false);
  }
  // Waits (real time, generously bounded) until the clock thread saw state.
  bool SawState(int state, int timeoutMs = 20000) {
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      {
        std::lock_guard<std::mutex> lock(m_statesMutex);
        for (int s : m_states)
          if (s == state) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Steps frames on this thread until pred holds (at most limit frames).
  template <typename Pred>
  bool StepUntil(Pred pred, int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      if (pred()) return true;
      StepFrame();
    }
    return pred();
  }

  // Destroys the handle while the clock still runs, so that every thread of
  // it can finish its last wait.
  void DestroyHandle() {
    CSonyCommand* gone = nullptr;
    {
      std::lock_guard<std::mutex> handle(m_cmdMutex);
      gone = cmd;
      cmd = nullptr;
    }
    delete gone;
  }

  CSonyCommand* cmd = nullptr;

 private:
  static tarn::VirtualCardConfig CardConfig(const DeckBenchConfig& config) {
    tarn::VirtualCardConfig card;
    card.card_type = 25;
    card.input_mode[0] = config.videoMode;
    return card;
  }
  static tarnhw::VtrConfig DeckConfig(const DeckBenchConfig& config) {
    tarnhw::VtrConfig deck = config.deck;
    deck.rate = config.rate;
    return deck;
  }

  tarn::VirtualCardBench m_bench;
  tarn::VirtualCard m_card;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  tarnhw::VtrModel m_vtr;
  std::thread m_clock;
  std::atomic<bool> m_run{false};
  std::atomic<unsigned> m_waiters{1};
  std::atomic<int> m_holdAt{-1};
  std::atomic<bool> m_held{false};
  uint32_t m_in = 0;
  bool m_watchIn = false;
  std::atomic<DWORD> m_inFieldCount{0};
  bool m_sampleStates = false;
  std::mutex m_statesMutex;
  std::mutex m_cmdMutex;  // guards cmd between the clock thread and DestroyHandle
  std::vector<int> m_states;
};
