// The real stack: the engines open the card through Loomset3, the Win32
// device namespace and the kernel layer, whose boot loads the family's driver
// library and fits the bench's simulated card; the bench's deck sits on the
// card's RS-422 port. The bench runs on the layer's clock: in real time, or
// with TARNFELL_CLOCK=paced on the paced clock, as the application's machine
// does (the cards' fields in lockstep with their interrupts and with the
// playback engine's threads), so that a busy host delays a run instead of
// losing its frames.
#include <Loomset3.h>
#include <TarnSonyRS.h>
#include <tarn/kernel.h>
#include <tarn/paced_clock.h>
#include <tarn/paths.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "card/VideoModes.h"
#include "stack.h"

namespace stackrun {
namespace {

// The program's folder, where the build puts the driver libraries too.
std::string ProgramFolder() {
  char path[4096] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  const std::optional<std::string> posix = tarn::paths::ToPosix(std::string_view(path, n));
  return std::filesystem::path(posix.value_or(".")).parent_path().string();
}

std::string DriverLibrary(const std::string& family) {
  return ProgramFolder() + "/lib" + tarnhw::DriverServiceOf(family) + ".so";
}

class RealStack : public Stack {
 public:
  explicit RealStack(const FamilyBench& bench) : m_bench(bench) {}
  ~RealStack() override { Close(); }

  bool Open(double, std::string* error) override {
    const char* clock = std::getenv("TARNFELL_CLOCK");
    if (clock != nullptr && std::string_view(clock) == "paced") {
      m_clock = std::make_unique<tarn::kernel::PacedClock>();
      // Time the host lost is not made up in a burst: the engines' threads
      // get a step's real time for each step of the card (under a
      // sanitizer the newest family's capture lost its first frame to the
      // clock catching up).
      m_clock->KeepSteadyPace(true);
      m_clock->Start();
    }
    tarnhw::BenchDescription description;
    description.cards.push_back(m_bench.card);
    tarnhw::BenchVtr deck = m_bench.deck;
    deck.card = 0;
    description.vtrs.push_back(deck);
    tarn::kernel::RegisterBootDriverLibrary(tarnhw::DriverServiceOf(m_bench.family),
                                            DriverLibrary(m_bench.family));
    tarnhw::InstallBenchForBoot(description);
    tarn::kernel::EnableBoot();
    m_booted = true;
    // The first open of a card boots the kernel layer and starts the card.
    std::unique_ptr<CLoomset4> device(LoomsetFactory4());
    int count = 0;
    if (!device || device->device_enumerate(&count) != 0 || count < 1 || device->device_attach(1, 0) != 0)
      return *error = "the " + FamilyName(m_bench.family) + " card did not come up under its driver", false;
    // The card's settings, as the application applies them: the input channel
    // follows the bench input's SDI connector from the start, so the capture
    // engine's first configuration finds its signal; on the bridge-chip card
    // the output runs in the project's video mode (the deck on the card's port
    // is referenced to it).
    VARIANT source{};
    source.vt = VT_UI4;
    source.ulVal = 202 + unsigned(m_bench.input);
    device->SetCardProperty(43, &source);
    if (m_bench.family == "bridge") {
      unsigned mode = unsigned(VideoMode());
      device->set_video_output_format(&mode);
    }
    device->device_detach();
    if (!tarnhw::BootedBench()) return *error = "the kernel layer's boot fitted no bench", false;
    // Lockstep from the moment the card is fitted.
    if (m_clock) m_clock->Lockstep(true);
    return true;
  }

  void Close() override {
    // The stack's shutdown waits on the clock: no lockstep while it goes.
    if (m_clock) m_clock->Lockstep(false);
    if (m_booted) {
      tarn::kernel::ShutdownBoot();
      tarn::kernel::SetBootBench({});
      tarn::kernel::Stop();
      m_booted = false;
    }
    if (m_clock) m_clock->Stop();
    m_clock.reset();
  }

  int CardNumber() const override { return 1; }
  DWORD DeckFlags() const override { return TARNSONYRS_CARD_PORT | DWORD(m_bench.deck.port); }
  int VideoMode() const override { return m_bench.card.inputs[size_t(m_bench.input)].mode; }
  tarnhw::VtrModel& Deck() override { return tarnhw::BootedBench()->Vtr(0); }

