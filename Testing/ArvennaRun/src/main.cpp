// arvennarun: the application end to end on the bench. For each card family
// of the bench (the bridge-chip card: NTSC with drop-frame time code into
// QuickTime V210; the newest family: 1080i50 into DPX with WAVE) it runs
// Arvenna.exe twice in a folder of its own, with a fresh registry holding the
// start settings and a copy of the bench whose deck keeps its tape there:
//   1. "Arvenna.exe capture.ssc": three clips created and batch captured from
//      the tape, the project saved, and a Python script writing from it the
//      play-list project of the print (another order, one clip twice, one
//      trimmed, the list's IN on blank tape);
//   2. "Arvenna.exe print": the start-up script names print.ssc, which loads
//      the play-list project, prints it to tape and saves it.
// Then it checks every command's result in the command log, both projects
// (xmllint and a python3 checker), each clip's media against the tape, and
// the tape after the print. One summary line per family; exit status 0 only
// when everything held (1 a mismatch, 2 a usage or bench error, 3 the
// program is missing).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RegistryRoot.h"
#include "card/VideoModes.h"
#include "run_checks.h"
#include "screens.h"
#include "workbench/Bench.h"

namespace arvennarun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kExitMismatch = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnavailable = 3;

// Values of the application's settings and records.
constexpr int kMemoryFormatV210 = 3, kMemoryFormatDpx = 5;
constexpr int kFileFormatQuickTime = 2, kFileFormatDpx = 4;
constexpr int kTrackVideo = 0x1;
constexpr int kNoTapePrompt = 0x4;
constexpr int kSettingsVersion = 14393;

struct Options {
  std::string bench = ARVENNARUN_DEFAULT_BENCH;
  std::string family = "all";
  std::string out;
  std::string program;
  std::string scripts = ARVENNARUN_SCRIPTS;
  double seconds = 2;
  int timeout = 300;
  std::string badInput;  // empty: the good run
  bool keep = false;     // keep a run's files when it held
};

// Bad input, each in a run of its own: what it does to the capture run and
// the line that must say so. The application must still end by the
// script's Exit (but for a script that is not XML, which leaves it waiting
// for its user) with the clips captured before the fault intact.
struct BadInput {
  const char* name;
  const char* logSays;  // in the command log, the application's log or its debug output (a box's text)
  bool hangs;
  size_t clipsCaptured;  // the plan's first clips, captured before the fault
};
constexpr BadInput kBadInputs[] = {
    {"project", "reading project file failed", false, 3},
    {"registry", "Settings: VideoMode value \"99\" is not valid", false, 3},
    {"script", "ERROR: cannot process", true, 3},
    // An edit decision list the application does not take, imported
    // between the clips' creation and the capture.
    {"edl", "Error executing command: ImportMedia", false, 3},
    // The deck answers NAK to every cue-up from the second on: the second
    // clip's preroll is refused (the bench's deck line names the fault).
    {"preroll", "Can not start GetClip for", false, 1},
};

void Usage(FILE* to) {
  std::fputs(
      "usage: arvennarun [options]\n"
      "  --bench FILE     the bench (default Testing/bench/main.bench)\n"
      "  --family F       bridge, quill or all (default all)\n"
      "  --seconds S      length of each clip (default 2)\n"
      "  --out DIR        where each family's folder goes (default: a new folder under the\n"
      "                   temporary folder)\n"
      "  --keep           keep the media and the tape of a family's run that held (a run that\n"
      "                   failed keeps them anyway; one that held keeps its logs and projects)\n"
      "  --program PATH   Arvenna.exe (default: beside this program)\n"
      "  --timeout S      time limit of each run of the program (default 300)\n"
      "  --bad-input B    one run with bad input instead: project (SetProject of a file that is not\n"
      "                   XML), registry (an out-of-range setting), script (a command script that\n"
      "                   is not XML: the program, left waiting for its user, is stopped), edl\n"
      "                   (ImportMedia of an edit list the application refuses) or preroll (a\n"
      "                   deck that refuses the second clip's preroll)\n"
      "The environment goes to the program: TARNFELL_CLOCK=paced runs its machine on the layer's\n"
      "paced clock; with TARNFELL_LOG set, each run of the program keeps the libraries' logs in\n"
      "sdklog-capture and sdklog-print of the family's folder.\n",
      to);
}

