// The kernel's driver interface with the bus-level additions; on this
// platform everything a driver calls is in wdm.h.
#pragma once
#include "wdm.h"
