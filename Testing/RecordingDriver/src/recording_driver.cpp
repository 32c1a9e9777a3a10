// The recording driver: a WDM driver written against wdm.h that links one
// device per card as "\DosDevices\TarnfellCard<n>", records each request and
// answers it from the recorder's script.
#include "testing/recording_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace recdrv {

// Answers the requests sent to the card devices from the script in one shared Recorder and logs
// each as it arrives. DispatchRequest leads the way: Describe turns the request into a record,
// Record stores it and picks the answer, and then Finish fills the buffers and completes it or
// Hold keeps it pending. A held request ends through Release, CancelHeld or CancelHeldOfFile, and
// whichever gets hold of its cancel routine completes it. Bench starts the kernel, loads the
// driver and adds the cards, and its destructor undoes this; it resets the shared recorder at both
// ends, so Benches must not overlap.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Create:
      return "create";
    case Kind::Cleanup:
      return "cleanup";
    case Kind::Close:
      return "close";
    case Kind::Read:
      return "read";
    case Kind::Write:
      return "write";
    case Kind::Control:
      return "control";
  }
  return "?";
}

bool Match::Fits(const Recorded& r) const {
  if (r.kind != kind) return false;
  if (kind == Kind::Control && r.code != code) return false;
  return card < 0 || card == r.card;
}

Recorder& TheRecorder() {
  static auto* recorder = new Recorder;
  return *recorder;
}

void Recorder::Always(const Match& match, const Answer& answer) {
  std::lock_guard l(lock_);
  always_.emplace_back(match, answer);
}

void Recorder::Once(const Match& match, const Answer& answer) {
  std::lock_guard l(lock_);
  once_.emplace_back(match, answer);
}

std::vector<Recorded> Recorder::Requests() const {
  std::lock_guard l(lock_);
  return requests_;
}

std::vector<Recorded> Recorder::Requests(Kind kind, uint32_t code) const {
  std::lock_guard l(lock_);
  std::vector<Recorded> out;
  for (const Recorded& r : requests_)
    if (r.kind == kind && (code == 0 || r.code == code)) out.push_back(r);
  return out;
}

void Recorder::ClearRequests() {
  std::lock_guard l(lock_);
  requests_.clear();
  // The held requests' indexes point into the list just emptied. SIZE_MAX is beyond any size, so
  // MarkCancelled passes over it; an old index could mark a newer, unrelated record as cancelled.
  for (Held& h : held_) h.index = SIZE_MAX;
}

void Recorder::Reset() {
  std::lock_guard l(lock_);
  requests_.clear();
  for (Held& h : held_) h.index = SIZE_MAX;
  once_.clear();
  always_.clear();
}

size_t Recorder::HeldCount() const {
  std::lock_guard l(lock_);
  return held_.size();
}

size_t Recorder::CancelledCount() const {
  std::lock_guard l(lock_);
  return size_t(
      std::count_if(requests_.begin(), requests_.end(), [](const Recorded& r) { return r.cancelled; }));
}

bool Recorder::WaitHeld(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock l(lock_);
  // The test runs before any waiting, so enough held requests give true at once; `lock_` is free
  // during the wait, which lets Hold add to the list.
  return changed_.wait_for(l, timeout, [&] { return held_.size() >= count; });
}

// The driver's side of the recorder.
struct DriverSide {
  static constexpr size_t kWriteBytesKept = 64;

  struct Ext {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT lower;
    int card;
    char16_t link[48];
  };

  static inline int g_next_card = -1;
  static inline std::atomic<int> g_next_file{0};

  static Ext* ExtOf(PDEVICE_OBJECT d) { return static_cast<Ext*>(d->DeviceExtension); }
  static int FileOrdinal(PFILE_OBJECT file) {
    // FsContext holds the ordinal plus one, so that null can mean none: the first open stores 1
    // and reads back as 0.
    return file && file->FsContext ? int(reinterpret_cast<uintptr_t>(file->FsContext)) - 1 : -1;
  }

  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // Records the request and picks its answer.
  static size_t Record(Recorder& rec, Recorded request, Answer* answer) {
    // One lock covers the choice and the append, so two requests cannot take the same one-shot
    // answer and the index returned is that of this request.
    std::lock_guard l(rec.lock_);
    *answer = Answer{};
    bool found = false;
    for (auto it = rec.once_.begin(); it != rec.once_.end(); ++it) {
      if (it->first.Fits(request)) {
        *answer = it->second;
        rec.once_.erase(it);
        found = true;
        break;
      }
    }
    if (!found) {
      // The latest Always answer wins, so a test can override its fixture's.
      for (auto it = rec.always_.rbegin(); it != rec.always_.rend(); ++it) {
        if (it->first.Fits(request)) {
          *answer = it->second;
          break;
        }
      }
    }
    request.held = answer->hold;
    rec.requests_.push_back(std::move(request));
    return rec.requests_.size() - 1;
  }

