// The ITFPropertiesControl bodies the video renderer and the video source
// share: card and analog properties go to the card as they come, the
// connector routing through the card's own attach handle.
#pragma once

#include "FilterMix.h"
#include "TFFilterInterfaces.h"

// A card property set through the filter, except the channel property the
// filter programs itself (`ownChannelId`), which is answered S_FALSE.
inline HRESULT tfPassSetCardProperty(CLoomset4* device, int id, VARIANT* value, int ownChannelId) {
  if (id == ownChannelId) return S_FALSE;
  if (!value) return E_POINTER;
  if (device) device->SetCardProperty(unsigned(id), value);
  return S_OK;
}

inline HRESULT tfPassQueryCardProperty(CLoomset4* device, int id, VARIANT* value) {
  if (!value) return E_POINTER;
  if (device) device->QueryCardProperty(unsigned(id), value);
  return S_OK;
}

// An analog property; while `busy()` (asked only for a value) the card is
// left alone and the answer is `whileBusy`.
template <class Busy>
HRESULT tfPassSetAnalogCardProperty(CLoomset4* device, int id, VARIANT* value, Busy busy, HRESULT whileBusy) {
  if (!value) return E_POINTER;
  if (busy()) return whileBusy;
  if (device) device->SetAnalogCardProperty(unsigned(id), value);
  return S_OK;
}

inline HRESULT tfPassGetAnalogCardProperty(CLoomset4* device, int id, VARIANT* value) {
  if (!value) return E_POINTER;
  if (device) device->GetAnalogCardProperty(unsigned(id), value);
  return S_OK;
}

// Connector routing, for a filter whose card routes connectors (`capable`).
inline HRESULT tfPassSetConnectorProperty(bool capable, int card, int count, const ConnectorSetting* records) {
  if (!capable || !records || count <= 0) return TF_NOT_SUPPORTED;
  return tfSetConnectorProperty(card, count, records, S_OK);
}

inline HRESULT tfPassGetConnectorProperty(bool capable, int card, int connector, int* count,
                                          ConnectorSetting* records) {
  if (!capable || !count || !records) return TF_NOT_SUPPORTED;
  return tfGetConnectorProperty(card, connector, count, records, S_OK);
}
