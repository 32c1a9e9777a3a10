// Everything an application of the stream components includes.
#pragma once

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include "amvideo.h"
#include "evcode.h"
#include "mmreg.h"
#include "strmif.h"
#include "uuids.h"
#include "vfwmsgs.h"