  // Puts the answer in the request's buffers and completes it.
  static NTSTATUS Finish(PIRP irp, const Answer& answer) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!NT_SUCCESS(answer.status)) return Complete(irp, answer.status, 0);
    ULONG_PTR information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
      ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
      ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
      auto* buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
      ULONG method = stack->Parameters.DeviceIoControl.IoControlCode & 3;
      if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT) {
        // The system buffer holds the input only; the output is the caller's
        // locked buffer.
        uint8_t* data = irp->MdlAddress ? static_cast<uint8_t*>(
                                              MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority))
                                        : nullptr;
        if (data && !answer.output.empty())
          memcpy(data, answer.output.data(), std::min<size_t>(answer.output.size(), out));
      } else {
        // Input and output share this buffer, and the input is already in it. With 8 bytes in and
        // 32 out, bytes 8 to 31 are zeroed and the scripted output is then laid over the start.
        if (buffer && out > in) memset(buffer + in, 0, out - in);
        if (buffer && !answer.output.empty())
          memcpy(buffer, answer.output.data(), std::min<size_t>(answer.output.size(), out));
      }
      // An information of zero or more is used as given; -1 means the output's size, or the whole
      // output length when there is no output. The cap follows: a 16-byte record for an 8-byte
      // output reports 8.
      int64_t wanted = answer.information >= 0 ? answer.information
                       : answer.output.empty() ? int64_t(out)
                                               : int64_t(answer.output.size());
      information = ULONG_PTR(std::min<int64_t>(wanted, out));
    } else if (stack->MajorFunction == IRP_MJ_READ || stack->MajorFunction == IRP_MJ_WRITE) {
      ULONG length = stack->Parameters.Read.Length;
      if (stack->MajorFunction == IRP_MJ_READ && irp->MdlAddress && !answer.output.empty()) {
        auto* data = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        if (data) memcpy(data, answer.output.data(), std::min<size_t>(answer.output.size(), length));
      }
      int64_t wanted = answer.information >= 0 ? answer.information : int64_t(length);
      information = ULONG_PTR(std::min<int64_t>(wanted, length));
    }
    return Complete(irp, answer.status, information);
  }

  // The caller holds the recorder's lock. An index past the end, such as SIZE_MAX after a clear,
  // is ignored.
  static void MarkCancelled(Recorder& rec, size_t index) {
    if (index < rec.requests_.size()) rec.requests_[index].cancelled = true;
  }

  static void CancelHeld(PDEVICE_OBJECT, PIRP irp) {
    // The kernel calls a cancel routine with the cancel spin lock held. It is released before the
    // recorder's mutex is taken, so the two are not held together.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Recorder& rec = TheRecorder();
    {
      std::lock_guard l(rec.lock_);
      auto it = std::find_if(rec.held_.begin(), rec.held_.end(),
                             [irp](const Recorder::Held& h) { return h.irp == irp; });
      if (it != rec.held_.end()) {
        MarkCancelled(rec, it->index);
        rec.held_.erase(it);
      }
    }
    rec.changed_.notify_all();
    Complete(irp, STATUS_CANCELLED, 0);
  }

  static NTSTATUS Hold(Recorder& rec, PIRP irp, size_t index) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool cancelled = false;
    {
      std::lock_guard l(rec.lock_);
      // The routine is installed before Cancel is read, so a cancellation that came earlier is
      // seen by the test below and a later one finds the routine.
      IoSetCancelRoutine(irp, CancelHeld);
      // Getting the routine back means that CancelHeld will not run, so the request is completed
      // here. If null comes back, CancelHeld already has the request but cannot pass `lock_` yet;
      // the request is then queued so that CancelHeld finds it.
      if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        MarkCancelled(rec, index);
        cancelled = true;
      } else {
        // Marked pending before it is listed: once the lock is free, Release may complete it from
        // another thread, and it must not be touched here after that.
        IoMarkIrpPending(irp);
        rec.held_.push_back(Recorder::Held{irp, index, stack->FileObject});
      }
    }
    if (cancelled) return Complete(irp, STATUS_CANCELLED, 0);
    rec.changed_.notify_all();
    return STATUS_PENDING;
  }

  // Must run before Finish, which can overwrite the input in the shared system buffer. A missing
  // buffer or page list leaves the fields that depend on it at their defaults.
  static Recorded Describe(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Recorded r;
    r.card = ExtOf(device)->card;
    r.file = FileOrdinal(stack->FileObject);
    switch (stack->MajorFunction) {
      case IRP_MJ_CREATE:
        r.kind = Kind::Create;
        break;
      case IRP_MJ_CLEANUP:
        r.kind = Kind::Cleanup;
        break;
      case IRP_MJ_CLOSE:
        r.kind = Kind::Close;
        break;
      case IRP_MJ_READ:
      case IRP_MJ_WRITE: {
        bool write = stack->MajorFunction == IRP_MJ_WRITE;
        r.kind = write ? Kind::Write : Kind::Read;
        r.length = stack->Parameters.Read.Length;
        r.offset = uint64_t(stack->Parameters.Read.ByteOffset.QuadPart);
        if (irp->MdlAddress) {
          r.buffer = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(irp->MdlAddress));
          if (write) {
            auto* data = static_cast<const uint8_t*>(
                MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            // Bounded by the transfer and by kWriteBytesKept: a 4096-byte write keeps 64 bytes, a
            // 20-byte one keeps 20.
            if (data) r.input.assign(data, data + std::min<size_t>(r.length, kWriteBytesKept));
          }
        }
        break;
      }
      default: {
        r.kind = Kind::Control;
        r.code = stack->Parameters.DeviceIoControl.IoControlCode;
        r.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
        r.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
        auto* in = static_cast<const uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        if (in && r.input_length) r.input.assign(in, in + r.input_length);
        break;
      }
    }
    return r;
  }

  static NTSTATUS DispatchRequest(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Numbered before Describe runs, so the create's own record already carries the ordinal.
    if (stack->MajorFunction == IRP_MJ_CREATE && stack->FileObject)
      stack->FileObject->FsContext = reinterpret_cast<PVOID>(uintptr_t(g_next_file.fetch_add(1) + 1));
    Recorder& rec = TheRecorder();
    Answer answer;
    size_t index = Record(rec, Describe(device, irp), &answer);
    switch (stack->MajorFunction) {
      case IRP_MJ_CREATE:
        return Complete(irp, answer.status, 0);
      case IRP_MJ_CLEANUP:
        // Cleanup comes when the file's last handle is closed. Its held requests are cancelled
        // here because the close does not come until they are completed.
        CancelHeldOfFile(rec, stack->FileObject);
        return Complete(irp, STATUS_SUCCESS, 0);
      case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS, 0);
      default:
        // A failing status beats the hold: such an answer goes to Finish and fails at once.
        if (answer.hold && NT_SUCCESS(answer.status)) return Hold(rec, irp, index);
        return Finish(irp, answer);
    }
  }

  // Completes the held requests of one file (all of them when file is null).
  static void CancelHeldOfFile(Recorder& rec, PFILE_OBJECT file) {
    std::vector<PIRP> done;
    {
      std::lock_guard l(rec.lock_);
      for (auto it = rec.held_.begin(); it != rec.held_.end();) {
        // Null means that CancelHeld already has this request; the entry stays so that CancelHeld
        // can find it, and the request is not completed twice.
        if ((!file || it->file == file) && IoSetCancelRoutine(it->irp, nullptr)) {
          MarkCancelled(rec, it->index);
          done.push_back(it->irp);
          it = rec.held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    rec.changed_.notify_all();
    for (PIRP irp : done) Complete(irp, STATUS_CANCELLED, 0);
  }

  static NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here and hands the request back to DispatchPnp, which completes it
    // itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  static NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Ext* ext = ExtOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
      KEVENT event;
      KeInitializeEvent(&event, NotificationEvent, FALSE);
      // The driver below must start first. The stack location is copied, not skipped, because a
      // completion routine is set in the next one. The wait keeps `event`, a local, alive until
      // SignalDone has set it.
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
      IoCallDriver(ext->lower, irp);
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      return Complete(irp, irp->IoStatus.Status, 0);
    }
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The request must not be used after this call, so its status is kept for the return. The
      // link's name lies in the extension, which goes with the device, so the device is deleted
      // last.
      NTSTATUS status = IoCallDriver(ext->lower, irp);
      UNICODE_STRING link;
      RtlInitUnicodeString(&link, ext->link);
      IoDeleteSymbolicLink(&link);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      return status;
    }
    switch (stack->MinorFunction) {
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
      default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->lower, irp);
  }

  static NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtOf(device)->lower, irp);
  }

  static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    int card = ++g_next_card;
    char name8[48], link8[48];
    snprintf(name8, sizeof name8, "\\Device\\RecordingCard%d", card);
    snprintf(link8, sizeof link8, "\\DosDevices\\TarnfellCard%d", card);
    char16_t name16[48] = {};
    for (size_t i = 0; name8[i] && i + 1 < 48; ++i) name16[i] = char16_t(name8[i]);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, name16);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Ext), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    Ext* ext = ExtOf(device);
    memset(ext, 0, sizeof(Ext));
    ext->self = device;
    ext->card = card;
    for (size_t i = 0; link8[i] && i + 1 < 48; ++i) ext->link[i] = char16_t(link8[i]);
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!ext->lower) {
      IoDeleteDevice(device);
      return STATUS_NO_SUCH_DEVICE;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, ext->link);
    IoCreateSymbolicLink(&link, &name);
    // Has reads and writes arrive with a locked-page list in MdlAddress, which Describe and Finish
    // read.
    device->Flags |= DO_DIRECT_IO;
    // Cleared last: opens are refused while it is set.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
  }

  static void Unload(PDRIVER_OBJECT) {}
};

