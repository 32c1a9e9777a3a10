// Driver entry, card device objects, PnP and power, shutdown, system control
// and unload, for every card family.
#include "CardSkeleton.h"

#include <ntstrsafe.h>

#include <cstring>

namespace {

// --- Card numbers ---------------------------------------------------------------------
// A number is taken at AddDevice and given back when the device object is
// deleted, however often the card was stopped and started in between.
LONG TakeCardNumber(CardDriverState* state, LONG after) {
  // Starting past the given number lets a caller whose last number failed move on without trying
  // it again; -1 starts at card 0.
  for (LONG n = after + 1; n <= TARN_LAST_CARD_NUMBER; ++n) {
    const LONG bit = LONG(1u << n);
    // InterlockedOr returns the mask as it was before, so a clear bit means this caller has just
    // claimed the number. With mask 1 and a search from 0, card 0 is found taken and the mask
    // stays as it is; card 1 is then claimed and the mask becomes 3.
    if ((InterlockedOr(&state->cardNumbers, bit) & bit) == 0) return n;
  }
  return TARN_LAST_CARD_NUMBER + 1;
}

void GiveBackCardNumber(CardDriverState* state, LONG n) {
  // The range check lets both "no number" values, -1 and one past the last, go by without touching
  // the mask.
  if (n >= 0 && n <= TARN_LAST_CARD_NUMBER) InterlockedAnd(&state->cardNumbers, ~LONG(1u << n));
}

// A family may leave the flags pointer null; its devices then all count as cards.
bool IsChild(const CardDeviceFields& f) { return f.childFlags && (*f.childFlags & TARN_CHILD_DEVICE); }

// --- Child devices (no driver creates them; one that exists answers so) --------------
NTSTATUS ChildQueryId(const CardFamily& family, const CardDeviceFields& f, PIRP irp,
                      PIO_STACK_LOCATION stack) {
  const bool wdm = *f.childFlags & TARN_CHILD_WDM;
  const char16_t* text = nullptr;
  switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
      text = wdm ? u"TarnfellCard\\TarnWDM" : u"TarnfellCard\\TarnVideoMiniPort";
      break;
    case BusQueryHardwareIDs:
      text = wdm ? u"TarnWDM" : u"TarnVideoMiniPort";
      break;
    case BusQueryInstanceID:
      text = u"0000";
      break;
    default:
      return CardCompleteIrp(irp, STATUS_NOT_SUPPORTED, irp->IoStatus.Information);
  }
  size_t chars = 0;
  while (text[chars]) ++chars;
  // Hardware IDs are a list of strings that ends with an empty one, hence two terminators; the
  // single-string IDs just carry a spare. "TarnWDM" has 7 characters and takes 9, or 18 bytes. The
  // PnP manager frees the buffer.
  auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, (chars + 2) * sizeof(WCHAR), family.poolTag));
  if (!copy) return CardCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  memcpy(copy, text, chars * sizeof(WCHAR));
  copy[chars] = 0;
  copy[chars + 1] = 0;
  return CardCompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(copy));
}

