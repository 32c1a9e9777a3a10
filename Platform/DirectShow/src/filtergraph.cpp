// The filter graph: membership with unique names, direct connections, state
// changes in downstream-first order, the graph clock and the event queue.
#include <streams.h>
#include <tarn/clock.h>
#include <tarn/stub.h>

#include <deque>
#include <string>
#include <vector>

#include "com_object.h"
#include "layer_classes.h"

namespace {

using Name = std::u16string;

Name NameOf(LPCWSTR text) { return text ? Name(reinterpret_cast<const char16_t*>(text)) : Name(); }

struct Event {
  long code;
  LONG_PTR param1;
  LONG_PTR param2;
};

using tarn::ds::PinsOf;
using tarn::ds::ReleaseAll;

// The graph's filters, each held with a reference while the enumerator lives.
class FilterEnum : public tarn::ds::ListEnumerator<IEnumFilters, IBaseFilter*, IBaseFilter> {
 public:
  // Each filter gets a reference here, so one that is removed from the graph meanwhile stays valid
  // until the enumerator is destroyed. The filters must be alive until the constructor is done,
  // which EnumFilters ensures by holding the graph lock.
  explicit FilterEnum(std::vector<IBaseFilter*> filters, size_t position = 0)
      : ListEnumerator(std::move(filters), position) {
    for (IBaseFilter* f : m_items) f->AddRef();
  }
  ~FilterEnum() override {
    for (IBaseFilter* f : m_items) f->Release();
  }
  // The copy starts at the current position and takes its own references, so either enumerator may
  // be released first.
  STDMETHODIMP Clone(IEnumFilters** out) override {
    if (!out) return E_POINTER;
    *out = new FilterEnum(m_items, m_at);
    return S_OK;
  }

