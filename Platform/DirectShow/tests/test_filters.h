// Small filters for the tests: a source with one output pin and a sink with
// one input pin, each with its own list of proposals and its own rule for
// which types it takes, and a sink whose allocator behaviour can be chosen.
#pragma once

#include <streams.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace dstest {

// Builds the two ends of a filter graph for tests. TestFilter owns a single pin, an output for a
// source or an input for a sink, and hands it out through GetPin(0). The pins answer the base
// classes' connection calls from public fields, so a test sets proposals, accept, buffer sizes and
// the allocator rule before it connects. Afterwards it reads the counters, what on_receive saw, or
// the StateLog that several filters may share.
inline CMediaType MakeType(const GUID& major, const GUID& sub, const GUID& format = FORMAT_None) {
  CMediaType mt;
  mt.SetType(&major);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&format);
  return mt;
}

using Accept = std::function<bool(const CMediaType&)>;
inline Accept AcceptAll() {
  return [](const CMediaType&) { return true; };
}
inline Accept AcceptSubtypes(std::vector<GUID> subtypes) {
  // The list is copied into the closure, so the rule outlives the caller's vector; an empty list
  // refuses every type.
  return [subtypes](const CMediaType& mt) {
    for (const GUID& g : subtypes) {
      if (mt.subtype == g) return true;
    }
    return false;
  };
}

// The pins are declared while TestFilter is still incomplete, so the members that convert to or
// from it, the constructors and EndOfStream, are defined after it.
class TestFilter;

