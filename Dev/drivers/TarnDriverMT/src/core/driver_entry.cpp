// Driver entry, card device objects, PnP and power, shutdown and system control.
#include <cstring>

#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

UNICODE_STRING g_servicePath;
// Card numbers in use (bit n: "\DosDevices\TarnfellCard<n>" belongs to a
// card device of this driver). A number is taken at AddDevice and given back
// when the device object is deleted, however often the card was stopped and
// started in between.
volatile LONG g_cardNumbers = 0;
constexpr LONG kLastCardNumber = 30;

// --- Card numbers ----------------------------------------------------------------------
LONG TakeCardNumber(LONG after) {
  for (LONG n = after + 1; n <= kLastCardNumber + 1; ++n) {
    LONG bit = LONG(1u << (n & 31));
    if (n > kLastCardNumber) return n;
    if ((InterlockedOr(&g_cardNumbers, bit) & bit) == 0) return n;
  }
  return kLastCardNumber + 1;
}

void GiveBackCardNumber(LONG n) {
  if (n >= 0 && n <= kLastCardNumber) InterlockedAnd(&g_cardNumbers, ~LONG(1u << n));
}

// --- Child devices (never created by this driver; answered as they would be) ----------
NTSTATUS ChildQueryId(PDEVICE_EXTENSION ext, PIRP irp, PIO_STACK_LOCATION stack) {
  const char16_t* text = nullptr;
  switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      text =
          (ext->ChildFlags & TARN_CHILD_WDM) ? u"TarnfellCard\\TarnWDM" : u"TarnfellCard\\TarnVideoMiniPort";
      break;
    case BusQueryHardwareIDs:
      text = (ext->ChildFlags & TARN_CHILD_WDM) ? u"TarnWDM" : u"TarnVideoMiniPort";
      break;
    case BusQueryInstanceID:
      text = u"0000";
      break;
    default:
      return CompleteIrp(irp, STATUS_NOT_SUPPORTED, irp->IoStatus.Information);
  }
  size_t chars = 0;
  while (text[chars]) ++chars;
  auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (chars + 2) * sizeof(WCHAR), TARN_TAG));
  if (!copy) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  memcpy(copy, text, chars * sizeof(WCHAR));
  copy[chars] = 0;
  copy[chars + 1] = 0;
  return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

NTSTATUS ChildPnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case 10:
    case 11:
    case 13:
    case 14:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteIrp(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* list = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), TARN_TAG));
        if (!list) return CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
        if (irp->IoStatus.Information) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
        list->Count = 1;
        list->Objects[0] = device;
        ObReferenceObject(device);
        return CompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
      }
      return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_INTERFACE:
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_ID:
      return ChildQueryId(ext, irp, stack);
    default:
      // Requests a bus driver answers go to the parent's stack in the full
      // design; with no parent link here they keep the status they carry.
      return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
    case IRP_MN_SET_POWER:
      if (stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER:
      return CompleteIrp(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// --- Card device PnP ----------------------------------------------------------------------
PCM_PARTIAL_RESOURCE_LIST FirstPartialList(PCM_RESOURCE_LIST list) {
  return list && list->Count ? &list->List[0].PartialResourceList : nullptr;
}

NTSTATUS QueryBusRelations(PDEVICE_EXTENSION ext, PIRP irp) {
  auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  ULONG count = old ? old->Count : 0;
  ULONG children = (ext->ChildDevices[0] ? 1 : 0) + (ext->ChildDevices[1] ? 1 : 0);
  ULONG room = count + 2;
  auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
      PagedPool, sizeof(DEVICE_RELATIONS) + (room - 1) * sizeof(PDEVICE_OBJECT), TARN_TAG));
  if (!list) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    return PassIrpDown(ext->LowerDevice, irp);
  }
  if (old) memcpy(list->Objects, old->Objects, count * sizeof(PDEVICE_OBJECT));
  for (PDEVICE_OBJECT child : ext->ChildDevices) {
    if (!child) continue;
    ObReferenceObject(child);
    list->Objects[count++] = child;
  }
  (void)children;
  list->Count = count;
  if (old) ExFreePool(old);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return PassIrpDown(ext->LowerDevice, irp);
}

void DeleteCardDevice(PDEVICE_OBJECT device) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  for (PDEVICE_OBJECT& child : ext->ChildDevices) {
    if (child) IoDeleteDevice(child);
    child = nullptr;
  }
  if (ext->DeviceName.Buffer) ExFreePoolWithTag(ext->DeviceName.Buffer, TARN_TAG);
  ext->DeviceName.Buffer = nullptr;
  IoUnregisterShutdownNotification(device);
  if (ext->LowerDevice) IoDetachDevice(ext->LowerDevice);
  GiveBackCardNumber(ext->CardNumber);
  IoDeleteDevice(device);
}

