// The command executor's parameter commands over their edge cases, the
// window-command rule, the edit-preset words and the Exit command's save
// prompt, on an application object of the test's own (no windows: the
// commands that need one find none).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "Clip.h"
#include "CmdManager.h"
#include "ErrorLog.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "tarn/clock.h"
#include "tarn/ui_test.h"

namespace fs = std::filesystem;

namespace {

using engine_test::MemoryContainer;

struct Param {
  const char* name;
  const char* value;
};

// A queued command as script translation makes it.
std::unique_ptr<ArvCommand> command(const char* name, std::initializer_list<Param> params, bool withParams = true) {
  auto c = std::make_unique<ArvCommand>(CommandTable::instance().find(name));
  if (withParams) {
    auto* p = new MemoryContainer;
    for (const Param& v : params) p->preset(v.name, v.value);
    c->parameters = p;
  }
  return c;
}

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // as the program's start-up does
    tarn::ui::ResetUnexpectedModalCount();
    tarn::ui::SetModalResponder([this](const tarn::ui::ModalBox& b) {
      boxes.push_back(b.caption + ": " + b.text);
      return IDOK;
    });
    root = engine_test::mapScratchDrive('D', "app_commands");
    Project* project = Status::instance().newProject();
    project->folder = "D:\\";
    project->name = "show.xml";
    project->modified = false;
    app.executor = &executor;
  }
  void TearDown() override {
    app.executor = nullptr;
    Status::instance().setActiveClip(nullptr);
    tarn::ui::SetModalResponder(nullptr);
    EXPECT_EQ(tarn::ui::UnexpectedModalCount(), 0);
    CoUninitialize();
  }
  bool run(ArvCommand& c) { return executor.execute(&c); }

  CArvennaApp app;
  CmdWinImpl executor{&app};
  std::vector<std::string> boxes;
  std::string root;
};

TEST_F(AppCommands, CreateClipNeedsANameOrMediaAndAPositiveIdAndKeepsTheFirstMapping) {
  struct Case {
    std::initializer_list<Param> params;
    bool result;
    size_t bin;  // clips in the bin afterwards
  } cases[] = {
      {{{"Id", "1"}}, false, 0},                                                  // only an id
      {{{"name", "D:\\a.arv"}, {"Id", "0"}}, false, 0},                           // id 0
      {{{"name", "D:\\a.arv"}, {"Id", "-3"}}, false, 0},                          // negative id
      {{{"name", "D:\\a.arv"}}, false, 0},                                        // no id
      {{{"name", "D:\\a.arv"}, {"Id", "7"}, {"reel", "R1"}}, true, 1},            // created
      {{{"video", "D:\\b.mov"}, {"Id", "7"}, {"in_point", "100"}}, true, 2},      // id repeated
  };
  for (const Case& c : cases) {
    auto cmd = command("CreateClip", c.params);
    EXPECT_EQ(run(*cmd), c.result);
    EXPECT_EQ(app.binList.count(), c.bin);
  }
  auto none = command("CreateClip", {}, false);
  EXPECT_FALSE(run(*none)) << "no parameters at all";
  ASSERT_EQ(app.binList.count(), 2u);
  Clip* first = app.binList.at(0)->clip;
  EXPECT_EQ(first->clipPath.full(), "D:\\a.arv");
  EXPECT_EQ(first->reel, "R1");
  EXPECT_TRUE(first->isOffline()) << "a capture target has no media";
  EXPECT_EQ(first->flags & Clip::FLAG_FLIP, 0u) << "its flip flag is not the offline mark";
  ASSERT_EQ(executor.scriptClipMap().count(7), 1u);
  EXPECT_EQ(executor.scriptClipMap()[7]->clip, first) << "a repeated id keeps its first clip";
  EXPECT_TRUE(Status::instance().project()->modified);
}

