// What an external adapter library exports (C linkage, plain names).
#pragma once

#include <windows.h>

#include "TFFormatAdapter.h"

// The information block a library fills: its display name as a NUL-terminated
// wide string (at most 63 characters) at the start; the rest is reserved.
constexpr int TFFA_PLUGIN_INFO_BYTES = 128;
constexpr int TFFA_PLUGIN_NAME_CHARS = 64;  // with the terminator

extern "C" {
typedef CTarnFormatAdapter* (*TFFA_CreateAdapterProc)(int type);
typedef Preset* (*TFFA_CreatePresetProc)(int type);
typedef void (*TFFA_GetFilePluginInfoProc)(void* info);
}
