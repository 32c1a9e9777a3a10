// The Windows Installer's property read, reached by ordinal 79 of "msi.dll"
// as custom actions do (install handle, property name, buffer, length in
// characters in and out). Sessions are made by tests (tarn/msi_session.h).
#pragma once

#include "win32/types.h"

typedef unsigned long MSIHANDLE;
#define ERROR_INSTALL_FAILURE 1603L

typedef UINT(WINAPI* MsiGetPropertyAProc)(MSIHANDLE hInstall, LPCSTR szName, LPSTR szValueBuf,
                                          DWORD* pcchValueBuf);
