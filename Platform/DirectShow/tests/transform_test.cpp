// Transform filters between the small test filters: types checked on both
// sides, samples transformed with their times, in place where they may be.
#include <gtest/gtest.h>

#include <cstring>

#include "test_filters.h"

using namespace dstest;

namespace {

// Turns UYVY into YUY2 by swapping each byte pair; drops samples of odd
// length (S_FALSE).
class SwapFilter : public CTransformFilter {
 public:
  // A new CUnknown counts no references; taking one here lets the test end the filter with
  // Release.
  SwapFilter() : CTransformFilter(TEXT("swap"), nullptr, GUID_NULL) { NonDelegatingAddRef(); }
  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt->subtype == MEDIASUBTYPE_UYVY ? S_OK : S_FALSE;
  }
  HRESULT CheckTransform(const CMediaType* in, const CMediaType* out) override {
    return in->subtype == MEDIASUBTYPE_UYVY && out->subtype == MEDIASUBTYPE_YUY2 ? S_OK
                                                                                 : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int i, CMediaType* mt) override {
    if (i < 0) return E_INVALIDARG;
    if (i > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    // Transform writes as many bytes as it reads, so 64 bytes a buffer matches what Chain gives
    // the source.
    ALLOCATOR_PROPERTIES want{2, 64, 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    long n = in->GetActualDataLength();
    // On S_FALSE the base class discards the output sample and still reports success upstream.
    if (n % 2) return S_FALSE;
    BYTE *s = nullptr, *d = nullptr;
    in->GetPointer(&s);
    out->GetPointer(&d);
    // n is even here, so i + 1 stays in range: {1, 2, 3, 4} becomes {2, 1, 4, 3}.
    for (long i = 0; i < n; i += 2) {
      d[i] = s[i + 1];
      d[i + 1] = s[i];
    }
    out->SetActualDataLength(n);
    return S_OK;
  }
};

// Adds one to each valid byte of the sample it is given, wrapping 255 to 0. The base class decides
// whether that is the upstream sample or a copy, so Transform works the same way for both.
class AddOneFilter : public CTransInPlaceFilter {
 public:
  AddOneFilter() : CTransInPlaceFilter(TEXT("add one"), nullptr, GUID_NULL, nullptr) {
    NonDelegatingAddRef();
  }
  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
  HRESULT Transform(IMediaSample* sample) override {
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    for (long i = 0; i < sample->GetActualDataLength(); ++i) ++p[i];
    return S_OK;
  }
};

// Holds a source and a sink for the filter under test to sit between, and records what reaches the
// sink. The callback captures this, so a Chain must stay where it was built.
struct Chain {
  TestFilter* source = new TestFilter(TestFilter::Source, "source");
  TestFilter* sink = new TestFilter(TestFilter::Sink, "sink");
  std::vector<std::vector<BYTE>> got;
  std::vector<REFERENCE_TIME> starts;
  Chain() {
    source->Out()->buffer_bytes = 64;
    sink->In()->on_receive = [this](IMediaSample* s) {
      BYTE* p = nullptr;
      s->GetPointer(&p);
      got.emplace_back(p, p + s->GetActualDataLength());
      REFERENCE_TIME a = 0, b = 0;
      s->GetTime(&a, &b);
      starts.push_back(a);
    };
  }
  ~Chain() {
    // Connected pins hold references to each other, so the filters are freed here only if the test
    // has disconnected them first.
    source->Release();
    sink->Release();
  }
  HRESULT Send(std::vector<BYTE> bytes, REFERENCE_TIME start) {
    IMediaSample* s = nullptr;
    // Buffers are handed out only while the allocator is committed, so Send belongs between RunAll
    // and StopAll. The bytes must fit buffer_bytes, 64 here.
    HRESULT hr = source->Out()->GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, bytes.data(), bytes.size());
    s->SetActualDataLength(long(bytes.size()));
    REFERENCE_TIME stop = start + 10;
    s->SetTime(&start, &stop);
    // Deliver runs the whole chain on this thread, so got and starts are up to date when it
    // returns.
    hr = source->Out()->Deliver(s);
    s->Release();
    return hr;
  }
};

void RunAll(std::initializer_list<CBaseFilter*> filters) {
  // Pausing commits the allocators, and all filters are paused before any runs. Callers list the
  // sink first so that downstream is ready before upstream.
  for (CBaseFilter* f : filters) f->Pause();
  for (CBaseFilter* f : filters) f->Run(0);
}
void StopAll(std::initializer_list<CBaseFilter*> filters) {
  for (CBaseFilter* f : filters) f->Stop();
}

TEST(Transform, TypesAreCheckedOnBothSidesAndSamplesTransformedWithTheirTimes) {
  Chain chain;
  auto* swap = new SwapFilter;
  IPin* in = swap->GetPin(0);
  IPin* out = swap->GetPin(1);
  IPin* none = nullptr;
  // While its input is unconnected, the transform's output has no type to offer, and the sink
  // proposes none either.
  EXPECT_EQ(out->Connect(chain.sink->Pin(), nullptr), VFW_E_NO_ACCEPTABLE_TYPES)
      << "the output waits for the input";
  chain.source->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YUY2)};
  EXPECT_EQ(chain.source->Pin()->Connect(in, nullptr), VFW_E_NO_ACCEPTABLE_TYPES);
  chain.source->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY)};
  ASSERT_EQ(chain.source->Pin()->Connect(in, nullptr), S_OK);
  chain.sink->In()->accept = AcceptSubtypes({MEDIASUBTYPE_YUY2});
  ASSERT_EQ(out->Connect(chain.sink->Pin(), nullptr), S_OK);
  EXPECT_EQ(in->ConnectedTo(&none), S_OK);
  // ConnectedTo hands back a counted reference, which would otherwise keep the source alive.
  none->Release();

  RunAll({chain.sink, swap, chain.source});
  EXPECT_EQ(chain.Send({1, 2, 3, 4}, 100), S_OK);
  EXPECT_EQ(chain.Send({9, 8, 7}, 200), S_OK) << "dropped, not an error";
  EXPECT_EQ(chain.Send({5, 6}, 300), S_OK);
  StopAll({chain.sink, swap, chain.source});
  ASSERT_EQ(chain.got.size(), 2u);
  EXPECT_EQ(chain.got[0], (std::vector<BYTE>{2, 1, 4, 3}));
  EXPECT_EQ(chain.got[1], (std::vector<BYTE>{6, 5}));
  // The start at 200 went with its dropped sample; the others pass through unchanged.
  EXPECT_EQ(chain.starts, (std::vector<REFERENCE_TIME>{100, 300}));
  // Disconnect ends one side only, so each of the four pins is told.
  chain.source->Pin()->Disconnect();
  in->Disconnect();
  out->Disconnect();
  chain.sink->Pin()->Disconnect();
  swap->Release();
}

