// The new-project dialog, the project mapper and the program's file dialog.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "ArvFileDialog.h"
#include "ProjectDialogs.h"
#include "RegistryRoot.h"
#include "engine_test_support.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

TEST(ProjectPathMapRoots, CutAtTheFolderWhereTheFoldersDiffer) {
  struct Case {
    const char *stored, *current, *oldRoot, *newRoot;
  } cases[] = {
      {"D:\\Old\\Proj\\media", "E:\\New\\Proj\\media", "D:\\Old\\", "E:\\New\\"},
      {"C:\\Work\\Proj", "D:\\Work\\Proj", "C:\\", "D:\\"},
      {"D:\\a\\Proj", "E:\\Proj", "D:\\a\\", "E:\\"},
      {"D:\\x\\media", "D:\\y\\media", "D:\\x\\", "D:\\y\\"},
      {"D:\\same\\", "D:\\same\\", "", ""},  // nothing differs: all of it is common
      {"D:\\old\\abc", "E:\\new\\xbc", "D:\\old\\abc", "E:\\new\\xbc"},  // no separator in the ending
      {"media", "E:\\New\\media", "", "E:\\New\\"},                      // one ends the other
  };
  for (const Case& c : cases) {
    std::string o, n;
    ProjectPathMap::workOutRoots(c.stored, c.current, &o, &n);
    EXPECT_EQ(o, c.oldRoot) << c.stored << " / " << c.current;
    EXPECT_EQ(n, c.newRoot) << c.stored << " / " << c.current;
  }
}

// Fixture for the modal dialogs. Each test prepares `chosen`, calls run() with a function that
// plays the user, and then reads the dialog's answers along with the message boxes and file
// requests collected on the way.
class ProjectDialogTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    // Paths on D: land below the folder returned here, so the tests can create and look for the
    // same folders through std::filesystem.
    drive = engine_test::mapScratchDrive('D', "projects");
  }
  // Runs the dialog; `act` drives it on the first round and answers.
  INT_PTR run(CDialog& dlg, std::function<int(HWND)> act) {
    // One responder serves every modal window that opens during the run: the dialog itself, a
    // message box it raises and a file request it makes. `act` is copied into it, while the
    // records are reached through the fixture.
    tarn::ui::SetModalResponder([&, act](const tarn::ui::ModalBox& b) -> int {
      if (b.file) {
        requests.push_back(b.file);
        // The request is recorded before this line, so a cancelled one can be examined as well.
        if (chosen.empty()) return IDCANCEL;
        b.file->chosen = {chosen};
        return IDOK;
      }
      // A message box comes without a window. It is noted as "caption: text" and answered with OK,
      // which returns control to the dialog behind it.
      if (b.window == nullptr) {
        boxes.push_back(b.caption + ": " + b.text);
        return IDOK;
      }
      if (b.round > 0) return 0x7777;  // leave it to the dialog
      // A return of 0 is used where the clicks made by `act` are to end the dialog themselves;
      // IDCANCEL or another id ends it from here.
      return act(b.window);
    });
    return dlg.DoModal();
  }
  static void click(HWND dialog, int id) {
    // The simulated clock moves on before each click, so that two clicks through this helper lie
    // apart in time and are not taken for a double click.
    tarn::clock::Advance(1'000'000'000);
    HWND control = ::GetDlgItem(dialog, id);
    RECT r;
    ::GetClientRect(control, &r);
    // The point is six pixels from the left edge and halfway down, which suits a check box with
    // its square on the left as well as a push button.
    tarn::ui::Click(control, 6, r.bottom / 2);
    // Messages go through IsDialogMessage, as they would in a modal dialog's own loop, so that the
    // dialog's keyboard handling takes part.
    tarn::ui::PumpUntilIdle([dialog](MSG& m) { return ::IsDialogMessageA(dialog, &m) != FALSE; });
  }
  // Replaces the field's text by key presses, so the dialog gets its usual change notifications.
  // The old text is selected and deleted first; without that a second call would add to the first.
  static void type(HWND dialog, int id, const std::string& text) {
    HWND edit = ::GetDlgItem(dialog, id);
    ::SetFocus(edit);
    ::SendMessageA(edit, EM_SETSEL, 0, -1);
    tarn::ui::PressKeys({VK_DELETE});
    // Virtual key codes of letters equal the capital letters, hence 'a' (97) becomes 65. Digits
    // are their own codes. Punctuation has other codes, so only letters, digits and blanks can be
    // typed this way.
    for (char c : text) tarn::ui::PressKeys({c >= 'a' && c <= 'z' ? c - 32 : c});
    tarn::ui::PumpUntilIdle([dialog](MSG& m) { return ::IsDialogMessageA(dialog, &m) != FALSE; });
  }
  static std::string text(HWND dialog, int id) {
    // The buffer is zeroed, so an empty field gives an empty string. Text beyond 511 characters is
    // cut off.
    char t[512] = {};
    ::GetDlgItemTextA(dialog, id, t, sizeof t);
    return t;
  }
  std::string drive;
  std::vector<std::string> boxes;
  // Shared ownership keeps each request readable after its dialog has closed.
  std::vector<std::shared_ptr<tarn::ui::FileRequest>> requests;
  // The path that answers the next file or folder request; while it is empty, requests are
  // cancelled.
  std::string chosen;
};

