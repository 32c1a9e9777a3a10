// Services both card drivers use alike: DWORD values under a registry key,
// PCI configuration space through the bus driver, and views of physical
// memory (a card's BARs, the driver's frame buffers) in the calling process.
#pragma once

#include <wdm.h>

// Opens a key by its full path (the driver's service key).
NTSTATUS CardOpenKey(const UNICODE_STRING* path, PHANDLE key);
// Only a REG_DWORD of exactly four bytes is taken: a value of another type or
// size under the name is STATUS_OBJECT_TYPE_MISMATCH and leaves *value as it was.
NTSTATUS CardReadRegistryDword(HANDLE key, PCWSTR name, PULONG value);

// Reads or writes `length` bytes of the card's configuration space at
// `offset`, through the top of the card's device stack. Fewer bytes moved
// than asked is a failed access (STATUS_IO_DEVICE_ERROR).
NTSTATUS CardAccessPciConfig(PDEVICE_OBJECT device, bool write, PVOID buffer, ULONG offset, ULONG length);

// What identifies the card in its configuration space, as a driver's start
// reads it: each field by its own access; one the bus fails to give stays 0.
struct CardPciIdentity {
  USHORT vendorId;
  USHORT deviceId;
  UCHAR cacheLineSize;
  UCHAR revision;
  USHORT subsystemVendorId;
  USHORT subsystemId;
};
void CardReadPciIdentity(PDEVICE_OBJECT device, CardPciIdentity* identity);

// Maps `length` bytes of physical memory at `physical` into the calling
// process (not inherited by its children; read-only when asked). *view is
// the view's base, for CardUnmapUserView; *user the address of `physical`
// in it.
NTSTATUS CardMapPhysicalToUser(ULONG64 physical, ULONG length, bool readOnly, PVOID* view, PVOID* user);
NTSTATUS CardUnmapUserView(PVOID view);