bool Recorder::Release(size_t index, const Answer& answer) {
  PIRP irp = nullptr;
  {
    std::lock_guard l(lock_);
    if (index >= held_.size()) return false;
    if (!IoSetCancelRoutine(held_[index].irp, nullptr)) return false;  // being cancelled
    irp = held_[index].irp;
    held_.erase(held_.begin() + ptrdiff_t(index));
  }
  changed_.notify_all();
  // Done outside the lock, because completion may run code that calls the recorder again. Finish
  // does not look at `hold`, so a released request cannot be held a second time.
  DriverSide::Finish(irp, answer);
  return true;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Numbering starts over at each load, so the next Bench's first card is TarnfellCard0 again.
  DriverSide::g_next_card = -1;
  driver->DriverUnload = DriverSide::Unload;
  driver->DriverExtension->AddDevice = DriverSide::AddDevice;
  for (UCHAR major :
       {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_READ, IRP_MJ_WRITE, IRP_MJ_DEVICE_CONTROL})
    driver->MajorFunction[major] = DriverSide::DispatchRequest;
  driver->MajorFunction[IRP_MJ_PNP] = DriverSide::DispatchPnp;
  driver->MajorFunction[IRP_MJ_POWER] = DriverSide::DispatchPower;
  return STATUS_SUCCESS;
}