TEST_F(ProjectDialogTest, RecentButtonsForNoneToFourProjects) {
  const std::list<std::string> all = {"D:\\p\\one.xml", "D:\\p\\two.xml", "E:\\q\\three.xml",
                                      "E:\\q\\four.xml", "E:\\q\\five.xml"};
  for (size_t n = 0; n <= 4; ++n) {
    SCOPED_TRACE(n);
    // Copies the first n paths. The dialog gets a pointer to this list, so the list is declared
    // before the dialog and outlives it.
    std::list<std::string> recent(all.begin(), std::next(all.begin(), long(n)));
    CNewProjectDlg dlg("", "D:\\Projects\\", n != 0, false, &recent, &host);
    // Collects one digit per recent button in the order of kRecentIds, then the state of Cancel.
    // Two projects give "1100 cancel", none gives "0000".
    std::string enabled;
    run(dlg, [&](HWND w) {
      for (int id : CNewProjectDlg::kRecentIds) enabled += ::IsWindowEnabled(::GetDlgItem(w, id)) ? '1' : '0';
      enabled += ::IsWindowEnabled(::GetDlgItem(w, IDCANCEL)) ? " cancel" : "";
      // Pending paint messages have to be handled before the window is captured.
      tarn::ui::PumpUntilIdle();
      EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(w),
                                             reference("new_project_" + std::to_string(n) + ".png")));
      // Leaves through the exit answer in every round, which also fits n = 0, where Cancel is
      // disabled.
      return int(CNewProjectDlg::ID_EXIT);
    });
    EXPECT_EQ(enabled, std::string(n, '1') + std::string(4 - n, '0') + (n != 0 ? " cancel" : ""));
  }
}

TEST_F(ProjectDialogTest, TheRootFollowsTheNameUnlessTheBoxIsChecked) {
  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable);
    CNewProjectDlg dlg("", "D:\\Projects\\", true, disable, nullptr, &host);
    std::vector<std::string> roots;
    run(dlg, [&](HWND w) {
      type(w, 1065, "abc");
      roots.push_back(text(w, 1062));
      // The second name replaces the first, and the root is expected to be built from the base
      // folder again: D:\Projects\xy, with nothing left of "abc".
      type(w, 1065, "xy");
      roots.push_back(text(w, 1062));
      return IDCANCEL;
    });
    if (disable)
      EXPECT_EQ(roots, (std::vector<std::string>{"D:\\Projects\\", "D:\\Projects\\"}));
    else
      EXPECT_EQ(roots, (std::vector<std::string>{"D:\\Projects\\abc", "D:\\Projects\\xy"}));
    EXPECT_EQ(dlg.disableFollow(), disable);
  }
  // Checking the box while the dialog is open stops the following.
  CNewProjectDlg dlg("", "D:\\Projects\\", true, false, nullptr, &host);
  std::string root;
  run(dlg, [&](HWND w) {
    // The click comes before the typing because the root changes as the name is typed; afterwards
    // it would already read D:\Projects\abc.
    click(w, 1088);
    type(w, 1065, "abc");
    root = text(w, 1062);
    return IDCANCEL;
  });
  EXPECT_EQ(root, "D:\\Projects\\");
  EXPECT_TRUE(dlg.disableFollow());
}

