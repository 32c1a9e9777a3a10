// Shared internals of the kernel layer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tarn/kernel.h"
#include "wdm.h"

namespace tarn::kernel {
bool CurrentProcessIs32Bit();
}

namespace tarn::kernel::detail {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Narrow(PCUNICODE_STRING s);
std::string Narrow(PCWSTR s);
std::u16string Widen(const std::string& s);
std::string Lower(std::string s);
// "\\SystemRoot\\..." as a host path, each component found case-blind.
NTSTATUS HostPathOf(const std::string& name, std::string* out);

// The driver on whose behalf the calling thread runs (pool accounting).
PDRIVER_OBJECT CurrentDriver();
class DriverScope {
 public:
  explicit DriverScope(PVOID driver);
  ~DriverScope();

 private:
  PVOID saved_;
};

// IRQL set without checks (the layer's own transitions).
void SetIrql(KIRQL irql);
// Called once a driver's thread is back below DISPATCH_LEVEL: see
// irql_locks.cpp.
void TakeInterruptsHeldOff();
// The calling thread runs before the host's ordinary threads until the
// matching restore (they nest; best effort).
void RaiseHostPriority();
void RestoreHostPriority();
// Processor number shown to the code running on a DPC thread.
void SetProcessorNumber(ULONG n);

// Signal state of a dispatcher object, under its own lock; a positive state
// wakes the waits registered on it.
void SetSignalState(DISPATCHER_HEADER* h, LONG state);
LONG ReadSignalState(DISPATCHER_HEADER* h);
void EnsureClockHooks();

// Timers: expire what is due (called from the clock hook and timer thread).
void ExpireTimers(int64_t now_ns);
void StartTimerThread();
void StopTimerThread();
int64_t DueTimeToTimeline(LONGLONG due_100ns);

// Work for a system worker thread (PASSIVE_LEVEL); run at once when the
// kernel is not running.
void QueueSystemWork(std::function<void()> work);
bool SystemWorkIdle();
void StartWorkerThread();
void StopWorkerThread();

void StartDpcThreads(int count);
void StopDpcThreads();
bool DpcsIdle();
void StartInterruptThread();
void StopInterruptThread();
bool InterruptsIdle();

// Kernel objects reached through handles (threads, sections, keys, files).
struct KObject {
  DISPATCHER_HEADER Header{};  // first: waits read it
  std::atomic<int> refs{1};
  int kind = 0;
  virtual ~KObject() = default;
};
enum ObjectKind { kThreadObject = 1, kSectionObject, kKeyObject, kFileObject };
enum DispatcherKind : UCHAR {
  kNotificationEvent,
  kSynchronizationEvent,
  kMutex,
  kTimer,
  kThread,
  kSynchronizationTimer
};
HANDLE InsertHandle(KObject* object);               // takes a reference
KObject* ReferenceHandle(HANDLE handle, int kind);  // null when absent or of another kind
void Release(KObject* object);
KObject* RegisteredObject(PVOID p);  // by the address drivers hold

// Devices.
void ReleaseDeviceReference(PDEVICE_OBJECT device);
bool IsDeviceObject(PVOID p);
NTSTATUS SendSynchronous(PDEVICE_OBJECT device, PIRP irp);  // IoCallDriver + wait
PIRP AllocateIrpWithEvent(CCHAR stack_size, PKEVENT event, PIO_STATUS_BLOCK iosb);

// Memory.
bool LookupDeviceMemory(const volatile void* address, DeviceMemoryModel** model, uint64_t* offset);
uint8_t* ViewOfPhysical(uint64_t physical, uint64_t length);
// The frames of `count` virtual pages from `first_page`, locked (a page
// locked again shares its frame), and their release. False, with nothing
// locked, when no frame is free for a page.
bool LockPages(uintptr_t first_page, size_t count, PFN_NUMBER* pfns);
void UnlockPages(uintptr_t first_page, const PFN_NUMBER* pfns, size_t count);
// The probe and lock of a caller's buffer: STATUS_ACCESS_VIOLATION when a page
// is not mapped with the access the operation needs, STATUS_INSUFFICIENT_RESOURCES
// when the pages cannot all get a frame; the MDL is locked only on success.
bool ProbeAccess(const void* address, size_t length, bool write);
NTSTATUS ProbeAndLock(PMDL mdl, LOCK_OPERATION operation);
// Non-paged memory an MDL is built over keeps its frames until the memory is
// freed: `block` is the pool block it lies in (null when not from the pool:
// kept for good). ReleaseResident is the pool block's free.
bool MakeResident(uintptr_t first_page, size_t count, PFN_NUMBER* pfns, const void* block);
void ReleaseResident(const void* block, size_t bytes);
size_t FramesInUse();
// Physical address of a contiguous run; above 4 GB only when `high_ok` and
// memory above 4 GB is on. 0 when no run of free frames is long enough.
uint64_t AllocateContiguous(void* memory, size_t bytes, bool high_ok);
// A page reached through a map register: a frame below 4 GB that shows the
// same host page (0 when the frame is not backed), given back after the list.
PFN_NUMBER MapRegisterFor(PFN_NUMBER pfn);
void FreeMapRegister(PFN_NUMBER alias);
bool PhysicalMemoryAbove4G();
// Zeroed page-aligned memory that "\Device\PhysicalMemory" views really map
// (a memfd); null when none can be had.
void* AllocateViewable(size_t bytes);
void FreeViewable(void* memory, size_t bytes);
void FreeContiguous(uint64_t physical, size_t bytes);
PMDL AllocateMdlInternal(PVOID va, ULONG length);
void FreePoolInternalCheck();
std::string DescribeLeaks(PVOID driver, size_t* count);
void DisownPool(PVOID driver);
// Takes a DPC off the queue and waits until it is not running.
void RetireDpc(PKDPC dpc);
// Routine and context of every DPC queued or running now.
std::vector<std::pair<PKDEFERRED_ROUTINE, PVOID>> DpcsInFlight();

// Lock order: a named lock about to be taken (checked against the locks the
// thread holds), and one released. Interrupt objects stand for their lock.
void LockAcquiring(const void* lock);
void LockReleased(const void* lock);
const void* InterruptLockOf(const void* p);  // null when p is no interrupt object

// Pnp.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

}  // namespace tarn::kernel::detail
