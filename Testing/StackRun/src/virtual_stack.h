// The virtual backend: the family's card as a VirtualCard behind the device
// library's test factory, the bench's deck wired to the card's RS-422 port,
// the deck's video output on the card's input and the card's output on the
// deck's recording heads, all paced by one clock thread (or stepped by the
// caller). With TARNFELL_CLOCK=paced the clock thread also keeps step with
// the engines' threads, as the layer's paced clock does for the real stacks.
#pragma once

#include <VirtualCard.h>
#include <tarn/thread_priority.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "card/VideoModes.h"
#include "stack.h"
#include "vtr/VtrLine.h"

namespace stackrun {

class VirtualStack : public Stack {
 public:
  explicit VirtualStack(const FamilyBench& bench) : m_bench(bench) {}
  ~VirtualStack() override { Close(); }

  // At a speed of 0 no clock thread runs: the caller steps the frames with
  // Tick.
  bool Open(double speed, std::string* error) override;
  void Close() override;

  int CardNumber() const override { return 1; }
  DWORD DeckFlags() const override;
  int VideoMode() const override { return m_mode; }
  tarnhw::VtrModel& Deck() override { return *m_deck; }

  std::vector<OnAirFrame> OnAir() override;
  bool PlayedAudio(std::vector<int16_t>* samples) override;
  uint64_t LateTicks() const override { return m_late.load(); }
  std::vector<int64_t> TakeLateness() override;

  void FailNextDma() override;
  void LoseSignal() override;
  void RestoreSignal() override;

  // One video frame: the deck moves, then the card counts its two fields.
  // To the deck's line the two are one event, as on a card and a deck that
  // share the house reference: a message the deck answers names the frame
  // of the field count the card shows before the answer or after it, never
  // the next frame against the last frame's count.
  void Tick();
  // Tests only: run inside each tick, after the deck moved and before the
  // card counted the frame's fields.
  void SetInsideTickForTesting(std::function<void()> inside) { m_insideTick = std::move(inside); }

 private:
  // The deck records what the card shows while its heads pass a position;
  // the card shows the frame of a tick after the deck moved, so the deck's
  // take is completed once the card has stepped.
  struct DeferredRecorder : tarnhw::VtrVideoSource {
    bool TakeFrame(uint32_t position, std::vector<uint8_t>*) override {
      pending = position;
      return false;
    }
    std::optional<uint32_t> pending;  // touched by the clock thread only
  };

  void RunClock(double speed);
  // Paced: until no thread that keeps pace has work due (bounded).
  void WaitForPacedWork();

  FamilyBench m_bench;
  int m_mode = 0;
  tarnhw::VideoTiming m_timing{};
  tarn::VirtualCardBench m_cards;
  tarn::VirtualCard m_card{m_cards.Card(0)};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  std::unique_ptr<tarnhw::VtrModel> m_deck;
  std::shared_ptr<tarnhw::VtrLine> m_line;
  // Held across a tick's deck move and field count, and by the deck's line
  // while the deck takes a message and answers it. Inheriting: the clock
  // thread runs time-critical, and the line is also used by ordinary threads.
  std::shared_ptr<tarn::threads::InheritingMutex> m_frameEdge =
      std::make_shared<tarn::threads::InheritingMutex>();
  std::function<void()> m_insideTick;
  DeferredRecorder m_recorder;
  std::thread m_clock;
  std::atomic<bool> m_run{false};
  std::atomic<uint64_t> m_late{0};
  bool m_paced = false;  // TARNFELL_CLOCK=paced
  std::mutex m_latenessLock;
  std::vector<int64_t> m_lateness;
};

}  // namespace stackrun
