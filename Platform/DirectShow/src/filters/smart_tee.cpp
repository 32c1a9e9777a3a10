// The smart tee: one input, a capture output that passes every sample on as
// it came, and a preview output that gets a copy without times. The preview
// never holds up the capture path: a copy goes out from the tee's own
// thread, and a frame that finds no free preview buffer, or the previous
// copy still waiting, is dropped.
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "../layer_classes.h"
#include "pin_helpers.h"

namespace {

// Feeds two outputs from one input on two threads. The streaming thread delivers to the capture
// pin and then calls OfferPreview, which copies the sample into the one-place slot m_pending;
// PreviewLoop, on m_worker, takes it from there and delivers it. The hand-over happens under
// m_slotLock, and m_slotChanged wakes the worker for a copy, for end of stream or for stopping.
// Pause starts the worker if the preview pin is connected, and Stop joins it. Both outputs carry
// the input's type, so the input must be connected first.
class SmartTee;

class TeeInput : public CBaseInputPin {
 public:
  TeeInput(SmartTee* tee, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT BreakConnect() override;
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

 private:
  SmartTee* m_tee;
};

class TeeOutput : public CBaseOutputPin {
 public:
  TeeOutput(SmartTee* tee, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool preview);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int i, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override;
  HRESULT CheckConnect(IPin* pin) override;

 private:
  SmartTee* m_tee;
  bool m_preview;
};

class SmartTee : public CBaseFilter {
 public:
  explicit SmartTee(LPUNKNOWN outer, HRESULT* phr)
      : CBaseFilter(TEXT("Smart Tee"), outer, &m_lock, CLSID_SmartTee, phr),
        m_in(this, &m_lock, phr),
        m_capture(this, &m_lock, phr, u"Capture", false),
        m_preview(this, &m_lock, phr, u"Preview", true) {}
  // Destroying a std::thread that is still joinable ends the process, so the worker is joined here
  // if it still runs.
  ~SmartTee() override { StopPreview(); }

  int GetPinCount() override { return 3; }
  // TeeInput::BreakConnect takes down pins 1 and 2 by number, so the outputs must keep these
  // places.
  CBasePin* GetPin(int n) override {
    if (n == 0) return &m_in;
    if (n == 1) return &m_capture;
    if (n == 2) return &m_preview;
    return nullptr;
  }

  STDMETHODIMP Pause() override {
    CAutoLock hold(&m_lock);
    HRESULT hr = CBaseFilter::Pause();
    // The base class has made the pins active by now, so the worker finds them ready. A pause out
    // of running finds the worker joinable and leaves it alone; assigning a new thread over it
    // would end the process.
    if (SUCCEEDED(hr) && !m_worker.joinable() && m_preview.IsConnected()) StartPreview();
    return hr;
  }
  STDMETHODIMP Stop() override {
    CAutoLock hold(&m_lock);
    // The worker must be gone before the base class makes the pins inactive. The join waits out a
    // delivery that is under way.
    StopPreview();
    return CBaseFilter::Stop();
  }

  HRESULT Receive(IMediaSample* sample) {
    HRESULT hr = S_OK;
    // Capture comes first, and the result returned is its own, so a preview that fails or drops
    // frames doesn't stop the source.
    if (m_capture.IsConnected()) hr = m_capture.Deliver(sample);
    if (m_preview.IsConnected()) OfferPreview(sample);
    return hr;
  }
  HRESULT EndOfStream() {
    if (m_preview.IsConnected()) {
      std::unique_lock<std::mutex> hold(m_slotLock);
      // The worker sends the preview's end of stream, so that a copy still in the slot goes out
      // before it.
      m_eos = true;
      m_slotChanged.notify_all();
    }
    return m_capture.IsConnected() ? m_capture.DeliverEndOfStream() : S_OK;
  }
  HRESULT ForEachOutput(HRESULT (CBaseOutputPin::*call)()) {
    return tarn::ds::ForConnectedOutputs({&m_capture, &m_preview}, call);
  }
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    if (m_capture.IsConnected()) m_capture.DeliverNewSegment(start, stop, rate);
    if (m_preview.IsConnected()) m_preview.DeliverNewSegment(start, stop, rate);
    return S_OK;
  }
  void DropPending() {
    std::unique_lock<std::mutex> hold(m_slotLock);
    if (m_pending) m_pending->Release();
    m_pending = nullptr;
  }