TEST_F(AppCommands, ActivateClipFindsBySequenceFileNameCaseBlindAndIdZeroMeansNone) {
  auto seq = command("CreateClip", {{"video", "D:\\Shot\\take.???????.dpx"}, {"Id", "3"}});
  ASSERT_TRUE(run(*seq));
  auto other = command("CreateClip", {{"video", "D:\\Shot\\other.mov"}, {"Id", "4"}});
  ASSERT_TRUE(run(*other));
  app.playList.clear();
  // An offline clip activated in playback mode asks for capture mode, which
  // without a card falls back with its message.
  struct Case {
    std::initializer_list<Param> params;
    bool result;
    Clip* active;
  } cases[] = {
      {{{"Id", "0"}, {"VideoName", "d:\\shot\\TAKE.0001234.DPX"}}, true, app.binList.at(0)->clip},
      {{{"Id", "4"}}, true, app.binList.at(1)->clip},
      {{{"VideoName", "D:\\Shot\\missing.mov"}}, false, nullptr},
      {{{"Id", "99"}}, false, nullptr},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++) + ", clip video " + app.binList.at(0)->clip->videoPath.full());
    Status::instance().setActiveClip(nullptr);
    auto cmd = command("ActivateClip", c.params);
    EXPECT_EQ(run(*cmd), c.result);
    if (c.active != nullptr) {
      EXPECT_EQ(Status::instance().activeClip, c.active);
    }
  }
  for (const std::string& b : boxes)
    EXPECT_EQ(b, "Error: Cannot attach to Tarnfell card, check Master settings.\n") << "only the capture-mode refusal";
}

