// CLoomset4's own members, its slot names, and the factory dispatch.
#include <mutex>

#include <new>

#include "Loomset3.h"
#include "card_device.h"
#include "loomset3_internal.h"
#include "tarn/Loomset3Testing.h"

CLoomset4::CLoomset4() {}
CLoomset4::~CLoomset4() {}
int CLoomset4::reserved_slot_2() { return -1; }
int CLoomset4::reserved_slot_20() { return -1; }

tarn::Loomset3Backend::~Loomset3Backend() {}

const char* const kCLoomset4SlotNames[LOOMSET4_SLOT_COUNT + 1] = {
    "SetAnalogCardProperty", "GetAnalogCardProperty", "reserved_slot_2", "has_analog_connector",
    "has_svideo_input", "has_component_input", "has_composite_input", "has_svideo_output",
    "has_component_output", "has_analog_rgb_output",
    // 10
    "has_composite_output", "wait_audio_input_interrupt", "InitAudioCaptureMode", "StartAudioCapture",
    "StopAudioCapture", "ReadAudioSample", "EndAudioCaptureMode", "SetCardProperty", "QueryCardProperty",
    "QuerySerialPort",
    // 20
    "reserved_slot_20", "ReadSerialPort", "WriteSerialPort", "~CLoomset4",
};

namespace {

std::mutex g_hooks_lock;
tarn::testing::DeviceFactory g_factory;
tarn::testing::ConnectorProvider g_connectors;

tarn::testing::DeviceFactory CurrentFactory() {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  return g_factory;
}

}  // namespace

namespace tarn::testing {
void InstallDeviceFactory(DeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_factory = std::move(factory);
}
void InstallConnectorProvider(ConnectorProvider provider) {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  g_connectors = std::move(provider);
}
}  // namespace tarn::testing


extern "C" {

CLoomset4* LoomsetFactory4(void) {
  tarn::testing::DeviceFactory factory = CurrentFactory();
  if (factory) return factory();
  return new (std::nothrow) loomset3::CLoomset4_Imp;
}

CLoomset* LoomsetFactory(void) {
  CLoomset4* device = LoomsetFactory4();
  return device ? static_cast<CLoomset*>(device) : nullptr;
}

void LoomsetDestroy(CLoomset* device) { delete device; }

}  // extern "C"

namespace loomset3 {

tarn::Loomset3Backend* ConnectorBackendFor(int card) {
  tarn::testing::ConnectorProvider provider;
  {
    std::lock_guard<std::mutex> lock(g_hooks_lock);
    provider = g_connectors;
  }
  return provider ? provider(card) : nullptr;
}

bool ConnectorProviderInstalled() {
  std::lock_guard<std::mutex> lock(g_hooks_lock);
  return static_cast<bool>(g_connectors);
}

tarn::Loomset3Backend* BackendOf(CLoomset* device) {
  return device ? dynamic_cast<tarn::Loomset3Backend*>(device) : nullptr;
}

}  // namespace loomset3
