// Module-wide state of the plug-in library.
#pragma once

#include <windows.h>

#include "placement.h"
#include "tfcard.h"

namespace tfxio {

HINSTANCE ModuleInstance();
TFXConfig& SharedConfig();
// The process's card wrapper (null until made).
TFCard*& CardWrapper();
// Makes the wrapper for the record's mode when there is none, and applies
// its key over live.
TFCard* MakeCardWrapper();
void DestroyCardWrapper();
const char* LoadText(int id);  // the string table's text, "" when missing

}  // namespace tfxio
