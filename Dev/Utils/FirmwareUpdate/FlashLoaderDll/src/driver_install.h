// The driver installation routine shared by TarnSetupApi's exports and the
// console installer: the INF is checked against every card of the family
// present, this system's earlier INF copies are deleted from the driver
// store, and the new INF is installed on each card.
#pragma once

#include <windows.h>

#include <string>

namespace tarnsetup {

struct InstallResult {
  DWORD error = 0;      // 0, or the first failure's code (SetupAPI or Win32)
  bool reboot = false;  // a device could not restart with its new driver
  int updated = 0;      // devices updated
  std::string cause;    // for a person, when error is set
};

InstallResult UpdateTarnDriverImpl(const char* inf_path);

// True for a device of the family, by its first hardware id.
bool IsFamilyDevice(const std::string& first_hardware_id);

}  // namespace tarnsetup
