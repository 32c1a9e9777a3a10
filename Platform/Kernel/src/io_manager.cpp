// The I/O manager: device objects and their names, device stacks, IRPs and
// stack locations, completion and cancellation, remove locks, and the bridge
// that turns Win32 CreateFile/DeviceIoControl/ReadFile/WriteFile/CancelIo/
// CloseHandle on "\\.\Name" into IRPs to the driver that owns the device.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "internal.h"
#include "tarn/device_namespace.h"

namespace tarn::kernel::detail {
struct FileRecord;
namespace {

// --- Devices and names -------------------------------------------------------------
struct DeviceRecord {
  std::string name;  // lower case kernel name, empty when unnamed
  bool deleted = false;
};

std::recursive_mutex g_dev_lock;
std::set<PDEVICE_OBJECT> g_devices;
std::map<std::string, PDEVICE_OBJECT> g_names;  // lower case kernel name
std::map<std::string, std::string> g_links;     // lower case link -> lower case target
std::set<PDEVICE_OBJECT> g_shutdown;

DeviceRecord* RecordOf(PDEVICE_OBJECT d) { return static_cast<DeviceRecord*>(d->KernelData); }

// "\DosDevices\X" and "\??\X" are what user mode opens as "\\.\X".
bool DosName(const std::string& lower, std::string* user_name) {
  for (const char* prefix : {"\\dosdevices\\", "\\??\\", "\\global??\\"}) {
    size_t n = strlen(prefix);
    if (lower.compare(0, n, prefix) == 0 && lower.size() > n) {
      *user_name = lower.substr(n);
      return true;
    }
  }
  return false;
}

PDEVICE_OBJECT Resolve(const std::string& lower) {
  std::lock_guard l(g_dev_lock);
  std::string name = lower;
  auto link = g_links.find(name);
  if (link != g_links.end()) name = link->second;
  auto it = g_names.find(name);
  if (it == g_names.end()) return nullptr;
  InterlockedIncrement(&it->second->ReferenceCount);  // the caller's reference
  return it->second;
}

void FreeDevice(PDEVICE_OBJECT d) {
  delete RecordOf(d);
  free(d);
}

// --- IRPs -------------------------------------------------------------------------------
enum IrpOrigin { kDriverIrp, kSynchronousIrp, kManagerIrp };
constexpr uint32_t kIrpMagic = 0x49525021;  // "!PRI"

struct alignas(16) IrpHeader {
  uint32_t magic = kIrpMagic;
  std::atomic<int> refs{1};
  IrpOrigin origin = kDriverIrp;
  std::atomic<bool> completing{false};  // IoCompleteRequest under way or done
  std::atomic<bool> completed{false};   // the final completion ran
  std::atomic<bool> retired{false};     // given back (held in quarantine)
  NTSTATUS final_status = 0;
  ULONG_PTR final_information = 0;
  size_t bytes = 0;
  // Requests of the I/O manager.
  std::shared_ptr<devices::Request> request;
  std::function<void(NTSTATUS, ULONG_PTR)> on_done;
  FileRecord* file = nullptr;  // counted in the file's IRPs until completed
  UCHAR major = 0;
  ULONG code = 0;
  bool copy_back = false;  // buffered output goes back to the caller
  bool length_checked = false;
  void* user_output = nullptr;
  ULONG output_length = 0;
  void* system_buffer = nullptr;
  ULONG sent_length = 0;   // of the system buffer, what the caller sent
  uint64_t fill_seed = 0;  // nonzero: the rest was filled from it
  PMDL mdl = nullptr;
  bool is32 = false;
  PIO_STACK_LOCATION top = nullptr;
};

IrpHeader* HeaderOf(PIRP irp) { return reinterpret_cast<IrpHeader*>(irp) - 1; }

// --- Output the driver never wrote ------------------------------------------------
// With the check on, the part of a system buffer the caller did not send is
// filled with bytes drawn afresh for each request, which no driver can know;
// a run of them still in place in the output a driver reports was not written
// by it. Four in a row: one byte the driver wrote matches its fill byte one
// time in 256, four one time in four billion.
constexpr size_t kUnwrittenRun = 4;
std::atomic<bool> g_unwritten_check{false};
std::atomic<uint64_t> g_unwritten_requests{0};

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}


uint64_t UnwrittenOutputSeed() {
  if (!g_unwritten_check.load(std::memory_order_relaxed)) return 0;
  return Mix(g_unwritten_requests.fetch_add(1, std::memory_order_relaxed)) | 1;
}

// Byte i of the fill is byte i % 8 of Mix(seed + i / 8).
void FillUnwritten(void* buffer, size_t from, size_t to, uint64_t seed) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  for (size_t i = from; i < to;) {
    const uint64_t word = Mix(seed + i / 8);
    for (; i < to; ++i) {
      bytes[i] = uint8_t(word >> (8 * (i % 8)));
      if (i % 8 == 7) {
        ++i;
        break;
      }
    }
  }
}

