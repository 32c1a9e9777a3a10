// The filters' shared card attachment on a bench of in-memory cards, the
// instance numbers, the card inventory and the small shared utilities.
#include <VirtualCard.h>
#include <gtest/gtest.h>
#include <tarn/debug_sink.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FilterMix.h"
#include "TFFilterInterfaces.h"

namespace {

// Builds filter mixes directly, without a graph, and checks what they claim, hold and write to the
// card. In the attachment and inventory tests a bench is filled with virtual cards and installed,
// and the installation is kept in a local while a filter gets its device object from a factory.
// Those tests then read the bench's record of calls, clearing it first where only the step under
// test should count. The instance tests need no card: they pass a null factory and compare numbers
// among filters that share a name.
int g_factoryCalls = 0;
// The filter takes its factory as a plain function pointer, which can carry no state, so the count
// has to be a global.
CLoomset4* CountingFactory() {
  ++g_factoryCalls;
  return LoomsetFactory4();
}

// A name no other test process uses, as instance events are machine-wide.
std::string UniqueName(const char* base) {
  return std::string(base) + " P" + std::to_string(GetCurrentProcessId()) + " ";
}

TEST(FilterMixInstances, NumbersAreClaimedReusedAndRunOutAtNine) {
  const std::string name = UniqueName("Tarnfell Render Audio C1ChA");
  std::vector<std::unique_ptr<TFFilterMix>> filters;
  for (int i = 0; i < 3; ++i) filters.push_back(std::make_unique<TFFilterMix>(name.c_str(), nullptr));
  EXPECT_EQ(filters[0]->instanceNumber, 1);
  EXPECT_EQ(filters[1]->instanceNumber, 2);
  EXPECT_EQ(filters[2]->instanceNumber, 3);
  // Numbers 1 and 3 stay held, so the next filter shows that the gap is filled before 4 is handed
  // out.
  filters[1].reset();
  auto fourth = std::make_unique<TFFilterMix>(name.c_str(), nullptr);
  EXPECT_EQ(fourth->instanceNumber, 2) << "the freed number comes back";

  // Moving the filter into the empty slot keeps number 2 held. The loop then adds six more, which
  // take 4 to 9, so index 8 holds number 9.
  filters[1] = std::move(fourth);
  for (int i = 3; i < 9; ++i) filters.push_back(std::make_unique<TFFilterMix>(name.c_str(), nullptr));
  EXPECT_EQ(filters[8]->instanceNumber, 9);
  // Running out is not a construction failure: the filter exists, but with number 0 and no event.
  TFFilterMix tenth(name.c_str(), nullptr);
  EXPECT_EQ(tenth.instanceNumber, 0);
  EXPECT_EQ(tenth.instanceEvent, nullptr);

  // Another name has numbers of its own.
  TFFilterMix other(UniqueName("Tarnfell Capture Audio C1ChA").c_str(), nullptr);
  EXPECT_EQ(other.instanceNumber, 1);
  EXPECT_EQ(other.device, nullptr) << "no factory, no device object";
  EXPECT_EQ(other.cardNumber, 0);
  EXPECT_EQ(other.identityWord, 0u);
}

std::string ProgramFolder() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator, so the length it returns bounds the string. A failure returns
  // -1 and ends as an empty folder.
  std::string text(path, n > 0 ? size_t(n) : 0);
  return text.substr(0, text.rfind('/'));
}

// Instance numbers are unique across processes: a filter of the same name in
// another process holds its number until that filter goes.
TEST(FilterMixInstances, NumbersAreUniqueAcrossProcesses) {
  const std::string name = UniqueName("Tarnfell Capture Video C1ChA");
  const std::string release = name + "release";
  TFFilterMix first(name.c_str(), nullptr);
  ASSERT_EQ(first.instanceNumber, 1);

  // The quotes keep each name, which contains spaces, a single argument for the shell.
  const std::string command = ProgramFolder() + "/tarnfell_instance_probe '" + name + "' '" + release + "'";
  FILE* probe = popen(command.c_str(), "r");
  ASSERT_NE(probe, nullptr);
  char line[64] = {};
  // The read blocks until the probe reports its number, so the third filter below cannot be built
  // before the probe has claimed one.
  ASSERT_NE(std::fgets(line, sizeof line, probe), nullptr);
  EXPECT_STREQ(line, "instance 2\n") << "the other process takes the next number";
  {
    TFFilterMix third(name.c_str(), nullptr);
    EXPECT_EQ(third.instanceNumber, 3) << "number 2 is held by the other process";
  }
  // Manual reset keeps the event signalled even if nobody waits on it yet. It is set before
  // pclose, which blocks until the probe exits, and its handle is closed only after that.
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, release.c_str());
  SetEvent(event);
  EXPECT_EQ(pclose(probe), 0);
  CloseHandle(event);
  TFFilterMix again(name.c_str(), nullptr);
  EXPECT_EQ(again.instanceNumber, 2) << "given back when the other process's filter went";
}

