// The contract's backend on the simulated bridge-chip card of the bench,
// through the whole stack: the core library's device object, the Win32
// device namespace, the kernel layer, the bridge-chip driver library and the
// card. The card keeps its own state, so arrangements act on the bench (its
// input signal, its audio, the far end of its RS-422 ports); what the card
// received is read back through the driver.
//
// Time is the layer's virtual clock, paced against real time and, once the
// card stands, in lockstep with its interrupts and DPCs.
#include <tarn/clock.h>
#include <tarn/kernel.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "Loomset3.h"
#include "contract_backend.h"
#include "driver_request_log.h"
#include "operation_requests.h"
#include "testing/paced_clock.h"
#include "testing/scratch.h"
#include "workbench/Bench.h"

namespace contract {
namespace {

using namespace std::chrono_literals;

// The input runs in standard definition: a fifo capture of a 1080 input is
// refused, its frames being larger than the fifo's slots.
constexpr const char* kBench = "card bridge 0x210 sdia=486i59.94 timecode.sdia=01:00:00:00\n";
constexpr unsigned kSerialPort = 1;

// Waits until the layer's clock has moved on by `ms` (which is never ahead
// of real time).
void Sleep(std::chrono::milliseconds ms) {
  const int64_t until = tarn::clock::Now() + int64_t(ms.count()) * 1'000'000;
  while (tarn::clock::Now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::string BinFolder() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return ".";
  const std::string path(exe);
  return path.substr(0, path.rfind('/'));
}

class SimulatedBridgeBackend : public Backend {
 public:
  SimulatedBridgeBackend() {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      problems_.push_back("kernel check: " + m);
    });
    static std::atomic<int> serial{0};
    tarn::kernel::SetSystemRoot(testing_support::ScratchRoot() + "/BridgeContract" +
                                std::to_string(serial++));
    tarnhw::BenchDescription d;
    std::string error;
    if (!tarnhw::ParseBench(kBench, &d, &error)) {
      problems_.push_back("bench: " + error);
      return;
    }
    tarnhw::InstallBenchForBoot(d);
    clock_.Start();
    if (!RegisterLoggedBootDriver("TarnDriverMT", BinFolder() + "/libTarnDriverMT.so")) {
      problems_.push_back("the driver library cannot be loaded");
      return;
    }
    tarn::kernel::EnableBoot();
    // The first open boots the bench; this object stays attached to read
    // back what the card holds.
    own_ = LoomsetFactory4();
    if (!own_ || own_->device_attach(1, 0) != 0 || !tarnhw::BootedBench()) {
      problems_.push_back("the bench did not boot");
      return;
    }
    card_ = tarnhw::BootedBench()->Bridge(0);
    card_->ConnectSerialPort(int(kSerialPort), [this](const uint8_t* bytes, size_t count) {
      std::lock_guard l(lock_);
      sent_.insert(sent_.end(), bytes, bytes + count);
    });
    // The input the device object's input channel follows carries SDI A.
    VARIANT source = U4(202);
    own_->SetCardProperty(43, &source);
    clock_.Lockstep(true);
  }

  ~SimulatedBridgeBackend() override {
    if (own_) {
      own_->device_detach();
      LoomsetDestroy(own_);
    }
    // The clock keeps moving while the stack shuts down (its waits end on it).
    clock_.Lockstep(false);
    tarn::kernel::ShutdownBoot();
    tarn::kernel::SetBootBench({});
    tarn::kernel::Stop();
    clock_.Stop();
    tarn::kernel::SetCheckHandler(nullptr);
    ForgetLoggedBootDriver();
  }

  // The card type and firmware the driver reports for the 0x210 card with
  // the bench's image.
  unsigned CardType() const override { return 13; }
  unsigned FirmwareVersion() const override { return 170; }
  bool RoutesConnectors() const override { return true; }
  bool HasScaler() const override { return false; }
  bool LoadsLookupTables() const override { return false; }
  bool PlaysAudioOutput() const override { return true; }
  // The bridge-chip driver's property table has no image geometry (49, 50,
  // 63) and no client identification: it answers them "not handled".
  bool HandlesProperty(unsigned id) const override {
    return id != CARD_PROPERTY_OUTPUT_LINE_BYTES && id != CARD_PROPERTY_OUTPUT_LINES &&
           id != CARD_PROPERTY_OUTPUT_PLACEMENT && id != CLIENT_IDENTIFY_PROPERTY;
  }
  // The input's luma gain; the card has no attribute 18.
  unsigned AnalogAttribute() const override { return 4; }
  // Without a signal the card's input has no frames, so no HANC buffers.
  bool HancInputWithoutSignal() const override { return false; }
  bool HasAnalogConnectors() const override { return true; }