std::string ProgramFolder() {
  char path[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? fs::path(std::string(path, size_t(n))).parent_path().string() : ".";
}

// A POSIX path as the application names it: on drive C:, which is the root.
std::string DrivePath(const std::string& posix) {
  std::string out = "C:";
  for (char c : posix) out += c == '/' ? '\\' : c;
  return out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return bool(out);
}

std::string Xml(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// One family's run: its bench lines, its plan and where its files go.
struct FamilyRun {
  FamilyPlan plan;
  tarnhw::BenchCard card;
  tarnhw::BenchVtr deck;
  std::string cardLine, deckLine;  // as the bench file has them
  std::string folder;
  int videoMode = 0;
  int timeCodeMode = 0;
  std::vector<ClipPlan> clips;
  std::vector<PlayEntry> playList;
  uint32_t printIn = 0;
  std::vector<std::string> lines;  // what was found, for the report
  std::vector<std::string> printBoxes;  // boxes nobody answered during the print run
  bool printRan = false;                // the print's run of the program was made
  Findings findings;
};

int TimeCodeModeOf(int rate, bool dropFrame) {
  switch (rate) {
    case 24:
      return 4;
    case 25:
      return 3;
    case 30:
      return dropFrame ? 2 : 1;
    case 50:
      return 7;
    case 60:
      return dropFrame ? 6 : 5;
  }
  return 0;
}

// The families of the bench with their lines: the first card of each family
// with a signal on SDI A and a deck on its port.
bool FamiliesOf(const std::string& benchFile, const std::string& only, std::vector<FamilyRun>* runs,
                std::string* error) {
  std::ifstream file(benchFile, std::ios::binary);
  std::error_code ec;
  if (!file || fs::is_directory(benchFile, ec))
    return *error = "the bench file " + benchFile + " is missing or cannot be read", false;
  std::stringstream read;
  read << file.rdbuf();
  const std::string text = read.str();
  tarnhw::BenchDescription bench;
  if (!tarnhw::ParseBench(text, &bench, error)) return *error = benchFile + ": " + *error, false;
  std::vector<std::string> cardLines, deckLines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string item = line.substr(0, line.find('#'));
    if (item.rfind("card ", 0) == 0) cardLines.push_back(item);
    if (item.rfind("vtr ", 0) == 0) deckLines.push_back(item);
  }
  for (const char* family : {"bridge", "quill"}) {
    if (only != "all" && only != family) continue;
    for (size_t c = 0; c < bench.cards.size(); ++c) {
      if (bench.cards[c].family != family || bench.cards[c].inputs[0].mode == tarnhw::kNoVideoMode) continue;
      size_t d = 0;
      while (d < bench.vtrs.size() && bench.vtrs[d].card != int(c)) ++d;
      if (d == bench.vtrs.size()) continue;
      FamilyRun run;
      run.card = bench.cards[c];
      run.deck = bench.vtrs[d];
      run.cardLine = cardLines[c];
      run.deckLine = deckLines[d];
      run.plan.family = family;
      run.plan.format = std::string(family) == "bridge" ? stackrun::Format::QuickTime : stackrun::Format::DpxWave;
      run.plan.input = 0;
      run.plan.channels = std::min(8, std::max(2, run.card.inputs[0].embeddedChannels & ~1));
      run.videoMode = run.card.inputs[0].mode;
      const tarnhw::VideoTiming* timing = tarnhw::FindVideoTiming(run.videoMode);
      if (!timing) return *error = benchFile + ": the " + std::string(family) + " card's signal has no timing", false;
      run.plan.rateNum = timing->rateNum;
      run.plan.rateDen = timing->rateDen;
      run.plan.dropFrame = run.deck.config.dropFrame;
      run.timeCodeMode = TimeCodeModeOf(run.deck.config.rate, run.deck.config.dropFrame);
      runs->push_back(std::move(run));
      break;
    }
  }
  if (runs->empty())
    return *error = benchFile + ": the bench has no card of that family with a signal and a deck", false;
  return true;
}

// The bench copy of a family: its card as card 0, its deck on that card's
// port keeping its tape in the folder, the recorded stretch running on past
// the next minute so that a clip can cross it.
std::string BenchCopy(const FamilyRun& run, const std::string& badInput) {
  std::istringstream deck(run.deckLine);
  std::string word, line;
  tarnhw::VtrTape tape(run.deck.config.rate, run.deck.config.dropFrame, 1);
  while (deck >> word) {
    if (word.rfind("card", 0) == 0) word = "card0:" + std::to_string(run.deck.port);
    if (word.rfind("tape=", 0) == 0) {
      const uint32_t end = run.deck.tapeEnd + uint32_t(run.deck.config.rate) * 30;
      word = "tape=" + stackrun::TimecodeText(tape.TimecodeAt(run.deck.tapeFirst)) + "-" +
             stackrun::TimecodeText(tape.TimecodeAt(end));
    }
    if (word.rfind("tapefile=", 0) == 0) continue;
    line += (line.empty() ? "" : " ") + word;
  }
  // CUE UP WITH DATA (24 31), which a clip's preroll begins with.
  if (badInput == "preroll") line += " nak=24.31:2";
  return "# The " + run.plan.family + " family's bench for the application's runs.\n" + run.cardLine + "\n" +
         line + " tapefile=deck.tape\n";
}

// The clips: two on the recorded stretch, the third across the first minute
// boundary past its start (where drop-frame counting skips labels); the play
// list: the second, the first trimmed, the third, the second again, on blank
// tape past the recorded stretch.
void PlanClips(FamilyRun* run, double seconds) {
  const uint32_t rate = uint32_t(run->deck.config.rate);
  const uint32_t frames = std::max<uint32_t>(12, uint32_t(seconds * rate + 0.5));
  tarnhw::VtrTape tape(run->deck.config.rate, run->deck.config.dropFrame, 1);
  const uint32_t first = run->deck.tapeFirst + rate * 10;
  const uint32_t minute = tape.PositionOf(tape.TimecodeAt(run->deck.tapeFirst) + 0x00010000u);
  const uint32_t ins[3] = {first, first + frames + rate, minute - frames / 2};
  const char* names[3] = {"first", "second", "minute"};
  const std::string media = run->folder + "/media/";
  for (uint32_t i = 0; i < 3; ++i) {
    ClipPlan c;
    c.id = i + 1;
    c.name = names[i];
    c.in = ins[i];
    c.out = ins[i] + frames;
    // Each clip's media in a folder of its own, beside its description.
    if (run->plan.format == stackrun::Format::DpxWave)
      c.files = {media + c.name + "/" + c.name + ".0000000.dpx", media + c.name + "/" + c.name + ".wav"};
    else
      c.files = {media + c.name + "/" + c.name + ".mov"};
    std::error_code ec;
    fs::create_directories(media + c.name, ec);
    run->clips.push_back(c);
  }
  const int trimIn = int(frames / 4), trimOut = int(frames - frames / 4);
  run->playList = {{2, -1, -1}, {1, trimIn, trimOut}, {3, -1, -1}, {2, -1, -1}};
  run->printIn = run->deck.tapeEnd + rate * 60;
}

bool WriteStartSettings(const FamilyRun& run, const std::string& registry, bool bad) {
  setenv("TARNFELL_REGISTRY", registry.c_str(), 1);
  RegistryRoot key;
  if (!key.open("Software\\Tarnfell\\Arvenna", HKEY_CURRENT_USER)) return false;
  HKEY k = key.key();
  const bool dpx = run.plan.format == stackrun::Format::DpxWave;
  const int pairs = run.plan.channels / 2;
  if (bad && !RegistryRoot::writeInt(k, "VideoMode", 99)) return false;
  bool ok = RegistryRoot::writeInt(k, "Version", kSettingsVersion) && RegistryRoot::writeInt(k, "DeviceId", 1) &&
            RegistryRoot::writeString(k, "DeckPort", "TARNFELL PORT") &&
            (bad || RegistryRoot::writeInt(k, "VideoMode", run.videoMode)) &&
            RegistryRoot::writeInt(k, "MemoryFormat", dpx ? kMemoryFormatDpx : kMemoryFormatV210) &&
            RegistryRoot::writeInt(k, "FileFormat", dpx ? kFileFormatDpx : kFileFormatQuickTime) &&
            RegistryRoot::writeInt(k, "TimeCodeMode", run.timeCodeMode) &&
            RegistryRoot::writeInt(k, "Tracks", kTrackVideo | (((1 << pairs) - 1) << 1)) &&
            RegistryRoot::writeInt(k, "CaptureTimecodeSource", 0) &&  // the deck's
            RegistryRoot::writeInt(k, "AudioInterleaved", dpx ? 0 : 1) &&  // a movie keeps its sound
            RegistryRoot::writeInt(k, "PrintMode", 2) && RegistryRoot::writeInt(k, "UIFlags", kNoTapePrompt);
  return ok;
}

std::string Param(const std::string& name, const std::string& value) {
  return "    <" + name + ">" + Xml(value) + "</" + name + ">\n";
}

std::string PlayListText(const FamilyRun& run) {
  std::string text;
  for (const PlayEntry& e : run.playList) {
    if (!text.empty()) text += ",";
    text += std::to_string(e.id);
    if (e.trimOut >= 0) text += ":" + std::to_string(e.trimIn) + "-" + std::to_string(e.trimOut);
  }
  return text;
}

std::string CaptureScript(const FamilyRun& run, const std::string& scripts, const std::string& badInput) {
  const std::string folder = DrivePath(run.folder + "/");
  std::string s = "<?xml version=\"1.0\"?>\n<Script>\n";
  if (badInput == "project")
    s += "  <SetProject>\n" + Param("ProjectFolder", folder) + Param("ProjectName", "notxml.xml") +
         "  </SetProject>\n";
  if (badInput == "script") s += "  <Settings>\n";  // never closed
  s += "  <Settings>\n" + Param("TimeCodeMode", std::to_string(run.timeCodeMode)) + Param("Preroll", "3") +
       Param("PrintOffset", "0") + "  </Settings>\n";
  for (const ClipPlan& c : run.clips) {
    // The clip's description file beside its media.
    s += "  <CreateClip>\n" + Param("Id", std::to_string(c.id)) +
         Param("name", DrivePath(run.folder + "/media/" + c.name + "/" + c.name + ".arv")) +
         Param("video", DrivePath(run.plan.format == stackrun::Format::DpxWave
                                      ? run.folder + "/media/" + c.name + "/" + c.name + ".???????.dpx"
                                      : c.files[0]));
    if (run.plan.format == stackrun::Format::DpxWave) s += Param("audio", DrivePath(c.files[1]));
    s += Param("reel", "TAPE1") + Param("tc_mode", std::to_string(run.timeCodeMode)) +
         Param("in_point", std::to_string(c.in)) + Param("out_point", std::to_string(c.out)) + "  </CreateClip>\n";
  }
  if (badInput == "edl")
    s += "  <ImportMedia>\n" + Param("FileName", folder + "rejected.edl") + Param("Id", "9") + "  </ImportMedia>\n";
  s += "  <BatchCaptureAll/>\n";
  s += "  <SaveProject>\n" + Param("ProjectFolder", folder) + Param("ProjectName", "capture.xml") +
       "  </SaveProject>\n";
  s += "  <RunScript>\n" + Param("FileName", scripts + "/make_playlist.py") +
       Param("Output", run.folder + "/make_playlist.out") + Param("Error", run.folder + "/make_playlist.err") +
       Param("arg0", run.folder + "/capture.xml") + Param("arg1", run.folder + "/playlist.xml") +
       Param("arg2", PlayListText(run)) + Param("arg3", std::to_string(run.printIn)) + "  </RunScript>\n";
  s += "  <Exit/>\n</Script>\n";
  return s;
}

std::string PrintScript(const FamilyRun& run) {
  const std::string folder = DrivePath(run.folder + "/");
  return "<?xml version=\"1.0\"?>\n<Script>\n  <SetProject>\n" + Param("ProjectFolder", folder) +
         Param("ProjectName", "playlist.xml") +
         "  </SetProject>\n  <ActivatePlaylist/>\n  <PrintClips/>\n  <SaveProject/>\n  <Exit/>\n</Script>\n";
}

std::string StartupScript(const FamilyRun& run) {
  return "# The start-up script of the print run: \"print\" on the command line\n"
         "# names the print's command script.\n"
         "import sys\n"
         "if 'print' in sys.argv[1:]:\n"
         "    print(r'" +
         DrivePath(run.folder + "/print.ssc") + "')\n";
}

// The expectation of a project file, as the python3 checker reads it: the
// plan's first `captured` clips online.
std::string Expectation(const FamilyRun& run, size_t captured, bool withPlayList) {
  std::string j = "{\"clips\": [";
  for (size_t i = 0; i < run.clips.size(); ++i) {
    const ClipPlan& c = run.clips[i];
    j += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(c.id) + ", \"in\": " + std::to_string(c.in) +
         ", \"out\": " + std::to_string(c.out) + ", \"reel\": \"TAPE1\", \"online\": " +
         (i < captured ? "true" : "false") + "}";
  }
  j += "], \"playlist\": [";
  if (withPlayList)
    for (size_t i = 0; i < run.playList.size(); ++i) {
      const PlayEntry& e = run.playList[i];
      j += std::string(i ? ", " : "") + "{\"id\": " + std::to_string(e.id);
      if (e.trimOut >= 0) j += ", \"trim\": [" + std::to_string(e.trimIn) + ", " + std::to_string(e.trimOut) + "]";
      j += "}";
    }
  j += "]";
  if (withPlayList) j += ", \"plinpoint\": " + std::to_string(run.printIn);
  return j + "}\n";
}

struct ProgramRun {
  int status = -1;   // exit status; -1 when it was stopped
  bool hung = false;  // stopped: past the time limit, or left waiting for its user
  std::string log;   // what the run added to the command log
  std::string output;  // what it added to program.log (its output and debug output)
};

// The boxes nobody answered in a run's output, as the layer's headless rule
// leaves them in the debug output (caption, default answer, text), a line a
// box.
std::vector<std::string> UnansweredBoxes(const std::string& output) {
  std::vector<std::string> boxes;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("message box \"", 0) == 0) boxes.push_back(line);
  return boxes;
}

