// What the runtime tells about itself, for tests: how often the media layer
// was started and stopped in this process, the handles alive and the
// component instances open.
#pragma once

int QTRuntimeMediaLayerStarts();
int QTRuntimeMediaLayerStops();
int QTRuntimeLiveHandles();
int QTRuntimeOpenInstances();

// The key under HKEY_LOCAL_MACHINE (and, for components, HKEY_CURRENT_USER)
// whose value "QuickTime.qts folder" names the installed runtime's folder.
inline constexpr char kQuickTimeInstallKey[] = "Software\\Apple Computer, Inc.\\QuickTime";