  // The card keeps what was set.
  void WillAnswerProperty(unsigned, uint64_t) override {}
  // The property the contract fails next is one this driver never answers.
  void FailNextProperty() override {}
  void WillAnswerAnalog(unsigned, int32_t) override {}

  void SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) override {
    card_->SerialReceive(int(port), bytes.data(), bytes.size());
    // The bytes take their time on the line (about 0.3 ms each).
    Sleep(std::chrono::milliseconds(20 + bytes.size()));
  }

  void AudioArrives(CLoomset4* device, unsigned, unsigned, bool) override {
    // The contract's samples count from the first the card captures after
    // this restart; the card's ring and the driver's start empty.
    device->StopAudioCapture();
    auto base = std::make_shared<uint64_t>(~0ull);
    card_->SetAudioSampleSource([base](int, int channel, uint64_t index) {
      if (*base == ~0ull) *base = index;
      return uint32_t(uint16_t(AudioSample(unsigned(index - *base), unsigned(channel)))) << 8;
    });
    device->StartAudioCapture(0);
    Sleep(150ms);  // a few 20 ms blocks of the card's audio engine
  }

  bool PlayedAudio(unsigned channels, unsigned frames, std::vector<int16_t>* samples) override {
    Sleep(std::chrono::milliseconds(40 * frames + 100));  // the card plays 20 ms blocks
    const auto words = card_->AudioOutputWords();
    std::vector<std::vector<int32_t>> by_output;
    for (unsigned c = 0; c < channels; ++c) by_output.push_back(tarnhw::PlayedOutputSamples(words, int(c)));
    samples->clear();
    for (size_t s = 0; s < by_output[0].size(); ++s)
      for (unsigned c = 0; c < channels; ++c)
        samples->push_back(s < by_output[c].size() ? int16_t(by_output[c][s] >> 8) : int16_t(0));
    return true;
  }
  void SyncWaitPends() override {
    // Just after a field the next one is a whole field away; the clock
    // stands still until the wait has been sent (a busy host could let a
    // field pass first).
    unsigned count = 0;
    own_->wait_input_video_synch(UPD_FMT_FIELD, &count);
    clock_.Hold();
  }
  uint32_t CompleteSyncWait(HANDLE event, unsigned) override {
    // The clock stops at the step that completed the wait, so the count read
    // is the one the request completed with, however late this thread runs.
    clock_.HoldWhen([event] { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; });
    clock_.WaitHeld(std::chrono::seconds(10));
    unsigned count = 0;
    own_->get_input_video_synch_count(&count);
    clock_.Release();
    return count;
  }

  void HancOutputBufferFree() override {}
  void HancOutputExhausted(CLoomset4* device) override {
    for (int i = 0; i < 256 && GetHancBuffer(device, nullptr, 0) >= 0; ++i) {
    }
  }
  void HancInputFrame(bool signal) override {
    tarnhw::InputSignal s = card_->Signal(tarnhw::BridgeInput::SdiA);
    if (signal && s.mode == tarnhw::kNoVideoMode) s = saved_signal_;
    if (!signal && s.mode != tarnhw::kNoVideoMode) {
      saved_signal_ = s;
      s = {};
    }
    card_->SetInputSignal(tarnhw::BridgeInput::SdiA, s);
    Sleep(120ms);  // a few frames
    if (!signal) {
      // What was filled while the signal was there goes first.
      unsigned state = 0;
      for (int i = 0; i < 64 && GetHancInputBuffer(own_, nullptr, 2, &state) >= 0; ++i) {
      }
    }
  }

