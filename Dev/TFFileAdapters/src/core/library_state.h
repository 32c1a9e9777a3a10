// The library's static state: the two external adapter loaders.
#pragma once

#include "external_adapters.h"

namespace tffa {

ExternalAdapters& builtInAdapters();
TFFilePluginLoader& pluginAdapters();

}  // namespace tffa

namespace tffa {

// Opens the library log at `prefix` + "TFALog.txt" with time stamps and writes
// its first line; false (logging stays as it was) when the file did not open.
bool openLibraryLog(const char* prefix);

}  // namespace tffa
