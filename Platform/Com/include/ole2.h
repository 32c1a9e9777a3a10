// The COM and OLE Automation interface as a whole.
#pragma once

#include "objbase.h"
#include "oaidl.h"
#include "ocidl.h"
#include "oleauto.h"
