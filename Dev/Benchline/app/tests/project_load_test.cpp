// Project files of every format version and damaged ones, loaded by the
// application object (no windows): what reaches the bin and the play list,
// the settings, and the error log.
#include <TFFileAdapters.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "Clip.h"
#include "CmdManager.h"
#include "ErrorLog.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "DataContainer.h"
#include "engine_test_support.h"
#include "tarn/disk_space.h"
#include "tarn/ui_test.h"
#include "testing/outside_tools.h"
#include "testing/scratch.h"

namespace fs = std::filesystem;

namespace {

const char* const kHead = "<?xml version=\"1.0\"?>\n<ArvennaProject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">";

std::string typedInt(const char* name, long long v) {
  return std::string("<") + name + " dt:dt=\"int\">" + std::to_string(v) + "</" + name + ">";
}
std::string typedString(const char* name, const std::string& v) {
  return std::string("<") + name + " dt:dt=\"string\">" + v + "</" + name + ">";
}

class ProjectLoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitExternalAdapters(); }
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Loads make the project folder current; a folder of the scratch root
    // that outlives every case stands in between.
    cwd = testing_support::ScratchRoot();
    fs::current_path(cwd);
    root = engine_test::mapScratchDrive('D', "project_load");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES);
    saved.assign(Settings::instance());
    Settings::instance().VideoMode = 1;
    Settings::instance().TimeCodeMode = 1;
    // No deck on this machine: a project's settings would ask for one.
    Settings::instance().UIFlags |= UI_IGNORE_VTR_ERRORS;
    ErrorLog::instance().clear();
    tarn::ui::SetModalResponder([this](const tarn::ui::ModalBox& b) {
      if (b.window != nullptr) {
        ++dialogs;
        return dialogAnswer;
      }
      boxes.push_back(b.text);
      return IDOK;
    });
    haveMedia = testing_support::HaveTool("ffmpeg") &&
                testing_support::RunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=720x486:rate=30000/1001 "
                                         "-frames:v 200 -c:v rawvideo -pix_fmt uyvy422 -tag:v 2vuy " +
                                         testing_support::ShellQuoted(root + "/take.mov"))
                        .status == 0;
  }
  void TearDown() override {
    fs::current_path(cwd);  // a load makes the project folder current
    tarn::ui::SetModalResponder(nullptr);
    Settings::instance().assign(saved);
    ErrorLog::instance().clear();
    CoUninitialize();
  }
  bool load(const std::string& body, const std::string& name = "p.xml") {
    engine_test::writeFile(root + "/" + name, body);
    boxes.clear();
    return app.loadProject("D:\\", name);
  }
  // The boxes shown, as the error log gave them.
  std::string shown() const {
    std::string all;
    for (const std::string& b : boxes) all += b;
    return all;
  }
  Clip::TrimRange* trimOf(ClipList::ClipInfo* entry) {
    auto* set = static_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId));
    return set != nullptr ? static_cast<Clip::TrimRange*>(set->findAttrib(INT32(entry->trimId))) : nullptr;
  }

  CArvennaApp app;
  std::string root;
  fs::path cwd;
  Settings saved;
  std::vector<std::string> boxes;
  int dialogs = 0;
  int dialogAnswer = IDCANCEL;  // to the moved-project question
  bool haveMedia = false;
};

