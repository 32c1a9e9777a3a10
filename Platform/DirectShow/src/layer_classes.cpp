// Registers the layer's classes with the COM layer for as long as the
// library is loaded.
#include "layer_classes.h"

#include <vector>

// Publishes the layer's filters and helper objects as COM classes. A static Registration object
// registers one factory per class when it is constructed and revokes them when it is destroyed. A
// client's creation request reaches CreateInstance, which runs the creation function held by that
// factory and hands out the interface asked for.
STDMETHODIMP LayerClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP LayerClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object must first hand its outer object the inner IUnknown, so any other
  // interface is refused.
  if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
  HRESULT hr = S_OK;
  CUnknown* object = m_create(outer, &hr);
  if (!object) return E_OUTOFMEMORY;
  // This temporary reference keeps the object alive through the query. If construction or the
  // query failed, the release below destroys it; on success the reference taken by the query
  // remains for the caller.
  object->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(riid, ppv);
  object->NonDelegatingRelease();
  return hr;
}

namespace {

struct LayerClass {
  const CLSID* clsid;
  LayerClassFactory factory;
  DWORD cookie;
};

struct Registration {
  Registration() {
    for (LayerClass& c : classes) {
      CoRegisterClassObject(*c.clsid, &c.factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &c.cookie);
    }
  }
  ~Registration() {
    for (LayerClass& c : classes) {
      // A cookie still at 0 means that the registration did not succeed, so there is nothing to
      // revoke.
      if (c.cookie) CoRevokeClassObject(c.cookie);
    }
  }
  // COM is given the addresses of the factories in this array, so they must stay in place until
  // revoked. The bound has to equal the number of entries: LayerClassFactory has no default
  // constructor, so a spare slot would not compile.
  LayerClass classes[18] = {
      {&CLSID_FilterGraph, LayerClassFactory(CreateFilterGraph), 0},
      {&CLSID_SystemClock, LayerClassFactory(CSystemClock::CreateInstance), 0},
      {&CLSID_MemoryAllocator, LayerClassFactory(CMemAllocator::CreateInstance), 0},
      {&CLSID_NullRenderer, LayerClassFactory(CreateNullRenderer), 0},
      {&CLSID_SampleGrabber, LayerClassFactory(CreateSampleGrabber), 0},
      {&CLSID_FilterMapper2, LayerClassFactory(CreateFilterMapper), 0},
      {&CLSID_SystemDeviceEnum, LayerClassFactory(CreateDeviceEnumerator), 0},
      {&CLSID_CaptureGraphBuilder2, LayerClassFactory(CreateCaptureGraphBuilder), 0},
      {&CLSID_AVIFileSource, LayerClassFactory(CreateFileSource), 0},
      {&CLSID_Colour, LayerClassFactory(CreateColourConverter), 0},
      {&CLSID_SmartTee, LayerClassFactory(CreateSmartTee), 0},
      {&CLSID_DVVideoEnc, LayerClassFactory(CreateDVEncoder), 0},
      {&CLSID_DVMux, LayerClassFactory(CreateDVMux), 0},
      {&CLSID_DVSplitter, LayerClassFactory(CreateDVSplitter), 0},
      {&CLSID_AviDest, LayerClassFactory(CreateAviMux), 0},
      {&CLSID_FileWriter, LayerClassFactory(CreateFileWriter), 0},
      {&CLSID_VideoMixingRenderer9, LayerClassFactory(CreateVideoMixingRenderer9), 0},
      {&CLSID_DSoundRender, LayerClassFactory(CreateDSoundRenderer), 0},
  };
};
Registration registration;

}  // namespace
