// Test switches of the DirectDraw layer: padded pitches and injected failures.
#pragma once

#include <windows.h>

namespace tarn::ddraw {

// Surfaces made from now on get `bytes` more per row than their width needs
// (0: none), so code that steps rows by width instead of lPitch shows.
void SetPitchPadding(int bytes);

// The calls a failure can be injected into.
enum class Call {
  Create,            // DirectDrawCreateEx
  CooperativeLevel,  // SetCooperativeLevel
  Primary,           // CreateSurface of a primary surface
  Clipper,           // CreateClipper
  SetHWnd,           // IDirectDrawClipper::SetHWnd
  SetClipper,        // IDirectDrawSurface7::SetClipper
  Surface,           // CreateSurface of an off-screen surface
  Lock,              // IDirectDrawSurface7::Lock
};
// The `nth` call of that kind from now on (1: the next) answers `result`
// and changes nothing. One failure per kind; ClearFaults forgets them all.
void InjectFault(Call call, HRESULT result, int nth = 1);
void ClearFaults();
// Objects (devices, surfaces, clippers) alive now.
int LiveObjects();

}  // namespace tarn::ddraw
