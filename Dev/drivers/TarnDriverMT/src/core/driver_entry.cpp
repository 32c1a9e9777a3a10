// This driver's part of the card skeleton: its device extension's identity
// and PnP group, its start, stop and power hooks, and the entry point.
#include "CardSkeleton.h"
#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

CardDriverState g_driver;

// Hands out addresses inside the extension, not values, so whoever holds the result works on the
// live fields. Entries are matched by position and must keep the order CardDeviceFields declares.
CardDeviceFields Fields(PDEVICE_OBJECT device) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  return {&ext->Self,
          &ext->LowerDevice,
          &ext->PhysicalDevice,
          &ext->DriverObject,
          &ext->RemoveLock,
          &ext->DeviceName,
          &ext->PnpState,
          &ext->PreviousPnpState,
          &ext->DevicePowerState,
          &ext->SystemPowerState,
          &ext->Capabilities,
          &ext->CardNumber,
          &ext->ChildFlags,
          ext->ChildDevices};
}

void InitExtension(PDEVICE_OBJECT device) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // These are one-time copies, so Self, PhysicalDevice and LowerDevice must already be set here; a
  // later change to one doesn't reach its copy.
  ext->Self2 = ext->Self;
  ext->PhysicalDevice2 = ext->PhysicalDevice;
  ext->LowerDevice2 = ext->LowerDevice;
  InitDeviceExtension(ext);
}

void PowerChanged(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) { MediaPower(ExtensionOf(device), state); }

// Also positional: swapping two hooks of the same signature would still compile but route calls to
// the wrong one.
const CardFamily kBridgeFamily = {
    &g_driver,
    TARN_TAG,
    sizeof(DEVICE_EXTENSION),
    Fields,
    InitExtension,
    TarnDriverStartDevice,
    TarnDriverStopDevice,
    PowerChanged,
    TarnDriverDispatchCreate,
    TarnDriverDispatchCleanup,
    TarnDriverDispatchClose,
    TarnDriverDispatchRead,
    TarnDriverDispatchWrite,
    TarnDriverDispatchDeviceControl,
};

}  // namespace

// Points into g_driver rather than at a copy, so callers see its current contents.
const UNICODE_STRING* ServiceKeyPath() { return &g_driver.serviceKey; }
// A plain, unlocked read that gives a snapshot.
LONG CardCounter() { return g_driver.cardNumbers; }

NTSTATUS TarnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return CardDriver<kBridgeFamily>::Entry(driver, registryPath);
}
