// Drivers, the PCI bus driver, the PnP manager's requests (add, start, stop,
// remove, surprise removal) and power IRPs (system requests, PoRequestPowerIrp).
#include <cstdlib>
#include <cstring>
#include <map>

#include "internal.h"
#include "tarn/registry_store.h"

namespace tarn::kernel::detail {
namespace {

// Owns the storage that a loaded DRIVER_OBJECT points into: its extension, its name and its
// registry path. It must therefore outlive the driver object's use and is freed only together with
// it.
struct DriverRecord {
  DRIVER_EXTENSION extension{};
  std::u16string name;
  std::u16string registry_path;
  UNICODE_STRING registry_string{};
};

// Lives inside the PDO's device extension. AddPciDevice constructs it in place and RemoveDevice
// destroys it by hand, because the I/O manager treats the extension as plain bytes.
struct PciPdo {
  PciCard card;
  // Backs config reads when the card has no read_config callback, and config writes when it has no
  // write_config callback.
  uint8_t config[256] = {};
  DEVICE_POWER_STATE power = PowerDeviceD0;
  // Both lists come from BuildResources with equal contents, so bus addresses and translated
  // addresses are the same here. RemoveDevice frees them.
  PCM_RESOURCE_LIST raw = nullptr;
  PCM_RESOURCE_LIST translated = nullptr;
  bool gone = false;  // left the bus: SURPRISE_REMOVAL was sent
};

// Guards g_pci_driver, g_drivers and the power field of each PDO. It is not recursive, so it must
// not be held while an IRP is completed or a driver is called.
std::mutex g_lock;
PDRIVER_OBJECT g_pci_driver = nullptr;
std::map<PDRIVER_OBJECT, DriverRecord*> g_drivers;

PciPdo* PdoOf(PDEVICE_OBJECT pdo) { return static_cast<PciPdo*>(pdo->DeviceExtension); }

// Stores the low byte first, as PCI config space requires: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, uint16_t(v));
  Put16(p + 2, uint16_t(v >> 16));
}

// The status is returned from the parameter, since the IRP may already be freed once
// IoCompleteRequest has run.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Ends the text with two zeros so that the same buffer serves as a single string and as the
// multi-string list that hardware IDs need. The receiver of the ID frees it.
PWCHAR PoolText(const char* text) {
  size_t n = strlen(text);
  auto* p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, (n + 2) * sizeof(WCHAR), 0x20494350u));
  if (!p) return nullptr;
  for (size_t i = 0; i < n; ++i) p[i] = WCHAR(text[i]);
  p[n] = p[n + 1] = 0;
  return p;
}