// A child has no lower device to pass requests to, so every branch completes the IRP. Queries not
// answered here keep the status and information they came with, which tells the PnP manager that
// nobody handled them.
NTSTATUS ChildPnp(const CardFamily& family, const CardDeviceFields& f, PDEVICE_OBJECT device, PIRP irp) {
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
      return CardCompleteIrp(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* list = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), family.poolTag));
        if (!list) return CardCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, irp->IoStatus.Information);
        // The new list replaces one that may already be attached; it is freed only once the new
        // allocation has succeeded.
        if (irp->IoStatus.Information) ExFreePool(reinterpret_cast<PVOID>(irp->IoStatus.Information));
        list->Count = 1;
        list->Objects[0] = device;
        // Whoever receives the list drops one reference per object in it, so the device needs one
        // for this entry.
        ObReferenceObject(device);
        return CardCompleteIrp(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
      }
      return CardCompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    case IRP_MN_QUERY_INTERFACE:
      return CardCompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_ID:
      return ChildQueryId(family, f, irp, stack);
    default:
      // Requests a bus driver answers go to the parent's stack in the full
      // design; with no parent link here they keep the status they carry.
      return CardCompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // The power manager holds back the next power IRP until this call, which has to come before the
  // current one is completed.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return CardCompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
    case IRP_MN_SET_POWER:
      // Only device states are reported to the power manager; a system power IRP is just
      // completed.
      if (stack->Parameters.Power.Type == DevicePowerState)
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
      return CardCompleteIrp(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER:
      return CardCompleteIrp(irp, STATUS_SUCCESS, 0);
    default:
      return CardCompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// --- Card device PnP ----------------------------------------------------------------------
PCM_PARTIAL_RESOURCE_LIST FirstPartialList(PCM_RESOURCE_LIST list) {
  // A card without resources yields null, so the family's StartDevice has to cope with null lists.
  // Only the first bus's list is used.
  return list && list->Count ? &list->List[0].PartialResourceList : nullptr;
}

// Adds the card's children to the relations other drivers have already reported, then sends the
// request on so that lower drivers can add theirs.
NTSTATUS QueryBusRelations(const CardFamily& family, const CardDeviceFields& f, PIRP irp) {
  auto* old = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
  ULONG count = old ? old->Count : 0;
  // Leaves room for both child slots, used or not. DEVICE_RELATIONS already holds one pointer, so
  // an old list of 3 gives a room of 5 and an allocation of the structure plus 4 pointers.
  const ULONG room = count + 2;
  auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(
      PagedPool, sizeof(DEVICE_RELATIONS) + (room - 1) * sizeof(PDEVICE_OBJECT), family.poolTag));
  if (!list) {
    irp->IoStatus.Status = STATUS_INSUFFICIENT_RESOURCES;
    return CardPassIrpDown(*f.lower, irp);
  }
  if (old) memcpy(list->Objects, old->Objects, count * sizeof(PDEVICE_OBJECT));
  for (int i = 0; f.childDevices && i < 2; ++i) {
    PDEVICE_OBJECT child = f.childDevices[i];
    if (!child) continue;
    ObReferenceObject(child);
    list->Objects[count++] = child;
  }
  list->Count = count;
  // Only the old array is freed. The references its objects carry have moved to the new list with
  // the copied pointers.
  if (old) ExFreePool(old);
  irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  irp->IoStatus.Status = STATUS_SUCCESS;
  return CardPassIrpDown(*f.lower, irp);
}

// Undoes CardAddDevice, and runs only after the remove IRP has gone down. IoDeleteDevice has to
// stay last, since it can release the device extension.
void DeleteCardDevice(const CardFamily& family, const CardDeviceFields& f, PDEVICE_OBJECT device) {
  for (int i = 0; f.childDevices && i < 2; ++i) {
    if (f.childDevices[i]) IoDeleteDevice(f.childDevices[i]);
    f.childDevices[i] = nullptr;
  }
  // The link is deleted by its name, so this must come before the name buffer is freed.
  IoDeleteSymbolicLink(f.deviceName);
  if (f.deviceName->Buffer) ExFreePoolWithTag(f.deviceName->Buffer, family.poolTag);
  f.deviceName->Buffer = nullptr;
  IoUnregisterShutdownNotification(device);
  if (*f.lower) IoDetachDevice(*f.lower);
  GiveBackCardNumber(family.state, *f.cardNumber);
  *f.cardNumber = -1;
  IoDeleteDevice(device);
}

