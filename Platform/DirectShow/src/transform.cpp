// Transform filters and the renderer's position pass-through.
#include <streams.h>

#include <cstring>

// --- Pins ----------------------------------------------------------------------------

CTransformInputPin::CTransformInputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter, HRESULT* phr,
                                       LPCWSTR pName)
    : CBaseInputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

HRESULT CTransformInputPin::CheckConnect(IPin* pPin) {
  // The filter can veto a connection before the base class examines the other pin. The output pin
  // follows the same order.
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_INPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CheckConnect(pPin);
}

HRESULT CTransformInputPin::BreakConnect() {
  // The filter hears of the break while the base class has yet to do its own part.
  m_pTransformFilter->BreakConnect(PINDIR_INPUT);
  return CBaseInputPin::BreakConnect();
}

HRESULT CTransformInputPin::CompleteConnect(IPin* pReceivePin) {
  // A failure from the filter ends the connection attempt before the base class completes it.
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_INPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseInputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformInputPin::CheckMediaType(const CMediaType* mtIn) {
  HRESULT hr = m_pTransformFilter->CheckInputType(mtIn);
  // S_FALSE is a success code, so it is turned into a real error; a caller testing with FAILED
  // would otherwise take the type as accepted.
  if (hr != S_OK) return hr == S_FALSE ? VFW_E_TYPE_NOT_ACCEPTED : hr;
  CTransformOutputPin* out = m_pTransformFilter->m_pOutput;
  // Once the output is connected its type is fixed, so a new input type must also be convertible
  // to that one.
  if (out && out->IsConnected()) return m_pTransformFilter->CheckTransform(mtIn, &out->CurrentMediaType());
  return S_OK;
}

HRESULT CTransformInputPin::SetMediaType(const CMediaType* mt) {
  // The type is stored on the pin before the filter is told, so a filter that reads
  // CurrentMediaType in its own SetMediaType finds the new one.
  HRESULT hr = CBasePin::SetMediaType(mt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_INPUT, mt);
}

STDMETHODIMP CTransformInputPin::Receive(IMediaSample* pSample) {
  // Held through the transform and the delivery downstream. Stop takes the same lock after
  // deactivating the input, which is how it waits for a sample in progress to finish.
  CAutoLock hold(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CBaseInputPin::Receive(pSample);
  if (hr != S_OK) return hr;
  return m_pTransformFilter->Receive(pSample);
}

STDMETHODIMP CTransformInputPin::EndOfStream() {
  // Sharing the receive lock keeps the end of the stream from overtaking a sample that is still
  // being transformed.
  CAutoLock hold(&m_pTransformFilter->m_csReceive);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_pTransformFilter->EndOfStream();
}

STDMETHODIMP CTransformInputPin::BeginFlush() {
  // Takes the filter lock and not m_csReceive, because a Receive blocked downstream holds the
  // latter until the flush itself frees it.
  CAutoLock hold(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // This pin refuses further samples first, and only then is the flush passed downstream.
  HRESULT hr = CBaseInputPin::BeginFlush();
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->BeginFlush();
}

STDMETHODIMP CTransformInputPin::EndFlush() {
  CAutoLock hold(&m_pTransformFilter->m_csFilter);
  if (!IsConnected() || !m_pTransformFilter->m_pOutput->IsConnected()) return VFW_E_NOT_CONNECTED;
  // The reverse of BeginFlush: downstream leaves its flushing state before this pin lets samples
  // through, so the first new sample is not refused further on.
  HRESULT hr = m_pTransformFilter->EndFlush();
  if (FAILED(hr)) return hr;
  return CBaseInputPin::EndFlush();
}

STDMETHODIMP CTransformInputPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  // The segment is kept on the pin as well as sent downstream.
  CBasePin::NewSegment(tStart, tStop, dRate);
  return m_pTransformFilter->NewSegment(tStart, tStop, dRate);
}

CTransformOutputPin::CTransformOutputPin(LPCTSTR pObjectName, CTransformFilter* pTransformFilter,
                                         HRESULT* phr, LPCWSTR pName)
    : CBaseOutputPin(pObjectName, pTransformFilter, &pTransformFilter->m_csFilter, phr, pName),
      m_pTransformFilter(pTransformFilter) {}

HRESULT CTransformOutputPin::CheckConnect(IPin* pPin) {
  // The output offers types only once it knows the input's.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  HRESULT hr = m_pTransformFilter->CheckConnect(PINDIR_OUTPUT, pPin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CheckConnect(pPin);
}

HRESULT CTransformOutputPin::BreakConnect() {
  m_pTransformFilter->BreakConnect(PINDIR_OUTPUT);
  return CBaseOutputPin::BreakConnect();
}

HRESULT CTransformOutputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = m_pTransformFilter->CompleteConnect(PINDIR_OUTPUT, pReceivePin);
  if (FAILED(hr)) return hr;
  return CBaseOutputPin::CompleteConnect(pReceivePin);
}

HRESULT CTransformOutputPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  // The pin leaves buffer sizes to the filter, which knows how its output relates to its input.
  return m_pTransformFilter->DecideBufferSize(pAlloc, pProp);
}