// The three cases fix the order of the checks. A relative root stops everything before a folder is
// made. With a good root the folder is created first and the name is checked after that, so the
// second case complains about the name and still leaves D:\made\here on disk.
TEST_F(ProjectDialogTest, OkChecksTheRootThenTheNameThenCreates) {
  struct Case {
    const char *root, *name;
    std::vector<std::string> boxes;
    bool created;
  } cases[] = {
      {"Projects\\rel", "p", {"Invalid root folder: Please set root folder for project"}, false},
      {"D:\\made\\here\\", "", {"Invalid project name: Please set project name"}, true},
      {"D:\\new\\place/", "show", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    // The fixture collects boxes over the whole test, so each case starts with an empty record.
    boxes.clear();
    CNewProjectDlg dlg("", "", true, true, nullptr, &host);
    INT_PTR result = run(dlg, [&](HWND w) {
      ::SetDlgItemTextA(w, 1062, c.root);  // pasted: the keyboard has no colon or backslash here
      type(w, 1065, c.name);
      click(w, IDOK);
      // After a complaint the dialog stays open and must be cancelled from here. Where no box is
      // expected, OK has to close it unaided.
      return c.boxes.empty() ? 0 : IDCANCEL;
    });
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(result, c.boxes.empty() ? IDOK : IDCANCEL);
    std::string posix = std::string(c.root).substr(2);
    for (char& ch : posix)
      if (ch == '\\') ch = '/';
    if (c.created) {
      EXPECT_TRUE(std::filesystem::is_directory(drive + posix)) << "left on disk";
    }
    if (result == IDOK) {
      EXPECT_EQ(dlg.mode(), CNewProjectDlg::MODE_CREATE);
      // A created project's root has lost its trailing separator, here a forward slash. A loaded
      // project's root keeps its final backslash, as the next test shows.
      EXPECT_EQ(dlg.rootFolder(), "D:\\new\\place");
      EXPECT_EQ(dlg.projectName(), "show");
    }
  }
}

TEST_F(ProjectDialogTest, LoadingFromTheRecentListOrByBrowsing) {
  std::list<std::string> recent = {"D:\\p\\one.xml", "E:\\q\\two.xml"};
  CNewProjectDlg dlg("", "D:\\Projects\\", true, false, &recent, &host);
  EXPECT_EQ(run(dlg,
                [&](HWND w) {
                  // The second button stands for the second list entry, and the click alone closes
                  // the dialog with IDOK.
                  click(w, CNewProjectDlg::kRecentIds[1]);
                  return 0;
                }),
            IDOK);
  EXPECT_EQ(dlg.mode(), CNewProjectDlg::MODE_LOAD);
  EXPECT_EQ(dlg.projectName(), "two.xml");
  EXPECT_EQ(dlg.rootFolder(), "E:\\q\\");

  CNewProjectDlg browse("", "D:\\Projects\\", true, false, &recent, &host);
  chosen = "D:\\shows\\pilot.xml";
  // Only the folder is created, not pilot.xml; the dialog is expected to take the chosen path all
  // the same.
  std::filesystem::create_directories(drive + "/shows");
  EXPECT_EQ(run(browse,
                [&](HWND w) {
                  click(w, 1090);
                  return 0;
                }),
            IDOK);
  // Exactly one request so far also shows that the recent button asked for no file. The record is
  // not cleared in this test, so the folder request further down is number 1.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0]->save);
  EXPECT_EQ(requests[0]->filters,
            (std::vector<std::pair<std::string, std::string>>{{"Project files (*.xml)", "*.xml"}}));
  EXPECT_EQ(browse.mode(), CNewProjectDlg::MODE_LOAD);
  EXPECT_EQ(browse.projectName(), "pilot.xml");
  EXPECT_EQ(browse.rootFolder(), "D:\\shows\\");

  // The root's browser: a folder, with a backslash added.
  CNewProjectDlg root("", "D:\\Projects\\", true, false, nullptr, &host);
  chosen = "D:\\elsewhere";
  std::filesystem::create_directories(drive + "/elsewhere");
  std::string shown;
  run(root, [&](HWND w) {
    click(w, 1091);
    // The folder request is answered while click() pumps messages, so the field already holds the
    // result here.
    shown = text(w, 1062);
    return IDCANCEL;
  });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[1]->folder);
  EXPECT_EQ(requests[1]->title, "Select project folder:");
  EXPECT_EQ(shown, "D:\\elsewhere\\");
}

