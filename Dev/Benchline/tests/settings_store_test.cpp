// Settings moved to and from containers: every group across a restart, the
// keys each group writes, migration of older versions, and values that do not
// belong in their field.
#include <gtest/gtest.h>
#include <msxml2.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "AppLog.h"
#include "RegestryContainer.h"
#include "Settings.h"
#include "XMLContainer.h"
#include "engine_test_support.h"

namespace {

using engine_test::MemoryContainer;
using engine_test::readFile;

// Checks Settings::save and Settings::load against three kinds of container: in memory, registry
// and XML. Most tests start from fillAll, pass the record through a container under some group
// mask, and compare the result with expectStoredFieldsEqual. The recent projects are not part of a
// Settings record but one list shared by the whole process, so the fixture and several tests clear
// it to keep earlier entries out. Rejected values are checked twice, by the field that stays as it
// was and by the line in the main log, which the fixture opens on a scratch drive.
const char* const kSettingsKey = "Software\\Tarnfell\\Arvenna";

// Every stored field away from its default, within its domain.
void fillAll(Settings& s) {
  // These values must differ from the defaults, or a load that skipped a field would go unnoticed.
  // They must also lie inside each domain, because load refuses the others and keeps the old
  // value. A new stored field needs a line here and one in expectStoredFieldsEqual, or these tests
  // do not cover it.
  s.VideoMode = 9;
  s.SingleLink = true;
  s.Scaling = true;
  s.Flip = true;  // saved, never loaded
  s.MemoryFormat = 8;
  s.FileFormat = 11;
  s.TimeCodeMode = 2;
  s.Tracks = 0x1FF;
  s.AudioUseExt = false;
  s.AudoUseBWF = false;
  s.AudioInterleaved = true;
  // The trailing blank is deliberate: it has to survive the registry, while the project file test
  // replaces this value because a document drops it.
  s.NamePattern = "take ";
  s.EDLHandles = 25;
  s.EDLOutinclusive = true;
  s.EDLNameConstruct = 5;
  s.TransferCharacteristics = 3;
  s.CaptureTimecodeSource = 2;
  s.PreviewLUT.UsePreviewLUT = true;
  s.PreviewLUT.GenerateLUT = false;
  s.PreviewLUT.UseOneLUT = false;
  // The last number sits on the edge of its domain: a soft clip of 50 loads, while the bad-value
  // test has 51 refused.
  s.PreviewLUT.shared = {1, 1023, 4.0, 0.0, 50};
  s.PreviewLUT.red = {90, 680, 0.55, 1.25, 3};
  s.PreviewLUT.green = {91, 681, 0.125, 1.5, 4};
  s.PreviewLUT.blue = {92, 682, 0.3, 2.2, 5};
  s.PreviewLUT.LUTFileName = "D:\\Luts\\film stock.lut";
  s.DeviceId = 2;
  s.ScratchDisk = "D:\\Scratch Disk\\";
  s.WideScreen = true;
  s.PreviewDropWarn = false;
  s.PreCreate = false;
  s.Preroll = 7;
  s.CreateFoldersMode = 0;
  s.ForceScaling = true;
  s.ForceScalingVal = true;
  s.DeckPort = "COM12";
  s.PutVideo = false;
  s.PrintMode = 2;
  s.CaptureOffset = -3;
  s.PrintOffset = 4;
  s.TimeCodeSource = 2;
  s.BinViewDetails = 0x15;
  s.PlayListViewDetails = 0x6A;
  s.UIFlags = 0x0D;
  s.Presets.setActivePresetName(9, 0, "PAL Hi  Quality.ini");
  s.Presets.setActivePresetName(11, 9, "mine.ini");
}

// Compares the fields one by one so that a failure names the field. For the presets it looks at
// the two names that fillAll sets, group 9 entry 0 and group 11 entry 9, so both records need
// those entries before the call.
void expectStoredFieldsEqual(const Settings& a, const Settings& b) {
#define EQ(field) EXPECT_EQ(a.field, b.field) << #field
  EQ(VideoMode);
  EQ(SingleLink);
  EQ(Scaling);
  EQ(Flip);
  EQ(MemoryFormat);
  EQ(FileFormat);
  EQ(TimeCodeMode);
  EQ(Tracks);
  EQ(AudioUseExt);
  EQ(AudoUseBWF);
  EQ(AudioInterleaved);
  EQ(NamePattern);
  EQ(EDLHandles);
  EQ(EDLOutinclusive);
  EQ(EDLNameConstruct);
  EQ(TransferCharacteristics);
  EQ(CaptureTimecodeSource);
  EXPECT_TRUE(a.PreviewLUT == b.PreviewLUT);
  EQ(PreviewLUT.LUTFileName);
  EQ(DeviceId);
  EQ(ScratchDisk);
  EQ(WideScreen);
  EQ(PreviewDropWarn);
  EQ(PreCreate);
  EQ(Preroll);
  EQ(CreateFoldersMode);
  EQ(ForceScaling);
  EQ(ForceScalingVal);
  EQ(DeckPort);
  EQ(PutVideo);
  EQ(PrintMode);
  EQ(CaptureOffset);
  EQ(PrintOffset);
  EQ(TimeCodeSource);
  EQ(BinViewDetails);
  EQ(PlayListViewDetails);
  EQ(UIFlags);
#undef EQ
  const MCPresets* ga = a.Presets.find(9);
  const MCPresets* gb = b.Presets.find(9);
  // A fatal failure here leaves only this helper; the calling test carries on.
  ASSERT_TRUE(ga && gb);
  EXPECT_EQ(ga->activeNames().at(0), gb->activeNames().at(0));
  EXPECT_EQ(a.Presets.find(11)->activeNames().at(9), b.Presets.find(11)->activeNames().at(9));
}

// Newest first, the order in which the list holds them. Tests therefore add them from the back, so
// that one.xml goes in last and ends up in front.
const std::vector<std::string> kRecent = {"D:\\p\\one.xml", "D:\\p\\two.xml", "D:\\p\\three.xml",
                                          "D:\\p\\four.xml"};

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    logRoot_ = engine_test::mapScratchDrive('L', "settings-log");
    ASSERT_TRUE(openAppLogsIn("L:\\"));
    // The list outlives each test in the process, so it is emptied both here and in TearDown.
    RecentProjects().clear();
  }
  void TearDown() override {
    closeAppLogs();
    RecentProjects().clear();
  }
  std::string mainLog() { return readFile(logRoot_ + "/" + appLogPath().substr(3)); }
  std::string logRoot_;
};