// The first byte of a run of kUnwrittenRun fill bytes in [from, to), or
// SIZE_MAX.
size_t UnwrittenRun(const void* buffer, size_t from, size_t to, uint64_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t run = 0;
  for (size_t i = from; i < to;) {
    const uint64_t word = Mix(seed + i / 8);
    for (; i < to; ++i) {
      run = bytes[i] == uint8_t(word >> (8 * (i % 8))) ? run + 1 : 0;
      if (run == kUnwrittenRun) return i + 1 - run;
      if (i % 8 == 7) {
        ++i;
        break;
      }
    }
  }
  return SIZE_MAX;
}

PIRP NewIrp(CCHAR stack_size, IrpOrigin origin) {
  if (stack_size < 1) stack_size = 1;
  size_t bytes = sizeof(IrpHeader) + sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION);
  void* memory = calloc(1, bytes);
  if (!memory) return nullptr;
  auto* h = new (memory) IrpHeader;
  h->origin = origin;
  h->bytes = bytes;
  auto* irp = reinterpret_cast<PIRP>(h + 1);
  irp->Size = USHORT(sizeof(IRP) + size_t(stack_size) * sizeof(IO_STACK_LOCATION));
  irp->StackCount = stack_size;
  irp->CurrentLocation = CCHAR(stack_size + 1);
  auto* stack = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
  irp->Tail.Overlay.CurrentStackLocation = stack + stack_size;
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  return irp;
}

void FreeIrpMemory(IrpHeader* h) {
  h->magic = 0;
  h->~IrpHeader();
  free(h);
}

// IRPs that are given back stay readable for a while, marked retired, so that
// a driver completing, cancelling or freeing one again gets a check message
// instead of writing memory that is already someone else's.
constexpr size_t kQuarantinedIrps = 4096;
std::mutex g_quarantine_lock;
std::deque<IrpHeader*>& g_quarantine = *new std::deque<IrpHeader*>;

void DeleteIrp(PIRP irp) {
  IrpHeader* h = HeaderOf(irp);
  h->request.reset();
  h->on_done = nullptr;
  h->retired = true;
  IrpHeader* oldest = nullptr;
  {
    std::lock_guard l(g_quarantine_lock);
    g_quarantine.push_back(h);
    if (g_quarantine.size() > kQuarantinedIrps) {
      oldest = g_quarantine.front();
      g_quarantine.pop_front();
    }
  }
  if (oldest) FreeIrpMemory(oldest);
}

void ReleaseIrp(PIRP irp) {
  if (HeaderOf(irp)->refs.fetch_sub(1) == 1) DeleteIrp(irp);
}

// An IRP pointer a driver hands back: false (after the check) when it is not
// an IRP or was already given back.
bool UsableIrp(PIRP irp, const char* who) {
  if (!irp) {
    ReportCheck(Format("%s of a null IRP", who));
    return false;
  }
  IrpHeader* h = HeaderOf(irp);
  if (h->magic != kIrpMagic) {
    ReportCheck(Format("%s of something that is not an IRP", who));
    return false;
  }
  if (h->retired.load()) {
    ReportCheck(Format("%s of an IRP that is already completed and freed", who));
    return false;
  }
  return true;
}

KSPIN_LOCK g_cancel_lock = 0;

NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

const char* MajorName(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE:
      return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
      return "IRP_MJ_CLOSE";
    case IRP_MJ_CLEANUP:
      return "IRP_MJ_CLEANUP";
    case IRP_MJ_READ:
      return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
      return "IRP_MJ_WRITE";
    case IRP_MJ_DEVICE_CONTROL:
      return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_PNP:
      return "IRP_MJ_PNP";
    case IRP_MJ_POWER:
      return "IRP_MJ_POWER";
    case IRP_MJ_SHUTDOWN:
      return "IRP_MJ_SHUTDOWN";
    default:
      return "IRP";
  }
}

const char* IrpName(const IrpHeader* h) {
  if (h->origin == kManagerIrp) return MajorName(h->major);
  return h->origin == kSynchronousIrp ? "synchronous request" : "driver-allocated";
}