// Runs the program with `args` in the family's environment, stopping it by
// its process id when it outlives the time limit. With `waitsFor`, a program
// expected to stay up waiting for its user once that line is in its command
// log: it gets a few seconds more (past the command manager's two seconds
// before a first command) and, still running then, is stopped.
ProgramRun RunProgram(const Options& o, const FamilyRun& run, const char* what,
                      const std::vector<std::string>& args, const std::string& startup,
                      const std::string& waitsFor = {}, const std::string& display = {}) {
  ProgramRun result;
  // The program keeps its command log in its own folder: this run's alone.
  const std::string cmdlog = fs::path(o.program).parent_path().string() + "/Log/cmdlog.txt";
  std::error_code ec;
  fs::remove(cmdlog, ec);
  const std::string programLog = run.folder + "/program.log";
  const size_t outputBefore = ReadText(programLog).size();
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("TARNFELL_REGISTRY", (run.folder + "/registry").c_str(), 1);
    setenv("TARNFELL_BENCH", (run.folder + "/bench.txt").c_str(), 1);
    if (startup.empty())
      unsetenv("TF_ARV_SCRIPT");
    else
      setenv("TF_ARV_SCRIPT", startup.c_str(), 1);
    // The program's debug output, where a box nobody answers leaves its
    // caption and text, goes to its log with the rest of its output.
    setenv("TARNFELL_DEBUG_STDERR", "1", 1);
    // The runs are driven by command scripts alone: at a display a box the
    // program raises would wait for a person, so the program runs headless,
    // where each box is answered by default and logged; only the run that
    // shows the main window has a display, the run's own.
    if (display.empty())
      unsetenv("DISPLAY");
    else
      setenv("DISPLAY", display.c_str(), 1);
    // With the libraries' logs asked for, each run keeps its own in the
    // family's folder (a library's log starts anew in each process).
    if (const char* logs = getenv("TARNFELL_LOG"); logs && *logs) {
      const std::string folder = run.folder + "/sdklog-" + what;
      std::error_code made;
      fs::create_directories(folder + "/Log", made);
      setenv("TARNFELL_LOG", folder.c_str(), 1);
    }
    const std::string out = run.folder + "/program.log";
    if (FILE* f = std::freopen(out.c_str(), "a", stdout)) (void)f;
    dup2(fileno(stdout), 2);
    std::vector<char*> argv{const_cast<char*>(o.program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(o.program.c_str(), argv.data());
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.timeout);
  bool logged = false;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (!waitsFor.empty() && !logged && ReadText(cmdlog).find(waitsFor) != std::string::npos) {
      logged = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now() + 3s);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      result.hung = true;
      kill(pid, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  result.log = ReadText(cmdlog);
  const std::string output = ReadText(programLog);
  result.output = output.substr(std::min(outputBefore, output.size()));
  return result;
}

void Check(const Options& o, FamilyRun* run) {
  Findings& f = run->findings;
  // A capture run that failed leaves no print to judge: the tape past the
  // recorded stretch is blank because nothing was printed, not because a
  // print lost its frames.
  if (!run->printRan)
    f.problems.push_back("the print never started: the capture run failed, so the play list was not printed");
  const std::string checker = o.scripts + "/check_project.py";
  // Both projects, as written: the capture's, the play list the script
  // made from it, and the play list saved again after the print.
  WriteText(run->folder + "/capture.json", Expectation(*run, run->clips.size(), false));
  WriteText(run->folder + "/playlist.json", Expectation(*run, run->clips.size(), true));
  CheckProjectFile(run->folder + "/capture.xml", checker, run->folder + "/capture.json", &f);
  if (run->printRan) CheckProjectFile(run->folder + "/playlist.xml", checker, run->folder + "/playlist.json", &f);
  std::string error;
  const std::unique_ptr<tarnhw::VtrTape> tape = tarnhw::ReadTapeFile(run->folder + "/deck.tape", &error);
  if (!tape) {
    f.problems.push_back("the deck's tape: " + error);
    return;
  }
  for (const ClipPlan& c : run->clips) CheckClipMedia(run->plan, c, *tape, run->folder + "/audio.pcm", &f);
  if (!run->printRan) return;
  const std::vector<uint32_t> positions = PlayListPositions(run->clips, run->playList, &error);
  if (positions.empty())
    f.problems.push_back(error);
  else
    CheckPrintedTape(*tape, run->printIn, positions, uint32_t(run->deck.config.rate) * 5, &f);
  // A printed tape that slipped: whether the playback engine said so. Its
  // status word counts a drop when the driver's underrun count (read with
  // every buffer it takes) grows or its output stalls, and the print's
  // process turns it into the drop-frame alert.
  if (!TapeSlips(*tape, run->printIn, positions).empty()) {
    bool alert = false;
    for (const std::string& box : run->printBoxes) alert = alert || box.find("Drop frame") != std::string::npos;
    f.notes.push_back(alert ? "the print's tape slipped and the application showed the drop-frame alert: the "
                              "playback engine counted a drop"
                            : "the print's tape slipped, yet the application showed no drop-frame alert: neither "
                              "the playback engine nor the driver's underrun count reported a drop");
  }
}

// The program's own logs (ArvLog <time>.txt) written since `since`.
std::string ApplicationLog(const Options& o, fs::file_time_type since) {
  std::string text;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(o.program).parent_path() / "Log", ec))
    if (e.path().filename().string().rfind("ArvLog", 0) == 0 && e.last_write_time(ec) >= since)
      text += ReadText(e.path().string());
  return text;
}

