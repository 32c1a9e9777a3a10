// Encoder preset groups over the MPEG-2 and H.264 adapters' presets: stored
// names by format version, the active preset and its fallback to the mode's
// default preset file, and the settings' hooks.
#include "Presets.h"

#include <gtest/gtest.h>
#include <msxml2.h>

#include <filesystem>
#include <list>
#include <string>

#include "ErrorLog.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"
#include "TFFileAdapters.h"
#include "XMLContainer.h"
#include "engine_test_support.h"

namespace {

using engine_test::MemoryContainer;

// Empties the log as it reads it, so a check sees just the messages logged since the previous
// call; a second call straight after returns an empty list.
std::list<std::string> takeErrors() {
  std::list<std::string> lines;
  ErrorLog::instance().copyTo(lines);
  ErrorLog::instance().clear();
  return lines;
}

// Program paths begin at P:\, which is mapped to a scratch directory. The tests reach the same
// files in two ways: the preset code through P:\, the C++ library through root_. The program
// folder and the error log outlive a test, so both are reset on the way out.
class Presets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitExternalAdapters(); }
  void SetUp() override {
    root_ = engine_test::mapScratchDrive('P', "presets");
    setProgramFolderForTests("P:\\");
    ErrorLog::instance().clear();
  }
  void TearDown() override {
    setProgramFolderForTests("");
    ErrorLog::instance().clear();
  }
  // Saves a preset of the group made for the mode as the given file of the
  // mode's preset folder.
  void writePreset(const char* group, const char* folder, int mode, const std::string& name) {
    // The preset comes as a raw pointer and goes back through DeleteFormatAdapterPreset, not
    // delete. A fatal assertion in this helper returns from the helper alone; the calling test
    // runs on, marked as failed.
    Preset* preset = CreateFormatAdapterPreset(group);
    ASSERT_NE(preset, nullptr) << group;
    PresetInit init;
    init.hasVideo = 1;
    init.video_mode = mode;
    ASSERT_TRUE(preset->Init(init));
    // The mode's folder is made through the host path before Save writes to it through the drive
    // letter. For "MCPresets" and mode 0 that is root_/MCPresets/PAL, seen by Save as
    // P:\MCPresets\PAL\.
    const std::string dir = root_ + "/" + folder + "/" + videoModeShortName(mode);
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(
        preset->Save(("P:\\" + std::string(folder) + "\\" + videoModeShortName(mode) + "\\" + name).c_str()));
    DeleteFormatAdapterPreset(preset);
  }
  std::string root_;
};

// The three stages depend on their order, because files written by one stay on disk for the next:
// first no file exists, then the default alone, then the chosen file as well.
TEST_F(Presets, ActivePresetFallsBackToTheModesDefaultFile) {
  struct Group {
    int fileFormat;
    const char* name;
    // The folder need not equal the group's name: format 9 has the group MCPreset in the folder
    // MCPresets, while format 11 uses one word for both.
    const char* folder;
  } groups[] = {{9, "MCPreset", "MCPresets"}, {11, "MCH264Preset", "MCH264Preset"}};
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    FFPresets presets;
    presets.createDefaultGroups();
    MCPresets* group = presets.find(g.fileFormat);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->groupName(), g.name);
    std::string folder;
    EXPECT_TRUE(group->getPresetFolder(0, folder));
    EXPECT_EQ(folder, std::string("P:\\") + g.folder + "\\PAL\\");
    // Short names exist for modes 0 to 22, so 23 is the first mode without one. The call returns
    // false, yet the string is still overwritten, with the bare program folder.
    EXPECT_FALSE(group->getPresetFolder(23, folder));
    EXPECT_EQ(folder, "P:\\");

    // Neither the chosen file nor the default exists.
    presets.setActivePresetName(g.fileFormat, 0, "chosen.ini");
    PresetInit init;
    init.hasVideo = 1;
    init.video_mode = 0;
    EXPECT_EQ(presets.loadActivePreset(g.fileFormat, 0, init), nullptr);
    EXPECT_EQ(takeErrors(),
              (std::list<std::string>{"Can't load selected active MainConcept preset.",
                                      "Critical error Can't fallback to default MainConcept Preset"}));
    // A fallback that fails leaves the user's choice in place; the name is replaced once the
    // default file can be loaded.
    EXPECT_EQ(group->activeNames().at(0), "chosen.ini");

    // The default exists: it becomes the active name and is loaded.
    writePreset(g.name, g.folder, 0, findPresetFile(0));
    // The active name is still chosen.ini, which has no file yet, so this load logs the first
    // message and then succeeds with the default.
    Preset* preset = presets.loadActivePreset(g.fileFormat, 0, init);
    EXPECT_NE(preset, nullptr);
    DeleteFormatAdapterPreset(preset);
    EXPECT_EQ(takeErrors(), std::list<std::string>{"Can't load selected active MainConcept preset."});
    EXPECT_EQ(group->activeNames().at(0), findPresetFile(0));

    // The chosen file exists: no message.
    writePreset(g.name, g.folder, 0, "chosen.ini");
    // The fallback above replaced the active name with the default's. Without setting it again,
    // the default would load with no message and the chosen file would go untested.
    presets.setActivePresetName(g.fileFormat, 0, "chosen.ini");
    preset = presets.loadActivePreset(g.fileFormat, 0, init);
    EXPECT_NE(preset, nullptr);
    DeleteFormatAdapterPreset(preset);
    EXPECT_TRUE(takeErrors().empty());
    EXPECT_TRUE(group->isValidPreset(0, root_ + "/" + g.folder + "/PAL/chosen.ini", true));
    EXPECT_FALSE(group->isValidPreset(32, "chosen.ini", false));  // the invalid mode
  }
  FFPresets presets;
  presets.createDefaultGroups();
  PresetInit init;
  // Unlike a missing file, a format without a group is not an error: the result is null and the
  // log stays empty.
  EXPECT_EQ(presets.loadActivePreset(2, 0, init), nullptr);  // no group for the format
  EXPECT_TRUE(takeErrors().empty());
}