// The count starts at 1 for the test's own hold, so 2 means the filter holds exactly one
// reference. Release deletes nothing, because the sinks live on the stack.
class CountedSink : public TFDispatchNotImpl<ITFDropFrameEvent> {
 public:
  int refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(++refs); }
  ULONG STDMETHODCALLTYPE Release() override { return ULONG(--refs); }
  HRESULT STDMETHODCALLTYPE OnFrameDropped() override { return S_OK; }
};

TEST(FilterMixDropSink, OneReferenceHeldAndReleasedWithTheFilter) {
  CountedSink first, second;
  {
    TFFilterMix filter(UniqueName("Tarnfell Capture Video C1ChB").c_str(), nullptr);
    filter.setDropSink(&first);
    filter.setDropSink(&first);
    EXPECT_EQ(first.refs, 2) << "the same sink twice: one reference";
    filter.setDropSink(&second);
    EXPECT_EQ(first.refs, 1);
    EXPECT_EQ(second.refs, 2);
    filter.setDropSink(nullptr);
    EXPECT_EQ(second.refs, 1);
    EXPECT_EQ(filter.dropSink, nullptr);
    // The sink is left set on purpose, so that the filter's destruction has a reference to give
    // back. The count of the second sink runs 1, 2, 1, 2, 1.
    filter.setDropSink(&second);
  }
  EXPECT_EQ(second.refs, 1) << "released when the filter goes";
}

class FilterMixAttach : public ::testing::Test {
 protected:
  void SetUp() override { g_factoryCalls = 0; }
  // As a fixture member the bench outlives the locals of a test body, so the installation and the
  // filter are gone before the cards are.
  tarn::VirtualCardBench bench;
};

// Card type x channel kind: input filters refuse cards without inputs, output
// filters cards without outputs; the device object is left detached.
TEST_F(FilterMixAttach, CardTypeRulesDecideByChannelKind) {
  struct Case {
    unsigned cardType;
    int kind;
    bool attached;
  } cases[] = {
      {2, kInputChannelA, false},   {19, kInputChannelB, false}, {21, kInputChannelA, false},
      {2, kOutputChannelA, true},   {21, kOutputChannelB, true}, {18, kOutputChannelA, false},
      {18, kOutputChannelB, false}, {18, kInputChannelA, true},  {25, kInputChannelB, true},
      {9, kOutputChannelA, true},   {7, kInputChannelA, true},
  };
  for (const Case& c : cases) {
    // A bench for each case starts with an empty call record, so the detach count below belongs to
    // this one attach.
    tarn::VirtualCardBench cards;
    cards.AddCard(c.cardType);
    auto installed = cards.Install();
    SCOPED_TRACE("card type " + std::to_string(c.cardType) + " kind " + std::to_string(c.kind));
    TFFilterMix filter(UniqueName("Tarnfell Rules").c_str(), &LoomsetFactory4);
    ASSERT_NE(filter.device, nullptr);
    // The kind must be set before attach, which decides by it: card type 18 is refused for an
    // output channel and accepted for an input channel.
    filter.channelKind = c.kind;
    EXPECT_EQ(filter.attach(1), c.attached);
    // The count and the type are filled in even when the card is refused.
    EXPECT_EQ(filter.cardCount, 1);
    EXPECT_EQ(filter.cardType, int(c.cardType));
    // The filter is still alive here, so nothing its destructor does is in this count.
    auto detaches = cards.Calls("device_detach");
    // The scratch object detaches once; a refused card detaches the own object too.
    EXPECT_EQ(detaches.size(), c.attached ? 1u : 2u);
  }
}