// A capture run with bad input: the line that names it, the application's
// own end (or, for a script that is not XML, the run ended by its process
// id), and the clips captured intact.
int RunBadInput(const Options& o, FamilyRun* run, const std::vector<std::string>& args) {
  Findings& f = run->findings;
  const BadInput* bad = nullptr;
  for (const BadInput& b : kBadInputs)
    if (o.badInput == b.name) bad = &b;
  const fs::file_time_type started = fs::file_time_type::clock::now() - std::chrono::seconds(2);
  const ProgramRun r = RunProgram(o, *run, "capture", args, "", bad->hangs ? bad->logSays : "");
  WriteText(run->folder + "/cmdlog-capture.txt", r.log);
  const std::string says = r.log + ApplicationLog(o, started) + ReadText(run->folder + "/program.log");
  if (says.find(bad->logSays) == std::string::npos)
    f.problems.push_back(std::string("no line says \"") + bad->logSays + "\"; the command log ends:\n" +
                         LastLines(r.log, 12));
  if (bad->hangs) {
    if (!r.hung) f.problems.push_back("the application ended by itself on a script it cannot process");
    return f.Ok() ? 0 : kExitMismatch;
  }
  if (r.hung || r.status != 0)
    f.problems.push_back("the application did not end by the script's Exit with status 0 (" +
                         (r.hung ? std::string("hung") : "status " + std::to_string(r.status)) + ")");
  CheckCommandLog(r.log, {"BatchCaptureAll", "SaveProject", "Exit"},
                  {"BatchCaptureAll", "PrintClipsAll", "SetProject", "ImportMedia"}, &f);
  const std::string checker = o.scripts + "/check_project.py";
  WriteText(run->folder + "/capture.json", Expectation(*run, bad->clipsCaptured, false));
  CheckProjectFile(run->folder + "/capture.xml", checker, run->folder + "/capture.json", &f);
  std::string error;
  const std::unique_ptr<tarnhw::VtrTape> tape = tarnhw::ReadTapeFile(run->folder + "/deck.tape", &error);
  // The bench writes the tape when it goes; a capture records nothing, so
  // the file may rightly be missing: the clips' time codes are the tape's
  // count either way.
  const tarnhw::VtrTape counting(run->deck.config.rate, run->deck.config.dropFrame, 0);
  for (size_t i = 0; i < bad->clipsCaptured && i < run->clips.size(); ++i) {
    const ClipPlan& c = run->clips[i];
    CheckClipMedia(run->plan, c, tape ? *tape : counting, run->folder + "/audio.pcm", &f);
    // A clip captured whole keeps its description whatever a later one met.
    const std::string description = run->folder + "/media/" + c.name + "/" + c.name + ".arv";
    if (!fs::exists(description))
      f.problems.push_back("clip " + std::to_string(c.id) + " (" + c.name + "): " + description + " is missing");
  }
  return f.Ok() ? 0 : kExitMismatch;
}

