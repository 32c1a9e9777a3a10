// The bad-input switches, as a table per entry kind: each gives the plug-in
// exactly that input and the run reports the plug-in's answer; the host
// itself never crashes (the address sanitizer build runs these too).
#include "test_util.h"

namespace {

// One script and the answers it must bring out. The entries of `expected` are parts of transcript
// lines. Other lines may stand between them, but their order counts.
struct Case {
  // Also becomes the test's name in GoogleTest, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  std::string script;
  // Holds bare pointers, which works because the table fills it with string literals. Text built
  // at run time would need an owner that outlives the case.
  std::vector<const char*> expected;  // transcript lines, in this order
};

// GoogleTest finds this overload by argument lookup and shows the case's name in its messages
// instead of a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* kTimeline = "timelines\ntimeline 1\nclip 0 10 media=a\nend\n";

// Builds each script from the same pieces in a fixed order: options, then the timeline where there
// is one, then the load, then the steps. Options have to lead, because the host refuses an option
// that follows the first load.
std::vector<Case> Cases() {
  // The letter after "load" is the handle that later steps begin with, so "p open 1" goes to the
  // module loaded as p. The conversion to std::string is needed because two character pointers
  // cannot be added.
  std::string play = std::string(kTimeline) + "load p playback PrSamplePlay.prm\n";
  std::string rec = "load r record PrSampleRecord.prm\n";
  std::string dv = "load d recorder2 PrSampleRecorder2.prm\n";
  std::string ex = "load e export PrSampleExport.prm\n";
  std::string im = "load i import PrSampleImport.prm\n";
  std::string deck = "load k device PrSampleDevice.prm\n";
  // The answer to an unknown selector differs by entry kind: playback gives 9, device control
  // -100, record 1, the Premiere Pro 2 recorder 0, export -100 and import 3. Null records do not
  // give one uniform answer either: playmod_Open answers 99 but playmod_GetPos 9, and recmod_Open
  // still succeeds. In export_cancel the progress call at 0.5 returns 1, the renderer is released
  // and the export itself still returns 0. In export_suspended the export waits for the resume and
  // goes on to 0.750.
  return {
      // playback
      {"playback_null_records",
       "option null-records 1\n" + play + "p open 1\np getpos\np shutdown\n",
       {"(record passed as null)", "xPlayEntry(3 playmod_Open) -> 99", "xPlayEntry(57 playmod_GetPos) -> 9"}},
      {"playback_refused_suite",
       "option refuse-suite \"Premiere Legacy Suite\"\n" + play + "p open 1\np close\n",
       {"acquire \"Premiere Legacy Suite\" 1 -> not found", "xPlayEntry(3 playmod_Open) -> 99"}},
      {"playback_unknown_selectors",
       play + "p call 0\np call 200\np call -5\n",
       {"xPlayEntry(0 unknown) -> 9", "xPlayEntry(200 unknown) -> 9", "xPlayEntry(-5 unknown) -> 9"}},
      {"playback_interface_799",
       "option interface-version 799\n" + play + "p startup\n",
       {"xPlayEntry(1 playmod_Startup) -> 0", "module identifier \"\""}},
      {"playback_null_standard_parameters",
       "option null-std-parms 1\n" + play + "p startup\np open 1\n",
       {"xPlayEntry(1 playmod_Startup) -> 0", "module identifier \"\"", "xPlayEntry(3 playmod_Open) -> 99"}},
      {"playback_short_record",
       "option short-records 4\n" + play + "p disp\n",
       {"(record of 24 bytes passed in 4)", "xPlayEntry(5 playmod_SetDisp) -> 9"}},
      // device control
      {"device_null_record",
       "option null-records 1\n" + deck + "k init\nk exec 1\nk call 9\n",
       {"xDevice(0 device_Init) -> -1", "xDevice(2 device_Execute) command 1 -> -1",
        "xDevice(9 unknown) -> -1"}},
      {"device_unknown_selector",
       deck + "k init\nk call 9\nk cleanup\n",
       {"xDevice(0 device_Init) -> 0", "xDevice(9 unknown) -> -100", "xDevice(3 device_Cleanup) -> 0"}},
      {"device_refused_error_suite",
       "option refuse-suite \"Premiere Error Suite\"\n" + deck + "k init\nk exec 4 0 100 10\nk cleanup\n",
       {"acquire \"Premiere Error Suite\" 2 -> not found", "xDevice(2 device_Execute) command 4 -> 0"}},
      // record
      {"record_null_records",
       "option null-records 1\n" + rec + "r startup8\nr options\nr open\nr audioformat 0\nr close\n",
       {"RecEntry(26 recmod_Startup8) -> 99", "RecEntry(11 recmod_ShowOptions) -> 99",
        "RecEntry(2 recmod_Open) -> 0", "RecEntry(13 recmod_GetAudioIndFormat) -> 99"}},
      {"record_unknown_selectors",
       rec + "r open\nr call 35\nr call 16\nr close\n",
       {"RecEntry(35 unknown) -> 1", "RecEntry(16 recmod_DisplayFrame) -> 1"}},
      {"record_short_record",
       "option short-records 4\n" + rec + "r open\nr close\n",
       {"(record of 8 bytes passed in 4)", "RecEntry(2 recmod_Open) -> 0"}},
      // Premiere Pro 2 recorder
      {"recorder2_before_startup",
       dv + "d open\nd call 6\nd call 27\n",
       {"RecEntry(2 recmod_Open) -> 0", "RecEntry(6 recmod_ServiceRecord) -> 0",
        "RecEntry(27 recmod_GetSetupInfo8) -> 1"}},
      {"recorder2_null_records",
       "option null-records 1\n" + dv + "d startup\nd open\nd audioformat 0\n",
       {"RecEntry(0 recmod_Startup) -> 0", "RecEntry(2 recmod_Open) -> 0",
        "RecEntry(13 recmod_GetAudioIndFormat) -> 0"}},
      {"recorder2_unknown_selector",
       dv + "d startup\nd open\nd call 40\nd close\n",
       {"RecEntry(40 unknown) -> 0", "RecEntry(3 recmod_Close) -> 0"}},
      // export
      {"export_null_records",
       "option null-records 1\n" + ex + "e startup\ne begin\ne export 0 2\ne end\n",
       {"xSDKExport(0 export_Startup) -> 99", "xSDKExport(2 export_BeginInstance) -> 99",
        "xSDKExport(9 export_Export) -> 99", "xSDKExport(8 export_EndInstance) -> 0"}},
      {"export_refused_suite",
       "option refuse-suite \"MediaCore Sequence Render Suite\"\n" + ex +
           "e begin\ne defaults\ne export 0 2\ne end\n",
       {"acquire \"MediaCore Sequence Render Suite\" 3 -> not found", "xSDKExport(9 export_Export) -> 99"}},
      {"export_cancel",
       "option cancel-at 0.5\n" + ex + "e begin\ne defaults\ne export 0 8\ne end\n",
       {"ExportProgress.updateProgress(0.500) -> 1", "SequenceRender.releaseVideoRenderer(renderer#1) -> 0",
        "xSDKExport(9 export_Export) -> 0"}},
      {"export_suspended",
       "option suspend-at 0.5\n" + ex + "e begin\ne defaults\ne export 0 4\ne end\n",
       {"ExportProgress.updateProgress(0.500) -> -2147287025", "ExportProgress.waitForResume(1) -> 0",
        "ExportProgress.updateProgress(0.750) -> 0", "xSDKExport(9 export_Export) -> 0"}},
      {"export_unknown_selector", ex + "e call 99\n", {"xSDKExport(99 unknown) -> -100"}},
      // import
      {"import_null_records",
       "option null-records 1\n" + im + "i init\ni format 0\ni analysis\n",
       {"xImportEntry(0 imInit) -> 99", "xImportEntry(14 imGetIndFormat) -> 99",
        "xImportEntry(12 imAnalysis) -> 99"}},
      {"import_refused_suite",
       "option refuse-suite \"Premiere PPix Creator Suite\"\n" + im +
           "i open clip.smp\ni video 0 bgra\ni closefile\n",
       {"acquire \"Premiere PPix Creator Suite\" 1 -> not found", "xImportEntry(47 imGetSourceVideo) -> 99"}},
      {"import_refused_file", im + "i open clip.mov\n", {"xImportEntry(39 imOpenFile8) -> 2"}},
      {"import_unknown_selectors",
       im + "i call 46\ni call 56\ni call -1\n",
       {"xImportEntry(46 imCreateAsyncImporter) -> 3", "xImportEntry(56 unknown) -> 3",
        "xImportEntry(-1 unknown) -> 3"}},
  };
}

class BadInput : public ::testing::TestWithParam<Case> {};

// Runs the script, splits the transcript into lines and walks them with a cursor that only moves
// forward. For playback_unknown_selectors, if the answer to selector 0 is on line i, the answer to
// 200 is sought from line i + 1, and the one to -5 after that.
TEST_P(BadInput, ThePluginGetsExactlyThatInputAndItsAnswerIsReported) {
  // Comes before the file is written, since "clip.smp" is a relative path and has to land where
  // the script will look for it.
  prtest::EnterScratch();
  // The import case that refuses a suite opens this file. The temporary stream closes at the end
  // of the statement, so the content is on disk before the run starts.
  std::ofstream("clip.smp") << "sample";
  prtest::ScriptRun r = prtest::Run(GetParam().script);
  std::vector<std::string> lines;
  std::istringstream in(r.transcript);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The first line still open to a match. Everything before it has been used up or passed over.
  size_t at = 0;
  for (const char* e : GetParam().expected) {
    size_t found = std::string::npos;
    // Takes the earliest match, which leaves as many lines as possible for the entries that
    // follow.
    for (size_t i = at; i < lines.size(); ++i) {
      if (lines[i].find(e) != std::string::npos) {
        found = i;
        break;
      }
    }
    EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << e << "\n" << r.transcript;
    // Moves past the matched line, so one line cannot satisfy two entries. After a miss the cursor
    // stays put, and the remaining entries are still checked from the last match instead of all
    // failing with it.
    if (found != std::string::npos) at = found + 1;
  }
  for (const std::string& e : r.errors)
    EXPECT_EQ(e.find("line "), std::string::npos) << "every step ran: " << e;
}

// The generator turns each case's name into the last part of the test's name, which lets a single
// case be picked with a filter.
INSTANTIATE_TEST_SUITE_P(PerEntryKind, BadInput, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