NTSTATUS CardPnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, irp);
  if (!NT_SUCCESS(status)) return CompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ForwardIrpAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        status = TarnDriverStartDevice(
            device, FirstPartialList(stack->Parameters.StartDevice.AllocatedResources),
            FirstPartialList(stack->Parameters.StartDevice.AllocatedResourcesTranslated));
        if (NT_SUCCESS(status)) ext->PnpState = PNP_STARTED;
        CompleteIrp(irp, status, 0);
      } else {
        CompleteIrp(irp, status, irp->IoStatus.Information);
      }
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
      ext->PreviousPnpState = ext->PnpState;
      ext->PnpState = PNP_REMOVE_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext->LowerDevice, irp);
      break;
    case IRP_MN_REMOVE_DEVICE: {
      if (ext->PnpState != PNP_REMOVE_PENDING && ext->PnpState != PNP_SURPRISE_REMOVED)
        TarnDriverStopDevice(device);
      ext->PnpState = PNP_REMOVED;
      IoReleaseRemoveLockAndWait(&ext->RemoveLock, irp);
      TarnDriverStopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext->LowerDevice, irp);
      DeleteCardDevice(device);
      return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (ext->PnpState == PNP_REMOVE_PENDING) {
        status = ForwardIrpAndWait(device, irp);
        if (NT_SUCCESS(status)) ext->PnpState = ext->PreviousPnpState;
        CompleteIrp(irp, status, irp->IoStatus.Information);
      } else {
        status = PassIrpDown(ext->LowerDevice, irp);
      }
      break;
    case IRP_MN_STOP_DEVICE:
      if (ext->PnpState == PNP_STOP_PENDING) {
        TarnDriverStopDevice(device);
        ext->PnpState = PNP_NOT_STARTED;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext->LowerDevice, irp);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      if (ext->PnpState == PNP_STARTED) ext->PnpState = PNP_STOP_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext->LowerDevice, irp);
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (ext->PnpState == PNP_STOP_PENDING) {
        status = ForwardIrpAndWait(device, irp);
        if (NT_SUCCESS(status)) ext->PnpState = PNP_STARTED;
        CompleteIrp(irp, status, irp->IoStatus.Information);
      } else {
        status = PassIrpDown(ext->LowerDevice, irp);
      }
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        status = QueryBusRelations(ext, irp);
      else
        status = PassIrpDown(ext->LowerDevice, irp);
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps && caps->Version >= 1) {
        status = ForwardIrpAndWait(device, irp);
        if (NT_SUCCESS(status)) memcpy(&ext->Capabilities, caps, sizeof(DEVICE_CAPABILITIES));
        CompleteIrp(irp, status, irp->IoStatus.Information);
      } else {
        status = PassIrpDown(ext->LowerDevice, irp);
      }
      break;
    }
    case IRP_MN_SURPRISE_REMOVAL:
      ext->PnpState = PNP_SURPRISE_REMOVED;
      TarnDriverStopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = PassIrpDown(ext->LowerDevice, irp);
      break;
    default:
      status = PassIrpDown(ext->LowerDevice, irp);
      break;
  }
  IoReleaseRemoveLock(&ext->RemoveLock, irp);
  return status;
}

// --- Power state machine ----------------------------------------------------------------
enum PowerEvent { kDispatch, kLowerDone, kRequestDone };
constexpr NTSTATUS kUnset = NTSTATUS(0xFFFFFFFF);

struct POWER_CONTEXT {
  PDEVICE_EXTENSION Ext;
  PIRP Irp;
  ULONG State;
  NTSTATUS Status;
  ULONG RequestedDeviceState;
  ULONG RequestMinor;
};

NTSTATUS RunPowerMachine(POWER_CONTEXT* ctx, PowerEvent event);

NTSTATUS PowerLowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* ctx = static_cast<POWER_CONTEXT*>(context);
  ctx->Status = irp->IoStatus.Status;
  return RunPowerMachine(ctx, kLowerDone);
}

void PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* ctx = static_cast<POWER_CONTEXT*>(context);
  ctx->Status = iosb->Status;
  RunPowerMachine(ctx, kRequestDone);
}

NTSTATUS PowerPass(POWER_CONTEXT* ctx) {
  IoCopyCurrentIrpStackLocationToNext(ctx->Irp);
  IoSetCompletionRoutine(ctx->Irp, PowerLowerDone, ctx, TRUE, TRUE, TRUE);
  PoCallDriver(ctx->Ext->LowerDevice, ctx->Irp);
  return STATUS_PENDING;
}

