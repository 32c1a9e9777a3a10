// Dialog 102: the card the plug-ins of this process use, when several are
// installed.
#pragma once

#include "DeviceSelector.h"

// Shows dialog 102 from this module over the desktop window.
CardChooser cardDialogChooser();
