// The capture page's encoder preset list over the MPEG-2 and H.264 adapters'
// presets in a scratch program folder: defaults first and green, the user's
// files after them, and the operations that refuse, ask and copy.
#include <gtest/gtest.h>
#include <loomset_defs.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FormatTables.h"
#include "PresetControls.h"
#include "Presets.h"
#include "TFFileAdapters.h"
#include "TFFormatAdapter.h"
#include "engine_test_support.h"
#include "ui_fixture.h"

using arv_ui_test::UiFixture;

namespace {

// Ties together three keys for one kind of preset: the file format finds the group in FFPresets,
// the name makes a preset through the adapters, and the folder is where its files lie on disk.
struct Group {
  int fileFormat;
  const char* name;
  const char* folder;
};
const Group kGroups[] = {{9, "MCPreset", "MCPresets"}, {11, "MCH264Preset", "MCH264Preset"}};

class PresetListTest : public UiFixture {
 protected:
  // Runs once before the first test, since writePreset asks the adapters for presets by name.
  static void SetUpTestSuite() { InitExternalAdapters(); }
  void SetUp() override {
    UiFixture::SetUp();
    root = engine_test::mapScratchDrive('P', "presets");
    setProgramFolderForTests("P:\\");
    presets.createDefaultGroups();
    ASSERT_TRUE(box.Create(CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | WS_VSCROLL | WS_CHILD | WS_VISIBLE,
                           RECT{20, 20, 260, 200}, &host, 1046));
    box.setPresetList(&list);
    // Plays the user for the three kinds of modal window: a file dialog, the preset name dialog,
    // and anything else, which is logged as a message box and answered with OK.
    tarn::ui::SetModalResponder([this](const tarn::ui::ModalBox& b) -> int {
      if (b.file) {
        files.push_back(b.file->initial_dir);
        // An empty pick stands for a user who cancels. The start folder has been logged by then,
        // so a cancelled dialog is still seen.
        if (pick.empty()) return IDCANCEL;
        b.file->chosen = {pick};
        return IDOK;
      }
      if (b.template_id == CMCPresetNameDlg::IDD) {
        char prompt[128] = {}, start[128] = {};
        ::GetDlgItemTextA(b.window, 1082, prompt, sizeof prompt);
        ::GetDlgItemTextA(b.window, 1081, start, sizeof start);
        // Logged before the answer is chosen, as in "Enter preset name [mine.ini]", so a dialog
        // that ends up cancelled is in the log too.
        asked.push_back(std::string(prompt) + " [" + start + "]");
        // A screenshot request serves one dialog and is then cleared. The pump lets the dialog
        // paint itself before it is captured.
        if (!nameShot.empty()) {
          tarn::ui::PumpUntilIdle();
          nameShotMatches = tarn::ui::MatchesReference(tarn::ui::CaptureWindow(b.window), reference(nameShot));
          nameShot.clear();
        }
        // Answers form a queue with one taken per dialog. When it runs dry the dialog is
        // cancelled, which ends a loop that keeps asking for a name.
        if (answers.empty()) return IDCANCEL;
        ::SetDlgItemTextA(b.window, 1081, answers.front().c_str());
        answers.erase(answers.begin());
        return IDOK;
      }
      boxes.push_back(b.caption + ": " + b.text);
      return IDOK;
    });
  }
  void TearDown() override {
    // The combo box is a child of the base fixture's host window, so it is destroyed before the
    // base tears down.
    box.DestroyWindow();
    setProgramFolderForTests("");
    UiFixture::TearDown();
  }
  // A preset of the group made for the mode, saved in its preset folder (or
  // elsewhere under the scratch drive).
  void writePreset(const Group& g, int mode, const std::string& name, const std::string& sub = "") {
    Preset* preset = CreateFormatAdapterPreset(g.name);
    ASSERT_NE(preset, nullptr) << g.name;
    PresetInit init;
    init.hasVideo = 1;
    init.video_mode = mode;
    ASSERT_TRUE(preset->Init(init));
    // Without a sub folder the preset goes to the group's folder for the mode, for example
    // MCPresets\PAL for the first group and mode 0.
    const std::string folder = sub.empty() ? std::string(g.folder) + "\\" + videoModeShortName(mode) : sub;
    std::string posix = folder;
    for (char& c : posix)
      if (c == '\\') c = '/';
    // Save is given a path on the mapped drive, so the folder is made beforehand through root.
    std::filesystem::create_directories(root + "/" + posix);
    EXPECT_TRUE(preset->Save(("P:\\" + folder + "\\" + name).c_str()));
    // The preset came from the adapters' factory and goes back through its counterpart rather than
    // through delete.
    DeleteFormatAdapterPreset(preset);
  }
  bool exists(const Group& g, int mode, const std::string& name) {
    return std::filesystem::exists(root + "/" + g.folder + "/" + videoModeShortName(mode) + "/" + name);
  }
  // The item data is a pointer to the name's characters, not a copy, so reading it is valid just
  // as long as the list keeps those characters in place.
  std::vector<std::string> items() {
    std::vector<std::string> out;
    for (int i = 0; i < box.GetCount(); ++i)
      out.emplace_back(reinterpret_cast<const char*>(box.GetItemData(i)));
    return out;
  }
  // The colours an item is drawn with (selected or not): its text's among
  // the blended edges.
  std::set<COLORREF> drawnColours(int index, bool selected) {
    CClientDC screen(&host);
    CDC mem;
    mem.CreateCompatibleDC(&screen);
    CBitmap bitmap;
    bitmap.CreateCompatibleBitmap(&screen, 200, 16);
    CBitmap* old = mem.SelectObject(&bitmap);
    // An odd marker colour: finding RGB(1, 2, 3) among the pixels shows that the drawing kept the
    // text colour it was handed.
    mem.SetTextColor(RGB(1, 2, 3));
    mem.SetBkColor(RGB(255, 255, 255));
    DRAWITEMSTRUCT item{};
    item.CtlType = ODT_COMBOBOX;
    item.itemID = UINT(index);
    item.itemState = selected ? ODS_SELECTED : 0;
    item.hDC = mem.GetSafeHdc();
    item.rcItem = RECT{0, 0, 200, 16};
    item.itemData = box.GetItemData(index);
    // Calls the owner-draw routine directly on a memory bitmap, so neither the selection nor the
    // visibility of the real control matters.
    box.DrawItem(&item);
    std::set<COLORREF> found;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 200; ++x) found.insert(mem.GetPixel(x, y));
    // The bitmap is destroyed before the device context, and GDI will not delete a bitmap that is
    // still selected.
    mem.SelectObject(old);
    return found;
  }

