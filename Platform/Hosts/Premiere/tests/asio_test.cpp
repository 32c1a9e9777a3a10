// The TarnfellASIO stand-in: found by bare name beside the module that asks,
// its exports found by their decorated names, its started switch and call
// log; a file of a module's name in the current folder is never loaded.
#include <tarn/module_search.h>

#include <filesystem>

#include "prhost/asio_standin.h"
#include "test_util.h"

namespace {

using namespace prhost;

// Gives the folder of the running test binary without a trailing slash: "/a/b/asio_test" becomes
// "/a/b".
std::string ProgramFolder() {
  char exe[4096] = {};
  // readlink writes no terminator. The zeroed buffer, with its last byte kept out of reach, ends
  // the string.
  EXPECT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string s(exe);
  return s.substr(0, s.rfind('/'));
}

TEST(Asio, ExportsAreFoundByTheirDecoratedNames) {
  AsioStandIn asio;
  ASSERT_TRUE(asio.loaded());
  HMODULE m = LoadLibraryA("TarnfellASIO.dll");
  ASSERT_NE(m, nullptr);
  for (const char* name : {"_TF_ASIOIsStarted@0", "_TF_ASIOPlay@0", "_TF_ASIOPause@0"})
    EXPECT_NE(GetProcAddress(m, name), nullptr) << name;
  // A name that is not exported must give null, or the successful lookups above would prove
  // nothing.
  EXPECT_EQ(GetProcAddress(m, "_TF_ASIOStop@0"), nullptr);
  auto started =
      reinterpret_cast<BOOLEAN (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "_TF_ASIOIsStarted@0")));
  auto play = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "_TF_ASIOPlay@0")));
  // Empties the log, so that the comparison below covers just the calls made from here on.
  asio.TakeCalls();
  asio.SetStarted(false);
  EXPECT_EQ(started(), 0);
  asio.SetStarted(true);
  EXPECT_NE(started(), 0);
  play();
  // Two started() calls and one play(), each logged as a line with its newline. SetStarted leaves
  // no line of its own.
  EXPECT_EQ(asio.TakeCalls(), "IsStarted\nIsStarted\nPlay\n");
  EXPECT_EQ(asio.TakeCalls(), "") << "reading the log empties it";
  FreeLibrary(m);
}

TEST(Asio, APlaybackModuleFindsItBesideItselfAndPausesItOnlyWhenStarted) {
  prtest::EnterScratch();
  AsioStandIn asio;
  ASSERT_TRUE(asio.loaded());
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "not started");
    asio.SetStarted(started);
    asio.TakeCalls();
    Host host;
    std::string error;
    ASSERT_TRUE(host.SetTimelines("timeline 1\nclip 0 10 media=a\n", &error));
    auto plugin = Plugin::Load(host, PluginKind::Playback, "PrSamplePlay.prm", &error);
    ASSERT_TRUE(plugin) << error;
    {
      // The inner block destroys the driver before plugin.reset(), because the driver is built on
      // *plugin.
      PlaybackDriver play(host, *plugin);
      ASSERT_EQ(play.Open(1), 0);
      PrPlayPrerollRecord pre{};
      pre.outTime = play.ticksPerFrame();
      pre.speed = 1;
      play.Preroll(pre);
      play.Close();
    }
    // The module is let go before the log is read, so a call it made while unloading would show up
    // as well.
    plugin.reset();
    // The started pass expects one IsStarted but two Pause lines: the answer obtained once also
    // serves the preroll.
    EXPECT_EQ(asio.TakeCalls(), started ? "IsStarted\nPause\nPause\n" : "IsStarted\n")
        << "paused at open and at preroll while it runs";
  }
}

TEST(Asio, TheCurrentFolderIsNeverSearched) {
  // A real module under a name only the current folder holds.
  const std::string folder = testing_support::ScratchRoot() + "/cwd";
  std::filesystem::create_directories(folder);
  // The folder gets the library under the name asked for and, below, in the lib*.so form, so a
  // search that tried either spelling here would find a loadable file.
  std::filesystem::copy_file(ProgramFolder() + "/libTarnfellASIO.so", folder + "/TarnfellProbe.dll",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(ProgramFolder() + "/libTarnfellASIO.so", folder + "/libTarnfellProbe.so",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  EXPECT_EQ(LoadLibraryA("TarnfellProbe.dll"), nullptr)
      << "a module in the current folder was loaded by bare name";
  // rfind with position 0 can match only at the start, so this is a prefix test: no candidate may
  // lie under the current folder.
  for (const std::string& f : tarn::modules::CandidateFiles("TarnfellASIO.dll", ProgramFolder()))
    EXPECT_NE(f.rfind(folder + "/", 0), 0u) << f;
  // By bare name the stand-in comes from the asking module's folder.
  HMODULE m = LoadLibraryA("TarnfellASIO.dll");
  ASSERT_NE(m, nullptr);
  char path[4096] = {};
  GetModuleFileNameA(m, path, sizeof path);
  EXPECT_NE(std::string(path).find("TarnfellASIO"), std::string::npos);
  EXPECT_EQ(std::string(path).find("/cwd/"), std::string::npos) << path;
  FreeLibrary(m);
}

}  // namespace
