// Edit decision lists imported through the ImportMedia command: clips per
// cut and dissolve line, their folders below the project, time codes with
// handles, inclusive ends and drop frame, names from the name rule, and a
// list the reader rejects.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ArvennaApp.h"
#include "Clip.h"
#include "CmdManager.h"
#include "EdlReader.h"
#include "ErrorLog.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "engine_test_support.h"
#include "tarn/ui_test.h"

namespace fs = std::filesystem;

namespace {

// Prints a time code for comparison. The separator is passed as a colon, so drop-frame codes
// compare in the same form: a list's 01:00:10;00 is expected as 01:00:10:00.
std::string tc(const TimeCode& t) {
  char text[32] = {};
  t.toString(text, ':');
  return text;
}

// Runs ImportMedia through a real command executor against a scratch folder mapped as drive D.
// Settings, the error log and the modal responder are shared by the whole process, so SetUp puts
// them into a known state and TearDown puts the settings back and clears the other two.
class EdlImport : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    root = engine_test::mapScratchDrive('D', "edl_import");
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_2K_MODES | CAP_1556_MODES);
    saved.assign(Settings::instance());
    // The baseline the tests start from: no handles, exclusive ends and names made from the
    // counter alone. Time-code mode 3 counts 25 frames a second here, which the expected values
    // rely on.
    Settings& s = Settings::instance();
    s.VideoMode = 0;
    s.TimeCodeMode = 3;
    s.FileFormat = 2;
    s.EDLHandles = 0;
    s.EDLOutinclusive = false;
    s.EDLNameConstruct = 2;
    // The project's folder is where the import is expected to put its clip folders, so it is also
    // created on disk below.
    Project* project = Status::instance().newProject();
    project->folder = "D:\\project\\";
    project->name = "show.xml";
    fs::create_directories(root + "/project");
    ErrorLog::instance().clear();
    // Nobody answers a dialog in a test, so the responder does. A box with a window is a real
    // dialog: it is counted and cancelled. One without is a message box: its text is kept and it
    // is answered with OK.
    tarn::ui::SetModalResponder([this](const tarn::ui::ModalBox& b) {
      if (b.window != nullptr) {
        ++dialogs;
        return IDCANCEL;
      }
      boxes.push_back(b.caption + ": " + b.text);
      return IDOK;
    });
    app.executor = &executor;
  }
  void TearDown() override {
    // The executor is declared after app and so is destroyed before it; clearing the pointer keeps
    // app from holding the address of a dead object.
    app.executor = nullptr;
    // The responder captures this fixture, so it must be gone before the fixture is.
    tarn::ui::SetModalResponder(nullptr);
    Settings::instance().assign(saved);
    ErrorLog::instance().clear();
    CoUninitialize();
  }
  // ImportMedia of `text` saved as D:\<name>; its results go to `results`.
  bool import(const std::string& text, const std::string& name = "list.edl") {
    // Written through the host path, read back by the command as D:\<name>: both name the same
    // file, because root is the folder behind the drive.
    engine_test::writeFile(root + "/" + name, text);
    ArvCommand command(CommandTable::instance().find("ImportMedia"));
    auto* params = new engine_test::MemoryContainer;
    params->preset("FileName", "D:\\" + name);
    command.parameters = params;
    const bool result = executor.execute(&command);
    // The results belong to the local command, so they are copied out before it goes away.
    results.assign(command.results.begin(), command.results.end());
    return result;
  }
  Clip* clip(size_t i) { return app.binList.at(i)->clip; }
  // Deletes the imported clips as well as the bin's entries. The pointers are gathered first
  // because the entries that lead to them are gone after clear(), and the clips are deleted last
  // so that the bin never lists a deleted clip.
  void emptyBin() {
    std::vector<Clip*> clips;
    for (size_t i = 0; i < app.binList.count(); ++i) clips.push_back(app.binList.at(i)->clip);
    app.binList.clear();
    for (Clip* c : clips) delete c;
  }
  // Takes the lines out of the error log: a second call returns just what was logged since the
  // first.
  std::vector<std::string> logged() {
    std::list<std::string> lines;
    ErrorLog::instance().copyTo(lines);
    ErrorLog::instance().clear();
    return {lines.begin(), lines.end()};
  }

  // Must stay above executor, which is constructed with its address.
  CArvennaApp app;
  CmdWinImpl executor{&app};
  std::string root;
  Settings saved;
  std::vector<std::string> boxes;
  std::vector<std::string> results;
  int dialogs = 0;
};

