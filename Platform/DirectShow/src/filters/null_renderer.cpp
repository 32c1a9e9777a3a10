// The null renderer: takes every sample of any type and drops it, on the
// base renderer's schedule (a graph's clock paces it as it would a real one).
#include "../layer_classes.h"

namespace {

class NullRenderer : public CBaseRenderer {
 public:
  NullRenderer(LPUNKNOWN outer, HRESULT* phr)
      : CBaseRenderer(CLSID_NullRenderer, TEXT("Null renderer"), outer, phr) {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample*) override { return S_OK; }
};

}  // namespace

CUnknown* CALLBACK CreateNullRenderer(LPUNKNOWN outer, HRESULT* phr) { return new NullRenderer(outer, phr); }
