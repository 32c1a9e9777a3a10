// The settings record as the engine reads it, the format tables, the card
// lock and the title the card status composes.
#include "Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FormatTables.h"
#include "Status.h"
#include "engine_test_support.h"

using namespace engine_test;

namespace {

// Bit 0 of Tracks adds no channel, while each bit n from 1 to 8 switches on two neighbouring
// channels, 2(n - 1) and the one after it. 0x21 has bits 0 and 5 set, so channels 8 and 9 are on
// and the mask is 0x300; 0x101 reaches the last pair, 0xC000.
TEST(Settings, DefaultsAndChannelMask) {
  Settings s;
  EXPECT_EQ(s.FileFormat, 0);
  EXPECT_EQ(s.Tracks, 3);
  EXPECT_EQ(s.ChannelMask, 3);
  EXPECT_EQ(s.CreateFoldersMode, 2);
  EXPECT_TRUE(s.PreCreate);
  EXPECT_TRUE(s.AudioUseExt);
  EXPECT_TRUE(s.AudoUseBWF);
  EXPECT_EQ(s.TimeCodeSource, 3);
  EXPECT_EQ(s.CaptureTimecodeSource, 1);
  EXPECT_EQ(s.DeviceId, 1);
  EXPECT_EQ(s.Preroll, 5);
  EXPECT_EQ(s.NamePattern, "file");
  EXPECT_EQ(s.PreviewLUT.LUTFileName, "C:\\");
  EXPECT_EQ(s.PreviewLUT.shared, CineonLutParams({95, 685, 0.6, 1.7, 0}));
  const struct {
    INT32 tracks, mask;
  } masks[] = {{0x1FF, 0xFFFF}, {0x21, 0x300}, {1, 0}, {0x101, 0xC000}, {0x2, 0x3}, {0x22, 0x303}};
  for (const auto& m : masks) {
    s.Tracks = m.tracks;
    s.updateChannelMask();
    EXPECT_EQ(s.ChannelMask, m.mask) << std::hex << m.tracks;
  }
  s.NextClipNumber = 9;
  // A copy keeps the mask but starts its clip counter afresh, so the 9 set above reads 0 in it.
  Settings copy(s);
  EXPECT_EQ(copy.ChannelMask, s.ChannelMask);
  EXPECT_EQ(copy.NextClipNumber, 0);
}

// Trailing digits become the next clip number and the rest the pattern, after an .arv ending in
// either case is dropped. The pattern keeps at least one character, so "123" splits into "1" and
// 23, and text with nothing left falls back to "file". Other endings stay, as "a.b" shows.
TEST(Settings, NamePattern) {
  const struct {
    const char* text;
    const char* pattern;
    int number;
  } cases[] = {{"clip007", "clip", 7}, {"take12.ARV", "take", 12}, {"shot", "shot", 0}, {"", "file", 0},
               {".arv", "file", 0},    {"123", "1", 23},           {"a.b", "a.b", 0}};
  for (const auto& c : cases) {
    Settings s;
    s.setNamePattern(c.text);
    EXPECT_EQ(s.NamePattern, c.pattern) << c.text;
    EXPECT_EQ(s.NextClipNumber, c.number) << c.text;
  }
}

TEST(FormatTables, RowsByCapability) {
  const std::set<int> all = {0, 1, 3, 5, 6, 7, 8, 9};
  const struct {
    DWORD caps;
    size_t modes;
  } cases[] = {{0, 15}, {CAP_1556_MODES, 15}, {CAP_2K_MODES, 19}, {CAP_2K_MODES | CAP_1556_MODES, 21}};
  // The 1556 bit counts only beside the 2K one: alone it leaves the 15 rows, 2K adds four, and
  // both together add six.
  for (const auto& c : cases) {
    buildFormatTables(all, c.caps);
    buildFormatTables(all, c.caps);  // rebuilding does not duplicate
    EXPECT_EQ(videoModeTable().size(), c.modes) << c.caps;
  }
  const std::vector<int> order = {0, 1, 16, 2, 3, 4, 6, 5, 7, 8, 11, 9, 12, 10, 13};
  // The last case above left 21 rows, so the table is built again without capabilities before its
  // order is compared. Rows do not follow the mode numbers: 16 comes third.
  buildFormatTables(all, 0);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(videoModeTable()[i].mode, order[i]);
  EXPECT_EQ(videoModeTable()[0].description, "\"PAL\"   (720 x 576 25 fps Interlaced)");

  // Start values that match no expected result, so a call that writes nothing fails the first
  // checks.
  double scale = -1, fps = -1;
  getVideoModeRate(9, scale, fps);
  EXPECT_EQ(scale, 1001.0);
  EXPECT_EQ(fps, 30.0);
  getVideoModeRate(8, scale, fps);
  EXPECT_EQ(scale, 1000.0);
  EXPECT_EQ(fps, 25.0);
  getVideoModeRate(40, scale, fps);  // untouched
  EXPECT_EQ(scale, 1000.0);

  // Capture formats: MPEG-2 and H.264 only with their adapters; "QuickTime
  // None" only when the card offers format 0.
  EXPECT_EQ(findCaptureFormat(9), nullptr);
  buildFormatTables(all, CAP_MPEG2_ADAPTER | CAP_H264_ADAPTER | CAP_SCALED_RGB);
  ASSERT_NE(findCaptureFormat(11), nullptr);
  EXPECT_EQ(findCaptureFormat(11)->description, "H264");
  EXPECT_EQ(findCaptureFormat(4)->flags, CF_FLAG_RGB_SCALING | CF_FLAG_TRANSFER);
  EXPECT_EQ(findCaptureFormat(2)->description, "QuickTime V210");
  EXPECT_EQ(findCaptureFormat(10), nullptr);
  // Format 0 is left out of the offered set here, which drops its row and puts LS10 first.
  buildFormatTables({1, 8, 9}, 0);
  for (const CaptureFormatInfo& row : captureFormatTable()) EXPECT_NE(row.description, "QuickTime None");
  EXPECT_EQ(captureFormatTable().front().description, "QuickTime LS10");
}

TEST(CardLock, SerialisesThreads) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        lockCard();
        // fetch_add returns the count before the add, so anything but 0 means another thread is
        // between lock and unlock.
        if (inside.fetch_add(1) != 0) overlap = true;
        // The count must drop before the unlock; after it, the next holder could still see 1 and
        // report a false overlap.
        inside.fetch_sub(1);
        unlockCard();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
}

