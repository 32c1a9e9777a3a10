// Test support: substitutes the device objects the core library makes, so
// that code calling LoomsetFactory4 / tarn_attach_to_device in a test drives
// an in-memory card (Testing/VirtualCard) instead of a card device.
#pragma once

#include <functional>

#include "Loomset3.h"
#include "tarn/Loomset3Backend.h"

namespace tarn::testing {

// Makes the objects LoomsetFactory4 and LoomsetFactory return; an empty
// function restores the library's own objects. The factory may return null
// (the factory then answers null, as when no object can be made).
using DeviceFactory = std::function<CLoomset4*()>;
LOOMSET3_API void InstallDeviceFactory(DeviceFactory factory);

// Answers tarn_attach_to_device: the backend that serves card `card`'s
// connector functions, or null when that card cannot be attached. The backend
// must outlive every handle made from it.
using ConnectorProvider = std::function<Loomset3Backend*(int card)>;
LOOMSET3_API void InstallConnectorProvider(ConnectorProvider provider);

// Installs both for the life of a scope.
class ScopedDeviceFactory {
 public:
  explicit ScopedDeviceFactory(DeviceFactory factory, ConnectorProvider provider = {}) {
    InstallDeviceFactory(std::move(factory));
    InstallConnectorProvider(std::move(provider));
  }
  ~ScopedDeviceFactory() {
    InstallDeviceFactory({});
    InstallConnectorProvider({});
  }
  ScopedDeviceFactory(const ScopedDeviceFactory&) = delete;
  ScopedDeviceFactory& operator=(const ScopedDeviceFactory&) = delete;
};

}  // namespace tarn::testing
