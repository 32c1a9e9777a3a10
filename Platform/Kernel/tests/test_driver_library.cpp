// The test driver's entry as a driver library exports it.
#include "test_driver.h"

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver,
                                                                       PUNICODE_STRING registry_path) {
  return testdrv::DriverEntry(driver, registry_path);
}