// Completes an IRP the lower drivers have finished with (ForwardIrpAndWait).
NTSTATUS CompleteForwarded(PIRP irp, NTSTATUS status) {
  // SignalEvent stopped this IRP's completion halfway, so it has to be completed a second time
  // here or it would never finish. The information field stays as the lower drivers left it.
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Holds the remove lock around each request and keeps the card's PnP state. Requests that bring
// the card up, or cancel a pending stop or removal, go to the lower drivers first and change the
// state on success; those that take it down change the state first and then go down.
NTSTATUS CardPnp(const CardFamily& family, const CardDeviceFields& f, PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = IoAcquireRemoveLock(f.removeLock, irp);
  // Fails once a removal has started waiting on the lock; the IRP ends here with that status.
  if (!NT_SUCCESS(status)) return CardCompleteIrp(irp, status, 0);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG& state = *f.pnpState;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The bus below must have started the device before the card's resources can be used, so
      // StartDevice runs only after the lower drivers succeed.
      status = CardForwardIrpAndWait(*f.lower, irp);
      if (NT_SUCCESS(status)) {
        status = family.StartDevice(device, FirstPartialList(stack->Parameters.StartDevice.AllocatedResources),
                                    FirstPartialList(stack->Parameters.StartDevice.AllocatedResourcesTranslated));
        if (NT_SUCCESS(status)) state = PNP_STARTED;
        irp->IoStatus.Information = 0;
      }
      CompleteForwarded(irp, status);
      break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
      *f.previousPnpState = state;
      // The state before the query is kept so that a cancel can restore it: a started card goes to
      // remove pending and back to started, one not started returns to not started.
      state = PNP_REMOVE_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = CardPassIrpDown(*f.lower, irp);
      break;
    case IRP_MN_REMOVE_DEVICE:
      // A surprise removal has already stopped the card, and a card with a pending removal is
      // stopped below. In other states it is stopped here, before the wait, and once more after
      // it, so StopDevice must tolerate being called again.
      if (state != PNP_REMOVE_PENDING && state != PNP_SURPRISE_REMOVED) family.StopDevice(device);
      state = PNP_REMOVED;
      // Gives up this IRP's hold, makes new acquisitions fail and waits for the remaining holders
      // to leave. Only then may the card's memory and device object go away.
      IoReleaseRemoveLockAndWait(f.removeLock, irp);
      family.StopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = CardPassIrpDown(*f.lower, irp);
      DeleteCardDevice(family, f, device);
      // Returns directly: the lock is already released, and the device with its fields may no
      // longer exist.
      return status;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      if (state == PNP_REMOVE_PENDING) {
        status = CardForwardIrpAndWait(*f.lower, irp);
        if (NT_SUCCESS(status)) state = *f.previousPnpState;
        CompleteForwarded(irp, status);
      } else {
        status = CardPassIrpDown(*f.lower, irp);
      }
      break;
    case IRP_MN_STOP_DEVICE:
      // Only a stop that follows an accepted query stops the card. A card that was never started
      // skips this and the IRP just goes down.
      if (state == PNP_STOP_PENDING) {
        family.StopDevice(device);
        state = PNP_NOT_STARTED;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = CardPassIrpDown(*f.lower, irp);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
      // A card that is not started keeps its state, so a later cancel cannot turn it into a
      // started one.
      if (state == PNP_STARTED) state = PNP_STOP_PENDING;
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = CardPassIrpDown(*f.lower, irp);
      break;
    case IRP_MN_CANCEL_STOP_DEVICE:
      if (state == PNP_STOP_PENDING) {
        status = CardForwardIrpAndWait(*f.lower, irp);
        if (NT_SUCCESS(status)) state = PNP_STARTED;
        CompleteForwarded(irp, status);
      } else {
        status = CardPassIrpDown(*f.lower, irp);
      }
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
        status = QueryBusRelations(family, f, irp);
      else
        status = CardPassIrpDown(*f.lower, irp);
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      if (caps && caps->Version >= 1) {
        status = CardForwardIrpAndWait(*f.lower, irp);
        // Kept for the power code: PowerRequestDeviceState looks up in this copy which device
        // state belongs to a system state. The lower drivers fill the table in, so it is copied
        // only after they succeed.
        if (NT_SUCCESS(status)) memcpy(f.capabilities, caps, sizeof(DEVICE_CAPABILITIES));
        CompleteForwarded(irp, status);
      } else {
        status = CardPassIrpDown(*f.lower, irp);
      }
      break;
    }
    case IRP_MN_SURPRISE_REMOVAL:
      // Set before the stop, so that the remove request that follows knows the card was already
      // stopped.
      state = PNP_SURPRISE_REMOVED;
      family.StopDevice(device);
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = CardPassIrpDown(*f.lower, irp);
      break;
    default:
      status = CardPassIrpDown(*f.lower, irp);
      break;
  }
  // The IRP may be completed and gone by now. Its address serves only as the tag the lock was
  // taken with.
  IoReleaseRemoveLock(f.removeLock, irp);
  return status;
}

