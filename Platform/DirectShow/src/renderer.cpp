// Renderers: samples shown at their time on the graph clock.
#include <streams.h>

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR Name)
    : CBaseInputPin(TEXT("Renderer input"), pRenderer, &pRenderer->m_InterfaceLock, phr, Name),
      m_pRenderer(pRenderer) {}

STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pSample) {
  // Anything but S_OK from the base, S_FALSE while flushing included, goes straight back and the
  // renderer never sees the sample.
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pRenderer->Receive(pSample);
}

STDMETHODIMP CRendererInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pRenderer->EndOfStream();
}

STDMETHODIMP CRendererInputPin::BeginFlush() {
  // The pin starts refusing samples before the renderer lets go of the one it holds, so no new
  // sample slips in between. EndFlush goes the other way round: the renderer is ready again before
  // the pin accepts anything.
  CBaseInputPin::BeginFlush();
  return m_pRenderer->BeginFlush();
}

STDMETHODIMP CRendererInputPin::EndFlush() {
  HRESULT hr = m_pRenderer->EndFlush();
  CBaseInputPin::EndFlush();
  return hr;
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pRenderer->SetMediaType(pmt);
}

HRESULT CRendererInputPin::BreakConnect() {
  m_pRenderer->BreakConnect();
  return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::CompleteConnect(IPin* pReceivePin) {
  // The renderer is asked first and can refuse the connection before the base class completes it.
  HRESULT hr = m_pRenderer->CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::Active() { return S_OK; }
HRESULT CRendererInputPin::Inactive() { return CBaseInputPin::Inactive(); }

CBaseRenderer::CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_InterfaceLock, RenderClass, phr) {
  m_RenderEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset, so it stays set for every GetState caller, and set at first because no pause is
  // pending. The other two events are auto-reset.
  m_Ready = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  m_WakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if ((!m_RenderEvent || !m_Ready || !m_WakeEvent) && phr) *phr = E_OUTOFMEMORY;
}

CBaseRenderer::~CBaseRenderer() {
  delete m_pInputPin;
  if (m_pMediaSample) m_pMediaSample->Release();
  CloseHandle(m_RenderEvent);
  CloseHandle(m_Ready);
  CloseHandle(m_WakeEvent);
}

CBasePin* CBaseRenderer::GetPin(int n) {
  CAutoLock lock(&m_InterfaceLock);
  if (n != 0) return nullptr;
  // The pin is made on first request and belongs to the renderer, whose destructor deletes it.
  if (!m_pInputPin) {
    HRESULT hr = S_OK;
    m_pInputPin = new CRendererInputPin(this, &hr, u"In");
  }
  return m_pInputPin;
}

void CBaseRenderer::Wake() { SetEvent(m_WakeEvent); }

STDMETHODIMP CBaseRenderer::Stop() {
  CAutoLock lock(&m_InterfaceLock);
  {
    CAutoLock hold(&m_RendererLock);
    // Set before Wake, so a Receive that is waiting sees the abort when it looks at the state
    // again. Here, as in Pause and Run, m_InterfaceLock is taken before m_RendererLock.
    m_bAbort = TRUE;
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    if (m_bStreaming) {
      m_bStreaming = FALSE;
      OnStopStreaming();
    }
    // Releases a GetState caller still waiting for a pause to complete.
    SetEvent(m_Ready);
    Wake();
  }
  return CBaseFilter::Stop();
}

STDMETHODIMP CBaseRenderer::Pause() {
  CAutoLock lock(&m_InterfaceLock);
  // Kept because the base call changes m_State. Only a pause from stopped starts a new stream; a
  // pause from running keeps the held sample and the end-of-stream flags.
  FILTER_STATE was = m_State;
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) return hr;
  CAutoLock hold(&m_RendererLock);
  if (was == State_Stopped) {
    m_bAbort = FALSE;
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    // Not complete until the first sample or the end of the stream comes.
    if (!m_pMediaSample) ResetEvent(m_Ready);
    if (!m_bStreaming) {
      m_bStreaming = TRUE;
      OnStartStreaming();
    }
  }
  Wake();
  return hr;
}

STDMETHODIMP CBaseRenderer::Run(REFERENCE_TIME StartTime) {
  CAutoLock lock(&m_InterfaceLock);
  HRESULT hr = CBaseFilter::Run(StartTime);
  if (FAILED(hr)) return hr;
  CAutoLock hold(&m_RendererLock);
  SetEvent(m_Ready);
  // An end of stream that came while paused was only recorded, so it is reported now.
  if (m_bEOS && !m_pMediaSample) SendEndOfStream();
  Wake();
  return hr;
}

STDMETHODIMP CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  if (!State) return E_POINTER;
  *State = m_State;
  // Only a pause can be incomplete; with a timeout of 0 this merely polls.
  if (*State != State_Paused) return S_OK;
  if (WaitForSingleObject(m_Ready, dwMSecs) != WAIT_OBJECT_0) return VFW_S_STATE_INTERMEDIATE;
  return S_OK;
}

