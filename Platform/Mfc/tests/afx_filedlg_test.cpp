// File dialogs and the folder browser answered by the modal responder: the
// filter string becomes the list and index the user sees, type changes are
// told even when the dialog is cancelled, several files come back one by
// one, refused choices are offered again, and a short buffer is never
// overrun.
#include <afxdlgs.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>

#include "ui_fixture.h"

namespace {

namespace fs = std::filesystem;

class FileDialogTest : public ui_test::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    dir_ = fs::temp_directory_path() / ("ui1b_filedlg_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (const char* name : {"a.arv", "b.arv", "take 1.edl"})
      std::fclose(std::fopen((dir_ / name).c_str(), "w"));
  }
  void TearDown() override {
    fs::remove_all(dir_);
    UiTest::TearDown();
  }
  // The system's own form: a drive and backslashes.
  static std::string Win(const fs::path& p) {
    std::string s = "C:" + p.string();
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }
  std::string Path(const char* name) const { return Win(dir_ / name); }
  fs::path dir_;
};

class TypeRecordingDialog : public CFileDialog {
 public:
  using CFileDialog::CFileDialog;
  std::vector<DWORD> types;
  void OnTypeChange() override { types.push_back(m_ofn.nFilterIndex); }
};

const char* kFilter = "Arvenna files (*.arv)|*.arv|EDL files (*.edl)|*.edl|All files (*.*) |*.*||";

TEST_F(FileDialogTest, TheFilterStringBecomesTheListAndTheIndexIsOffered) {
  TypeRecordingDialog dlg(FALSE, "arv", nullptr, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_ENABLESIZING,
                          kFilter);
  dlg.m_ofn.nFilterIndex = 3;
  std::string start = Win(dir_);
  dlg.m_ofn.lpstrInitialDir = start.c_str();
  tarn::ui::FileRequest seen;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    seen = *b.file;
    b.file->chosen = {Path("new.arv")};
    return IDOK;
  });
  ASSERT_EQ(dlg.DoModal(), IDOK);
  EXPECT_TRUE(seen.save);
  EXPECT_FALSE(seen.folder);
  using F = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      seen.filters,
      (F{{"Arvenna files (*.arv)", "*.arv"}, {"EDL files (*.edl)", "*.edl"}, {"All files (*.*) ", "*.*"}}));
  EXPECT_EQ(seen.filter_index, 3);
  EXPECT_EQ(seen.initial_dir, start);
  EXPECT_TRUE(seen.flags & OFN_OVERWRITEPROMPT);
  EXPECT_EQ(dlg.GetPathName(), Path("new.arv").c_str());
  EXPECT_EQ(dlg.GetFileName(), "new.arv");
  EXPECT_EQ(dlg.GetFileExt(), "arv");
  EXPECT_EQ(dlg.GetFileTitle(), "new");
  EXPECT_TRUE(dlg.types.empty());
}

TEST_F(FileDialogTest, TypeChangesAreToldEvenWhenCancelled) {
  for (int answer : {IDCANCEL, IDOK}) {
    SCOPED_TRACE(answer);
    TypeRecordingDialog dlg(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, kFilter);
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      b.file->type_changes = {2, 3};
      if (answer == IDOK) b.file->chosen = {Path("take 1.edl")};
      return answer;
    });
    EXPECT_EQ(dlg.DoModal(), answer);
    EXPECT_EQ(dlg.types, (std::vector<DWORD>{2, 3}));
    EXPECT_EQ(dlg.m_ofn.nFilterIndex, 3u);
  }
}

// The layer's own dialog shown to the responder and used as a person would:
// the types list switched (told as a type change), an entry of the folder
// picked, OK; or closed by Cancel with nothing chosen.
TEST_F(FileDialogTest, TheShownDialogIsUsedThroughItsControls) {
  for (int answer : {IDOK, IDCANCEL}) {
    SCOPED_TRACE(answer);
    TypeRecordingDialog dlg(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST, kFilter);
    std::string start = Win(dir_);
    dlg.m_ofn.lpstrInitialDir = start.c_str();
    std::vector<std::string> entries;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      return tarn::ui::PlayFileDialog(b, [&](HWND shown) {
        HWND types = GetDlgItem(shown, 1004), list = GetDlgItem(shown, 1002);
        SendMessageA(types, CB_SETCURSEL, 1, 0);
        SendMessageA(shown, WM_COMMAND, MAKEWPARAM(1004, CBN_SELCHANGE), LPARAM(types));
        tarn::ui::PumpUntilIdle();
        for (int i = 0; i < int(SendMessageA(list, CB_GETCOUNT, 0, 0)); ++i) {
          char text[64] = {};
          SendMessageA(list, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
          entries.emplace_back(text);
        }
        SendMessageA(list, CB_SETCURSEL, 1, 0);
        SendMessageA(shown, WM_COMMAND, MAKEWPARAM(1002, CBN_SELCHANGE), LPARAM(list));
        return answer;
      });
    });
    EXPECT_EQ(dlg.DoModal(), answer);
    EXPECT_EQ(entries, (std::vector<std::string>{"[..]", "take 1.edl"})) << "the EDL type lists EDL files";
    EXPECT_EQ(dlg.types, (std::vector<DWORD>{2}));
    if (answer == IDOK) {
      EXPECT_EQ(dlg.GetPathName(), Path("take 1.edl").c_str());
    }
  }
}

