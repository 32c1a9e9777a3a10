// A capture filter as a filter module writes one: a source whose one
// stream delivers stamped frames (number in the first eight bytes) with the
// times of their position, and says it is a capture pin.
#include "test_capture_server.h"

#include <cstring>

namespace {

// Serves a video capture source from a COM module. The class factory creates the filter, whose
// constructor adds the one stream; the stream's worker thread then fills buffers with a frame
// number and matching times until it is stopped. Registration happens in two steps, the server
// keys from the setup tables and then an entry in the video input category, and unregistering
// undoes them in reverse.
class CaptureStream : public CSourceStream, public IKsPropertySet {
 public:
  CaptureStream(HRESULT* phr, CSource* filter)
      : CSourceStream(TEXT("Capture stream"), phr, filter, u"Capture") {}

  // IUnknown is inherited through both the pin and IKsPropertySet; the macro defines one set of
  // its methods for both, forwarding to the owner.
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT GetMediaType(CMediaType* mt) override {
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Video);
    mt->SetSubtype(&MEDIASUBTYPE_UYVY);
    mt->SetFormatType(&FORMAT_VideoInfo);
    auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
    if (!vih) return E_OUTOFMEMORY;
    std::memset(vih, 0, sizeof *vih);
    vih->AvgTimePerFrame = kTestCapturePeriod;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = 32;
    vih->bmiHeader.biHeight = 4;
    vih->bmiHeader.biBitCount = 16;
    vih->bmiHeader.biCompression = FOURCC_UYVY;
    vih->bmiHeader.biSizeImage = kFrameBytes;
    mt->SetSampleSize(kFrameBytes);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{4, kFrameBytes, 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  HRESULT OnThreadCreate() override {
    // Runs at each start of the worker thread, so numbers and times begin at zero again after a
    // stop.
    m_frame = 0;
    return S_OK;
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    uint64_t n = uint64_t(m_frame);
    // Only the first eight bytes are written; the rest of the picture keeps whatever the buffer
    // held.
    std::memcpy(data, &n, 8);
    sample->SetActualDataLength(kFrameBytes);
    // Frames follow one another without a gap: frame 3 runs from 1200000 to 1600000, that is 120
    // to 160 ms.
    REFERENCE_TIME start = m_frame * kTestCapturePeriod, stop = start + kTestCapturePeriod;
    sample->SetTime(&start, &stop);
    ++m_frame;
    return S_OK;
  }

  // The pin category property: PIN_CATEGORY_CAPTURE, read only.
  STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size, DWORD* returned) override {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    // A caller may pass no buffer to ask for the size alone. With a buffer that is too small, the
    // size needed is still stored before the call fails.
    if (!data && !returned) return E_POINTER;
    if (returned) *returned = sizeof(GUID);
    if (!data) return S_OK;
    if (size < sizeof(GUID)) return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
  }
  STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD* support) override {
    if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
    if (support) *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
  }

 private:
  // 32 by 4 pixels at two bytes each for UYVY, 256 bytes.
  static constexpr LONG kFrameBytes = 32 * 4 * 2;
  LONGLONG m_frame = 0;
};

class CaptureFilter : public CSource {
 public:
  CaptureFilter(LPUNKNOWN outer, HRESULT* phr)
      : CSource(TEXT("Test capture"), outer, CLSID_TestCaptureFilter, phr) {
    // The base constructor adds the stream to the filter's pins, and the filter deletes it, so no
    // pointer is kept here.
    new CaptureStream(phr, this);
  }
  static CUnknown* CALLBACK CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
    return new CaptureFilter(outer, phr);
  }
};

const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL}};
const AMOVIESETUP_PIN kPins[] = {{const_cast<LPWSTR>(reinterpret_cast<LPCWSTR>(u"Capture")), FALSE, TRUE,
                                  FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPinTypes}};
// This merit keeps the filter out of automatic graph building; the entry in the device category
// gets its own merit in DllRegisterServer.
const AMOVIESETUP_FILTER kSetup = {&CLSID_TestCaptureFilter, reinterpret_cast<const WCHAR*>(kTestCaptureName),
                                   MERIT_DO_NOT_USE, 1, kPins};

}  // namespace

// The base class library finds this table and its count by their names, for the class factory and
// for registration.
CFactoryTemplate g_Templates[] = {
    {reinterpret_cast<const WCHAR*>(kTestCaptureName), &CLSID_TestCaptureFilter,
     CaptureFilter::CreateInstance, nullptr, &kSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

// Besides its server keys, the filter is a video input device.
STDAPI DllRegisterServer() {
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) return hr;
  // This fails if the caller's thread already uses another threading model. COM is usable then all
  // the same, but only a successful call may be balanced by CoUninitialize below.
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IFilterMapper2* mapper = nullptr;
  hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                        reinterpret_cast<void**>(&mapper));
  if (SUCCEEDED(hr)) {
    const REGPINTYPES types[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_NULL}};
    REGFILTERPINS2 pin{REG_PINFLAG_B_OUTPUT, 1, 1, types, 0, nullptr, &PIN_CATEGORY_CAPTURE};
    REGFILTER2 rf2{};
    // Version 2 says that the pins are given as REGFILTERPINS2, the form that can carry a pin
    // category.
    rf2.dwVersion = 2;
    rf2.dwMerit = MERIT_NORMAL;
    rf2.cPins2 = 1;
    rf2.rgPins2 = &pin;
    // With no instance name the class id names the entry. DllUnregisterServer passes null there
    // too and so removes the same one.
    hr = mapper->RegisterFilter(CLSID_TestCaptureFilter, reinterpret_cast<LPCWSTR>(kTestCaptureName), nullptr,
                                &CLSID_VideoInputDeviceCategory, nullptr, &rf2);
    mapper->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

// A failure to reach the mapper or to remove the device entry is not reported; the server keys are
// removed regardless, and their result is returned.
STDAPI DllUnregisterServer() {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IFilterMapper2* mapper = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                 reinterpret_cast<void**>(&mapper)))) {
    mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, CLSID_TestCaptureFilter);
    mapper->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return AMovieDllRegisterServer2(FALSE);
}