  std::string root;
  FFPresets presets;
  // Declared before the box, which holds a pointer to it, so the box is destroyed first.
  MCPresetList list;
  CMCPresetComboBox box;
  // The boxes, asked and files vectors log what was shown; answers is input that the responder
  // uses up.
  std::vector<std::string> boxes, asked, answers, files;
  std::string pick;
  std::string nameShot;  // the next name dialog's screenshot
  bool nameShotMatches = false;
};

TEST_F(PresetListTest, DefaultsFirstInGreenAndAUserFileNamedLikeOneShownOnce) {
  for (const Group& g : kGroups) {
    SCOPED_TRACE(g.name);
    // This file shares its name with a default, so the list must hold three entries, not four.
    writePreset(g, 0, "PAL Low Quality.ini");
    writePreset(g, 0, "mine.ini");
    MCPresets* group = presets.find(g.fileFormat);
    // The group's record has to be set before the load, which selects the entry it names: index 2,
    // after the two defaults.
    group->activeNames()[0] = "mine.ini";
    ASSERT_TRUE(list.load(0, &box, group));
    EXPECT_EQ(items(), (std::vector<std::string>{"PAL Low Quality.ini", "PAL Hi  Quality.ini", "mine.ini"}));
    EXPECT_EQ(box.GetCurSel(), 2) << "the active name is selected";
    EXPECT_EQ(list.selectedName(&box), "mine.ini");
    auto drawnIn = [&](int index, bool selected, COLORREF c) {
      // Edge smoothing adds blended shades to the set, so the checks ask whether a colour is
      // present rather than compare whole sets.
      return drawnColours(index, selected).count(c) > 0;
    };
    EXPECT_TRUE(drawnIn(0, false, RGB(0, 170, 0)));
    EXPECT_TRUE(drawnIn(0, true, RGB(0, 170, 0)));
    EXPECT_TRUE(drawnIn(0, true, ::GetSysColor(COLOR_HIGHLIGHT)));
    EXPECT_TRUE(drawnIn(2, false, RGB(1, 2, 3))) << "the control's text colour";
    EXPECT_FALSE(drawnIn(2, false, RGB(0, 170, 0)));
    EXPECT_TRUE(drawnIn(2, true, ::GetSysColor(COLOR_HIGHLIGHTTEXT)));
    box.setPresetList(nullptr);
    EXPECT_TRUE(drawnIn(0, false, RGB(255, 0, 0))) << "unbound: red";
    EXPECT_TRUE(drawnIn(2, false, RGB(255, 0, 0)));
    // Bound again so that the next group's load and the dropped list below draw with their normal
    // colours.
    box.setPresetList(&list);
  }
  // The dropped list: defaults in green, the user's file in the list's colour.
  box.SetCurSel(0);
  box.ShowDropDown(TRUE);
  tarn::ui::PumpUntilIdle();
  RECT r;
  box.GetWindowRect(&r);
  r.bottom = r.top + 90;
  // The dropped list is a window of its own below the control, so the picture is cut from the
  // desktop: 90 pixels down from the control's top edge.
  EXPECT_TRUE(tarn::ui::MatchesReference(tarn::ui::Crop(tarn::ui::CaptureDesktop(), r),
                                         reference("preset_list.png")));
  box.ShowDropDown(FALSE);
}