NTSTATUS PowerFinish(POWER_CONTEXT* ctx, NTSTATUS result, bool inCompletion) {
  PDEVICE_EXTENSION ext = ctx->Ext;
  PIRP irp = ctx->Irp;
  PoStartNextPowerIrp(irp);
  if (!inCompletion) {
    irp->IoStatus.Status = ctx->Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  } else {
    result = ctx->Status;
  }
  IoReleaseRemoveLock(&ext->RemoveLock, irp);
  ctx->State = 12;
  ExFreePoolWithTag(ctx, TARN_TAG);
  return result;
}

NTSTATUS PowerRequest(POWER_CONTEXT* ctx, NTSTATUS result, bool inCompletion) {
  POWER_STATE state;
  state.DeviceState = DEVICE_POWER_STATE(ctx->RequestedDeviceState);
  NTSTATUS status = PoRequestPowerIrp(ctx->Ext->PhysicalDevice, UCHAR(ctx->RequestMinor), state,
                                      PowerRequestDone, ctx, nullptr);
  if (!NT_SUCCESS(status)) {
    ctx->Status = status;
    return PowerFinish(ctx, result, inCompletion);
  }
  return result;
}

NTSTATUS PowerCompute(POWER_CONTEXT* ctx, NTSTATUS result, bool inCompletion) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(ctx->Irp);
  SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
  if (system == PowerSystemWorking) {
    ctx->RequestedDeviceState = PowerDeviceD0;
  } else {
    ULONG mapped = system < PowerSystemMaximum ? ULONG(ctx->Ext->Capabilities.DeviceState[system]) : 0;
    ctx->RequestedDeviceState = mapped > PowerDeviceD3 ? mapped : ULONG(PowerDeviceD3);
  }
  ctx->RequestMinor = stack->MinorFunction;
  return PowerRequest(ctx, result, inCompletion);
}

NTSTATUS RunPowerMachine(POWER_CONTEXT* ctx, PowerEvent event) {
  PDEVICE_EXTENSION ext = ctx->Ext;
  PIRP irp = ctx->Irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
  NTSTATUS result = kUnset;
  (void)event;
  switch (ctx->State) {
    case 0: {  // new
      IoMarkIrpPending(irp);
      result = STATUS_PENDING;
      IoAcquireRemoveLock(&ext->RemoveLock, irp);
      if (stack->Parameters.Power.Type == DevicePowerState) {
        ULONG wanted = stack->Parameters.Power.State.DeviceState;
        if (!set) {
          ctx->State = wanted >= ext->DevicePowerState ? 10 : 9;
        } else if (wanted >= ext->DevicePowerState) {
          if (wanted > ext->DevicePowerState) {
            MediaPower(ext, DEVICE_POWER_STATE(wanted));
            ext->DevicePowerState = wanted;
            PoSetPowerState(ext->Self, DevicePowerState, stack->Parameters.Power.State);
          }
          ctx->State = 6;
        } else {
          ctx->State = 5;
        }
        PowerPass(ctx);
        return result;
      }
      if (ULONG(stack->Parameters.Power.State.SystemState) >= ext->SystemPowerState) {
        ctx->State = 3;
        return PowerCompute(ctx, result, false);
      }
      ctx->State = 1;
      PowerPass(ctx);
      return result;
    }
    case 1:  // system wake sent down
      if (!NT_SUCCESS(ctx->Status)) return PowerFinish(ctx, result, true);
      if (set) ext->SystemPowerState = stack->Parameters.Power.State.SystemState;
      ctx->State = 2;
      result = STATUS_MORE_PROCESSING_REQUIRED;
      return PowerCompute(ctx, result, false);
    case 2:  // wake device IRP requested
      if (result == kUnset) result = 0;
      return PowerFinish(ctx, result, false);
    case 3:  // sleep device IRP requested
      if (result == kUnset) result = 0;
      if (!NT_SUCCESS(ctx->Status)) return PowerFinish(ctx, result, false);
      ctx->State = 4;
      PowerPass(ctx);
      return result;
    case 4:  // system sleep sent down
      if (set && NT_SUCCESS(ctx->Status)) ext->SystemPowerState = stack->Parameters.Power.State.SystemState;
      return PowerFinish(ctx, result, true);
    case 5:  // device power-up sent down
      if (NT_SUCCESS(ctx->Status) && set) {
        ext->DevicePowerState = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(ext->Self, DevicePowerState, stack->Parameters.Power.State);
        MediaPower(ext, DEVICE_POWER_STATE(ext->DevicePowerState));
      }
      return PowerFinish(ctx, result, true);
    case 6:   // device power-down sent down
    case 9:   // device query (up) sent down
    case 10:  // device query (down) sent down
      return PowerFinish(ctx, result, true);
    default:
      return result;
  }
}

