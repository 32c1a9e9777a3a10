// Connection negotiation between two small filters: whose proposals are
// tried first, partial types, refusals, and which allocator the pins agree on.
#include <gtest/gtest.h>

#include "test_filters.h"

using namespace dstest;

namespace {

// One row of the type table. The proposal lists are tried in the order given. The take lists, when
// filled, narrow what a pin accepts through AcceptSubtypes; left empty, they leave the pin's
// accept rule untouched.
struct NegotiationCase {
  // Becomes part of the gtest test name, so it must be unique in the table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<GUID> output_offers;  // video subtypes
  std::vector<GUID> output_takes;   // empty: takes anything
  std::vector<GUID> input_offers;
  std::vector<GUID> input_takes;
  // When false, the two wanted fields play no part: a type is still built from them, but Connect
  // gets NULL.
  bool give_type;  // Connect with `wanted` rather than NULL
  GUID wanted_major;
  GUID wanted_sub;  // GUID_NULL: a partial type
  HRESULT expected;
  // Read only for rows that expect success; the refusal rows put GUID_NULL here.
  GUID connected_sub;
};

// Keeps the order of the list, because the order of the proposals is what the table tests.
std::vector<CMediaType> VideoTypes(const std::vector<GUID>& subs) {
  std::vector<CMediaType> types;
  for (const GUID& s : subs) {
    // PCM is the one subtype turned into an audio type. {kPCM, kUYVY} thus gives an audio type
    // followed by a video one, which the row about other major types needs.
    types.push_back(s == MEDIASUBTYPE_PCM ? MakeType(MEDIATYPE_Audio, s) : MakeType(MEDIATYPE_Video, s));
  }
  return types;
}

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, AgreesOnTheTypeOrRefusesWithItsCode) {
  const NegotiationCase& c = GetParam();
  // The filters live on the heap and are COM counted: each starts with the one reference that the
  // Release at the end gives back.
  auto* source = new TestFilter(TestFilter::Source, "source");
  auto* sink = new TestFilter(TestFilter::Sink, "sink");
  source->Out()->proposals = VideoTypes(c.output_offers);
  if (!c.output_takes.empty()) source->Out()->accept = AcceptSubtypes(c.output_takes);
  sink->In()->proposals = VideoTypes(c.input_offers);
  if (!c.input_takes.empty()) sink->In()->accept = AcceptSubtypes(c.input_takes);

  // DirectShow takes a type as partial when its major type or its format type is null, so the
  // format goes to GUID_NULL together with the subtype. Video with kV210 gets FORMAT_None and
  // counts as a complete type; video with GUID_NULL only narrows the search to video proposals.
  CMediaType wanted =
      MakeType(c.wanted_major, c.wanted_sub, c.wanted_sub == GUID_NULL ? GUID_NULL : FORMAT_None);
  HRESULT hr = source->Pin()->Connect(sink->Pin(), c.give_type ? &wanted : nullptr);
  EXPECT_EQ(hr, c.expected);

  IPin* peer = nullptr;
  // Branches on the expected code rather than on hr, so a wrong result also runs into the state
  // checks of the outcome that should have come.
  if (SUCCEEDED(c.expected)) {
    ASSERT_EQ(source->Pin()->ConnectedTo(&peer), S_OK);
    EXPECT_EQ(peer, sink->Pin());
    // ConnectedTo hands out a counted reference, which has to go back before the reference counts
    // are checked below.
    peer->Release();
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(sink->Pin()->ConnectionMediaType(&mt), S_OK);
    EXPECT_EQ(mt.subtype, c.connected_sub);
    // The structure is on the stack, so only the format block inside it is freed; DeleteMediaType
    // would free the structure too.
    FreeMediaType(mt);
    // One completion on each side, even when proposals were refused on the way: in the first row
    // YUY2 fails at the input before UYVY connects.
    EXPECT_EQ(source->Out()->completed, 1);
    EXPECT_EQ(sink->In()->completed, 1);
  } else {
    // Nothing is left half connected.
    EXPECT_EQ(source->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(sink->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(source->Out()->Allocator(), nullptr);
  }
  // Disconnect works on one pin only, so both ends are called. Connected pins hold references to
  // each other, and the counts below come back to 1 only once both have let go. The results are
  // not checked because the refused rows arrive here unconnected.
  source->Pin()->Disconnect();
  sink->Pin()->Disconnect();
  EXPECT_EQ(source->Refs(), 1);
  EXPECT_EQ(sink->Refs(), 1);
  source->Release();
  sink->Release();
}

const GUID kYUY2 = MEDIASUBTYPE_YUY2;
const GUID kUYVY = MEDIASUBTYPE_UYVY;
const GUID kV210 = MEDIASUBTYPE_V210;
const GUID kPCM = MEDIASUBTYPE_PCM;

// The rows fix this order: the output's proposals first, then the input's, each list from the
// front. With no output proposals and an output that takes only V210, the input's UYVY is passed
// over for its V210. A complete wanted type is tried alone: when V210 is refused, Connect fails
// with VFW_E_TYPE_NOT_ACCEPTED although both sides could have used YUY2. Running out of proposals
// gives VFW_E_NO_ACCEPTABLE_TYPES instead, also when a partial type filtered them all out.
INSTANTIATE_TEST_SUITE_P(
    Table, Negotiation,
    ::testing::Values(
        NegotiationCase{"OutputsFirstProposalThatTheInputTakes",
                        {kYUY2, kUYVY},
                        {},
                        {},
                        {kUYVY},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        S_OK,
                        kUYVY},
        NegotiationCase{"OutputsProposalsBeforeInputs",
                        {kYUY2},
                        {},
                        {kUYVY},
                        {},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        S_OK,
                        kYUY2},
        NegotiationCase{"InputsProposalsWhenTheOutputHasNone",
                        {},
                        {kV210},
                        {kUYVY, kV210},
                        {},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        S_OK,
                        kV210},
        NegotiationCase{"InputsProposalsWhenNoneOfTheOutputsSuits",
                        {kYUY2},
                        {},
                        {kV210},
                        {kV210},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        S_OK,
                        kV210},
        NegotiationCase{"PartialTypeSkipsOtherMajorTypes",
                        {kPCM, kUYVY},
                        {},
                        {},
                        {},
                        true,
                        MEDIATYPE_Video,
                        GUID_NULL,
                        S_OK,
                        kUYVY},
        NegotiationCase{"PartialTypeNothingMatches",
                        {kUYVY},
                        {},
                        {kYUY2},
                        {},
                        true,
                        MEDIATYPE_Audio,
                        GUID_NULL,
                        VFW_E_NO_ACCEPTABLE_TYPES,
                        GUID_NULL},
        NegotiationCase{
            "FullTypeTakenAsGiven", {kYUY2}, {}, {}, {}, true, MEDIATYPE_Video, kV210, S_OK, kV210},
        NegotiationCase{"FullTypeRefusedByTheInput",
                        {kYUY2},
                        {},
                        {},
                        {kYUY2},
                        true,
                        MEDIATYPE_Video,
                        kV210,
                        VFW_E_TYPE_NOT_ACCEPTED,
                        GUID_NULL},
        NegotiationCase{"FullTypeRefusedByTheOutput",
                        {kYUY2},
                        {kYUY2},
                        {},
                        {},
                        true,
                        MEDIATYPE_Video,
                        kUYVY,
                        VFW_E_TYPE_NOT_ACCEPTED,
                        GUID_NULL},
        NegotiationCase{"NoProposalEitherSideTakes",
                        {kYUY2},
                        {kYUY2},
                        {kUYVY},
                        {kUYVY},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        VFW_E_NO_ACCEPTABLE_TYPES,
                        GUID_NULL},
        NegotiationCase{"NoProposalsAtAll",
                        {},
                        {},
                        {},
                        {},
                        false,
                        GUID_NULL,
                        GUID_NULL,
                        VFW_E_NO_ACCEPTABLE_TYPES,
                        GUID_NULL}),
    [](const ::testing::TestParamInfo<NegotiationCase>& info) { return std::string(info.param.name); });

// One row of the allocator table: only the input's rule varies, and inputs_own is read only when
// the connection is expected to succeed.
struct AllocatorCase {
  const char* name;
  AllocatorRule rule;
  HRESULT expected;
  bool inputs_own;  // the agreed allocator is the one the input offered
};

class AllocatorChoice : public ::testing::TestWithParam<AllocatorCase> {};

TEST_P(AllocatorChoice, OutputTakesTheInputsOrItsOwnOrFails) {
  const AllocatorCase& c = GetParam();
  auto* source = new TestFilter(TestFilter::Source, "source");
  auto* sink = new TestFilter(TestFilter::Sink, "sink");
  // A single proposal and no accept rule on either pin, so the types always agree and a failure
  // can only come from the allocator step.
  source->Out()->proposals = VideoTypes({kUYVY});
  sink->In()->rule = c.rule;

  EXPECT_EQ(source->Pin()->Connect(sink->Pin(), nullptr), c.expected);
  // Used without a Release here, so it is looked at only before the pins disconnect.
  IMemAllocator* agreed = source->Out()->Allocator();
  if (SUCCEEDED(c.expected)) {
    ASSERT_NE(agreed, nullptr);
    EXPECT_EQ(agreed, sink->In()->NotifiedAllocator()) << "both pins hold the same allocator";
    // Compares two truth values: in the rows where the output's own allocator wins, agreed must
    // differ from what the input offered.
    EXPECT_EQ(agreed == sink->In()->offered, c.inputs_own);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(agreed->GetProperties(&props), S_OK);
    EXPECT_EQ(props.cBuffers, 3);  // sized by the output's DecideBufferSize
    EXPECT_EQ(props.cbBuffer, 4096);
  } else {
    // The allocator is settled after the type, so a refusal at this point has to undo a connection
    // that was already under way on both pins.
    EXPECT_EQ(agreed, nullptr);
    IPin* peer = nullptr;
    EXPECT_EQ(sink->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(source->Pin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  }
  source->Pin()->Disconnect();
  sink->Pin()->Disconnect();
  source->Release();
  sink->Release();
}

// The rows follow the output's fallback: the allocator the input offers, then one of its own if
// there is none or the input refuses it, and VFW_E_NO_ALLOCATOR once that is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, AllocatorChoice,
    ::testing::Values(AllocatorCase{"InputOffersAndTakesItsOwn", AllocatorRule::OfferOwn, S_OK, true},
                      AllocatorCase{"InputHasNoneOutputsOwn", AllocatorRule::NoneOfItsOwn, S_OK, false},
                      AllocatorCase{"InputRefusesItsOwnOutputsOwn", AllocatorRule::RefuseItsOwn, S_OK, false},
                      AllocatorCase{"InputRefusesEveryAllocator", AllocatorRule::RefuseAll,
                                    VFW_E_NO_ALLOCATOR, false}),
    [](const ::testing::TestParamInfo<AllocatorCase>& info) { return std::string(info.param.name); });

// The table above is registered as Table/Negotiation, so a plain TEST can use the suite name
// Negotiation without mixing two fixture classes in one suite.
TEST(Negotiation, DeliveryBufferNeedsAnAllocator) {
  auto* source = new TestFilter(TestFilter::Source, "source");
  // A non-null marker that is never dereferenced. It shows that the failing call itself cleared
  // the pointer.
  IMediaSample* sample = reinterpret_cast<IMediaSample*>(1);
  EXPECT_EQ(source->Out()->GetDeliveryBuffer(&sample, nullptr, nullptr, 0), VFW_E_NO_ALLOCATOR);
  EXPECT_EQ(sample, nullptr);
  // The pin has to notice that it has no peer before it looks at the sample, which is null.
  EXPECT_EQ(source->Out()->Deliver(nullptr), VFW_E_NOT_CONNECTED);
  source->Release();
}

TEST(Negotiation, QueryAcceptAndEnumerationFollowThePin) {
  auto* sink = new TestFilter(TestFilter::Sink, "sink");
  sink->In()->proposals = VideoTypes({kYUY2, kV210});
  sink->In()->accept = AcceptSubtypes({kV210});
  CMediaType v210 = MakeType(MEDIATYPE_Video, kV210);
  CMediaType yuy2 = MakeType(MEDIATYPE_Video, kYUY2);
  EXPECT_EQ(sink->Pin()->QueryAccept(&v210), S_OK);
  // S_FALSE is a success code, so a caller that tests with SUCCEEDED would take this refusal for a
  // yes.
  EXPECT_EQ(sink->Pin()->QueryAccept(&yuy2), S_FALSE);

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(sink->Pin()->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* got[3] = {};
  ULONG fetched = 0;
  // Asking for three when there are two gives S_FALSE with the count in fetched. YUY2 is listed
  // although QueryAccept refuses it: the enumeration shows the proposals and does not apply the
  // accept rule.
  EXPECT_EQ(types->Next(3, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(got[0]->subtype, kYUY2);
  EXPECT_EQ(got[1]->subtype, kV210);
  // Next allocates each structure as well as its format block, and the caller frees both.
  DeleteMediaType(got[0]);
  DeleteMediaType(got[1]);
  types->Release();
  EXPECT_EQ(sink->Refs(), 1) << "the enumerator gave back its reference";
  sink->Release();
}

}  // namespace