// The format versions: where Path, Settings and PLInPoint are looked for,
// how trim ends are read, and the two forms of a missing clip's record.
TEST_F(ProjectLoad, EachFormatVersionIsReadItsOwnWay) {
  if (!haveMedia) GTEST_SKIP() << "ffmpeg makes the media";
  const std::string clip = "<Clip>" + typedInt("Id", 5) + typedString("Name", "D:\\take.mov") + "</Clip>";
  const std::string entry = "<ClipEntry>" + typedInt("Id", 5) + typedInt("trim_in", 10) + typedInt("trim_out", 100) +
                            "</ClipEntry>";
  struct Case {
    const char* what;
    std::string body;
    bool result;
    INT32 trimOut;   // of the play-list entry, -2 for no entry
    int dialogs;     // the moved-project question
    int timeCodeMode;
  } cases[] = {
      {"700: no Path, a trim end one short", std::string(kHead) + typedInt("Version", 700) + "<BinList>" + clip +
                                                 "</BinList><PlayList>" + entry + "</PlayList></ArvennaProject>",
       true, 101, 0, 1},
      {"780: Path, no PLInPoint looked for",
       std::string(kHead) + typedInt("Version", 780) + typedString("Path", "E:\\Elsewhere\\") + "<BinList>" + clip +
           "</BinList><PlayList>" + entry + "</PlayList></ArvennaProject>",
       true, 100, 1, 1},
      {"13000 with Settings: not read as settings, BinList missed",
       std::string(kHead) + typedInt("Version", 13000) + typedString("Path", "D:\\") +
           "<Settings>" + typedInt("TimeCodeMode", 2) + "</Settings>" + "<BinList>" + clip +
           "</BinList><PlayList>" + entry + "</PlayList></ArvennaProject>",
       false, -2, 0, 1},
      {"14393 with Settings and PLInPoint",
       std::string(kHead) + typedInt("Version", 14393) + typedString("Path", "D:\\") + "<Settings>" +
           typedInt("TimeCodeMode", 2) + "</Settings>" + typedInt("PLInPoint", 108000) + "<BinList>" + clip +
           "</BinList><PlayList>" + entry + "</PlayList></ArvennaProject>",
       true, 100, 0, 2},
      {"14393 whose child 1 is not Path still skips it",
       std::string(kHead) + typedInt("Version", 14393) + "<Note/>" + "<Settings/>" + "<BinList>" + clip +
           "</BinList><PlayList>" + entry + "</PlayList></ArvennaProject>",
       true, 100, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings::instance().TimeCodeMode = 1;
    dialogs = 0;
    const bool result = load(c.body);
    EXPECT_EQ(result, c.result) << shown();
    EXPECT_EQ(dialogs, c.dialogs);
    if (c.result) {
      EXPECT_TRUE(boxes.empty()) << shown();
    } else {
      EXPECT_EQ(shown(), "Cannot read project file D:\\p.xml\n");
    }
    EXPECT_EQ(Settings::instance().TimeCodeMode, c.timeCodeMode);
    if (c.trimOut == -2) {
      EXPECT_EQ(app.playList.count(), 0u);
    } else {
      ASSERT_EQ(app.playList.count(), 1u);
      Clip::TrimRange* trim = trimOf(app.playList.at(0));
      ASSERT_NE(trim, nullptr);
      EXPECT_EQ(trim->in, 10);
      EXPECT_EQ(trim->out, c.trimOut);
    }
    EXPECT_EQ(app.projectClipMap.count(5), c.result ? 1u : 0u);
    app.playList.clear();
    std::vector<Clip*> clips;
    for (size_t i = 0; i < app.binList.count(); ++i) clips.push_back(app.binList.at(i)->clip);
    app.binList.clear();
    for (Clip* clip : clips) delete clip;
  }
}

// A project found in another folder than the one it was saved in: answered
// OK, the clips' paths below the old root move to the new one and the media
// is found there; answered Cancel, the paths stay and the clips are
// offline; answered by choosing the media folder by hand, the whole stored
// project folder is replaced by the folder chosen (which the folder browser
// gives without a closing backslash); a browser given up keeps the paths.
TEST_F(ProjectLoad, AMovedProjectsPathsFollowTheAnswer) {
  if (!haveMedia) GTEST_SKIP() << "ffmpeg makes the media";
  fs::create_directories(root + "/Proj");
  fs::copy_file(root + "/take.mov", root + "/Proj/take.mov", fs::copy_options::overwrite_existing);
  const std::string body = std::string(kHead) + typedInt("Version", 780) + typedString("Path", "E:\\Old\\Proj\\") +
                           "<BinList><Clip>" + typedInt("Id", 3) + typedString("Name", "E:\\Old\\Proj\\take.mov") +
                           "</Clip></BinList><PlayList/></ArvennaProject>";
  engine_test::writeFile(root + "/Proj/p.xml", body);
  fs::create_directories(root + "/Picked");
  fs::copy_file(root + "/take.mov", root + "/Picked/take.mov", fs::copy_options::overwrite_existing);
  const int manually = 1062;  // "Select media folder manually..."
  struct Case {
    int answer;
    const char* picked;  // by the folder browser, "" to give it up
    const char* video;
    bool offline;
  } cases[] = {
      {IDOK, "", "D:\\Proj\\take.mov", false},
      {IDCANCEL, "", "E:\\Old\\Proj\\take.mov", true},
      {manually, "D:\\Picked", "D:\\Picked\\take.mov", false},
      {manually, "", "E:\\Old\\Proj\\take.mov", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer) + " " + c.picked);
    dialogs = 0;
    int browsers = 0;
    tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
      if (b.file) {
        ++browsers;
        EXPECT_TRUE(b.file->folder);
        if (*c.picked == 0) return IDCANCEL;
        b.file->chosen = {c.picked};
        return IDOK;
      }
      if (b.window == nullptr) {
        boxes.push_back(b.text);
        return IDOK;
      }
      ++dialogs;
      return c.answer;  // the button pressed
    });
    boxes.clear();
    EXPECT_TRUE(app.loadProject("D:\\Proj\\", "p.xml")) << shown();
    EXPECT_EQ(dialogs, 1) << "the question is asked once";
    EXPECT_EQ(browsers, c.answer == manually ? 1 : 0);
    ASSERT_EQ(app.binList.count(), 1u);
    Clip* clip = app.binList.at(0)->clip;
    EXPECT_EQ(c.offline ? clip->clipPath.full() : clip->videoPath.full(), c.video);
    EXPECT_EQ(clip->isOffline(), c.offline);
    app.binList.clear();
    delete clip;
  }
  // Loaded by a script's command: nobody is there to answer, so nothing is
  // asked, the stored paths stay and the command log names both folders.
  ASSERT_TRUE(openCommandLog("D:\\cmdlog.txt"));
  dialogs = 0;
  tarn::ui::SetModalResponder([&](const tarn::ui::ModalBox& b) {
    if (b.window != nullptr || b.file) ++dialogs;
    return IDCANCEL;
  });
  app.commandInWork = true;
  const bool loaded = app.loadProject("D:\\Proj\\", "p.xml");
  app.commandInWork = false;
  closeCommandLog();
  EXPECT_TRUE(loaded);
  EXPECT_EQ(dialogs, 0);
  ASSERT_EQ(app.binList.count(), 1u);
  Clip* clip = app.binList.at(0)->clip;
  EXPECT_EQ(clip->clipPath.full(), "E:\\Old\\Proj\\take.mov");
  EXPECT_NE(engine_test::readFile(root + "/cmdlog.txt").find("project moved from E:\\Old\\Proj\\ to D:\\Proj\\, paths kept\n"),
            std::string::npos)
      << engine_test::readFile(root + "/cmdlog.txt");
  app.binList.clear();
  delete clip;
}

