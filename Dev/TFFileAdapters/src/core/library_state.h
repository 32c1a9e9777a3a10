// The library's static state: the two external adapter loaders.
#pragma once

#include "external_adapters.h"

namespace tffa {

ExternalAdapters& builtInAdapters();
TFFilePluginLoader& pluginAdapters();

}  // namespace tffa
