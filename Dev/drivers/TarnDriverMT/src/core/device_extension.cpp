// Set-up of a fresh device extension, the lock names of the lock-order
// checker, and the channel table lookups.
#include <tarn/kernel.h>

#include <cstring>

#include "TarnDriver.h"

namespace {

// Readies one FIFO's field counter and its list of waiters. The lock sits inside Waits, so it is
// named after the call that sets up that structure.
void InitSyncQueue(SYNC_WAIT_QUEUE* queue) {
  queue->FieldCount = 0;
  CardSyncWaitsInitialize(&queue->Waits);
  tarn::kernel::NameLock(&queue->Waits.lock, TARN_LOCK_FIFO_WAIT);
}

// The orders the driver's locks are taken in; see DeviceExtension.h.
void AllowDriverLockOrders() {
  // The flag is shared by all devices of the driver: the orders are declared with the first
  // extension, and later ones return at once.
  static bool done = false;
  if (done) return;
  done = true;
  tarn::kernel::AllowLockOrder(TARN_LOCK_VIDEO, TARN_LOCK_INTERRUPT);
  tarn::kernel::AllowLockOrder(TARN_LOCK_VIDEO, TARN_LOCK_DMA);
  tarn::kernel::AllowLockOrder(TARN_LOCK_DMA, TARN_LOCK_INTERRUPT);
  tarn::kernel::AllowLockOrder(TARN_LOCK_DMA, TARN_LOCK_AUDIO_OUTPUT_WAIT);
  tarn::kernel::AllowLockOrder(TARN_LOCK_DMA, TARN_LOCK_AUDIO_INPUT_WAIT);
  tarn::kernel::AllowLockOrder(TARN_LOCK_SERIAL_PORT, TARN_LOCK_INTERRUPT);
  // The audio ring lock is the innermost: it may be taken while any of these five is held, and no
  // order is declared with it as the outer lock.
  for (const char* outer : {TARN_LOCK_VIDEO, TARN_LOCK_DMA, TARN_LOCK_INTERRUPT, TARN_LOCK_AUDIO_INPUT_WAIT,
                            TARN_LOCK_AUDIO_OUTPUT_WAIT})
    tarn::kernel::AllowLockOrder(outer, TARN_LOCK_AUDIO_RING);
}

}  // namespace

// Lists, locks and mutexes must be set up here before anything else uses the extension, since an
// insertion follows the links of the list head. ChannelTable is not touched, and both lookups
// below answer null while it is null.
void InitDeviceExtension(PDEVICE_EXTENSION ext) {
  AllowDriverLockOrders();
  ext->BarCount = 0;
  memset(ext->Bars, 0, sizeof ext->Bars);
  ext->PendingInterruptBits = 0;
  ext->PendedCaptureControl = nullptr;
  ext->PendedTransport = nullptr;
  ext->DmaCurrent = nullptr;
  InitializeListHead(&ext->AudioOutputWaits);
  InitializeListHead(&ext->AudioInputWaits);
  KeInitializeSpinLock(&ext->AudioOutputWaitLock);
  KeInitializeSpinLock(&ext->AudioInputWaitLock);
  KeInitializeSpinLock(&ext->DmaLock);
  KeInitializeSpinLock(&ext->VideoLock);
  InitializeListHead(&ext->DmaFree);
  InitializeListHead(&ext->DmaQueued);
  InitializeListHead(&ext->DmaFailed);
  KeInitializeMutex(&ext->OpenMutex, 0);
  KeInitializeMutex(&ext->SystemBufferMutex, 0);
  // A notification event stays signalled once set, so the stop is seen even by a thread that looks
  // at it later.
  KeInitializeEvent(&ext->AudioThreadStop, NotificationEvent, FALSE);
  CardGateInitialize(&ext->Gate);
  tarn::kernel::NameLock(&ext->VideoLock, TARN_LOCK_VIDEO);
  tarn::kernel::NameLock(&ext->DmaLock, TARN_LOCK_DMA);
  tarn::kernel::NameLock(&ext->AudioOutputWaitLock, TARN_LOCK_AUDIO_OUTPUT_WAIT);
  tarn::kernel::NameLock(&ext->AudioInputWaitLock, TARN_LOCK_AUDIO_INPUT_WAIT);
  tarn::kernel::NameLock(&ext->SystemBufferMutex, TARN_LOCK_SYSTEM_BUFFERS);
  for (PLAYBACK_FIFO& fifo : ext->PlaybackFifos) InitSyncQueue(&fifo.Sync);
  for (CAPTURE_FIFO& fifo : ext->CaptureFifos) InitSyncQueue(&fifo.Sync);
  for (AUDIO_RING& ring : ext->AudioRings) {
    KeInitializeSpinLock(&ring.Lock);
    tarn::kernel::NameLock(&ring.Lock, TARN_LOCK_AUDIO_RING);
  }
  for (SERIAL_PORT& port : ext->SerialPorts) {
    KeInitializeSpinLock(&port.lock);
    tarn::kernel::NameLock(&port.lock, TARN_LOCK_SERIAL_PORT);
  }
  ext->OpenCount = 0;
  // GetBar searches these slots by process id; a free one holds TARN_NO_PROCESS and null
  // addresses.
  for (ATTACHED_PROCESS& p : ext->Processes) {
    p.ProcessId = TARN_NO_PROCESS;
    p.OpenCount = 0;
    memset(p.UserAddress, 0, sizeof p.UserAddress);
  }
  for (SYSTEM_BUFFER& b : ext->SystemBuffers) {
    b.OwnerProcess = TARN_NO_PROCESS;
    b.OwnerThread = TARN_NO_PROCESS;
  }
}

// Null stands for a missing table, a channel out of range or a channel of another type. The type
// is compared before the cast, because the cast itself checks nothing.
PPLAYBACK_FIFO PlaybackFifoOf(PDEVICE_EXTENSION ext, ULONG channel) {
  if (!ext->ChannelTable || channel >= TARN_CHANNELS) return nullptr;
  const CHANNEL_ENTRY& e = ext->ChannelTable[channel];
  return e.Type == CHANNEL_PLAYBACK_FIFO ? static_cast<PPLAYBACK_FIFO>(e.Fifo) : nullptr;
}

PCAPTURE_FIFO CaptureFifoOf(PDEVICE_EXTENSION ext, ULONG channel) {
  if (!ext->ChannelTable || channel >= TARN_CHANNELS) return nullptr;
  const CHANNEL_ENTRY& e = ext->ChannelTable[channel];
  return e.Type == CHANNEL_CAPTURE_FIFO ? static_cast<PCAPTURE_FIFO>(e.Fifo) : nullptr;
}