TEST_F(FilterMixAttach, AttachIdentifiesTheClientAndSelectsTheBChannelsOnTheScratchObject) {
  bench.AddCard(9);
  bench.AddCard(25);
  auto installed = bench.Install();
  TFFilterMix filter(UniqueName("Tarnfell Capture Audio C2ChA").c_str(), &CountingFactory);
  filter.channelKind = kInputChannelA;
  // Dropping the calls made during construction makes the first write below the first one of
  // attach.
  bench.ClearCalls();
  ASSERT_TRUE(filter.attach(2));
  EXPECT_EQ(filter.cardNumber, 2);
  EXPECT_EQ(filter.cardCount, 2);
  EXPECT_EQ(filter.cardType, 25);
  EXPECT_EQ(g_factoryCalls, 2) << "the own object and one scratch object";

  auto writes = bench.Calls("SetCardProperty");
  ASSERT_EQ(writes.size(), 3u);
  // The identification is written first and through the filter's own object. Both channel
  // selections must come from one other object.
  const unsigned own = writes[0].device;
  EXPECT_EQ(writes[0].args, (std::vector<int64_t>{CLIENT_IDENTIFY_PROPERTY, CLIENT_IDENTIFY_VALUE}));
  EXPECT_NE(writes[1].device, own);
  EXPECT_EQ(writes[1].args, (std::vector<int64_t>{VIDEO_INPUT_CHANNEL, 3}));
  EXPECT_EQ(writes[2].device, writes[1].device);
  EXPECT_EQ(writes[2].args, (std::vector<int64_t>{VIDEO_OUTPUT_CHANNEL, 1}));

  filter.detach();
  EXPECT_EQ(filter.cardNumber, 0);
}

TEST_F(FilterMixAttach, RefusesMissingCardsWithoutAScratchObject) {
  bench.AddCard(25);
  auto installed = bench.Install();
  TFFilterMix filter(UniqueName("Tarnfell Capture Audio C2ChA").c_str(), &CountingFactory);
  ASSERT_EQ(g_factoryCalls, 1);
  EXPECT_FALSE(filter.attach(2));
  EXPECT_EQ(g_factoryCalls, 1) << "no scratch object for a card that is not there";
  EXPECT_TRUE(bench.Calls("device_attach").empty());

  // This time the card exists, so attach gets as far as making the scratch object, and the factory
  // count rises to 2 before the failure.
  bench.Card(1).InjectFault(tarn::VirtualCardFault::Attach);
  EXPECT_FALSE(filter.attach(1)) << "the device library refused the card";
  EXPECT_EQ(g_factoryCalls, 2);

  tarn::VirtualCardBench empty;
  auto none = empty.Install();
  TFFilterMix lonely(UniqueName("Tarnfell Lonely").c_str(), &LoomsetFactory4);
  EXPECT_FALSE(lonely.attach(1));
  EXPECT_EQ(lonely.cardCount, 0);
}

TEST_F(FilterMixAttach, FormatWritesAndMemoryFormatCheck) {
  bench.AddCard(25);
  auto installed = bench.Install();
  TFFilterMix filter(UniqueName("Tarnfell Render Video C1ChA").c_str(), &LoomsetFactory4);
  ASSERT_TRUE(filter.attach(1));
  bench.ClearCalls();
  EXPECT_EQ(filter.setOutputFormat(VID_FMT_1080I_5000, 2), 0);
  auto writes = bench.Calls("SetCardProperty");
  ASSERT_GE(writes.size(), 2u);
  // Only the last two writes are fixed: memory format, then update format. The first call may
  // write the mode before them.
  EXPECT_EQ(writes[writes.size() - 2].args, (std::vector<int64_t>{VIDEO_MEMORY_FORMAT, 2}));
  EXPECT_EQ(writes.back().args, (std::vector<int64_t>{VIDEO_UPDATE_FORMAT, UPD_FMT_FRAME}));
  bench.ClearCalls();
  EXPECT_EQ(filter.setOutputFormat(VID_FMT_1080I_5000, 2), 0);
  EXPECT_EQ(bench.Calls("SetCardProperty").size(), 2u) << "the same mode is not written again";

  bench.Card(1).InjectFault(tarn::VirtualCardFault::Property, 2);
  // The setters answer 0 for success and 1 for failure, so a refused property write has to come
  // back as 1.
  EXPECT_EQ(filter.setInputMemoryFormat(0, 2), 1);

  // A format the card itself lists is used, so the check does not depend on a fixed number being
  // supported.
  const int first = filter.device->enum_memory_format(1, 1);
  EXPECT_TRUE(filter.supportsMemoryFormat(first));
  EXPECT_FALSE(filter.supportsMemoryFormat(9999));

  // Without a factory there is no device object, and each call must answer failure rather than use
  // the null pointer.
  TFFilterMix without(UniqueName("Tarnfell None").c_str(), nullptr);
  EXPECT_EQ(without.setOutputFormat(0, 0), 1);
  EXPECT_EQ(without.setInputMemoryFormat(0, 0), 1);
  EXPECT_FALSE(without.supportsMemoryFormat(0));
}

