// The Win32 interface of this platform layer. The system includes this header
// as it would on Windows; the pieces live in win32/ and join here as they exist.
#pragma once

#include "win32/types.h"
#include "winerror.h"
#include "win32/oletypes.h"

#if __has_include("win32/handles.h")
#include "win32/handles.h"
#endif
#if __has_include("win32/sync.h")
#include "win32/sync.h"
#endif
#if __has_include("win32/thread.h")
#include "win32/thread.h"
#endif
#if __has_include("win32/time.h")
#include "win32/time.h"
#endif
#if __has_include("win32/memory.h")
#include "win32/memory.h"
#endif
#if __has_include("win32/environment.h")
#include "win32/environment.h"
#endif
#if __has_include("win32/text.h")
#include "win32/text.h"
#endif
#if __has_include("win32/debug.h")
#include "win32/debug.h"
#endif
#if __has_include("win32/file.h")
#include "win32/file.h"
#endif
#if __has_include("win32/device.h")
#include "win32/device.h"
#endif
#if __has_include("win32/comm.h")
#include "win32/comm.h"
#endif
#if __has_include("win32/mapping.h")
#include "win32/mapping.h"
#endif
#if __has_include("win32/registry.h")
#include "win32/registry.h"
#endif
#if __has_include("win32/module.h")
#include "win32/module.h"
#endif
#if __has_include("win32/version.h")
#include "win32/version.h"
#endif
// The window layer (Platform/Mfc) joins when it is on the include path.
#if __has_include("win32/user.h")
#include "win32/gdi.h"
#include "win32/user.h"
#endif
