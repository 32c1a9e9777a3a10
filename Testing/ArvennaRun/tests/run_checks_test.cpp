// The end-to-end driver's checks on what a run leaves: they pass a good run
// and name the first thing wrong in a bad one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "run_checks.h"
#include "testing/scratch.h"
#include "tool_runner.h"
#include "workbench/Bench.h"

namespace {

using arvennarun::Findings;

// Feeds hand-made logs, project files and tapes to the run checks and looks at the problems and
// notes they put in a Findings. The tests walk tables of cases: a good input is built first and a
// case changes it, and the expected text is a fragment that some problem must contain or, when
// empty, says that the check must hold. The project test runs Python scripts on files in a scratch
// folder, and the play list made from the good capture is the input of a later case.
bool Mentions(const Findings& f, const std::string& text) {
  for (const std::string& p : f.problems)
    if (p.find(text) != std::string::npos) return true;
  return false;
}

TEST(RunChecks, TheCommandLogNamesEveryCommandThatFailedOrNeverRan) {
  // CaptureMode is processed here although `commands` below does not list it: it comes from the
  // expansion of BatchCaptureAll, so the check must put up with commands the script did not name.
  const std::string good =
      "Finish init\n\nprocessing Settings...\nprocessing CreateClip...\nexpand command BatchCaptureAll into: "
      "CaptureMode ActivateBin SelectAll BatchCapture \nprocessing BatchCaptureAll...\nprocessing "
      "CaptureMode...\nprocessing SaveProject...\nC:\\run\\capture.xml saved\nresults: C:\\run\\capture.xml "
      "saved \nprocessing Exit...\n";
  const std::vector<std::string> commands{"Settings", "CreateClip", "BatchCaptureAll", "SaveProject", "Exit"};
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> mayFail;
    const char* says;  // empty: holds
  };
  // In the fourth case the log is cut before "processing SaveProject", so SaveProject and Exit are
  // both missing; the problem looked for names the earlier of the two. The second and third cases
  // share a log and differ in `mayFail` alone.
  const Case cases[] = {
      {"every command ran", good, {}, ""},
      {"a command failed", good + "Error executing command: SaveProject\n", {}, "the command SaveProject failed"},
      {"a failure the case expects", good + "Error executing command: SaveProject\n", {"SaveProject"}, ""},
      {"the run ended early", good.substr(0, good.find("processing SaveProject")), {},
       "the command SaveProject was never processed (the last processed was CaptureMode)"},
      {"a script that is not XML", "ERROR: cannot process C:\\run\\bad.ssc\n", {}, "the command log says: ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Findings f;
    arvennarun::CheckCommandLog(c.log, commands, c.mayFail, &f);
    if (*c.says == '\0') {
      EXPECT_TRUE(f.Ok()) << f.problems[0];
    } else {
      EXPECT_TRUE(Mentions(f, c.says)) << (f.problems.empty() ? "no problem" : f.problems[0]);
      // An assertion and not an expectation, because back() on an empty vector is undefined. A
      // check that finds a problem is also expected to quote the log's tail in its last note.
      ASSERT_FALSE(f.notes.empty());
      EXPECT_NE(f.notes.back().find("the command log ends:"), std::string::npos);
    }
  }
  // The newline that ends the text does not start a further, empty line, so the last two lines are
  // b and c. Asking for more lines than there are gives the whole text unchanged.
  EXPECT_EQ(arvennarun::LastLines("a\nb\nc\n", 2), "b\nc\n");
  EXPECT_EQ(arvennarun::LastLines("a\nb", 5), "a\nb");
}

// A capture project as the application writes it.
std::string CaptureProject(const char* secondIn = "130") {
  // The argument goes into the second clip's in_point and nowhere else; its export_in stays 130.
  // With "131" the file is still well-formed XML and one number differs from the expectation.
  return std::string(
             "<?xml version=\"1.0\"?>\n"
             "<ArvennaProject xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">"
             "<Version dt:dt=\"int\">14393</Version><Path dt:dt=\"string\">C:\\run\\</Path><Settings/>"
             "<PLInPoint dt:dt=\"int\">0</PLInPoint><BinList>"
             "<Clip><Id dt:dt=\"int\">1</Id><Name dt:dt=\"string\">C:\\run\\first.mov</Name>"
             "<clipinfo><reel dt:dt=\"string\">TAPE1</reel><in_point dt:dt=\"int\">100</in_point>"
             "<out_point dt:dt=\"int\">112</out_point></clipinfo>"
             "<export_in dt:dt=\"int\">100</export_in><export_out dt:dt=\"int\">112</export_out></Clip>"
             "<Clip><Id dt:dt=\"int\">2</Id><Name dt:dt=\"string\">C:\\run\\second.mov</Name>"
             "<clipinfo><reel dt:dt=\"string\">TAPE1</reel><in_point dt:dt=\"int\">") +
         secondIn +
         "</in_point><out_point dt:dt=\"int\">142</out_point></clipinfo>"
         "<export_in dt:dt=\"int\">130</export_in><export_out dt:dt=\"int\">142</export_out></Clip>"
         "</BinList><PlayList/></ArvennaProject>\n";
}

TEST(RunChecks, ProjectsAreReadByXmllintAndThePythonChecker) {
  if (tffa_test::runTool("command -v python3").status != 0) GTEST_SKIP() << "python3 is not installed";
  const std::string folder = testing_support::ScratchRoot() + "/projects";
  std::filesystem::create_directories(folder);
  const std::string scripts = ARVENNARUN_SCRIPTS;
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned and another process opens it.
    std::ofstream(folder + "/" + name, std::ios::binary) << text;
    return folder + "/" + name;
  };
  const std::string clips =
      "\"clips\": [{\"id\": 1, \"in\": 100, \"out\": 112, \"reel\": \"TAPE1\", \"online\": true}, "
      "{\"id\": 2, \"in\": 130, \"out\": 142, \"reel\": \"TAPE1\", \"online\": true}]";
  const std::string captured = write("capture.json", "{" + clips + ", \"playlist\": []}");
  // The play list the application's script writes from the capture project.
  const std::string capture = write("capture.xml", CaptureProject());
  const auto made = tffa_test::runTool("python3 " + tffa_test::quoted(scripts + "/make_playlist.py") + " " +
                                       tffa_test::quoted(capture) + " " + tffa_test::quoted(folder + "/list.xml") +
                                       " 2,1:3-9,2 500");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string listed = write(
      "list.json", "{" + clips +
                       ", \"playlist\": [{\"id\": 2}, {\"id\": 1, \"trim\": [3, 9]}, {\"id\": 2}], \"plinpoint\": 500}");
  struct Case {
    const char* what;
    std::string project, expectation;
    const char* says;
  };
  // The third case sets the capture project, whose play list is empty, against the expectation
  // with three entries. The fourth moves one in_point from 130 to 131.
  const Case cases[] = {
      {"the capture project", capture, captured, ""},
      {"the play list written from it", folder + "/list.xml", listed, ""},
      {"a play list that is not the one asked for", capture, listed, "PlayList: []"},
      {"a clip whose IN moved", write("moved.xml", CaptureProject("131")), captured,
       "clip 2: in_point 131, expected 130"},
      {"a file that is not XML", write("text.xml", "not a project\n"), captured, "xmllint refuses"},
      {"no file", folder + "/missing.xml", captured, "was not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Findings f;
    arvennarun::CheckProjectFile(c.project, scripts + "/check_project.py", c.expectation, &f);
    if (*c.says == '\0')
      EXPECT_TRUE(f.Ok()) << f.problems[0];
    else
      EXPECT_TRUE(Mentions(f, c.says)) << (f.problems.empty() ? "no problem" : f.problems[0]);
  }
}

TEST(RunChecks, ThePrintedTapeHoldsThePlayListAndNothingBesideIt) {
  const std::vector<arvennarun::ClipPlan> clips{{1, "first", 100, 112, {}}, {2, "second", 130, 142, {}}};
  const std::vector<arvennarun::PlayEntry> list{{2, -1, -1}, {1, 3, 9}, {2, -1, -1}};
  std::string error;
  const std::vector<uint32_t> positions = arvennarun::PlayListPositions(clips, list, &error);
  // 12 frames of clip 2, then frames 3 to 8 of clip 1, then the 12 again. A wrong size stops the
  // test, because the indexes below could run past the end.
  ASSERT_EQ(positions.size(), 12u + 6u + 12u) << error;
  // The second entry starts after the 12 frames of the first, at clip 1's IN plus the trim: 100 +
  // 3 = 103. Its six frames end at index 17, so index 18 is clip 2's IN.
  EXPECT_EQ(positions[12], 103u) << "the trim's first frame";
  EXPECT_EQ(positions[18], 130u) << "the clip again";
  // An empty result is the failure: there is no clip 3, and a trim ending at 13 passes the end of
  // the 12-frame clip 1.
  EXPECT_TRUE(arvennarun::PlayListPositions(clips, {{3, -1, -1}}, &error).empty());
  EXPECT_TRUE(arvennarun::PlayListPositions(clips, {{1, 5, 13}}, &error).empty());

  struct Case {
    const char* what;
    int change;  // -1 none; else the tape position written over with frame 7
    const char* says;
  };
  // The 30 positions fill tape 1000 to 1029. Position 1010 is index 10 of the list, so it should
  // hold 130 + 10 = 140; 995 lies before the edit and 1033 is the fourth frame past its last.
  const Case cases[] = {
      {"as printed", -1, ""},
      {"a frame of the edit wrong", 1010, "holds tape frame 7, expected tape frame 140"},
      {"recorded before the edit", 995, "outside its edit"},
      {"recorded after the edit", 1030 + 3, "outside its edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnhw::VtrTape tape(25, false, 90000);
    for (size_t k = 0; k < positions.size(); ++k)
      tape.Record(1000 + uint32_t(k), tarnhw::BenchTapeFrame(positions[k], tape.TimecodeAt(positions[k])));
    if (c.change >= 0) tape.Record(uint32_t(c.change), tarnhw::BenchTapeFrame(7, 0));
    Findings f;
    arvennarun::CheckPrintedTape(tape, 1000, positions, 25, &f);
    if (*c.says == '\0')
      EXPECT_TRUE(f.Ok()) << f.problems[0];
    else
      EXPECT_TRUE(Mentions(f, c.says)) << (f.problems.empty() ? "no problem" : f.problems[0]);
  }
}


// A print that slips shows the whole stretch: every frame that is wrong,
// grouped, and the pattern, so that a frame put on air late (each frame
// after it one behind) is told apart from one repeated and jumped over.
TEST(RunChecks, APrintThatSlipsIsToldWhole) {
  // Tape 1000.. holds the list's frames 0..19, tape frames 100..119, but for
  // what a case writes over it.
  std::vector<uint32_t> positions;
  for (uint32_t k = 0; k < 20; ++k) positions.push_back(100 + k);
  struct Case {
    const char* what;
    std::function<void(tarnhw::VtrTape&)> change;
    size_t lines;  // the runs' lines, and the pattern's
    std::vector<const char*> says;
  };
  auto stamp = [](tarnhw::VtrTape& t, uint32_t at, uint32_t frame) {
    t.Record(at, tarnhw::BenchTapeFrame(frame, t.TimecodeAt(frame)));
  };
  // Everything from the list's frame `from` on one frame late: the frame
  // before is on air again at `from`.
  auto lateFrom = [&](uint32_t from, uint32_t to) {
    // Captures by value: `from` and `to` are gone by the time the case is run.
    return [=](tarnhw::VtrTape& t) {
      // lateFrom(12, 20) puts 111 to 118 on tape 1012 to 1019, so 119 is left out. lateFrom(12,
      // 13) changes 1012 alone; 1013 still holds 113, so 112 is the frame lost.
      for (uint32_t k = from; k < to; ++k) stamp(t, 1000 + k, 100 + k - 1);
    };
  };
  // At 25 frames a second, tape 1000 is 00:00:40:00 and the edit's frame 12 is 00:00:40:12.
  // `lines` is the number of wrong stretches plus one for the pattern.
  const Case cases[] = {
      {"a repeat, then late to the edit's end", lateFrom(12, 20), 2,
       {"tape 00:00:40:12 (the edit's frame 12, 8 frames) hold tape frames 111..118, expected tape frames "
        "112..119: one frame late, a repeat of the frame before it; the play list's last 1 frame (tape frame 119) "
        "never reached tape",
        "1 wrong stretch in 20 frames, the pattern: a repeat, one frame late to the edit's end at 00:00:40:12"}},
      {"a repeat, then back in step by a skip", lateFrom(12, 13), 2,
       {"holds tape frame 111, expected tape frame 112: one frame late, a repeat of the frame before it; tape frame 112 never reached tape "
        "(skipped back in step)",
        "the pattern: a repeat, one frame late, then back in step by a skip at 00:00:40:12"}},
      {"a repeat, late for a while, then a skip", lateFrom(5, 9), 2,
       {"(the edit's frame 5, 4 frames) hold tape frames 104..107, expected tape frames 105..108: one frame late, a repeat",
        "tape frame 108 never reached tape (skipped back in step)"}},
      {"a skip, then early to the end",
       [&](tarnhw::VtrTape& t) {
         // Tape 1003 to 1018 hold 104 to 119, one ahead. The list has no frame left for 1019, so
         // it gets 500, which the list does not hold and which makes a second stretch.
         for (uint32_t k = 3; k < 20; ++k) stamp(t, 1000 + k, k + 1 < 20 ? 100 + k + 1 : 500);
       },
       3, {"hold tape frames 104..119, expected tape frames 103..118: one frame early, a skip: tape frame 103 never reached tape",
           "(the edit's frame 19) holds tape frame 500, expected tape frame 119: not a frame of the play list there",
           "2 wrong stretches in 20 frames, the pattern: a skip, one frame early at 00:00:40:03; then frames not "
           "of the play list at 00:00:40:19"}},
      {"a picture that is no bench frame, and a gap", [&](tarnhw::VtrTape& t) {
         // Three bytes, and then none at all, cannot be read back as a bench frame; the two
         // positions are apart, so they count as two stretches.
         t.Record(1004, {1, 2, 3});
         t.Record(1010, {});
       },
       3, {"tape 00:00:40:04 (the edit's frame 4) holds no bench frame, expected tape frame 104: a torn or "
           "foreign picture",
           "(the edit's frame 10) holds no bench frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarnhw::VtrTape tape(25, false, 90000);
    for (uint32_t k = 0; k < positions.size(); ++k) stamp(tape, 1000 + k, positions[k]);
    c.change(tape);
    Findings f;
    arvennarun::CheckPrintedTape(tape, 1000, positions, 25, &f);
    EXPECT_EQ(f.problems.size(), c.lines);
    for (const char* says : c.says) EXPECT_TRUE(Mentions(f, says)) << says << "\nin:\n" << testing::PrintToString(f.problems);
  }
}

}  // namespace
