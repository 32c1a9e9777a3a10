// The settings dialog for the host's file prefs record.
#include <gtest/gtest.h>
#include <prhost/drivers.h>
#include <tarn/ui_test.h>

#include <cstring>

#include "PlaybackPrefs.h"

namespace {

// The numbers start at values that tell an unread dialog apart: a combo box without a selection
// answers -1, so matrix starts at -2.
struct Shown {
  int matrix = -2;
  bool psf = false, progressive = false;
  int quality = -1;  // the checked quality button, -1 none
  bool enable = false, disable = false;
};

Shown read(HWND dialog) {
  Shown s;
  s.matrix = int(SendDlgItemMessageA(dialog, 1004, CB_GETCURSEL, 0, 0));
  s.psf = IsDlgButtonChecked(dialog, 1005) == BST_CHECKED;
  s.progressive = IsDlgButtonChecked(dialog, 1006) == BST_CHECKED;
  // The three quality buttons have consecutive ids from 1008, so the offset is the quality stored
  // in the record: 1008 is 0 and 1010 is 2.
  for (int q = 0; q < 3; ++q)
    if (IsDlgButtonChecked(dialog, 1008 + q) == BST_CHECKED) s.quality = q;
  s.enable = IsDlgButtonChecked(dialog, 1013) == BST_CHECKED;
  s.disable = IsDlgButtonChecked(dialog, 1014) == BST_CHECKED;
  return s;
}

// Reads the i-th 32-bit word of the record, so that reserved words can be checked as well. Copying
// the bytes avoids assuming that the block is aligned or of a given type.
uint32_t words(const void* block, int i) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t*>(block) + 4 * i, 4);
  return w;
}

TEST(TFPlaybackSettings, NewRecordShowsTheDefaultsAndOkWritesTheChoice) {
  prhost::Host host;
  std::string error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  prhost::PlaybackDriver play(host, *plugin);
  ASSERT_EQ(play.Startup(), 0);

  Shown shown;
  std::string caption;
  std::function<int(HWND)> act;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    // A box without a window is a plain message and has no controls to read.
    if (box.window == nullptr) return IDCANCEL;
    caption = box.caption;
    shown = read(box.window);
    return act(box.window);
  });

  // No record yet: one is made with the defaults; Cancel leaves them.
  act = [](HWND dialog) {
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(dialog),
                                           std::string(PPRO_SCREENSHOTS) + "/settings_dialog.png"));
    return IDCANCEL;
  };
  // Cancel answers 0 and not playmod_PrefsChanged, yet the record has been made and holds the
  // defaults.
  EXPECT_EQ(play.GetFilePrefs(), 0);
  ASSERT_NE(play.filePrefs(), nullptr);
  EXPECT_EQ(host.BlockSize(play.filePrefs()), sizeof(PlaybackPrefs));
  EXPECT_EQ(memcmp(play.filePrefs(), &kDefaultPlaybackPrefs, sizeof(PlaybackPrefs)), 0);
  EXPECT_EQ(shown.matrix, 0);
  EXPECT_TRUE(shown.progressive);
  EXPECT_FALSE(shown.psf);
  EXPECT_EQ(shown.quality, 1);
  EXPECT_TRUE(shown.enable);

  // OK with every setting changed.
  act = [](HWND dialog) {
    SendDlgItemMessageA(dialog, 1004, CB_SETCURSEL, 1, 0);
    CheckRadioButton(dialog, 1005, 1006, 1005);
    CheckRadioButton(dialog, 1008, 1010, 1010);
    CheckRadioButton(dialog, 1013, 1014, 1014);
    return IDOK;
  };
  EXPECT_EQ(play.GetFilePrefs(), playmod_PrefsChanged);
  const void* prefs = play.filePrefs();
  // Words 1 and 2 hold the matrix and psf choices, word 4 the quality and word 5 the enable
  // choice; 1010 is the third quality button, hence the 2.
  const uint32_t expected[7] = {0x12345678, 1, 1, 0, 2, 0, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(words(prefs, i), expected[i]) << i;

  // The record as stored is shown; a quality out of range checks no button,
  // and OK then stores Medium. The reserved words are left alone.
  PlaybackPrefs odd = {0x12345678, 1, 1, 77, 9, 0x100, 55};
  // Overwrites the host's block in place, so the next call finds an existing record and has no
  // reason to make one.
  memcpy(play.filePrefs(), &odd, sizeof odd);
  act = [](HWND) { return IDOK; };
  EXPECT_EQ(play.GetFilePrefs(), playmod_PrefsChanged);
  EXPECT_EQ(caption, "Tarnfell Settings");
  EXPECT_EQ(shown.matrix, 1);
  EXPECT_TRUE(shown.psf);
  EXPECT_EQ(shown.quality, -1);
  EXPECT_TRUE(shown.disable);  // the indicator's low byte is 0
  // Quality 9 becomes 1, the 0x100 indicator becomes a plain 0, and the reserved 77 and 55 come
  // through.
  const uint32_t after[7] = {0x12345678, 1, 1, 77, 1, 0, 55};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(words(play.filePrefs(), i), after[i]) << i;

  // The responder refers to locals of this test, so it goes before they do.
  tarn::ui::SetModalResponder(nullptr);
  EXPECT_EQ(play.Shutdown(), 0);
  for (const std::string& problem : host.Problems()) ADD_FAILURE() << problem;
}

}  // namespace