TEST_F(ProjectLoad, AMissingClipFileIsRebuiltFromItsRecordInEitherForm) {
  // A project saved with a clip whose description file is not on disk: the
  // record in element form (after 13328).
  auto* gone = new Clip;
  gone->clipPath.set("D:\\gone.arv");
  gone->videoPath.set("D:\\gone.mov");
  gone->reel = "R9";
  gone->trackMask = Clip::TRACK_VIDEO;
  gone->status |= Clip::STATUS_OFFLINE;
  app.binList.addClip(gone);
  app.playList.addClip(gone);
  ASSERT_TRUE(app.saveProject("D:\\", "saved.xml"));
  app.playList.clear();
  app.binList.clear();
  const std::string saved = engine_test::readFile(root + "/saved.xml");
  // The same record as text, the form before 13329.
  std::ostringstream text;
  {
    TextFileContainer container(text);
    ASSERT_TRUE(gone->save(container));
  }
  delete gone;
  const size_t open = saved.find("<clipinfo");
  const size_t close = saved.find("</clipinfo>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::string textForm = saved.substr(0, open) + "<clipinfo dt:dt=\"string\">" + text.str() +
                         saved.substr(close);
  const size_t version = textForm.find("14393");
  ASSERT_NE(version, std::string::npos);
  textForm.replace(version, 5, "13328");
  std::string elementForm = saved;
  elementForm.replace(elementForm.find("14393"), 5, "13329");
  for (const std::string& body : {textForm, elementForm}) {
    SCOPED_TRACE(body.substr(0, 200));
    EXPECT_TRUE(load(body));
    ASSERT_EQ(app.binList.count(), 1u);
    Clip* clip = app.binList.at(0)->clip;
    EXPECT_EQ(clip->reel, "R9");
    EXPECT_EQ(clip->videoPath.full(), "D:\\gone.mov");
    EXPECT_TRUE(clip->isOffline());
    EXPECT_EQ(app.playList.count(), 0u) << "an entry of a clip without media is dropped";
    EXPECT_EQ(shown(), "Offline clip: D:\\gone.arv removed from play list\n");
    app.binList.clear();
    delete clip;
  }
}

// Damaged files: each is named in the error log; the bin keeps the clips it
// held before.
TEST_F(ProjectLoad, ADamagedProjectIsNamedAndTheBinKeepsWhatItHad) {
  const std::string good = std::string(kHead) + typedInt("Version", 14393) + typedString("Path", "D:\\") +
                           "<Settings/>" + "<BinList><Clip>" + typedInt("Id", 1) + typedString("Name", "D:\\a.arv") +
                           "</Clip></BinList><PlayList/></ArvennaProject>";
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  } cases[] = {
      {"not XML", "this is a text file\n", "Cannot open project file D:\\p.xml\n"},
      {"truncated", good.substr(0, good.size() / 2), "Cannot open project file D:\\p.xml\n"},
      {"wrong root", "<?xml version=\"1.0\"?><Project><Version>1</Version><a/><b/></Project>",
       "Cannot read project file D:\\p.xml\n"},
      {"no BinList",
       std::string(kHead) + typedInt("Version", 14393) + typedString("Path", "D:\\") + "<Settings/><PlayList/>" +
           "</ArvennaProject>",
       "Cannot read project file D:\\p.xml\n"},
      {"text in PLInPoint",
       std::string(kHead) + typedInt("Version", 14393) + typedString("Path", "D:\\") + "<Settings/>" +
           "<PLInPoint dt:dt=\"int\">ten</PLInPoint><BinList/><PlayList/></ArvennaProject>",
       "Cannot open project file D:\\p.xml\n"},
      {"empty", "", "Cannot open project file D:\\p.xml\n"},
  };
  auto* kept = new Clip;
  app.binList.addClip(kept);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(load(c.body));
    EXPECT_EQ(shown(), c.error);
    ASSERT_GE(app.binList.count(), 1u);
    EXPECT_EQ(app.binList.at(0)->clip, kept);
  }
  EXPECT_EQ(app.binList.count(), 1u);
  app.binList.clear();
  delete kept;
}

