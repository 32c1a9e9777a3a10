// The playback module's entry as the host drives it: start-up by interface
// version, the selectors answered without a player, the format, audio and
// channel descriptions, and the descriptor the host recognises it by.
#include <gtest/gtest.h>
#include <prhost/drivers.h>

#include <fstream>
#include <sstream>
#include <string>

#include "PlayModule.h"
#include "testing/scratch.h"

namespace {

// Stops at the terminator or at max, whichever comes first, so a name that fills its field is not
// read past. The cast keeps one byte per character, enough for the ASCII names compared here.
std::string narrow(const WCHAR* text, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && text[i] != 0; ++i) out += char(text[i]);
  return out;
}

class TFPlaybackEntry : public ::testing::Test {
 protected:
  // A failed load leaves this helper before the driver is made, which is why TearDown checks
  // driver before shutting it down.
  void load(int32_t version = 800) {
    prhost::Options options;
    options.interfaceVersion = version;
    host = std::make_unique<prhost::Host>(options);
    std::string error;
    plugin = prhost::Plugin::Load(*host, prhost::PluginKind::Playback, "TFPlayback.prm", &error);
    ASSERT_NE(plugin, nullptr) << error;
    driver = std::make_unique<prhost::PlaybackDriver>(*host, *plugin);
  }
  // Calls the module's entry directly instead of through the driver, so that a test can pass a
  // null record, a selector the module does not know, or a player of its choice.
  PrResult call(int32_t selector, void* player = nullptr, intptr_t param = 0) {
    return reinterpret_cast<PrPlayEntryFunc>(plugin->entry())(selector, host->StandardParms(), player, param);
  }
  // Takes things down in the reverse of the order load() built them, since the driver refers to
  // the plugin and host, and the plugin to the host. Running it twice does no harm because the
  // pointers are null after the first pass; the version loop below relies on that when it calls it
  // by hand and the fixture calls it again.
  void TearDown() override {
    if (driver) driver->Shutdown();
    driver.reset();
    plugin.reset();
    host.reset();
  }
  std::unique_ptr<prhost::Host> host;
  std::unique_ptr<prhost::Plugin> plugin;
  std::unique_ptr<prhost::PlaybackDriver> driver;
};

TEST_F(TFPlaybackEntry, DescriptorAndStartupByInterfaceVersion) {
  for (int32_t version : {799, 800, 801}) {
    SCOPED_TRACE(version);
    load(version);
    EXPECT_EQ(plugin->descriptorName(), "SDK_RT_Playback");
    char identifier[40];
    // The buffer is four bytes longer than the identifier and filled with a marker, so both an
    // unwanted write and one that runs past 36 bytes can be seen.
    memset(identifier, '#', sizeof identifier);
    EXPECT_EQ(call(playmod_Startup, nullptr, intptr_t(identifier)), playmod_ErrNone);
    // The identifier is written from interface version 800 on; 799 starts up just as well but
    // leaves all 40 marker bytes.
    if (version < 800) {
      EXPECT_EQ(std::string(identifier, 40), std::string(40, '#'));
    } else {
      EXPECT_EQ(std::string(identifier, 36), "90144A31-7B3A-4680-82D0-0A4A8105D014");
      EXPECT_EQ(std::string(identifier + 36, 4), "####");  // exactly 36 bytes, no terminator
    }
    EXPECT_EQ(call(playmod_Startup, nullptr, 0), playmod_ErrNone);  // no buffer: nothing written
    TearDown();
  }
}

// With TARNFELL_LOG set, start-up opens the module's log on C: (a scratch
// folder here) and writes the versions of the module and its siblings.
TEST_F(TFPlaybackEntry, StartupLogsTheVersionsOfTheModuleAndItsSiblings) {
  const std::string folder = testing_support::ScratchRoot() + "/drive-c-log";
  CreateDirectoryA(folder.c_str(), nullptr);
  // Both variables are set before load(), so they are in place however early the module reads
  // them.
  setenv("TARNFELL_DRIVE_C", folder.c_str(), 1);
  setenv("TARNFELL_LOG", "1", 1);
  load();
  ASSERT_EQ(driver->Startup(), playmod_ErrNone);
  // The environment belongs to the whole process, so the variable is cleared or later tests would
  // log as well.
  unsetenv("TARNFELL_LOG");
  std::ifstream in(folder + "/TFCS4PlaybackLog.txt");
  std::stringstream text;
  text << in.rdbuf();
  unsetenv("TARNFELL_DRIVE_C");
  for (const char* expected : {"TFPlayback.prm: ", "Loomset3.dll: ", "TFFileAdapters.dll: ", "Pixpack.dll: "})
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected << " in\n" << text.str();
  EXPECT_NE(text.str().find("file version "), std::string::npos) << text.str();
}

