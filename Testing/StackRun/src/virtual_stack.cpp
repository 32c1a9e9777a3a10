// The virtual backend (virtual_stack.h).
#include "virtual_stack.h"

#include <TarnSonyRS.h>
#include <tarn/paced_clock.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "card/Scenario.h"

namespace stackrun {
namespace {

// Card types of the VirtualCard rows that stand for each family.
constexpr unsigned kBridgeChipCardType = 17;
constexpr unsigned kNewestFamilyCardType = 25;

}  // namespace

bool VirtualStack::Open(double speed, std::string* error) {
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
      [line, edge = m_frameEdge](const uint8_t* bytes, size_t count) {
        std::lock_guard<tarn::threads::InheritingMutex> frame(*edge);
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

  const char* clock = std::getenv("TARNFELL_CLOCK");
  m_paced = clock != nullptr && std::string_view(clock) == "paced";
  if (speed > 0) {
    m_run.store(true);
    m_clock = std::thread([this, speed] { RunClock(speed); });
  }
  return true;
}

void VirtualStack::Close() {
  if (m_clock.joinable()) {
    m_run.store(false);
    m_clock.join();
  }
  m_cards.ReleaseWaiters();
  if (m_deck) m_deck->SetVideoSource(nullptr);
  m_installed.reset();
}

DWORD VirtualStack::DeckFlags() const { return TARNSONYRS_CARD_PORT | DWORD(m_bench.deck.port); }

std::vector<Stack::OnAirFrame> VirtualStack::OnAir() {
  std::vector<OnAirFrame> frames;
  for (const tarn::DisplayedFrame& f : m_card.Displayed(0)) frames.push_back({f.head, f.field_count});
  return frames;
}

bool VirtualStack::PlayedAudio(std::vector<int16_t>* samples) {
  *samples = m_card.PlayedAudio();
  return true;
}

std::vector<int64_t> VirtualStack::TakeLateness() {
  std::lock_guard l(m_latenessLock);
  return std::exchange(m_lateness, {});
}

void VirtualStack::FailNextDma() { m_card.InjectFault(tarn::VirtualCardFault::Dma); }
void VirtualStack::LoseSignal() { m_card.SetInputSignal(unsigned(2 + m_bench.input), VID_INVALID); }
void VirtualStack::RestoreSignal() { m_card.SetInputSignal(unsigned(2 + m_bench.input), unsigned(m_mode)); }

void VirtualStack::Tick() {
  m_recorder.pending.reset();
  {
    std::lock_guard<tarn::threads::InheritingMutex> frame(*m_frameEdge);
    m_deck->OnVideoFrame();
    if (m_insideTick) m_insideTick();
    m_cards.StepFields(2);
  }
  if (m_recorder.pending) {
    const std::vector<tarn::DisplayedFrame> shown = m_card.Displayed(0);
    if (!shown.empty()) m_deck->Tape().Record(*m_recorder.pending, shown.back().head);
  }
}

// Ticks at the frame rate of the signal (times `speed`), from the exact
// rational rate; a tick later than half a frame period is counted late.
// Paced, a tick also waits for the engines' threads that keep pace to have
// done the work the last one gave them (a reader that the disk held back, a
// play-out thread the host ran late), as the layer's paced clock holds the
// real stacks' fields: the run is delayed, not its frames lost. The ticks
// then go on from there at the frame rate, never ahead of real time.
void VirtualStack::RunClock(double speed) {
  // The cards' and the deck's time, as a card's own clock: nothing on the
  // host may hold it back (best effort, as the kernel layer's bench asks).
  tarn::threads::SetCurrentPriority(tarn::threads::kTimeCritical);
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  const double periodNs = 1e9 * double(m_timing.rateDen) / double(m_timing.rateNum) / speed;
  for (uint64_t n = 1; m_run.load(); ++n) {
    const auto due = start + std::chrono::nanoseconds(int64_t(double(n) * periodNs));
    std::this_thread::sleep_until(due);
    if (m_paced) WaitForPacedWork();
    const auto now = clock::now();
    const int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - due).count();
    if (late > int64_t(periodNs / 2)) m_late.fetch_add(1);
    {
      std::lock_guard l(m_latenessLock);
      if (m_lateness.size() < 65536) m_lateness.push_back(std::max<int64_t>(0, late));
    }
    // Held back a frame or more, the ticks go on from here (not in a burst).
    if (m_paced && late > int64_t(periodNs)) start += now - due;
    Tick();
  }
}

// As the layer's paced clock waits (tarn/paced_clock.h): for a thread the
// host has not yet given a processor many times the limit, for one blocked
// elsewhere (outside the layer's waits, so it would never be seen done) the
// limit once.
void VirtualStack::WaitForPacedWork() {
  constexpr auto kLimit = std::chrono::seconds(2);
  constexpr int kRunnableLimits = 15;
  const auto since = std::chrono::steady_clock::now();
  while (m_run.load() && tarn::clock::PacedWorkDue()) {
    const auto held = std::chrono::steady_clock::now() - since;
    if (held >= kLimit && (held >= kLimit * kRunnableLimits || !tarn::clock::PacedWorkDueRunnable())) return;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

std::unique_ptr<Stack> MakeVirtualStack(const FamilyBench& bench) {
  return std::make_unique<VirtualStack>(bench);
}

}  // namespace stackrun
