// This driver's part of the card skeleton: its device extension's identity
// and PnP group, its start and stop hooks, the entry point; and the helpers
// the driver's topic files share.
#include <cstring>

#include "CardSkeleton.h"
#include "QuillDriver.h"

namespace {

CardDriverState g_driver;

// The initializer is positional, so the pointers must stay in the order in which CardDeviceFields
// declares its members. They point into the device extension and hold no copies; the last two
// slots are left null.
CardDeviceFields Fields(PDEVICE_OBJECT device) {
  PQUILL_EXTENSION ext = QuillExt(device);
  return {&ext->self,          &ext->lower,           &ext->pdo,         &ext->driver,
          &ext->removeLock,    &ext->deviceName,      &ext->pnpState,    &ext->previousPnpState,
          &ext->devicePower,   &ext->systemPower,     &ext->capabilities, &ext->cardNumber,
          nullptr,             nullptr};
}

void InitExtension(PDEVICE_OBJECT device) {
  PQUILL_EXTENSION ext = QuillExt(device);
  for (ULONG i = 0; i < QUILL_MAX_BARS; ++i) ext->bars[i] = BarDescriptor{};
  ext->pendingStatus = 0;
  CardGateInitialize(&ext->gate);
  KeInitializeSpinLock(&ext->dmaLock);
  KeInitializeSpinLock(&ext->channelLock);
  KeInitializeMutex(&ext->processMutex, 0);
  KeInitializeMutex(&ext->bufferMutex, 0);
  ext->timingLow = ext->timingHigh = 0;
  ext->attachedCount = 0;
  for (AttachedProcess& p : ext->processes) {
    p = AttachedProcess{};
    // All ones marks a free slot, so a lookup for process id 0 does not match an unused entry; the
    // buffer owners below use the same mark.
    p.processId = ~0ull;
  }
  for (SystemBuffer& b : ext->buffers) {
    b = SystemBuffer{};
    b.ownerProcess = b.ownerThread = ~0ull;
  }
  // Zero would be a valid index into bars, so -1 stands for no BAR.
  ext->barIndex[0] = ext->barIndex[1] = ext->barIndex[2] = -1;
}

void StopDevice(PDEVICE_OBJECT device) { TarnDriverStopDevice(device); }

// Also positional. DriverEntry passes this object as a template argument, which is why it must
// have static storage and a constant address.
const CardFamily kQuillFamily = {
    &g_driver,
    QUILL_POOL_TAG,
    sizeof(QUILL_EXTENSION),
    Fields,
    InitExtension,
    TarnDriverStartDevice,
    StopDevice,
    nullptr,
    TarnDriverDispatchCreate,
    TarnDriverDispatchCleanup,
    TarnDriverDispatchClose,
    TarnDriverDispatchRead,
    TarnDriverDispatchWrite,
    TarnDriverDispatchDeviceControl,
};

}  // namespace

const UNICODE_STRING* QuillServiceKey() { return &g_driver.serviceKey; }

NTSTATUS QuillAccessPciConfig(PQUILL_EXTENSION ext, bool write, PVOID buffer, ULONG offset, ULONG length) {
  return CardAccessPciConfig(ext->self, write, buffer, offset, length);
}

// With an interrupt object the routine runs under that interrupt's lock; without one it runs here
// at raised IRQL, at least DISPATCH_LEVEL: a stored irql of 0 gives 2, one of 5 gives 5. Either
// way the routine must not wait or touch paged memory.
BOOLEAN QuillSynchronize(PQUILL_EXTENSION ext, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
  PKINTERRUPT interrupt = ext->interrupt;
  if (interrupt) return KeSynchronizeExecution(interrupt, routine, context);
  KIRQL old;
  KeRaiseIrql(ext->irql > DISPATCH_LEVEL ? ext->irql : KIRQL(DISPATCH_LEVEL), &old);
  BOOLEAN result = routine(context);
  KeLowerIrql(old);
  return result;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return CardDriver<kQuillFamily>::Entry(driver, registryPath);
}