// Calls the top of the stack for a request of the I/O manager and checks that
// the dispatch routine's result agrees with what it did to the IRP.
NTSTATUS CallTop(PDEVICE_OBJECT device, PIRP irp) {
  IrpHeader* h = HeaderOf(irp);
  h->top = IoGetNextIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(device, irp);
  bool marked = __atomic_load_n(&h->top->Control, __ATOMIC_SEQ_CST) & SL_PENDING_RETURNED;
  const char* what = MajorName(h->major);
  if (marked && status != STATUS_PENDING) {
    ReportCheck(
        Format("%s (code 0x%08X): the dispatch routine marked the IRP pending but returned 0x%08X instead of "
               "STATUS_PENDING",
               what, h->code, uint32_t(status)));
  } else if (!marked && status == STATUS_PENDING) {
    ReportCheck(Format(
        "%s (code 0x%08X): the dispatch routine returned STATUS_PENDING without marking the IRP pending",
        what, h->code));
  } else if (status != STATUS_PENDING && !h->completed.load()) {
    ReportCheck(Format("%s (code 0x%08X): the dispatch routine returned 0x%08X without completing the IRP",
                       what, h->code, uint32_t(status)));
  } else if (status != STATUS_PENDING && h->final_status != status) {
    ReportCheck(
        Format("%s (code 0x%08X): the dispatch routine returned 0x%08X but completed the IRP with 0x%08X",
               what, h->code, uint32_t(status), uint32_t(h->final_status)));
  }
  return status;
}

}  // namespace

void ReleaseDeviceReference(PDEVICE_OBJECT device) {
  std::lock_guard l(g_dev_lock);
  if (InterlockedDecrement(&device->ReferenceCount) == 0 && RecordOf(device)->deleted) {
    g_devices.erase(device);
    FreeDevice(device);
  }
}

