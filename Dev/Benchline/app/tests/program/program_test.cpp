// Arvenna.exe as a user or a command script runs it: the program started in
// a process of its own, in a folder of its own (with the card drivers beside
// it), driven by the command script on its command line, on the bench's cards
// and deck through the real driver stack. The program runs its machine on the
// layer's paced clock: never ahead of real time, the cards' fields in
// lockstep with their interrupts, so a busy host delays a run rather than
// losing frames.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <workbench/Bench.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clip.h"
#include "FileMap.h"
#include "FormatTables.h"
#include "TFFormatAdapter.h"
#include "TimeCode.h"
#include "tarn/paths.h"
#include "testing/scratch.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct ProgramRun {
  int status = -1;  // the exit status (128 + the signal that ended it), -1 while it waited for its user
  std::string commandLog;
  std::string mainLog;
  std::string output;  // what it wrote to stdout and stderr
  bool logFolder = false;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root = fs::path(testing_support::ScratchRoot()) / ("program_" + name);
    fs::remove_all(root);
    fs::create_directories(root / "prog");
    fs::create_directories(root / "D");
    fs::create_directories(root / "registry");
    install("Arvenna.exe");
  }
  // The program (under the given name) and the drivers in a program folder
  // of the test's own (`folder`, else root/prog), so that its Log folder is
  // its own.
  void install(const std::string& as, const fs::path& folder = {}) {
    const fs::path prog = folder.empty() ? root / "prog" : folder;
    const fs::path bin = fs::path(ARV_PROGRAM).parent_path();
    fs::create_directories(prog);
    std::error_code ec;
    fs::create_hard_link(ARV_PROGRAM, prog / as, ec);
    if (ec) fs::copy_file(ARV_PROGRAM, prog / as, fs::copy_options::overwrite_existing);
    for (const char* lib : {"libTarnDriverMT.so", "libTarnQuillDriver.so"}) {
      if (fs::exists(prog / lib)) continue;
      fs::create_hard_link(bin / lib, prog / lib, ec);
      if (ec) fs::copy_file(bin / lib, prog / lib, fs::copy_options::overwrite_existing);
    }
  }
  void writeScript(const std::string& relative, const std::string& body) {
    const fs::path path = root / "D" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "<?xml version=\"1.0\"?>\n"
                                          << "<Script xmlns:dt=\"urn:schemas-microsoft-com:datatypes\">\n"
                                          << body << "</Script>\n";
  }

  // The main log ("ArvLog ...") of the program in `prog`, empty when none.
  static std::string mainLogOf(const fs::path& prog) {
    std::error_code ec;
    for (fs::directory_iterator it(prog / "Log", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("ArvLog ", 0) == 0) return readAll(it->path());
    return {};
  }

  // One run of the program: its arguments, the name it runs under, with
  // `waitsFor` the command-log (or main-log) line once logged which it is expected to stay
  // up waiting for its user (see runTogether), and its start-up script
  // (TF_ARV_SCRIPT; none when empty).
  struct Launch {
    std::vector<std::string> args;
    std::string program = "Arvenna.exe";
    std::string waitsFor;
    std::string startupScript;
  };

  // Runs the program with the arguments until it ends by itself. With
  // `waitsFor`, the program is expected to stay up waiting for its user once
  // that line is in its command log: it is given `settle` more (past the
  // command manager's two seconds before a first command) and, still running
  // then, ended by its process id. A program that neither ends nor logs the
  // line within `seconds` is ended and fails the test.
  ProgramRun run(const std::vector<std::string>& args, const std::string& program = "Arvenna.exe",
                 const std::string& waitsFor = {}, int seconds = 240) {
    return runTogether({{args, program, waitsFor}}, seconds, false).front();
  }

  // The runs at once, each program in a process and a program folder of its
  // own (root/runN/prog, with its own registry store; root/prog when
  // `ownFolders` is false, for a single run), each judged as `run` judges
  // it. The runs of a table share nothing but the D: drive they read their
  // scripts from, so running them side by side costs one run's start-up and
  // end instead of one for each. A start-up script writes its output beside
  // itself ("out."), so runs side by side each need one in a folder of its
  // own.
  std::vector<ProgramRun> runTogether(const std::vector<Launch>& launches, int seconds = 240,
                                      bool ownFolders = true) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kSettle = std::chrono::seconds(3);
    struct Child {
      pid_t pid = -1;
      fs::path folder, prog, out;
      std::optional<Clock::time_point> logged;
      int wstatus = 0;
      bool ended = false, waiting = false, done = false;
    };
    std::vector<Child> children(launches.size());
    for (size_t i = 0; i < launches.size(); ++i) {
      const Launch& l = launches[i];
      Child& c = children[i];
      c.folder = ownFolders ? root / ("run" + std::to_string(i)) : root;
      c.prog = c.folder / "prog";
      c.out = c.folder / "program_output.txt";
      fs::create_directories(c.folder / "registry");
      if (ownFolders) {
        fs::remove_all(c.prog);
        install(l.program, c.prog);
      }
      std::vector<std::string> argv{(c.prog / l.program).string()};
      argv.insert(argv.end(), l.args.begin(), l.args.end());
      c.pid = fork();
      if (c.pid == 0) {
        setenv("TARNFELL_REGISTRY", (c.folder / "registry").c_str(), 1);
        setenv("TARNFELL_DRIVE_D", (root / "D").c_str(), 1);
        setenv("TARNFELL_BENCH", ARV_BENCH, 1);
        setenv("TARNFELL_CLOCK", "paced", 1);
        unsetenv("DISPLAY");  // nobody at a display: the runs are the scripts'
        if (l.startupScript.empty())
          unsetenv("TF_ARV_SCRIPT");
        else
          setenv("TF_ARV_SCRIPT", l.startupScript.c_str(), 1);
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        FILE* f = freopen(c.out.c_str(), "w", stdout);
        (void)f;
        dup2(fileno(stdout), 2);
        execv(raw[0], raw.data());
        _exit(127);
      }
    }
    const auto limit = Clock::now() + std::chrono::seconds(seconds);
    for (size_t left = children.size(); left > 0;) {
      const auto now = Clock::now();
      for (size_t i = 0; i < children.size(); ++i) {
        Child& c = children[i];
        if (c.done) continue;
        if (waitpid(c.pid, &c.wstatus, WNOHANG) == c.pid) {
          c.ended = c.done = true;
          --left;
          continue;
        }
        const std::string& waitsFor = launches[i].waitsFor;
        if (!waitsFor.empty() && !c.logged &&
            (readAll(c.prog / "Log" / "cmdlog.txt").find(waitsFor) != std::string::npos ||
             mainLogOf(c.prog).find(waitsFor) != std::string::npos))
          c.logged = now;
        if ((c.logged && now - *c.logged >= kSettle) || now >= limit) {
          c.waiting = c.logged.has_value();
          kill(c.pid, SIGKILL);
          waitpid(c.pid, &c.wstatus, 0);
          c.done = true;
          --left;
        }
      }
      if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<ProgramRun> runs;
    for (size_t i = 0; i < children.size(); ++i) {
      const Child& c = children[i];
      if (!c.ended && !c.waiting)
        ADD_FAILURE() << launches[i].program << " neither ended nor waited within " << seconds << " s";
      ProgramRun r;
      if (c.ended) r.status = WIFEXITED(c.wstatus) ? WEXITSTATUS(c.wstatus) : 128 + WTERMSIG(c.wstatus);
      const fs::path log = c.prog / "Log";
      r.logFolder = fs::exists(log);
      r.commandLog = readAll(log / "cmdlog.txt");
      r.mainLog = mainLogOf(c.prog);
      r.output = readAll(c.out);
      runs.push_back(std::move(r));
    }
    return runs;
  }

  fs::path root;
};

