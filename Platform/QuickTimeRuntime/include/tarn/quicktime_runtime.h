// What the runtime tells about itself, for tests: how often the media layer
// was started and stopped in this process, the handles alive and the
// component instances open.
#pragma once

int QTRuntimeMediaLayerStarts();
int QTRuntimeMediaLayerStops();
int QTRuntimeLiveHandles();
int QTRuntimeOpenInstances();
