// TarnSetupApi's exports: the driver installation for the setup program
// (plain call, rundll32 form, installer custom action) and the firmware
// dialog's two entries, which make the dialog object and let it go unseen.
#include <windows.h>
#include <msi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver_install.h"
#include "firmware_dialog.h"

extern "C" {

__declspec(dllexport) BOOL WINAPI UpdateTarnDriver(const char* inf_path) {
  return tarnsetup::UpdateTarnDriverImpl(inf_path).reboot ? TRUE : FALSE;
}

__declspec(dllexport) BOOL WINAPI LoadTarnDriver(HWND, HINSTANCE, LPSTR command_line, int) {
  return tarnsetup::UpdateTarnDriverImpl(command_line).reboot ? TRUE : FALSE;
}

__declspec(dllexport) UINT WINAPI TarnMSI(MSIHANDLE install) {
  HMODULE msi = LoadLibraryA("msi.dll");
  auto get = msi ? reinterpret_cast<MsiGetPropertyAProc>(reinterpret_cast<void*>(GetProcAddress(msi, MAKEINTRESOURCEA(79)))) : nullptr;
  const char* kProperty = "TARNFELLDRIVERRELEASEDIR";
  char empty[1] = {0};
  DWORD length = 0;
  UINT answer = get ? get(install, kProperty, empty, &length) : ERROR_PROC_NOT_FOUND;
  OutputDebugStringA("TARNMSI START\n");
  std::vector<char> value;
  if (answer == ERROR_MORE_DATA) {
    value.assign(length + 1, 0);
    length = DWORD(value.size());
    answer = get(install, kProperty, value.data(), &length);
  }
  if (answer != ERROR_SUCCESS || value.empty() || !value[0]) {  // no folder: no INF to install
    OutputDebugStringA("TARNMSI ERROR something went wrong.\n");
    if (msi) FreeLibrary(msi);
    return ERROR_INSTALL_FAILURE;
  }
  // The folder comes with its trailing separator.
  const std::string target = std::string(value.data()) + "Tarnfell.inf";
  std::string line = "TARNMSI TARGET " + target + "\n";
  OutputDebugStringA(line.c_str());
  tarnsetup::UpdateTarnDriverImpl(target.c_str());
  FreeLibrary(msi);
  return 0;
}

__declspec(dllexport) int WINAPI LoadFirmwareDialog() {
  CFirmwareFlashDlg* dialog = new CFirmwareFlashDlg;
  delete dialog;
  return 0;
}

__declspec(dllexport) void WINAPI LoadFirmwareDialogRundll(HWND, HINSTANCE, LPSTR, int) {
  CFirmwareFlashDlg* dialog = new CFirmwareFlashDlg;
  delete dialog;
}

}  // extern "C"
