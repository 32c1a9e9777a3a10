// A module over one device library (chosen by what it links): it answers a
// mode's line width through that library. Both builds export the same name.
#include <windows.h>

#include "loomset_defs.h"

extern "C" __declspec(dllexport) int BindingLinePixels(unsigned video_mode) {
  return LoomsetLinePixels(video_mode);
}
