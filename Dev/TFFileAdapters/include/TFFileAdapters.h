// Exports of the file-format adapter library: the factories that hand out
// adapters and encoder presets, and the start-up of the external adapters.
// The caller owns what a create function returns and gives it back through
// the matching delete function, never through `delete`.
#pragma once

#include <windows.h>

#include "TFFormatAdapter.h"

// Format-table types.
enum AdapterFormatType : int {
  TFFA_TYPE_RAW = 1,  // "TF Raw File" and "RDV"
  TFFA_TYPE_QUICKTIME = 2,
  TFFA_TYPE_WAVE = 3,
  TFFA_TYPE_DPX = 4,
  TFFA_TYPE_CINEON = 5,
  TFFA_TYPE_AVI = 6,
  TFFA_TYPE_TGA = 7,
  TFFA_TYPE_MC = 8,      // external MPEG-2 adapter
  TFFA_TYPE_MCH264 = 9,  // external H.264 adapter
  TFFA_TYPE_ARV = 10,    // clip description
};

__declspec(dllexport) CTarnFormatAdapter* CreateFormatAdapter(int type);
__declspec(dllexport) CTarnFormatAdapter* CreateFormatAdapter(const char* name);
__declspec(dllexport) CTarnFormatAdapter* CreateFormatAdapterW(const WCHAR* name);
__declspec(dllexport) CTarnFormatAdapter* CreateFileAdapter(const char* path, bool forWriting, bool shared);
__declspec(dllexport) CTarnFormatAdapter* CreateReadFileAdapterW(const WCHAR* path, bool shared);
__declspec(dllexport) CTarnFormatAdapter* CreateWriteFileAdapterW(const WCHAR* path, Info& info);
__declspec(dllexport) void DeleteFormatAdapter(CTarnFormatAdapter* adapter);

__declspec(dllexport) Preset* CreateFormatAdapterPreset(int type);
__declspec(dllexport) Preset* CreateFormatAdapterPreset(const char* name);
__declspec(dllexport) void DeleteFormatAdapterPreset(Preset* preset);

// 11 plus the number of plug-in-folder libraries loaded.
__declspec(dllexport) int GetNoSupportedFileType();
// Name of format-table row `index` when that row makes adapters, else null.
// The two flags have no effect.
__declspec(dllexport) const char* GetSupportedFileType(int index, bool, bool);
// As above; index 11 + n names the n-th plug-in-folder library.
__declspec(dllexport) const WCHAR* GetSupportedFileTypeW(int index, bool, bool);

// Loads the built-in external adapters, then the plug-in folder libraries.
// Called once, at start-up, before other threads use the library; calling it
// again unloads and reloads both.
__declspec(dllexport) void InitExternalAdapters();