const char* const kSettings =
    "  <Settings>\n"
    "    <Version dt:dt=\"int\">14393</Version>\n"
    "    <TimeCodeMode dt:dt=\"int\">2</TimeCodeMode>\n"
    "    <DeckPort>TARNFELL PORT</DeckPort>\n"
    "    <Preroll dt:dt=\"int\">2</Preroll>\n"
    "    <Tracks dt:dt=\"int\">1</Tracks>\n"
    "    <CaptureTimecodeSource dt:dt=\"int\">0</CaptureTimecodeSource>\n"
    "  </Settings>\n";

std::string createClip(int id, const std::string& name, const char* in, const char* out) {
  return "  <CreateClip>\n    <name>D:\\job\\" + name + ".arv</name>\n    <video>D:\\job\\" + name +
         ".mov</video>\n    <Id dt:dt=\"int\">" + std::to_string(id) + "</Id>\n    <in_point_s>" + in +
         "</in_point_s>\n    <out_point_s>" + out + "</out_point_s>\n  </CreateClip>\n";
}

bool hasTool(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string toolOutput(const std::string& command) {
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) text.append(buffer, n);
    pclose(p);
  }
  return text;
}

// A script on the command line: a new project named after it in its folder;
// its clips captured from tape as a batch, the project saved, and the
// program ended by the script with status 0. Every captured picture is the
// tape frame of its place.
TEST_F(ProgramTest, ACommandScriptCapturesABatchSavesTheProjectAndExits) {
  writeScript("job/capture.ssc",
              std::string(kSettings) + createClip(1, "take1", "01:00:05:00", "01:00:06:00") +
                  createClip(2, "take2", "01:00:08:00", "01:00:08:15") +
                  "  <BatchCaptureAll/>\n  <SaveProject/>\n  <Exit/>\n");
  const ProgramRun r = run({"D:\\job\\capture.ssc"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.commandLog.find("Translating script D:\\job\\capture.ssc..."), std::string::npos) << r.commandLog;
  EXPECT_NE(r.commandLog.find("expand command BatchCaptureAll into: CaptureMode ActivateBin SelectAll BatchCapture"),
            std::string::npos);
  EXPECT_NE(r.commandLog.find("Error executing command: BatchCaptureAll"), std::string::npos)
      << "the composite itself runs as a failed command";
  EXPECT_NE(r.commandLog.find("D:\\job\\capture.xml saved"), std::string::npos) << r.commandLog;
  EXPECT_EQ(r.commandLog.find("Error executing command: BatchCapture\n"), std::string::npos) << r.commandLog;
  // Each command runs after the one before it ended: the save comes after
  // the capture's files are written.
  ASSERT_TRUE(fs::exists(root / "D/job/capture.xml"));
  const std::string project = readAll(root / "D/job/capture.xml");
  EXPECT_NE(project.find("<Name dt:dt=\"string\">D:\\job\\take1.arv</Name>"), std::string::npos) << project;
  EXPECT_NE(project.find("<Name dt:dt=\"string\">D:\\job\\take2.arv</Name>"), std::string::npos);
  if (hasTool("xmllint")) {
    EXPECT_EQ(std::system(("xmllint --noout '" + (root / "D/job/capture.xml").string() + "'").c_str()), 0);
  }
  struct Expect {
    const char* name;
    const char* in;
    int frames;
  } clips[] = {{"take1", "01:00:05:00", 30}, {"take2", "01:00:08:00", 15}};
  for (const Expect& e : clips) {
    SCOPED_TRACE(e.name);
    const fs::path movie = root / "D/job" / (std::string(e.name) + ".mov");
    ASSERT_TRUE(fs::exists(movie));
    EXPECT_TRUE(fs::exists(root / "D/job" / (std::string(e.name) + ".arv"))) << "the clip's description file";
    if (hasTool("ffprobe")) {
      const std::string count = toolOutput("ffprobe -v error -select_streams v -count_frames -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 '" + movie.string() + "'");
      EXPECT_EQ(std::atoi(count.c_str()), e.frames) << count;
    }
    // The pictures: the bench burns each tape frame's position into it.
    tarn::paths::SetDriveRoot('D', (root / "D").string());
    buildFormatTables({0, 1, 3, 5, 6, 7, 8, 9}, CAP_SCALED_RGB | CAP_2K_MODES);
    Clip clip;
    clip.videoPath.set("D:\\job\\" + std::string(e.name) + ".mov");
    clip.fileFormat = FILE_FORMAT_QT;
    clip.videoMode = 1;
    RefPtr<FileMapFile> file = FileMap::instance().open(clip.videoPath.full(), FILE_FORMAT_QT, FILE_MODE_READ, &clip);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frameCount, e.frames);
    TimeCode in;
    in.fromString(e.in);
    const int first = in.toFrames(TC_MODE_2997DF);
    std::unique_ptr<BYTE, void (*)(void*)> buffer(static_cast<BYTE*>(std::aligned_alloc(4096, size_t(16) << 20)),
                                                  std::free);
    for (int f = 0; f < e.frames; ++f) {
      ASSERT_NE(file->adapter->Seek(f, -1), 0);
      TFFA_QTFrameInfo request;
      request.buffer = buffer.get();
      ASSERT_EQ(file->adapter->ReadVideoFrame(request), 1) << f;
      uint32_t position = 0, timecode = 0;
      ASSERT_TRUE(tarnhw::ReadBenchTapeFrame(buffer.get() + request.dataOffset, tarnhw::kBenchTapeFrameBytes,
                                             &position, &timecode))
          << "picture " << f;
      EXPECT_EQ(int(position), first + f) << "picture " << f;
    }
  }
}