HRESULT CTransformOutputPin::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBasePin::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return m_pTransformFilter->SetMediaType(PINDIR_OUTPUT, pmt);
}

HRESULT CTransformOutputPin::CheckMediaType(const CMediaType* mtOut) {
  CTransformInputPin* in = m_pTransformFilter->m_pInput;
  // Without a connected input there is no type to transform from, so no output type can be judged.
  if (!in->IsConnected()) return E_INVALIDARG;
  return m_pTransformFilter->CheckTransform(&in->CurrentMediaType(), mtOut);
}

HRESULT CTransformOutputPin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  // The types on offer depend on the input's type, so none are listed until it is connected.
  if (!m_pTransformFilter->m_pInput->IsConnected()) return E_UNEXPECTED;
  return m_pTransformFilter->GetMediaType(iPosition, pMediaType);
}

// --- CTransformFilter -------------------------------------------------------------------

CTransformFilter::CTransformFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid)
    : CBaseFilter(pName, pUnk, &m_csFilter, clsid) {}

CTransformFilter::~CTransformFilter() {
  // The filter owns both pins; either pointer may still be null if GetPin was never called, and
  // deleting null does nothing.
  delete m_pInput;
  delete m_pOutput;
}

CBasePin* CTransformFilter::GetPin(int n) {
  CAutoLock hold(&m_csFilter);
  // Both pins are made together whichever one is asked for, so testing m_pInput covers the pair.
  // Stop and Pause call GetPin(0) for this effect alone, with m_csFilter already held; the lock
  // allows the same thread to enter again.
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new CTransformInputPin(TEXT("Transform input"), this, &hr, u"XForm In");
    m_pOutput = new CTransformOutputPin(TEXT("Transform output"), this, &hr, u"XForm Out");
  }
  if (n == 0) return m_pInput;
  if (n == 1) return m_pOutput;
  return nullptr;
}

STDMETHODIMP CTransformFilter::Stop() {
  CAutoLock hold(&m_csFilter);
  if (m_State == State_Stopped) return S_OK;
  GetPin(0);
  if (!m_pInput->IsConnected() || !m_pOutput->IsConnected()) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
    return S_OK;
  }
  // Stop the input first, so that no sample is being received, then wait
  // for the streaming path to be idle.
  m_pInput->Inactive();
  // m_csFilter comes before m_csReceive here and in Pause. Taking them in the opposite order
  // elsewhere could deadlock against these two.
  CAutoLock receive(&m_csReceive);
  m_pOutput->Inactive();
  HRESULT hr = StopStreaming();
  // If StopStreaming fails, the state and the end-of-stream flag stay as they were and the caller
  // gets the error.
  if (SUCCEEDED(hr)) {
    m_State = State_Stopped;
    m_bEOSDelivered = FALSE;
  }
  return hr;
}

STDMETHODIMP CTransformFilter::Pause() {
  CAutoLock hold(&m_csFilter);
  GetPin(0);
  HRESULT hr = S_OK;
  // A repeated pause must not start streaming again or send another end of stream.
  if (m_State == State_Paused) return S_OK;
  if (!m_pInput->IsConnected()) {
    // Nothing will come: the stream is over before it starts.
    if (m_pOutput->IsConnected() && !m_bEOSDelivered) {
      // The flag set next keeps a later Pause or EndOfStream from sending it a second time; Stop
      // clears it for the next run.
      m_pOutput->DeliverEndOfStream();
      m_bEOSDelivered = TRUE;
    }
  } else if (m_State == State_Stopped) {
    // StartStreaming runs only when leaving the stopped state. Going from running to paused skips
    // it, since the stream is already set up.
    CAutoLock receive(&m_csReceive);
    hr = StartStreaming();
  }
  // When StartStreaming fails the base Pause is skipped, so m_State is still stopped.
  if (SUCCEEDED(hr)) hr = CBaseFilter::Pause();
  return hr;
}

