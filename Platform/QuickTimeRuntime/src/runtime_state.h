// Process-wide state of the runtime.
#pragma once

#include "Movies.h"

namespace qtrt {

struct State {
  int mediaLayer = 0;  // outstanding starts
  int toolbox = 0;
  int mediaLayerStarts = 0;
  int mediaLayerStops = 0;
  OSErr lastError = noErr;
};

State& state();
void setError(OSErr error);

}  // namespace qtrt