// --- Power ------------------------------------------------------------------------------
// One context per SET_POWER or QUERY_POWER IRP runs through a state machine.
// A device IRP powering down records its new state before it goes down, one
// powering up after the lower drivers have done it. A system IRP going to
// sleep first asks for the device state its system state needs (what the
// capabilities map it to, but at least D3) and goes down once that device
// IRP has completed; one waking the system goes down first and then asks for
// D0, completing with the device IRP's status.
enum PowerStep : ULONG {
  // Steps ending in Sent resume in PowerSentDone, when the lower drivers have finished with the
  // IRP. Those ending in Requested resume in PowerRequestDone, when the requested device IRP is
  // complete.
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
// Stands for "no result chosen yet". The completion steps hand it to PowerFinish, which replaces
// it with the context's status.
constexpr NTSTATUS kResultUnset = NTSTATUS(0xFFFFFFFF);

// Allocated by CardDispatchPower and freed by PowerFinish. Once the IRP is sent or a device IRP
// requested, the machine may run on elsewhere and free the context, so the step is set beforehand
// and the context left alone afterwards.
struct PowerContext {
  const CardFamily* family;
  PDEVICE_OBJECT device;
  PIRP irp;
  ULONG step;
  NTSTATUS status;  // the last status from below or from the requested device IRP
  ULONG requestedDeviceState;
  UCHAR requestMinor;
};

NTSTATUS RunPowerMachine(PowerContext* ctx);

NTSTATUS PowerSentDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = irp->IoStatus.Status;
  // The machine's result decides the IRP's fate: STATUS_MORE_PROCESSING_REQUIRED keeps it with
  // this driver, any other status lets its completion go on upward.
  return RunPowerMachine(ctx);
}

void PowerRequestDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK iosb) {
  auto* ctx = static_cast<PowerContext*>(context);
  ctx->status = iosb->Status;
  RunPowerMachine(ctx);
}

NTSTATUS PowerPass(PowerContext* ctx, const CardDeviceFields& f, NTSTATUS result) {
  IoCopyCurrentIrpStackLocationToNext(ctx->irp);
  IoSetCompletionRoutine(ctx->irp, PowerSentDone, ctx, TRUE, TRUE, TRUE);
  // The completion routine may run, and free the context, before this returns. The return value
  // therefore comes from the parameter, not from the context or the lower driver.
  PoCallDriver(*f.lower, ctx->irp);
  return result;
}

// Ends the IRP's course: completed here, or (inside its own completion
// routine) left to complete with the context's status.
NTSTATUS PowerFinish(PowerContext* ctx, const CardDeviceFields& f, NTSTATUS result, bool inCompletion) {
  PIRP irp = ctx->irp;
  PoStartNextPowerIrp(irp);
  if (inCompletion) {
    // The I/O manager is already completing this IRP, so completing it again would be an error.
    // Returning its status lets the completion continue.
    result = ctx->status;
  } else {
    irp->IoStatus.Status = ctx->status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // Pairs with the acquire in the machine's first step, not with the one in CardDispatchPower.
  IoReleaseRemoveLock(f.removeLock, irp);
  ctx->step = kPowerDone;
  ExFreePoolWithTag(ctx, ctx->family->poolTag);
  return result;
}

// Asks the power manager for the device IRP the system IRP's state needs.
NTSTATUS PowerRequestDeviceState(PowerContext* ctx, const CardDeviceFields& f, NTSTATUS result) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(ctx->irp);
  SYSTEM_POWER_STATE system = stack->Parameters.Power.State.SystemState;
  if (system == PowerSystemWorking) {
    ctx->requestedDeviceState = PowerDeviceD0;
  } else {
    // Device states count up as power goes down, D0 being 1 and D3 being 4, so the larger value is
    // the deeper sleep. A table entry of D2 (3) still leads to D3 (4), and so does a system state
    // outside the table, which counts as 0.
    const ULONG mapped = system < PowerSystemMaximum ? ULONG(f.capabilities->DeviceState[system]) : 0;
    ctx->requestedDeviceState = mapped > PowerDeviceD3 ? mapped : ULONG(PowerDeviceD3);
  }
  ctx->requestMinor = stack->MinorFunction;
  POWER_STATE wanted;
  wanted.DeviceState = DEVICE_POWER_STATE(ctx->requestedDeviceState);
  // The request comes back to this driver as a separate device power IRP with its own context. It
  // repeats the system IRP's minor code, so a query asks and a set changes.
  NTSTATUS status = PoRequestPowerIrp(*f.pdo, ctx->requestMinor, wanted, PowerRequestDone, ctx, nullptr);
  if (!NT_SUCCESS(status)) {
    ctx->status = status;
    // On failure PowerRequestDone is not called, so the system IRP has to be ended here. The wake
    // path comes through its own completion routine, but its result,
    // STATUS_MORE_PROCESSING_REQUIRED, makes this explicit completion the one that counts.
    return PowerFinish(ctx, f, result, false);
  }
  return result;
}