// The result steers Receive: S_FALSE waits for the sample's time, S_OK shows it at once and a
// failure drops it. This default leaves the timing to the clock.
HRESULT CBaseRenderer::ShouldDrawSampleNow(IMediaSample*, REFERENCE_TIME*, REFERENCE_TIME*) {
  return S_FALSE;
}

void CBaseRenderer::SendEndOfStream() {
  if (m_bEOSDelivered) return;
  m_bEOSDelivered = TRUE;
  NotifyEvent(EC_COMPLETE, S_OK, 0);
}

// Blocks the delivering thread until the sample is shown, dropped or aborted. The state is
// examined under m_RendererLock but the waits happen outside it, so Stop, Pause, Run and
// BeginFlush can get in and wake the loop. A dropped or aborted sample still returns S_OK.
HRESULT CBaseRenderer::Receive(IMediaSample* pSample) {
  {
    CAutoLock hold(&m_RendererLock);
    if (m_State == State_Stopped || m_bAbort) return VFW_E_WRONG_STATE;
    if (m_bEOS) return VFW_E_SAMPLE_REJECTED_EOS;
    // The renderer holds one sample at a time.
    if (m_pMediaSample) return E_UNEXPECTED;
    m_pMediaSample = pSample;
    pSample->AddRef();
    if (m_State == State_Paused) OnReceiveFirstSample(pSample);
    SetEvent(m_Ready);
  }
  bool render = false;
  for (;;) {
    REFERENCE_TIME start = 0, end = 0;
    IReferenceClock* clock = nullptr;
    REFERENCE_TIME base = 0;
    {
      CAutoLock hold(&m_RendererLock);
      if (m_bAbort) break;
      if (m_State == State_Paused) {
        // Reset under the lock in which the state was just read. State changes call Wake under
        // that lock too, so a later change sets the event again and cannot be missed.
        ResetEvent(m_WakeEvent);
      } else {
        HRESULT times = pSample->GetTime(&start, &end);
        HRESULT when = ShouldDrawSampleNow(pSample, &start, &end);
        if (FAILED(when)) break;  // dropped
        if (when == S_OK || FAILED(times) || !m_pClock) {
          render = true;
          break;
        }
        clock = m_pClock;
        // The wait runs without the lock, so a reference of its own keeps the clock alive even if
        // the filter's clock is changed meanwhile.
        clock->AddRef();
        base = m_tStart;
        ResetEvent(m_WakeEvent);
      }
    }
    if (!clock) {
      WaitForSingleObject(m_WakeEvent, INFINITE);  // paused: until run, stop or flush
      continue;
    }
    DWORD_PTR cookie = 0;
    // Clears a signal left over from an earlier advise, which would show this sample too soon.
    ResetEvent(m_RenderEvent);
    HRESULT hr = clock->AdviseTime(base, start, reinterpret_cast<HEVENT>(m_RenderEvent), &cookie);
    if (FAILED(hr)) {
      clock->Release();
      render = true;  // a time the clock cannot advise: show it now
      break;
    }
    HANDLE waits[2] = {m_RenderEvent, m_WakeEvent};
    DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    clock->Unadvise(cookie);
    clock->Release();
    if (woke == WAIT_OBJECT_0) {
      CAutoLock hold(&m_RendererLock);
      // If both events are set the wait reports the lower index, so a stop, pause or flush can
      // hide behind the clock's signal. Checking again sends those cases back round the loop.
      if (!m_bAbort && m_State == State_Running) {
        render = true;
        break;
      }
    }
  }
  HRESULT hr = S_OK;
  if (render) {
    // Drawing happens without m_RendererLock, so other calls are not held up by it.
    OnRenderStart(pSample);
    hr = DoRenderSample(pSample);
    OnRenderEnd(pSample);
  }
  CAutoLock hold(&m_RendererLock);
  m_pMediaSample = nullptr;
  pSample->Release();
  return hr;
}

HRESULT CBaseRenderer::EndOfStream() {
  CAutoLock hold(&m_RendererLock);
  if (m_State == State_Stopped) return S_OK;
  if (m_bAbort) return S_OK;
  m_bEOS = TRUE;
  SetEvent(m_Ready);
  // While paused the flag alone is kept, and Run sends the notification.
  if (m_State == State_Running) SendEndOfStream();
  return S_OK;
}

HRESULT CBaseRenderer::BeginFlush() {
  CAutoLock hold(&m_RendererLock);
  // Makes a waiting Receive leave its loop and give up its sample without showing it.
  m_bAbort = TRUE;
  m_bEOS = FALSE;
  Wake();
  return S_OK;
}

HRESULT CBaseRenderer::EndFlush() {
  CAutoLock hold(&m_RendererLock);
  m_bAbort = FALSE;
  m_bEOS = FALSE;
  m_bEOSDelivered = FALSE;
  // With the old sample flushed away, the pause is incomplete again until new data or the end of
  // the stream comes.
  if (m_State == State_Paused && !m_pMediaSample) ResetEvent(m_Ready);
  return S_OK;
}
