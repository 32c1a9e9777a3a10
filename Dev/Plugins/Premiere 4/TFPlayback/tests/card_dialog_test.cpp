// Dialog 102: the card lines, the preselected card, and what the user's
// choice answers (OK or not, the remember box).
#include <gtest/gtest.h>
#include <prhost/drivers.h>
#include <tarn/ui_test.h>

#include <functional>
#include <string>
#include <vector>

#include "DeviceSelector.h"

namespace {

// The starting values are ones the dialog should not show: a list box with no selection answers
// -1, so -2 means the list was not read, and remember starts true because the box must be found
// unchecked.
struct Seen {
  std::string caption;
  std::vector<std::string> lines;
  int selected = -2;
  bool remember = true;
};

Seen read(HWND dialog) {
  Seen s;
  char caption[128] = {};
  GetWindowTextA(dialog, caption, sizeof caption);
  s.caption = caption;
  const int count = int(SendDlgItemMessageA(dialog, 1011, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    char text[128] = {};
    SendDlgItemMessageA(dialog, 1011, LB_GETTEXT, WPARAM(i), LPARAM(text));
    s.lines.push_back(text);
  }
  s.selected = int(SendDlgItemMessageA(dialog, 1011, LB_GETCURSEL, 0, 0));
  s.remember = IsDlgButtonChecked(dialog, 1012) == BST_CHECKED;
  return s;
}

TEST(TFPlaybackCardDialog, LinesPreselectionAndTheAnswer) {
  prhost::Host host;
  std::string error;
  auto plugin = prhost::Plugin::Load(host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
  ASSERT_NE(plugin, nullptr) << error;
  std::vector<CardEntry> cards;
  // Ten cards, so that the last index, 9, gives the two-digit card number 10; type 9 appears three
  // times, so equal types must still make separate lines.
  for (uint32_t type : {9u, 7u, 13u, 9u, 25u, 26u, 27u, 28u, 29u, 9u}) cards.push_back({type, 2});
  const std::vector<std::string> lines = DeviceSelector::cardLines(cards);
  const CardChooser ask = cardDialogChooser("TFPlayback.prm");

  Seen seen;
  std::function<int(HWND)> act;
  // The responder holds seen and act by reference, so each case below swaps in its own act without
  // installing a new responder.
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& box) {
    if (box.window == nullptr) return IDCANCEL;
    if (box.round > 0) return 0;  // closing: the dialog posted its close to itself
    seen = read(box.window);
    return act(box.window);
  });

  struct Case {
    const char* what;
    int preselected;
    std::function<int(HWND)> act;
    // The answer's card counts from 1 while the list counts from 0: selection 1 answers card 2,
    // selection 9 card 10, and no selection (-1) card 0.
    CardChoice answer;
    int shownSelection;
  };
  const Case cases[] = {
      {"OK on the preselected card", 1, [](HWND) { return IDOK; }, {true, 2, false}, 1},
      {"another card, asked again only with SHIFT",
       4,
       [](HWND d) {
         SendDlgItemMessageA(d, 1011, LB_SETCURSEL, 9, 0);
         CheckDlgButton(d, 1012, BST_CHECKED);
         return IDOK;
       },
       {true, 10, true},
       4},
      {"closed without OK: the selection, not OK", 2, [](HWND) { return IDCANCEL; }, {false, 3, false}, 2},
      {"no card preselected, none chosen", -1, [](HWND) { return IDOK; }, {true, 0, false}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    act = c.act;
    const CardChoice choice = ask(lines, c.preselected);
    EXPECT_EQ(choice.ok, c.answer.ok);
    EXPECT_EQ(choice.card, c.answer.card);
    EXPECT_EQ(choice.remember, c.answer.remember);
    EXPECT_EQ(seen.caption, "Tarnfell card attaching.");
    EXPECT_EQ(seen.lines, lines);
    // read() runs before act, so this is the preselection even where the case moves it: the second
    // case shows 4 and answers card 10.
    EXPECT_EQ(seen.selected, c.shownSelection);
    EXPECT_FALSE(seen.remember) << "the box starts unchecked";
  }
  // seen still holds the last case's lines; the size is asserted because index 9 is read next.
  ASSERT_EQ(seen.lines.size(), 10u);
  EXPECT_EQ(seen.lines[9].substr(0, 6), "Card :");

  // The dialog as the user sees it.
  act = [](HWND d) {
    // Pending messages are handled first, so that the capture does not catch a half-drawn dialog.
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(d),
                                           std::string(PPRO_SCREENSHOTS) + "/card_dialog.png"));
    return IDOK;
  };
  ask(lines, 1);
  // The responder refers to this test's locals, so it is removed before they go out of scope.
  tarn::ui::SetModalResponder(nullptr);
}

}  // namespace
