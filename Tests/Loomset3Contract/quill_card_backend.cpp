// The contract's backend on the simulated newest-family card through the
// whole stack: the core library's device object, the device library, the
// Win32 and kernel layers, the driver loaded from its library
// (TarnQuillDriver), and the bench's card on the layer's virtual clock. An
// upper filter over the card's device records what reaches the card (the
// card has no memory of requests it refused) and can fail the next property
// request. Arrangements act on the bench (the input signal, the audio the
// input carries, the far end of the RS-422 ports) and step the clock; the
// facts of a capture are read from what the card wrote.
#include <tarn/clock.h>
#include <tarn/kernel.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "contract_backend.h"
#include "operation_requests.h"
#include "workbench/Bench.h"

namespace contract {
namespace {

enum class Seen { Create, Read, Write, Control };
struct TapRecord {
  Seen kind;
  uint32_t code;
  std::vector<uint8_t> input;
};
struct TapState {
  std::mutex lock;
  std::vector<TapRecord> records;
  bool failNextProperty = false;
};
TapState& Tap() {
  static TapState tap;
  return tap;
}

struct TapExtension {
  PDEVICE_OBJECT lower;
};

NTSTATUS TapDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<TapExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
      TapRecord r{Seen::Control, stack->Parameters.DeviceIoControl.IoControlCode, {}};
      ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
      auto* buffer = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      if (buffer && in) r.input.assign(buffer, buffer + in);
      bool fail = false;
      {
        std::lock_guard l(Tap().lock);
        if (r.code == IOCTL_CARD_PROPERTY && Tap().failNextProperty) {
          Tap().failNextProperty = false;
          fail = true;
        }
        Tap().records.push_back(std::move(r));
      }
      if (fail) {
        irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_INVALID_PARAMETER;
      }
      break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_CREATE: {
      std::lock_guard l(Tap().lock);
      Tap().records.push_back(TapRecord{stack->MajorFunction == IRP_MJ_READ    ? Seen::Read
                                        : stack->MajorFunction == IRP_MJ_WRITE ? Seen::Write
                                                                               : Seen::Create,
                                        0,
                                        {}});
      break;
    }
    case IRP_MJ_POWER:
      PoStartNextPowerIrp(irp);
      IoSkipCurrentIrpStackLocation(irp);
      return PoCallDriver(ext->lower, irp);
    case IRP_MJ_PNP:
      if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The card's device deletes itself as it handles the removal: detach
        // from it first.
        PDEVICE_OBJECT lower = ext->lower;
        IoDetachDevice(lower);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDeleteDevice(device);
        return status;
      }
      break;
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

NTSTATUS TapEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = TapDispatch;
  return STATUS_SUCCESS;
}

constexpr int64_t kField = 20'000'000;  // 576i 50