TEST_F(ProjectDialogTest, TheMapperAnswersWithTheRoots) {
  struct Case {
    int press;
    std::string chosen;
    INT_PTR result;
    const char *oldRoot, *newRoot;
    // Used by the cases that name no stored folder of their own; the last one overrides it to test
    // the trailing backslash.
    std::string stored = "D:\\Old\\Proj\\media";
  } cases[] = {
      {IDOK, "", IDOK, "D:\\Old\\", "E:\\New\\"},
      {IDCANCEL, "", IDCANCEL, "D:\\Old\\", "E:\\New\\"},
      {int(ProjectPathMap::ID_SELECT_FOLDER), "D:\\picked", IDOK, "D:\\Old\\Proj\\media", "D:\\picked"},
      {int(ProjectPathMap::ID_SELECT_FOLDER), "", IDCANCEL, "D:\\Old\\", "E:\\New\\"},
      // A stored folder ending in a backslash (as projects store it) gets a
      // chosen folder ending in one.
      {int(ProjectPathMap::ID_SELECT_FOLDER), "D:\\picked", IDOK, "D:\\Old\\Proj\\media\\", "D:\\picked\\",
       "D:\\Old\\Proj\\media\\"},
  };
  std::filesystem::create_directories(drive + "/picked");
  // OK and Cancel both leave the roots worked out from the two paths. Picking a folder instead
  // makes the whole stored folder the old root and the picked one the new root. Cancelling the
  // picker ends the mapper with IDCANCEL and leaves the worked-out roots alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.press);
    ProjectPathMap dlg("Pilot", c.stored, "E:\\New\\Proj\\media", &host);
    chosen = c.chosen;
    requests.clear();
    std::string title;
    EXPECT_EQ(run(dlg,
                  [&](HWND w) {
                    title = text(w, 1070);
                    if (c.press == IDOK) {
                      tarn::ui::PumpUntilIdle();
                      EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::CaptureWindow(w),
                                                             reference("project_mapper.png")));
                    }
                    if (c.press != int(ProjectPathMap::ID_SELECT_FOLDER)) return c.press;
                    click(w, c.press);
                    return 0;
                  }),
              c.result);
    EXPECT_EQ(title, "Project 'Pilot' was moved");
    EXPECT_EQ(dlg.oldRoot(), c.oldRoot);
    EXPECT_EQ(dlg.newRoot(), c.newRoot);
    if (c.press == int(ProjectPathMap::ID_SELECT_FOLDER)) {
      ASSERT_EQ(requests.size(), 1u);
      // Masking first means that all three flags must be set, while others may be present as well.
      EXPECT_EQ(requests[0]->flags & (BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS | BIF_NONEWFOLDERBUTTON),
                UINT(BIF_NEWDIALOGSTYLE | BIF_RETURNONLYFSDIRS | BIF_NONEWFOLDERBUTTON));
    }
  }
}

// ---- the file dialog ------------------------------------------------------------

TEST(ArvFileDialogFilters, MaskEntriesInTableOrder) {
  // Each known bit adds "label|pattern|" and a single "|" closes the string, so mask 32 gives
  // "Project files (*.xml)|*.xml||" and mask 0 only "|". A bit without an entry adds nothing.
  struct Case {
    DWORD mask;
    std::string filter;
  } cases[] = {
      {0, "|"},
      {1 | 8 | 64, "Arvenna files (*.arv)|*.arv|EDL files (*.edl)|*.edl|Batch list (*.sbl)|*.sbl||"},
      {32, "Project files (*.xml)|*.xml||"},
      {0x20000 | 0x4000 | 0x8000,
       "Mpeg (*.mpeg; *.mpg)|*.mpeg; *.mpg|Wave (*.wav)|*.wav|All files (*.*) |*.*||"},
      {0x10000 | 128 | 256, "|"},  // bits without an entry
  };
  for (const Case& c : cases) EXPECT_EQ(CArvFileDialog::filterString(c.mask), c.filter) << std::hex << c.mask;
}

// Recording what the dialog offers; changing the type as the user would.
class TypeChangingDialog : public UiFixture {};

// Run in a process of its own: the remembered index is read at the first
// dialog of a run.
TEST_F(TypeChangingDialog, ChildReadsTheRememberedIndexAtFirstUse) {
  const char* store = std::getenv("ARV_FILEDLG_CHILD");
  if (store == nullptr) GTEST_SKIP() << "run by TheRememberedFilterLivesInTheRegistry";
  // The store must be in place before the first dialog is made, because the index is read from it
  // only then.
  setenv("TARNFELL_REGISTRY", store, 1);
  // The parent sets all three variables together; atoi needs both of these to be present.
  const int expect = std::atoi(std::getenv("ARV_FILEDLG_EXPECT"));
  const int change = std::atoi(std::getenv("ARV_FILEDLG_CHANGE"));
  std::vector<int> offered;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    offered.push_back(b.file->filter_index);
    // Plays a user who switches the file type and then cancels.
    if (change != 0) b.file->type_changes = {change};
    return IDCANCEL;
  });
  CArvFileDialog three(CArvFileDialog::OPEN, &host, 1 | 8 | 64, nullptr, "D:\\start");
  EXPECT_EQ(three.DoModal(), IDCANCEL);
  // A different mask and mode, yet the same remembered index. With 3 expected and a change to 2,
  // the first dialog is offered 3 and this one 2.
  CArvFileDialog two(0, &host, 1 | 64, "name.arv", nullptr);
  EXPECT_EQ(two.DoModal(), IDCANCEL);
  // The index is a position in whichever list comes next, even beyond it.
  EXPECT_EQ(offered, (std::vector<int>{expect, change != 0 ? change : expect}));
  EXPECT_EQ(CArvFileDialog::rememberedIndex(), change != 0 ? change : expect);
}

