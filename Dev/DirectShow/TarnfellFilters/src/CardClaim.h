// The card claim between the video sources and the DV record module: while
// the record module holds the named event "PPRO2 Lock" signalled, only the
// thread whose id it stored in the 4-byte named mapping "PPRO2 DV" may create
// a video source. The names are shared by the user's processes.
#pragma once

#include <windows.h>

inline constexpr const char* kTFClaimLockName = "PPRO2 Lock";
inline constexpr const char* kTFClaimMappingName = "PPRO2 DV";

// True when the calling thread may create a video source now.
bool tfVideoSourceClaimAllowed();