TEST_F(Presets, SettingsLoadTheActivePresetForTheirFormatAndMode) {
  writePreset("MCPreset", "MCPresets", 8, "mine.ini");
  Settings s;
  // The settings' own calls take no format or mode: FileFormat picks the group and VideoMode the
  // entry in it, here format 9 and mode 8, matching the file written above.
  s.FileFormat = 9;
  s.VideoMode = 8;
  s.Tracks = 1;
  ASSERT_NE(s.currentFormatPresets(), nullptr);
  s.setActivePresetName("mine.ini");
  EXPECT_EQ(s.currentFormatPresets()->activeNames().at(8), "mine.ini");
  EXPECT_TRUE(s.loadActivePreset());
  EXPECT_NE(Settings::activePreset(), nullptr);
  // The loaded preset is static, shared by all Settings objects. Moving to a format without a
  // group also makes the next load release it, so it does not outlast the test.
  s.FileFormat = 2;
  EXPECT_EQ(s.currentFormatPresets(), nullptr);
  EXPECT_FALSE(s.loadActivePreset());  // the old one is given back, none is left
  EXPECT_EQ(Settings::activePreset(), nullptr);
  EXPECT_TRUE(takeErrors().empty());
}

class PresetStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK rather than S_FALSE shows that COM was not yet initialised on this thread, so the
    // single CoUninitialize in TearDown balances it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(doc_.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
  }
  void TearDown() override {
    // The document must be released before COM closes; otherwise the smart pointer would release
    // it in the fixture's destructor, after CoUninitialize.
    doc_.Release();
    CoUninitialize();
  }
  IXMLDOMDocument2Ptr doc_;
};

// A container that hands out one prepared child for the group's folder name.
class ParentContainer : public MemoryContainer {
 public:
  // Builds a new container from the prepared values at each call, so one parent can serve several
  // loads, as the last part of the load test does.
  DataContainer* createChild(const DataText& name) override {
    asked.push_back(name);
    if (!child) return nullptr;
    auto* copy = new MemoryContainer;
    for (const auto& [k, v] : child->values) copy->preset(k, v);
    writes = copy;
    return copy;
  }
  struct Values {
    std::vector<std::pair<std::string, std::string>> values;
  };
  // Null stands for a group that was not stored; a child with no values stands for a group stored
  // without names. Loading treats the two differently.
  std::unique_ptr<Values> child;
  std::vector<std::string> asked;
  MemoryContainer* writes = nullptr;
};