TEST(AppServices, ScriptedPromptAndNothingInstalled) {
  EXPECT_EQ(uiPromptInsertTape("R1"), IDCANCEL);  // nobody to ask
  uiSetMainWindowTitle("ignored");
  ScopedServices ui;
  ui.services.answers = {IDOK, IDCANCEL};
  EXPECT_EQ(uiPromptInsertTape("R1"), IDOK);
  EXPECT_EQ(uiPromptInsertTape("R2"), IDCANCEL);
  EXPECT_EQ(uiPromptInsertTape("R3"), IDCANCEL);  // the script ran out
  // The third prompt is recorded too, although no scripted answer was left for it.
  EXPECT_EQ(ui.services.prompts, (std::vector<std::string>{"R1", "R2", "R3"}));
  EXPECT_EQ(cardTypeDisplayName(9), "Card 9");
}

TEST(Status, TitleCarriesTheProject) {
  ScopedServices ui;
  Project* p = Status::instance().newProject();
  p->folder = "D:\\proj\\";
  p->name = "show";
  Status::instance().setTitle("Create files... 5%");
  p->modified = true;
  // An empty text still leaves the separating blank, so the second title ends in "* ".
  Status::instance().setTitle("");
  EXPECT_EQ(ui.services.takeTitles(),
            (std::vector<std::string>{"Arvenna 3.8.3 D:\\proj\\show Create files... 5%",
                                      "Arvenna 3.8.3 D:\\proj\\show* "}));
  // The Status instance is shared and outlives this test, so a fresh project takes the place of
  // the modified one.
  Status::instance().newProject();
}

}  // namespace
