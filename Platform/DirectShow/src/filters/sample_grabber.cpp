// The sample grabber: passes samples through unchanged, keeping a copy of
// the last one and handing each to a callback when one is set.
#include <tarn/stub.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../layer_classes.h"

namespace {

// Taps a stream on its way through: GrabberInput::Receive calls SampleGrabber::Grab, which keeps a
// copy and runs the callback, and then delivers the same sample on the output if that is
// connected. The output offers the input's type and no other, so the input is connected first. The
// settings made through ISampleGrabber and the kept copy are used under m_grabLock, as the
// application and the streaming thread both reach them. In one-shot mode the first sample is
// followed by end of stream, and S_FALSE tells upstream to stop.
class SampleGrabber;

class GrabberInput : public CBaseInputPin {
 public:
  GrabberInput(SampleGrabber* owner, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;
  HRESULT Active() override;

 private:
  SampleGrabber* m_owner;
};

class GrabberOutput : public CBaseOutputPin {
 public:
  GrabberOutput(SampleGrabber* owner, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int i, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;
  // Samples pass through as they came; this pin's allocator is only
  // committed so that the pin protocol holds.
  HRESULT Active() override { return m_pAllocator ? m_pAllocator->Commit() : S_OK; }

 private:
  SampleGrabber* m_owner;
};

class SampleGrabber : public CBaseFilter, public ISampleGrabber {
 public:
  SampleGrabber(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter(TEXT("Sample grabber"), outer, &m_lock, CLSID_SampleGrabber, phr),
        m_in(this, &m_lock, phr),
        m_out(this, &m_lock, phr) {}
  ~SampleGrabber() override {
    if (m_callback) m_callback->Release();
  }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_ISampleGrabber) return GetInterface(static_cast<ISampleGrabber*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_in;
    if (n == 1) return &m_out;
    return nullptr;
  }