class QuillCardBackend : public Backend {
 public:
  QuillCardBackend() {
    tarn::kernel::SetCheckHandler([this](const std::string& m) {
      std::lock_guard l(lock_);
      problems_.push_back(m);
    });
    {
      std::lock_guard l(Tap().lock);
      Tap().records.clear();
      Tap().failNextProperty = false;
    }
    tarn::clock::UseVirtual(1'000'000'000);
    tarn::kernel::Start({.processors = 2});
    tarn::kernel::SetMapRegisterLimit(4097);
    // The card's engine takes 64-bit host addresses: its buffers and the
    // pages it reaches may lie anywhere, above 4 GB too.
    tarn::kernel::SetPhysicalMemoryAbove4G(true);
    tarnhw::BenchDescription description;
    std::string error;
    if (!tarnhw::ParseBench("card quill 9 sdia=576i50 embedded.sdia=16 timecode.sdia=10:00:00:00\n",
                            &description, &error)) {
      problems_.push_back("bench: " + error);
      return;
    }
    bench_ = std::make_unique<tarnhw::Bench>(description);
    for (int port = 0; port < 4; ++port)
      bench_->Quill(0)->ConnectSerialPort(port, [this, port](const uint8_t* b, size_t n) {
        std::lock_guard l(lock_);
        sent_[port].insert(sent_[port].end(), b, b + n);
      });
    module_ = LoadLibraryA("TarnQuillDriver.dll");
    FARPROC address = module_ ? GetProcAddress(module_, "DriverEntry") : nullptr;
    PDRIVER_INITIALIZE entry = nullptr;
    if (address) memcpy(&entry, &address, sizeof entry);
    if (!entry) {
      problems_.push_back("the driver library TarnQuillDriver cannot be loaded");
      return;
    }
    driver_ = tarn::kernel::LoadDriver("TarnQuillDriver", entry);
    pdo_ = tarn::kernel::AddPciDevice(bench_->PciCards()[0].second);
    if (!driver_ || !pdo_ || tarn::kernel::StartDevice(pdo_, driver_) != 0) {
      problems_.push_back("the card does not start");
      return;
    }
    tapDriver_ = tarn::kernel::LoadDriver("QuillContractTap", TapEntry);
    PDEVICE_OBJECT tap = nullptr;
    if (tapDriver_ && NT_SUCCESS(IoCreateDevice(tapDriver_, sizeof(TapExtension), nullptr,
                                                FILE_DEVICE_UNKNOWN, 0, FALSE, &tap))) {
      PDEVICE_OBJECT fdo = pdo_->AttachedDevice;
      tap->Flags |= fdo->Flags & (DO_DIRECT_IO | DO_BUFFERED_IO | DO_POWER_PAGABLE);
      static_cast<TapExtension*>(tap->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(tap, pdo_);
      tap->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    Fields(4);
    // A transfer takes its bytes' time on the card's bus: while one runs the
    // clock moves on by small steps, so a caller blocked on it is served
    // however the test steps the fields.
    busRun_ = true;
    bus_ = std::thread([this] {
      tarnhw::QuillCard& card = *bench_->Quill(0);
      while (busRun_) {
        if (card.EngineBusy(true) || card.EngineBusy(false))
          tarn::clock::Advance(20'000);
        else
          std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }

  ~QuillCardBackend() override {
    busRun_ = false;
    if (bus_.joinable()) bus_.join();
    run_ = false;
    if (clock_.joinable()) clock_.join();
    if (own_) {
      own_->device_detach();
      LoomsetDestroy(own_);
    }
    tarn::kernel::WaitIdle();
    if (pdo_) tarn::kernel::RemoveDevice(pdo_);
    if (driver_) tarn::kernel::UnloadDriver(driver_);
    if (tapDriver_) tarn::kernel::UnloadDriver(tapDriver_);
    bench_.reset();
    tarn::kernel::SetMapRegisterLimit(64);
    tarn::kernel::SetPhysicalMemoryAbove4G(false);
    tarn::kernel::Stop();
    tarn::clock::UseReal();
    tarn::kernel::SetCheckHandler(nullptr);
    if (module_) FreeLibrary(module_);
  }

  unsigned CardType() const override { return 9; }
  unsigned FirmwareVersion() const override { return bench_ ? bench_->Quill(0)->Board().firmwareVersion : 0; }
  bool RoutesConnectors() const override { return false; }
  bool HasScaler() const override { return true; }
  bool LoadsLookupTables() const override { return false; }
  bool PlaysAudioOutput() const override { return true; }
  // The newest family's driver has no analog attribute request.
  bool KeepsAnalogAttributes() const override { return false; }

  // The card keeps what was set.
  void WillAnswerProperty(unsigned, uint64_t) override {}
  void FailNextProperty() override {
    std::lock_guard l(Tap().lock);
    Tap().failNextProperty = true;
  }
  void WillAnswerAnalog(unsigned, int32_t) override {}
  void SerialArrives(unsigned port, const std::vector<uint8_t>& bytes) override {
    bench_->Quill(0)->SerialReceive(int(port), bytes.data(), bytes.size());
    tarn::kernel::WaitIdle();
  }
  void AudioArrives(CLoomset4* device, unsigned, unsigned, bool) override {
    // The contract's samples count from the first the driver decodes after
    // this restart. Stopped, the card finishes the frame it had started and
    // then writes no audio; restarted, the first block it writes is the
    // first the driver reads, and the ring starts empty.
    device->StopAudioCapture();
    Fields(4);
    auto base = std::make_shared<uint64_t>(~0ull);
    bench_->Quill(0)->SetAudioSampleSource([base](int, int channel, uint64_t index) {
      if (*base == ~0ull) *base = index;
      return uint32_t(uint16_t(AudioSample(unsigned(index - *base), unsigned(channel)))) << 8;
    });
    device->StartAudioCapture(0);
    Fields(10);
    AudioDecoded();
  }
  bool PlayedAudio(unsigned channels, unsigned frames, std::vector<int16_t>* samples) override {
    Fields(2 * int(frames));
    const auto hanc = bench_->Quill(0)->OutputHanc();
    std::vector<std::vector<int32_t>> by_channel;
    for (unsigned c = 0; c < channels; ++c) by_channel.push_back(tarnhw::PlayedQuillSamples(hanc, int(c)));
    samples->clear();
    for (size_t s = 0; s < by_channel[0].size(); ++s)
      for (unsigned c = 0; c < channels; ++c)
        samples->push_back(s < by_channel[c].size() ? int16_t(by_channel[c][s] >> 8) : int16_t(0));
    return true;
  }
  void SyncWaitPends() override {}
  uint32_t CompleteSyncWait(HANDLE event, unsigned channel) override {
    // One field at a time: the request's completion reaches the caller's
    // event a moment (of real time) after the interrupt that completed it,
    // and no field may pass meanwhile.
    for (int i = 0; i < 8; ++i) {
      Fields(1);
      if (Signalled(event)) break;
    }
    return SyncCount(channel);
  }
  void HancOutputBufferFree() override {}
  void HancOutputExhausted(CLoomset4* device) override {
    for (int i = 0; i < 256 && GetHancBuffer(device, nullptr, 0) >= 0; ++i) {
    }
  }
  void HancInputFrame(bool signal) override {
    tarnhw::InputSignal s;
    if (signal) {
      s.mode = 0;
      s.embeddedChannels = 16;
    }
    bench_->Quill(0)->SetInputSignal(0, s);
    Fields(6);
    if (!signal) {
      // Without a signal the input runs on at the card's own timing. What was
      // filled before the driver saw the loss goes first.
      CLoomset4* own = Own();
      unsigned state = 0;
      for (int i = 0; own && i < 64 && GetHancInputBuffer(own, nullptr, 2, &state) >= 0; ++i) {
      }
      Fields(6);
    }
  }
  void NothingCaptured() override {}
  CapturedFrameFacts CaptureFrame(CLoomset4* device) override {
    // Capture and the frame's audio and timecodes start together, so the
    // first frame the driver captures (the first of the store) is the first
    // whose timecodes it keeps.
    tarnhw::QuillCard& card = *bench_->Quill(0);
    const std::vector<tarnhw::QuillInputFrame> before = card.InputFrames();
    const uint64_t after = before.empty() ? 0 : before.back().frame + 1;
    unsigned engine = CAPTURE;
    device->set_video_engine(&engine);
    device->InitAudioCaptureMode();
    device->StartAudioCapture(0);
    device->video_capture_start(0);
    // The card writes a frame at the next frame's start: find the first it
    // wrote into a capture buffer, with its block's first timecode word; at
    // that start the driver's field count is the frame's + 2.
    CapturedFrameFacts facts{0xFFFFFFFFu, 0, 0};
    for (int field = 0; field < 12 && facts.buffer_id == 0xFFFFFFFFu; ++field) {
      Fields(1);
      for (const tarnhw::QuillInputFrame& f : card.InputFrames()) {
        if (f.input != 0 || f.frame < after || !f.address) continue;
        facts.buffer_id = 0;
        facts.field_count = SyncCount(2) - 2;
        std::lock_guard l(card.Lock());
        if (f.hancAddress) facts.timecode = card.Bank(0).Read32(f.hancAddress & 0x3FFFFFFFu);
        break;
      }
    }
    // It is handed out from the next frame's start; its timecodes are
    // decoded after that.
    Fields(6);
    AudioDecoded();
    return facts;
  }
  void WillAnswerConnectors(const std::vector<ConnectorSetting>&) override {}
  void FrameHeld(CLoomset4* device, unsigned buffer_id) override {
    held_ = HoldPlaybackBuffer(device, buffer_id);
  }
  bool RunInputFields(unsigned fields) override {
    Fields(int(fields));
    return true;
  }

  uint64_t StoredProperty(unsigned id) override {
    uint64_t value = ~0ull;
    std::lock_guard l(Tap().lock);
    for (const TapRecord& r : Tap().records) {
      if (r.kind != Seen::Control || r.code != IOCTL_CARD_PROPERTY ||
          r.input.size() < sizeof(CardPropertyRecord))
        continue;
      CardPropertyRecord p;
      memcpy(&p, r.input.data(), sizeof p);
      if (p.id == id && p.get == 0) value = p.value64 ? p.value64 : p.value;
    }
    return value;
  }
  std::vector<uint8_t> SerialSent(unsigned port) override {
    Step(50'000'000);  // the bytes cross the line
    std::lock_guard l(lock_);
    return port < 4 ? sent_[port] : std::vector<uint8_t>{};
  }
  uint32_t FrameMemoryFormat(unsigned buffer_id) override {
    // The driver keeps a held frame's settings until it goes on air; then
    // the output takes its memory format.
    if (!held_) return ~0u;
    unsigned unique = 0;
    held_->video_playback_present(&unique, buffer_id, 1, 0, 0);
    held_->video_playback_start(0, 0);
    Fields(6);
    unsigned format = ~0u;
    if (held_->get_video_memory_format(&format) != 0) format = ~0u;
    held_->video_playback_stop(0, 0);
    return format;
  }
  bool SawOperation(const std::string& op) override {
    std::lock_guard l(Tap().lock);
    const bool seen = SawOperationAmong(op, Tap().records, [](const TapRecord& r) {
      static constexpr RequestKind kKinds[] = {RequestKind::Create, RequestKind::Read, RequestKind::Write,
                                               RequestKind::Control};
      return kKinds[int(r.kind)];
    });
    Tap().records.clear();
    return seen;
  }
  void RunClockFreely() override {
    if (clock_.joinable()) return;
    run_ = true;
    clock_ = std::thread([this] {
      while (run_) {
        tarn::clock::Advance(1'000'000);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::vector<std::string> Problems() const override {
    std::lock_guard l(lock_);
    return problems_;
  }

 private:
  void Step(int64_t ns) {
    tarn::clock::Advance(ns);
    tarn::kernel::WaitIdle();
  }
  void Fields(int n) {
    for (int i = 0; i < n; ++i) Step(kField);
  }
  // Whether the event is set within a second of real time (the virtual
  // clock stands still meanwhile).
  static bool Signalled(HANDLE event) {
    for (int i = 0; i < 1000; ++i) {
      if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Waits (in real time) until the driver's audio thread has decoded an input
  // frame into the ring it reports: it runs beside the interrupts and DPCs
  // that stepping the clock waits for.
  void AudioDecoded() {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    for (int i = 0; i < 1000; ++i) {
      AudioInputFrameRecord status{};
      status.channel = 2;
      status.operation = AUDIO_FRAME_STATUS;
      DWORD n = 0;
      if (!DeviceIoControl(h, IOCTL_CARD_AUDIO_INPUT_FRAME, &status, sizeof status, &status, sizeof status,
                           &n, nullptr) ||
          status.ring_status[4] > 0)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    CloseHandle(h);
  }
  // A device object of the backend's own, for reading the card back.
  CLoomset4* Own() {
    if (!own_) {
      own_ = LoomsetFactory4();
      if (own_ && own_->device_attach(1, 0) != 0) {
        LoomsetDestroy(own_);
        own_ = nullptr;
      }
    }
    return own_;
  }
  uint32_t SyncCount(unsigned channel) {
    HANDLE h = CreateFileA("\\\\.\\TarnfellCard0", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    uint32_t word = channel, count = 0;
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE) {
      DeviceIoControl(h, IOCTL_CARD_GET_VIDEO_SYNC_COUNT, &word, 4, &count, 4, &n, nullptr);
      CloseHandle(h);
    }
    return count;
  }

  mutable std::mutex lock_;
  std::vector<std::string> problems_;
  std::vector<uint8_t> sent_[4];
  std::unique_ptr<tarnhw::Bench> bench_;
  CLoomset4* own_ = nullptr;
  CLoomset4* held_ = nullptr;  // the device holding the tagged frame
  HMODULE module_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDRIVER_OBJECT tapDriver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  std::atomic<bool> run_{false};
  std::thread clock_;
  std::atomic<bool> busRun_{false};
  std::thread bus_;
};

const ContractBackendRegistrar kQuill("SimulatedNewestFamilyCard",
                                      [] { return std::make_unique<QuillCardBackend>(); });

}  // namespace
}  // namespace contract
