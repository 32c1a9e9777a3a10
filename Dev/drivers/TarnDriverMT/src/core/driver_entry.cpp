// This driver's part of the card skeleton: its device extension's identity
// and PnP group, its start, stop and power hooks, and the entry point.
#include "CardSkeleton.h"
#include "MediaRequests.h"
#include "TarnDriver.h"

namespace {

CardDriverState g_driver;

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
  ext->Self2 = ext->Self;
  ext->PhysicalDevice2 = ext->PhysicalDevice;
  ext->LowerDevice2 = ext->LowerDevice;
  InitDeviceExtension(ext);
}

// The card goes down the way a stop takes it: the gate closes behind the
// requests under way, the audio thread ends, the DPC and the interrupt are
// disconnected, and only then does the card layer's state go.
void Shutdown(PDEVICE_OBJECT device) { TarnDriverStopDevice(device); }

void PowerChanged(PDEVICE_OBJECT device, DEVICE_POWER_STATE state) { MediaPower(ExtensionOf(device), state); }

const CardFamily kBridgeFamily = {
    &g_driver,
    TARN_TAG,
    sizeof(DEVICE_EXTENSION),
    Fields,
    InitExtension,
    TarnDriverStartDevice,
    TarnDriverStopDevice,
    Shutdown,
    PowerChanged,
    TarnDriverDispatchCreate,
    TarnDriverDispatchCleanup,
    TarnDriverDispatchClose,
    TarnDriverDispatchRead,
    TarnDriverDispatchWrite,
    TarnDriverDispatchDeviceControl,
};

}  // namespace

const UNICODE_STRING* ServiceKeyPath() { return &g_driver.serviceKey; }
LONG CardCounter() { return g_driver.cardNumbers; }

NTSTATUS TarnDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return CardDriver<kBridgeFamily>::Entry(driver, registryPath);
}