  // ISampleGrabber
  STDMETHODIMP SetOneShot(BOOL one_shot) override {
    CAutoLock hold(&m_grabLock);
    m_oneShot = one_shot;
    // Grab sets m_shotTaken outside one-shot mode too, so it is cleared here; otherwise turning
    // the mode on in mid-stream would refuse the next sample as a second one.
    m_shotTaken = false;
    return S_OK;
  }
  STDMETHODIMP SetMediaType(const AM_MEDIA_TYPE* type) override {
    CAutoLock hold(&m_grabLock);
    if (!type) {
      m_wanted.InitMediaType();
      m_wanted.majortype = GUID_NULL;
      return S_OK;
    }
    return m_wanted.Set(*type);
  }
  STDMETHODIMP GetConnectedMediaType(AM_MEDIA_TYPE* type) override {
    if (!type) return E_POINTER;
    if (!m_in.IsConnected()) return VFW_E_NOT_CONNECTED;
    return m_in.ConnectionMediaType(type);
  }
  STDMETHODIMP SetBufferSamples(BOOL buffer) override {
    CAutoLock hold(&m_grabLock);
    m_buffer = buffer;
    return S_OK;
  }
  STDMETHODIMP GetCurrentBuffer(long* size, long* buffer) override {
    if (!size) return E_POINTER;
    CAutoLock hold(&m_grabLock);
    // Turning buffering off hides the kept copy without dropping it, and turning it on again makes
    // it readable once more.
    if (!m_buffer || !m_haveBuffer) return VFW_E_WRONG_STATE;
    long need = long(m_last.size());
    // Sizes are in bytes, although the buffer is a pointer to long. With a 1000-byte sample kept,
    // a null buffer sets *size to 1000, and a second call with that much room gets the data. If a
    // larger sample arrives in between, the second call fails and the size must be asked for
    // again.
    if (!buffer) {
      *size = need;
      return S_OK;
    }
    if (*size < need) return E_OUTOFMEMORY;
    std::memcpy(buffer, m_last.data(), m_last.size());
    *size = need;
    return S_OK;
  }
  STDMETHODIMP GetCurrentSample(IMediaSample** sample) override {
    TARN_STUB("ISampleGrabber::GetCurrentSample");
    if (sample) *sample = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP SetCallback(ISampleGrabberCB* callback, long which) override {
    if (which != 0 && which != 1) return E_INVALIDARG;
    CAutoLock hold(&m_grabLock);
    // AddRef comes before Release, so that setting the same callback again can't free it in
    // between.
    if (callback) callback->AddRef();
    if (m_callback) m_callback->Release();
    m_callback = callback;
    m_which = which;
    return S_OK;
  }

  // Asked when the input checks a type, so a SetMediaType made after the connection doesn't undo
  // it. GUIDs left null in m_wanted match anything.
  bool TakesType(const CMediaType& mt) {
    CAutoLock hold(&m_grabLock);
    if (m_wanted.majortype == GUID_NULL) return true;
    return mt.MatchesPartial(&m_wanted);
  }

  // S_FALSE once a one-shot grabber has its sample; *last says this sample
  // is that one.
  HRESULT Grab(IMediaSample* sample, bool* last) {
    *last = false;
    ISampleGrabberCB* callback = nullptr;
    long which = 0;
    {
      CAutoLock hold(&m_grabLock);
      if (m_oneShot && m_shotTaken) return S_FALSE;
      m_shotTaken = true;
      *last = m_oneShot;
      if (m_buffer) {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        long length = sample->GetActualDataLength();
        // A length of zero or less leaves an empty copy, which m_haveBuffer tells apart from
        // having none at all.
        m_last.assign(data, data + (length > 0 ? length : 0));
        m_haveBuffer = true;
      }
      callback = m_callback;
      which = m_which;
      // The extra reference keeps the callback alive once the lock is let go, even if SetCallback
      // replaces it meanwhile. The call itself is made outside the lock, so a slow callback
      // doesn't hold up other threads that use the grabber's settings.
      if (callback) callback->AddRef();
    }
    if (callback) {
      REFERENCE_TIME start = 0, end = 0;
      sample->GetTime(&start, &end);
      // UNITS is 10,000,000 to the second, so a start of 5,000,000 gives 0.5. If GetTime leaves
      // start alone, the callback is told 0.
      double seconds = double(start) / UNITS;
      if (which == 0) {
        callback->SampleCB(seconds, sample);
      } else {
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        // The callback gets the sample's own memory and runs before Receive delivers the sample,
        // so what it changes there is seen downstream.
        callback->BufferCB(seconds, data, sample->GetActualDataLength());
      }
      callback->Release();
    }
    return S_OK;
  }

  void ResetShot() {
    CAutoLock hold(&m_grabLock);
    m_shotTaken = false;
  }

  GrabberInput& In() { return m_in; }
  GrabberOutput& Out() { return m_out; }

 private:
  CCritSec m_lock;
  CCritSec m_grabLock;
  GrabberInput m_in;
  GrabberOutput m_out;
  CMediaType m_wanted{&GUID_NULL};
  bool m_oneShot = false;
  bool m_shotTaken = false;
  bool m_buffer = false;
  bool m_haveBuffer = false;
  std::vector<BYTE> m_last;
  ISampleGrabberCB* m_callback = nullptr;
  long m_which = 0;
};

GrabberInput::GrabberInput(SampleGrabber* owner, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(TEXT("Grabber input"), owner, lock, phr, u"Input"), m_owner(owner) {}

HRESULT GrabberInput::CheckMediaType(const CMediaType* mt) {
  if (!m_owner->TakesType(*mt)) return S_FALSE;
  // Once the output is connected, the type must suit what is downstream.
  GrabberOutput& out = m_owner->Out();
  if (out.IsConnected()) return out.GetConnected()->QueryAccept(mt) == S_OK ? S_OK : S_FALSE;
  return S_OK;
}

HRESULT GrabberInput::Active() {
  // The base filter calls Active when it leaves the stopped state, so a one-shot grabber takes one
  // sample per run. The copy kept from an earlier run stays readable.
  m_owner->ResetShot();
  return S_OK;
}

STDMETHODIMP GrabberInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  bool last = false;
  hr = m_owner->Grab(sample, &last);
  if (hr == S_FALSE) return S_FALSE;  // a one-shot grabber already has its sample
  if (m_owner->Out().IsConnected()) hr = m_owner->Out().Deliver(sample);
  if (last) {
    // The stream ends with the one sample.
    if (m_owner->Out().IsConnected()) m_owner->Out().DeliverEndOfStream();
    return S_FALSE;
  }
  return hr;
}

STDMETHODIMP GrabberInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (m_owner->Out().IsConnected()) return m_owner->Out().DeliverEndOfStream();
  return S_OK;
}

STDMETHODIMP GrabberInput::BeginFlush() {
  // New samples are refused before downstream flushes; EndFlush lets downstream finish first and
  // opens the input after that.
  CBaseInputPin::BeginFlush();
  return m_owner->Out().IsConnected() ? m_owner->Out().DeliverBeginFlush() : S_OK;
}

STDMETHODIMP GrabberInput::EndFlush() {
  HRESULT hr = m_owner->Out().IsConnected() ? m_owner->Out().DeliverEndFlush() : S_OK;
  CBaseInputPin::EndFlush();
  return hr;
}

STDMETHODIMP GrabberInput::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_owner->Out().IsConnected() ? m_owner->Out().DeliverNewSegment(start, stop, rate) : S_OK;
}

GrabberOutput::GrabberOutput(SampleGrabber* owner, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(TEXT("Grabber output"), owner, lock, phr, u"Output"), m_owner(owner) {}

HRESULT GrabberOutput::CheckMediaType(const CMediaType* mt) {
  GrabberInput& in = m_owner->In();
  if (!in.IsConnected()) return S_FALSE;
  // The sample goes on untouched, so the next filter must take exactly the type it came with.
  return *mt == in.CurrentMediaType() ? S_OK : S_FALSE;
}

HRESULT GrabberOutput::GetMediaType(int i, CMediaType* mt) {
  if (i < 0) return E_INVALIDARG;
  GrabberInput& in = m_owner->In();
  if (!in.IsConnected() || i > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = in.CurrentMediaType();
  return S_OK;
}

HRESULT GrabberOutput::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) {
  // A token buffer of one byte is enough: Receive delivers upstream's own sample and takes none
  // from this allocator.
  ALLOCATOR_PROPERTIES want{1, 1, 1, 0}, got{};
  return alloc->SetProperties(&want, &got);
}

}  // namespace

CUnknown* CALLBACK CreateSampleGrabber(LPUNKNOWN outer, HRESULT* phr) {
  return new SampleGrabber(outer, phr);
}