  TeeInput& In() { return m_in; }
  LONG PreviewDropped() const { return m_dropped; }

 private:
  void OfferPreview(IMediaSample* sample) {
    {
      std::unique_lock<std::mutex> hold(m_slotLock);
      // This early test saves taking a buffer and copying when the frame would be dropped anyway.
      if (m_pending || m_stopping) {
        ++m_dropped;
        return;
      }
    }
    IMediaSample* copy = nullptr;
    // With AM_GBF_NOWAIT the call fails at once when no buffer is free, where a plain call would
    // wait and hold up capture.
    if (FAILED(m_preview.GetDeliveryBuffer(&copy, nullptr, nullptr, AM_GBF_NOWAIT))) {
      ++m_dropped;
      return;
    }
    BYTE* src = nullptr;
    BYTE* dst = nullptr;
    sample->GetPointer(&src);
    copy->GetPointer(&dst);
    long n = sample->GetActualDataLength();
    if (n > copy->GetSize()) n = copy->GetSize();
    if (n > 0) std::memcpy(dst, src, size_t(n));
    copy->SetActualDataLength(n);
    copy->SetTime(nullptr, nullptr);  // shown as soon as it comes
    // A plain no is S_FALSE, which is a success code, hence the comparison with S_OK.
    copy->SetSyncPoint(sample->IsSyncPoint() == S_OK);
    copy->SetDiscontinuity(sample->IsDiscontinuity() == S_OK);
    std::unique_lock<std::mutex> hold(m_slotLock);
    // The lock was open during the copy, and StopPreview may have run since. A copy put in the
    // slot after its DropPending would be left there with no worker to take it.
    if (m_pending || m_stopping) {
      ++m_dropped;
      copy->Release();
      return;
    }
    m_pending = copy;
    m_slotChanged.notify_all();
  }

  void StartPreview() {
    m_stopping = false;
    m_eos = false;
    m_worker = std::thread([this] { PreviewLoop(); });
  }
  void StopPreview() {
    {
      std::unique_lock<std::mutex> hold(m_slotLock);
      m_stopping = true;
      m_slotChanged.notify_all();
    }
    if (m_worker.joinable()) m_worker.join();
    // With m_stopping set, OfferPreview puts nothing more in the slot, so it stays empty after
    // this.
    DropPending();
  }
  void PreviewLoop() {
    for (;;) {
      IMediaSample* sample = nullptr;
      bool eos = false;
      {
        std::unique_lock<std::mutex> hold(m_slotLock);
        m_slotChanged.wait(hold, [this] { return m_stopping || m_pending || m_eos; });
        if (m_stopping) return;
        sample = m_pending;
        m_pending = nullptr;
        // A waiting copy goes before the end of stream. With both set, the first pass takes the
        // copy and leaves m_eos true; the next wait returns at once, finds the slot empty, clears
        // m_eos and sends the end.
        eos = !sample && m_eos;
        if (eos) m_eos = false;
      }
      if (sample) {
        // Delivered outside the lock, so that OfferPreview can fill the slot again while a slow
        // preview is busy with this copy. The reference taken in OfferPreview passed to the worker
        // with the slot and is given up below.
        m_preview.Deliver(sample);
        sample->Release();
      } else if (eos) {
        m_preview.DeliverEndOfStream();
      }
    }
  }

