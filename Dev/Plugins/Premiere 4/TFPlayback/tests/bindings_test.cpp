// The player's bindings to the device-control module and the ASIO output:
// bound only whole, used only while bound, never taken from the current folder.
#include <gtest/gtest.h>
#include <prhost/asio_standin.h>
#include <tarn/module_search.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "DeviceLibraries.h"
#include "testing/scratch.h"

namespace {

// Holds a stand-in loaded so that its state outlives the player's binding.
struct DeviceStandIn {
  // Takes its own reference on the module, so the flag and the call log can still be read after
  // the player's binding unloads.
  explicit DeviceStandIn(const char* name) : module(LoadLibraryA(name)) {}
  ~DeviceStandIn() {
    if (module) FreeLibrary(module);
  }
  uint32_t hackFlag() {
    auto f = reinterpret_cast<uint32_t (*)()>(
        reinterpret_cast<void*>(GetProcAddress(module, "DeviceStandInHackFlag")));
    // A missing export reads as all ones, a value no test expects, so it cannot pass for a real
    // flag.
    return f ? f() : 0xFFFFFFFF;
  }
  std::string takeCalls() {
    auto f = reinterpret_cast<size_t (*)(char*, size_t)>(
        reinterpret_cast<void*>(GetProcAddress(module, "DeviceStandInCallLog")));
    if (!f) return "?";
    // The first call, with no buffer, returns the length needed. One more character leaves room
    // for the terminator, and the string is then cut at the first null.
    std::string s(f(nullptr, 0) + 1, '\0');
    f(s.data(), s.size());
    s.resize(strlen(s.c_str()));
    return s;
  }
  HMODULE module;
};

TEST(TFPlaybackBindings, DeviceModuleKeepsTheHackFlagBits) {
  DeviceStandIn device("PpDeviceFull.prm");
  ASSERT_NE(device.module, nullptr);
  prhost::AsioStandIn asio;
  // An output that is not started does not bind, which keeps the ASIO side out of this test.
  asio.SetStarted(false);
  DeviceLibraries libraries("PpDeviceFull.prm");
  libraries.load();
  ASSERT_TRUE(libraries.deviceBound());
  EXPECT_EQ(device.hackFlag(), 0x6u);
  libraries.setHackFlag(1, 1);  // deactivated
  EXPECT_EQ(device.hackFlag(), 0x7u);
  libraries.setHackFlag(0, 1);  // activated (also after a failed activation)
  EXPECT_EQ(device.hackFlag(), 0x6u);
  uint32_t fieldCount = 0;
  EXPECT_TRUE(libraries.startPlayFieldCount(&fieldCount));
  EXPECT_EQ(fieldCount, 1234u);
  libraries.setHackFlag(0, 0);  // close
  EXPECT_EQ(device.hackFlag(), 0u);
  // The whole log is compared, so an extra, missing or reordered call fails, including any made by
  // load() itself.
  EXPECT_EQ(device.takeCalls(), "SetHackFlag 1 1\nSetHackFlag 0 1\nGetStartPlayFC\nSetHackFlag 0 0\n");
  libraries.unload();
  EXPECT_FALSE(libraries.deviceBound());
}

TEST(TFPlaybackBindings, ADeviceModuleWithoutTheStartFieldExportIsNotUsed) {
  DeviceStandIn device("PpDeviceNoStart.prm");
  ASSERT_NE(device.module, nullptr);
  DeviceLibraries libraries("PpDeviceNoStart.prm");
  libraries.load();
  EXPECT_FALSE(libraries.deviceBound());
  libraries.setHackFlag(0, 1);
  // Had this call reached the module, the flag would read 0 as in the test above; the 0x6 expected
  // below shows that it did not.
  libraries.setHackFlag(0, 0);
  // 99 is a marker: a failed query must leave the caller's value alone.
  uint32_t fieldCount = 99;
  EXPECT_FALSE(libraries.startPlayFieldCount(&fieldCount));
  EXPECT_EQ(fieldCount, 99u);
  EXPECT_EQ(device.hackFlag(), 0x6u) << "HackFlag untouched";
  EXPECT_EQ(device.takeCalls(), "");
  // A missing module is no binding either.
  DeviceLibraries missing("PpDeviceAbsent.prm", "PpAsioAbsent.dll");
  missing.load();
  EXPECT_FALSE(missing.deviceBound());
  EXPECT_FALSE(missing.asioBound());
}

TEST(TFPlaybackBindings, AnAsioOutputNotStartedIsUnloadedAndTriedAgain) {
  prhost::AsioStandIn asio;
  ASSERT_TRUE(asio.loaded());
  asio.SetStarted(false);
  // Empties the log so that the comparisons below see only calls made by this test's player.
  asio.TakeCalls();
  DeviceLibraries libraries("PpDeviceAbsent.prm");
  libraries.load();
  EXPECT_FALSE(libraries.asioBound());
  EXPECT_EQ(asio.TakeCalls(), "IsStarted\n");
  libraries.pauseAsio();  // unbound: nothing
  EXPECT_EQ(asio.TakeCalls(), "");
  asio.SetStarted(true);
  libraries.load();  // the next activate, update or preroll
  EXPECT_TRUE(libraries.asioBound());
  // Binding asks IsStarted and then pauses the output once, without a pauseAsio() call.
  EXPECT_EQ(asio.TakeCalls(), "IsStarted\nPause\n");
  libraries.load();  // bound: not asked again
  libraries.pauseAsio();
  // The single Pause comes from pauseAsio(); the repeated load() adds neither a query nor a second
  // pause.
  EXPECT_EQ(asio.TakeCalls(), "Pause\n");
  asio.SetStarted(false);
}

TEST(TFPlaybackBindings, TheCurrentFolderIsNeverSearched) {
  // Both partners exist only in the current folder, under their bare names.
  char self[4096] = {};
  // readlink writes no terminator; the zeroed buffer and the size less one guarantee it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::filesystem::path bin = std::filesystem::path(self).parent_path();
  const std::string folder = testing_support::ScratchRoot() + "/project";
  std::filesystem::create_directories(folder);
  // Each module is copied under both its library name and its bare name, so a lookup in the
  // current folder would succeed with either spelling and fail the test.
  for (const char* name : {"libPpDeviceCwd.so", "PpDeviceCwd.prm"})
    std::filesystem::copy_file(bin / "libPpDeviceFull.so", folder + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  for (const char* name : {"libPpAsioCwd.so", "PpAsioCwd.dll"})
    std::filesystem::copy_file(bin / "libTarnfellASIO.so", folder + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  char before[4096] = {};
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(folder.c_str()), 0);
  DeviceLibraries libraries("PpDeviceCwd.prm", "PpAsioCwd.dll");
  libraries.load();
  EXPECT_FALSE(libraries.deviceBound());
  EXPECT_FALSE(libraries.asioBound());
  // Going back first means the second half can reach the copies only through the configured
  // folder, and later tests keep their working folder.
  ASSERT_EQ(chdir(before), 0);
  // The same files do load from a configured plug-in folder.
  prhost::AsioStandIn asio;
  asio.SetStarted(true);
  tarn::modules::AddPluginFolder(folder);
  DeviceLibraries configured("PpDeviceCwd.prm", "PpAsioCwd.dll");
  configured.load();
  EXPECT_TRUE(configured.deviceBound());
  configured.unload();
  // The folder list is shared by the process, so the entry is removed to keep these copies out of
  // later searches.
  tarn::modules::RemovePluginFolder(folder);
  asio.SetStarted(false);
}

}  // namespace