  void NothingCaptured() override {}
  CapturedFrameFacts CaptureFrame(CLoomset4* device) override {
    // Harvested and composted in turn, the fifo's buffers come round in a
    // fixed cycle, each frame's field count two on from the one before. The
    // backend harvests until the cycle closes; the contract harvests the
    // frame after the last, which then holds the cycle's next buffer.
    unsigned engine = CAPTURE;
    device->set_video_engine(&engine);
    device->video_capture_start(0);
    std::vector<unsigned> ids, counts;
    for (int i = 0; i < 2000 && (ids.size() < 3 || ids.back() != ids.front()); ++i) {
      TarnCaptureFrameInfo info{};
      int value = 0;
      if (GetVideo_CaptureFrameInfoEx(device, nullptr, &info, 1, &value) != 0) {
        Sleep(1ms);
        continue;
      }
      ids.push_back(info.buffer_id);
      counts.push_back(info.field_count);
      device->video_capture_compost(info.buffer_id);
    }
    if (ids.size() < 3 || ids.back() != ids.front()) return CapturedFrameFacts{0xFFFFFFFFu, 0, 0};
    // A frame of this interlaced input is two fields.
    for (size_t i = 1; i < counts.size(); ++i)
      if (counts[i] != counts[i - 1] + 2) {
        std::lock_guard l(lock_);
        problems_.push_back("captured frames " + std::to_string(i - 1) + " and " + std::to_string(i) +
                            " have field counts " + std::to_string(counts[i - 1]) + " and " +
                            std::to_string(counts[i]));
      }
    Sleep(40ms);  // the next frame is ready within one frame period
    return CapturedFrameFacts{ids[1], counts.back() + 2, 0};
  }
  void WillAnswerConnectors(const std::vector<ConnectorSetting>&) override {}
  void FrameHeld(CLoomset4* device, unsigned buffer_id) override {
    held_ = HoldPlaybackBuffer(device, buffer_id);
  }

  uint64_t StoredProperty(unsigned id) override {
    if (!HandlesProperty(id)) return ~0ull;
    VARIANT value = id == CARD_PROPERTY_START_FIELD ? U8(0) : U4(0);
    if (own_->QueryCardProperty(id, &value) != 0) return ~0ull;
    return value.vt == VT_UI8 ? value.ullVal : value.ulVal;
  }
  std::vector<uint8_t> SerialSent(unsigned port) override {
    if (port != kSerialPort) return {};
    // Until the line has been quiet for a while.
    size_t seen = ~size_t(0);
    for (int i = 0; i < 100; ++i) {
      Sleep(10ms);
      std::lock_guard l(lock_);
      if (sent_.size() == seen) break;
      seen = sent_.size();
    }
    std::lock_guard l(lock_);
    return std::exchange(sent_, {});
  }
  uint32_t FrameMemoryFormat(unsigned buffer_id) override {
    // The driver keeps a held frame's settings until it goes on air; then
    // the output takes its memory format.
    if (!held_) return ~0u;
    unsigned unique = 0;
    held_->video_playback_present(&unique, buffer_id, 1, 0, 0);
    held_->video_playback_start(0, 0);
    Sleep(150ms);
    VARIANT value = U4(~0u);
    own_->QueryCardProperty(VIDEO_MEMORY_FORMAT, &value);
    held_->video_playback_stop(0, 0);
    return value.ulVal;
  }
  bool SawOperation(const std::string& op) override;
  void RunClockFreely() override {}
  std::vector<std::string> Problems() const override {
    std::lock_guard l(lock_);
    return problems_;
  }

 private:
  static VARIANT U4(uint32_t v) {
    VARIANT var{};
    var.vt = VT_UI4;
    var.ulVal = v;
    return var;
  }
  static VARIANT U8(uint64_t v) {
    VARIANT var{};
    var.vt = VT_UI8;
    var.ullVal = v;
    return var;
  }

  mutable std::mutex lock_;
  std::vector<std::string> problems_;
  std::vector<uint8_t> sent_;
  CLoomset4* own_ = nullptr;
  tarnhw::BridgeCard* card_ = nullptr;
  tarnhw::InputSignal saved_signal_{};
  CLoomset4* held_ = nullptr;  // the device holding the tagged frame
  testing_support::PacedVirtualClock clock_;
};

bool SimulatedBridgeBackend::SawOperation(const std::string& op) {
  const bool seen = SawOperationAmong(op, TakeDriverRequests(), [](const DriverRequest& r) {
    switch (r.major) {
      case kRequestCreate:
        return RequestKind::Create;
      case kRequestRead:
        return RequestKind::Read;
      case kRequestWrite:
        return RequestKind::Write;
      default:
        return RequestKind::Control;
    }
  });
  return seen;
}

const ContractBackendRegistrar kBridge("SimulatedBridgeChip",
                                       [] { return std::make_unique<SimulatedBridgeBackend>(); });

}  // namespace
}  // namespace contract