TEST_F(PresetListTest, DeletingTheActivePresetSelectsTheFirstDefault) {
  const Group& g = kGroups[0];
  writePreset(g, 0, "mine.ini");
  writePreset(g, 0, "other.ini");
  MCPresets* group = presets.find(g.fileFormat);
  group->activeNames()[0] = "mine.ini";
  ASSERT_TRUE(list.load(0, &box, group));
  box.SetCurSel(0);
  EXPECT_FALSE(list.deleteSelected(&box));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: Can't delete default presets"});
  // The entries are the two defaults, then mine.ini and other.ini, so index 2 is the active user
  // preset.
  box.SetCurSel(2);
  EXPECT_TRUE(list.deleteSelected(&box));
  EXPECT_FALSE(exists(g, 0, "mine.ini"));
  EXPECT_EQ(items(), (std::vector<std::string>{"PAL Low Quality.ini", "PAL Hi  Quality.ini", "other.ini"}));
  EXPECT_EQ(box.GetCurSel(), 0);
  // The list's own active name moves to the first default at once, while the group's record still
  // holds the deleted name.
  EXPECT_EQ(list.activeName(), "PAL Low Quality.ini");
  EXPECT_EQ(group->activeNames()[0], "mine.ini") << "the record changes when the user picks an entry";
}

TEST_F(PresetListTest, CopyAsksUntilTheNameIsFreeAndCancelCopiesNothing) {
  for (const Group& g : kGroups) {
    SCOPED_TRACE(g.name);
    writePreset(g, 0, "PAL Low Quality.ini");
    writePreset(g, 0, "mine.ini");
    writePreset(g, 0, "taken.ini");
    ASSERT_TRUE(list.load(0, &box, presets.find(g.fileFormat)));
    box.SetCurSel(2);
    asked.clear();
    // The first two names exist, the second being the source itself, so the dialog comes up three
    // times. After a refusal it starts from the name just refused.
    answers = {"taken.ini", "mine.ini", "copy.ini"};
    EXPECT_TRUE(list.copySelected(&box));
    EXPECT_EQ(asked, (std::vector<std::string>{"Enter preset name [mine.ini]",
                                               "Preset already exists. Choose different name. [taken.ini]",
                                               "Preset already exists. Choose different name. [mine.ini]"}));
    EXPECT_TRUE(exists(g, 0, "copy.ini"));
    EXPECT_EQ(items().back(), "copy.ini");
    EXPECT_EQ(box.GetCurSel(), box.GetCount() - 1);
    // Cancelled in the loop: nothing.
    const int count = box.GetCount();
    // The one answer is refused and the queue is then empty, so the second dialog is cancelled.
    answers = {"taken.ini"};
    EXPECT_FALSE(list.copySelected(&box));
    EXPECT_EQ(box.GetCount(), count);
    // The dialog as it first asks: the prompt above the selected name.
    if (g.fileFormat == kGroups[0].fileFormat) nameShot = "preset_name.png";
    answers = {};
    EXPECT_FALSE(list.copySelected(&box));
    EXPECT_EQ(box.GetCount(), count);
    // The default of the mode copies too (it loads).
    box.SetCurSel(0);
    answers = {"pal copy.ini"};
    EXPECT_TRUE(list.copySelected(&box));
    EXPECT_TRUE(exists(g, 0, "pal copy.ini"));
  }
  // The flag starts as false, so this also fails if the name dialog never came up for its picture.
  EXPECT_TRUE(nameShotMatches);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PresetListTest, ImportCopiesAValidPresetUnderAFreeName) {
  const Group& g = kGroups[1];
  writePreset(g, 8, "outside.ini", "elsewhere");
  // Saving to "elsewhere" did not create the mode's own preset folder, so it is made here for the
  // import to copy into.
  std::filesystem::create_directories(root + "/" + g.folder + "/" + videoModeShortName(8));
  engine_test::writeFile(root + "/elsewhere/junk.ini", "not a preset");
  ASSERT_TRUE(list.load(8, &box, presets.find(g.fileFormat)));
  pick = "P:\\elsewhere\\outside.ini";
  EXPECT_TRUE(list.importFile(&box));
  EXPECT_TRUE(exists(g, 8, "outside.ini"));
  EXPECT_EQ(list.selectedName(&box), "outside.ini");
  // Again: the name is taken; the dialog always starts from the file's own name.
  answers = {"outside.ini", "second.ini"};
  EXPECT_TRUE(list.importFile(&box));
  // The log holds two entries, both from the second import: the first found its name free and did
  // not ask. Unlike copying, a refused name is not offered again as the starting text.
  EXPECT_EQ(asked, (std::vector<std::string>{"Preset already exists. Choose different name. [outside.ini]",
                                             "Preset already exists. Choose different name. [outside.ini]"}));
  EXPECT_TRUE(exists(g, 8, "second.ini"));
  EXPECT_EQ(files.front(), list.folder()) << "the dialog starts in the preset folder";
  pick = "P:\\elsewhere\\junk.ini";
  // An invalid file is turned down with one message box, and the still empty answers queue plays
  // no part.
  EXPECT_FALSE(list.importFile(&box));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: The preset is not valid"});
  pick.clear();
  EXPECT_FALSE(list.importFile(&box)) << "cancelled";
}

