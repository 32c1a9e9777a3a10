// The program: a script's run, its transcript and its exit code.
#include <sys/wait.h>

#include <cstdio>

#include "test_util.h"

namespace {

std::string Program() {
  char exe[4096] = {};
  EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string s(exe);
  return s.substr(0, s.rfind('/')) + "/pprohost";
}

// Runs the program through the shell and appends its output to *out, with the error stream merged
// in so that messages can be searched too. Returns the exit code, or -1 if the program could not
// be started or did not exit normally.
int RunProgram(const std::string& args, std::string* out) {
  std::string cmd = Program() + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  int status = pclose(p);
  // pclose gives a wait status, not an exit code. An end by signal becomes -1, which matches none
  // of the codes 0, 1 and 2 expected below.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Pprohost, RunsAScriptAndPrintsItsTranscript) {
  prtest::EnterScratch();
  std::string out;
  EXPECT_EQ(RunProgram("-t " + prtest::DataPath("export.script"), &out), 0) << out;
  // An exact comparison: as the error stream is merged, an unexpected message there fails the test
  // as well.
  EXPECT_EQ(out, prtest::ReadFile(prtest::DataPath("export.transcript")));
}

TEST(Pprohost, FailuresSetTheExitCodeAndAreNamed) {
  prtest::EnterScratch();
  // `message` need only occur somewhere in the output. The last script begins an instance and does
  // not end it, so its failure is a suite still held after the run.
  struct Case {
    const char* script;
    const char* message;
  } cases[] = {
      {"load p playback NoSuchPlugin.prm\n", "line 1: NoSuchPlugin.prm: not found"},
      {"load p playback PrSampleImport.prm\n", "line 1: PrSampleImport.prm: no \"CLSS\" 1000 resource"},
      {"load d device PrSamplePlay.prm\n", "no \"PIPL\" 16000 resource"},
      {"load r record PrSampleDevice.prm\n", "no \"RECM\" 1000 resource"},
      {"load e export PrSampleRecord.prm\n", "no entry xSDKExport"},
      {"load e export PrSampleExport.prm\ne launch\n", "line 2: unknown or malformed export step 'launch'"},
      {"load e export PrSampleExport.prm\noption null-records 1\n",
       "line 2: options come before the first load"},
      {"load e export PrSampleExport.prm\ne begin\n", "suite MediaCore Export Param Suite@1 acquired 1 more"},
  };
  for (const Case& c : cases) {
    // The temporary stream is closed at the end of this statement, so the program reads a complete
    // file. Each pass overwrites the one before.
    std::ofstream("case.script") << c.script;
    std::string out;
    EXPECT_EQ(RunProgram("case.script", &out), 1) << c.script;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.script << " gave: " << out;
  }
  std::string out;
  // Without a script the code is 2, distinct from the 1 of a script that failed.
  EXPECT_EQ(RunProgram("", &out), 2);
}

}  // namespace

namespace {

// The program boots the bench: a sample playback module attaches a card
// through the core device library and the real driver stack.
TEST(Pprohost, APlaybackModuleAttachesACardOfTheBench) {
  prtest::EnterScratch();
  std::string out;
  EXPECT_EQ(RunProgram("-t " + prtest::DataPath("card.script"), &out), 0) << out;
  // The match stops after "type", leaving the card's type open.
  EXPECT_NE(out.find("\"card 1 of 2 attached, type"), std::string::npos) << out;
  EXPECT_NE(out.find("\"card detached\""), std::string::npos) << out;
  std::string bad;
  std::ofstream("nobench.script") << "bench missing.bench\n";
  EXPECT_EQ(RunProgram("nobench.script", &bad), 1);
  EXPECT_NE(bad.find("line 1: bench: cannot read"), std::string::npos) << bad;
}

}  // namespace
