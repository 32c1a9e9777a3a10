// A module's export table: the decorated names and ordinals GetProcAddress
// answers for it, beside the plain names the dynamic loader already knows. A
// module declares at most one table, in one of its source files:
//
//   TARN_EXPORTS_BEGIN
//     TARN_EXPORT("_TFDeviceGetSonyRS@4", 0, TFDeviceGetSonyRS)   // decorated name
//     TARN_EXPORT(nullptr, 12, mcmpeg_create)                     // by ordinal only
//   TARN_EXPORTS_END
//
// An ordinal of 0 means "no ordinal"; a null name means "ordinal only".
// GetProcAddress looks a name up in the table first, then among the module's
// own dynamic symbols, then, for a stdcall-decorated name ("_Name@8" or
// "Name@8"), under the undecorated name.
//
// A module's DllMain runs when LoadLibrary first loads it and when the last
// FreeLibrary lets it go. A module that is also linked by other modules (and
// so loaded by the dynamic loader, not LoadLibrary) names its entry point with
//
//   TARN_DLL_ENTRY_POINT(DllMain)
//
// so that it sees DLL_PROCESS_ATTACH when it is loaded, however that happens,
// and DLL_PROCESS_DETACH when it is unloaded or the process ends, once each.
#pragma once

#include <cstdint>

#include "win32/types.h"

extern "C" {
struct TarnExportEntry {
  const char* name;
  uint32_t ordinal;
  const void* address;
};

struct TarnExportTable {
  uint32_t magic;  // kTarnExportMagic
  uint32_t count;
  const TarnExportEntry* entries;
};
}

typedef BOOL(WINAPI* TarnDllEntry)(HINSTANCE, DWORD, LPVOID);
void tarn_module_attach(TarnDllEntry entry, const void* address_in_module);
void tarn_module_detach(TarnDllEntry entry, const void* address_in_module);

#define TARN_DLL_ENTRY_POINT(entry)                                                                       \
  __attribute__((constructor)) static void tarn_dll_entry_attach_() {                                     \
    tarn_module_attach(&entry, reinterpret_cast<const void*>(&tarn_dll_entry_attach_));                  \
  }                                                                                                       \
  __attribute__((destructor)) static void tarn_dll_entry_detach_() {                                      \
    tarn_module_detach(&entry, reinterpret_cast<const void*>(&tarn_dll_entry_attach_));                  \
  }

#define TARN_EXPORT_MAGIC 0x54584554u /* "TEXT" */
#define TARN_EXPORT_TABLE_SYMBOL "tarn_export_table"

#define TARN_EXPORTS_BEGIN static const TarnExportEntry tarn_export_entries_[] = {
#define TARN_EXPORT(name, ordinal, function) {name, ordinal, reinterpret_cast<const void*>(&function)},
#define TARN_EXPORTS_END                                                                                  \
  }                                                                                                       \
  ;                                                                                                       \
  extern "C" __attribute__((visibility("default"))) const TarnExportTable tarn_export_table = {           \
      TARN_EXPORT_MAGIC, uint32_t(sizeof(tarn_export_entries_) / sizeof(tarn_export_entries_[0])),        \
      tarn_export_entries_};