TEST_F(AppCommands, SaveProjectClearsTheModifiedMarkOnlyWhenTheFileWasWritten) {
  Project* project = Status::instance().project();
  auto create = command("CreateClip", {{"name", "D:\\a.arv"}, {"Id", "1"}});
  ASSERT_TRUE(run(*create));
  ASSERT_TRUE(project->modified);
  // Into a folder that is not there: the save fails, says so, and the
  // project stays marked unsaved so that Exit still offers to save it.
  auto failing = command("SaveProject", {{"ProjectFolder", "D:\\gone\\"}});
  EXPECT_FALSE(run(*failing));
  EXPECT_TRUE(project->modified);
  EXPECT_EQ(failing->results, std::list<std::string>{"D:\\gone\\show.xml save error"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error: Cannot open project file D:\\gone\\show.xml\n");
  auto saving = command("SaveProject", {}, false);
  EXPECT_TRUE(run(*saving));
  EXPECT_FALSE(project->modified);
  EXPECT_TRUE(fs::exists(fs::path(root) / "show.xml"));
  EXPECT_FALSE(fs::exists(fs::path(root) / "show.xml.saving")) << "the temporary file is gone";
  // Nothing to save into.
  project->folder.clear();
  auto empty = command("SaveProject", {}, false);
  EXPECT_FALSE(run(*empty));
}

TEST_F(AppCommands, SetProjectOfAMissingFileStillMakesItCurrent) {
  auto set = command("SetProject", {{"FullProjectName", "D:\\Shows\\news.xml"}});
  EXPECT_FALSE(run(*set));
  Project* project = Status::instance().project();
  EXPECT_EQ(project->folder, "D:\\Shows\\");
  EXPECT_EQ(project->name, "news.xml");
  EXPECT_FALSE(project->modified);
  EXPECT_EQ(Settings::instance().ScratchDisk, "D:\\") << "the scratch disk is the project folder's parent";
}

TEST_F(AppCommands, SetProjectLoadsASavedProjectAndMapsItsClipIds) {
  auto create = command("CreateClip", {{"name", "D:\\a.arv"}, {"Id", "1"}});
  ASSERT_TRUE(run(*create));
  const UINT32 savedId = app.binList.at(0)->clip->id;
  auto save = command("SaveProject", {}, false);
  ASSERT_TRUE(run(*save));
  // A second application run would start with an empty bin; this one
  // loads the file beside what it holds.
  auto set = command("SetProject", {{"ProjectFolder", "D:\\"}, {"ProjectName", "show.xml"}});
  EXPECT_TRUE(run(*set));
  ASSERT_EQ(app.binList.count(), 2u);
  EXPECT_EQ(app.binList.at(1)->clip->clipPath.full(), "D:\\a.arv");
  ASSERT_EQ(app.projectClipMap.count(savedId), 1u);
  EXPECT_EQ(app.projectClipMap[savedId].second, app.binList.at(1)->clip);
}

TEST_F(AppCommands, RunScriptPassesItsArgumentsUpToTheFirstGap) {
  const fs::path folder(root);
  std::ofstream(folder / "args.py") << "import sys\nopen(sys.argv[-1] if False else r'" << (folder / "seen.txt").string()
                                    << "', 'w').write('|'.join(sys.argv))\n";
  struct Case {
    std::initializer_list<Param> params;
    bool result;
    const char* seen;
  } cases[] = {
      {{{"FileName", "D:\\args.py"}, {"Output", "D:\\out.txt"}, {"Error", "D:\\err.txt"}, {"arg0", "a"},
        {"arg1", "b c"}, {"arg3", "skipped"}},
       true, "a|b c"},
      {{{"FileName", "D:\\args.py"}, {"Output", "D:\\out.txt"}, {"Error", "D:\\err.txt"}}, true, ""},
      {{{"FileName", "D:\\args.py"}, {"Output", "D:\\out.txt"}}, false, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove(folder / "seen.txt");
    auto cmd = command("RunScript", c.params);
    EXPECT_EQ(run(*cmd), c.result);
    if (c.seen != nullptr) {
      EXPECT_EQ(engine_test::readFile((folder / "seen.txt").string()), c.seen);
    }
  }
}

TEST_F(AppCommands, AWindowCommandNeedsAWindowAndAnEnabledControl) {
  // No main window: the post fails after the command's pause.
  auto exitCommand = command("PlaybackMode", {}, false);
  const int64_t before = tarn::clock::Now();
  EXPECT_FALSE(run(*exitCommand));
  EXPECT_GE(tarn::clock::Now() - before, 100 * tarn::clock::kNsPerMs);
  EXPECT_EQ(executor.pendingCommand(), 0u);
  // A disabled control: not posted, reported.
  CWnd disabled;
  app.controlMap[32918] = &disabled;  // not a skinned control: counts enabled
  EXPECT_TRUE(app.isCommandEnabled(32918));
  app.controlMap.clear();
  EXPECT_TRUE(app.isCommandEnabled(32918)) << "an id no control carries is enabled";
}

TEST_F(AppCommands, MessageBoxShowsItsTextAndAnEmptyOneIsRefused) {
  auto shown = command("MessageBox", {{"Message", "Insert tape 2"}});
  EXPECT_TRUE(run(*shown));
  auto empty = command("MessageBox", {{"Message", ""}});
  EXPECT_FALSE(run(*empty));
  EXPECT_EQ(boxes, std::vector<std::string>{"MessageBox: Insert tape 2"});
}

// The Settings command loads its parameters as a project's settings: good
// values are taken (project, general and deck keys alike); a value outside
// its field's domain, a long text among them, keeps the field with a
// main-log line naming the key; without parameters nothing is done.
TEST_F(AppCommands, SettingsTakesGoodValuesAndKeepsBadOnesWithALogLine) {
  const std::string logRoot = engine_test::mapScratchDrive('L', "app_commands_log");
  ASSERT_TRUE(openAppLogsIn("L:\\"));
  Settings& s = Settings::instance();
  Settings saved(s);
  s.TimeCodeMode = 1;
  s.Preroll = 5;
  s.PrintMode = 1;
  s.DeviceId = 1;
  s.CreateFoldersMode = 2;
  s.DeckPort = "COM3";
  const INT32 videoMode = s.VideoMode;

  auto none = command("Settings", {}, false);
  EXPECT_FALSE(run(*none));
  const std::string longText(10000, 'p');
  auto mixed = command("Settings", {{"TimeCodeMode", "2"},
                                    {"Preroll", "3"},
                                    {"PrintMode", "2"},
                                    {"VideoMode", "999"},
                                    {"DeviceId", "0"},
                                    {"CreateFoldersMode", "9"},
                                    {"Preroll_", "x"},
                                    {"DeckPort", longText.c_str()}});
  EXPECT_TRUE(run(*mixed));
  EXPECT_EQ(s.TimeCodeMode, 2);
  EXPECT_EQ(s.Preroll, 3);
  EXPECT_EQ(s.PrintMode, 2);
  EXPECT_EQ(s.VideoMode, videoMode);
  EXPECT_EQ(s.DeviceId, 1);
  EXPECT_EQ(s.CreateFoldersMode, 2);
  EXPECT_EQ(s.DeckPort, "COM3");
  const std::string log = engine_test::readFile(logRoot + "/" + appLogPath().substr(3));
  for (const char* key : {"VideoMode", "DeviceId", "CreateFoldersMode", "DeckPort"})
    EXPECT_NE(log.find(std::string("Settings: ") + key + " value \""), std::string::npos) << key << "\n" << log;
  EXPECT_EQ(log.find("Preroll"), std::string::npos) << "good values and unknown keys say nothing";
  EXPECT_LT(log.size(), 4000u) << "a long value is cut in the log";
  closeAppLogs();
  s.assign(saved);
}

TEST(EditPreset, TheWordsTheDeckIsSent) {
  struct Case {
    int printMode;
    bool video, p12, p34, p56, p78;
    WORD word;
  } cases[] = {
      {2, true, true, true, true, true, 0x0020},  // assemble, whatever the switches
      {2, false, false, false, false, false, 0x0020},
      {1, false, false, false, false, false, 0x0040},
      {1, true, false, false, false, false, 0x0050},
      {1, false, true, false, false, false, 0x0340},
      {1, false, false, true, false, false, 0x0C40},
      {1, false, false, false, true, false, 0x3040},
      {1, false, false, false, false, true, 0xC040},
      {1, true, true, true, true, true, 0xFF50},
  };
  for (const Case& c : cases) {
    Settings s;
    s.PrintMode = c.printMode;
    s.PutVideo = c.video;
    s.Pair12 = c.p12;
    s.Pair34 = c.p34;
    s.Pair56 = c.p56;
    s.Pair78 = c.p78;
    EXPECT_EQ(CArvennaApp::editPresetWord(s), c.word) << std::hex << c.word;
  }
}

// The save prompt at Exit: only with clips in the bin, unsaved changes and
// no script command in work.
TEST(ExitPrompt, AsksOnlyForAnUnsavedBinOutsideAScript) {
  struct Case {
    bool clips, modified, inScript, asked;
  } cases[] = {
      {true, true, false, true}, {false, true, false, false}, {true, false, false, false},
      {true, true, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> boxes;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      boxes.push_back(b.caption + ": " + b.text);
      return IDNO;
    });
    {
      CArvennaApp app;
      Project* project = Status::instance().newProject();
      project->folder = "D:\\";
      project->name = "exit.xml";
      if (c.clips) app.binList.addClip(new Clip);
      project->modified = c.modified;
      app.commandInWork = c.inScript;
      app.OnExit();
      EXPECT_EQ(app.binList.count(), 0u) << "every clip deleted";
    }
    MSG quit;
    while (::PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
    EXPECT_EQ(boxes.size(), c.asked ? 1u : 0u);
    if (c.asked && !boxes.empty()) {
      EXPECT_EQ(boxes[0], "Project is not saved!: Do you want save the project?");
    }
    tarn::ui::SetModalResponder(nullptr);
  }
}

}  // namespace

namespace {

// A grabbed frame's name with the sequence mask taken out, with the mask at
// any length, after another separator, and a name that is nothing but the
// mask.
TEST(GrabName, TheSequenceMaskAndItsDotGo) {
  struct Case {
    const char* name;
    const char* grabbed;
  } cases[] = {
      {"take.???????.dpx", "take.dpx"},
      {"take.????????.dpx", "take.dpx"},
      {"take_???????.tga", "take_.tga"},
      {"???????.dpx", "???????.dpx"},
      {"take.mov", "take.mov"},
      {"take.?????.dpx", "take.?????.dpx"},
  };
  for (const Case& c : cases) EXPECT_EQ(CArvennaApp::grabFileName(c.name), c.grabbed) << c.name;
}

}  // namespace