 private:
  IBaseFilter* Hand(IBaseFilter* const& filter) override {
    filter->AddRef();
    return filter;
  }
};

// Two locks split the state: m_lock covers membership, clock and graph state, m_eventLock the
// queue and the completion count. m_eventLock may be taken while m_lock is held, as in
// PauseLocked, but never the other way round. Notify takes only m_eventLock, so a filter's thread
// can report while another thread holds m_lock and waits in that filter's Stop.
class FilterGraph : public CUnknown,
                    public IGraphBuilder,
                    public IMediaControl,
                    public IMediaEventEx,
                    public IMediaEventSink,
                    public IMediaFilter {
 public:
  FilterGraph(LPUNKNOWN outer, HRESULT* phr) : CUnknown(TEXT("Filter graph"), outer, phr) {
    // Both events are manual-reset: they stay set for every waiter until code resets them,
    // m_eventHandle when the queue runs empty and m_completeHandle when the graph leaves the
    // stopped state.
    m_eventHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_completeHandle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if ((!m_eventHandle || !m_completeHandle) && phr) *phr = E_OUTOFMEMORY;
  }

  ~FilterGraph() override {
    // RemoveFilter refuses while the graph is not stopped, so without this call the loop below
    // could run forever. Stop ends in State_Stopped even when a filter reports an error.
    Stop();
    while (!m_filters.empty()) RemoveFilter(m_filters.back().filter);
    if (m_clock) m_clock->Release();
    if (m_eventHandle) CloseHandle(m_eventHandle);
    if (m_completeHandle) CloseHandle(m_completeHandle);
  }

  DECLARE_IUNKNOWN

  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFilterGraph) return GetInterface(static_cast<IFilterGraph*>(this), ppv);
    if (riid == IID_IGraphBuilder || riid == IID_IFilterGraph2)
      return GetInterface(static_cast<IGraphBuilder*>(this), ppv);
    if (riid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), ppv);
    if (riid == IID_IMediaEvent) return GetInterface(static_cast<IMediaEvent*>(this), ppv);
    if (riid == IID_IMediaEventEx) return GetInterface(static_cast<IMediaEventEx*>(this), ppv);
    if (riid == IID_IMediaEventSink) return GetInterface(static_cast<IMediaEventSink*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }

  // --- IFilterGraph ---------------------------------------------------------

  STDMETHODIMP AddFilter(IBaseFilter* pFilter, LPCWSTR pName) override {
    if (!pFilter) return E_POINTER;
    CAutoLock lock(&m_lock);
    // Membership goes by pointer and Find returns the first match, so a filter may be listed only
    // once.
    if (Find(pFilter) >= 0) return E_INVALIDARG;
    Name base = NameOf(pName);
    if (base.empty()) base = u"Filter";
    Name name = base;
    HRESULT result = S_OK;
    if (FindByName(name) >= 0) {
      // The same name again: numbered until it is unique.
      result = VFW_S_DUPLICATE_NAME;
      // With "Filter" taken, the first try is "Filter 0001", then "Filter 0002", up to "Filter
      // 9999". The suffix is five characters plus the terminator, which fits the eight bytes. If
      // all are taken, the check after the loop returns the error.
      for (int n = 1; n < 10000; ++n) {
        char digits[8];
        std::snprintf(digits, sizeof digits, " %04d", n);
        name = base;
        for (const char* d = digits; *d; ++d) name.push_back(char16_t(*d));
        if (FindByName(name) < 0) break;
      }
      if (FindByName(name) >= 0) return VFW_E_DUPLICATE_NAME;
    }
    // The filter joins before it is listed, so a refusal leaves the graph unchanged, with no
    // reference to undo.
    HRESULT hr =
        pFilter->JoinFilterGraph(static_cast<IFilterGraph*>(this), reinterpret_cast<LPCWSTR>(name.c_str()));
    if (FAILED(hr)) return hr;
    pFilter->AddRef();
    m_filters.push_back({pFilter, name});
    // A clock picked earlier reaches the new filter here; one picked later reaches it through
    // SetClockLocked.
    if (m_clock) pFilter->SetSyncSource(m_clock);
    return result;
  }

  STDMETHODIMP RemoveFilter(IBaseFilter* pFilter) override {
    if (!pFilter) return E_POINTER;
    CAutoLock lock(&m_lock);
    int index = Find(pFilter);
    if (index < 0) return VFW_E_NOT_FOUND;
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    // Both ends are told to disconnect, since each pin keeps its own side of the connection. It
    // has to happen before the filter leaves, or a neighbour that stays would remain connected to
    // a filter outside the graph.
    std::vector<IPin*> pins = PinsOf(pFilter);
    for (IPin* pin : pins) {
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
        peer->Disconnect();
        peer->Release();
      }
      pin->Disconnect();
    }
    ReleaseAll(pins);
    pFilter->SetSyncSource(nullptr);
    if (m_clock && IsClockOf(pFilter)) {
      // The graph's clock went with its filter.
      m_clock->Release();
      m_clock = nullptr;
      // Makes the next start from the stopped state choose a new clock.
      m_clockChosen = false;
    }
    // A null graph tells the filter that it has left. Release comes last because it may drop the
    // final reference.
    pFilter->JoinFilterGraph(nullptr, nullptr);
    m_filters.erase(m_filters.begin() + index);
    pFilter->Release();
    return S_OK;
  }

  STDMETHODIMP EnumFilters(IEnumFilters** ppEnum) override {
    if (!ppEnum) return E_POINTER;
    // The enumerator gets a snapshot: filters added or removed later do not change what it
    // returns.
    CAutoLock lock(&m_lock);
    std::vector<IBaseFilter*> filters;
    for (const Member& m : m_filters) filters.push_back(m.filter);
    *ppEnum = new FilterEnum(std::move(filters));
    return S_OK;
  }

  STDMETHODIMP FindFilterByName(LPCWSTR pName, IBaseFilter** ppFilter) override {
    if (!ppFilter) return E_POINTER;
    *ppFilter = nullptr;
    if (!pName) return E_POINTER;
    CAutoLock lock(&m_lock);
    int index = FindByName(NameOf(pName));
    if (index < 0) return VFW_E_NOT_FOUND;
    *ppFilter = m_filters[size_t(index)].filter;
    (*ppFilter)->AddRef();
    return S_OK;
  }

  STDMETHODIMP ConnectDirect(IPin* ppinOut, IPin* ppinIn, const AM_MEDIA_TYPE* pmt) override {
    if (!ppinOut || !ppinIn) return E_POINTER;
    CAutoLock lock(&m_lock);
    // Both filters must be members; otherwise the state changes, which go through m_filters, would
    // reach only one side of the connection. The media type may be null, as Connect passes it.
    if (!PinInGraph(ppinOut) || !PinInGraph(ppinIn)) return VFW_E_NOT_IN_GRAPH;
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    return ppinOut->Connect(ppinIn, pmt);
  }

  STDMETHODIMP Reconnect(IPin*) override {
    TARN_STUB("IFilterGraph::Reconnect");
    return E_NOTIMPL;
  }

  STDMETHODIMP Disconnect(IPin* ppin) override {
    if (!ppin) return E_POINTER;
    CAutoLock lock(&m_lock);
    if (!PinInGraph(ppin)) return VFW_E_NOT_IN_GRAPH;
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    return ppin->Disconnect();
  }

  STDMETHODIMP SetDefaultSyncSource() override {
    CAutoLock lock(&m_lock);
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    return ChooseDefaultClock();
  }

  // --- IGraphBuilder: connections are direct; the graph adds no filter -------

  STDMETHODIMP Connect(IPin* ppinOut, IPin* ppinIn) override {
    return ConnectDirect(ppinOut, ppinIn, nullptr);
  }
  STDMETHODIMP Render(IPin*) override {
    TARN_STUB("IGraphBuilder::Render");
    return E_NOTIMPL;
  }
  STDMETHODIMP RenderFile(LPCWSTR, LPCWSTR) override {
    TARN_STUB("IGraphBuilder::RenderFile");
    return E_NOTIMPL;
  }
  STDMETHODIMP AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** ppFilter) override {
    TARN_STUB("IGraphBuilder::AddSourceFilter");
    if (ppFilter) *ppFilter = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetLogFile(DWORD_PTR) override { return S_OK; }
  STDMETHODIMP Abort() override { return S_OK; }
  STDMETHODIMP ShouldOperationContinue() override { return S_OK; }

  // --- IDispatch of the control and event interfaces: not automated ---------

  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    TARN_STUB("IMediaControl::GetTypeInfo");
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    TARN_STUB("IMediaControl::GetIDsOfNames");
    return E_NOTIMPL;
  }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    TARN_STUB("IMediaControl::Invoke");
    return E_NOTIMPL;
  }

  // --- IMediaControl --------------------------------------------------------

  STDMETHODIMP Run() override { return RunAt(-1); }
  STDMETHODIMP Pause() override {
    CAutoLock lock(&m_lock);
    return PauseLocked();
  }
  STDMETHODIMP Stop() override {
    CAutoLock lock(&m_lock);
    if (m_state == State_Stopped) return S_OK;
    // A running graph passes through the paused state on its way to stopped. The result can be
    // ignored: if the pause fails, the filters are stopped there and once more below.
    if (m_state == State_Running) PauseLocked();
    HRESULT result = S_OK;
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Stop();
      // The first failure is reported, but the remaining filters are still stopped.
      if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    }
    m_state = State_Stopped;
    // The next Run without a start time then begins at stream time zero.
    m_streamTimeAtPause = 0;
    return result;
  }
  STDMETHODIMP GetState(LONG msTimeout, OAFilterState* pfs) override {
    FILTER_STATE state;
    // A timeout of -1 converts to INFINITE.
    HRESULT hr = GetState(DWORD(msTimeout), &state);
    if (pfs) *pfs = state;
    return hr;
  }
  STDMETHODIMP RenderFile(BSTR) override {
    TARN_STUB("IMediaControl::RenderFile");
    return E_NOTIMPL;
  }
  STDMETHODIMP AddSourceFilter(BSTR, IDispatch** ppUnk) override {
    TARN_STUB("IMediaControl::AddSourceFilter");
    if (ppUnk) *ppUnk = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP get_FilterCollection(IDispatch**) override {
    TARN_STUB("IMediaControl::get_FilterCollection");
    return E_NOTIMPL;
  }
  STDMETHODIMP get_RegFilterCollection(IDispatch**) override {
    TARN_STUB("IMediaControl::get_RegFilterCollection");
    return E_NOTIMPL;
  }
  STDMETHODIMP StopWhenReady() override {
    HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
    return Stop();
  }

  // --- IMediaFilter (the graph as a whole) -------------------------------------

  STDMETHODIMP GetClassID(CLSID* pClassID) override {
    if (!pClassID) return E_POINTER;
    *pClassID = CLSID_FilterGraph;
    return S_OK;
  }
  STDMETHODIMP Run(REFERENCE_TIME tStart) override { return RunAt(tStart); }
  // Each filter answers for itself; the first that is still on its way
  // (VFW_S_STATE_INTERMEDIATE) or fails decides the answer.
  STDMETHODIMP GetState(DWORD dwMilliSecsTimeout, FILTER_STATE* State) override {
    if (!State) return E_POINTER;
    std::vector<IBaseFilter*> filters;
    {
      CAutoLock lock(&m_lock);
      *State = m_state;
      filters = DownstreamFirst();
      // The references keep the filters alive if another thread removes them, because the lock is
      // dropped before the waiting starts. Holding it would block Stop for as long as a filter
      // takes.
      for (IBaseFilter* f : filters) f->AddRef();
    }
    HRESULT result = S_OK;
    // One deadline covers all filters, and -1 means none. With a timeout of 100 ms, a first filter
    // that takes 60 ms leaves about 40 ms for the next.
    int64_t deadline = dwMilliSecsTimeout == INFINITE
                           ? -1
                           : tarn::clock::Now() + int64_t(dwMilliSecsTimeout) * tarn::clock::kNsPerMs;
    for (IBaseFilter* f : filters) {
      DWORD left = INFINITE;
      if (deadline >= 0) {
        int64_t remaining = deadline - tarn::clock::Now();
        // Rounded up, so 1.5 ms left becomes 2 and not 1. Past the deadline the remaining filters
        // are asked with a timeout of 0.
        left = remaining > 0 ? DWORD((remaining + tarn::clock::kNsPerMs - 1) / tarn::clock::kNsPerMs) : 0;
      }
      FILTER_STATE fs;
      HRESULT hr = f->GetState(left, &fs);
      if (result == S_OK && hr != S_OK) result = hr;
    }
    for (IBaseFilter* f : filters) f->Release();
    return result;
  }
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override {
    CAutoLock lock(&m_lock);
    if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
    SetClockLocked(pClock);
    // Set even for a null clock: a caller that wants no clock must not be given the default one at
    // the next pause.
    m_clockChosen = true;
    return S_OK;
  }
  STDMETHODIMP GetSyncSource(IReferenceClock** pClock) override {
    if (!pClock) return E_POINTER;
    CAutoLock lock(&m_lock);
    *pClock = m_clock;
    if (m_clock) m_clock->AddRef();
    return S_OK;
  }

  // --- Events -------------------------------------------------------------------

  STDMETHODIMP GetEventHandle(OAEVENT* hEvent) override {
    // The handle stays the graph's and is closed in its destructor; the caller may only wait on
    // it.
    if (!hEvent) return E_POINTER;
    *hEvent = reinterpret_cast<OAEVENT>(m_eventHandle);
    return S_OK;
  }

  STDMETHODIMP GetEvent(long* lEventCode, LONG_PTR* lParam1, LONG_PTR* lParam2, long msTimeout) override {
    if (!lEventCode || !lParam1 || !lParam2) return E_POINTER;
    *lEventCode = 0;
    *lParam1 = *lParam2 = 0;
    for (;;) {
      {
        // Looking before waiting returns a queued event even with a zero timeout. The handle is
        // reset under the lock that Notify holds while posting; a reset outside it could wipe out
        // the signal of an event posted in between.
        std::lock_guard<std::mutex> hold(m_eventLock);
        if (!m_events.empty()) {
          Event e = m_events.front();
          m_events.pop_front();
          if (m_events.empty()) ResetEvent(m_eventHandle);
          *lEventCode = e.code;
          *lParam1 = e.param1;
          *lParam2 = e.param2;
          return S_OK;
        }
      }
      // No lock is held here, or Notify could not post. Waking does not promise an event, since
      // another reader may have taken it first; the loop then looks again. A timeout of -1 waits
      // without limit.
      if (WaitForSingleObject(m_eventHandle, DWORD(msTimeout)) != WAIT_OBJECT_0) return E_ABORT;
    }
  }

  STDMETHODIMP WaitForCompletion(long msTimeout, long* pEvCode) override {
    if (!pEvCode) return E_POINTER;
    *pEvCode = 0;
    {
      // The lock is given back before the wait, so another thread can pause or stop the graph
      // meanwhile.
      CAutoLock lock(&m_lock);
      if (m_state != State_Running) return VFW_E_WRONG_STATE;
    }
    if (WaitForSingleObject(m_completeHandle, DWORD(msTimeout)) != WAIT_OBJECT_0) return E_ABORT;
    // The code is the one last passed to Complete, which may be an abort. The handle stays set, so
    // a second call on the running graph returns at once.
    std::lock_guard<std::mutex> hold(m_eventLock);
    *pEvCode = m_completionCode;
    return S_OK;
  }

  STDMETHODIMP CancelDefaultHandling(long lEvCode) override {
    if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_eventLock);
    // From here on each EC_COMPLETE goes to the queue with its own parameters, and the first one
    // already signals completion.
    m_defaultComplete = false;
    return S_OK;
  }
  STDMETHODIMP RestoreDefaultHandling(long lEvCode) override {
    if (lEvCode != EC_COMPLETE) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(m_eventLock);
    m_defaultComplete = true;
    return S_OK;
  }
  // Event parameters here are plain values; nothing is owned by the caller.
  STDMETHODIMP FreeEventParams(long, LONG_PTR, LONG_PTR) override { return S_OK; }
  STDMETHODIMP SetNotifyWindow(OAHWND, long, LONG_PTR) override { return S_OK; }
  STDMETHODIMP SetNotifyFlags(long flags) override {
    m_notifyFlags = flags;
    return S_OK;
  }
  STDMETHODIMP GetNotifyFlags(long* flags) override {
    if (!flags) return E_POINTER;
    *flags = m_notifyFlags;
    return S_OK;
  }

  // Filters report here. EC_COMPLETE reaches the application once every
  // renderer of the running graph has sent its own.
  STDMETHODIMP Notify(long code, LONG_PTR param1, LONG_PTR param2) override {
    std::lock_guard<std::mutex> hold(m_eventLock);
    // With two streaming renderers, the first EC_COMPLETE makes the count 1 and is swallowed, the
    // second makes it 2 and is posted, and a later one is swallowed because of m_completePosted.
    // With none counted, the first is posted at once.
    if (code == EC_COMPLETE && m_defaultComplete) {
      ++m_completed;
      if (m_completed < m_renderers || m_completePosted) return S_OK;
      m_completePosted = true;
      Post({EC_COMPLETE, param1, 0});
      Complete(EC_COMPLETE);
      return S_OK;
    }
    Post({code, param1, param2});
    if (code == EC_ERRORABORT || code == EC_USERABORT || (code == EC_COMPLETE && !m_defaultComplete)) {
      Complete(code);
    }
    return S_OK;
  }

 private:
  // The graph owns one reference on the filter, taken in AddFilter and dropped in RemoveFilter.
  struct Member {
    IBaseFilter* filter;
    Name name;
  };

  // The caller holds m_eventLock. Together with the reset in GetEvent, this keeps the handle
  // signalled exactly while the queue has entries.
  void Post(const Event& e) {
    m_events.push_back(e);
    SetEvent(m_eventHandle);
  }
  // Also called with m_eventLock held.
  void Complete(long code) {
    m_completionCode = code;
    SetEvent(m_completeHandle);
  }

  // Returns the index or -1. Only pointers are compared and the filter is not touched, so
  // DownstreamFirst can pass pointers it holds no reference on.
  int Find(IBaseFilter* filter) const {
    for (size_t i = 0; i < m_filters.size(); ++i) {
      if (m_filters[i].filter == filter) return int(i);
    }
    return -1;
  }
  int FindByName(const Name& name) const {
    for (size_t i = 0; i < m_filters.size(); ++i) {
      if (m_filters[i].name == name) return int(i);
    }
    return -1;
  }
  // QueryPinInfo hands out a reference on the owning filter, which has to be released whether or
  // not the filter is a member.
  bool PinInGraph(IPin* pin) const {
    PIN_INFO info{};
    if (FAILED(pin->QueryPinInfo(&info))) return false;
    bool in = info.pFilter && Find(info.pFilter) >= 0;
    if (info.pFilter) info.pFilter->Release();
    return in;
  }
  bool IsClockOf(IBaseFilter* filter) const {
    IReferenceClock* clock = nullptr;
    if (FAILED(filter->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&clock)))) return false;
    bool same = clock == m_clock;
    clock->Release();
    return same;
  }

  // Filters whose connected outputs lead only to filters already listed come
  // next, so each filter changes state before those that feed it.
  std::vector<IBaseFilter*> DownstreamFirst() const {
    // feeds[i] lists the filters that filter i sends data to. For a source, a decoder and a
    // renderer added in that order, the first round places only the renderer, the second the
    // decoder and the third the source. The returned pointers carry no added reference, so they
    // may be used only under m_lock, or with references taken under it as GetState does.
    std::vector<IBaseFilter*> order;
    std::vector<std::vector<IBaseFilter*>> feeds(m_filters.size());
    for (size_t i = 0; i < m_filters.size(); ++i) {
      std::vector<IPin*> pins = PinsOf(m_filters[i].filter);
      for (IPin* pin : pins) {
        PIN_DIRECTION dir;
        IPin* peer = nullptr;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == PINDIR_OUTPUT &&
            SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
          PIN_INFO info{};
          if (SUCCEEDED(peer->QueryPinInfo(&info)) && info.pFilter) {
            feeds[i].push_back(info.pFilter);
            info.pFilter->Release();
          }
          peer->Release();
        }
      }
      ReleaseAll(pins);
    }
    std::vector<bool> placed(m_filters.size(), false);
    for (size_t round = 0; round < m_filters.size(); ++round) {
      bool progress = false;
      for (size_t i = 0; i < m_filters.size(); ++i) {
        if (placed[i]) continue;
        bool ready = true;
        for (IBaseFilter* downstream : feeds[i]) {
          int d = Find(downstream);
          // A peer outside the graph is ignored; waiting for it would hold this filter back in
          // every round.
          if (d >= 0 && !placed[size_t(d)]) ready = false;
        }
        if (ready) {
          placed[i] = true;
          order.push_back(m_filters[i].filter);
          progress = true;
        }
      }
      // A round that places nothing means that all filters are placed or the rest wait on a cycle,
      // so another round would change nothing.
      if (!progress) break;
    }
    for (size_t i = 0; i < m_filters.size(); ++i) {
      if (!placed[i]) order.push_back(m_filters[i].filter);  // a cycle: as added
    }
    return order;
  }

  // A filter qualifies by its own flag, or by having input pins and no output pins. The flag
  // serves renderers that the pins would not give away; leaving it unset does not rule a filter
  // out.
  static bool IsRenderer(IBaseFilter* filter) {
    std::vector<IPin*> pins = PinsOf(filter);
    bool inputs = false;
    bool outputs = false;
    for (IPin* pin : pins) {
      PIN_DIRECTION dir;
      if (SUCCEEDED(pin->QueryDirection(&dir))) (dir == PINDIR_INPUT ? inputs : outputs) = true;
    }
    ReleaseAll(pins);
    IAMFilterMiscFlags* flags = nullptr;
    if (SUCCEEDED(filter->QueryInterface(IID_IAMFilterMiscFlags, reinterpret_cast<void**>(&flags)))) {
      bool said = flags->GetMiscFlags() & AM_FILTER_MISC_FLAGS_IS_RENDERER;
      flags->Release();
      if (said) return true;
    }
    return inputs && !outputs;
  }

  // A renderer that sends EC_COMPLETE: one left unconnected receives no
  // stream and never ends one, so it is not waited for.
  static bool IsStreamingRenderer(IBaseFilter* filter) {
    // Each filter counted here has to send its EC_COMPLETE, or with default handling the graph
    // would never post its own.
    if (!IsRenderer(filter)) return false;
    std::vector<IPin*> pins = PinsOf(filter);
    bool inputs = false;
    bool connected = false;
    for (IPin* pin : pins) {
      PIN_DIRECTION dir;
      if (FAILED(pin->QueryDirection(&dir)) || dir != PINDIR_INPUT) continue;
      inputs = true;
      IPin* peer = nullptr;
      if (SUCCEEDED(pin->ConnectedTo(&peer)) && peer) {
        connected = true;
        peer->Release();
      }
    }
    ReleaseAll(pins);
    // A renderer known by its flag alone, with no input pins, is counted too, as it has no input
    // that could be left unconnected.
    return connected || !inputs;
  }

  void SetClockLocked(IReferenceClock* clock) {
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it. Null takes the clock away from all filters.
    if (clock) clock->AddRef();
    if (m_clock) m_clock->Release();
    m_clock = clock;
    for (const Member& m : m_filters) m.filter->SetSyncSource(clock);
  }

  // A renderer's clock, else any filter's, else the system clock.
  HRESULT ChooseDefaultClock() {
    IReferenceClock* chosen = nullptr;
    std::vector<IBaseFilter*> order = DownstreamFirst();
    // The first pass looks only at renderers, the second at all filters. If a source and a
    // renderer both offer a clock, the renderer's wins.
    for (int pass = 0; pass < 2 && !chosen; ++pass) {
      for (IBaseFilter* f : order) {
        if (pass == 0 && !IsRenderer(f)) continue;
        if (SUCCEEDED(f->QueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&chosen)))) break;
        chosen = nullptr;
      }
    }
    if (!chosen) {
      HRESULT hr = S_OK;
      CUnknown* system = CSystemClock::CreateInstance(nullptr, &hr);
      // A new CUnknown object has no references. Holding one across the query means that the
      // release below either leaves the queried reference as the only one or, if the query failed,
      // destroys the object.
      system->NonDelegatingAddRef();
      if (SUCCEEDED(hr))
        hr = system->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&chosen));
      system->NonDelegatingRelease();
      if (FAILED(hr)) return hr;
    }
    SetClockLocked(chosen);
    // SetClockLocked took its own reference; the one from the query is dropped here.
    chosen->Release();
    m_clockChosen = true;
    return S_OK;
  }

  // The caller holds m_lock. A result of S_FALSE means that at least one filter has not finished
  // its change to paused.
  HRESULT PauseLocked() {
    if (m_state == State_Paused) return S_OK;
    if (m_state == State_Stopped) {
      if (!m_clockChosen) ChooseDefaultClock();
      // Counted before the event lock is taken: filters call in with events
      // while holding their own locks.
      int renderers = 0;
      for (const Member& m : m_filters) renderers += IsStreamingRenderer(m.filter) ? 1 : 0;
      // The lock ends with this block, before any filter is paused. std::mutex is not recursive,
      // so a filter calling Notify from within Pause would otherwise hang.
      std::lock_guard<std::mutex> hold(m_eventLock);
      m_renderers = renderers;
      m_completed = 0;
      m_completePosted = false;
      // A completion left from the previous run would satisfy the next WaitForCompletion at once.
      // Resuming from paused skips this block and so keeps the count.
      ResetEvent(m_completeHandle);
    }
    if (m_state == State_Running && m_clock) {
      REFERENCE_TIME now = 0;
      m_clock->GetTime(&now);
      m_streamTimeAtPause = now - m_tStart;
    }
    HRESULT result = S_OK;
    // With the downstream filters first, each filter is told to pause before those that send it
    // data.
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Pause();
      if (FAILED(hr)) {
        // A filter that cannot pause stops the graph again.
        for (IBaseFilter* g : DownstreamFirst()) g->Stop();
        m_state = State_Stopped;
        return hr;
      }
      if (hr == S_FALSE) result = S_FALSE;
    }
    m_state = State_Paused;
    return result;
  }

  // Any negative start time means "now"; Run without an argument passes -1.
  HRESULT RunAt(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_lock);
    if (m_state == State_Running) return S_OK;
    HRESULT result = S_OK;
    if (m_state == State_Stopped) {
      result = PauseLocked();
      if (FAILED(result)) return result;
    }
    if (tStart < 0) {
      // Stream time carries on from where the graph paused.
      REFERENCE_TIME now = 0;
      if (m_clock) m_clock->GetTime(&now);
      // A graph started at clock time 1000 and paused at 1500 has stream time 500. Resumed at
      // 4000, it gets a start time of 3500, so stream time is 500 again. After Stop the saved time
      // is 0 and the start is the current clock time.
      tStart = now - m_streamTimeAtPause;
    }
    m_tStart = tStart;
    for (IBaseFilter* f : DownstreamFirst()) {
      HRESULT hr = f->Run(tStart);
      if (FAILED(hr)) {
        for (IBaseFilter* g : DownstreamFirst()) g->Stop();
        m_state = State_Stopped;
        return hr;
      }
      if (hr == S_FALSE) result = S_FALSE;
    }
    m_state = State_Running;
    return result;
  }

  CCritSec m_lock;
  std::vector<Member> m_filters;
  FILTER_STATE m_state = State_Stopped;
  IReferenceClock* m_clock = nullptr;
  // True once a choice has been made, even the choice of no clock.
  bool m_clockChosen = false;
  // Clock time at which stream time is zero.
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_streamTimeAtPause = 0;

  std::mutex m_eventLock;
  std::deque<Event> m_events;
  HANDLE m_eventHandle = nullptr;
  HANDLE m_completeHandle = nullptr;
  long m_completionCode = 0;
  int m_renderers = 0;
  int m_completed = 0;
  bool m_completePosted = false;
  bool m_defaultComplete = true;
  long m_notifyFlags = 0;
};

}  // namespace

// The object has no reference yet; the caller must add the first. A failure to create its events
// shows only in phr.
CUnknown* CALLBACK CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr) { return new FilterGraph(outer, phr); }