NTSTATUS RunPowerMachine(PowerContext* ctx) {
  const CardFamily& family = *ctx->family;
  PDEVICE_OBJECT device = ctx->device;
  const CardDeviceFields f = family.Fields(device);
  PIRP irp = ctx->irp;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool set = stack->MinorFunction == IRP_MN_SET_POWER;
  NTSTATUS result = kResultUnset;
  switch (ctx->step) {
    case kPowerNew:
      IoMarkIrpPending(irp);
      result = STATUS_PENDING;
      // CardDispatchPower gives up its own hold as soon as this function returns. This second one
      // keeps the card from being removed until the IRP is finished.
      IoAcquireRemoveLock(f.removeLock, irp);
      if (stack->Parameters.Power.Type == DevicePowerState) {
        const ULONG wanted = stack->Parameters.Power.State.DeviceState;
        if (!set) {
          ctx->step = wanted >= *f.devicePower ? kDeviceQueryDownSent : kDeviceQueryUpSent;
        } else if (wanted >= *f.devicePower) {
          if (wanted > *f.devicePower) {
            // Going from D0 to D3, the family hears of the change while the card still has power,
            // as the lower drivers have not seen the IRP yet. An IRP for the state the card is
            // already in is only passed down.
            if (family.PowerChanged) family.PowerChanged(device, DEVICE_POWER_STATE(wanted));
            *f.devicePower = wanted;
            PoSetPowerState(*f.self, DevicePowerState, stack->Parameters.Power.State);
          }
          ctx->step = kDeviceDownSent;
        } else {
          ctx->step = kDeviceUpSent;
        }
        return PowerPass(ctx, f, result);
      }
      // System states also count up toward deeper sleep. An IRP for the state already held takes
      // this path too; for the working state it then requests D0 instead of a sleep state.
      if (ULONG(stack->Parameters.Power.State.SystemState) >= *f.systemPower) {
        ctx->step = kSleepDeviceRequested;
        return PowerRequestDeviceState(ctx, f, result);
      }
      ctx->step = kSystemWakeSent;
      return PowerPass(ctx, f, result);
    case kSystemWakeSent:
      if (!NT_SUCCESS(ctx->status)) return PowerFinish(ctx, f, result, true);
      if (set) *f.systemPower = stack->Parameters.Power.State.SystemState;
      ctx->step = kWakeDeviceRequested;
      // Keeps the system IRP from completing until the device IRP is done; PowerRequestDone then
      // picks it up.
      return PowerRequestDeviceState(ctx, f, STATUS_MORE_PROCESSING_REQUIRED);
    case kWakeDeviceRequested:
      // Called from the device IRP's callback, not from the system IRP's completion routine, so
      // the system IRP must be completed explicitly.
      return PowerFinish(ctx, f, 0, false);
    case kSleepDeviceRequested:
      if (!NT_SUCCESS(ctx->status)) return PowerFinish(ctx, f, 0, false);
      ctx->step = kSystemSleepSent;
      return PowerPass(ctx, f, 0);
    case kSystemSleepSent:
      if (set && NT_SUCCESS(ctx->status)) *f.systemPower = stack->Parameters.Power.State.SystemState;
      return PowerFinish(ctx, f, result, true);
    case kDeviceUpSent:
      // The reverse of powering down: the lower drivers have restored power first, so the family
      // can reach the card in PowerChanged. A query or a failed IRP changes nothing.
      if (set && NT_SUCCESS(ctx->status)) {
        *f.devicePower = stack->Parameters.Power.State.DeviceState;
        PoSetPowerState(*f.self, DevicePowerState, stack->Parameters.Power.State);
        if (family.PowerChanged) family.PowerChanged(device, DEVICE_POWER_STATE(*f.devicePower));
      }
      return PowerFinish(ctx, f, result, true);
    case kDeviceDownSent:
    case kDeviceQueryUpSent:
    case kDeviceQueryDownSent:
      return PowerFinish(ctx, f, result, true);
    default:
      return result;
  }
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the completion here, so the IRP stays valid for the thread waiting in
  // CardForwardIrpAndWait.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

NTSTATUS CardCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Sends the IRP down and gets it back. The caller owns it again afterwards and has to complete it.
// It blocks, so it may only be used where a thread can wait.
NTSTATUS CardForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &event, TRUE, TRUE, TRUE);
  IoCallDriver(lower, irp);
  // Waits whatever IoCallDriver returned: the completion routine sets the event in every case, and
  // the event must not leave the stack before that.
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

