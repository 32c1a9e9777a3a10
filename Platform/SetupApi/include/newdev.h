// newdev's driver update for plug-and-play devices: the INF is checked and
// copied into the driver store, its files into their folders and its
// services into their keys, and every present device whose ids hold the
// given hardware id is bound to the INF's driver and restarted with it.
#pragma once

#include "win32/types.h"

#define INSTALLFLAG_FORCE 0x00000001
#define INSTALLFLAG_READONLY 0x00000002
#define INSTALLFLAG_NONINTERACTIVE 0x00000004

extern "C" BOOL WINAPI UpdateDriverForPlugAndPlayDevicesA(HWND hwndParent, LPCSTR HardwareId, LPCSTR FullInfPath,
                                                          DWORD InstallFlags, PBOOL bRebootRequired);