// Each event tests one rule: a plain cut, a reel name that tries to climb out of the project, a
// dissolve whose outgoing line has no length of its own, and a wipe.
const char* const kList =
    "TITLE: SHOW\r\n"
    "FCM: NON-DROP FRAME\r\n"
    "\r\n"
    "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n"
    "* FROM CLIP NAME:  shot one\r\n"
    "002  ../../x  V     C        02:00:00:00 02:00:05:00 00:00:10:00 00:00:15:00\r\n"
    "003  TAPE3    V     C        03:00:00:00 03:00:00:00 00:00:15:00 00:00:15:00\r\n"
    "003  TAPE4    V     D    030 04:00:00:00 04:00:10:00 00:00:15:00 00:00:25:00\r\n"
    "004  TAPE5    V     W001 020 05:00:00:00 05:00:10:00 00:00:25:00 00:00:35:00\r\n";

TEST_F(EdlImport, CutAndDissolveLinesBecomeOfflineClipsInFoldersBelowTheProject) {
  EXPECT_TRUE(import(kList));
  EXPECT_EQ(dialogs, 0) << "a script's import shows no options sheet";
  ASSERT_EQ(app.binList.count(), 4u) << "the wipe event makes no clip";
  // The in and out points are the source's; the export pair is the place in the record. TAPE3's
  // line is empty, so it gets the 30 frames of the dissolve that follows: at 25 a second that is 1
  // second 5 frames, added to both outs.
  struct Expect {
    const char* reel;
    const char* in;
    const char* out;
    const char* exportIn;
    const char* exportOut;
  } expected[] = {
      {"TAPE1", "01:00:10:00", "01:00:20:00", "00:00:00:00", "00:00:10:00"},
      {"../../x", "02:00:00:00", "02:00:05:00", "00:00:10:00", "00:00:15:00"},
      {"TAPE3", "03:00:00:00", "03:00:01:05", "00:00:15:00", "00:00:16:05"},  // the dissolve's 30 frames
      {"TAPE4", "04:00:00:00", "04:00:10:00", "00:00:15:00", "00:00:25:00"},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    Clip* c = clip(i);
    EXPECT_EQ(c->reel, expected[i].reel);
    EXPECT_EQ(tc(c->inPoint), expected[i].in);
    EXPECT_EQ(tc(c->outPoint), expected[i].out);
    EXPECT_EQ(tc(c->exportIn), expected[i].exportIn);
    EXPECT_EQ(tc(c->exportOut), expected[i].exportOut);
    EXPECT_EQ(c->timeCodeMode, 3);
    EXPECT_TRUE(c->isOffline());
    EXPECT_EQ(c->clipPath.name, std::to_string(i + 1) + ".arv") << "named by the counter";
    // Every path stays below the list's folder in the project.
    EXPECT_EQ(c->clipPath.folder.rfind("D:\\project\\list\\REEL ", 0), 0u) << c->clipPath.folder;
    // The reel keeps its text ../../x on the clip, as checked above, but the folders made from it
    // may hold no parent step.
    EXPECT_EQ(c->clipPath.folder.find(".."), std::string::npos) << c->clipPath.folder;
    EXPECT_EQ(c->videoPath.folder.find(".."), std::string::npos) << c->videoPath.folder;
  }
  // The folder exists on disk although the clips are offline.
  EXPECT_TRUE(fs::is_directory(root + "/project/list/REEL TAPE1/1"));
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(fs::relative(e.path(), root).string().rfind("..", 0), std::string::npos);
  EXPECT_FALSE(fs::exists(root + "/x")) << "nothing outside the project";
  // The ids of the new clips are the command's results.
  EXPECT_EQ(results.size(), 4u);
  // A second import reuses the folders and adds a second set.
  EXPECT_TRUE(import(kList));
  // The bin is not emptied between the imports, so the same four events are added again beside the
  // first four.
  EXPECT_EQ(app.binList.count(), 8u);
}

