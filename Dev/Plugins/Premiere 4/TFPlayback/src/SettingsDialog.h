// The playback settings dialog for the host's file prefs record.
#pragma once

#include <premiere/playmod.h>

#include "PlaybackPrefs.h"

// Allocates the record from the host (filled with the defaults) when there is
// none; 13 after OK (the record written), else 0 (the record as it was).
PrResult showSettings(PrStandardParms* stdParms, PrPlaySettingsRecord* record);