TEST(FilterMixInventory, CardCodesInCardOrder) {
  tarn::VirtualCardBench bench;
  bench.AddCard(9);
  tarn::VirtualCardConfig hd;
  hd.card_type = 7;
  hd.hd_subtype = 3;
  bench.AddCard(hd);
  uint32_t words[10] = {};
  {
    auto installed = bench.Install();
    EXPECT_TRUE(TFFilterMix::cardInventory(words, &LoomsetFactory4));
  }
  // A word holds the card type in its low 16 bits and the subtype above them: 3 * 65536 + 7 =
  // 196615. Slots without a card hold 33.
  const uint32_t expected[10] = {9, 196615, 33, 33, 33, 33, 33, 33, 33, 33};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(words[i], expected[i]) << i;

  tarn::VirtualCardBench empty;
  auto installed = empty.Install();
  // The words still hold the previous result, so the loop below shows that a failed inventory
  // overwrites all ten.
  EXPECT_FALSE(TFFilterMix::cardInventory(words, &LoomsetFactory4));
  for (uint32_t w : words) EXPECT_EQ(w, 33u);
  EXPECT_FALSE(TFFilterMix::cardInventory(words, nullptr));
}

TEST(FilterUtilities, FrameToReferenceTime) {
  // Times are in 100 ns units. At 30000/1001, 30 frames last 30 * 1001 / 30000 = 1.001 s, or
  // 10010000. With a 0/0 ratio the fps value decides: one frame at 25 is 400000. With neither rate
  // usable the answer is 0.
  struct Case {
    LONGLONG num, den;
    double fps;
    LONGLONG index, expected;
  } cases[] = {
      {0, 0, 25.0, 1, 400000},    {30000, 1001, 0.0, 30, 10010000}, {0, 1, 0.0, 30, 0},
      {25, 1, 0.0, 50, 20000000}, {0, 0, 50.0, 3, 600000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(frameToReferenceTime(c.num, c.den, c.fps, c.index), c.expected)
        << c.num << "/" << c.den << " " << c.fps;
}

TEST(FilterUtilities, DebugPrintFromLevel16CutAt1024) {
  tarn::debug::Capture capture;
  // A message below the level still answers true; only the empty capture shows that it was held
  // back.
  EXPECT_TRUE(debugPrint(15, "quiet %d", 1));
  EXPECT_TRUE(capture.Writes().empty());
  EXPECT_TRUE(debugPrint(16, "late sample 0x%08X by %I64d", 0x22101100u, 123456789LL));
  ASSERT_EQ(capture.Writes().size(), 1u);
  EXPECT_EQ(capture.Writes()[0], "late sample 0x22101100 by 123456789");
  capture.Clear();
  std::string longText(3000, 'x');
  debugPrint(20, "%s", longText.c_str());
  // The 3000 characters must arrive as one shortened write, not as several pieces.
  ASSERT_EQ(capture.Writes().size(), 1u);
  EXPECT_EQ(capture.Writes()[0].size(), 1023u) << "a 1024-character buffer with its terminator";
}

TEST(FilterUtilities, VideoModeNamesAndZeroRect) {
  EXPECT_STREQ(VideoModeNameTable[0].name, "720x576 PAL");
  // A position in the table is not the mode number: entry 2 has mode 17 and entry 8 has mode 2.
  // Reordering the entries would break lookups by position.
  EXPECT_EQ(VideoModeNameTable[2].mode, 17);
  EXPECT_EQ(VideoModeNameTable[8].mode, 2);
  EXPECT_STREQ(VideoModeNameTable[19].name, "1920x1080 30p");
  EXPECT_EQ(VideoModeNameTable[19].mode, 13);
  // Only the last element differs from zero, so a check that stops early would fail.
  const int32_t zero[4] = {0, 0, 0, 0}, some[4] = {0, 0, 0, 1};
  EXPECT_TRUE(isZeroRect(zero));
  EXPECT_FALSE(isZeroRect(some));
}

}  // namespace
