// tarn_attach_to_device and the connector functions.
#include <mutex>
#include <new>

#include "Loomset3.h"
#include "card_device.h"
#include "loomset3_internal.h"

struct TarnAttachHandle_ {
  tarn::Loomset3Backend* backend;
  int card;
  // The handle's own device object when the card device serves it.
  loomset3::CLoomset4_Imp* owned;
};

extern "C" {

TARN_ATTACH_HANDLE tarn_attach_to_device(int card) {
  if (card < 1 || card > static_cast<int>(TARN_MAX_CARDS)) return nullptr;
  tarn::Loomset3Backend* backend = nullptr;
  if (loomset3::ConnectorProviderInstalled()) {
    backend = loomset3::ConnectorBackendFor(card);
    if (!backend) return nullptr;
    return new (std::nothrow) TarnAttachHandle_{backend, card, nullptr};
  }
  loomset3::CLoomset4_Imp* device = new (std::nothrow) loomset3::CLoomset4_Imp;
  if (!device) return nullptr;
  if (device->device_attach(card, 0) != 0) {
    delete device;
    return nullptr;
  }
  TarnAttachHandle_* handle = new (std::nothrow) TarnAttachHandle_{device, card, device};
  if (!handle) {
    device->device_detach();
    delete device;
  }
  return handle;
}

void tarn_detach_from_device(TARN_ATTACH_HANDLE* handle) {
  if (!handle || !*handle) return;
  if ((*handle)->owned) {
    (*handle)->owned->device_detach();
    delete (*handle)->owned;
  }
  delete *handle;
  *handle = nullptr;
}

int tarn_set_connector_property(TARN_ATTACH_HANDLE handle, unsigned count, const ConnectorSetting* settings) {
  if (!handle || (count && !settings) || count > CONNECTOR_SETTINGS_MAX) return -1;
  return handle->backend->SetConnectorProperty(count, settings);
}

int tarn_get_connector_property(TARN_ATTACH_HANDLE handle, unsigned channel, unsigned* count,
                                ConnectorSetting* settings) {
  if (!handle || !count || !settings) return -1;
  // The caller's buffer holds at most CONNECTOR_SETTINGS_MAX records.
  unsigned room = *count == 0 || *count > CONNECTOR_SETTINGS_MAX ? CONNECTOR_SETTINGS_MAX : *count;
  unsigned got = room;
  int result = handle->backend->GetConnectorProperty(channel, &got, settings);
  *count = got > room ? room : got;
  return result;
}

int tarn_control_video_scaler(TARN_ATTACH_HANDLE handle, unsigned channel, int only_read, float* source_height,
                              float* source_width, float* source_y, float* source_x, float* dest_height,
                              float* dest_width, float* dest_y, float* dest_x) {
  float* args[8] = {source_height, source_width, source_y, source_x, dest_height, dest_width, dest_y, dest_x};
  if (!handle) return -1;
  for (float* p : args)
    if (!p) return -1;
  float values[8];
  for (int i = 0; i < 8; ++i) values[i] = *args[i];
  int result = handle->backend->ControlVideoScaler(channel, only_read != 0, values);
  if (result == 0)
    for (int i = 0; i < 8; ++i) *args[i] = values[i];
  return result;
}

}  // extern "C"
