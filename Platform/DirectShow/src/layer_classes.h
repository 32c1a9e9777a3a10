// The classes the layer serves through the COM layer while it is loaded.
#pragma once

#include <streams.h>

// Declares the creation functions of the layer's classes and the class factory that wraps one of
// them. They share one signature, so a single factory type serves them all, with the function
// pointer as its whole state.
CUnknown* CALLBACK CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateNullRenderer(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateSampleGrabber(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateDeviceEnumerator(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateFileSource(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateColourConverter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateSmartTee(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateDVEncoder(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateDVMux(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateDVSplitter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateAviMux(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateFileWriter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateVideoMixingRenderer9(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CALLBACK CreateDSoundRenderer(LPUNKNOWN outer, HRESULT* phr);

// A class object over a creation function of the base classes.
class LayerClassFactory : public IClassFactory {
 public:
  explicit LayerClassFactory(LPFNNewCOMObject create) : m_create(create) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  // The count is fixed and Release deletes nothing: the factories are members of a static
  // registration table, which owns them.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  // Server locks are accepted but not counted, so a lock does not prolong the library's stay in
  // memory.
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }

 private:
  // Passed the outer object and a result to fill in; returns the new object, to which
  // CreateInstance then adds the first reference.
  LPFNNewCOMObject m_create;
};