TEST_F(TFPlaybackEntry, SelectorsWithoutAPlayer) {
  load();
  ASSERT_EQ(driver->Startup(), playmod_ErrNone);
  // Having a name for the log does not make a selector supported: 7 and 81 are named in the last
  // test of this file, yet answer the same as 0, 82 and -1, which have no name.
  const std::pair<int32_t, PrResult> cases[] = {
      {0, playmod_Unsupported},
      {4, 0},
      {7, playmod_Unsupported},
      {11, 0},
      {45, 0},
      {53, 0},
      {66, 0},
      {76, 0},
      {77, 0},
      {81, playmod_Unsupported},
      {82, playmod_Unsupported},
      {-1, playmod_Unsupported},
  };
  for (const auto& [selector, result] : cases) EXPECT_EQ(call(selector), result) << selector;
  // Null standard parameters: start-up still answers 0 and writes nothing.
  char identifier[36] = {};
  // The entry is called without the call() helper, because that one passes the host's standard
  // parameters.
  EXPECT_EQ(reinterpret_cast<PrPlayEntryFunc>(plugin->entry())(playmod_Startup, nullptr, nullptr,
                                                               intptr_t(identifier)),
            playmod_ErrNone);
  EXPECT_EQ(identifier[0], 0);
}

TEST_F(TFPlaybackEntry, FormatAudioAndChannelDescriptions) {
  load();
  ASSERT_EQ(driver->Startup(), playmod_ErrNone);
  PrPlayFormatRecord format{};
  EXPECT_EQ(driver->GetIndFormat(0, &format), playmod_ErrNone);
  EXPECT_EQ(format.fileType, PrFourCC("MooV"));
  // The code is packed with its first character in the highest byte: M is 0x4D, o is 0x6F and V is
  // 0x56.
  EXPECT_EQ(format.fileType, 0x4D6F6F56u);
  EXPECT_EQ(format.subType, PrFourCC("TRmv"));
  EXPECT_EQ(format.classId, PrFourCC("TARN"));
  EXPECT_EQ(format.features, 4);
  EXPECT_EQ(format.isDefault, 1);
  EXPECT_EQ(format.supportMask, 520320);
  EXPECT_EQ(format.version, 800);
  PrPlayFormatRecord other{};
  // There is one format, so index 1 ends the host's enumeration. The record is still partly
  // filled: the constant fields are set, and the file type stays 0.
  EXPECT_EQ(driver->GetIndFormat(1, &other), playmod_BadFormatIndex);
  EXPECT_EQ(other.fileType, 0u);
  EXPECT_EQ(other.subType, PrFourCC("TRmv"));
  EXPECT_EQ(other.classId, PrFourCC("TARN"));
  EXPECT_EQ(other.features, 4);
  EXPECT_EQ(other.version, 800);
  EXPECT_EQ(call(playmod_GetIndFormat, nullptr, 0), playmod_Unsupported);  // no record

  // No card open yet: 8 channels.
  PrPlayAudioInfo audio{};
  EXPECT_EQ(driver->AudioInfo(&audio), playmod_ErrNone);
  EXPECT_EQ(audio.channelCount, 8);
  EXPECT_EQ(audio.audioFlags, 1);
  EXPECT_EQ(narrow(audio.playerName, 256), "Tarnfell Player");

  PrPlayAudioChannelInfo channel{};
  EXPECT_EQ(driver->ChannelInfo(0, &channel), playmod_ErrNone);
  // Channel indexes count from 0 and the names from 1, so index 0 is Out 1 and index 7, the last
  // of the eight, is Out 8.
  EXPECT_EQ(narrow(channel.channelName, 256), "Tarnfell AES/EBU Out 1");
  EXPECT_EQ(driver->ChannelInfo(7, &channel), playmod_ErrNone);
  EXPECT_EQ(narrow(channel.channelName, 256), "Tarnfell AES/EBU Out 8");
  PrPlayAudioChannelInfo named{};
  // With nameGiven set the module must leave the name alone; the empty name would otherwise have
  // become that of channel index 3.
  named.nameGiven = 1;
  named.channelIndex = 3;
  EXPECT_EQ(call(playmod_GetAudioChannelInfo, nullptr, intptr_t(&named)), playmod_ErrNone);
  EXPECT_EQ(named.channelName[0], 0);  // the host's name stays
  EXPECT_EQ(call(playmod_GetAudioChannelInfo, nullptr, 0), playmod_Unsupported);
  EXPECT_TRUE(host->Problems().empty());
}

TEST(TFPlaybackSelectorNames, NamesForTheLog) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "playmod_Startup"},
      {7, "playmod_Unknow_7"},
      {11, "playmod_PlayIdle"},
      {57, "playmod_GetPos"},
      {58, "playmod_Unknow_58"},
      {73, "playmod_Unknow_73"},
      {80, "playmod_GetRTStatusForTime"},
      {81, "playmod_SelectorsForceSize"},
  };
  for (const auto& [selector, name] : cases) EXPECT_STREQ(selectorName(selector), name) << selector;
  // Numbers outside the named range give null and not an empty string, so a caller has to test the
  // result before printing it.
  EXPECT_EQ(selectorName(0), nullptr);
  EXPECT_EQ(selectorName(82), nullptr);
  EXPECT_EQ(selectorName(-5), nullptr);
}

}  // namespace
