// Filter settings in the test's own registry store: the value encoding, the
// rule that restores settings only on the cards they were saved with, and
// the audio renderers' key that holds only the version.
#include "Settings.h"

#include <VirtualCard.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "AudioRenderer.h"
#include "EmbAudioRenderer.h"
#include "LibraryState.h"

namespace {

// The raw default value of a setting's subkey.
struct Raw {
  DWORD type = 0;
  std::string bytes;
  bool found = false;
};
// Reads past TFSettingsKey, straight from the registry, so that the tests see the stored type and
// bytes and not what the class makes of them. A missing subkey, or one without a default value,
// comes back with found false.
Raw ReadRaw(const std::string& path, const char* name) {
  Raw raw;
  HKEY key = nullptr;
  std::string full = path + "\\" + name;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return raw;
  DWORD length = 0;
  // The first query passes no buffer and only learns the length; the second fills a string of
  // exactly that size, so a stored terminator would show up as an extra byte.
  if (RegQueryValueExA(key, nullptr, nullptr, &raw.type, nullptr, &length) == ERROR_SUCCESS) {
    raw.bytes.resize(length);
    RegQueryValueExA(key, nullptr, nullptr, &raw.type, reinterpret_cast<BYTE*>(raw.bytes.data()), &length);
    raw.found = true;
  }
  RegCloseKey(key);
  return raw;
}

TEST(FilterSettings, KeyNamesFollowTheFilterNames) {
  EXPECT_EQ(tfSettingsPath("Render Audio", 1, 'A'), "Software\\Tarnfell\\Tarnfell Render Audio C1ChA");
  EXPECT_EQ(tfSettingsPath("Capture EmbAudio", 3, 'B'),
            "Software\\Tarnfell\\Tarnfell Capture EmbAudio C3ChB");
}

TEST(FilterSettings, ValuesAreTextWithoutTerminatorOrBinary) {
  const std::string path = tfSettingsPath("Capture Audio", 1, 'B');
  TFSettingsKey key;
  ASSERT_TRUE(key.open(path));
  // 0x30F is 3 * 256 + 15 = 783, the number expected as text below.
  ASSERT_TRUE(key.writeInt("ChannelMask", 0x30F));
  Raw mask = ReadRaw(path, "ChannelMask");
  ASSERT_TRUE(mask.found);
  EXPECT_EQ(DWORD(mask.type), DWORD(REG_SZ));
  EXPECT_EQ(mask.bytes, "783") << "decimal text, no terminator";
  int value = 0;
  EXPECT_TRUE(key.readInt("ChannelMask", 5, &value));
  EXPECT_EQ(value, 783);
  // The return value tells a stored number from the default; the output is written either way,
  // replacing the 783 of the read before.
  EXPECT_FALSE(key.readInt("Missing", 5, &value));
  EXPECT_EQ(value, 5) << "the default when the value is not there";
  ASSERT_TRUE(key.writeInt("Negative", -1));
  EXPECT_TRUE(key.readInt("Negative", 0, &value));
  EXPECT_EQ(value, -1);

  const unsigned char bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(key.writeBinary("Blob", bytes, 5));
  // One buffer is a byte too small for the five stored, the other has room to spare. The refused
  // read still reports the length 5, so a caller can tell how much space is needed.
  unsigned char small[4] = {}, room[8] = {};
  DWORD length = 0;
  EXPECT_FALSE(key.readBinary("Blob", small, sizeof small, &length)) << "larger than the buffer: not read";
  EXPECT_EQ(length, 5u);
  EXPECT_TRUE(key.readBinary("Blob", room, sizeof room, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(room), 5),
            std::string(reinterpret_cast<const char*>(bytes), 5));
}

TEST(FilterSettings, AutoSettingHoldsOnlyOnTheSameCards) {
  const std::string path = tfSettingsPath("Render Audio", 1, 'A');
  tarn::VirtualCardBench bench;
  bench.AddCard(9);
  bench.AddCard(25);
  // Neither 0 nor -1, so the first -1 expected below must have been written by the call.
  int value = 7;
  {
    auto installed = bench.Install();
    // First use: -1, "AutoSetting" = 0 left behind, no inventory.
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(ReadRaw(path, "AutoSetting").bytes, "0");
    EXPECT_FALSE(ReadRaw(path, "DeviceDump").found);
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, -1) << "still no inventory";

    tfSetAutoSetting(path, &LoomsetFactory4, 0);
    Raw dump = ReadRaw(path, "DeviceDump");
    EXPECT_EQ(DWORD(dump.type), DWORD(REG_BINARY));
    ASSERT_EQ(dump.bytes.size(), 40u);
    // The numbers given to AddCard come back in the order the cards were added, four bytes apart.
    EXPECT_EQ(uint8_t(dump.bytes[0]), 9);
    EXPECT_EQ(uint8_t(dump.bytes[4]), 25);
    EXPECT_EQ(uint8_t(dump.bytes[8]), 33);
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, 0);
  }
  // Added while no factory is installed; the next Install presents three cards against an
  // inventory saved with two. "AutoSetting" still holds 0 at that point, so the -1 below comes
  // from the comparison of cards.
  bench.AddCard(25);
  {
    auto installed = bench.Install();
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, -1) << "a card was added";

    // Saving -1 rewrites "AutoSetting" but leaves "DeviceDump" alone; only a save of 0 has been
    // seen to write an inventory.
    tfSetAutoSetting(path, &LoomsetFactory4, -1);
    EXPECT_EQ(ReadRaw(path, "AutoSetting").bytes, "-1");
    EXPECT_EQ(ReadRaw(path, "DeviceDump").bytes.size(), 40u) << "the old inventory stays";
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, -1);

    // An inventory of another length is a mismatch.
    tfSetAutoSetting(path, &LoomsetFactory4, 0);
    TFSettingsKey key;
    ASSERT_TRUE(key.open(path));
    // One byte short of the 40 checked earlier. The save just above stored 0 again, so
    // "AutoSetting" by itself would allow restoring.
    const char shortDump[39] = {};
    ASSERT_TRUE(key.writeBinary("DeviceDump", shortDump, sizeof shortDump));
    tfGetAutoSetting(path, &LoomsetFactory4, &value);
    EXPECT_EQ(value, -1);
  }
}