bool IsDeviceObject(PVOID p) {
  std::lock_guard l(g_dev_lock);
  return g_devices.count(static_cast<PDEVICE_OBJECT>(p)) != 0;
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  std::lock_guard l(g_dev_lock);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

PIRP AllocateIrpWithEvent(CCHAR stack_size, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = NewIrp(stack_size, kSynchronousIrp);
  if (!irp) return nullptr;
  irp->UserEvent = event;
  irp->UserIosb = iosb;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  return irp;
}

NTSTATUS SendSynchronous(PDEVICE_OBJECT device, PIRP irp) {
  PKEVENT event = irp->UserEvent;
  PIO_STATUS_BLOCK iosb = irp->UserIosb;
  NTSTATUS status = IoCallDriver(device, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    status = iosb->Status;
  }
  return status;
}

// --- The bridge from the Win32 device namespace ---------------------------------------------
// An open file object. Its handle and every IRP issued on it keep it: the last
// handle close sends CLEANUP, and CLOSE follows once the last of its IRPs has
// completed (a driver may keep a request without a cancel routine past the
// close). Then the file object and its device reference go.
struct FileRecord {
  PFILE_OBJECT file = nullptr;
  uint64_t process = 0;
  bool is32 = false;
  std::mutex lock;
  std::unordered_map<devices::Request*, PIRP> live;  // requests whose IRP is out
  int irps = 0;                                      // IRPs issued and not yet completed
  bool handle_closed = false;
  bool close_sent = false;
};

void SendCloseAndForget(FileRecord* record);

namespace {

BOOLEAN CancelIrp(PIRP irp, bool from_driver);

// One IRP of the file completed (any IRQL): the close may now be due. It is
// sent from a system worker thread at PASSIVE_LEVEL.
void FileIrpDone(FileRecord* record) {
  bool close = false;
  {
    std::lock_guard l(record->lock);
    close = --record->irps == 0 && record->handle_closed && !record->close_sent;
    if (close) record->close_sent = true;
  }
  if (close) QueueSystemWork([record] { SendCloseAndForget(record); });
}

class KernelFile : public devices::DeviceFile {
 public:
  explicit KernelFile(FileRecord* record) : record_(record) {}

  NTSTATUS Dispatch(const std::shared_ptr<devices::Request>& request, ULONG_PTR* information) override;
  void Cancel(const std::shared_ptr<devices::Request>& request) override;
  void Close() override;

 private:
  FileRecord* record_;  // outlives this object until CLOSE has been sent
};

}  // namespace

// Sends a create, cleanup or close and waits for it.
// The top of a file's device stack, or null once its device was deleted (a
// removed card: requests on handles still open then fail without reaching
// the driver).
PDEVICE_OBJECT LiveTop(PFILE_OBJECT file) {
  std::lock_guard l(g_dev_lock);
  if (RecordOf(file->DeviceObject)->deleted) return nullptr;
  PDEVICE_OBJECT top = file->DeviceObject;
  while (top->AttachedDevice) top = top->AttachedDevice;
  return top;
}

NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, ACCESS_MASK access, ULONG options, USHORT share) {
  PDEVICE_OBJECT top = LiveTop(file);
  if (!top) return major == IRP_MJ_CREATE ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
  PIRP irp = NewIrp(top->StackSize, kManagerIrp);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IrpHeader* h = HeaderOf(irp);
  h->refs = 2;
  h->major = major;
  h->is32 = CurrentProcessIs32Bit();
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  NTSTATUS result = STATUS_PENDING;
  h->on_done = [&](NTSTATUS status, ULONG_PTR) {
    result = status;
    KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
  };
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = major;
  stack->FileObject = file;
  if (major == IRP_MJ_CREATE) {
    stack->Parameters.Create.DesiredAccess = access;
    stack->Parameters.Create.Options = options;
    stack->Parameters.Create.ShareAccess = share;
  }
  CallTop(top, irp);
  ReleaseIrp(irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return result;
}

NTSTATUS KernelFile::Dispatch(const std::shared_ptr<devices::Request>& request, ULONG_PTR* information) {
  PDEVICE_OBJECT top = LiveTop(record_->file);
  if (!top) return STATUS_NO_SUCH_DEVICE;
  PIRP irp = NewIrp(top->StackSize, kManagerIrp);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IrpHeader* h = HeaderOf(irp);
  h->refs = 2;  // the dispatch and the completion
  h->request = request;
  h->is32 = CurrentProcessIs32Bit();
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = record_->file;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->FileObject = record_->file;
  ULONG in_len = request->input_length(), out_len = request->output_length();
  NTSTATUS refused = STATUS_SUCCESS;

  auto lock_mdl = [&](void* buffer, ULONG length, LOCK_OPERATION op) {
    if (!length) return;
    h->mdl = AllocateMdlInternal(buffer, length);
    if (!h->mdl) {
      refused = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    // A buffer the caller may not access that way (unmapped, or read-only for
    // a transfer into it) fails the request before the driver sees it.
    refused = ProbeAndLock(h->mdl, op);
    if (refused != STATUS_SUCCESS) return;
    irp->MdlAddress = h->mdl;
  };
  auto system_buffer = [&](ULONG length, const void* input, ULONG input_length) {
    if (!length) return;
    h->system_buffer = malloc(length);
    if (!h->system_buffer) {
      refused = STATUS_INSUFFICIENT_RESOURCES;
      return;
    }
    if (input_length) memcpy(h->system_buffer, input, input_length);
    // What the caller did not send is poisoned, so a driver that reads output
    // space as input sees garbage here as it would on the real system.
    h->sent_length = input_length;
    h->fill_seed = UnwrittenOutputSeed();
    if (h->fill_seed)
      FillUnwritten(h->system_buffer, input_length, length, h->fill_seed);
    else
      memset(static_cast<char*>(h->system_buffer) + input_length, 0xCD, length - input_length);
    irp->AssociatedIrp.SystemBuffer = h->system_buffer;
  };

  switch (request->kind()) {
    case devices::RequestKind::Control: {
      h->major = IRP_MJ_DEVICE_CONTROL;
      h->code = request->control_code();
      stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
      stack->Parameters.DeviceIoControl.IoControlCode = h->code;
      stack->Parameters.DeviceIoControl.InputBufferLength = in_len;
      stack->Parameters.DeviceIoControl.OutputBufferLength = out_len;
      h->user_output = request->output();
      h->output_length = out_len;
      h->length_checked = true;
      switch (METHOD_FROM_CTL_CODE(h->code)) {
        case METHOD_BUFFERED:
          system_buffer(in_len > out_len ? in_len : out_len, request->input(), in_len);
          h->copy_back = true;
          break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
          system_buffer(in_len, request->input(), in_len);
          lock_mdl(request->output(), out_len,
                   METHOD_FROM_CTL_CODE(h->code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
          break;
        default:
          stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(request->input());
          irp->UserBuffer = request->output();
          break;
      }
      break;
    }
    case devices::RequestKind::Read:
    case devices::RequestKind::Write: {
      bool read = request->kind() == devices::RequestKind::Read;
      h->major = read ? IRP_MJ_READ : IRP_MJ_WRITE;
      stack->MajorFunction = h->major;
      ULONG length = read ? out_len : in_len;
      void* buffer = read ? request->output() : const_cast<void*>(request->input());
      stack->Parameters.Read.Length = length;
      stack->Parameters.Read.ByteOffset.QuadPart = LONGLONG(request->offset());
      h->output_length = length;
      h->length_checked = true;
      if (top->Flags & DO_DIRECT_IO) {
        lock_mdl(buffer, length, read ? IoWriteAccess : IoReadAccess);
      } else if (top->Flags & DO_BUFFERED_IO) {
        system_buffer(length, read ? nullptr : buffer, read ? 0 : length);
        if (read) {
          h->copy_back = true;
          h->user_output = buffer;
        }
      } else {
        irp->UserBuffer = buffer;
      }
      break;
    }
  }
  if (refused != STATUS_SUCCESS) {
    if (h->mdl) {
      if (h->mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(h->mdl);
      free(h->mdl);
    }
    free(h->system_buffer);
    DeleteIrp(irp);
    return refused;
  }
  h->file = record_;
  {
    std::lock_guard l(record_->lock);
    record_->live[request.get()] = irp;
    record_->irps++;
  }
  NTSTATUS status = CallTop(top, irp);
  // The final values are read only once the completion is seen (they are
  // written before the flag).
  bool done = status != STATUS_PENDING && h->completed.load();
  NTSTATUS final_status = done ? h->final_status : STATUS_PENDING;
  ULONG_PTR final_information = done ? h->final_information : 0;
  ReleaseIrp(irp);
  if (!done) return devices::kStatusPending;
  *information = final_information;
  return final_status;
}

// The IRP's cancel routine runs (when it has one); a driver that keeps the
// request without one completes it in its own time.
void KernelFile::Cancel(const std::shared_ptr<devices::Request>& request) {
  PIRP irp = nullptr;
  {
    std::lock_guard l(record_->lock);
    auto it = record_->live.find(request.get());
    if (it == record_->live.end()) return;
    irp = it->second;
    HeaderOf(irp)->refs.fetch_add(1);
  }
  CancelIrp(irp, false);
  ReleaseIrp(irp);
}

void SendCloseAndForget(FileRecord* record) {
  {
    ScopedProcess as(record->process, record->is32);
    SendFileRequest(record->file, IRP_MJ_CLOSE, 0, 0, 0);
  }
  ReleaseDeviceReference(record->file->DeviceObject);
  delete record->file;
  delete record;
}

void KernelFile::Close() {
  FileRecord* record = record_;
  record_ = nullptr;
  auto cleanup = [record] {
    {
      ScopedProcess as(record->process, record->is32);
      SendFileRequest(record->file, IRP_MJ_CLEANUP, 0, 0, 0);
    }
    bool close = false;
    {
      std::lock_guard l(record->lock);
      record->handle_closed = true;
      close = record->irps == 0 && !record->close_sent;
      if (close) record->close_sent = true;
    }
    if (close) SendCloseAndForget(record);
  };
  // The last reference to a handle's file can go in a completion, on a DPC
  // while another thread closes the handle: cleanup and close then wait for
  // the driver, which only a thread at PASSIVE_LEVEL may do, so they go to
  // the system worker thread, as the object manager defers a deletion.
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
    QueueSystemWork(cleanup);
  else
    cleanup();
}

class KernelProvider : public devices::DeviceProvider {
 public:
  explicit KernelProvider(std::string kernel_name) : kernel_name_(std::move(kernel_name)) {}
  NTSTATUS Open(const std::string&, DWORD access, DWORD share, DWORD,
                std::unique_ptr<devices::DeviceFile>* out) override {
    PDEVICE_OBJECT device = Resolve(kernel_name_);
    if (!device) return STATUS_NO_SUCH_DEVICE;
    auto* file = new FILE_OBJECT{};
    file->Type = 5;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE, access, 0, USHORT(share));
    if (!NT_SUCCESS(status)) {
      ReleaseDeviceReference(device);
      delete file;
      return status;
    }
    auto* record = new FileRecord;
    record->file = file;
    record->process = CurrentProcessId();
    record->is32 = CurrentProcessIs32Bit();
    file->KernelData = record;
    *out = std::make_unique<KernelFile>(record);
    return STATUS_SUCCESS;
  }

 private:
  std::string kernel_name_;
};

void PublishDosName(const std::string& lower) {
  std::string user;
  if (DosName(lower, &user)) devices::RegisterDevice(user, std::make_shared<KernelProvider>(lower));
}

void WithdrawDosName(const std::string& lower) {
  std::string user;
  if (DosName(lower, &user)) devices::UnregisterDevice(user);
}

}  // namespace tarn::kernel::detail

using namespace tarn::kernel::detail;
using tarn::kernel::ReportCheck;

// --- Device objects ------------------------------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING name, ULONG type,
                        ULONG characteristics, BOOLEAN exclusive, PDEVICE_OBJECT* device) {
  std::string lower = name ? Lower(Narrow(name)) : std::string();
  std::lock_guard l(g_dev_lock);
  if (!lower.empty() && (g_names.count(lower) || g_links.count(lower))) return STATUS_OBJECT_NAME_COLLISION;
  size_t header = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
  auto* d = static_cast<PDEVICE_OBJECT>(calloc(1, header + extension_size));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->Type = 3;
  d->Size = USHORT(sizeof(DEVICE_OBJECT) + extension_size);
  d->DriverObject = driver;
  d->DeviceExtension = extension_size ? reinterpret_cast<char*>(d) + header : nullptr;
  d->DeviceType = type;
  d->Characteristics = characteristics;
  d->StackSize = 1;
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  auto* record = new DeviceRecord;
  record->name = lower;
  d->KernelData = record;
  g_devices.insert(d);
  if (driver) {
    d->NextDevice = driver->DeviceObject;
    driver->DeviceObject = d;
  }
  if (!lower.empty()) {
    g_names[lower] = d;
    PublishDosName(lower);
  }
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(PDEVICE_OBJECT device) {
  // The device's own DPC may still be queued or running: it must be done
  // before the object goes.
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) RetireDpc(&device->Dpc);
  std::lock_guard l(g_dev_lock);
  DeviceRecord* record = RecordOf(device);
  if (record->deleted) {
    ReportCheck("IoDeleteDevice of a device object that is already deleted");
    return;
  }
  if (device->AttachedDevice)
    ReportCheck("IoDeleteDevice of a device that still has a device attached above it");
  record->deleted = true;
  if (!record->name.empty()) {
    g_names.erase(record->name);
    WithdrawDosName(record->name);
  }
  g_shutdown.erase(device);
  if (PDRIVER_OBJECT driver = device->DriverObject) {
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == device) {
        *p = device->NextDevice;
        break;
      }
    }
  }
  if (device->ReferenceCount == 0) {
    g_devices.erase(device);
    FreeDevice(device);
  }
}