// The command-line table: what is run, and what is refused with the
// command log's line.
TEST_F(ProgramTest, TheCommandLineTakesOneScriptPathQuotedOrNotAndRefusesTheRest) {
  writeScript("my jobs/end.ssc", "  <Exit/>\n");
  writeScript("plain/end.ssc", "  <Exit/>\n");
  std::ofstream(root / "D/broken.ssc") << "<?xml version=\"1.0\"?>\n<Script>\n  <Exit>\n</Script>\n";
  struct Case {
    std::vector<std::string> args;
    bool ends;  // the script's Exit ends the program
    const char* logLine;
  } cases[] = {
      {{"D:\\plain\\end.ssc"}, true, "Translating script D:\\plain\\end.ssc..."},
      {{"D:\\my jobs\\end.ssc"}, true, "Translating script D:\\my jobs\\end.ssc..."},
      {{"D:\\broken.ssc"}, false, "ERROR: cannot process D:\\broken.ssc"},
      {{"D:\\plain\\end.ssc", "second"}, false, "getEnvVar TF_ARV_SCRIPT = (null)"},
  };
  std::vector<Launch> launches;
  for (const Case& c : cases) launches.push_back({c.args, "Arvenna.exe", c.ends ? std::string() : c.logLine});
  const std::vector<ProgramRun> runs = runTogether(launches);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ProgramRun& r = runs[i];
    SCOPED_TRACE(c.args[0] + " (" + std::to_string(c.args.size()) + " arguments)");
    EXPECT_EQ(r.status, c.ends ? 0 : -1);
    EXPECT_NE(r.commandLog.find(c.logLine), std::string::npos) << r.commandLog;
  }
  // The script's folder holds the project the script made.
  EXPECT_TRUE(fs::exists(root / "D/my jobs"));
}