// The PDO is the bottom of the stack, so each path here completes the IRP and none passes it down.
NTSTATUS PciPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  PciPdo* ext = PdoOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
      // The bus has nothing to do for these. The PDO's own memory is released by RemoveDevice
      // after the REMOVE IRP has returned, not here.
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_READ_CONFIG:
    case IRP_MN_WRITE_CONFIG: {
      auto& rw = stack->Parameters.ReadWriteConfig;
      // Offset is checked first, so 256 - Offset cannot wrap, and comparing Length with the
      // remainder avoids an overflowing sum. Offset 252 with Length 4 passes, with Length 5 it
      // fails.
      if (rw.WhichSpace != PCI_WHICHSPACE_CONFIG || !rw.Buffer || rw.Offset >= 256 ||
          rw.Length > 256 - rw.Offset)
        return CompleteWith(irp, STATUS_INVALID_PARAMETER, 0);
      // Becomes the IRP's Information. A callback replaces it with its own count; the built-in
      // array keeps the full requested length.
      ULONG done = rw.Length;
      if (stack->MinorFunction == IRP_MN_READ_CONFIG) {
        if (ext->card.read_config) {
          done = ext->card.read_config(rw.Offset, rw.Buffer, rw.Length);
        } else {
          memcpy(rw.Buffer, ext->config + rw.Offset, rw.Length);
        }
      } else if (ext->card.write_config) {
        done = ext->card.write_config(rw.Offset, rw.Buffer, rw.Length);
      } else if (rw.Offset >= 4) {  // ids are read-only
        memcpy(ext->config + rw.Offset, rw.Buffer, rw.Length);
      }
      return CompleteWith(irp, STATUS_SUCCESS, done);
    }
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      // Deeper sleep maps to a deeper device state, and everything from S3 on means D3. The
      // unspecified wake values below say that the card cannot wake the system.
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
      caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
      caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
      caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      caps->SystemWake = PowerSystemUnspecified;
      caps->DeviceWake = PowerDeviceUnspecified;
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Only the target relation is answered by the PDO. Other types, including the BusRelations
      // query from RestartDevice, leave with their status and Information unchanged.
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* rel = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), 0x20494350u));
        if (!rel) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        rel->Count = 1;
        rel->Objects[0] = pdo;
        // Whoever receives the list drops one reference per object and frees the list, so the
        // reference must be taken here.
        ObReferenceObject(pdo);
        return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
      }
      break;
    case IRP_MN_QUERY_ID: {
      char text[64];
      switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
        case BusQueryHardwareIDs:
          // The subsystem ID comes before its vendor: device 0A0B of vendor 1234 with subsystem
          // 0001 gives PCI\VEN_1234&DEV_0A0B&SUBSYS_00011234, well within 64 characters.
          snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X", ext->card.vendor_id,
                   ext->card.device_id, ext->card.subsystem_id, ext->card.subsystem_vendor_id);
          break;
        case BusQueryInstanceID:
          snprintf(text, sizeof text, "0000");
          break;
        default:
          return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
      }
      PWCHAR id = PoolText(text);
      if (!id) return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
      return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(id));
    }
    default:
      break;
  }
  // A PDO completes requests it does not handle with the status already in the IRP, so a result
  // set by a driver above survives.
  return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS PciPower(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Must come before completion, while the IRP still belongs to this driver.
  PoStartNextPowerIrp(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_SET_POWER:
      // A system power IRP succeeds without changing the card; only a device power IRP moves it.
      // The lock is released before completion, so a completion routine may call CardPowerState
      // without deadlock.
      if (stack->Parameters.Power.Type == DevicePowerState) {
        std::lock_guard l(g_lock);
        PdoOf(pdo)->power = stack->Parameters.Power.State.DeviceState;
      }
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_POWER:
      return CompleteWith(irp, STATUS_SUCCESS, 0);
    default:
      return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
  }
}

// Creates the bus driver object on first use; every PDO from AddPciDevice shares it.
PDRIVER_OBJECT PciDriver() {
  std::lock_guard l(g_lock);
  if (!g_pci_driver) {
    g_pci_driver = static_cast<PDRIVER_OBJECT>(calloc(1, sizeof(DRIVER_OBJECT)));
    g_pci_driver->MajorFunction[IRP_MJ_PNP] = PciPnp;
    g_pci_driver->MajorFunction[IRP_MJ_POWER] = PciPower;
  }
  return g_pci_driver;
}

PCM_RESOURCE_LIST BuildResources(const PciCard& card) {
  ULONG count = ULONG(card.bars.size()) + (card.vector ? 1 : 0);
  // CM_RESOURCE_LIST already holds one descriptor. Two BARs and an interrupt make count 3, so two
  // more are added; the test for zero keeps the unsigned count - 1 from wrapping.
  size_t bytes = sizeof(CM_RESOURCE_LIST) + (count ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
  auto* list = static_cast<PCM_RESOURCE_LIST>(calloc(1, bytes));
  list->Count = 1;
  list->List[0].InterfaceType = PCIBus;
  list->List[0].PartialResourceList.Version = 1;
  list->List[0].PartialResourceList.Revision = 1;
  list->List[0].PartialResourceList.Count = count;
  PCM_PARTIAL_RESOURCE_DESCRIPTOR d = list->List[0].PartialResourceList.PartialDescriptors;
  for (const PciBar& bar : card.bars) {
    d->Type = CmResourceTypeMemory;
    d->u.Memory.Start.QuadPart = LONGLONG(bar.physical);
    d->u.Memory.Length = bar.length;
    ++d;
  }
  // Vector 0 means no interrupt. This test must match the one in count, or the descriptors would
  // not fit the allocation. The interrupt always follows the BARs, which keep their order.
  if (card.vector) {
    d->Type = CmResourceTypeInterrupt;
    d->ShareDisposition = 3;  // shared
    d->Flags = card.level_sensitive ? CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE : CM_RESOURCE_INTERRUPT_LATCHED;
    d->u.Interrupt.Level = card.irql;
    d->u.Interrupt.Vector = card.vector;
    // A processor mask: bit 0 alone selects the first processor.
    d->u.Interrupt.Affinity = 1;
  }
  return list;
}

// Sends one PnP request to the top of the device's stack and waits.
NTSTATUS SendPnp(PDEVICE_OBJECT pdo, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup,
                 ULONG_PTR* information = nullptr) {
  // Starting at the top lets each attached driver see the request before the PDO does.
  PDEVICE_OBJECT top = TopOfStack(pdo);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  // The IRP refers to event and iosb on this stack frame, so this function must not return before
  // the request is complete.
  PIRP irp = AllocateIrpWithEvent(top->StackSize, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = minor;
  // Runs after the function codes are set and fills in only the parameters; requests without any
  // pass nullptr.
  if (setup) setup(stack);
  SendSynchronous(top, irp);
  if (information) *information = iosb.Information;
  return iosb.Status;
}

}  // namespace
}  // namespace tarn::kernel::detail

