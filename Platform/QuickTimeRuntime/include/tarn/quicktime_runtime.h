// What the runtime tells about itself, for tests: how often the media layer
// was started and stopped in this process.
#pragma once

int QTRuntimeMediaLayerStarts();
int QTRuntimeMediaLayerStops();