// A person asking for the command line gets it and the program ends at
// once, before any log or card; a command line it cannot process is said
// where that person looks too, and the program still starts.
TEST_F(ProgramTest, HelpPrintsTheCommandLineAndEndsAndARefusedLineIsSaid) {
  struct Case {
    std::vector<std::string> args;
    bool ends;
    const char* output;
  } cases[] = {
      {{"--help"}, true, "Usage: Arvenna.exe [SCRIPT.ssc | ARGUMENT...]"},
      {{"/?"}, true, "SCRIPT.ssc    the path of one command script"},
      {{"--bogus"}, false, "Arvenna.exe: cannot process --bogus; starting without a project"},
  };
  std::vector<Launch> launches;
  for (const Case& c : cases)
    launches.push_back({c.args, "Arvenna.exe", c.ends ? std::string() : "ERROR: cannot process " + c.args[0]});
  const std::vector<ProgramRun> runs = runTogether(launches);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ProgramRun& r = runs[i];
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(r.status, c.ends ? 0 : -1);
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    EXPECT_EQ(r.logFolder, !c.ends) << "usage is printed before anything starts";
  }
}

// Without a command script on the command line, the start-up script is asked:
// the path it answers (its output's last line) is run as the command line's
// script would be, with nobody at the program; an answer that names no
// command script is refused and the program waits for its user.
TEST_F(ProgramTest, AStartUpScriptAnsweringACommandScriptHasItRun) {
  writeScript("job/end.ssc", "  <Exit/>\n");
  // The two runs' interpreters meet, so that they always run at the same
  // time: each marks its start and waits for the other's, and the one that
  // answers writes its answer out before the other ends. Had the runs one
  // output file, the run answering nothing would read the other's answer,
  // or the answering run a file the other had started anew.
  const fs::path meet = root / "D/meet";
  fs::create_directories(meet);
  std::ostringstream script;
  script << "import os, sys, time\n"
            "meet = r'"
         << meet.string()
         << "'\n"
            "def wait_for(name):\n"
            "    for _ in range(600):\n"
            "        if os.path.exists(os.path.join(meet, name)):\n"
            "            return\n"
            "        time.sleep(0.1)\n"
            "me = sys.argv[1] if len(sys.argv) > 1 else ''\n"
            "open(os.path.join(meet, me + '.started'), 'w').close()\n"
            "wait_for('other.started' if me == 'job' else 'job.started')\n"
            "print('a line before the answer')\n"
            "if sys.argv[1:] == ['job']:\n"
            "    print(r'D:\\job\\end.ssc')\n"
            "    sys.stdout.flush()\n"
            "    open(os.path.join(meet, 'job.answered'), 'w').close()\n"
            "else:\n"
            "    wait_for('job.answered')\n";
  struct Case {
    const char* arg;
    bool ends;
    const char* logLine;
  } cases[] = {
      {"job", true, "Translating script D:\\job\\end.ssc..."},
      {"other", false, "ERROR: cannot process other"},
  };
  std::vector<Launch> launches;
  for (const Case& c : cases) {
    const fs::path startup = root / "D/startup" / c.arg / "start.py";
    fs::create_directories(startup.parent_path());
    std::ofstream(startup) << script.str();
    launches.push_back({{c.arg}, "Arvenna.exe", c.ends ? std::string() : c.logLine, startup.string()});
  }
  const std::vector<ProgramRun> runs = runTogether(launches);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ProgramRun& r = runs[i];
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(r.status, c.ends ? 0 : -1);
    EXPECT_NE(r.commandLog.find("getEnvVar TF_ARV_SCRIPT = " + launches[i].startupScript), std::string::npos)
        << r.commandLog;
    EXPECT_NE(r.commandLog.find(c.logLine), std::string::npos) << r.commandLog;
    if (c.ends) {
      EXPECT_EQ(r.commandLog.find("ERROR"), std::string::npos) << r.commandLog;
    }
  }
}

// A copy under another name runs without any log file.
TEST_F(ProgramTest, UnderAnotherNameTheProgramWritesNoLogFolder) {
  install("Recorder.exe");
  writeScript("job/end.ssc", "  <Exit/>\n");
  const ProgramRun r = run({"D:\\job\\end.ssc"}, "Recorder.exe");
  EXPECT_FALSE(r.logFolder);
  // Without logs the script is still read and run: its Exit ends the program.
  EXPECT_EQ(r.status, 0);
}

// Started with nobody at a display and no script, the program asks its
// start-up project dialog of nobody: the window layer answers it (Cancel)
// and the main log keeps what was asked and answered, so that a run nobody
// watched shows it.
TEST_F(ProgramTest, ADialogAnsweredForNobodyIsInTheMainLog) {
  const ProgramRun r = run({}, "Arvenna.exe", "dialog \"New project\" answered 2 by default", 120);
  EXPECT_EQ(r.status, -1) << "it waits for its user";
  EXPECT_NE(r.mainLog.find("dialog \"New project\" answered 2 by default: Project name: Project root folder: "
                           "Recent projects:\n"),
            std::string::npos)
      << r.mainLog;
}

}  // namespace
