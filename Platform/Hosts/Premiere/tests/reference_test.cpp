// Each kind of plug-in driven through every selector the host uses: the
// transcript equals the reviewed one and the books balance; a plug-in that
// leaks a suite or a block fails the run with a message naming it.
#include <fstream>

#include "test_util.h"

namespace {

// Two parameterized suites push scripts through a host run and judge what comes back. The first
// expects a zero result, no errors and a transcript equal to the stored one. The second sets
// PRSAMPLE_LEAK so that a sample plug-in withholds a release, then expects a nonzero result and an
// error text naming what was left over. Both call EnterScratch first and read their script through
// DataPath.
struct Case {
  const char* script;
  const char* transcript;
};

// GoogleTest finds this overload by argument lookup and prints the script name for a failing case
// instead of the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.script; }

class ReferenceRun : public ::testing::TestWithParam<Case> {};

TEST_P(ReferenceRun, TranscriptMatchesAndBooksBalance) {
  prtest::EnterScratch();
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the run starts.
  std::ofstream("clip.smp") << "sample clip";
  setenv("TARNFELL_ASIO_STARTED", "1", 1);
  prtest::ScriptRun r = prtest::Run(prtest::ReadFile(prtest::DataPath(GetParam().script)));
  EXPECT_EQ(r.rc, 0) << r.Errors();
  EXPECT_TRUE(r.errors.empty()) << r.Errors();
  prtest::ExpectTranscript(r.transcript, GetParam().transcript);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReferenceRun,
                         ::testing::Values(Case{"playback.script", "playback.transcript"},
                                           Case{"device.script", "device.transcript"},
                                           Case{"record.script", "record.transcript"},
                                           Case{"recorder2.script", "recorder2.transcript"},
                                           Case{"export.script", "export.transcript"},
                                           Case{"import.script", "import.transcript"}),
                         [](const auto& info) {
                           // A test name may hold just letters, digits and underscores, so
                           // everything from the dot on is cut: playback.script becomes playback.
                           std::string s = info.param.script;
                           return s.substr(0, s.find('.'));
                         });

struct LeakCase {
  const char* script;
  const char* leak;
  const char* message;  // a part of the failure naming what leaked
};

void PrintTo(const LeakCase& c, std::ostream* os) { *os << c.script << " leaking a " << c.leak; }

class LeakyPlugin : public ::testing::TestWithParam<LeakCase> {};

TEST_P(LeakyPlugin, FailsTheRunNamingTheLeak) {
  prtest::EnterScratch();
  setenv("PRSAMPLE_LEAK", GetParam().leak, 1);
  prtest::ScriptRun r = prtest::Run(prtest::ReadFile(prtest::DataPath(GetParam().script)));
  // The environment belongs to the whole process, so the switch is cleared before the checks;
  // otherwise later tests would leak too.
  unsetenv("PRSAMPLE_LEAK");
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.Errors().find(GetParam().message), std::string::npos) << r.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Leaks, LeakyPlugin,
    ::testing::Values(
        LeakCase{"playback.script", "suite", "suite Premiere PPix Suite@1 acquired 2 more time(s)"},
        LeakCase{"playback.script", "block", "block of 64 bytes from memory.newPtr not disposed of"},
        LeakCase{"playback.script", "picture", "picture 1920x1080 'bgra' not disposed of"},
        LeakCase{"device.script", "handle", "from memory.newHandle not disposed of"},
        LeakCase{"export.script", "suite", "suite MediaCore Export Param Suite@1 acquired 1 more"},
        LeakCase{"export.script", "block", "from MemoryManager.newPtr not disposed of"}),
    [](const auto& info) {
      // One script serves several leaks and test names must be unique, so the leak is appended:
      // playback_suite, playback_block.
      std::string s = info.param.script;
      return s.substr(0, s.find('.')) + "_" + info.param.leak;
    });

}  // namespace
