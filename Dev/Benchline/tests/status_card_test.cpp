// The card status on in-memory cards: attaching, the settings the card
// accepts or refuses, the key-output switches for dual link, the memory
// formats offered, and the setters with and without a card.
#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <list>

#include "ErrorLog.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"

namespace {

// A Status beside one in-memory card, with settings that card accepts. The constructor installs
// the bench's device factory, then asks the card for a video mode through a short-lived device of
// its own; tests call status.init themselves, so they can spoil a setting first.
struct StatusBench {
  explicit StatusBench(const tarn::VirtualCardConfig& config = {}) : card(bench.AddCard(config)) {
    installed = bench.Install();
    bench.SetAutoStep(true);  // the sync waits move the clock
    // The log is shared by the whole process; clearing it makes errors() return only what this
    // test causes.
    ErrorLog::instance().clear();
    // This device is gone before Status attaches, but its attach stays in the bench's call log.
    // Tests that count attaches from the start must allow for one extra.
    CLoomset4* d = bench.NewDevice();
    d->device_attach(1, 0);
    settings.VideoMode = d->enum_video_mode(1, 1);
    settings.MemoryFormat = MEM_FMT_V210;
    settings.DeviceId = 1;
    settings.SingleLink = true;
    d->device_detach();
    LoomsetDestroy(d);
  }
  // The body runs before any member is destroyed, so the status closes while the factory and the
  // card are still there.
  ~StatusBench() { status.close(); }

