// Driver entry, the card device objects, PnP and power, shutdown, system
// control and unload: the skeleton every card driver of the system shares,
// with this driver's own start and stop hooks and device extension.
#include <ntstrsafe.h>

#include <cstring>

#include "QuillDriver.h"

namespace {

UNICODE_STRING g_serviceKey;
volatile LONG g_cardCounter = -1;

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ForwardIrpAndWait(PQUILL_EXTENSION ext, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  IoCallDriver(ext->lower, irp);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassIrpDown(PQUILL_EXTENSION ext, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

void InitExtension(PQUILL_EXTENSION ext) {
  for (ULONG i = 0; i < QUILL_MAX_BARS; ++i) ext->bars[i] = BarDescriptor{};
  ext->pendingStatus = 0;
  KeInitializeSpinLock(&ext->dmaLock);
  KeInitializeSpinLock(&ext->channelLock);
  KeInitializeMutex(&ext->processMutex, 0);
  KeInitializeMutex(&ext->bufferMutex, 0);
  ext->timingLow = ext->timingHigh = 0;
  ext->attachedCount = 0;
  for (AttachedProcess& p : ext->processes) {
    p = AttachedProcess{};
    p.processId = ~0ull;
  }
  for (SystemBuffer& b : ext->buffers) {
    b = SystemBuffer{};
    b.ownerProcess = b.ownerThread = ~0ull;
  }
  ext->barIndex[0] = ext->barIndex[1] = ext->barIndex[2] = -1;
}

void ReleaseCardNumber(PQUILL_EXTENSION ext) {
  if (!ext->counted) return;
  ext->counted = FALSE;
  InterlockedDecrement(&g_cardCounter);
}

NTSTATUS TarnDriverAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  WCHAR name[32];
  UNICODE_STRING text;
  LONG n = -1;
  for (;;) {
    n = InterlockedIncrement(&g_cardCounter);
    RtlStringCbPrintfW(name, sizeof name, u"\\DosDevices\\TarnfellCard%d", n);
    RtlInitUnicodeString(&text, name);
    if (n > TARN_DEVICE_COUNTER_LIMIT) {
      // Past the last number: give the number back and fail, deleting what a
      // late success created.
      InterlockedDecrement(&g_cardCounter);
      return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = IoCreateDevice(driver, sizeof(QUILL_EXTENSION), &text, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (NT_SUCCESS(status)) break;
    // The number stays taken by whoever holds the name.
  }
  IoCreateSymbolicLink(&text, &text);
  PQUILL_EXTENSION ext = QuillExt(device);
  memset(ext, 0, sizeof *ext);
  ext->self = device;
  ext->pdo = pdo;
  ext->driver = driver;
  ext->counted = TRUE;
  IoInitializeRemoveLock(&ext->removeLock, 0, 0, 0);
  ext->pnpState = PNP_NOT_STARTED;
  ext->deviceName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, text.MaximumLength, QUILL_POOL_TAG));
  if (!ext->deviceName.Buffer) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ext->deviceName.MaximumLength = text.MaximumLength;
    RtlCopyUnicodeString(&ext->deviceName, &text);
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    status = ext->lower ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    if (ext->deviceName.Buffer) ExFreePoolWithTag(ext->deviceName.Buffer, QUILL_POOL_TAG);
    ReleaseCardNumber(ext);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  ext->devicePower = PowerDeviceD0;
  ext->systemPower = PowerSystemWorking;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  InitExtension(ext);
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}

PCM_PARTIAL_RESOURCE_LIST FirstList(PCM_RESOURCE_LIST list) {
  return list && list->Count ? &list->List[0].PartialResourceList : nullptr;
}

NTSTATUS TarnDriverDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status)) return QuillCompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ForwardIrpAndWait(ext, irp);
      if (NT_SUCCESS(status)) {
        status = TarnDriverStartDevice(device, FirstList(stack->Parameters.StartDevice.AllocatedResources),
                                       FirstList(stack->Parameters.StartDevice.AllocatedResourcesTranslated));
        if (NT_SUCCESS(status)) ext->pnpState = PNP_STARTED;
        irp->IoStatus.Information = 0;
      }
      irp->IoStatus.Status = status;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
      ext->previousPnpState = ext->pnpState;
      ext->pnpState = PNP_REMOVE_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext, irp);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      if (ext->pnpState != PNP_REMOVE_PENDING && ext->pnpState != PNP_SURPRISE_REMOVED)
        TarnDriverStopDevice(device);
      ext->pnpState = PNP_REMOVED;
      IoReleaseRemoveLockAndWait(&ext->removeLock, irp);
      TarnDriverStopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext, irp);
      IoDeleteSymbolicLink(&ext->deviceName);
      if (ext->deviceName.Buffer) ExFreePoolWithTag(ext->deviceName.Buffer, QUILL_POOL_TAG);
      ext->deviceName.Buffer = nullptr;
      ReleaseCardNumber(ext);
      IoUnregisterShutdownNotification(device);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (ext->pnpState == PNP_REMOVE_PENDING) {
        status = ForwardIrpAndWait(ext, irp);
        if (NT_SUCCESS(status)) ext->pnpState = ext->previousPnpState;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      } else {
        status = PassIrpDown(ext, irp);
      }
      break;
    case IRP_MN_STOP_DEVICE:
      if (ext->pnpState == PNP_STOP_PENDING) {
        TarnDriverStopDevice(device);
        ext->pnpState = PNP_NOT_STARTED;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext, irp);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      if (ext->pnpState == PNP_STARTED) ext->pnpState = PNP_STOP_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext, irp);
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (ext->pnpState == PNP_STOP_PENDING) {
        status = ForwardIrpAndWait(ext, irp);
        if (NT_SUCCESS(status)) ext->pnpState = PNP_STARTED;
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      } else {
        status = PassIrpDown(ext, irp);
      }
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps && caps->Version >= 1) {
        status = ForwardIrpAndWait(ext, irp);
        if (NT_SUCCESS(status)) memcpy(&ext->capabilities, caps, sizeof(DEVICE_CAPABILITIES));
        irp->IoStatus.Status = status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
      } else {
        status = PassIrpDown(ext, irp);
      }
      break;
    }
    case IRP_MN_SURPRISE_REMOVAL:
      ext->pnpState = PNP_SURPRISE_REMOVED;
      TarnDriverStopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext, irp);
      break;
    default:
      status = PassIrpDown(ext, irp);
      break;
  }
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

