// What the filter library keeps for the whole process: the device library it
// binds by name when it loads, and its own path and version texts (shown by
// the About page).
#pragma once

#include <windows.h>

#include <string>

#include "FilterMix.h"

struct TFLibraryState {
  HMODULE deviceLibrary = nullptr;
  LoomsetFactory4Fn factory = nullptr;
  LoomsetFrameBytesFn frameBytes = nullptr;
  char modulePath[257] = {};  // at most 256 characters
  std::string fileVersion;
  std::string productVersion;
};

extern TFLibraryState g_tfLibrary;

// Process attach of the module `self`: its path and version texts, then (once)
// "Loomset3.dll" and its two exports. Without the device library both
// pointers stay null and the library goes on loading.
void tfProcessAttach(HMODULE self);
// Process detach: releases the device library and the version texts.
void tfProcessDetach();
