/*
 * Drives the clip and tape dialogs through real DoModal calls, with no user present. DoModal
 * blocks, so each test first installs a modal responder that plays the user: it gets a call per
 * modal box, reads or fills the controls, and its return value ends that box. Results come back
 * through locals captured by reference and through the dialog's own fields, which are checked
 * after DoModal returns.
 */
#include <afxwin.h>
#include <commdlg.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClipDialogs.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

class ClipDialogsTest : public UiFixture {
 protected:
  static std::string text(HWND dialog, int id) {
    // The zeroed buffer makes a control that cannot be read come back as an empty string; text
    // beyond 255 characters is cut.
    char buffer[256] = {};
    ::GetDlgItemTextA(dialog, id, buffer, sizeof buffer);
    return buffer;
  }
};

TEST_F(ClipDialogsTest, BrowseOnOpenShowsTheFileDialogOnceAndANewFileCanBeNamed) {
  CClipDialog dialog(true, "Link clips", &host);
  std::vector<tarn::ui::FileRequest> files;
  int dialogRounds = 0;
  std::string title, nameAfterCancel;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.file) {
      files.push_back(*b.file);
      // The request was pushed just above, so size 1 means the first browse. That one is
      // cancelled, and the second gets a path.
      if (files.size() == 1) return IDCANCEL;
      // A file that does not exist yet, in a folder that does.
      b.file->chosen = {"C:\\tmp\\ap5 new clip.arv"};
      return IDOK;
    }
    ++dialogRounds;
    // The first paint happens inside this pump and opens the file dialog, so the responder is
    // entered again from here. The name read below is therefore the one left after the cancel.
    tarn::ui::PumpUntilIdle();
    if (b.round == 0) {
      char caption[64] = {};
      ::GetWindowTextA(b.window, caption, sizeof caption);
      title = caption;
      nameAfterCancel = text(b.window, IDC_CLIP_NAME);
      // A later repaint does not browse again; the button does.
      ::InvalidateRect(b.window, nullptr, TRUE);
      tarn::ui::PumpUntilIdle();
      ::SetDlgItemTextA(b.window, IDC_CLIP_REEL, "A001");
      ::SendMessageA(b.window, WM_COMMAND, MAKEWPARAM(IDC_CLIP_BROWSE, BN_CLICKED),
                     LPARAM(::GetDlgItem(b.window, IDC_CLIP_BROWSE)));
      tarn::ui::PumpUntilIdle();
      EXPECT_EQ(text(b.window, IDC_CLIP_REEL), "A001") << "the typed reel survives the file dialog";
    }
    return IDOK;
  });
  ASSERT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(title, "Link clips");
  EXPECT_EQ(nameAfterCancel, "") << "a cancelled file dialog leaves the name empty";
  ASSERT_EQ(files.size(), 2u) << "once on first paint, once for the button";
  for (const tarn::ui::FileRequest& f : files) {
    EXPECT_TRUE(f.save);
    EXPECT_FALSE(f.flags & OFN_FILEMUSTEXIST) << "a save dialog names new files";
    EXPECT_TRUE(f.flags & OFN_OVERWRITEPROMPT);
    EXPECT_TRUE(f.flags & OFN_PATHMUSTEXIST);
    ASSERT_EQ(f.filters.size(), 1u);
    EXPECT_EQ(f.filters[0].first, "Arvenna files (*.arv)");
    EXPECT_EQ(f.filters[0].second, "*.arv");
  }
  EXPECT_EQ(std::string(dialog.clipName), "C:\\tmp\\ap5 new clip.arv");
  EXPECT_EQ(std::string(dialog.reelName), "A001");
  // The dialog was built with browsing on, so the request to browse must have been used up while
  // it ran.
  EXPECT_FALSE(dialog.browseOnOpen());
}

TEST_F(ClipDialogsTest, BothDialogsAreLaidOutFromTheirTemplates) {
  CClipDialog clip(false, "Split clip", &host);
  // Set before DoModal to show both directions: the comment must come back untouched, while the
  // name typed into the window must reach clipName.
  clip.reelName = "A001";
  clip.comment = "wide shot";
  int files = 0;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.file) {
      ++files;
      return IDCANCEL;
    }
    tarn::ui::PumpUntilIdle();
    EXPECT_EQ(b.template_id, int(IDD_CLIP_DIALOG));
    ::SetDlgItemTextA(b.window, IDC_CLIP_NAME, "take 3");
    tarn::ui::PumpUntilIdle();
    EXPECT_TRUE(
        tarn::ui::MatchesReference(tarn::ui::CaptureWindow(b.window), reference("clip_dialog.png"), 2));
    return IDOK;
  });
  ASSERT_EQ(clip.DoModal(), IDOK);
  EXPECT_EQ(files, 0) << "no browsing unless asked";
  EXPECT_EQ(std::string(clip.clipName), "take 3");
  EXPECT_EQ(std::string(clip.comment), "wide shot");

  // Each pass needs its own responder, because the lambda refers to that pass's shown and answer.
  for (int answer : {IDOK, IDCANCEL}) {
    CInsertTapeDialog tape("A001", &host);
    std::string shown;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      tarn::ui::PumpUntilIdle();
      EXPECT_EQ(b.template_id, int(IDD_INSERT_TAPE));
      shown = text(b.window, IDC_TAPE_MESSAGE);
      if (answer == IDOK) {
        EXPECT_TRUE(
            tarn::ui::MatchesReference(tarn::ui::CaptureWindow(b.window), reference("tape_dialog.png"), 2));
      }
      return answer;
    });
    EXPECT_EQ(tape.DoModal(), answer) << "Skip this tape is the cancel button";
    EXPECT_EQ(shown, "Please insert tape: A001");
  }
}

}  // namespace