  std::vector<std::string> errors() {
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    return {lines.begin(), lines.end()};
  }
  // The key-output calls in order, each with its first argument.
  std::vector<std::string> keyCalls() {
    static const char* kKeyOps[] = {"set_key_output_switch_a", "set_key_output_switch_b",
                                    "set_output_key_on",       "set_output_key_v4444",
                                    "set_key_output_mode",     "apply_key_output_mode"};
    std::vector<std::string> out;
    for (const tarn::VirtualCardCall& c : bench.Calls()) {
      if (std::find(std::begin(kKeyOps), std::end(kKeyOps), c.op) == std::end(kKeyOps)) continue;
      // The switches and the mode as sent; the others by name.
      const bool withValue = c.op.rfind("set_key_output_", 0) == 0 && !c.args.empty();
      // rfind with position 0 is a prefix test, so switch a called with 1 reads
      // "set_key_output_switch_a(1)", while "apply_key_output_mode" carries no value. Call order
      // is kept, since the tests compare whole sequences.
      out.push_back(c.op + (withValue ? "(" + std::to_string(c.args[0]) + ")" : ""));
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse: the card needs the bench, and the
  // status goes before the factory and the card it works with.
  tarn::VirtualCardBench bench;
  tarn::VirtualCard card;
  std::unique_ptr<tarn::testing::ScopedDeviceFactory> installed;
  Settings settings;
  Status status;
};

TEST(StatusCard, InitAttachesAppliesAndRunsOnce) {
  engine_test::ScopedServices ui;
  StatusBench b;
  b.status.init(b.settings);
  EXPECT_EQ(
      b.status.flags & (STATUS_INITIALISED | STATUS_CARD_ATTACHED | STATUS_NEWEST_FAMILY | STATUS_CARD_AUDIO),
      DWORD(STATUS_INITIALISED | STATUS_CARD_ATTACHED | STATUS_NEWEST_FAMILY | STATUS_CARD_AUDIO));
  EXPECT_EQ(b.status.selectedCard(), 1);
  EXPECT_EQ(b.status.videoMode, b.settings.VideoMode);
  EXPECT_EQ(b.status.memoryFormat, MEM_FMT_V210);
  EXPECT_EQ(b.status.getCardVideoMode(), int(b.card.Property(24, 2)));
  // Both device objects identified themselves after attaching.
  EXPECT_EQ(b.bench.Calls("device_attach").size(), 2u + 1u);
  // Comparing the total number of calls shows that a second init sends nothing at all to the card.
  const size_t calls = b.bench.Calls().size();
  b.status.init(b.settings);
  EXPECT_EQ(b.bench.Calls().size(), calls);
  EXPECT_TRUE(b.errors().empty());
}

TEST(StatusCard, RefusedSettingsDetachWithTheirText) {
  StatusBench b;
  b.settings.VideoMode = 31;  // not in the card's list
  b.status.init(b.settings);
  EXPECT_EQ(b.status.flags & STATUS_CARD_ATTACHED, 0u);
  EXPECT_EQ(b.status.getCardVideoMode(), int(VID_INVALID));
  // The refusal and the detach share a single log entry; the assertion also guards the index on
  // the next line.
  ASSERT_EQ(b.errors().size(), 1u);
  EXPECT_EQ(b.errors()[0], "Tarnfell card error\n\n\nTarnfell card detached.\n");
  // Detached for the application: the setters store and succeed.
  EXPECT_TRUE(b.status.setMemoryFormat(MEM_FMT_BGR, false));
  EXPECT_EQ(b.status.memoryFormat, MEM_FMT_BGR);
}

TEST(StatusCard, NoCardLeavesTheSettersStoring) {
  // StatusBench adds a card in its constructor, so this test sets up an empty bench by hand.
  tarn::VirtualCardBench bench;
  auto installed = bench.Install();
  Settings settings;
  Status status;
  status.init(settings);
  EXPECT_EQ(status.flags, DWORD(STATUS_INITIALISED));
  EXPECT_EQ(status.getCardVideoMode(), int(VID_INVALID));
  EXPECT_TRUE(status.setFlip(true));
  EXPECT_TRUE(status.flip());
  EXPECT_TRUE(status.setScaling(true));
  // 0x1FE covers track bits 1 to 8, the audio pairs. Settings start with Tracks at 3, so the first
  // pair's bit has been cleared in the caller's own record.
  EXPECT_EQ(settings.Tracks & 0x1FE, 0);  // no audio pairs without a card's audio
  status.close();
}

TEST(StatusCard, DualLinkSwitchesTheKeyOutputInOrderAndBack) {
  StatusBench b;
  b.status.init(b.settings);
  EXPECT_TRUE(b.keyCalls().empty());
  b.settings.SingleLink = false;
  // Drops the calls made by init, so the sequence below holds only those of the link change.
  b.bench.ClearCalls();
  ASSERT_TRUE(b.status.applySettings(b.settings));
  const std::vector<std::string> on = {
      "set_key_output_switch_a(1)", "set_key_output_switch_b(1)",   "set_output_key_on",
      "set_output_key_v4444",       "set_key_output_mode(4194304)", "apply_key_output_mode"};
  EXPECT_EQ(b.keyCalls(), on);
  EXPECT_FALSE(b.status.singleLink());
  // Applying the same link again sends nothing.
  b.bench.ClearCalls();
  ASSERT_TRUE(b.status.applySettings(b.settings));
  EXPECT_TRUE(b.keyCalls().empty());
  b.settings.SingleLink = true;
  // The log was just shown to hold no key calls, so it needs no clearing before the switch back.
  ASSERT_TRUE(b.status.applySettings(b.settings));
  // The way back undoes the steps in reverse, from the mode to switch a, except that the mode is
  // still set before it is applied.
  const std::vector<std::string> off = {"set_key_output_mode(0)",     "apply_key_output_mode",
                                        "set_output_key_v4444",       "set_output_key_on",
                                        "set_key_output_switch_b(0)", "set_key_output_switch_a(0)"};
  EXPECT_EQ(b.keyCalls(), off);
  EXPECT_TRUE(b.status.singleLink());
}

TEST(StatusCard, DualLinkOffersNoLs10V210Or2vuy) {
  StatusBench b;
  std::set<int> all, dual;
  unsigned caps = 0;
  b.status.init(b.settings);
  b.status.probeCapabilities(1, true, all, caps);
  b.status.probeCapabilities(1, false, dual, caps);
  // Erasing a missing value from a set does nothing, so V210 and 2vuy are first shown to be on
  // offer with a single link. Otherwise the comparison could pass without dual link removing them.
  EXPECT_TRUE(all.count(MEM_FMT_V210) && all.count(MEM_FMT_2VUY));
  std::set<int> expected = all;
  for (int f : {MEM_FMT_LS10, MEM_FMT_V210, MEM_FMT_2VUY}) expected.erase(f);
  EXPECT_EQ(dual, expected);
  EXPECT_TRUE(dual.count(MEM_FMT_LS8));
  EXPECT_NE(caps & CAP_2K_MODES, 0u);  // a card of the family
}

TEST(StatusCard, ScalingIsSentOnlyForRgbFormats) {
  StatusBench b;
  b.status.init(b.settings);
  // The field is written directly rather than through setMemoryFormat, so only the format that
  // setScaling looks at changes.
  b.status.memoryFormat = MEM_FMT_LS10;
  b.bench.ClearCalls();
  EXPECT_TRUE(b.status.setScaling(true));
  EXPECT_TRUE(b.bench.Calls("SetCardProperty").empty());
  // The value is stored even though the card was sent nothing.
  EXPECT_TRUE(b.status.scaling());
  b.status.memoryFormat = MEM_FMT_BGR;
  EXPECT_TRUE(b.status.setScaling(false));
  ASSERT_EQ(b.bench.Calls("SetCardProperty").size(), 1u);
  EXPECT_EQ(b.bench.Calls("SetCardProperty")[0].args[0], 13);
}

TEST(StatusCard, HdCardLoadsTheThreeLookupTables) {
  tarn::VirtualCardConfig config;
  config.card_type = 7;
  config.hd_subtype = 2;
  StatusBench b(config);
  // The tables are filled before init, which is what loads them. Entry i of table t holds i + t,
  // so the three differ from each other.
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < kLutEntries; ++i) b.settings.PreviewLUT.table16[t][i] = WORD(i + t);
  b.status.init(b.settings);
  EXPECT_NE(b.status.flags & STATUS_HARDWARE_LUT, 0u);
  const auto tables = b.card.LoadedLookupTables();
  ASSERT_EQ(tables.size(), 3u);
  // The tables arrive in descending order of their ids, 5, 4, 3; only the ids and their order are
  // compared here, not the entries.
  EXPECT_EQ(tables[0].table_id, 5u);
  EXPECT_EQ(tables[1].table_id, 4u);
  EXPECT_EQ(tables[2].table_id, 3u);
}

}  // namespace
