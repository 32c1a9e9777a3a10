// The driver library's export: the kernel layer loads it by name and calls
// DriverEntry for the driver's service.
#include "TarnDriver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registryPath) {
  return TarnDriverEntry(driver, registryPath);
}
