// Lifecycle of the device object, attach and detach, events, card
// properties, connectors and the playback FIFO's presents.
#include <string>

#include "device_slots.h"
#include "loomset_interface.h"

using loomsetcom::In;
using loomsetcom::InOut;

// Shared teardown for FinalRelease and Initialize. The separate attach_ handle goes first, then
// the buffers, then the device's own attachment, and the object itself last, since the detach is a
// call on that object. The detach answer is ignored because the object is deleted either way. Both
// pointers end up null, so a second call does nothing.
void CLoomsetInterface::DropDevice() {
  if (attach_) tarn_detach_from_device(&attach_);
  attach_ = nullptr;
  if (device_) {
    ForgetBuffers();
    DEVICE_SLOT(2, device_detach)();
    delete device_;  // the deleting destructor, slot 183
    device_ = nullptr;
  }
}

void CLoomsetInterface::FinalRelease() {
  if (event_) {
    // Gives back the reference that addEvent got from QueryInterface; EventSink holds the pointer,
    // so the release must come before the delete.
    event_->sink->Release();
    delete event_;
    event_ = nullptr;
  }
  DropDevice();
}

STDMETHODIMP CLoomsetInterface::Initialize() {
  // The new object is made before the old one is dropped, so a failed factory call returns E_FAIL
  // and leaves the current device and its attachment as they were.
  CLoomset4* fresh = LoomsetFactory4();
  if (!fresh) return E_FAIL;
  DropDevice();
  device_ = fresh;
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::device_enumerate(LONG* pDevice) {
  if (!device_) return E_UNEXPECTED;
  if (!pDevice) return E_POINTER;
  // The device writes into a local int, so the caller's variable receives either a count the
  // device reported as good or -1, never a half-made answer.
  int count = 0;
  if (DEVICE_SLOT(0, device_enumerate)(&count) != 0) {
    *pDevice = -1;
    return E_FAIL;
  }
  *pDevice = count;
  return S_OK;
}

// Two attachments are made for one card: the device object's own through slot 1, and the attach_
// handle that the connector and scaler calls use. The handle is replaced after the device has
// answered 0, so a refusal leaves the earlier handle in place, although the buffers are already
// forgotten by then.
STDMETHODIMP CLoomsetInterface::device_attach(LONG DeviceId, LONG do_audio) {
  if (!device_) return E_UNEXPECTED;
  ForgetBuffers();  // attaching again detaches first
  if (DEVICE_SLOT(1, device_attach)(In{DeviceId}, In{do_audio}) != 0) return E_FAIL;
  if (attach_) tarn_detach_from_device(&attach_);
  attach_ = tarn_attach_to_device(DeviceId);
  return S_OK;
}

// Undoes device_attach but keeps device_, so the caller can attach again without calling
// Initialize. If the device refuses to detach, attach_ is kept as well.
STDMETHODIMP CLoomsetInterface::device_detach() {
  if (!device_) return E_UNEXPECTED;
  ForgetBuffers();
  if (DEVICE_SLOT(2, device_detach)() != 0) return E_FAIL;
  if (attach_) tarn_detach_from_device(&attach_);
  attach_ = nullptr;
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::device_attach_audio() {
  if (!device_) return E_UNEXPECTED;
  // The slot's answer is not passed on: S_OK here means that a device object exists, not that the
  // audio attach worked.
  DEVICE_SLOT(3, device_attach_audio)();
  return S_OK;
}

STDMETHODIMP CLoomsetInterface::device_detach_audio() {
  if (!device_) return E_UNEXPECTED;
  // As with device_attach_audio, the answer is dropped and S_OK tells nothing about the detach
  // itself.
  DEVICE_SLOT(4, device_detach_audio)();
  return S_OK;
}

// --- events -------------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::addEvent(IDispatch* inEvent, LONG* EventId) {
  // Checked ahead of event_ because the refusal below writes -1 through this pointer.
  if (!EventId) return E_POINTER;
  if (event_) {
    // One sink at a time: the kept one stays advised and removable.
    *EventId = -1;
    return E_FAIL;
  }
  if (!inEvent) return E_POINTER;
  DWORD cookie = 0;
  // Advise registers the sink with the connection point and yields the cookie that later serves as
  // the event id.
  HRESULT hr = ConnectionPoint()->Advise(inEvent, &cookie);
  if (FAILED(hr)) return hr;
  ITarnfellEvent* sink = nullptr;
  // A second, typed reference is taken for the device's events, apart from the one held by the
  // connection point.
  hr = inEvent->QueryInterface(IID_ITarnfellEvent, reinterpret_cast<void**>(&sink));
  if (FAILED(hr) || !sink) {
    // Without the typed interface the registration is undone, so a failed addEvent leaves nothing
    // advised. A success code with a null pointer is turned into E_NOINTERFACE.
    ConnectionPoint()->Unadvise(cookie);
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  // The EventSink now owns the typed reference; removeEvent or FinalRelease releases it.
  event_ = new EventSink{sink, 0, cookie};
  *EventId = LONG(cookie);
  return S_OK;
}

// Accepts just the id of the sink now held. A second removal with the same id finds event_ null
// and returns E_FAIL.
STDMETHODIMP CLoomsetInterface::removeEvent(LONG EventId) {
  if (!event_ || DWORD(EventId) != event_->cookie) return E_FAIL;
  ConnectionPoint()->Unadvise(event_->cookie);
  event_->sink->Release();
  delete event_;
  event_ = nullptr;
  return S_OK;
}

// --- card properties ------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::GetAnalogCardProperty(LONG propType, VARIANT* propValue) {
  if (!device_) return E_UNEXPECTED;
  // The device's value is returned as the HRESULT itself, not mapped by Result, so its own code
  // reaches the caller.
  return HRESULT(DEVICE4_SLOT(1, GetAnalogCardProperty)(In{propType}, propValue));
}

STDMETHODIMP CLoomsetInterface::SetCardProperty(LONG propType, VARIANT* propValue) {
  if (!device_) return E_UNEXPECTED;
  if (!propValue) return E_POINTER;
  // The 32-bit word at offset 8, whatever the caller's tag says.
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  // The bits are kept and the tag is replaced: a VT_I4 holding -1 goes down as a VT_UI4 holding
  // 4294967295.
  value.ulVal = propValue->ulVal;
  return Result(DEVICE4_SLOT(17, SetCardProperty)(In{propType}, &value));
}

// Same slot as SetCardProperty, for callers that have a plain number. A LONG of -1 becomes
// 4294967295 in the VARIANT.
STDMETHODIMP CLoomsetInterface::SetCardPropertyUInt32(LONG propType, LONG propValue) {
  if (!device_) return E_UNEXPECTED;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UI4;
  value.ulVal = ULONG(propValue);
  return Result(DEVICE4_SLOT(17, SetCardProperty)(In{propType}, &value));
}

STDMETHODIMP CLoomsetInterface::QueryCardPropertyUInt32(LONG propType, LONG* propValue) {
  if (!device_) return E_UNEXPECTED;
  if (!propValue) return E_POINTER;
  VARIANT value;
  VariantInit(&value);
  // The tag is set before the query, so the device sees which type is expected. An answer above
  // 2147483647 comes back negative, for example 4294967295 as -1.
  value.vt = VT_UI4;
  if (DEVICE4_SLOT(18, QueryCardProperty)(In{propType}, &value) != 0) {
    *propValue = 0;
    return E_FAIL;
  }
  *propValue = LONG(value.ulVal);
  return S_OK;
}

// --- connectors and scaler -----------------------------------------------------

STDMETHODIMP CLoomsetInterface::set_connector_property(LONG video_channel, LONG connector_1,
                                                       LONG conn_property_1, LONG enable_dual_link,
                                                       LONG connector_2, LONG conn_property_2) {
  if (!device_) return E_UNEXPECTED;
  // Both records start zeroed and the second is filled only for dual link, on the same channel.
  // With enable_dual_link at 0, connector_2 and conn_property_2 are ignored and count stays 1.
  ConnectorSetting records[2] = {};
  records[0].channel = uint32_t(video_channel);
  records[0].connector = uint32_t(connector_1);
  records[0].property = uint32_t(conn_property_1);
  unsigned count = 1;
  if (enable_dual_link) {
    records[1].channel = uint32_t(video_channel);
    records[1].connector = uint32_t(connector_2);
    records[1].property = uint32_t(conn_property_2);
    count = 2;
  }
  return Result(tarn_set_connector_property(attach_, count, records));
}

STDMETHODIMP CLoomsetInterface::control_video_scaler(LONG video_channel, LONG nOnlyReadValue,
                                                     FLOAT* srcHeight, FLOAT* srcWidth, FLOAT* srcY,
                                                     FLOAT* srcX, FLOAT* dstHeight, FLOAT* dstWidth,
                                                     FLOAT* dstY, FLOAT* dstX) {
  if (!device_) return E_UNEXPECTED;
  // The pointers are required in read-only mode and in write mode alike.
  for (FLOAT* value : {srcHeight, srcWidth, srcY, srcX, dstHeight, dstWidth, dstY, dstX}) {
    if (!value) return E_POINTER;
  }
  return Result(tarn_control_video_scaler(attach_, unsigned(video_channel), nOnlyReadValue != 0, srcHeight,
                                          srcWidth, srcY, srcX, dstHeight, dstWidth, dstY, dstX));
}

// --- playback FIFO ---------------------------------------------------------------

STDMETHODIMP CLoomsetInterface::video_playback_start(LONG nStep, LONG nLoop) {
  if (!device_) return E_UNEXPECTED;
  // Restarts the field alternation, so the first present after a start sends 0 however many came
  // before. It happens even if the device then refuses the start.
  presents_ = 0;
  return Result(DEVICE_SLOT(130, video_playback_start)(In{nStep}, In{nLoop}));
}

STDMETHODIMP CLoomsetInterface::video_playback_present(LONG* pUniqueId, LONG lBufferId, LONG lCount,
                                                       LONG nKeep, LONG nOdd) {
  if (!device_) return E_UNEXPECTED;
  // Successive presents after a start alternate the field: 0, 1, 0, ...
  int odd = int(presents_ & 1);
  // Counted before the device answers, so a refused present still moves the next one to the other
  // field.
  ++presents_;
  return Result(
      DEVICE_SLOT(139, video_playback_present)(InOut{pUniqueId}, In{lBufferId}, In{lCount}, In{nKeep}, odd));
}

// --- audio streams by name --------------------------------------------------------

namespace {

// The stream name in the system code page.
std::string Narrow(BSTR name) {
  // A null BSTR is a valid empty string in COM, so it is not treated as an error.
  if (!name) return std::string();
  int chars = int(SysStringLen(name));
  // The first call only measures. Because the length is passed explicitly, the result has no
  // terminator in it; std::string adds its own. A name of five ASCII letters gives 5 bytes, while
  // an empty name gives 0 and skips the second call.
  int bytes = WideCharToMultiByte(CP_ACP, 0, name, chars, nullptr, 0, nullptr, nullptr);
  std::string text(size_t(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, name, chars, text.data(), bytes, nullptr, nullptr);
  return text;
}

}  // namespace

STDMETHODIMP CLoomsetInterface::audio_playback_stream(BSTR name, LONG offset, LONG loop) {
  if (!device_) return E_UNEXPECTED;
  // The narrowed name is a local, so the pointer handed to the slot is good only until this method
  // returns. The five stream methods below work the same way.
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(104, audio_playback_stream)(text.data(), In{offset}, In{loop}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_stream_mono(LONG channel, BSTR name, LONG offset, LONG loop) {
  if (!device_) return E_UNEXPECTED;
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(105, audio_playback_stream_mono)(In{channel}, text.data(), In{offset}, In{loop}));
}

STDMETHODIMP CLoomsetInterface::audio_playback_stream_stereo(LONG pair, BSTR name, LONG offset, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(106, audio_playback_stream_stereo)(In{pair}, text.data(), In{offset}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_stream(BSTR name, LONG offset, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(116, audio_capture_stream)(text.data(), In{offset}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_stream_mono(LONG channel, BSTR name, LONG offset, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(117, audio_capture_stream_mono)(In{channel}, text.data(), In{offset}, In{flags}));
}

STDMETHODIMP CLoomsetInterface::audio_capture_stream_stereo(LONG pair, BSTR name, LONG offset, LONG flags) {
  if (!device_) return E_UNEXPECTED;
  std::string text = Narrow(name);
  return Result(DEVICE_SLOT(118, audio_capture_stream_stereo)(In{pair}, text.data(), In{offset}, In{flags}));
}

// The device's result is the count.
STDMETHODIMP CLoomsetInterface::audio_capture_sample_count(LONG* pCount) {
  if (!device_) return E_UNEXPECTED;
  // Null is refused because pCount is written twice: it is handed to the slot, and then the slot's
  // return value is stored over it.
  if (!pCount) return E_POINTER;
  *pCount = DEVICE_SLOT(126, audio_capture_sample_count)(InOut{pCount});
  return Result(*pCount);
}

STDMETHODIMP CLoomsetInterface::audio_capture_sample_count_mono(LONG lChannel, LONG* pCount) {
  if (!device_) return E_UNEXPECTED;
  if (!pCount) return E_POINTER;
  *pCount = DEVICE_SLOT(127, audio_capture_sample_count_mono)(In{lChannel}, InOut{pCount});
  return Result(*pCount);
}

STDMETHODIMP CLoomsetInterface::audio_capture_sample_count_stereo(LONG lPair, LONG* pCount) {
  if (!device_) return E_UNEXPECTED;
  if (!pCount) return E_POINTER;
  *pCount = DEVICE_SLOT(128, audio_capture_sample_count_stereo)(In{lPair}, InOut{pCount});
  return Result(*pCount);
}
