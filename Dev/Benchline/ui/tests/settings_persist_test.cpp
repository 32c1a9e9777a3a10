// The settings the sheet edits survive the process: changed on every page
// by the user, written to the registry after OK as the application's Master
// Settings command does, and shown again by the sheet in a new process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "RegestryContainer.h"
#include "settings_sheet_fixture.h"

using arv_ui_test::SheetFixture;

namespace {

const char* const kSettingsKey = "Software\\Tarnfell\\Arvenna";

// The application's Master Settings command: the sheet on the live record,
// the whole record written to the registry after OK, the old values back
// after Cancel.
INT_PTR masterSettingsCommand(CWnd* mainWindow, Settings& live) {
  CMasterSettings sheet("Master Settings", mainWindow, 0);
  // Taken before DoModal(), because the sheet works on the live record itself and some choices,
  // such as a deck port picked from its list, are written there at once. Without this copy a
  // cancelled sheet would leave them in place.
  Settings previous(live);
  sheet.setSettings(&live);
  const INT_PTR result = sheet.DoModal();
  if (result == IDOK) {
    RegestryContainer registry(kSettingsKey);
    live.save(registry, SettingsGroupAll);
  } else {
    live.assign(previous);
  }
  return result;
}

// Every control of every page as the user sees it: check states, edit
// texts and list selections, in page and tab order.
std::string pagesShown(CMasterSettings& sheet) {
  std::ostringstream out;
  for (int i = 0; i < sheet.GetPageCount(); ++i) {
    out << "[" << i << "]";
    for (HWND h = ::GetWindow(sheet.GetPage(i)->GetSafeHwnd(), GW_CHILD); h != nullptr;
         h = ::GetWindow(h, GW_HWNDNEXT)) {
      char cls[32] = {};
      ::GetClassNameA(h, cls, sizeof cls);
      const int id = ::GetDlgCtrlID(h);
      const std::string c = cls;
      // Edit 1071 would differ between the processes even when all is well: the parent shows the
      // typed cam-12, while the record loaded by the child holds the pattern cam- without the 12.
      if (id <= 0 || id == 1071) continue;  // the naming template is checked apart
      if (c == "Button") {
        // The low four style bits give the button's type. Push buttons and group boxes have other
        // types and add nothing; a ticked box reads " 1076x", a cleared one " 1028-".
        const LONG kind = ::GetWindowLongA(h, GWL_STYLE) & 0x0F;
        if (kind == BS_AUTOCHECKBOX || kind == BS_AUTORADIOBUTTON)
          out << " " << id << (::SendMessageA(h, BM_GETCHECK, 0, 0) ? "x" : "-");
      } else if (c == "Edit") {
        char t[260] = {};
        ::GetWindowTextA(h, t, sizeof t);
        out << " " << id << "=" << t;
      } else if (c == "ComboBox") {
        out << " " << id << "#" << ::SendMessageA(h, CB_GETCURSEL, 0, 0);
      }
    }
  }
  return out.str();
}

class SettingsPersistTest : public SheetFixture {
 protected:
  // Joins the path and bytes of each file under `store`, so two equal results mean that no file
  // was added, renamed or changed in between. The parent writes shown.txt and child.out into the
  // same folder, but after the last call, so they do not disturb the comparison.
  std::string hive() {
    std::string bytes;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      bytes += e.path().string() + ":" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }
  std::string store;
};

// The second half, run in a process of its own by the first.
TEST_F(SettingsPersistTest, ChildShowsWhatTheParentSaved) {
  const char* dir = std::getenv("ARV_SHEET_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "run by ValuesChangedOnEveryPageComeBackInANewProcess";
  setenv("TARNFELL_REGISTRY", (std::string(dir) + "/registry").c_str(), 1);
  // Has to come before the load: fitCards() sets fields of `record` itself, such as SingleLink to
  // true, and the loaded values must replace those.
  fitCards({25});
  RegestryContainer registry(kSettingsKey);
  ASSERT_TRUE(registry.opened());
  ASSERT_TRUE(registry.load());
  record.load(registry, SettingsGroupAll);
  std::ifstream in(std::string(dir) + "/shown.txt");
  const std::string expected((std::istreambuf_iterator<char>(in)), {});
  CMasterSettings sheet("Master Settings", &host, 0);
  std::string shown;
  int opened = -1;
  run(sheet, [&](HWND, int) {
    opened = sheet.GetActiveIndex();
    shown = pagesShown(sheet);
    return IDCANCEL;
  });
  EXPECT_EQ(opened, 0) << "a new run opens on General";
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(record.NamePattern, "cam-") << "the template's number is the next clip's, not kept";
}

TEST_F(SettingsPersistTest, ValuesChangedOnEveryPageComeBackInANewProcess) {
  store = testing_support::ScratchRoot() + "/sheet-persist";
  std::filesystem::remove_all(store);
  std::filesystem::create_directories(store);
  setenv("TARNFELL_REGISTRY", (store + "/registry").c_str(), 1);
  fitCards({25});
  // fitCards() left SingleLink true, and on single link the preview page disables 1096, which is
  // clicked further down.
  record.SingleLink = false;
  {
    RegestryContainer registry(kSettingsKey);
    record.save(registry, SettingsGroupAll);
  }
  const std::string before = hive();

  // Cancel after changes writes nothing and gives the old values back.
  const INT32 handles = record.EDLHandles;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.window == nullptr || b.round > 0) return IDCANCEL;
    // The sheet is a local of masterSettingsCommand(), out of the test's reach, so it is found
    // again from its window handle.
    CMasterSettings* sheet = static_cast<CMasterSettings*>(CWnd::FromHandlePermanent(b.window));
    sheet->SetActivePage(4);
    typeInto(b.window, item(sheet->edl(), 1087), "44");
    click(item(sheet->edl(), 1112));
    pump(b.window);
    return IDCANCEL;
  });
  EXPECT_EQ(masterSettingsCommand(&host, record), IDCANCEL);
  EXPECT_EQ(hive(), before) << "Cancel writes nothing";
  EXPECT_EQ(record.EDLHandles, handles);

  // OK after changes on every page.
  std::string shown;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) -> int {
    if (b.window == nullptr) return IDOK;
    // A second round means that the sheet refused OK. Cancel then ends the loop, and the ASSERT on
    // the command's result stops the test.
    if (b.round > 0) return IDCANCEL;
    HWND w = b.window;
    auto* sheet = static_cast<CMasterSettings*>(CWnd::FromHandlePermanent(w));
    sheet->SetActivePage(0);
    CMSGeneral& g = sheet->general();
    click(item(g, 1028));
    chooseRow(w, item(g, 1092), 1);
    chooseRow(w, item(g, 1046), 0);
    typeInto(w, item(g, 1071), "cam-12");
    click(item(g, 1076));
    sheet->SetActivePage(1);
    click(item(sheet->capture(), 1072));
    click(item(sheet->capture(), 1047));
    sheet->SetActivePage(2);
    CMSVTRPage& v = sheet->vtr();
    click(item(v, 1052));
    typeInto(w, item(v, 1053), "-3");
    typeInto(w, item(v, 1055), "6");
    typeInto(w, item(v, 1109), "9");
    click(item(v, 1061));
    sheet->SetActivePage(3);
    CMSPreviewPage& p = sheet->preview();
    click(item(p, 1096));
    typeInto(w, item(p, 1121), "2");
    typeInto(w, item(p, 1104), "1.5");
    sheet->SetActivePage(4);
    typeInto(w, item(sheet->edl(), 1087), "4");
    click(item(sheet->edl(), 1112));
    click(item(sheet->edl(), 1111));
    pump(w);
    shown = pagesShown(*sheet);
    return IDOK;
  });
  ASSERT_EQ(masterSettingsCommand(&host, record), IDOK);
  EXPECT_NE(hive(), before);
  // Guards the comparison made by the child: had a click or key missed its control, both processes
  // would show the same untouched value and still agree.
  for (const char* changed :
       {" 1028-", " 1092#1", " 1046#0", " 1076x", " 1072x", " 1052x", " 1053=-3", " 1055=6", " 1109=9",
        " 1061-", " 1096x", " 1121=2", " 1104=1.5", " 1087=4", " 1112-", " 1111x"})
    EXPECT_NE(shown.find(changed), std::string::npos) << changed << " in " << shown;
  {
    // The inner block closes the stream, so the text is written out before the child is started.
    std::ofstream out(store + "/shown.txt");
    out << shown;
  }
  char self[4096] = {};
  // readlink() adds no terminator; the zeroed buffer, offered one byte short, supplies it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // ARV_SHEET_CHILD both switches the child test on and tells it where the store is;
  // TARN_TEST_SCRATCH names a separate folder below it.
  const std::string command = "ARV_SHEET_CHILD='" + store + "' TARN_TEST_SCRATCH='" + store + "/child' '" +
                              self + "' --gtest_filter=SettingsPersistTest.ChildShowsWhatTheParentSaved > '" +
                              store + "/child.out' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(store + "/child.out");
  const std::string out((std::istreambuf_iterator<char>(log)), {});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // A skipped test, or a filter that matches none, also exits with 0, so the count of one passed
  // test is what shows that the child did its checks.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
