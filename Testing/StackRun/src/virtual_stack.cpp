// The virtual backend: the family's card as a VirtualCard behind the device
// library's test factory, the bench's deck wired to the card's RS-422 port,
// the deck's video output on the card's input and the card's output on the
// deck's recording heads, all paced by one clock thread.
#include <TarnSonyRS.h>
#include <VirtualCard.h>
#include <tarn/thread_priority.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "card/Scenario.h"
#include "card/VideoModes.h"
#include "stack.h"
#include "vtr/VtrLine.h"

namespace stackrun {
namespace {

// Card types of the VirtualCard rows that stand for each family.
constexpr unsigned kBridgeChipCardType = 17;
constexpr unsigned kNewestFamilyCardType = 25;

class VirtualStack : public Stack {
 public:
  explicit VirtualStack(const FamilyBench& bench) : m_bench(bench) {}
  ~VirtualStack() override { Close(); }

  bool Open(double speed, std::string* error) override {
    const tarnhw::InputSignal& signal = m_bench.card.inputs[size_t(m_bench.input)];
    m_mode = signal.mode;
    const tarnhw::VideoTiming* timing = tarnhw::FindVideoTiming(m_mode);
    if (!timing) return *error = "the bench's card has no signal on its input", false;
    m_timing = *timing;

    tarn::VirtualCardConfig config;
    config.card_type = m_bench.family == "quill" ? kNewestFamilyCardType : kBridgeChipCardType;
    config.capture_buffers = 16;
    config.playback_buffers = 16;
    config.input_mode[m_bench.input] = unsigned(m_mode);
    m_card = m_cards.AddCard(config);
    if (!m_card) return *error = "VirtualCard could not fit the card", false;
    m_installed = m_cards.Install();
    m_cards.SetOutputHashes(false);  // the runs read the pictures' first bytes

    m_deck = std::make_unique<tarnhw::VtrModel>(m_bench.deck.config);
    tarnhw::VtrTape& tape = m_deck->Tape();
    for (uint32_t p = m_bench.deck.tapeFirst; p < m_bench.deck.tapeEnd && p < tape.Length(); ++p)
      tape.Record(p, tarnhw::BenchTapeFrame(p, tape.TimecodeAt(p)));

    // The deck on the card's RS-422 port.
    tarn::SerialFarEnd farEnd = m_card.Serial(unsigned(m_bench.deck.port));
    m_line = std::make_shared<tarnhw::VtrLine>(
        *m_deck, [farEnd](const uint8_t* bytes, size_t count) mutable { farEnd.Write(bytes, count); });
    std::weak_ptr<tarnhw::VtrLine> line = m_line;
    farEnd.SetOnBytes(
        [line](const uint8_t* bytes, size_t count) {
          if (auto l = line.lock()) l->FromController(bytes, count);
        },
        true);

    // The deck's video output on the card's input: the tape frame under the
    // heads begins each captured picture (its burnt-in frame number).
    tarnhw::VtrModel* deck = m_deck.get();
    m_card.SetCaptureSource([deck](unsigned, uint64_t, std::vector<uint8_t>& frame) {
      uint32_t position = 0, timecode = 0;
      std::vector<uint8_t> tapeFrame;
      const bool playing = deck->OutputFrame(&position, &timecode, &tapeFrame);
      if (frame.size() < tarnhw::kBenchTapeFrameBytes) frame.resize(tarnhw::kBenchTapeFrameBytes);
      if (playing && tapeFrame.size() >= tarnhw::kBenchTapeFrameBytes)
        std::memcpy(frame.data(), tapeFrame.data(), tarnhw::kBenchTapeFrameBytes);
    });
    const int input = m_bench.input;
    m_card.SetAudioSource(
        [input](uint64_t index, unsigned channel) { return ToneSample(input, int(channel), index); });
    m_deck->SetVideoSource(&m_recorder);

    m_run.store(true);
    m_clock = std::thread([this, speed] { RunClock(speed); });
    return true;
  }

  void Close() override {
    if (m_clock.joinable()) {
      m_run.store(false);
      m_clock.join();
    }
    m_cards.ReleaseWaiters();
    if (m_deck) m_deck->SetVideoSource(nullptr);
    m_installed.reset();
  }

  int CardNumber() const override { return 1; }
  DWORD DeckFlags() const override { return TARNSONYRS_CARD_PORT | DWORD(m_bench.deck.port); }
  int VideoMode() const override { return m_mode; }
  tarnhw::VtrModel& Deck() override { return *m_deck; }

  std::vector<OnAirFrame> OnAir() override {
    std::vector<OnAirFrame> frames;
    for (const tarn::DisplayedFrame& f : m_card.Displayed(0)) frames.push_back({f.head, f.field_count});
    return frames;
  }
  bool PlayedAudio(std::vector<int16_t>* samples) override {
    *samples = m_card.PlayedAudio();
    return true;
  }
  uint64_t LateTicks() const override { return m_late.load(); }
  std::vector<int64_t> TakeLateness() override {
    std::lock_guard l(m_latenessLock);
    return std::exchange(m_lateness, {});
  }

  void FailNextDma() override { m_card.InjectFault(tarn::VirtualCardFault::Dma); }
  void LoseSignal() override { m_card.SetInputSignal(unsigned(2 + m_bench.input), VID_INVALID); }
  void RestoreSignal() override { m_card.SetInputSignal(unsigned(2 + m_bench.input), unsigned(m_mode)); }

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

  // One video frame: the deck moves, then the card counts its two fields.
  void Tick() {
    m_recorder.pending.reset();
    m_deck->OnVideoFrame();
    m_cards.StepFields(2);
    if (m_recorder.pending) {
      const std::vector<tarn::DisplayedFrame> shown = m_card.Displayed(0);
      if (!shown.empty()) m_deck->Tape().Record(*m_recorder.pending, shown.back().head);
    }
  }

  // Ticks at the frame rate of the signal (times `speed`), from the exact
  // rational rate; a tick later than half a frame period is counted late.
  void RunClock(double speed) {
    // The cards' and the deck's time, as a card's own clock: nothing on the
    // host may hold it back (best effort, as the kernel layer's bench asks).
    tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const double periodNs = 1e9 * double(m_timing.rateDen) / double(m_timing.rateNum) / speed;
    for (uint64_t n = 1; m_run.load(); ++n) {
      const auto due = start + std::chrono::nanoseconds(int64_t(double(n) * periodNs));
      std::this_thread::sleep_until(due);
      const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - due).count();
      if (late > int64_t(periodNs / 2)) m_late.fetch_add(1);
      {
        std::lock_guard l(m_latenessLock);
        if (m_lateness.size() < 65536) m_lateness.push_back(std::max<int64_t>(0, late));
      }
      Tick();
    }
  }

  FamilyBench m_bench;
  int m_mode = 0;
  tarnhw::VideoTiming m_timing{};
  tarn::VirtualCardBench m_cards;
  tarn::VirtualCard m_card{m_cards.Card(0)};
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> m_installed;
  std::unique_ptr<tarnhw::VtrModel> m_deck;
  std::shared_ptr<tarnhw::VtrLine> m_line;
  DeferredRecorder m_recorder;
  std::thread m_clock;
  std::atomic<bool> m_run{false};
  std::atomic<uint64_t> m_late{0};
  std::mutex m_latenessLock;
  std::vector<int64_t> m_lateness;
};

}  // namespace

std::unique_ptr<Stack> MakeVirtualStack(const FamilyBench& bench) {
  return std::make_unique<VirtualStack>(bench);
}

}  // namespace stackrun