TEST_F(ProjectLoad, RepeatedIdsKeepTheFirstClipAndTenThousandClipsLoad) {
  std::ostringstream body;
  body << kHead << typedInt("Version", 14393) << typedString("Path", "D:\\") << "<Settings/><BinList>";
  for (int i = 0; i < 10000; ++i)
    body << "<Clip>" << typedInt("Id", i < 2 ? 7 : i) << typedString("Name", "D:\\c" + std::to_string(i) + ".arv")
         << "</Clip>";
  body << "</BinList><PlayList/></ArvennaProject>";
  EXPECT_TRUE(load(body.str()));
  ASSERT_EQ(app.binList.count(), 10000u);
  ASSERT_EQ(app.projectClipMap.count(7), 1u);
  EXPECT_EQ(app.projectClipMap[7].second, app.binList.at(0)->clip);
  std::vector<Clip*> clips;
  for (size_t i = 0; i < app.binList.count(); ++i) clips.push_back(app.binList.at(i)->clip);
  app.binList.clear();
  for (Clip* clip : clips) delete clip;
}

// Save, then load into an empty application: the bin, a play list holding
// one clip twice with a trim on one entry, its start on tape, the export
// points and the project's settings come back field by field. The file is
// read by xmllint and by the run checker; a copy indented by hand loads the
// same.
TEST_F(ProjectLoad, ASavedProjectLoadsBackFieldByFieldAlsoIndented) {
  if (!haveMedia) GTEST_SKIP() << "ffmpeg makes the media";
  Settings& settings = Settings::instance();
  settings.UIFlags |= UI_SETTINGS_IN_PROJECT;
  settings.EDLHandles = 4;
  settings.TimeCodeMode = TC_MODE_2997DF;
  settings.FileFormat = FILE_FORMAT_QT;
  auto at = [](int frames) {
    TimeCode t;
    t.fromFrames(unsigned(frames), TC_MODE_2997DF);
    return t;
  };
  Clip* first = app.makeClip("D:\\first.arv", "D:\\take.mov", "", at(108000), at(108200));
  Clip* second = app.makeClip("D:\\second.arv", "D:\\take.mov", "", at(108010), at(108100));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first->reel = "R1";
  second->reel = "R2";
  second->exportIn = at(108020);
  second->exportOut = at(108090);
  for (Clip* c : {first, second}) {
    c->timeCodeMode = TC_MODE_2997DF;
    // The clip's description file, as a capture leaves it.
    std::ostringstream record;
    {
      TextFileContainer container(record);
      ASSERT_TRUE(c->save(container));
    }
    engine_test::writeFile(root + "/" + c->clipPath.name, record.str());
    app.binList.addClip(c);
  }
  app.playList.addClip(second);
  ClipList::ClipInfo* trimmed = app.playList.addClip(first);
  app.playList.addClip(first);
  auto* trims = new Clip::TrimRangeSet;
  first->addAttrib(trims);
  auto* trim = new Clip::TrimRange(INT32(trimmed->trimId));
  trim->in = 12;
  trim->out = 150;
  trims->addAttrib(trim);
  app.playList.inPoint = at(109800);
  ASSERT_TRUE(app.saveProject("D:\\", "round.xml"));
  const std::string file = root + "/round.xml";

  if (testing_support::HaveTool("xmllint")) {
    EXPECT_EQ(testing_support::RunTool("xmllint --noout " + testing_support::ShellQuoted(file)).status, 0);
  }
  if (testing_support::HaveTool("python3")) {
    const std::string want = root + "/round.json";
    engine_test::writeFile(
        want, "{\"plinpoint\": 109800, \"clips\": [{\"id\": " + std::to_string(first->id) +
                  ", \"in\": 108000, \"out\": 108200, \"reel\": \"R1\"}, {\"id\": " + std::to_string(second->id) +
                  ", \"in\": 108010, \"out\": 108100, \"reel\": \"R2\"}], \"playlist\": [{\"id\": " +
                  std::to_string(second->id) + "}, {\"id\": " + std::to_string(first->id) +
                  ", \"trim\": [12, 150]}, {\"id\": " + std::to_string(first->id) + "}]}");
    const auto checked = testing_support::RunTool("python3 " +
                                                  testing_support::ShellQuoted(std::string(ARV_RUN_SCRIPTS) +
                                                                               "/check_project.py") +
                                                  " " + testing_support::ShellQuoted(file) + " " +
                                                  testing_support::ShellQuoted(want));
    EXPECT_EQ(checked.status, 0) << checked.output;
  }

  // What each load must give back.
  struct Saved {
    UINT32 id;
    std::string name, video, reel;
    int in, out, exportIn, exportOut;
  };
  std::vector<Saved> bin;
  for (Clip* c : {first, second})
    bin.push_back({c->id, c->clipPath.full(), c->videoPath.full(), c->reel, c->inPoint.toFrames(TC_MODE_2997DF),
                   c->outPoint.toFrames(TC_MODE_2997DF), c->exportIn.toFrames(TC_MODE_2997DF),
                   c->exportOut.toFrames(TC_MODE_2997DF)});
  app.playList.clear();
  app.binList.clear();
  delete first;
  delete second;

  // The same document indented by hand: line breaks and blanks between
  // every element.
  std::string indented;
  for (char ch : engine_test::readFile(file)) {
    if (ch == '<' && !indented.empty() && indented.back() == '>') indented += "\n    ";
    indented += ch;
  }
  engine_test::writeFile(root + "/indented.xml", indented);

  for (const char* name : {"round.xml", "indented.xml"}) {
    SCOPED_TRACE(name);
    settings.EDLHandles = 0;
    settings.TimeCodeMode = 1;
    boxes.clear();
    ASSERT_TRUE(app.loadProject("D:\\", name)) << shown();
    EXPECT_TRUE(boxes.empty()) << shown();
    EXPECT_EQ(settings.EDLHandles, 4);
    EXPECT_EQ(settings.TimeCodeMode, TC_MODE_2997DF);
    EXPECT_EQ(app.playList.inPoint.toFrames(TC_MODE_2997DF), 109800);
    ASSERT_EQ(app.binList.count(), bin.size());
    std::vector<Clip*> loaded;
    for (size_t i = 0; i < bin.size(); ++i) {
      Clip* c = app.binList.at(i)->clip;
      loaded.push_back(c);
      const Saved& want = bin[i];
      SCOPED_TRACE(want.name);
      ASSERT_EQ(app.projectClipMap.count(want.id), 1u);
      EXPECT_EQ(app.projectClipMap[want.id].second, c);
      EXPECT_EQ(c->clipPath.full(), want.name);
      EXPECT_EQ(c->videoPath.full(), want.video);
      EXPECT_EQ(c->reel, want.reel);
      EXPECT_EQ(c->inPoint.toFrames(TC_MODE_2997DF), want.in);
      EXPECT_EQ(c->outPoint.toFrames(TC_MODE_2997DF), want.out);
      EXPECT_EQ(c->exportIn.toFrames(TC_MODE_2997DF), want.exportIn);
      EXPECT_EQ(c->exportOut.toFrames(TC_MODE_2997DF), want.exportOut);
      EXPECT_FALSE(c->isOffline());
    }
    ASSERT_EQ(app.playList.count(), 3u);
    const Clip* order[3] = {loaded[1], loaded[0], loaded[0]};
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(app.playList.at(i)->clip, order[i]) << "entry " << i;
    Clip::TrimRange* kept = trimOf(app.playList.at(1));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->in, 12);
    EXPECT_EQ(kept->out, 150);
    EXPECT_EQ(trimOf(app.playList.at(2)), nullptr) << "the untrimmed entry of the same clip";
    app.playList.clear();
    app.binList.clear();
    for (Clip* c : loaded) delete c;
  }
}

