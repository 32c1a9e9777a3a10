/*
 * Helpers that reach outside the driver: registry values, PCI configuration space, and physical
 * memory mapped into the calling process. They keep no state between calls. Errors come back as
 * NTSTATUS, except in the PCI identity, where a field that could not be read is left zero. The
 * caller owns what it gets: an opened key has to be closed, and a mapped view unmapped.
 */
#include "CardServices.h"

#include <cstring>

namespace {
constexpr ULONG kPageReadOnly = 0x02;  // the kernel headers name only the read-write protections
}  // namespace

NTSTATUS CardOpenKey(const UNICODE_STRING* path, PHANDLE key) {
  *key = nullptr;
  if (!path->Buffer) return STATUS_OBJECT_NAME_NOT_FOUND;
  UNICODE_STRING name = *path;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  return ZwOpenKey(key, KEY_ALL_ACCESS, &attributes);
}

NTSTATUS CardReadRegistryDword(HANDLE key, PCWSTR name, PULONG value) {
  UNICODE_STRING text;
  RtlInitUnicodeString(&text, name);
  // Room for a DWORD's information record and no more.
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8] = {};
  ULONG result = 0;
  NTSTATUS status = ZwQueryValueKey(key, &text, KeyValuePartialInformation, buffer, sizeof buffer, &result);
  // Data too long for the buffer cannot be a DWORD, so both statuses count as a wrong type, not as
  // a failed read.
  if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!NT_SUCCESS(status)) return status;
  auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
  if (info->Type != REG_DWORD || info->DataLength != sizeof(ULONG)) return STATUS_OBJECT_TYPE_MISMATCH;
  memcpy(value, info->Data, sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS CardAccessPciConfig(PDEVICE_OBJECT device, bool write, PVOID buffer, ULONG offset, ULONG length) {
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &iosb);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // PnP IRPs must start out as not supported: a driver that does not handle one leaves the status
  // alone, so an unanswered request fails.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
  stack->MajorFunction = IRP_MJ_PNP;
  stack->MinorFunction = write ? IRP_MN_WRITE_CONFIG : IRP_MN_READ_CONFIG;
  stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
  stack->Parameters.ReadWriteConfig.Buffer = buffer;
  stack->Parameters.ReadWriteConfig.Offset = offset;
  stack->Parameters.ReadWriteConfig.Length = length;
  NTSTATUS status = IoCallDriver(top, irp);
  // The event and the status block live in this stack frame, so the function must not return
  // before the IRP is complete. The I/O manager frees the IRP itself.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  ObDereferenceObject(top);
  // The bus gives back the bytes it moved: fewer than asked is a failed access.
  if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_IO_DEVICE_ERROR;
  return status;
}

void CardReadPciIdentity(PDEVICE_OBJECT device, CardPciIdentity* identity) {
  *identity = CardPciIdentity{};
  auto read = [device](PVOID field, ULONG offset, ULONG length) {
    // A short transfer may have filled part of the field, so it is cleared again.
    if (!NT_SUCCESS(CardAccessPciConfig(device, false, field, offset, length))) memset(field, 0, length);
  };
  read(&identity->vendorId, 0, 2);
  read(&identity->deviceId, 2, 2);
  read(&identity->cacheLineSize, 12, 1);
  read(&identity->revision, 8, 1);
  read(&identity->subsystemVendorId, 44, 2);
  read(&identity->subsystemId, 46, 2);
}

NTSTATUS CardMapPhysicalToUser(ULONG64 physical, ULONG length, bool readOnly, PVOID* view, PVOID* user) {
  *view = nullptr;
  *user = nullptr;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE section = nullptr;
  NTSTATUS status = ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes);
  if (!NT_SUCCESS(status)) return status;
  PVOID base = nullptr;
  // The mapping call rounds this offset down to where the view starts, and the difference leads
  // from the base to the wanted address. Were 0x12345 rounded to 0x10000, the user pointer would
  // be base + 0x2344, as the low two bits are cleared.
  LARGE_INTEGER offset;
  offset.QuadPart = LONGLONG(physical);
  SIZE_T size = length;
  status = ZwMapViewOfSection(section, ZwCurrentProcess(), &base, 0, length, &offset, &size, ViewUnmap, 0,
                              (readOnly ? kPageReadOnly : PAGE_READWRITE) | PAGE_NOCACHE);
  // The view keeps the section alive without the handle.
  ZwClose(section);
  if (!NT_SUCCESS(status)) return status;
  *view = base;
  *user = static_cast<PUCHAR>(base) + ((physical - ULONG64(offset.QuadPart)) & ~ULONG64(3));
  return STATUS_SUCCESS;
}

// Takes the view base, not the user pointer, and must run in the process that mapped it.
NTSTATUS CardUnmapUserView(PVOID view) { return ZwUnmapViewOfSection(ZwCurrentProcess(), view); }