// Links are kept as names: a link may be made before or after its target.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link, PUNICODE_STRING target) {
  std::string l_name = Lower(Narrow(link)), t_name = Lower(Narrow(target));
  if (l_name == t_name) return STATUS_OBJECT_NAME_COLLISION;  // the device already lives at that name
  std::lock_guard l(g_dev_lock);
  if (g_links.count(l_name) || g_names.count(l_name)) return STATUS_OBJECT_NAME_COLLISION;
  g_links[l_name] = t_name;
  PublishDosName(l_name);
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link) {
  std::string l_name = Lower(Narrow(link));
  std::lock_guard l(g_dev_lock);
  if (!g_links.erase(l_name)) return STATUS_OBJECT_NAME_NOT_FOUND;
  WithdrawDosName(l_name);
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  std::lock_guard l(g_dev_lock);
  if (!target || RecordOf(target)->deleted) return nullptr;
  PDEVICE_OBJECT top = target;
  while (top->AttachedDevice) top = top->AttachedDevice;
  top->AttachedDevice = source;
  source->StackSize = CCHAR(top->StackSize + 1);
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT lower) {
  std::lock_guard l(g_dev_lock);
  lower->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  std::lock_guard l(g_dev_lock);
  while (device->AttachedDevice) device = device->AttachedDevice;
  InterlockedIncrement(&device->ReferenceCount);
  return device;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  std::lock_guard l(g_dev_lock);
  g_shutdown.insert(device);
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  std::lock_guard l(g_dev_lock);
  g_shutdown.erase(device);
}