NTSTATUS CardPower(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, irp);
  if (!NT_SUCCESS(status)) {
    PoStartNextPowerIrp(irp);
    return CompleteIrp(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    auto* ctx =
        static_cast<POWER_CONTEXT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(POWER_CONTEXT), TARN_TAG));
    if (!ctx) {
      PoStartNextPowerIrp(irp);
      status = CompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    } else {
      memset(ctx, 0, sizeof *ctx);
      ctx->Ext = ext;
      ctx->Irp = irp;
      status = RunPowerMachine(ctx, kDispatch);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(ext->LowerDevice, irp);
  }
  IoReleaseRemoveLock(&ext->RemoveLock, irp);
  return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

const UNICODE_STRING* ServiceKeyPath() { return &g_servicePath; }
LONG CardCounter() { return g_cardNumbers; }

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS ForwardIrpAndWait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  IoCallDriver(ExtensionOf(device)->LowerDevice, irp);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS PassIrpDown(PDEVICE_OBJECT lower, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS TarnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  g_servicePath.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, registryPath->Length + 2u, TARN_TAG));
  if (!g_servicePath.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  g_servicePath.Length = 0;
  g_servicePath.MaximumLength = USHORT(registryPath->Length + 2u);
  RtlCopyUnicodeString(&g_servicePath, registryPath);
  g_servicePath.Buffer[g_servicePath.Length / sizeof(WCHAR)] = 0;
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

void TarnDriverUnload(PDRIVER_OBJECT) {
  if (g_servicePath.Buffer) ExFreePoolWithTag(g_servicePath.Buffer, TARN_TAG);
  g_servicePath.Buffer = nullptr;
}

NTSTATUS TarnDriverAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status;
  UNICODE_STRING name;
  WCHAR nameBuffer[32];
  LONG number = -1;
  status = STATUS_OBJECT_NAME_COLLISION;
  for (;;) {
    // Past the last number no device is created: the last attempt's status.
    number = TakeCardNumber(number);
    if (number > kLastCardNumber) return status;
    FormatFileName(nameBuffer, sizeof nameBuffer, u"\\DosDevices\\TarnfellCard%d", number);
    RtlInitUnicodeString(&name, nameBuffer);
    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (NT_SUCCESS(status)) break;
    GiveBackCardNumber(number);
  }
  IoCreateSymbolicLink(&name, &name);
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  memset(ext, 0, sizeof *ext);
  ext->Self = ext->Self2 = device;
  ext->PhysicalDevice = ext->PhysicalDevice2 = pdo;
  ext->DriverObject = driver;
  ext->CardNumber = number;
  IoInitializeRemoveLock(&ext->RemoveLock, 0, 0, 0);
  ext->PnpState = PNP_NOT_STARTED;
  ext->DeviceName.Buffer =
      static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, name.MaximumLength, TARN_TAG));
  if (!ext->DeviceName.Buffer) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    ext->DeviceName.MaximumLength = name.MaximumLength;
    RtlCopyUnicodeString(&ext->DeviceName, &name);
    ext->LowerDevice = ext->LowerDevice2 = IoAttachDeviceToDeviceStack(device, pdo);
    status = ext->LowerDevice ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    if (ext->DeviceName.Buffer) ExFreePoolWithTag(ext->DeviceName.Buffer, TARN_TAG);
    if (ext->LowerDevice) IoDetachDevice(ext->LowerDevice);
    GiveBackCardNumber(number);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  ext->DevicePowerState = PowerDeviceD0;
  ext->SystemPowerState = PowerSystemWorking;
  device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  InitDeviceExtension(ext);
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}

NTSTATUS TarnDriverDispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->ChildFlags & TARN_CHILD_DEVICE) return ChildPnp(device, irp);
  return CardPnp(device, irp);
}

NTSTATUS TarnDriverDispatchPower(PDEVICE_OBJECT device, PIRP irp) {
  if (ExtensionOf(device)->ChildFlags & TARN_CHILD_DEVICE) return ChildPower(device, irp);
  return CardPower(device, irp);
}

// The card goes down the way a stop takes it: the gate closes behind the
// requests under way, the audio thread ends, the DPC and the interrupt are
// disconnected, and only then does the card layer's state go.
NTSTATUS TarnDriverDispatchShutdown(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (!(ext->ChildFlags & TARN_CHILD_DEVICE)) TarnDriverStopDevice(device);
  return CompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS TarnDriverDispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (ext->ChildFlags & TARN_CHILD_DEVICE)
    return CompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  return PassIrpDown(ext->LowerDevice, irp);
}