// A renderer on card 1 of a one-card bench whose key is then taken away:
// its load answers S_FALSE until its save wrote "Version", then S_OK.
template <class Renderer>
void CheckVersionOnlySettings(LPCTSTR name, int channel, const std::string& path) {
  tarn::VirtualCardBench bench;
  bench.AddCard(13);
  auto installed = bench.Install();
  // The renderer's constructor is given no factory, so the library's global one has to be in place
  // before the renderer is built.
  g_tfLibrary.factory = &LoomsetFactory4;
  // Starts as a failure code, so the check below passes only if the constructor stores S_OK
  // itself.
  HRESULT hr = E_UNEXPECTED;
  auto* renderer = new Renderer(name, nullptr, &hr, 1, channel, GUID_NULL);
  // A new object starts with a reference count of zero; this takes the one reference that the
  // release at the end drops, destroying the renderer.
  renderer->NonDelegatingAddRef();
  ASSERT_EQ(hr, S_OK) << path;
  // Deleted after construction, so that the load finds no key whatever the constructor or an
  // earlier test left there. The save then has to create the key again.
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  EXPECT_EQ(renderer->LoadSettings(0), S_FALSE) << path << ": nothing saved";
  EXPECT_EQ(renderer->SaveSettings(0), S_OK) << path;
  const Raw version = ReadRaw(path, "Version");
  EXPECT_EQ(version.bytes, "904") << path;
  EXPECT_EQ(DWORD(version.type), DWORD(REG_SZ)) << path;
  EXPECT_EQ(renderer->LoadSettings(0), S_OK) << path;
  // The renderer goes first, while the factory and the bench it was built on still exist; the
  // global pointer is cleared next, so later tests do not inherit it.
  renderer->NonDelegatingRelease();
  g_tfLibrary.factory = nullptr;
}

TEST(FilterSettings, AudioRenderersKeepOnlyTheVersion) {
  // Channel number 1 goes with ChA and 2 with ChB. The path repeats the filter name because the
  // settings key is named after it.
  CheckVersionOnlySettings<CTFAudioRenderer>(TEXT("Tarnfell Render Audio C1ChA"), 1,
                                             "Software\\Tarnfell\\Tarnfell Render Audio C1ChA");
  CheckVersionOnlySettings<CTFEmbAudioRenderer>(TEXT("Tarnfell Render EmbAudio C1ChB"), 2,
                                                "Software\\Tarnfell\\Tarnfell Render EmbAudio C1ChB");
}

}  // namespace