// The second half of the restart test, run in a process of its own by the
// first half.
TEST_F(SettingsStore, RestartChildLoadsWhatTheParentSaved) {
  // The variable is set only on the command line that the parent test builds. In an ordinary run
  // of the whole program this test therefore skips itself.
  const char* store = std::getenv("ARV_SETTINGS_CHILD");
  if (!store) GTEST_SKIP() << "run by OneProcessSavesTheNextLoads";
  setenv("TARNFELL_REGISTRY", store, 1);  // the test runner gave this process a store of its own
  Settings loaded;
  RegestryContainer registry(kSettingsKey);
  ASSERT_TRUE(registry.opened());
  ASSERT_TRUE(registry.load());
  loaded.load(registry, SettingsGroupAll);
  Settings expected;
  fillAll(expected);
  // Flip was saved as true, but load leaves it false, so the expected record has to differ from
  // fillAll here.
  expected.Flip = false;
  expectStoredFieldsEqual(loaded, expected);
  EXPECT_EQ(std::vector<std::string>(RecentProjects().begin(), RecentProjects().end()), kRecent);
}

TEST_F(SettingsStore, OneProcessSavesTheNextLoads) {
  const std::string store = testing_support::ScratchRoot() + "/restart-registry";
  setenv("TARNFELL_REGISTRY", store.c_str(), 1);
  {
    Settings saved;
    fillAll(saved);
    addRecentProject("D:\\p\\old.xml");  // the fifth: not kept
    // After this loop the list reads one, two, three, four, and old.xml has dropped off the end.
    // Adding two.xml again gives two, one, three, four, and adding one.xml again restores the
    // order of kRecent with no entry doubled.
    for (auto it = kRecent.rbegin(); it != kRecent.rend(); ++it) addRecentProject(*it);
    addRecentProject(kRecent[1]);
    addRecentProject(kRecent[0]);  // moved to the front, one copy
    RegestryContainer registry(kSettingsKey);
    ASSERT_TRUE(registry.opened());
    // Clears keys that an earlier run may have left, so that the child can find only what this
    // save wrote.
    registry.deleteTree();
    ASSERT_TRUE(saved.save(registry, SettingsGroupAll));
  }
  // readlink adds no terminator. The zeroed buffer and the length of one less than its size keep
  // the path a proper string.
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // Runs this same program again with a filter for the child test alone. The child shares no
  // memory with this process, so whatever it loads must have come from the store.
  const std::string command = "ARV_SETTINGS_CHILD='" + store + "' '" + self +
                              "' --gtest_filter=SettingsStore.RestartChildLoadsWhatTheParentSaved"
                              " > '" +
                              store + ".out' 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(store + ".out");
  // The exit status is not enough, because a run whose only test was skipped also exits with 0.
  // The summary line shows that the child's test really ran and passed.
  EXPECT_NE(readFile(store + ".out").find("[  PASSED  ] 1 test"), std::string::npos)
      << readFile(store + ".out");
}