// A script sets a project whose file is damaged or whose clips lost their
// description files, then saves without naming a file. What loads, what the
// user is told, and the file on disk after the save: a file the loader
// refused stays as it was (it is not made the current project), and a clip
// whose description file is gone but whose media is there keeps its
// play-list entries and their trims.
TEST_F(ProjectLoad, AScriptedSetAndSaveOfEachProjectFaultLosesNothing) {
  if (!haveMedia) GTEST_SKIP() << "ffmpeg makes the media";
  Settings::instance().FileFormat = FILE_FORMAT_QT;
  TimeCode in, out;
  in.fromFrames(1000, 1);
  out.fromFrames(1200, 1);
  // The project as saved: one clip, twice in the play list, the first
  // entry trimmed.
  Clip* take = app.makeClip("D:\\take.arv", "D:\\take.mov", "", in, out);
  ASSERT_NE(take, nullptr);
  std::ostringstream record;
  {
    TextFileContainer container(record);
    ASSERT_TRUE(take->save(container));
  }
  app.binList.addClip(take);
  ClipList::ClipInfo* trimmed = app.playList.addClip(take);
  app.playList.addClip(take);
  auto* trims = new Clip::TrimRangeSet;
  take->addAttrib(trims);
  auto* trim = new Clip::TrimRange(INT32(trimmed->trimId));
  trim->in = 12;
  trim->out = 150;
  trims->addAttrib(trim);
  ASSERT_TRUE(app.saveProject("D:\\", "case.xml"));
  const std::string good = engine_test::readFile(root + "/case.xml");
  app.playList.clear();
  app.binList.clear();
  delete take;
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* what;
    std::string body;
    bool record;     // take.arv on disk
    bool loads;      // SetProject's answer
    const char* told;
    size_t entries;  // play-list entries loaded
    bool online;
  } cases[] = {
      {"truncated", good.substr(0, good.size() / 2), true, false, "Cannot open project file D:\\case.xml\n", 0,
       false},
      {"untyped Version", replaced(good, "<Version dt:dt=\"int\">", "<Version>"), true, false,
       "Cannot read project file D:\\case.xml\n", 0, false},
      {"description missing, media present", good, false, true, "", 2, true},
      {"description and media missing", replaced(good, "take.mov", "gone.mov"), false, true,
       "Offline clip: D:\\take.arv removed from play list\n"
       "Offline clip: D:\\take.arv removed from play list\n",
       0, false},
      {"one clip in two entries", good, true, true, "", 2, true},
  };
  Project* project = Status::instance().newProject();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine_test::writeFile(root + "/case.xml", c.body);
    fs::remove(root + "/take.arv");
    if (c.record) engine_test::writeFile(root + "/take.arv", record.str());
    project->folder = "D:\\";
    project->name = "before.xml";
    boxes.clear();
    {
      CmdWinImpl executor(&app);
      app.executor = &executor;
      ArvCommand set(CommandTable::instance().find("SetProject"));
      auto* p = new engine_test::MemoryContainer;
      p->preset("FullProjectName", "D:\\case.xml");
      set.parameters = p;
      EXPECT_EQ(executor.execute(&set), c.loads);
      EXPECT_EQ(shown(), c.told);
      EXPECT_EQ(project->name, c.loads ? "case.xml" : "before.xml") << "only a loaded file becomes current";
      EXPECT_EQ(app.binList.count(), c.loads ? 1u : 0u);
      if (app.binList.count() == 1) {
        EXPECT_EQ(app.binList.at(0)->clip->isOffline(), !c.online);
      }
      ASSERT_EQ(app.playList.count(), c.entries);
      if (c.entries == 2) {
        Clip::TrimRange* kept = trimOf(app.playList.at(0));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->in, 12);
        EXPECT_EQ(kept->out, 150);
        EXPECT_EQ(trimOf(app.playList.at(1)), nullptr);
      }
      ArvCommand save(CommandTable::instance().find("SaveProject"));
      executor.execute(&save);
      app.executor = nullptr;
    }
    const std::string after = engine_test::readFile(root + "/case.xml");
    if (!c.loads) {
      EXPECT_EQ(after, c.body) << "the refused file is not written over";
    } else {
      EXPECT_EQ(count(after, "<Clip>"), 1u) << after;
      EXPECT_NE(after.find("D:\\take.arv"), std::string::npos) << after;
      EXPECT_EQ(count(after, "<ClipEntry>"), c.entries) << after;
      EXPECT_EQ(count(after, ">12</trim_in>"), c.entries == 2 ? 1u : 0u) << after;
    }
    std::vector<Clip*> clips;
    for (size_t i = 0; i < app.binList.count(); ++i) clips.push_back(app.binList.at(i)->clip);
    app.playList.clear();
    app.binList.clear();
    for (Clip* clip : clips) delete clip;
    fs::remove(root + "/before.xml");
  }
}