TEST_F(EdlImport, HandlesInclusiveEndsNamesAndDropFrame) {
  struct Case {
    const char* what;
    // Handles are frames added at both ends: 25 of them move an in of 01:00:10:00 to 01:00:09:00.
    // An inclusive end adds one more frame to the out, so 01:00:20:00 becomes 01:00:21:01.
    int videoMode, timeCodeMode, handles;
    bool inclusive;
    // Bits that add parts to the name: 2 the counter, 4 the source in, 8 the source out. Without
    // the counter bit, the row with 4 and 8 starts with the event number instead.
    int names;
    // May hold an M2 line after the event. Ten seconds of record are 250 frames, so a speed of
    // 37.35 takes 250 * 37.35 / 25 = 373.5 source frames, rounded to 374, or 14 seconds 24 frames
    // after the in.
    const char* line;
    const char* fcm;
    // The mode expected on the clip, which can differ from the setting: a DROP FRAME list turns 1
    // into 2 in video mode 1, but leaves 3 as it is in video mode 0.
    int mode;
    const char* in;
    const char* out;
    const char* name;
  } cases[] = {
      {"handles and an inclusive end", 0, 3, 25, true, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00", "NON-DROP FRAME", 3,
       "01:00:09:00", "01:00:21:01", "1.arv"},
      // A motion effect: the source runs for the record time at the M2
      // line's speed (frames a second), rounded; 0.1 or less is no effect.
      {"motion at twice the speed", 0, 3, 0, false, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n"
       "M2   TAPE1       050.0                01:00:10:00",
       "NON-DROP FRAME", 3, "01:00:10:00", "01:00:30:00", "1.arv"},
      {"motion at half the speed", 0, 3, 0, false, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n"
       "M2   TAPE1       012.5                01:00:10:00",
       "NON-DROP FRAME", 3, "01:00:10:00", "01:00:15:00", "1.arv"},
      {"motion of 37.35 rounds to the nearest frame", 0, 3, 0, false, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n"
       "M2   TAPE1       037.35               01:00:10:00",
       "NON-DROP FRAME", 3, "01:00:10:00", "01:00:24:24", "1.arv"},
      {"motion of 0.1 is none", 0, 3, 0, false, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00\r\n"
       "M2   TAPE1       000.1                01:00:10:00",
       "NON-DROP FRAME", 3, "01:00:10:00", "01:00:20:00", "1.arv"},
      {"handles stop at the first frame of the day", 0, 3, 25, false, 2,
       "001  TAPE1    V     C        00:00:00:10 00:00:01:00 00:00:00:00 00:00:00:15", "NON-DROP FRAME", 3,
       "00:00:00:00", "00:00:02:00", "1.arv"},
      {"counter and source in as the name", 0, 3, 0, false, 2 | 4,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00", "NON-DROP FRAME", 3,
       "01:00:10:00", "01:00:20:00", "1_01001000.arv"},
      {"event number and both ends as the name", 0, 3, 0, false, 4 | 8,
       "007  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00", "NON-DROP FRAME", 3,
       "01:00:10:00", "01:00:20:00", "EVENT_007_01001000_01002000.arv"},
      {"drop frame in NTSC", 1, 1, 0, false, 2,
       "001  TAPE1    V     C        01:00:10;00 01:00:20;00 00:00:00;00 00:00:10;00", "DROP FRAME", 2,
       "01:00:10:00", "01:00:20:00", "1.arv"},
      {"drop frame asked where the mode has none", 0, 3, 0, false, 2,
       "001  TAPE1    V     C        01:00:10:00 01:00:20:00 00:00:00:00 00:00:10:00", "DROP FRAME", 3,
       "01:00:10:00", "01:00:20:00", "1.arv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row sets all five values, since nothing resets them between rows.
    Settings& s = Settings::instance();
    s.VideoMode = c.videoMode;
    s.TimeCodeMode = c.timeCodeMode;
    s.EDLHandles = c.handles;
    s.EDLOutinclusive = c.inclusive;
    s.EDLNameConstruct = c.names;
    // Drops the previous row's clip, so that the count of one and clip(0) below speak of this row.
    emptyBin();
    const std::string text = std::string("TITLE: T\r\nFCM: ") + c.fcm + "\r\n" + c.line + "\r\n";
    EXPECT_TRUE(import(text)) << (boxes.empty() ? "" : boxes.back());
    ASSERT_EQ(app.binList.count(), 1u);
    EXPECT_EQ(clip(0)->timeCodeMode, c.mode);
    EXPECT_EQ(tc(clip(0)->inPoint), c.in);
    EXPECT_EQ(tc(clip(0)->outPoint), c.out);
    EXPECT_EQ(clip(0)->clipPath.name, c.name);
  }
}

// In a script the error goes to the command's results and the error log
// (a box would hold an unattended run).
TEST_F(EdlImport, ARejectedListAnswersFalseAndLogsTheReadersError) {
  const std::string text = "TITLE: ONE\r\nFCM: NON-DROP FRAME\r\nTITLE: TWO\r\n";
  EdlReader reader;
  ASSERT_FALSE(reader.parseText(text)) << "the reader rejects the list";
  ASSERT_FALSE(reader.error().empty());
  EXPECT_FALSE(import(text, "bad.edl"));
  EXPECT_EQ(app.binList.count(), 0u);
  const std::string error = "bad.edl: line 3: " + reader.error();
  EXPECT_EQ(results, std::vector<std::string>{error});
  EXPECT_EQ(logged(), std::vector<std::string>{error});
  EXPECT_TRUE(boxes.empty());
  // A list that is not there is named as well.
  ArvCommand command(CommandTable::instance().find("ImportMedia"));
  // Built by hand, because import() would write the file first.
  auto* params = new engine_test::MemoryContainer;
  params->preset("FileName", "D:\\missing.edl");
  command.parameters = params;
  EXPECT_FALSE(executor.execute(&command));
  // The earlier logged() emptied the log, so the single line expected here comes from the missing
  // file. Only its start is compared; the reason after the name is left open.
  const std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("missing.edl: ", 0), 0u) << lines[0];
}

}  // namespace