NTSTATUS CardPassIrpDown(PDEVICE_OBJECT lower, PIRP irp) {
  // The lower driver reuses this stack location, so no completion routine can be set and the
  // caller must not touch the IRP afterwards.
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(lower, irp);
}

NTSTATUS CardDriverEntry(const CardFamily& family, PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                         PDRIVER_ADD_DEVICE addDevice, PDRIVER_UNLOAD unload, PDRIVER_DISPATCH pnp,
                         PDRIVER_DISPATCH power, PDRIVER_DISPATCH shutdown, PDRIVER_DISPATCH systemControl) {
  UNICODE_STRING& key = family.state->serviceKey;
  // The path passed to a driver's entry does not outlive that call, so a copy is kept, with two
  // more bytes for a terminator. A path of 100 bytes takes 102, and the zero goes to index 50.
  key.Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, registryPath->Length + 2u, family.poolTag));
  if (!key.Buffer) return STATUS_INSUFFICIENT_RESOURCES;
  key.Length = 0;
  key.MaximumLength = USHORT(registryPath->Length + 2u);
  RtlCopyUnicodeString(&key, registryPath);
  key.Buffer[key.Length / sizeof(WCHAR)] = 0;
  family.state->cardNumbers = 0;
  driver->DriverUnload = unload;
  driver->DriverExtension->AddDevice = addDevice;
  driver->MajorFunction[IRP_MJ_CREATE] = family.create;
  driver->MajorFunction[IRP_MJ_CLEANUP] = family.cleanup;
  driver->MajorFunction[IRP_MJ_CLOSE] = family.close;
  driver->MajorFunction[IRP_MJ_READ] = family.read;
  driver->MajorFunction[IRP_MJ_WRITE] = family.write;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = family.deviceControl;
  driver->MajorFunction[IRP_MJ_SHUTDOWN] = shutdown;
  driver->MajorFunction[IRP_MJ_POWER] = power;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = systemControl;
  driver->MajorFunction[IRP_MJ_PNP] = pnp;
  return STATUS_SUCCESS;
}

void CardDriverUnload(const CardFamily& family, PDRIVER_OBJECT) {
  UNICODE_STRING& key = family.state->serviceKey;
  if (key.Buffer) ExFreePoolWithTag(key.Buffer, family.poolTag);
  key = UNICODE_STRING{};
}