int RunFamily(const Options& o, FamilyRun* run) {
  Findings& f = run->findings;
  std::error_code ec;
  fs::remove_all(run->folder, ec);
  fs::create_directories(run->folder + "/registry", ec);
  fs::create_directories(run->folder + "/media", ec);
  PlanClips(run, o.seconds);
  if (!WriteText(run->folder + "/bench.txt", BenchCopy(*run, o.badInput)) ||
      !WriteText(run->folder + "/rejected.edl", "TITLE: not an edit list\nFCM: NON-DROP FRAME\n001  ???\n") ||
      !WriteText(run->folder + "/capture.ssc", CaptureScript(*run, o.scripts, o.badInput)) ||
      !WriteText(run->folder + "/notxml.xml", "this is not a project\n") ||
      !WriteText(run->folder + "/print.ssc", PrintScript(*run)) ||
      !WriteText(run->folder + "/startup.py", StartupScript(*run)) ||
      !WriteStartSettings(*run, run->folder + "/registry", o.badInput == "registry")) {
    f.problems.push_back("the run's folder " + run->folder + " cannot be set up");
    return kExitUsage;
  }
  struct Step {
    const char* what;
    std::vector<std::string> args;
    std::string startup;
    std::vector<std::string> commands;
  };
  const Step steps[] = {
      {"capture",
       {DrivePath(run->folder + "/capture.ssc")},
       "",
       {"Settings", "CreateClip", "CreateClip", "CreateClip", "BatchCaptureAll", "SaveProject", "RunScript",
        "Exit"}},
      {"print", {"print"}, run->folder + "/startup.py", {"SetProject", "ActivatePlaylist", "PrintClips", "SaveProject", "Exit"}},
  };
  if (!o.badInput.empty()) return RunBadInput(o, run, steps[0].args);
  for (const Step& step : steps) {
    if (std::string(step.what) == "print") run->printRan = true;
    const ProgramRun r = RunProgram(o, *run, step.what, step.args, step.startup);
    WriteText(run->folder + "/cmdlog-" + step.what + ".txt", r.log);
    if (r.hung) {
      // What it left is still checked: the tape holds what the deck
      // recorded up to its last edit's end.
      f.problems.push_back(std::string("the ") + step.what + " run did not end within " +
                           std::to_string(o.timeout) + " s and was stopped; its command log ends:\n" +
                           LastLines(r.log, 12));
      break;
    }
    if (r.status != 0) f.problems.push_back(std::string("the ") + step.what + " run ended with status " +
                                            std::to_string(r.status));
    // A good run shows no box (a drop-frame alert is one).
    const std::vector<std::string> boxes = UnansweredBoxes(r.output);
    for (const std::string& box : boxes)
      f.problems.push_back(std::string("the ") + step.what + " run showed a box nobody answered: " + box);
    if (std::string(step.what) == "print") run->printBoxes = boxes;
    // A composite command itself does nothing (its expansion does the work)
    // and is logged as failing.
    CheckCommandLog(r.log, step.commands, {"BatchCaptureAll", "PrintClipsAll"}, &f);
    if (!f.Ok()) break;
  }
  Check(o, run);
  return f.Ok() ? 0 : kExitMismatch;
}