Bench::Bench(int cards) {
  TheRecorder().Reset();
  // The handler keeps `this`, so the destructor takes it away before the members go.
  tarn::kernel::SetCheckHandler([this](const std::string& m) {
    std::lock_guard l(lock_);
    checks_.push_back(m);
  });
  tarn::kernel::Start({.processors = 1});
  driver_ = tarn::kernel::LoadDriver(kServiceName, DriverEntry);
  if (!driver_) return;
  started_ = true;
  for (int i = 0; i < cards; ++i) {
    tarn::kernel::PciCard card;
    card.subsystem_id = uint16_t(0x100 + i);
    PDEVICE_OBJECT pdo = tarn::kernel::AddPciDevice(card);
    // One failed card makes started() false, but the rest are still tried, and a device that was
    // added is kept for removal.
    if (!pdo || !NT_SUCCESS(tarn::kernel::StartDevice(pdo, driver_))) started_ = false;
    if (pdo) pdos_.push_back(pdo);
  }
}

Bench::~Bench() {
  // Held requests go first, so that neither WaitIdle nor the removal meets one. The driver is
  // unloaded after its devices are gone, since their removal runs its code.
  DriverSide::CancelHeldOfFile(TheRecorder(), nullptr);
  tarn::kernel::WaitIdle();
  for (PDEVICE_OBJECT pdo : pdos_) tarn::kernel::RemoveDevice(pdo);
  if (driver_) tarn::kernel::UnloadDriver(driver_);
  tarn::kernel::Stop();
  tarn::kernel::SetCheckHandler(nullptr);
  TheRecorder().Reset();
}

std::vector<std::string> Bench::Checks() const {
  std::lock_guard l(lock_);
  return checks_;
}

}  // namespace recdrv