namespace tarn::kernel {
void Shutdown() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    std::lock_guard l(detail::g_dev_lock);
    devices.assign(detail::g_shutdown.begin(), detail::g_shutdown.end());
  }
  for (PDEVICE_OBJECT d : devices) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, d, nullptr, 0, nullptr, &event, &iosb);
    if (irp) detail::SendSynchronous(d, irp);
  }
}

void SetUnwrittenOutputCheck(bool on) { detail::g_unwritten_check = on; }
}  // namespace tarn::kernel

// --- IRPs --------------------------------------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stack_size, BOOLEAN) { return NewIrp(stack_size, kDriverIrp); }

void IoFreeIrp(PIRP irp) {
  if (!UsableIrp(irp, "IoFreeIrp")) return;
  if (HeaderOf(irp)->origin != kDriverIrp) {
    ReportCheck("IoFreeIrp of an IRP the driver did not allocate");
    return;
  }
  DeleteIrp(irp);
}

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER offset, PKEVENT event, PIO_STATUS_BLOCK iosb) {
  PIRP irp = AllocateIrpWithEvent(device->StackSize, event, iosb);
  if (!irp) return nullptr;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = UCHAR(major);
  if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
    stack->Parameters.Read.Length = length;
    if (offset) stack->Parameters.Read.ByteOffset = *offset;
    irp->UserBuffer = buffer;
  }
  irp->RequestorMode = KernelMode;
  return irp;
}