// Gets an output buffer and copies the input's times and flags onto it, but not its data. On
// success the caller owns one reference and must release it; on failure the pointer is null.
HRESULT CTransformFilter::InitializeOutputSample(IMediaSample* pSample, IMediaSample** ppOutSample) {
  *ppOutSample = nullptr;
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT times = pSample->GetTime(&start, &stop);
  // VFW_S_NO_STOP_TIME is a success code that says only the start is valid, so the stop is passed
  // on as null and not as the leftover 0. A sample without times leaves the output without them
  // too.
  if (SUCCEEDED(times)) out->SetTime(&start, times == VFW_S_NO_STOP_TIME ? nullptr : &stop);
  LONGLONG mstart = 0, mstop = 0;
  if (SUCCEEDED(pSample->GetMediaTime(&mstart, &mstop))) out->SetMediaTime(&mstart, &mstop);
  // The getters answer S_OK, which is 0, for yes and S_FALSE, which is 1, for no. Passing the
  // result straight to a BOOL parameter would invert the flag.
  out->SetSyncPoint(pSample->IsSyncPoint() == S_OK);
  out->SetPreroll(pSample->IsPreroll() == S_OK);
  out->SetDiscontinuity(pSample->IsDiscontinuity() == S_OK);
  *ppOutSample = out;
  return S_OK;
}

HRESULT CTransformFilter::Receive(IMediaSample* pSample) {
  IMediaSample* out = nullptr;
  HRESULT hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;
  hr = Transform(pSample, out);
  if (hr == S_OK) {
    // Deliver's result goes back upstream, so a refusal further down reaches the source of the
    // samples.
    hr = m_pOutput->Deliver(out);
  } else if (hr == S_FALSE) {
    hr = S_OK;  // dropped on purpose
  } else {
    // A real failure is also reported to the graph as an abort, since the stream cannot usefully
    // continue.
    NotifyEvent(EC_ERRORABORT, hr, 0);
  }
  // Gives up the reference from InitializeOutputSample on every path, whether or not the sample
  // was delivered.
  out->Release();
  return hr;
}

HRESULT CTransformFilter::EndOfStream() {
  // Pause already sent the end of the stream when the input was unconnected.
  if (m_bEOSDelivered) return S_OK;
  return m_pOutput->DeliverEndOfStream();
}

// Flushes are only relayed here; the input pin has already dealt with its own state and locking.
HRESULT CTransformFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }
HRESULT CTransformFilter::EndFlush() { return m_pOutput->DeliverEndFlush(); }
HRESULT CTransformFilter::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  // A segment can arrive before anything is connected downstream. That is no error, there is just
  // nobody to tell.
  if (!m_pOutput->IsConnected()) return S_OK;
  return m_pOutput->DeliverNewSegment(tStart, tStop, dRate);
}

// --- CTransInPlaceFilter ---------------------------------------------------------------

CTransInPlaceFilter::CTransInPlaceFilter(LPCTSTR pName, LPUNKNOWN pUnk, REFCLSID clsid, HRESULT*,
                                         bool bModifiesData)
    : CTransformFilter(pName, pUnk, clsid), m_bModifiesData(bModifiesData) {}

// Input and output share one format, so position 0 offers the input's current type and there is
// nothing after it.
HRESULT CTransInPlaceFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  *pMediaType = m_pInput->CurrentMediaType();
  return S_OK;
}

// The output's buffers match what the input's allocator gives.
HRESULT CTransInPlaceFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProp) {
  // Works on a copy, so the caller's request is left as it was. If the upstream allocator reports
  // a positive buffer size, its properties replace the whole request: 4 buffers of 4096 bytes
  // upstream give the same here, whatever was asked for.
  ALLOCATOR_PROPERTIES want = *pProp, got{};
  IMemAllocator* upstream = nullptr;
  if (SUCCEEDED(m_pInput->GetAllocator(&upstream)) && upstream) {
    ALLOCATOR_PROPERTIES props{};
    if (SUCCEEDED(upstream->GetProperties(&props)) && props.cbBuffer > 0) want = props;
    // GetAllocator handed out a reference, which is dropped once the properties have been read.
    upstream->Release();
  }
  if (want.cBuffers < 1) want.cBuffers = 1;
  // With no size from upstream or from the request, the media type's sample size is used. If that
  // is 0 as well, the next line settles for 1 byte, so that no zero size reaches SetProperties.
  if (want.cbBuffer < 1) want.cbBuffer = LONG(m_pInput->CurrentMediaType().GetSampleSize());
  if (want.cbBuffer < 1) want.cbBuffer = 1;
  if (want.cbAlign < 1) want.cbAlign = 1;
  return pAlloc->SetProperties(&want, &got);
}