TEST(Transform, InPlaceChangesTheSampleItselfOrACopy) {
  // One round has a sink that offers an allocator, the other a sink with none; the same bytes must
  // arrive in both.
  for (bool own_allocator : {false, true}) {
    Chain chain;
    auto* add = new AddOneFilter;
    chain.source->Out()->proposals = {MakeType(MEDIATYPE_Video, MEDIASUBTYPE_UYVY)};
    // Set before connecting, since allocators are settled inside Connect.
    if (own_allocator) chain.sink->In()->rule = AllocatorRule::NoneOfItsOwn;
    ASSERT_EQ(chain.source->Pin()->Connect(add->GetPin(0), nullptr), S_OK);
    ASSERT_EQ(add->GetPin(1)->Connect(chain.sink->Pin(), nullptr), S_OK);
    AM_MEDIA_TYPE mt{};
    chain.sink->Pin()->ConnectionMediaType(&mt);
    EXPECT_EQ(mt.subtype, MEDIASUBTYPE_UYVY) << "the output offers the input's type";
    // ConnectionMediaType fills in a copy whose format block, if there is one, is the caller's to
    // free.
    FreeMediaType(mt);
    RunAll({chain.sink, add, chain.source});
    EXPECT_EQ(chain.Send({1, 2, 250}, 5), S_OK);
    StopAll({chain.sink, add, chain.source});
    ASSERT_EQ(chain.got.size(), 1u);
    EXPECT_EQ(chain.got[0], (std::vector<BYTE>{2, 3, 251}));
    EXPECT_EQ(chain.starts[0], 5);
    chain.source->Pin()->Disconnect();
    add->GetPin(0)->Disconnect();
    add->GetPin(1)->Disconnect();
    chain.sink->Pin()->Disconnect();
    add->Release();
  }
}

}  // namespace