  CCritSec m_lock;
  TeeInput m_in;
  TeeOutput m_capture;
  TeeOutput m_preview;
  std::thread m_worker;
  std::mutex m_slotLock;
  std::condition_variable m_slotChanged;
  IMediaSample* m_pending = nullptr;
  bool m_stopping = false;
  bool m_eos = false;
  // Atomic because a failed GetDeliveryBuffer is counted without m_slotLock, and PreviewDropped
  // reads without it.
  std::atomic<LONG> m_dropped{0};
};

TeeInput::TeeInput(SmartTee* tee, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(TEXT("Tee input"), tee, lock, phr, u"Input"), m_tee(tee) {}

HRESULT TeeInput::CheckMediaType(const CMediaType* mt) { return mt->IsValid() ? S_OK : S_FALSE; }

HRESULT TeeInput::BreakConnect() {
  // The outputs carry the input's type: they go with it.
  for (int i = 1; i < 3; ++i) tarn::ds::DisconnectBothEnds(m_tee->GetPin(i));
  return CBaseInputPin::BreakConnect();
}

STDMETHODIMP TeeInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_tee->Receive(sample);
}
STDMETHODIMP TeeInput::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  return m_tee->EndOfStream();
}
STDMETHODIMP TeeInput::BeginFlush() {
  CBaseInputPin::BeginFlush();
  m_tee->DropPending();
  return m_tee->ForEachOutput(&CBaseOutputPin::DeliverBeginFlush);
}
STDMETHODIMP TeeInput::EndFlush() {
  HRESULT hr = m_tee->ForEachOutput(&CBaseOutputPin::DeliverEndFlush);
  CBaseInputPin::EndFlush();
  return hr;
}
STDMETHODIMP TeeInput::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  return m_tee->NewSegment(start, stop, rate);
}

TeeOutput::TeeOutput(SmartTee* tee, CCritSec* lock, HRESULT* phr, LPCWSTR name, bool preview)
    : CBaseOutputPin(TEXT("Tee output"), tee, lock, phr, name), m_tee(tee), m_preview(preview) {}

HRESULT TeeOutput::CheckConnect(IPin* pin) {
  if (!m_tee->In().IsConnected()) return VFW_E_NOT_CONNECTED;
  return CBaseOutputPin::CheckConnect(pin);
}
HRESULT TeeOutput::CheckMediaType(const CMediaType* mt) {
  TeeInput& in = m_tee->In();
  if (!in.IsConnected()) return S_FALSE;
  return *mt == in.CurrentMediaType() ? S_OK : S_FALSE;
}
HRESULT TeeOutput::GetMediaType(int i, CMediaType* mt) {
  if (i < 0) return E_INVALIDARG;
  TeeInput& in = m_tee->In();
  if (!in.IsConnected() || i > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = in.CurrentMediaType();
  return S_OK;
}
HRESULT TeeOutput::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) {
  // The capture output hands on the input's own samples; the preview copies
  // into buffers of its own.
  LONG size = 1;
  if (m_preview) {
    ALLOCATOR_PROPERTIES in{};
    IMemAllocator* upstream = m_tee->In().PeekAllocator();
    if (upstream) upstream->GetProperties(&in);
    // The preview's buffers are made as large as upstream's, so that a whole sample fits. Without
    // a size from there, the sample size of the media type is used.
    size = in.cbBuffer > 0 ? in.cbBuffer : LONG(m_tee->In().CurrentMediaType().GetSampleSize());
    if (size <= 0) size = 1;
  }
  // Two for the preview: one can be in delivery with the worker while the other is filled and
  // waits in the slot.
  ALLOCATOR_PROPERTIES want{m_preview ? 2 : 1, size, 1, 0}, got{};
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  return got.cbBuffer >= size ? S_OK : E_FAIL;
}

}  // namespace

CUnknown* CALLBACK CreateSmartTee(LPUNKNOWN outer, HRESULT* phr) { return new SmartTee(outer, phr); }