// What ran, for a person to see: one short run of the program at a display
// of its own (where Xvfb is installed) on the captured project of a family
// whose run held, switched to capture mode and then to play-out, a box after
// each, at which the main window is kept as a PNG in the runs' folder. The
// summary's line: where the two pictures are, or why there are none (none
// for a run with bad input, which shows nothing new).
std::string ShowMainWindow(const Options& o, const std::vector<FamilyRun>& runs, std::vector<std::string>* kept) {
  if (!o.badInput.empty()) return "";
  const FamilyRun* shown = nullptr;
  for (const FamilyRun& run : runs)
    if (run.findings.Ok()) shown = &run;
  if (!shown) return "screens: not taken, no family's run held";
  if (!ScreenRun::Installed()) return "screens: skipped, Xvfb is not installed";
  ScreenRun screen;
  std::string problem;
  if (!screen.Start(&problem)) return "screens: not taken, " + problem;
  const std::string folder = DrivePath(shown->folder + "/");
  const std::string script = "<?xml version=\"1.0\"?>\n<Script>\n  <SetProject>\n" + Param("ProjectFolder", folder) +
                             Param("ProjectName", "capture.xml") + "  </SetProject>\n  <CaptureMode/>\n  <MessageBox>\n" +
                             Param("Message", "The main window in capture mode") +
                             "  </MessageBox>\n  <PlaybackMode/>\n  <MessageBox>\n" +
                             Param("Message", "The main window in play-out") + "  </MessageBox>\n  <Exit/>\n</Script>\n";
  if (!WriteText(shown->folder + "/screens.ssc", script)) return "screens: not taken, the script cannot be written";
  const std::vector<std::string> files{o.out + "/main-window-capture.png", o.out + "/main-window-playout.png"};
  Options shortRun = o;
  shortRun.timeout = 120;
  ProgramRun r;
  std::thread program([&] {
    r = RunProgram(shortRun, *shown, "screens", {DrivePath(shown->folder + "/screens.ssc")}, "", "", screen.Name());
  });
  // The project's name is in the main window's title.
  const bool shot = screen.ShootAtBoxes("\\capture.xml", "MessageBox", files, 60, &problem);
  program.join();
  WriteText(shown->folder + "/cmdlog-screens.txt", r.log);
  if (!shot) return "screens: not taken, " + problem;
  if (r.hung || r.status != 0)
    return "screens: not taken, the program at the display " +
           (r.hung ? std::string("did not end by its script's Exit") : "ended with status " + std::to_string(r.status));
  *kept = files;
  return "screens: main window in capture mode " + files[0] + ", in play-out " + files[1];
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return *error = a + " needs a value", false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--bench") {
      if (!value(&o->bench)) return false;
    } else if (a == "--family") {
      if (!value(&o->family)) return false;
      if (o->family != "bridge" && o->family != "quill" && o->family != "all")
        return *error = "--family: '" + o->family + "' is not bridge, quill or all", false;
    } else if (a == "--out") {
      if (!value(&o->out)) return false;
    } else if (a == "--bad-input") {
      if (!value(&o->badInput)) return false;
      bool known = false;
      for (const BadInput& b : kBadInputs) known = known || o->badInput == b.name;
      if (!known)
        return *error = "--bad-input: '" + o->badInput + "' is not project, registry, script, edl or preroll", false;
    } else if (a == "--keep") {
      o->keep = true;
    } else if (a == "--program") {
      if (!value(&o->program)) return false;
    } else if (a == "--seconds" || a == "--timeout") {
      if (!value(&v)) return false;
      char* end = nullptr;
      const double n = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(n >= 0.5 && n <= 3600))
        return *error = a + ": '" + v + "' is not a number from 0.5 to 3600", false;
      if (a == "--seconds")
        o->seconds = n;
      else
        o->timeout = int(n);
    } else {
      return *error = "unknown option " + a, false;
    }
  }
  return true;
}

