// The warning a plug-in gives when the machine runs short of memory.
#pragma once

#include <windows.h>

// Reads the memory load, logs it and warns above 90 per cent; a failed
// status query is ignored.
void checkMemoryLoad();
// The log line and warning for a load in per cent; true when it warned.
bool warnOnMemoryLoad(DWORD loadPercent);
