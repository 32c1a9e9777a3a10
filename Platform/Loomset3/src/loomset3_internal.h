#pragma once

#include "tarn/Loomset3Backend.h"

namespace loomset3 {
// The backend serving card `card`'s connector functions, or null.
tarn::Loomset3Backend* ConnectorBackendFor(int card);
// True while a test has installed its own connector provider.
bool ConnectorProviderInstalled();
// The backend behind a device object, or null when the object has none.
tarn::Loomset3Backend* BackendOf(CLoomset* device);
}  // namespace loomset3