  // The first bytes of the frame each output field showed, a frame at a time.
  std::vector<OnAirFrame> OnAir() override {
    std::vector<OnAirFrame> heads;
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (!bench) return heads;
    if (tarnhw::BridgeCard* card = bench->Bridge(0)) {
      std::lock_guard lock(card->Lock());
      // The card keeps each field's first bytes as it showed them: a buffer
      // read back now may hold a later frame.
      for (const tarnhw::OnAirField& f : card->OnAir()) {
        if (f.channel != 0 || f.secondField || !f.videoOn) continue;
        heads.push_back({std::vector<uint8_t>(f.head.begin(), f.head.end()), f.field});
      }
    } else if (tarnhw::QuillCard* card = bench->Quill(0)) {
      std::lock_guard lock(card->Lock());
      // The card keeps each field's first bytes as it showed them: a buffer
      // read back now may hold a later frame.
      for (const tarnhw::QuillOnAirField& f : card->OnAir()) {
        if (f.secondField || f.black) continue;
        heads.push_back({std::vector<uint8_t>(f.head.begin(), f.head.end()), f.field});
      }
    }
    return heads;
  }
  // What the card played, read back from what it kept: the bridge-chip
  // card's AES outputs from the words its audio output consumed, the newest
  // family's embedded channels from the audio word streams its output frames
  // carried; interleaved, the top 16 bits of each sample.
  bool PlayedAudio(std::vector<int16_t>* samples) override {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (!bench) return false;
    std::vector<std::vector<int32_t>> channels;
    if (tarnhw::BridgeCard* card = bench->Bridge(0)) {
      const std::vector<uint32_t> words = card->AudioOutputWords();
      for (int c = 0; c < kPlayedChannels; ++c) channels.push_back(tarnhw::PlayedOutputSamples(words, c));
    } else if (tarnhw::QuillCard* card = bench->Quill(0)) {
      const std::vector<tarnhw::QuillOutputHancFrame> frames = card->OutputHanc();
      for (int c = 0; c < kPlayedChannels; ++c) channels.push_back(tarnhw::PlayedQuillSamples(frames, c));
    } else {
      return false;
    }
    size_t sets = channels[0].size();
    for (const auto& c : channels) sets = std::min(sets, c.size());
    samples->clear();
    samples->reserve(sets * channels.size());
    for (size_t s = 0; s < sets; ++s)
      for (const auto& c : channels) samples->push_back(int16_t(c[s] >> 8));
    return true;
  }
  // The bench's clock events (the cards' fields, their audio and serial
  // timing, the deck's tape) that ran later than half a frame period past
  // their due time, as the virtual stack counts its own frames' ticks.
  uint64_t LateTicks() const override {
    std::lock_guard l(m_latenessLock);
    DrainLateness();
    return m_late;
  }
  uint64_t FieldEventsOverUntaken() const override {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (!bench) return 0;
    if (tarnhw::BridgeCard* card = bench->Bridge(0)) return card->FieldEventsOverUntaken();
    if (tarnhw::QuillCard* card = bench->Quill(0)) return card->FieldEventsOverUntaken();
    return 0;
  }
  std::vector<int64_t> TakeLateness() override {
    std::lock_guard l(m_latenessLock);
    DrainLateness();
    return std::exchange(m_lateness, {});
  }

  // The next frame's transfer fails: one that reaches more bytes than any
  // audio or HANC transfer of the stack does.
  void FailNextDma() override {
    constexpr uint64_t kFrameSized = 512 * 1024;
    if (tarnhw::Bench* bench = tarnhw::BootedBench()) {
      if (auto* card = bench->Bridge(0)) card->ArmDmaFault(kFrameSized);
      if (auto* card = bench->Quill(0)) card->ArmDmaFault(kFrameSized);
    }
  }
  void LoseSignal() override { SetSignal(tarnhw::InputSignal{}); }
  void RestoreSignal() override { SetSignal(m_bench.card.inputs[size_t(m_bench.input)]); }

 private:
  // Moves what the bench's scheduler filed since the last call into this
  // stack's own record, counting the late ones: the scheduler hands each
  // lateness out once, and both the late count and the runs read it.
  void DrainLateness() const {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (!bench) return;
    const tarnhw::VideoTiming* timing = tarnhw::FindVideoTiming(VideoMode());
    const double periodNs = timing ? 1e9 * double(timing->rateDen) / double(timing->rateNum) : 1e9 / 25;
    for (int64_t late : bench->Scheduler().TakeLateness()) {
      if (late > int64_t(periodNs / 2)) ++m_late;
      if (m_lateness.size() < kLatenessKept) m_lateness.push_back(std::max<int64_t>(0, late));
    }
  }
  void SetSignal(const tarnhw::InputSignal& signal) {
    tarnhw::Bench* bench = tarnhw::BootedBench();
    if (!bench) return;
    if (auto* card = bench->Bridge(0)) card->SetInputSignal(tarnhw::BridgeInput(m_bench.input), signal);
    if (auto* card = bench->Quill(0)) card->SetInputSignal(m_bench.input, signal);
  }

  FamilyBench m_bench;
  bool m_booted = false;
  std::unique_ptr<tarn::kernel::PacedClock> m_clock;  // with TARNFELL_CLOCK=paced
  static constexpr size_t kLatenessKept = 65536;
  mutable std::mutex m_latenessLock;
  mutable uint64_t m_late = 0;              // under m_latenessLock
  mutable std::vector<int64_t> m_lateness;  // under m_latenessLock, not yet taken
};

}  // namespace

bool RealStackAvailable(const std::string& family, std::string* whyNot) {
  const std::string service = tarnhw::DriverServiceOf(family), library = DriverLibrary(family);
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) {
    *whyNot = "the " + FamilyName(family) + " driver " + service + " is not available (" + library +
              " is not built)";
    return false;
  }
  HMODULE module = LoadLibraryA(library.c_str());
  const bool entry = module && GetProcAddress(module, "DriverEntry") != nullptr;
  if (module) FreeLibrary(module);
  if (!entry) {
    *whyNot = "the " + FamilyName(family) + " driver " + service + " is not available (" + library +
              " has no DriverEntry)";
    return false;
  }
  return true;
}

std::unique_ptr<Stack> MakeRealStack(const FamilyBench& bench, std::string* whyNot) {
  if (!RealStackAvailable(bench.family, whyNot)) return nullptr;
  return std::make_unique<RealStack>(bench);
}

}  // namespace stackrun