class TestOutputPin : public CBaseOutputPin {
 public:
  TestOutputPin(TestFilter* filter, CCritSec* lock, HRESULT* phr);
  // The base classes take a type only on S_OK, so S_FALSE is a refusal although it passes
  // SUCCEEDED.
  HRESULT CheckMediaType(const CMediaType* mt) override { return accept(*mt) ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    // The sign is tested before the cast, since -1 as a size_t would read as the end of the list.
    // With two proposals, 0 and 1 give types and 2 gives VFW_S_NO_MORE_ITEMS, itself a success
    // code.
    if (i < 0) return E_INVALIDARG;
    if (size_t(i) >= proposals.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = proposals[size_t(i)];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    ALLOCATOR_PROPERTIES want{buffers, buffer_bytes, 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  HRESULT CompleteConnect(IPin* receive) override {
    HRESULT hr = CBaseOutputPin::CompleteConnect(receive);
    if (SUCCEEDED(hr)) ++completed;
    return hr;
  }
  HRESULT BreakConnect() override {
    ++broken;
    return CBaseOutputPin::BreakConnect();
  }

  std::vector<CMediaType> proposals;
  Accept accept = AcceptAll();
  LONG buffers = 3;
  LONG buffer_bytes = 4096;
  int completed = 0;
  int broken = 0;
};

// How the input pin treats allocators.
enum class AllocatorRule {
  OfferOwn,      // offers its own and takes whatever it is told
  NoneOfItsOwn,  // VFW_E_NO_ALLOCATOR from GetAllocator; takes the output's
  RefuseItsOwn,  // offers its own but refuses it in NotifyAllocator
  RefuseAll,     // VFW_E_NO_ALLOCATOR from both
};

class TestInputPin : public CBaseInputPin {
 public:
  TestInputPin(TestFilter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override { return accept(*mt) ? S_OK : S_FALSE; }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (size_t(i) >= proposals.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = proposals[size_t(i)];
    return S_OK;
  }
  STDMETHODIMP GetAllocator(IMemAllocator** alloc) override {
    if (rule == AllocatorRule::NoneOfItsOwn || rule == AllocatorRule::RefuseAll) {
      *alloc = nullptr;
      return VFW_E_NO_ALLOCATOR;
    }
    HRESULT hr = CBaseInputPin::GetAllocator(alloc);
    // Kept so that NotifyAllocator can recognise this allocator; the reference belongs to the
    // caller.
    offered = *alloc;
    return hr;
  }
  STDMETHODIMP NotifyAllocator(IMemAllocator* alloc, BOOL read_only) override {
    if (rule == AllocatorRule::RefuseAll) return VFW_E_NO_ALLOCATOR;
    // After this failure the output pin goes on to an allocator of its own, which differs from
    // offered and is taken.
    if (rule == AllocatorRule::RefuseItsOwn && alloc == offered) return E_FAIL;
    return CBaseInputPin::NotifyAllocator(alloc, read_only);
  }
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;
  HRESULT CompleteConnect(IPin* pin) override {
    // Counted before the output pin has settled an allocator, so with one proposed type under
    // RefuseAll this reaches 1 while the output's count stays 0.
    ++completed;
    return CBaseInputPin::CompleteConnect(pin);
  }
  HRESULT BreakConnect() override {
    ++broken;
    return CBaseInputPin::BreakConnect();
  }
  IMemAllocator* NotifiedAllocator() const { return m_pAllocator; }

  std::vector<CMediaType> proposals;
  Accept accept = AcceptAll();
  AllocatorRule rule = AllocatorRule::OfferOwn;
  IMemAllocator* offered = nullptr;  // not counted
  std::atomic<int> received{0};
  std::function<void(IMediaSample*)> on_receive;  // called with each sample taken
  int completed = 0;
  int broken = 0;
};

// Records the state changes of every filter made with the same log.
struct StateLog {
  std::mutex lock;
  std::vector<std::string> entries;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> hold(lock);
    entries.push_back(e);
  }
};

class TestFilter : public CBaseFilter {
 public:
  enum Kind { Source, Sink };
  TestFilter(Kind kind, const char* label, StateLog* log = nullptr)
      : CBaseFilter(TEXT("Test filter"), nullptr, &m_lock, GUID_NULL), m_label(label), m_log(log) {
    HRESULT hr = S_OK;
    if (kind == Source) {
      m_out = new TestOutputPin(this, &m_lock, &hr);
    } else {
      m_in = new TestInputPin(this, &m_lock, &hr);
    }
    NonDelegatingAddRef();  // the test's reference
  }
  ~TestFilter() override {
    // The pins borrow m_lock and this filter, so they go first, while both still exist; one of the
    // two pointers is null.
    delete m_out;
    delete m_in;
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override {
    if (n != 0) return nullptr;
    return m_out ? static_cast<CBasePin*>(m_out) : static_cast<CBasePin*>(m_in);
  }
  STDMETHODIMP Stop() override {
    Log("Stop");
    return CBaseFilter::Stop();
  }
  STDMETHODIMP Pause() override {
    Log("Pause");
    HRESULT hr = CBaseFilter::Pause();
    // A failure from the base class wins; otherwise pause_answer replaces the result although the
    // filter is already paused. S_FALSE thus looks like a sink still waiting for its first sample.
    return SUCCEEDED(hr) && pause_answer != S_OK ? pause_answer : hr;
  }
  STDMETHODIMP Run(REFERENCE_TIME t) override {
    Log("Run");
    return CBaseFilter::Run(t);
  }
  IBaseFilter* AsFilter() { return static_cast<IBaseFilter*>(this); }
  IPin* Pin() { return static_cast<IPin*>(GetPin(0)); }
  TestOutputPin* Out() { return m_out; }
  TestInputPin* In() { return m_in; }
  LONG Refs() const { return m_cRef; }

  HRESULT pause_answer = S_OK;

 private:
  void Log(const char* what) {
    // Entries read like "source:Pause" and are added before the base call, so they record the
    // request even if it fails. The log is not owned and must outlive the filter.
    if (m_log) m_log->Add(m_label + ":" + what);
  }
  CCritSec m_lock;
  std::string m_label;
  StateLog* m_log;
  TestOutputPin* m_out = nullptr;
  TestInputPin* m_in = nullptr;
};

inline TestOutputPin::TestOutputPin(TestFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseOutputPin(TEXT("Test output"), filter, lock, phr, u"Out") {}
inline TestInputPin::TestInputPin(TestFilter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(TEXT("Test input"), filter, lock, phr, u"In") {}
inline STDMETHODIMP TestInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  // S_FALSE, which the base gives while flushing, is passed back uncounted. The callback borrows
  // the sample for the length of the call, on the delivering thread.
  if (hr == S_OK) {
    ++received;
    if (on_receive) on_receive(sample);
  }
  return hr;
}
inline STDMETHODIMP TestInputPin::EndOfStream() {
  static_cast<TestFilter*>(m_pFilter)->NotifyEvent(EC_COMPLETE, S_OK, 0);
  return S_OK;
}

}  // namespace dstest