TEST_F(FileDialogTest, SeveralFilesComeBackOneByOne) {
  CFileDialog dlg(TRUE, nullptr, nullptr, OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST,
                  kFilter);
  std::vector<char> buffer(4096, 'x');
  buffer[0] = 0;
  dlg.m_ofn.lpstrFile = buffer.data();
  dlg.m_ofn.nMaxFile = DWORD(buffer.size());
  std::vector<std::string> boxes;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (!b.file) {
      boxes.push_back(b.text);
      return IDOK;
    }
    EXPECT_TRUE(b.file->multi);
    // First a file that is not there: refused with a box, asked again.
    if (b.round == 0)
      b.file->chosen = {Path("a.arv"), Path("gone.arv")};
    else
      b.file->chosen = {Path("a.arv"), Path("take 1.edl"), Path("b.arv")};
    return IDOK;
  });
  ASSERT_EQ(dlg.DoModal(), IDOK);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("gone.arv"), std::string::npos);
  std::vector<std::string> got;
  for (POSITION pos = dlg.GetStartPosition(); pos;) got.push_back(dlg.GetNextPathName(pos).GetString());
  EXPECT_EQ(got, (std::vector<std::string>{Path("a.arv"), Path("take 1.edl"), Path("b.arv")}));
  EXPECT_EQ(dlg.GetFolderPath(), Win(dir_).c_str());
}

TEST_F(FileDialogTest, RefusalsAndShortBuffers) {
  // Declining to replace a file keeps the dialog open for another choice.
  {
    CFileDialog dlg(FALSE, "arv", nullptr, OFN_OVERWRITEPROMPT, kFilter);
    std::vector<std::string> boxes;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
      if (!b.file) {
        boxes.push_back(b.text);
        return IDNO;
      }
      b.file->chosen = {Path(b.round == 0 ? "a.arv" : "fresh.arv")};
      return IDOK;
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("already exists"), std::string::npos);
    EXPECT_EQ(dlg.GetPathName(), Path("fresh.arv").c_str());
  }
  // A buffer too small for the answer: cancelled, told why, nothing past it.
  {
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_ALLOWMULTISELECT, kFilter);
    std::vector<char> buffer(48, '#');
    buffer[0] = 0;
    dlg.m_ofn.lpstrFile = buffer.data();
    dlg.m_ofn.nMaxFile = 30;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      b.file->chosen = {Path("a.arv"), Path("b.arv")};
      return IDOK;
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(CommDlgExtendedError(), DWORD(FNERR_BUFFERTOOSMALL));
    for (size_t i = 30; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
  // Nobody to answer: cancelled, and counted as unexpected.
  {
    CFileDialog dlg(TRUE);
    tarn::ui::SetModalResponder(nullptr);
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 1);
    tarn::ui::ResetUnexpectedModalCount();
  }
}

TEST_F(FileDialogTest, FolderPicker) {
  char display[MAX_PATH] = {};
  BROWSEINFO bi{};
  bi.lpszTitle = "Select project folder:";
  bi.ulFlags = BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS | BIF_NONEWFOLDERBUTTON;
  bi.pszDisplayName = display;
  tarn::ui::FileRequest seen;
  std::string reel = Win(dir_ / "reel 4");
  fs::create_directories(dir_ / "reel 4");
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    seen = *b.file;
    // A folder that is not there is not taken; then the real one.
    b.file->chosen = {b.round == 0 ? Win(dir_ / "nowhere") : reel};
    return IDOK;
  });
  PIDLIST_ABSOLUTE pidl = SHBrowseForFolder(&bi);
  ASSERT_NE(pidl, nullptr);
  EXPECT_TRUE(seen.folder);
  EXPECT_EQ(seen.title, "Select project folder:");
  EXPECT_EQ(seen.flags, bi.ulFlags);
  char path[MAX_PATH] = {};
  EXPECT_TRUE(SHGetPathFromIDList(pidl, path));
  EXPECT_EQ(std::string(path), reel);
  EXPECT_STREQ(display, "reel 4");
  CoTaskMemFree(pidl);

  tarn::ui::SetModalResponder([](const tarn::ui::ModalBox&) { return IDCANCEL; });
  EXPECT_EQ(SHBrowseForFolder(&bi), nullptr);
}

}  // namespace