TEST_F(SettingsStore, EachGroupWritesItsKeysInOrder) {
  Settings s;
  // Six entries are added but four are kept: files 5, 4, 3 and 2, which become RecentEntry0 to
  // RecentEntry3.
  for (int i = 0; i < 6; ++i) addRecentProject("D:\\p\\" + std::to_string(i) + ".xml");
  // The lists fix both the order and the exact spelling of the keys. Spellings such as AudoUseBWF
  // and LUTRefWHite belong to the stored form: with a changed one, load would no longer find what
  // an earlier save wrote. Version comes first under each mask, even under 0, which writes nothing
  // else.
  struct Case {
    int groups;
    std::vector<std::string> keys;
  } cases[] = {
      {SettingsGroupProject,
       {"Version",
        "VideoMode",
        "SingleLink",
        "Scaling",
        "Flip",
        "MemoryFormat",
        "FileFormat",
        "TimeCodeMode",
        "Tracks",
        "AudioUseExt",
        "AudoUseBWF",
        "AudioInterleaved",
        "NamePattern",
        "EDLHandles",
        "EDLOutinclusive",
        "EDLNameConstruct",
        "TransferCharacteristics",
        "CaptureTimecodeSource",
        "UsePreviewLUT",
        "GenerateLUT",
        "UseOneLUT",
        "LUTRefBlack",
        "LUTRefWHite",
        "LUTFilmGamma",
        "LUTDispGamma",
        "LUTSoftClip",
        "LUTRefBlack_R",
        "LUTRefWHite_R",
        "LUTFilmGamma_R",
        "LUTDispGamma_R",
        "LUTSoftClip_R",
        "LUTRefBlack_G",
        "LUTRefWHite_G",
        "LUTFilmGamma_G",
        "LUTDispGamma_G",
        "LUTSoftClip_G",
        "LUTRefBlack_B",
        "LUTRefWHite_B",
        "LUTFilmGamma_B",
        "LUTDispGamma_B",
        "LUTSoftClip_B",
        "LUTFileName"}},
      {SettingsGroupGeneral,
       {"Version", "DeviceId", "ScratchDisk", "WideScreen", "PreviewDropWarn", "PreCreate", "Preroll",
        "CreateFoldersMode", "ForceScaling", "ForceScalingVal"}},
      {SettingsGroupDeck,
       {"Version", "DeckPort", "PutVideo", "PrintMode", "CaptureOffset", "PrintOffset", "TimeCodeSource"}},
      {SettingsGroupRecent, {"Version", "RecentEntry0", "RecentEntry1", "RecentEntry2", "RecentEntry3"}},
      {SettingsGroupView, {"Version", "BinViewDetails", "PlayListViewDetails", "UIFlags"}},
      {0, {"Version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    // A fresh container for each mask, since keys collects the names as they are written.
    MemoryContainer m;
    EXPECT_TRUE(s.save(m, c.groups));
    EXPECT_EQ(m.keys, c.keys);
  }
  MemoryContainer m;
  s.save(m, SettingsGroupRecent);
  std::string newest;
  m.getString("RecentEntry0", newest);
  EXPECT_EQ(newest, "D:\\p\\5.xml");
}

// What a project file's Settings element brings back: saved with the project
// group and loaded as a project load reads it (every group), every project
// key comes back as it was saved, and the machine's own settings (card,
// folders, preroll, deck, windows, recent projects, presets), which a
// project does not carry, stay as the loading record had them. The element
// goes through a file, as a project does.
TEST_F(SettingsStore, EveryProjectKeyComesBackThroughAProjectFile) {
  Settings saved;
  fillAll(saved);
  saved.NamePattern = "take";  // a document's texts lose the blanks around them
  // Gives both records the preset names that the comparison reads. They differ from the names in
  // fillAll, so a preset carried over by the project file would show.
  const auto machine = [](Settings& s) {
    s.Presets.setActivePresetName(9, 0, "machine.ini");
    s.Presets.setActivePresetName(11, 9, "machine 2.ini");
  };
  const std::string file = testing_support::ScratchRoot() + "/project-settings.xml";
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    IXMLDOMDocument2Ptr doc;
    ASSERT_EQ(doc.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
    IXMLDOMElementPtr root = doc->createElement(_bstr_t("ArvennaProject"));
    // Declares the dt prefix that typed elements use, as in dt:dt='int'.
    root->setAttribute(_bstr_t("xmlns:dt"), _variant_t(_bstr_t("urn:schemas-microsoft-com:datatypes")));
    doc->appendChild(root);
    IXMLDOMElementPtr element = doc->createElement(_bstr_t("Settings"));
    root->appendChild(element);
    XMLContainer xml(element, doc);
    ASSERT_TRUE(saved.save(xml, SettingsGroupProject));
    ASSERT_EQ(doc->save(_variant_t(_bstr_t(file.c_str()))), S_OK);
  }
  Settings loaded;
  machine(loaded);
  for (auto it = kRecent.rbegin(); it != kRecent.rend(); ++it) addRecentProject(*it);
  {
    IXMLDOMDocument2Ptr doc;
    ASSERT_EQ(doc.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
    ASSERT_EQ(doc->load(_variant_t(_bstr_t(file.c_str()))), VARIANT_TRUE) << readFile(file);
    IXMLDOMNodePtr element = doc->GetdocumentElement()->GetchildNodes()->Getitem(0);
    ASSERT_EQ(element->GetnodeName().narrow(), "Settings");
    XMLContainer xml(IXMLDOMElementPtr(element), doc);
    ASSERT_TRUE(xml.load());
    // The mask asks for every group, although the file holds only the project keys. The keys it
    // lacks must leave their fields and the recent list untouched.
    ASSERT_TRUE(loaded.load(xml, SettingsGroupAll));
  }
  CoUninitialize();

  // Built from defaults plus the project fields, so that a machine setting of saved that came
  // through would differ. Flip is left out because it is never loaded.
  Settings expected;
  machine(expected);
  expected.VideoMode = saved.VideoMode;
  expected.SingleLink = saved.SingleLink;
  expected.Scaling = saved.Scaling;
  expected.MemoryFormat = saved.MemoryFormat;
  expected.FileFormat = saved.FileFormat;
  expected.TimeCodeMode = saved.TimeCodeMode;
  expected.Tracks = saved.Tracks;
  expected.AudioUseExt = saved.AudioUseExt;
  expected.AudoUseBWF = saved.AudoUseBWF;
  expected.AudioInterleaved = saved.AudioInterleaved;
  expected.NamePattern = saved.NamePattern;
  expected.EDLHandles = saved.EDLHandles;
  expected.EDLOutinclusive = saved.EDLOutinclusive;
  expected.EDLNameConstruct = saved.EDLNameConstruct;
  expected.TransferCharacteristics = saved.TransferCharacteristics;
  expected.CaptureTimecodeSource = saved.CaptureTimecodeSource;
  expected.PreviewLUT.assign(saved.PreviewLUT);  // flags, the four parameter sets and the file
  expectStoredFieldsEqual(loaded, expected);
  EXPECT_EQ(std::vector<std::string>(RecentProjects().begin(), RecentProjects().end()), kRecent);
}

// Which fields each load mask reads: the project bit reads the project,
// general and deck keys; the general and deck bits alone read nothing.
TEST_F(SettingsStore, EachLoadMaskReadsItsGroups) {
  Settings full;
  fillAll(full);
  full.Flip = false;
  for (auto it = kRecent.rbegin(); it != kRecent.rend(); ++it) addRecentProject(*it);
  MemoryContainer all;
  full.save(all, SettingsGroupAll);
  // The save above has already copied the four entries into the container. The list is emptied
  // here and again for each case, so entries found after a load can only have come from that load.
  RecentProjects().clear();
  struct Case {
    int groups;
    bool project, recent, view;
  } cases[] = {
      {SettingsGroupProject, true, false, false}, {SettingsGroupGeneral, false, false, false},
      {SettingsGroupDeck, false, false, false},   {SettingsGroupRecent, false, true, false},
      {SettingsGroupView, false, false, true},    {SettingsGroupAll, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    RecentProjects().clear();
    Settings s;
    s.load(all, c.groups);
    // Each check compares an equality with a flag, so it works in both directions: a group outside
    // the mask must leave its field different from full. That holds only while the values in
    // fillAll differ from the defaults.
    EXPECT_EQ(s.VideoMode == full.VideoMode, c.project);
    EXPECT_EQ(s.ScratchDisk == full.ScratchDisk, c.project);  // a general key
    EXPECT_EQ(s.DeckPort == full.DeckPort, c.project);        // a deck key
    EXPECT_EQ(s.PreviewLUT == full.PreviewLUT, c.project);
    EXPECT_EQ(RecentProjects().size(), c.recent ? 4u : 0u);
    EXPECT_EQ(s.UIFlags == full.UIFlags, c.view);
    if (c.recent) {
      EXPECT_EQ(std::vector<std::string>(RecentProjects().begin(), RecentProjects().end()), kRecent);
    }
  }
  RecentProjects().clear();
}

TEST_F(SettingsStore, MigrationAtEachVersionThreshold) {
  // The stored values are the same in each row apart from version and video mode, so an expected
  // value that differs from the stored one is the work of migration. Neighbouring rows sit on both
  // sides of a threshold: 287 and 288 for the time code mode, 512 and 513 for the tracks, 515 and
  // 516 for the pattern and forced scaling, 13631 and 13632 for the view details. An absent
  // version migrates nothing, just like 14393.
  struct Case {
    const char* version;  // null: no Version key
    int videoMode;
    int memoryFormat, fileFormat, tracks;
    const char* pattern;
    bool forceScalingVal;
    // Before 288 the result also depends on the video mode: the stored 3 becomes 4 in the rows
    // with modes 4 and 5, but stays 3 in those with modes 0 and 1.
    int timeCodeMode, binDetails;
  } cases[] = {
      {"0.1", 4, 3, 2, 3, "file", true, 4, 0x7F},    {"0.2", 0, 1, 2, 3, "file", true, 3, 0x7F},
      {"2", 1, 1, 2, 3, "file", true, 3, 0x7F},      {"3", 4, 8, 7, 3, "file", true, 4, 0x7F},
      {"287", 5, 8, 7, 3, "file", true, 4, 0x7F},    {"288", 5, 8, 7, 3, "file", true, 3, 0x7F},
      {"512", 8, 8, 7, 3, "file", true, 3, 0x7F},    {"513", 8, 8, 7, 1, "file", true, 3, 0x7F},
      {"515", 8, 8, 7, 1, "file", true, 3, 0x7F},    {"516", 8, 8, 7, 1, "take", false, 3, 0x7F},
      {"13631", 8, 8, 7, 1, "take", false, 3, 0x7F}, {"13632", 8, 8, 7, 1, "take", false, 3, 0x3F},
      {"14393", 4, 8, 7, 1, "take", false, 3, 0x3F}, {nullptr, 4, 8, 7, 1, "take", false, 3, 0x3F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? c.version : "absent");
    MemoryContainer m;
    if (c.version) m.preset("Version", c.version);
    m.preset("VideoMode", std::to_string(c.videoMode));
    m.preset("TimeCodeMode", "3");
    m.preset("MemoryFormat", "8");
    m.preset("FileFormat", "7");
    m.preset("Tracks", "1");
    m.preset("NamePattern", "take");
    m.preset("Scaling", "1");
    m.preset("ForceScalingVal", "0");
    // 63 is 0x3F, so the rows up to 13631, which expect 0x7F, show the stored value replaced.
    m.preset("BinViewDetails", "63");
    m.preset("PlayListViewDetails", "63");
    m.preset("Flip", "1");
    Settings s;
    // Flip is true both here and in the container, so finding it false afterwards shows that load
    // clears it itself.
    s.Flip = true;
    ASSERT_TRUE(s.load(m, SettingsGroupAll));
    EXPECT_EQ(s.MemoryFormat, c.memoryFormat);
    EXPECT_EQ(s.FileFormat, c.fileFormat);
    EXPECT_EQ(s.Tracks, c.tracks);
    EXPECT_EQ(s.NamePattern, c.pattern);
    EXPECT_EQ(s.ForceScalingVal, c.forceScalingVal);
    EXPECT_EQ(s.TimeCodeMode, c.timeCodeMode);
    EXPECT_EQ(s.BinViewDetails, c.binDetails);
    EXPECT_EQ(s.PlayListViewDetails, c.binDetails);
    EXPECT_FALSE(s.Flip);  // never restored
  }
}

TEST_F(SettingsStore, EmptyContainerChangesOnlyFlipFileFormatAndEmptyPresetNames) {
  Settings s;
  fillAll(s);
  // The starting value matters: fillAll's 11 survives a load without a FileFormat key, as the
  // bad-value test relies on, while 0 turns into 2.
  s.FileFormat = 0;
  s.Presets.find(9)->activeNames().clear();
  Settings before(s);
  MemoryContainer empty;
  s.load(empty, SettingsGroupAll);
  EXPECT_FALSE(s.Flip);
  EXPECT_EQ(s.FileFormat, 2);
  // Flip and FileFormat were checked just above, so both are put back to leave the comparison with
  // the fields that must not move.
  s.Flip = before.Flip;
  s.FileFormat = before.FileFormat;
  before.Presets.find(9)->activeNames()[0] = s.Presets.find(9)->activeNames()[0];
  expectStoredFieldsEqual(s, before);
  // The group without a child keeps its names (a memory container has no
  // children).
  EXPECT_TRUE(s.Presets.find(9)->activeNames().count(0) == 1);
}

// A value outside its field's domain keeps the field as it was, with a
// main-log line naming key and value; the other keys still load.
TEST_F(SettingsStore, BadValuesKeepTheFieldAndAreLogged) {
  const std::string longText(10000, 'x');
  // The texts fail in different ways: no number at all, a number with letters after it, one too
  // large for an integer, nan, a line break in a path, a text that is too long, and numbers
  // outside the domain. An upper bound alone would not do: MemoryFormat refuses 4 and
  // TransferCharacteristics refuses 1, although fillAll's 8 and 3 load.
  struct Case {
    const char* key;
    std::string text;
  } cases[] = {
      {"VideoMode", "999"},
      {"VideoMode", "abc"},
      {"VideoMode", "-1"},
      {"TimeCodeMode", "0"},
      {"DeviceId", "0"},
      {"CreateFoldersMode", "9"},
      {"Preroll", "-40"},
      {"TimeCodeSource", "5"},
      {"MemoryFormat", "4"},
      {"Tracks", "1024"},
      {"TransferCharacteristics", "1"},
      {"LUTRefBlack", "2000"},
      {"LUTFilmGamma", "nan"},
      {"LUTDispGamma", "4.01"},
      {"LUTSoftClip_G", "51"},
      {"ScratchDisk", longText},
      {"DeckPort", longText},
      {"LUTFileName", "D:\\a\nb"},
      {"UIFlags", "16"},
      {"BinViewDetails", "128"},
      {"SingleLink", "yes"},
      {"VideoMode", "99999999999999999999"},
      {"PrintMode", "1x"},
      {"FileFormat", "two"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Settings s;
    fillAll(s);
    // load clears Flip whatever else happens, so it starts as false to keep it out of the
    // comparison.
    s.Flip = false;
    const Settings before(s);
    // There is no Version key, so no migration can change a field and hide what became of the bad
    // value.
    MemoryContainer m;
    m.preset(c.key, c.text);
    m.preset("EDLHandles", "12");  // a good value beside the bad one
    s.load(m, SettingsGroupAll);
    EXPECT_EQ(s.EDLHandles, 12);
    s.EDLHandles = before.EDLHandles;
    expectStoredFieldsEqual(s, before);
    const std::string log = mainLog();
    EXPECT_NE(log.find(std::string("Settings: ") + c.key + " value \""), std::string::npos) << log;
    EXPECT_LT(log.size(), 2000u);  // a long value is cut in the log
    // Starts an empty log for the next case. Otherwise the second VideoMode case would find the
    // line of the first, and the size limit would count several cases together. The log is closed
    // before its folder is removed.
    closeAppLogs();
    std::filesystem::remove_all(logRoot_);
    std::filesystem::create_directories(logRoot_);
    ASSERT_TRUE(openAppLogsIn("L:\\"));
  }
  // A version that does not read as one migrates nothing.
  MemoryContainer m;
  m.preset("Version", "new");
  // If the unreadable version counted as an old one, below 516, the pattern would come back as
  // "file".
  m.preset("NamePattern", "kept");
  Settings s;
  s.load(m, SettingsGroupAll);
  EXPECT_EQ(s.NamePattern, "kept");
  EXPECT_NE(mainLog().find("Settings: Version value \"new\""), std::string::npos);
}

// The same rule for values from the registry, from a Settings element of XML,
// and for a hive file that is damaged.
TEST_F(SettingsStore, BadValuesFromTheRegistryAndXml) {
  setenv("TARNFELL_REGISTRY", (testing_support::ScratchRoot() + "/bad-registry").c_str(), 1);
  {
    RegestryContainer registry(kSettingsKey);
    registry.deleteTree();
    registry.setString("ScratchDisk", std::string(10000, 'd'));
    registry.setString("VideoMode", "12ab");
    registry.setInt("Preroll", 9);
  }
  // One record goes through all three sources in turn, so each part starts from what the one
  // before left behind.
  Settings s;
  s.ScratchDisk = "D:\\kept\\";
  s.VideoMode = 1;
  RegestryContainer registry(kSettingsKey);
  registry.load();
  s.load(registry, SettingsGroupAll);
  EXPECT_EQ(s.ScratchDisk, "D:\\kept\\");
  EXPECT_EQ(s.VideoMode, 1);
  EXPECT_EQ(s.Preroll, 9);

  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    IXMLDOMDocument2Ptr doc;
    ASSERT_EQ(doc.CreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER), S_OK);
    // Covers a text that does not fit its declared type and one that still converts: abc marked as
    // int leaves VideoMode at 1, while 12 marked as string replaces the Preroll of 9.
    ASSERT_EQ(doc->loadXML(_bstr_t("<Settings xmlns:dt='urn:schemas-microsoft-com:datatypes'>"
                                   "<VideoMode dt:dt='int'>abc</VideoMode><DeviceId dt:dt='int'>3</DeviceId>"
                                   "<Preroll dt:dt='string'>12</Preroll></Settings>")),
              VARIANT_TRUE);
    XMLContainer xml(doc->GetdocumentElement(), doc);
    ASSERT_TRUE(xml.load());
    // The project mask is enough for DeviceId and Preroll too, since it also reads the general
    // keys.
    s.load(xml, SettingsGroupProject);
    EXPECT_EQ(s.VideoMode, 1);
    EXPECT_EQ(s.DeviceId, 3);
    EXPECT_EQ(s.Preroll, 12);
  }
  CoUninitialize();

  // A damaged hive loads nothing; the settings stay as they were.
  const std::string hive = testing_support::ScratchRoot() + "/bad-registry/User.hive";
  // Makes sure that the bytes below overwrite the hive that the registry part wrote, rather than
  // create a file that nothing reads.
  ASSERT_TRUE(std::filesystem::exists(hive));
  engine_test::writeFile(hive, std::string(300, '\xFF') + "TARNFELL");
  // Preroll is 12 by now, while the hive held 9 before the damage, so a load that still found the
  // old contents would fail the comparison.
  Settings before(s);
  RegestryContainer damaged(kSettingsKey);
  damaged.load();
  s.load(damaged, SettingsGroupAll);
  expectStoredFieldsEqual(s, before);
}

}  // namespace