TEST_F(PresetListTest, EditRefusesDefaultsSavesUserPresetsAndNeedsAMode) {
  const Group& g = kGroups[0];
  writePreset(g, 0, "mine.ini");
  ASSERT_TRUE(list.load(0, &box, presets.find(g.fileFormat)));
  box.SetCurSel(0);
  EXPECT_FALSE(list.editSelected(&box));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: Can't edit default presets"});
  boxes.clear();
  box.SetCurSel(2);
  const auto before = std::filesystem::last_write_time(root + "/MCPresets/PAL/mine.ini");
  EXPECT_TRUE(list.editSelected(&box)) << "accepted and saved back";
  EXPECT_TRUE(boxes.empty());
  // Not a strict comparison, because a quick save can fall within the same tick of the file
  // system's clock.
  EXPECT_GE(std::filesystem::last_write_time(root + "/MCPresets/PAL/mine.ini"), before);
  // The list is not reloaded after the file is spoiled, so the entry is still there and the
  // failure comes from loading it at the moment of editing.
  engine_test::writeFile(root + "/MCPresets/PAL/mine.ini", "broken");
  EXPECT_FALSE(list.editSelected(&box));
  EXPECT_EQ(boxes, std::vector<std::string>{"Error: Can't load preset mine.ini"});
  // No video mode: nothing at all.
  boxes.clear();
  EXPECT_FALSE(list.load(int(VID_INVALID), &box, presets.find(g.fileFormat)));
  EXPECT_FALSE(list.editSelected(&box));
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PresetListTest, AnEmptyListAndAFailedLoadAreSafe) {
  const Group& g = kGroups[0];
  writePreset(g, 0, "mine.ini");
  ASSERT_TRUE(list.load(0, &box, presets.find(g.fileFormat)));
  ASSERT_EQ(box.GetCount(), 3);
  box.SetCurSel(2);
  // A failed load empties the names: the control goes empty with them.
  EXPECT_FALSE(list.load(0, &box, nullptr));
  EXPECT_EQ(box.GetCount(), 0);
  // Forces a repaint after the names are gone; an item left behind would have its drawing follow a
  // pointer to a freed name.
  box.Invalidate();
  tarn::ui::PumpUntilIdle();
  // Nothing selected: the operations do nothing and ask nothing.
  EXPECT_FALSE(list.editSelected(&box));
  EXPECT_FALSE(list.deleteSelected(&box));
  EXPECT_FALSE(list.copySelected(&box));
  EXPECT_EQ(list.selectedName(&box), "");
  // A mode with no defaults and no files: an empty list, the same.
  ASSERT_TRUE(list.load(13, &box, presets.find(g.fileFormat)));
  EXPECT_EQ(box.GetCount(), int(list.defaultNames().size()));
  // Runs only if the mode turns out to have no defaults; otherwise the count check above is all
  // that is tested for it.
  if (box.GetCount() == 0) {
    EXPECT_FALSE(list.deleteSelected(&box));
    EXPECT_FALSE(list.copySelected(&box));
  }
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(asked.empty());
  // Appending names never moves the ones the items point at.
  ASSERT_TRUE(list.load(0, &box, presets.find(g.fileFormat)));
  const char* first = reinterpret_cast<const char*>(box.GetItemData(2));
  // Forty additions give the list's storage ample reason to grow. In the first round copy0.ini
  // appears on disk and mine.ini is copied to copy0b.ini, a name that is still free.
  for (int i = 0; i < 40; ++i) {
    writePreset(g, 0, "copy" + std::to_string(i) + ".ini");
    box.SetCurSel(2);
    answers = {"copy" + std::to_string(i) + "b.ini"};
    ASSERT_TRUE(list.copySelected(&box));
  }
  // Compares the addresses themselves, since equal text at a new address would still leave the
  // older items dangling.
  EXPECT_EQ(reinterpret_cast<const char*>(box.GetItemData(2)), first);
  EXPECT_STREQ(first, "mine.ini");
}

}  // namespace