// A save that fails (a folder the user may not write to, a disk that fills
// part way) says so and leaves the project file that was there whole.
TEST_F(ProjectLoad, AFailedSaveLeavesThePreviousFileWhole) {
  auto* clip = new Clip;
  clip->clipPath.set("D:\\keep\\a.arv");
  clip->videoPath.set("D:\\keep\\a.mov");
  clip->status |= Clip::STATUS_OFFLINE;
  app.binList.addClip(clip);
  fs::create_directories(root + "/keep");
  ASSERT_TRUE(app.saveProject("D:\\keep\\", "p.xml"));
  const std::string before = engine_test::readFile(root + "/keep/p.xml");
  // Enough clips that the new file is far longer than the old one.
  std::vector<Clip*> more;
  for (int i = 0; i < 200; ++i) {
    more.push_back(new Clip);
    more.back()->clipPath.set("D:\\keep\\more" + std::to_string(i) + ".arv");
    more.back()->status |= Clip::STATUS_OFFLINE;
    app.binList.addClip(more.back());
  }
  struct Case {
    const char* what;
    std::function<void()> fail, heal;
  } cases[] = {
      {"a read-only folder", [&] { fs::permissions(root + "/keep", fs::perms::owner_write, fs::perm_options::remove); },
       [&] { fs::permissions(root + "/keep", fs::perms::owner_write, fs::perm_options::add); }},
      {"a disk full part way", [&] { tarn::disk_space::LimitFolder(root + "/keep", before.size() + 100); },
       [&] { tarn::disk_space::ClearFolder(root + "/keep"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what[2] == 'r' && geteuid() == 0) continue;  // root writes anywhere
    c.fail();
    boxes.clear();
    ErrorLog::instance().clear();
    const bool saved = app.saveProject("D:\\keep\\", "p.xml");
    c.heal();
    EXPECT_FALSE(saved);
    EXPECT_FALSE(boxes.empty()) << "the failure is shown";
    EXPECT_EQ(engine_test::readFile(root + "/keep/p.xml"), before);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root + "/keep")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"p.xml"}) << "nothing half-written is left beside it";
  }
  app.binList.clear();
  delete clip;
  for (Clip* c : more) delete c;
}

}  // namespace