// Power: one context per SET_POWER or QUERY_POWER IRP runs through a state
// machine. A device IRP powering down records its new state before it goes
// down, one powering up after the lower drivers have done it. A system IRP
// going to sleep first asks for the device state its system state needs
// (what the capabilities map it to, but at least D3) and goes down once that
// device IRP has completed; one waking the system goes down first and then
// asks for D0, completing with the device IRP's status.
enum PowerState : ULONG {
  kPowerNew = 0,
  kSystemWakeSent = 1,
  kWakeDeviceRequested = 2,
  kSleepDeviceRequested = 3,
  kSystemSleepSent = 4,
  kDeviceUpSent = 5,
  kDeviceDownSent = 6,
  kDeviceQueryUpSent = 9,
  kDeviceQueryDownSent = 10,
  kPowerDone = 12,
};
constexpr NTSTATUS kResultUnset = NTSTATUS(0xFFFFFFFF);

struct PowerContext {
  PQUILL_EXTENSION ext;
  PIRP irp;
  ULONG state;
  NTSTATUS status;  // the last status from below or from the requested device IRP
  ULONG requestedDeviceState;
  UCHAR requestMinor;
};

NTSTATUS RunPowerMachine(PowerContext* ctx);

NTSTATUS PowerSentDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = irp->IoStatus.Status;
  return RunPowerMachine(ctx);
}

void PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = iosb->Status;
  RunPowerMachine(ctx);
}

NTSTATUS PowerPass(PowerContext* ctx, NTSTATUS result) {
  IoCopyCurrentIrpStackLocationToNext(ctx->irp);
  IoSetCompletionRoutine(ctx->irp, PowerSentDone, ctx, TRUE, TRUE, TRUE);
  PoCallDriver(ctx->ext->lower, ctx->irp);
  return result;
}

// Ends the IRP's course: completed here, or (inside its own completion
// routine) left to complete with the context's status.
NTSTATUS PowerFinish(PowerContext* ctx, NTSTATUS result, bool inCompletion) {
  PQUILL_EXTENSION ext = ctx->ext;
  PIRP irp = ctx->irp;
  PoStartNextPowerIrp(irp);
  if (inCompletion) {
    result = ctx->status;
  } else {
    irp->IoStatus.Status = ctx->status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  IoReleaseRemoveLock(&ext->removeLock, irp);
  ctx->state = kPowerDone;
  ExFreePoolWithTag(ctx, QUILL_POOL_TAG);
  return result;
}

// Asks the power manager for the device IRP the system IRP's state needs.
NTSTATUS PowerRequestDeviceState(PowerContext* ctx, NTSTATUS result) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(ctx->irp);
  SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
  if (system == PowerSystemWorking) {
    ctx->requestedDeviceState = PowerDeviceD0;
  } else {
    DEVICE_POWER_STATE mapped =
        system < PowerSystemMaximum ? ctx->ext->capabilities.DeviceState[system] : PowerDeviceD3;
    ctx->requestedDeviceState = mapped > PowerDeviceD3 ? mapped : PowerDeviceD3;
  }
  ctx->requestMinor = stack->MinorFunction;
  POWER_STATE wanted;
  wanted.DeviceState = DEVICE_POWER_STATE(ctx->requestedDeviceState);
  NTSTATUS status =
      PoRequestPowerIrp(ctx->ext->pdo, ctx->requestMinor, wanted, PowerRequestDone, ctx, nullptr);
  if (!NT_SUCCESS(status)) {
    ctx->status = status;
    return PowerFinish(ctx, result, false);
  }
  return result;
}

