// The capture graph builder: pins found by direction, pin category and
// major type; interfaces found on a filter, its pins or along the stream;
// streams connected directly between the filters the caller names.
#include <tarn/stub.h>

#include <vector>

#include "com_object.h"
#include "layer_classes.h"

namespace {

using tarn::ds::PinsOf;
using tarn::ds::ReleaseAll;

// A pin without IKsPropertySet has no category and so matches none.
bool PinHasCategory(IPin* pin, const GUID& category) {
  IKsPropertySet* props = nullptr;
  if (FAILED(pin->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&props)))) return false;
  GUID got = GUID_NULL;
  DWORD returned = 0;
  HRESULT hr = props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &got, sizeof got, &returned);
  props->Release();
  // The size is checked as well, so a short answer cannot pass for a whole GUID.
  return SUCCEEDED(hr) && returned == sizeof got && got == category;
}

// On a connected pin the agreed type alone decides, whatever else the pin could offer. Only an
// unconnected pin is judged by its list, where one entry with the major type is enough.
bool PinHasMajorType(IPin* pin, const GUID& major) {
  AM_MEDIA_TYPE connected{};
  if (pin->ConnectionMediaType(&connected) == S_OK) {
    bool same = connected.majortype == major;
    FreeMediaType(connected);
    return same;
  }
  IEnumMediaTypes* types = nullptr;
  if (FAILED(pin->EnumMediaTypes(&types)) || !types) return false;
  bool found = false;
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  while (!found && types->Next(1, &mt, &got) == S_OK && got == 1) {
    found = mt->majortype == major;
    DeleteMediaType(mt);
  }
  types->Release();
  return found;
}

// A null or GUID_NULL category or type means any. Direction and connection are tested first, so
// the property set and type enumeration are used only for pins that are still candidates.
bool PinMatches(IPin* pin, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected) {
  PIN_DIRECTION d;
  if (FAILED(pin->QueryDirection(&d)) || d != dir) return false;
  if (unconnected) {
    IPin* peer = nullptr;
    if (pin->ConnectedTo(&peer) == S_OK) {
      // ConnectedTo returned a reference that is not needed beyond the test.
      peer->Release();
      return false;
    }
  }
  if (category && *category != GUID_NULL && !PinHasCategory(pin, *category)) return false;
  if (type && *type != GUID_NULL && !PinHasMajorType(pin, *type)) return false;
  return true;
}

// The caller must release the filter, because QueryPinInfo hands it out with a reference.
IBaseFilter* FilterOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return nullptr;
  return info.pFilter;
}