HRESULT CTransInPlaceFilter::Receive(IMediaSample* pSample) {
  // In place when the sample is ours to change: the output's own allocator
  // made it and the input may write to it.
  IMemAllocator* out_alloc = m_pOutput->Allocator();
  // A filter that only looks at the data can pass on any sample. One that changes it needs a
  // writable input and the same allocator on both sides; the test of out_alloc keeps two null
  // pointers from counting as a match.
  bool in_place =
      !m_bModifiesData || (!m_pInput->IsReadOnly() && out_alloc && out_alloc == m_pInput->PeekAllocator());
  if (in_place) {
    HRESULT hr = Transform(pSample);
    // S_FALSE drops the sample: nothing goes downstream, and upstream is told all is well so that
    // it keeps sending.
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return hr;
    // No Release here, because the reference still belongs to whoever called Receive.
    return m_pOutput->Deliver(pSample);
  }
  IMediaSample* out = nullptr;
  // From here on the work is done on a copy, so the original stays unchanged for others who may
  // hold it.
  HRESULT hr = InitializeOutputSample(pSample, &out);
  if (FAILED(hr)) return hr;
  BYTE *src = nullptr, *dst = nullptr;
  pSample->GetPointer(&src);
  out->GetPointer(&dst);
  long length = pSample->GetActualDataLength();
  // Checked before copying: 5000 bytes of data do not fit a 4096-byte output buffer, and the
  // output sample is released before the error is returned.
  if (length > out->GetSize()) {
    out->Release();
    return VFW_E_BUFFER_OVERFLOW;
  }
  std::memcpy(dst, src, size_t(length));
  // Set before Transform, so the filter sees how much of the buffer is valid and may change the
  // length itself.
  out->SetActualDataLength(length);
  hr = Transform(out);
  if (hr == S_OK)
    hr = m_pOutput->Deliver(out);
  else if (hr == S_FALSE)
    hr = S_OK;
  out->Release();
  return hr;
}

// --- CRendererPosPassThru ----------------------------------------------------------------

CRendererPosPassThru::CRendererPosPassThru(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, IPin* pPin)
    : CUnknown(pName, pUnk, phr), m_pPin(pPin) {}

STDMETHODIMP CRendererPosPassThru::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // Seeking is the one interface answered here; the rest is left to CUnknown.
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Finds the seeking interface of the pin connected to m_pPin. On S_OK the caller owns a reference
// and must release it. An unconnected pin gives VFW_E_NOT_CONNECTED, while a missing pin or a peer
// that cannot seek gives E_NOTIMPL.
HRESULT CRendererPosPassThru::Upstream(IMediaSeeking** ppSeek) {
  *ppSeek = nullptr;
  if (!m_pPin) return E_NOTIMPL;
  IPin* peer = nullptr;
  if (m_pPin->ConnectedTo(&peer) != S_OK) return VFW_E_NOT_CONNECTED;
  HRESULT hr = peer->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(ppSeek));
  // Only needed for the query; the seeking interface holds its own reference.
  peer->Release();
  return FAILED(hr) ? E_NOTIMPL : S_OK;
}

HRESULT CRendererPosPassThru::RegisterMediaTime(IMediaSample* pMediaSample) {
  CAutoLock hold(&m_PositionLock);
  REFERENCE_TIME start = 0, stop = 0;
  if (FAILED(pMediaSample->GetMediaTime(&start, &stop))) {
    // Without a media time the stored position would go stale, so GetCurrentPosition is sent
    // upstream until a sample with one arrives.
    m_bReset = TRUE;
    return S_OK;
  }
  m_StartMedia = start;
  m_EndMedia = stop;
  m_bReset = FALSE;
  return S_OK;
}

HRESULT CRendererPosPassThru::ResetMediaTime() {
  CAutoLock hold(&m_PositionLock);
  m_StartMedia = m_EndMedia = 0;
  // The zeros are not reported as a position, because the flag makes GetCurrentPosition ask
  // upstream.
  m_bReset = TRUE;
  return S_OK;
}

HRESULT CRendererPosPassThru::EOS() {
  LONGLONG stop = 0;
  // Asked before the lock is taken, so m_PositionLock is not held during a call into another
  // filter.
  HRESULT hr = GetStopPosition(&stop);
  CAutoLock hold(&m_PositionLock);
  if (SUCCEEDED(hr)) {
    // At the end of the stream the position becomes the stop position, not the start of the last
    // sample, so it reaches the full length.
    m_StartMedia = stop;
    m_bReset = FALSE;
  } else {
    m_bReset = TRUE;
  }
  return S_OK;
}