TEST_F(TypeChangingDialog, TheRememberedFilterLivesInTheRegistry) {
  const std::string store = testing_support::ScratchRoot() + "/filedlg-registry";
  std::filesystem::remove_all(store);
  setenv("TARNFELL_REGISTRY", store.c_str(), 1);
  {
    // The block ends the key's life before the child process opens the same store.
    RegistryRoot key;
    ASSERT_TRUE(key.open("Software\\Tarnfell\\Arvenna", HKEY_CURRENT_USER));
    key.setInt("ArvFileDialog1", 3);
  }
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Starts this same test program again, limited to the one child test, with its orders in
  // environment variables and its output in a file beside the store.
  auto child = [&](int expect, int change) {
    const std::string command =
        "ARV_FILEDLG_CHILD='" + store + "' ARV_FILEDLG_EXPECT=" + std::to_string(expect) +
        " ARV_FILEDLG_CHANGE=" + std::to_string(change) + " '" + self +
        "' --gtest_filter=TypeChangingDialog.ChildReadsTheRememberedIndexAtFirstUse > '" + store +
        ".out' 2>&1";
    const int status = std::system(command.c_str());
    std::string out = engine_test::readFile(store + ".out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The exit status is not enough: a run that skipped the test, or found none by that name, also
    // ends with 0.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  };
  child(3, 2);  // read at first use; a change written though the dialog is cancelled
  {
    RegistryRoot key;
    ASSERT_TRUE(key.open("Software\\Tarnfell\\Arvenna", HKEY_CURRENT_USER));
    int stored = 0;
    EXPECT_TRUE(key.getInt("ArvFileDialog1", 0, stored));
    EXPECT_EQ(stored, 2);
  }
  child(2, 0);  // back after a restart
}

// The dialog as the user sees it: its file types are the mask's filter
// entries in table order, dropped open over the dialog.
TEST_F(TypeChangingDialog, TheFileTypesListAsShown) {
  const std::string store = testing_support::ScratchRoot() + "/filedlg-shown-registry";
  std::filesystem::remove_all(store);
  setenv("TARNFELL_REGISTRY", store.c_str(), 1);
  std::vector<std::string> types;
  bool shot = false;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (!b.file) return IDCANCEL;
    return tarn::ui::PlayFileDialog(b, [&](HWND dlg) {
      HWND list = ::GetDlgItem(dlg, 1004);
      for (int i = 0; i < int(::SendMessageA(list, CB_GETCOUNT, 0, 0)); ++i) {
        // CB_GETLBTEXT takes no buffer size, so each label must fit into 128 characters with its
        // terminator.
        char text[128] = {};
        ::SendMessageA(list, CB_GETLBTEXT, WPARAM(i), LPARAM(text));
        types.emplace_back(text);
      }
      ::SendMessageA(list, CB_SHOWDROPDOWN, TRUE, 0);
      tarn::ui::PumpUntilIdle();
      RECT r;
      ::GetWindowRect(dlg, &r);
      // The open list hangs below the dialog's lower edge. The area is therefore extended and cut
      // from the desktop, as a capture of the dialog alone would miss the overhang.
      r.bottom += 60;
      shot = tarn::ui::MatchesReference(tarn::ui::Crop(tarn::ui::CaptureDesktop(), r),
                                        reference("file_dialog_types.png"));
      ::SendMessageA(list, CB_SHOWDROPDOWN, FALSE, 0);
      return IDCANCEL;
    });
  });
  // The kinds are named with batch before EDL, while the list is expected to show EDL first: the
  // order of the mask's terms does not matter.
  CArvFileDialog dialog(CArvFileDialog::OPEN, &host,
                        CArvFileDialog::KIND_ARVENNA | CArvFileDialog::KIND_BATCH | CArvFileDialog::KIND_EDL |
                            CArvFileDialog::KIND_QUICKTIME | CArvFileDialog::KIND_WAVE | CArvFileDialog::KIND_ALL,
                        nullptr, "C:\\tmp");
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(types, (std::vector<std::string>{"Arvenna files (*.arv)", "EDL files (*.edl)", "Batch list (*.sbl)",
                                              "Quicktime (*.mov)", "Wave (*.wav)", "All files (*.*) "}));
  EXPECT_TRUE(shot);
}

}  // namespace