// Works on one graph, which is either given by SetFiltergraph or created on first need. The
// methods that build something fetch it through GetFiltergraph, and pins are chosen by FindPin and
// PinMatches.
class CaptureGraphBuilder : public CUnknown, public ICaptureGraphBuilder2 {
 public:
  explicit CaptureGraphBuilder(LPUNKNOWN outer) : CUnknown(TEXT("Capture graph builder"), outer) {}
  ~CaptureGraphBuilder() override {
    if (m_graph) m_graph->Release();
  }
  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ICaptureGraphBuilder2)
      return GetInterface(static_cast<ICaptureGraphBuilder2*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  STDMETHODIMP SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    // The graph can be set once only. This also refuses a graph after GetFiltergraph has created
    // one.
    if (m_graph) return E_UNEXPECTED;
    m_graph = graph;
    m_graph->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetFiltergraph(IGraphBuilder** graph) override {
    if (!graph) return E_POINTER;
    if (!m_graph) {
      HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                    reinterpret_cast<void**>(&m_graph));
      if (FAILED(hr)) return hr;
    }
    *graph = m_graph;
    // The builder keeps its own reference in m_graph; this one belongs to the caller, and so the
    // methods below release the graph when done.
    m_graph->AddRef();
    return S_OK;
  }
  // An AVI file: the AVI Mux and a File Writer on the path, added to the
  // graph and connected; the mux and the writer's sink are handed out.
  STDMETHODIMP SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** ppf,
                                 IFileSinkFilter** sink) override {
    if (ppf) *ppf = nullptr;
    if (sink) *sink = nullptr;
    if (!type || !file) return E_POINTER;
    if (*type != MEDIASUBTYPE_Avi) return E_INVALIDARG;
    IGraphBuilder* graph = nullptr;
    HRESULT hr = GetFiltergraph(&graph);
    if (FAILED(hr)) return hr;
    IBaseFilter* mux = nullptr;
    IBaseFilter* writer = nullptr;
    IFileSinkFilter* file_sink = nullptr;
    // From here hr carries the chain: each step runs only if the one before succeeded, and all
    // paths meet at the releases at the end.
    hr = CoCreateInstance(CLSID_AviDest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(&mux));
    if (SUCCEEDED(hr))
      hr = CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                            reinterpret_cast<void**>(&writer));
    if (SUCCEEDED(hr)) hr = writer->QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&file_sink));
    if (SUCCEEDED(hr)) hr = file_sink->SetFileName(file, nullptr);
    bool mux_added = false, writer_added = false;
    // The flags record which filters really joined the graph, so that a later failure removes just
    // those.
    if (SUCCEEDED(hr)) mux_added = SUCCEEDED(hr = graph->AddFilter(mux, u"AVI Mux"));
    if (SUCCEEDED(hr)) writer_added = SUCCEEDED(hr = graph->AddFilter(writer, u"File writer"));
    if (SUCCEEDED(hr)) {
      IPin* out = nullptr;
      IPin* in = nullptr;
      hr = FindPin(mux, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, &out);
      if (SUCCEEDED(hr)) hr = FindPin(writer, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, &in);
      // ConnectDirect puts no other filter between mux and writer.
      if (SUCCEEDED(hr)) hr = graph->ConnectDirect(out, in, nullptr);
      if (out) out->Release();
      if (in) in->Release();
    }
    if (FAILED(hr)) {
      if (writer_added) graph->RemoveFilter(writer);
      if (mux_added) graph->RemoveFilter(mux);
    } else {
      if (ppf) {
        *ppf = mux;
        mux->AddRef();
      }
      if (sink) {
        *sink = file_sink;
        file_sink->AddRef();
      }
    }
    // These are the method's own references, dropped on success and failure alike. What the caller
    // receives was referenced separately above.
    if (file_sink) file_sink->Release();
    if (writer) writer->Release();
    if (mux) mux->Release();
    graph->Release();
    return hr;
  }

  // Without a direction, the filter itself is asked first, then its output pins and what lies
  // downstream, then its input pins and what lies upstream. The first hit wins, and the caller
  // owns the interface.
  STDMETHODIMP FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                             void** ppint) override {
    if (!ppint || !filter) return E_POINTER;
    *ppint = nullptr;
    // These two GUIDs give a direction, not a pin category, so they must not reach PinMatches.
    // With either, the filter and its own pins are not asked and the search starts beyond the
    // connection.
    bool upstream_only = category && *category == LOOK_UPSTREAM_ONLY;
    bool downstream_only = category && *category == LOOK_DOWNSTREAM_ONLY;
    const GUID* pin_category = (upstream_only || downstream_only) ? nullptr : category;
    if (!upstream_only && !downstream_only && SUCCEEDED(filter->QueryInterface(riid, ppint))) return S_OK;
    // The filter's own pins, then along the stream each way.
    for (PIN_DIRECTION dir : {PINDIR_OUTPUT, PINDIR_INPUT}) {
      if (upstream_only && dir == PINDIR_OUTPUT) continue;
      if (downstream_only && dir == PINDIR_INPUT) continue;
      std::vector<IPin*> pins = PinsOf(filter);
      HRESULT found = E_NOINTERFACE;
      for (IPin* pin : pins) {
        // FALSE lets connected pins through, as only those lead on to other filters.
        if (!PinMatches(pin, dir, pin_category, type, FALSE)) continue;
        if (!upstream_only && !downstream_only && SUCCEEDED(pin->QueryInterface(riid, ppint))) {
          found = S_OK;
          break;
        }
        // The limit of 16 connections ends the search even if the filters form a loop.
        found = Along(pin, riid, ppint, dir, 16);
        if (SUCCEEDED(found)) break;
      }
      // Reached after a hit as well, because the loop is left by break and not by return, so the
      // pin references are dropped in both cases.
      ReleaseAll(pins);
      if (SUCCEEDED(found)) return S_OK;
    }
    return E_NOINTERFACE;
  }

  // Connects source to renderer, or source to compressor to renderer. out is the loose end of the
  // chain: first the source's pin, then the compressor's output. Category and type select only the
  // source pin.
  STDMETHODIMP RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                            IBaseFilter* renderer) override {
    if (!source) return E_POINTER;
    if (!renderer) return E_INVALIDARG;  // the graph adds no filter of its own
    IGraphBuilder* graph = nullptr;
    HRESULT hr = GetFiltergraph(&graph);
    if (FAILED(hr)) return hr;
    IPin* out = nullptr;
    hr = FindPin(source, PINDIR_OUTPUT, category, type, TRUE, 0, &out);
    if (SUCCEEDED(hr) && compressor) {
      IPin* in = nullptr;
      hr = FindPin(compressor, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, &in);
      if (SUCCEEDED(hr)) {
        hr = graph->Connect(out, in);
        in->Release();
      }
      // The source pin is finished with here. Clearing out keeps the release at the end from
      // dropping it twice if the next step fails.
      out->Release();
      out = nullptr;
      if (SUCCEEDED(hr)) hr = FindPin(compressor, PINDIR_OUTPUT, nullptr, nullptr, TRUE, 0, &out);
    }
    if (SUCCEEDED(hr)) {
      IPin* in = nullptr;
      hr = FindPin(renderer, PINDIR_INPUT, nullptr, nullptr, TRUE, 0, &in);
      if (SUCCEEDED(hr)) {
        hr = graph->Connect(out, in);
        in->Release();
      }
    }
    if (out) out->Release();
    graph->Release();
    return hr;
  }

  STDMETHODIMP ControlStream(const GUID*, const GUID*, IBaseFilter*, REFERENCE_TIME*, REFERENCE_TIME*, WORD,
                             WORD) override {
    TARN_STUB("ICaptureGraphBuilder2::ControlStream");
    return E_NOTIMPL;
  }
  STDMETHODIMP AllocCapFile(LPCOLESTR, DWORDLONG) override {
    TARN_STUB("ICaptureGraphBuilder2::AllocCapFile");
    return E_NOTIMPL;
  }
  STDMETHODIMP CopyCaptureFile(LPOLESTR, LPOLESTR, int, IAMCopyCaptureFileProgress*) override {
    TARN_STUB("ICaptureGraphBuilder2::CopyCaptureFile");
    return E_NOTIMPL;
  }

  // source may be a pin or a filter. num counts from zero among the matching pins only, so num = 1
  // returns the second pin that passes PinMatches, whatever its place on the filter.
  STDMETHODIMP FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type,
                       BOOL unconnected, int num, IPin** ppPin) override {
    if (!source || !ppPin) return E_POINTER;
    *ppPin = nullptr;
    IPin* given = nullptr;
    if (SUCCEEDED(source->QueryInterface(IID_IPin, reinterpret_cast<void**>(&given)))) {
      // A pin given directly is the sole candidate, so only index 0 can match. Its reference from
      // QueryInterface passes to the caller.
      if (num == 0 && PinMatches(given, dir, category, type, unconnected)) {
        *ppPin = given;
        return S_OK;
      }
      given->Release();
      return E_FAIL;
    }
    IBaseFilter* filter = nullptr;
    if (FAILED(source->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter))))
      return E_NOINTERFACE;
    std::vector<IPin*> pins = PinsOf(filter);
    filter->Release();
    int seen = 0;
    for (IPin* pin : pins) {
      if (!PinMatches(pin, dir, category, type, unconnected)) continue;
      if (seen++ == num) {
        *ppPin = pin;
        // The result needs its own reference, since ReleaseAll drops those held by the list.
        pin->AddRef();
        break;
      }
    }
    ReleaseAll(pins);
    return *ppPin ? S_OK : E_FAIL;
  }

 private:
  // Looks across the connection of `pin` and on through the filters there.
  HRESULT Along(IPin* pin, REFIID riid, void** ppint, PIN_DIRECTION dir, int depth) {
    // Each crossing uses up one step: a start at 16 crosses at most 16 connections on one path.
    if (depth == 0) return E_NOINTERFACE;
    IPin* peer = nullptr;
    if (pin->ConnectedTo(&peer) != S_OK) return E_NOINTERFACE;
    // The pin across is asked first, then its filter, then whatever lies beyond, so the nearest
    // provider wins.
    HRESULT hr = peer->QueryInterface(riid, ppint);
    if (SUCCEEDED(hr)) {
      peer->Release();
      return hr;
    }
    IBaseFilter* next = FilterOf(peer);
    peer->Release();
    if (!next) return E_NOINTERFACE;
    hr = next->QueryInterface(riid, ppint);
    if (FAILED(hr)) {
      std::vector<IPin*> pins = PinsOf(next);
      for (IPin* p : pins) {
        PIN_DIRECTION d;
        // Keeps the direction of travel: arriving at an input from an output, the search leaves by
        // the filter's outputs, not back through its inputs.
        if (FAILED(p->QueryDirection(&d)) || d != dir) continue;
        hr = Along(p, riid, ppint, dir, depth - 1);
        if (SUCCEEDED(hr)) break;
      }
      ReleaseAll(pins);
    }
    next->Release();
    return SUCCEEDED(hr) ? S_OK : E_NOINTERFACE;
  }

  // An owned reference, null until SetFiltergraph or the first GetFiltergraph.
  IGraphBuilder* m_graph = nullptr;
};

}  // namespace

CUnknown* CALLBACK CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT*) {
  return new CaptureGraphBuilder(outer);
}