namespace tarn::kernel {
using namespace detail;

std::string ServiceKeyPath(const std::string& service_name) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + service_name;
}

// Builds the driver object, creates its service key and runs its entry routine. Only a driver
// whose entry succeeds is recorded in g_drivers.
PDRIVER_OBJECT LoadDriver(const std::string& service_name, PDRIVER_INITIALIZE entry, NTSTATUS* status) {
  auto* driver = static_cast<PDRIVER_OBJECT>(calloc(1, sizeof(DRIVER_OBJECT)));
  auto* record = new DriverRecord;
  record->name = Widen("\\Driver\\" + service_name);
  record->registry_path = Widen(ServiceKeyPath(service_name));
  record->registry_string.Buffer = record->registry_path.data();
  // UNICODE_STRING lengths count bytes, not characters: a path of 60 characters gives Length 120
  // and MaximumLength 122, the extra two being the terminator.
  record->registry_string.Length = USHORT(record->registry_path.size() * 2);
  record->registry_string.MaximumLength = USHORT(record->registry_string.Length + 2);
  record->extension.DriverObject = driver;
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &record->extension;
  driver->DriverName.Buffer = record->name.data();
  driver->DriverName.Length = USHORT(record->name.size() * 2);
  driver->DriverName.MaximumLength = driver->DriverName.Length;
  // The key must exist before the entry routine runs, since a driver may open its registry path
  // there.
  tarn::registry::CreateKey(ServiceKeyPath(service_name));
  NTSTATUS result;
  {
    DriverScope scope(driver);
    result = entry(driver, &record->registry_string);
  }
  if (status) *status = result;
  // The record and driver object are freed without calling DriverUnload, and the caller learns the
  // reason through status.
  if (!NT_SUCCESS(result)) {
    delete record;
    free(driver);
    return nullptr;
  }
  std::lock_guard l(detail::g_lock);
  detail::g_drivers[driver] = record;
  return driver;
}

void UnloadDriver(PDRIVER_OBJECT driver) {
  // Copied first, because the name's buffer belongs to the record deleted below.
  std::string name = Narrow(&driver->DriverName);
  if (driver->DeviceObject) ReportCheck("driver " + name + " unloaded while it still has device objects");
  if (driver->DriverUnload) {
    DriverScope scope(driver);
    driver->DriverUnload(driver);
  }
  size_t count = 0;
  // Checked after DriverUnload, which is the driver's last chance to free its pool.
  std::string leaks = DescribeLeaks(driver, &count);
  if (count) ReportCheck("driver " + name + " leaked pool at unload: " + leaks);
  DisownPool(driver);
  DriverRecord* record;
  {
    std::lock_guard l(detail::g_lock);
    record = detail::g_drivers[driver];
    detail::g_drivers.erase(driver);
  }
  delete record;
  free(driver);
}