int Main(int argc, char** argv) {
  Options o;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &error)) {
    std::fprintf(stderr, "arvennarun: %s\n", error.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  if (o.program.empty()) o.program = ProgramFolder() + "/Arvenna.exe";
  if (access(o.program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "arvennarun: the program %s is not there\n", o.program.c_str());
    return kExitUnavailable;
  }
  // The bench first: a bench that cannot be used leaves no folder behind.
  std::vector<FamilyRun> runs;
  if (!FamiliesOf(o.bench, o.family, &runs, &error)) {
    std::fprintf(stderr, "arvennarun: %s\n", error.c_str());
    return kExitUsage;
  }
  const bool madeOut = o.out.empty();
  if (madeOut) {
    std::error_code ec;
    std::string folder = (fs::temp_directory_path(ec) / "arvennarun.XXXXXX").string();
    if (ec || !mkdtemp(folder.data())) {
      std::fprintf(stderr, "arvennarun: no folder could be made under the temporary folder\n");
      return kExitUsage;
    }
    o.out = folder;
  }
  o.out = fs::absolute(o.out).string();
  int exit = 0;
  std::vector<int> statuses;
  for (FamilyRun& run : runs) {
    run.folder = o.out + "/" + run.plan.family + (o.badInput.empty() ? "" : "-bad-" + o.badInput);
    std::printf("%s: capture and print in %s\n", run.plan.family.c_str(), run.folder.c_str());
    std::fflush(stdout);
    const int status = RunFamily(o, &run);
    if (status != 0 && exit == 0) exit = status;
    for (const std::string& p : run.findings.problems) std::printf("  PROBLEM %s\n", p.c_str());
    for (const std::string& n : run.findings.notes) std::printf("  note: %s\n", n.c_str());
    std::fflush(stdout);
    statuses.push_back(status);
  }
  std::vector<std::string> screens;
  const std::string screensLine = ShowMainWindow(o, runs, &screens);
  // A run that held keeps what its lines above came from (the command
  // logs, the program's log, the projects); its media and the tape go
  // unless kept. A run that failed keeps everything that shows why.
  for (size_t i = 0; i < runs.size(); ++i)
    if (statuses[i] == 0 && !o.keep) {
      std::error_code ec;
      fs::remove_all(runs[i].folder + "/media", ec);
      fs::remove(runs[i].folder + "/deck.tape", ec);
      fs::remove(runs[i].folder + "/audio.pcm", ec);
    }
  for (const FamilyRun& run : runs)
    std::printf("%-6s %s: %zu clips, play list of %zu entries from %s, %s\n", run.plan.family.c_str(),
                stackrun::FormatName(run.plan.format), run.clips.size(), run.playList.size(),
                std::to_string(run.printIn).c_str(),
                run.findings.Ok() ? "held" : (std::to_string(run.findings.problems.size()) + " problems").c_str());
  if (!screensLine.empty()) std::printf("%s\n", screensLine.c_str());
  std::error_code ec;
  if (exit == 0 && !o.keep && madeOut) {
    // What held goes but for the pictures of the main window.
    std::vector<fs::path> held;
    for (const auto& e : fs::directory_iterator(o.out, ec))
      if (std::find(screens.begin(), screens.end(), e.path().string()) == screens.end()) held.push_back(e.path());
    for (const fs::path& p : held) fs::remove_all(p, ec);
    if (screens.empty()) fs::remove_all(o.out, ec);
  } else if (exit != 0)
    std::printf("arvennarun: the runs' files are in %s\n", o.out.c_str());
  return exit;
}

}  // namespace
}  // namespace arvennarun

int main(int argc, char** argv) { return arvennarun::Main(argc, argv); }