// Forms the rest of a method body: it declares seek and hr and returns on every path, so nothing
// can follow it and neither name may already exist in that scope. The reference from Upstream is
// released before the result is returned.
#define TARN_PASS_THROUGH(call)  \
  IMediaSeeking* seek = nullptr; \
  HRESULT hr = Upstream(&seek);  \
  if (FAILED(hr)) return hr;     \
  hr = seek->call;               \
  seek->Release();               \
  return hr;

// These methods keep no state: each call looks up the peer again, so a reconnection takes effect
// at once and an unconnected pin gives Upstream's error. The closing brace of each body shares a
// line with the start of the next method.
STDMETHODIMP CRendererPosPassThru::GetCapabilities(DWORD* p){
    TARN_PASS_THROUGH(GetCapabilities(p))} STDMETHODIMP CRendererPosPassThru::CheckCapabilities(DWORD* p){
    TARN_PASS_THROUGH(
        CheckCapabilities(p))} STDMETHODIMP CRendererPosPassThru::IsFormatSupported(const GUID* p){
    TARN_PASS_THROUGH(IsFormatSupported(p))} STDMETHODIMP CRendererPosPassThru::QueryPreferredFormat(GUID* p){
    TARN_PASS_THROUGH(QueryPreferredFormat(p))} STDMETHODIMP CRendererPosPassThru::GetTimeFormat(GUID* p){
    TARN_PASS_THROUGH(GetTimeFormat(p))} STDMETHODIMP CRendererPosPassThru::IsUsingTimeFormat(const GUID* p){
    TARN_PASS_THROUGH(IsUsingTimeFormat(p))} STDMETHODIMP CRendererPosPassThru::SetTimeFormat(const GUID* p){
    TARN_PASS_THROUGH(SetTimeFormat(p))} STDMETHODIMP CRendererPosPassThru::GetDuration(LONGLONG* p){
    TARN_PASS_THROUGH(GetDuration(p))} STDMETHODIMP CRendererPosPassThru::GetStopPosition(LONGLONG* p){
    TARN_PASS_THROUGH(GetStopPosition(p))} STDMETHODIMP
    CRendererPosPassThru::ConvertTimeFormat(LONGLONG* t, const GUID* tf, LONGLONG s, const GUID* sf){
        TARN_PASS_THROUGH(ConvertTimeFormat(t, tf, s, sf))} STDMETHODIMP
    CRendererPosPassThru::SetPositions(LONGLONG* c, DWORD cf, LONGLONG* s,
                                       DWORD sf){TARN_PASS_THROUGH(SetPositions(c, cf, s, sf))} STDMETHODIMP
    CRendererPosPassThru::GetAvailable(LONGLONG* e, LONGLONG* l){
        TARN_PASS_THROUGH(GetAvailable(e, l))} STDMETHODIMP CRendererPosPassThru::SetRate(double r){
        TARN_PASS_THROUGH(SetRate(r))} STDMETHODIMP CRendererPosPassThru::GetRate(double* r){
        TARN_PASS_THROUGH(GetRate(r))} STDMETHODIMP CRendererPosPassThru::GetPreroll(LONGLONG* p){
        TARN_PASS_THROUGH(GetPreroll(p))}

// While samples are shown, the position is the last one's media start.
STDMETHODIMP CRendererPosPassThru::GetCurrentPosition(LONGLONG* pCurrent) {
  if (!pCurrent) return E_POINTER;
  {
    CAutoLock hold(&m_PositionLock);
    // The flag and the position are read under one lock, so a sample being registered cannot be
    // seen half stored.
    if (!m_bReset) {
      *pCurrent = m_StartMedia;
      return S_OK;
    }
  }
  // Reached only when no position is stored. The block above has ended, so the lock is free before
  // the call goes upstream.
  TARN_PASS_THROUGH(GetCurrentPosition(pCurrent))
}

STDMETHODIMP CRendererPosPassThru::GetPositions(LONGLONG* pCurrent, LONGLONG* pStop) {
  // Either pointer may be null and that half is skipped. If the current position fails, the stop
  // position is not asked for.
  if (pCurrent) {
    HRESULT hr = GetCurrentPosition(pCurrent);
    if (FAILED(hr)) return hr;
  }
  if (pStop) return GetStopPosition(pStop);
  return S_OK;
}