PDEVICE_OBJECT AddPciDevice(const PciCard& card) {
  PDEVICE_OBJECT pdo = nullptr;
  if (!NT_SUCCESS(IoCreateDevice(PciDriver(), sizeof(PciPdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo)))
    return nullptr;
  // The extension is raw memory, so the constructor must run before the card's members can be
  // assigned.
  auto* ext = new (pdo->DeviceExtension) PciPdo;
  ext->card = card;
  Put16(ext->config + 0, card.vendor_id);
  Put16(ext->config + 2, card.device_id);
  ext->config[8] = card.revision;
  // The 24-bit class code is stored low byte first: 0x020000 puts 02 at offset 11 and zeros at 9
  // and 10.
  ext->config[9] = uint8_t(card.class_code), ext->config[10] = uint8_t(card.class_code >> 8);
  ext->config[11] = uint8_t(card.class_code >> 16);
  ext->config[0x0C] = 16;  // cache line size
  // The header has six 32-bit BAR slots from 0x10 on, so bar 2 lands at 0x18.
  for (size_t i = 0; i < card.bars.size() && i < 6; ++i)
    Put32(ext->config + 0x10 + 4 * i, uint32_t(card.bars[i].physical));
  Put16(ext->config + 0x2C, card.subsystem_vendor_id);
  Put16(ext->config + 0x2E, card.subsystem_id);
  ext->raw = BuildResources(card);
  ext->translated = BuildResources(card);
  // Drivers cannot attach to a device while this flag is set, so it is cleared last, once the PDO
  // is filled in.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

NTSTATUS StartDevice(PDEVICE_OBJECT pdo, PDRIVER_OBJECT driver) {
  if (!driver->DriverExtension->AddDevice) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status;
  {
    DriverScope scope(driver);
    status = driver->DriverExtension->AddDevice(driver, pdo);
  }
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT top = TopOfStack(pdo);
  // AddDevice succeeded but attached nothing, so there is no function driver to start.
  if (top == pdo) return STATUS_NO_SUCH_DEVICE;
  if (top->Flags & DO_DEVICE_INITIALIZING)
    ReportCheck("AddDevice returned with DO_DEVICE_INITIALIZING still set on its device object");
  return RestartDevice(pdo);
}

// START_DEVICE, then what the PnP manager asks a started stack: its
// capabilities and its bus relations.
NTSTATUS RestartDevice(PDEVICE_OBJECT pdo) {
  // Does not call AddDevice, so it also restarts a stack that StopDevice has stopped.
  PciPdo* ext = PdoOf(pdo);
  NTSTATUS status = SendPnp(pdo, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
    s->Parameters.StartDevice.AllocatedResources = ext->raw;
    s->Parameters.StartDevice.AllocatedResourcesTranslated = ext->translated;
  });
  if (!NT_SUCCESS(status)) return status;
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  // All ones marks address and slot number as unknown until a driver fills them in.
  caps.Address = caps.UINumber = 0xFFFFFFFF;
  SendPnp(pdo, IRP_MN_QUERY_CAPABILITIES,
          [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
  ULONG_PTR information = 0;
  SendPnp(
      pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
      [&](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; }, &information);
  // Nonzero only if a driver in the stack supplied a list. The list and one reference per child
  // then belong to this caller.
  if (auto* relations = reinterpret_cast<PDEVICE_RELATIONS>(information)) {
    for (ULONG i = 0; i < relations->Count; ++i) ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);
  }
  return status;
}

NTSTATUS StopDevice(PDEVICE_OBJECT pdo) {
  NTSTATUS status = SendPnp(pdo, IRP_MN_QUERY_STOP_DEVICE, nullptr);
  if (!NT_SUCCESS(status)) {
    // Drivers that had already agreed to stop need the cancel to resume work. The caller still
    // gets the status of the refused query.
    SendPnp(pdo, IRP_MN_CANCEL_STOP_DEVICE, nullptr);
    return status;
  }
  return SendPnp(pdo, IRP_MN_STOP_DEVICE, nullptr);
}

NTSTATUS SurpriseRemoveDevice(PDEVICE_OBJECT pdo) {
  PciPdo* ext = PdoOf(pdo);
  if (ext->gone) return STATUS_SUCCESS;
  // Set before sending, so a repeated call does nothing and RemoveDevice sends no second notice.
  ext->gone = true;
  return SendPnp(pdo, IRP_MN_SURPRISE_REMOVAL, nullptr);
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT pdo, bool surprise) {
  // A device that already left the bus was told so; REMOVE follows alone.
  NTSTATUS status = STATUS_SUCCESS;
  if (!PdoOf(pdo)->gone) {
    status = SendPnp(pdo, surprise ? IRP_MN_SURPRISE_REMOVAL : IRP_MN_QUERY_REMOVE_DEVICE, nullptr);
    // Only an orderly removal can be refused; the device then stays and pdo remains valid. A
    // surprise removal continues whatever the drivers answer.
    if (!NT_SUCCESS(status) && !surprise) {
      SendPnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE, nullptr);
      return status;
    }
  }
  status = SendPnp(pdo, IRP_MN_REMOVE_DEVICE, nullptr);
  // Freed only after REMOVE has returned, since drivers above may use the PDO until then. The
  // destructor must precede IoDeleteDevice, which releases the extension, and pdo is invalid
  // afterwards.
  PciPdo* ext = PdoOf(pdo);
  free(ext->raw);
  free(ext->translated);
  ext->~PciPdo();
  IoDeleteDevice(pdo);
  return status;
}

// Sends only the system power IRP. The card's own state changes when a driver in the stack answers
// with a device power request, usually through PoRequestPowerIrp.
NTSTATUS SetSystemPower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE state) {
  PDEVICE_OBJECT top = TopOfStack(pdo);
  KEVENT event;
  IO_STATUS_BLOCK iosb{};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = AllocateIrpWithEvent(top->StackSize, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = IRP_MN_SET_POWER;
  stack->Parameters.Power.Type = SystemPowerState;
  stack->Parameters.Power.State.SystemState = state;
  SendSynchronous(top, irp);
  return iosb.Status;
}

DEVICE_POWER_STATE CardPowerState(PDEVICE_OBJECT pdo) {
  std::lock_guard l(detail::g_lock);
  return PdoOf(pdo)->power;
}

}  // namespace tarn::kernel