TEST_F(PresetStore, LoadFillsEveryModeAndSharedNamesComeBackEqual) {
  struct Case {
    // The version decides the key: 14393 reads the short name with a V in front, 13000 the bare
    // one. The 13000 case stores both NTSC and VNTSC to show that the bare key is taken.
    int version;
    std::vector<std::pair<std::string, std::string>> values;
    int mode;
    std::string expected;
  } cases[] = {
      {14393, {{"VPAL", "a.ini"}}, 0, "a.ini"},
      {14393, {{"VPAL", "a.ini"}}, 1, findPresetFile(1)},  // empty: the default file
      {13000, {{"NTSC", "n.ini"}, {"VNTSC", "v.ini"}}, 1, "n.ini"},
      {14393, {{"V2KP_2400", "k.ini"}}, 21, "k.ini"},
      {14393, {{"V2KP_2400", "k.ini"}}, 22, "k.ini"},
      {14393, {{"V1080P_3000", "t.ini"}}, 13, "t.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MCPresets group;
    group.setNames("MCPreset", "MCPresets");
    // No case stores a name for mode 5, so this old name must give way to the mode's default once
    // the child holds at least one value.
    group.activeNames()[5] = "old.ini";
    ParentContainer parent;
    parent.child = std::make_unique<ParentContainer::Values>();
    parent.child->values = c.values;
    group.load(parent, c.version);
    EXPECT_EQ(parent.asked, std::vector<std::string>{"MCPresets"});
    EXPECT_EQ(group.activeNames().at(c.mode), c.expected);
    EXPECT_EQ(group.activeNames().size(), 23u);  // every mode of the short-name table
    EXPECT_EQ(group.activeNames().at(5), findPresetFile(5));
  }
  // No child: the names in memory stay; an empty child into an empty map
  // fills every mode with its default.
  MCPresets group;
  group.setNames("MCPreset", "MCPresets");
  group.activeNames()[5] = "old.ini";
  ParentContainer none;
  group.load(none, 14393);
  EXPECT_EQ(group.activeNames().size(), 1u);
  ParentContainer empty;
  empty.child = std::make_unique<ParentContainer::Values>();
  group.load(empty, 14393);
  EXPECT_EQ(group.activeNames().at(5), "old.ini");  // an empty child keeps a filled map
  MCPresets fresh;
  fresh.setNames("MCPreset", "MCPresets");
  // The same empty child as before, but this map has no names yet, so the defaults are filled in.
  fresh.load(empty, 14393);
  EXPECT_EQ(fresh.activeNames().at(9), findPresetFile(9));
}

TEST_F(PresetStore, SaveWritesOneKeyPerShortNameTheHigherModesName) {
  ASSERT_EQ(doc_->loadXML(_bstr_t("<Settings/>")), VARIANT_TRUE);
  XMLContainer settings(doc_->GetdocumentElement(), doc_);
  FFPresets presets;
  presets.createDefaultGroups();
  presets.setActivePresetName(9, 0, "pal.ini");
  presets.setActivePresetName(9, 21, "twentyone.ini");
  presets.setActivePresetName(9, 22, "twentytwo.ini");
  presets.setActivePresetName(11, 1, "ntsc.ini");
  presets.save(settings);
  IXMLDOMNodeListPtr groups = doc_->GetdocumentElement()->GetchildNodes();
  ASSERT_EQ(groups->Getlength(), 2);
  IXMLDOMElementPtr mpeg(groups->Getitem(0));
  XMLContainer mpegValues(mpeg, doc_);
  ASSERT_TRUE(mpegValues.load());
  // Three names were set, but modes 21 and 22 share the key V2KP_2400, so two values remain and
  // mode 22's name wins. Modes without a name add no key.
  EXPECT_EQ(mpegValues.count(), 2);
  std::string name;
  EXPECT_TRUE(mpegValues.getString("V2KP_2400", name));
  EXPECT_EQ(name, "twentytwo.ini");
  EXPECT_TRUE(mpegValues.getString("VPAL", name));
  EXPECT_EQ(name, "pal.ini");
  EXPECT_EQ(_bstr_t(groups->Getitem(1)->GetnodeName()).narrow(), "MCH264Preset");

  FFPresets copy;
  copy.copyFrom(presets);
  EXPECT_TRUE(copy == presets);
  // Changing the copy must make the two unequal, which shows that it holds its own names and that
  // the comparison reaches the second group.
  copy.setActivePresetName(11, 1, "other.ini");
  EXPECT_FALSE(copy == presets);
}

}  // namespace