NTSTATUS IoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
  if (!UsableIrp(irp, "IoCallDriver")) return STATUS_INVALID_PARAMETER;
  IoSetNextIrpStackLocation(irp);
  if (irp->CurrentLocation <= 0) {
    ReportCheck("IoCallDriver with no stack location left (the IRP was allocated with too small a stack)");
    IoSkipCurrentIrpStackLocation(irp);
    return STATUS_INVALID_PARAMETER;
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  PDRIVER_OBJECT driver = device->DriverObject;
  PDRIVER_DISPATCH dispatch = driver ? driver->MajorFunction[stack->MajorFunction] : nullptr;
  if (!dispatch) dispatch = InvalidRequest;
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS status;
  {
    DriverScope scope(driver);
    status = dispatch(device, irp);
  }
  if (KeGetCurrentIrql() != before)
    ReportCheck(Format("%s dispatch routine returned at IRQL %u; it was called at %u",
                       MajorName(stack->MajorFunction), KeGetCurrentIrql(), before));
  return status;
}

static void FinalCompletion(PIRP irp) {
  IrpHeader* h = HeaderOf(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR information = irp->IoStatus.Information;
  if (h->origin == kDriverIrp) {
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    h->completed = true;
    if (irp->UserEvent) KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    return;
  }
  if (h->origin == kSynchronousIrp) {
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    PKEVENT event = irp->UserEvent;
    DeleteIrp(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return;
  }
  if (h->length_checked && information > h->output_length && NT_SUCCESS(status)) {
    ReportCheck(Format("%s (code 0x%08X): the driver reported %zu bytes of output for a %u-byte buffer",
                       MajorName(h->major), h->code, size_t(information), h->output_length));
    information = h->output_length;
  }
  bool error = (uint32_t(status) >> 30) == 3;
  if (h->copy_back && !error && h->fill_seed && information) {
    const size_t reported = information < h->output_length ? information : h->output_length;
    const size_t at = UnwrittenRun(h->system_buffer, h->sent_length, reported, h->fill_seed);
    if (at != SIZE_MAX)
      ReportCheck(Format("%s (code 0x%08X): the driver reported %zu bytes of output, and those from byte %zu are "
                         "ones it never wrote",
                         MajorName(h->major), h->code, reported, at));
  }
  if (h->copy_back && !error && h->user_output && information)
    memcpy(h->user_output, h->system_buffer, information < h->output_length ? information : h->output_length);
  if (h->mdl) {
    if (h->mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(h->mdl);
    free(h->mdl);
    h->mdl = nullptr;
    irp->MdlAddress = nullptr;
  }
  free(h->system_buffer);
  h->system_buffer = nullptr;
  h->final_status = status;
  h->final_information = error ? 0 : information;
  h->completed = true;
  FileRecord* file = h->file;
  if (file) {
    std::lock_guard l(file->lock);
    file->live.erase(h->request.get());
  }
  if (h->request) h->request->Complete(status, h->final_information);
  if (h->on_done) h->on_done(status, h->final_information);
  ReleaseIrp(irp);
  if (file) FileIrpDone(file);
}

void IoCompleteRequest(PIRP irp, CCHAR) {
  if (!UsableIrp(irp, "IoCompleteRequest")) return;
  IrpHeader* h = HeaderOf(irp);
  if (KeGetCurrentIrql() > DISPATCH_LEVEL) ReportCheck("IoCompleteRequest above DISPATCH_LEVEL");
  // One completion at a time: a second one (from another DPC, a time-out or a
  // cancel routine that lost a race) is the driver's fault and goes no further.
  if (h->completing.exchange(true)) {
    ReportCheck(Format("IoCompleteRequest of an IRP (%s) that is already completed", IrpName(h)));
    return;
  }
  if (irp->IoStatus.Status == STATUS_PENDING)
    ReportCheck(Format("IoCompleteRequest of an IRP (%s) with status STATUS_PENDING", MajorName(h->major)));
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST))
    ReportCheck(
        Format("IoCompleteRequest of an IRP (%s) whose cancel routine is still set", MajorName(h->major)));
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR control = __atomic_load_n(&stack->Control, __ATOMIC_SEQ_CST);
    irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    bool invoke = stack->CompletionRoutine &&
                  ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                   (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                   (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT device =
          irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
      DriverScope scope(device ? device->DriverObject : nullptr);
      // While the routine runs the IRP may be completed again from inside it
      // (a power IRP completed from the callback of the request the routine
      // made), provided the routine then answers STATUS_MORE_PROCESSING_REQUIRED.
      h->completing = false;
      if (stack->CompletionRoutine(device, irp, stack->Context) == STATUS_MORE_PROCESSING_REQUIRED) return;
      if (h->completing.exchange(true)) {
        ReportCheck(
            Format("IoCompleteRequest of an IRP (%s) that is already completed (completed again while "
                   "its completion routine ran, which did not answer STATUS_MORE_PROCESSING_REQUIRED)",
                   IrpName(h)));
        return;
      }
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      IoMarkIrpPending(irp);
    }
  }
  FinalCompletion(irp);
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&g_cancel_lock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&g_cancel_lock, irql); }