// --- Power IRPs ----------------------------------------------------------------------------------
namespace {
// Carries the caller's arguments to the completion routine, since PoRequestPowerIrp may return
// before the IRP completes.
struct PowerRequest {
  PDEVICE_OBJECT device;
  UCHAR minor;
  POWER_STATE state;
  PREQUEST_POWER_COMPLETE complete;
  PVOID context;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PowerRequest*>(context);
  // The callback runs before the IRP is freed because it receives a pointer to the IRP's status
  // block, which it must not keep.
  if (r->complete) r->complete(r->device, r->minor, r->state, r->context, &irp->IoStatus);
  delete r;
  IoFreeIrp(irp);
  // Stops the I/O manager from touching the IRP that was just freed.
  return STATUS_MORE_PROCESSING_REQUIRED;
}
}  // namespace

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT device, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE complete, PVOID context, PIRP* out) {
  if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE)
    return STATUS_INVALID_PARAMETER;
  PDEVICE_OBJECT top = tarn::kernel::detail::TopOfStack(device);
  // One extra location is for the requester itself: a top device with StackSize 3 gets four, and
  // the drivers use the lower three.
  PIRP irp = IoAllocateIrp(CCHAR(top->StackSize + 1), FALSE);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoSetNextIrpStackLocation(irp);  // the requester's own location
  // The result if no driver handles the request; PciPower, for example, hands it back unchanged
  // for a wait-wake.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_POWER;
  stack->MinorFunction = minor;
  stack->Parameters.Power.Type = DevicePowerState;
  stack->Parameters.Power.State = state;
  // The three TRUE values run the routine on success, error and cancel, so the request and the IRP
  // are released in each case.
  IoSetCompletionRoutine(irp, PowerRequestDone, new PowerRequest{device, minor, state, complete, context},
                         TRUE, TRUE, TRUE);
  // Stored before the call because the IRP may complete and be freed inside IoCallDriver. The
  // pointer is good only until completion.
  if (out) *out = irp;
  IoCallDriver(top, irp);
  // Returned even if the IRP has already completed; the real result reaches the caller through
  // complete.
  return STATUS_PENDING;
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) { return IoCallDriver(device, irp); }
void PoStartNextPowerIrp(PIRP) {}
// Records nothing; the state reported by CardPowerState changes only when a device SET_POWER
// reaches PciPower.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) { return state; }
