// The sample grabber and null renderer (their interfaces are in strmif.h).
#pragma once
#include "dshow.h"
