// The COM and OLE Automation interface as a whole.
#pragma once

#include "oaidl.h"
#include "objbase.h"
#include "ocidl.h"
#include "oleauto.h"
