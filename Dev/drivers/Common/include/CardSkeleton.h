// The skeleton every card driver of the system shares: driver entry and its
// dispatch table, one card device object per PCI card (AddDevice), the PnP
// tables of the card device and of its child devices, the power state
// machine, shutdown, system control and unload.
//
// A driver fills one CardFamily: its device extension (size and the fields
// the skeleton keeps in it), its start and stop hooks, its own dispatch
// routines and what it does when the card's power state changes. The
// skeleton keeps no state of its own; the driver's CardDriverState holds the
// service key and the card numbers in use.
#pragma once

#include <wdm.h>

// PnP states of a card device.
enum CardPnpState : ULONG {
  PNP_NOT_STARTED = 0,
  PNP_STARTED = 1,
  PNP_STOP_PENDING = 2,
  PNP_REMOVE_PENDING = 3,
  PNP_SURPRISE_REMOVED = 4,
  PNP_REMOVED = 5,
};

// Child flags: a child device (and which one); clear on the card device.
constexpr ULONG TARN_CHILD_DEVICE = 1u << 0;
constexpr ULONG TARN_CHILD_WDM = 1u << 1;
constexpr ULONG TARN_CHILD_VIDEO_MINIPORT = 1u << 2;

// Card numbers: "\DosDevices\TarnfellCard<n>", n from 0 to this.
constexpr LONG TARN_LAST_CARD_NUMBER = 30;

// The identity and PnP group of a device extension, where the family keeps it.
struct CardDeviceFields {
  PDEVICE_OBJECT* self;
  PDEVICE_OBJECT* lower;
  PDEVICE_OBJECT* pdo;
  PDRIVER_OBJECT* driver;
  PIO_REMOVE_LOCK removeLock;
  PUNICODE_STRING deviceName;
  PULONG pnpState;
  PULONG previousPnpState;
  PULONG devicePower;
  PULONG systemPower;
  PDEVICE_CAPABILITIES capabilities;
  PLONG cardNumber;  // -1: none held
  // Child devices: the flags and the two slots (TarnWDM, TarnVideoMiniPort).
  // Null in a family whose extension has none.
  PULONG childFlags;
  PDEVICE_OBJECT* childDevices;
};

// What the skeleton keeps for one driver while it is loaded.
struct CardDriverState {
  UNICODE_STRING serviceKey;  // zero-terminated copy of DriverEntry's registry path
  volatile LONG cardNumbers;  // bit n: card number n belongs to a device object
};

struct CardFamily {
  CardDriverState* state;
  ULONG poolTag;
  ULONG extensionSize;
  CardDeviceFields (*Fields)(PDEVICE_OBJECT device);
  // Runs at the end of a successful AddDevice, before the shutdown
  // notification is registered.
  void (*InitExtension)(PDEVICE_OBJECT device);
  NTSTATUS (*StartDevice)(PDEVICE_OBJECT device, PCM_PARTIAL_RESOURCE_LIST raw,
                          PCM_PARTIAL_RESOURCE_LIST translated);
  // Stops the card; does nothing when it is stopped already. Also the card's
  // system shutdown: it goes down as a stop takes it, behind its request gate.
  void (*StopDevice)(PDEVICE_OBJECT device);
  // The card device's power state changes (null: nothing to do). Called
  // before a lower state is recorded and passed down, and after a higher
  // one has been reached.
  void (*PowerChanged)(PDEVICE_OBJECT device, DEVICE_POWER_STATE state);
  // The family's own dispatch routines.
  PDRIVER_DISPATCH create, cleanup, close, read, write, deviceControl;
};

// Shared by every routine of a driver.
NTSTATUS CardCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information);
// Sends the IRP down and waits for the lower drivers; the caller completes it.
NTSTATUS CardForwardIrpAndWait(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS CardPassIrpDown(PDEVICE_OBJECT lower, PIRP irp);

// The skeleton's routines, for one family.
NTSTATUS CardDriverEntry(const CardFamily& family, PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                         PDRIVER_ADD_DEVICE addDevice, PDRIVER_UNLOAD unload, PDRIVER_DISPATCH pnp,
                         PDRIVER_DISPATCH power, PDRIVER_DISPATCH shutdown, PDRIVER_DISPATCH systemControl);
void CardDriverUnload(const CardFamily& family, PDRIVER_OBJECT driver);
NTSTATUS CardAddDevice(const CardFamily& family, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS CardDispatchPnp(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CardDispatchPower(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CardDispatchShutdown(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp);
NTSTATUS CardDispatchSystemControl(const CardFamily& family, PDEVICE_OBJECT device, PIRP irp);

// A driver's entry point over the skeleton: installs the skeleton's routines
// bound to the family F (a CardFamily object of the driver).
template <const CardFamily& F>
struct CardDriver {
  static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) { return CardAddDevice(F, driver, pdo); }
  static void Unload(PDRIVER_OBJECT driver) { CardDriverUnload(F, driver); }
  static NTSTATUS Pnp(PDEVICE_OBJECT device, PIRP irp) { return CardDispatchPnp(F, device, irp); }
  static NTSTATUS Power(PDEVICE_OBJECT device, PIRP irp) { return CardDispatchPower(F, device, irp); }
  static NTSTATUS Shutdown(PDEVICE_OBJECT device, PIRP irp) { return CardDispatchShutdown(F, device, irp); }
  static NTSTATUS SystemControl(PDEVICE_OBJECT device, PIRP irp) {
    return CardDispatchSystemControl(F, device, irp);
  }
  static NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return CardDriverEntry(F, driver, registryPath, AddDevice, Unload, Pnp, Power, Shutdown, SystemControl);
  }
};