NTSTATUS CardAddDevice(const CardFamily& family, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  UNICODE_STRING name;
  WCHAR nameBuffer[32];
  LONG number = -1;
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  for (;;) {
    // Past the last number no device is created: the last attempt's status.
    number = TakeCardNumber(family.state, number);
    // If no number was free to begin with, that status is the name collision set above.
    if (number > TARN_LAST_CARD_NUMBER) return status;
    // The fixed part has 24 characters, which leaves room for seven digits and the terminator.
    RtlStringCbPrintfW(nameBuffer, sizeof nameBuffer, u"\\DosDevices\\TarnfellCard%d", number);
    RtlInitUnicodeString(&name, nameBuffer);
    status = IoCreateDevice(driver, family.extensionSize, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                            FALSE, &device);
    if (NT_SUCCESS(status)) break;
    // The name may be in use elsewhere, so the number is returned and the search goes on with the
    // next one.
    GiveBackCardNumber(family.state, number);
  }
  IoCreateSymbolicLink(&name, &name);
  memset(device->DeviceExtension, 0, family.extensionSize);
  const CardDeviceFields f = family.Fields(device);
  *f.self = device;
  *f.pdo = pdo;
  *f.driver = driver;
  *f.cardNumber = number;
  IoInitializeRemoveLock(f.removeLock, 0, 0, 0);
  *f.pnpState = PNP_NOT_STARTED;
  // The name above lives on this stack, and DeleteCardDevice needs it later to remove the link.
  f.deviceName->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, name.MaximumLength, family.poolTag));
  if (!f.deviceName->Buffer) {
    status = STATUS_INSUFFICIENT_RESOURCES;
  } else {
    f.deviceName->MaximumLength = name.MaximumLength;
    RtlCopyUnicodeString(f.deviceName, &name);
    *f.lower = IoAttachDeviceToDeviceStack(device, pdo);
    status = *f.lower ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  }
  if (!NT_SUCCESS(status)) {
    if (f.deviceName->Buffer) ExFreePoolWithTag(f.deviceName->Buffer, family.poolTag);
    if (*f.lower) IoDetachDevice(*f.lower);
    GiveBackCardNumber(family.state, number);
    IoDeleteDevice(device);
    return status;
  }
  device->Flags |= DO_POWER_PAGABLE | DO_DIRECT_IO;
  *f.devicePower = PowerDeviceD0;
  *f.systemPower = PowerSystemWorking;
  // The I/O manager does not clear this flag for devices made in AddDevice, and while it is set
  // nothing can open the device or attach to it.
  device->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
  family.InitExtension(device);
  IoRegisterShutdownNotification(device);
  return STATUS_SUCCESS;
}

NTSTATUS CardDispatchPnp(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp) {
  const CardDeviceFields f = family.Fields(device);
  if (IsChild(f)) return ChildPnp(family, f, device, irp);
  return CardPnp(family, f, device, irp);
}

NTSTATUS CardDispatchPower(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp) {
  const CardDeviceFields f = family.Fields(device);
  if (IsChild(f)) return ChildPower(device, irp);
  NTSTATUS status = IoAcquireRemoveLock(f.removeLock, irp);
  if (!NT_SUCCESS(status)) {
    // Even a refused power IRP has to let the next one through.
    PoStartNextPowerIrp(irp);
    return CardCompleteIrp(irp, status, 0);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER) {
    // Nonpaged, because completion routines can run at an IRQL where a page fault is not allowed.
    auto* ctx = static_cast<PowerContext*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), family.poolTag));
    if (!ctx) {
      PoStartNextPowerIrp(irp);
      status = CardCompleteIrp(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    } else {
      // Zero is also kPowerNew, so the machine starts at its first step.
      memset(ctx, 0, sizeof *ctx);
      ctx->family = &family;
      ctx->device = device;
      ctx->irp = irp;
      status = RunPowerMachine(ctx);
    }
  } else {
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    status = PoCallDriver(*f.lower, irp);
  }
  IoReleaseRemoveLock(f.removeLock, irp);
  return status;
}

NTSTATUS CardDispatchShutdown(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp) {
  // The card is stopped but its PnP state stays as it is.
  if (!IsChild(family.Fields(device))) family.StopDevice(device);
  return CardCompleteIrp(irp, STATUS_SUCCESS, 0);
}

NTSTATUS CardDispatchSystemControl(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp) {
  const CardDeviceFields f = family.Fields(device);
  // A child has nothing below it, so the request ends here unchanged.
  if (IsChild(f)) return CardCompleteIrp(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  return CardPassIrpDown(*f.lower, irp);
}