namespace tarn::kernel::detail {
namespace {
// `from_driver`: a driver asked; cancelling an IRP the I/O manager has already
// taken back is then a fault. The I/O manager's own cancel (CancelIo, close)
// holds a reference and may meet an IRP that completes at the same moment.
BOOLEAN CancelIrp(PIRP irp, bool from_driver) {
  IrpHeader* h = HeaderOf(irp);
  if (from_driver && h->origin != kDriverIrp && h->completed.load()) {
    ReportCheck(Format("IoCancelIrp of an IRP (%s) that is already completed", IrpName(h)));
    return FALSE;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  // The flag goes first: a driver that sets its cancel routine and then sees
  // the flag takes the routine back itself; whichever exchange gets the
  // routine owns the IRP.
  __atomic_store_n(&irp->Cancel, BOOLEAN(TRUE), __ATOMIC_SEQ_CST);
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
  {
    DriverScope scope(device ? device->DriverObject : nullptr);
    routine(device, irp);
  }
  if (KeGetCurrentIrql() != irql) {
    ReportCheck("a cancel routine returned without releasing the cancel spin lock");
    KeReleaseSpinLock(&g_cancel_lock, irql);
  }
  return TRUE;
}
}  // namespace
}  // namespace tarn::kernel::detail

BOOLEAN IoCancelIrp(PIRP irp) {
  if (!UsableIrp(irp, "IoCancelIrp")) return FALSE;
  return CancelIrp(irp, true);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT device, PIRP irp, PIO_COMPLETION_ROUTINE routine,
                                  PVOID context, BOOLEAN on_success, BOOLEAN on_error, BOOLEAN on_cancel) {
  if (!device || !irp || !routine) return STATUS_INVALID_PARAMETER;
  // Drivers are unloaded only after their devices are gone, so the routine's
  // code stays while the IRP is out.
  IoSetCompletionRoutine(irp, routine, context, on_success, on_error, on_cancel);
  return STATUS_SUCCESS;
}

BOOLEAN IoIs32bitProcess(PIRP irp) {
  if (irp && HeaderOf(irp)->origin == kManagerIrp) return HeaderOf(irp)->is32;
  return tarn::kernel::CurrentProcessIs32Bit();
}

// --- Remove locks ----------------------------------------------------------------------------------------
void IoInitializeRemoveLock(PIO_REMOVE_LOCK lock, ULONG, ULONG, ULONG) {
  lock->Removed = 0;
  lock->IoCount = 1;
  KeInitializeEvent(&lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  InterlockedIncrement(&lock->IoCount);
  if (__atomic_load_n(&lock->Removed, __ATOMIC_SEQ_CST)) {
    if (InterlockedDecrement(&lock->IoCount) == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_DELETE_PENDING;
  }
  return STATUS_SUCCESS;
}

void IoReleaseRemoveLock(PIO_REMOVE_LOCK lock, PVOID) {
  LONG n = InterlockedDecrement(&lock->IoCount);
  if (n < 0) ReportCheck("IoReleaseRemoveLock without a matching acquire");
  if (n == 0) KeSetEvent(&lock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

void IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK lock, PVOID tag) {
  __atomic_store_n(&lock->Removed, 1, __ATOMIC_SEQ_CST);
  InterlockedDecrement(&lock->IoCount);  // the bias taken at initialisation
  IoReleaseRemoveLock(lock, tag);
  KeWaitForSingleObject(&lock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