NTSTATUS RunPowerMachine(PowerContext* ctx) {
  PQUILL_EXTENSION ext = ctx->ext;
  PIRP irp = ctx->irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
  NTSTATUS result = kResultUnset;
  switch (ctx->state) {
    case kPowerNew:
      IoMarkIrpPending(irp);
      result = STATUS_PENDING;
      IoAcquireRemoveLock(&ext->removeLock, irp);
      if (stack->Parameters.Power.Type == DevicePowerState) {
        const ULONG wanted = stack->Parameters.Power.State.DeviceState;
        if (!set) {
          ctx->state = wanted >= ext->devicePower ? kDeviceQueryDownSent : kDeviceQueryUpSent;
        } else if (wanted >= ext->devicePower) {
          if (wanted > ext->devicePower) {
            ext->devicePower = wanted;
            PoSetPowerState(ext->self, DevicePowerState, stack->Parameters.Power.State);
          }
          ctx->state = kDeviceDownSent;
        } else {
          ctx->state = kDeviceUpSent;
        }
        return PowerPass(ctx, result);
      }
      if (ULONG(stack->Parameters.Power.State.SystemState) >= ext->systemPower) {
        ctx->state = kSleepDeviceRequested;
        return PowerRequestDeviceState(ctx, result);
      }
      ctx->state = kSystemWakeSent;
      return PowerPass(ctx, result);
    case kSystemWakeSent:
      if (!NT_SUCCESS(ctx->status)) return PowerFinish(ctx, result, true);
      if (set) ext->systemPower = stack->Parameters.Power.State.SystemState;
      ctx->state = kWakeDeviceRequested;
      return PowerRequestDeviceState(ctx, STATUS_MORE_PROCESSING_REQUIRED);
    case kWakeDeviceRequested:
      return PowerFinish(ctx, 0, false);
    case kSleepDeviceRequested:
      if (!NT_SUCCESS(ctx->status)) return PowerFinish(ctx, 0, false);
      ctx->state = kSystemSleepSent;
      return PowerPass(ctx, 0);
    case kSystemSleepSent:
      if (set && NT_SUCCESS(ctx->status)) ext->systemPower = stack->Parameters.Power.State.SystemState;
      return PowerFinish(ctx, result, true);
    case kDeviceUpSent:
      if (set && NT_SUCCESS(ctx->status)) {
        ext->devicePower = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(ext->self, DevicePowerState, stack->Parameters.Power.State);
      }
      return PowerFinish(ctx, result, true);
    case kDeviceDownSent:
    case kDeviceQueryUpSent:
    case kDeviceQueryDownSent:
      return PowerFinish(ctx, result, true);
    default:
      return result;
  }
}

NTSTATUS TarnDriverDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return QuillCompleteIrp(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    auto* ctx =
        static_cast<PowerContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), QUILL_POOL_TAG));
    if (!ctx) {
      PoStartNextPowerIrp(irp);
      status = QuillCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    } else {
      memset(ctx, 0, sizeof *ctx);
      ctx->ext = ext;
      ctx->irp = irp;
      status = RunPowerMachine(ctx);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(ext->lower, irp);
  }
  IoReleaseRemoveLock(&ext->removeLock, irp);
  return status;
}

NTSTATUS TarnDriverDispatchShutdown(PDEVICE_OBJECT device, PIRP irp) {
  PQUILL_EXTENSION ext = QuillExt(device);
  if (ext->card) QcShutdown(ext->card);
  return QuillCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS TarnDriverDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  return PassIrpDown(QuillExt(device), irp);
}

void TarnDriverUnload(PDRIVER_OBJECT) {
  if (g_serviceKey.Buffer) ExFreePoolWithTag(g_serviceKey.Buffer, QUILL_POOL_TAG);
  g_serviceKey = UNICODE_STRING{};
}

}  // namespace

NTSTATUS QuillCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

const UNICODE_STRING* QuillServiceKey() { return &g_serviceKey; }

NTSTATUS QuillAccessPciConfig(PQUILL_EXTENSION ext, bool write, PVOID buffer, ULONG offset, ULONG length) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(ext->self);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  stack->Parameters.ReadWriteConfig.Buffer = buffer;
  stack->Parameters.ReadWriteConfig.Offset = offset;
  stack->Parameters.ReadWriteConfig.Length = length;
  NTSTATUS status = IoCallDriver(top, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  return status;
}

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
  g_serviceKey.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, registryPath->Length + 2, QUILL_POOL_TAG));
  if (!g_serviceKey.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  g_serviceKey.Length = 0;
  g_serviceKey.MaximumLength = USHORT(registryPath->Length + 2);
  RtlCopyUnicodeString(&g_serviceKey, registryPath);
  g_serviceKey.Buffer[g_serviceKey.Length / sizeof(WCHAR)] = 0;
  g_cardCounter = -1;
  driver->DriverUnload = TarnDriverUnload;
  driver->DriverExtension->AddDevice = TarnDriverAddDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = TarnDriverDispatchCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = TarnDriverDispatchCleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = TarnDriverDispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = TarnDriverDispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = TarnDriverDispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = TarnDriverDispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = TarnDriverDispatchShutdown;
  driver->MajorFunction[IRP_MJ_POWER] = TarnDriverDispatchPower;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = TarnDriverDispatchSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = TarnDriverDispatchPnp;
  return STATUS_SUCCESS;
}
