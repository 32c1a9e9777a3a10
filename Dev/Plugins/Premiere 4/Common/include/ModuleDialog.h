// Modal and modeless dialogs from a plug-in module's own resources (each
// module carries its dialogs; the module is found by its file name).
#pragma once

#include <windows.h>

// The dialog's answer, or -1 when the module or its template is not there.
INT_PTR moduleDialogBox(const char* moduleName, int templateId, HWND owner, DLGPROC proc, LPARAM param);
// A modeless dialog, or null.
HWND moduleDialog(const char* moduleName, int templateId, HWND owner, DLGPROC proc, LPARAM param);
