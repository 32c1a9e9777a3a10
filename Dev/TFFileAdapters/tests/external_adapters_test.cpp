// Loading external adapter libraries: by name beside the library, from a
// plug-in folder, and never from the current directory.
#include "external_adapters.h"

#include <gtest/gtest.h>
#include <tarn/module_search.h>
#include <tarn/paths.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "TFFileAdapters.h"
#include "library_state.h"
#include "testing/scratch.h"

namespace fs = std::filesystem;

namespace {

fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }
// Fixture A lies beside the library; the others in a folder of their own.
fs::path fixtureFile(const std::string& name) {
  return (name == "TFFAFixtureA" ? binFolder() : binFolder() / "tffa_fixtures") / ("lib" + name + ".so");
}

// A plug-in folder holding copies of the named fixtures.
std::string makePluginFolder(const std::string& where, std::initializer_list<const char*> fixtures) {
  const fs::path folder = fs::path(testing_support::ScratchRoot()) / where / "TFFilePlugin";
  fs::create_directories(folder);
  for (const char* name : fixtures)
    fs::copy_file(fixtureFile(name), folder / ("lib" + std::string(name) + ".so"),
                  fs::copy_options::overwrite_existing);
  return folder.string() + "/";
}

TEST(ExternalAdapters, LoadsByNameAndMakesAdaptersAndPresets) {
  tffa::ExternalAdapters loader;
  auto* record = new tffa::PluginRecord();
  ASSERT_TRUE(loader.LoadPlugin("TFFAFixtureA.dll", *record));
  EXPECT_NE(record->module, nullptr);
  EXPECT_EQ(std::u16string(record->displayName()), u"Fixture A");
  loader.registerType(8, record);

  CTarnFormatAdapter* adapter = loader.CreateAdapter(8);
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->adapterType(), 8);
  EXPECT_EQ(adapter->GetFrameSize(), 1001);
  Preset* preset = loader.CreatePreset(8);
  ASSERT_NE(preset, nullptr);
  PresetInit request;
  EXPECT_TRUE(preset->Init(request));
  DeleteFormatAdapterPreset(preset);
  DeleteFormatAdapter(adapter);

  EXPECT_EQ(loader.CreateAdapter(9), nullptr);
  EXPECT_EQ(loader.CreatePreset(9), nullptr);
  EXPECT_EQ(loader.CreateAdapterByName(u"Fixture A"), nullptr);
  loader.UnloadAll();
  EXPECT_EQ(loader.typeCount(), 0u);
}

// A library must export both getFilePluginInfo and createPreset to stay.
TEST(ExternalAdapters, RefusesLibrariesMissingExports) {
  const struct {
    const char* fixture;
    bool kept;
  } cases[] = {{"TFFAFixtureNoInfo", false}, {"TFFAFixtureNoPreset", false}, {"TFFAFixtureB", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    tffa::ExternalAdapters loader;
    tffa::PluginRecord record;
    EXPECT_EQ(loader.LoadPlugin(fixtureFile(c.fixture).c_str(), record), c.kept);
    EXPECT_EQ(record.module != nullptr, c.kept);
    if (record.module != nullptr) FreeLibrary(record.module);
  }
  tffa::ExternalAdapters loader;
  tffa::PluginRecord record;
  EXPECT_FALSE(loader.LoadPlugin("TFFANoSuchLibrary.dll", record));
  EXPECT_FALSE(loader.LoadPlugin(nullptr, record));
}

// The information block is cleared before the library fills it, and its name
// is held to 63 characters whatever the library writes.
TEST(ExternalAdapters, InformationBlockIsClearedAndBounded) {
  tffa::ExternalAdapters loader;
  tffa::PluginRecord record;
  std::memset(record.info, 0xFF, sizeof record.info);
  ASSERT_TRUE(loader.LoadPlugin(fixtureFile("TFFAFixtureEmptyInfo").c_str(), record));
  for (BYTE b : record.info) ASSERT_EQ(b, 0);
  EXPECT_EQ(std::u16string(record.displayName()), u"");
  FreeLibrary(record.module);

  tffa::PluginRecord longName;
  ASSERT_TRUE(loader.LoadPlugin(fixtureFile("TFFAFixtureLongName").c_str(), longName));
  const std::u16string name(longName.displayName());
  EXPECT_EQ(name.size(), 63u);
  EXPECT_EQ(name.substr(0, 3), u"ABC");
  FreeLibrary(longName.module);
}

TEST(TFFilePluginLoader, LoadsAFolderByDisplayName) {
  const std::string folder =
      makePluginFolder("plugins", {"TFFAFixtureA", "TFFAFixtureB", "TFFAFixtureSameName", "TFFAFixtureNoInfo",
                                   "TFFAFixtureNoPreset", "TFFAFixtureEmptyInfo", "TFFAFixtureLongName"});
  // Not a library: skipped.
  { std::ofstream(folder + "readme.txt") << "not a library"; }
  tffa::TFFilePluginLoader loader;
  loader.LoadFolder(folder);
  // "Fixture A" counts once; the libraries missing exports are not loaded.
  ASSERT_EQ(loader.GetCount(), 4);
  std::u16string longName(63, u' ');
  for (int i = 0; i < 63; ++i) longName[size_t(i)] = char16_t(u'A' + i % 26);
  const std::u16string expected[] = {u"", longName, u"Fixture A", u"Fixture B"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(std::u16string(loader.GetName(i)), expected[i]) << i;
  EXPECT_EQ(loader.GetName(4), nullptr);
  EXPECT_EQ(loader.GetName(-1), nullptr);

  CTarnFormatAdapter* a = loader.CreateAdapterByName(u"Fixture A");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->adapterType(), 1);
  EXPECT_TRUE(a->GetFrameSize() == 1001 || a->GetFrameSize() == 2002);
  DeleteFormatAdapter(a);
  EXPECT_EQ(loader.CreateAdapterByName(u"fixture a"), nullptr);
  EXPECT_EQ(loader.CreateAdapterByName(u"No Info"), nullptr);
  EXPECT_EQ(loader.CreateAdapterByName(nullptr), nullptr);
  EXPECT_EQ(loader.CreateAdapter(1), nullptr);

  loader.UnloadAll();
  EXPECT_EQ(loader.GetCount(), 0);
  EXPECT_EQ(loader.GetName(0), nullptr);
  loader.LoadFolder(testing_support::ScratchRoot() + "/no such folder/");
  EXPECT_EQ(loader.GetCount(), 0);
}

// The plug-in folders are found from the adapter library's own folder; a
// TFFilePlugin folder under the current directory is never scanned, and
// libraries there do not load by bare name.
TEST(TFFilePluginLoader, CurrentDirectoryIsNotSearched) {
  const std::string folder = makePluginFolder("cwd", {"TFFAFixtureCwd"});
  fs::copy_file(fixtureFile("TFFAFixtureCwd"),
                fs::path(folder).parent_path().parent_path() / "libTFFAFixtureCwd.so",
                fs::copy_options::overwrite_existing);
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(folder).parent_path().parent_path());

  const auto folders = tffa::TFFilePluginLoader::pluginFolders();
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(tarn::paths::ToPosix(folders[0]).value_or(""), (binFolder() / "TFFilePlugin").string() + "/");
  for (const std::string& f : folders) EXPECT_EQ(f.find(".\\"), std::string::npos) << f;
  InitExternalAdapters();
  for (int i = 11; i < GetNoSupportedFileType(); ++i)
    EXPECT_NE(std::u16string(GetSupportedFileTypeW(i, false, false)), u"From Current Directory");
  EXPECT_EQ(CreateFormatAdapterW(u"From Current Directory"), nullptr);
  tffa::ExternalAdapters loader;
  tffa::PluginRecord record;
  EXPECT_FALSE(loader.LoadPlugin("TFFAFixtureCwd.dll", record));

  fs::current_path(before);
}

// The factory asks the plug-in folder's libraries first for wide names and
// lists them after the table's rows.
TEST(TFFilePluginLoader, FactoryReachesFolderLibraries) {
  auto& plugins = tffa::pluginAdapters();
  plugins.UnloadAll();
  plugins.LoadFolder(makePluginFolder("factory", {"TFFAFixtureB"}));
  EXPECT_EQ(GetNoSupportedFileType(), 12);
  ASSERT_NE(GetSupportedFileTypeW(11, false, false), nullptr);
  EXPECT_EQ(std::u16string(GetSupportedFileTypeW(11, false, false)), u"Fixture B");
  EXPECT_EQ(GetSupportedFileTypeW(12, false, false), nullptr);
  EXPECT_EQ(GetSupportedFileType(11, false, false), nullptr);
  CTarnFormatAdapter* a = CreateFormatAdapterW(u"Fixture B");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetFrameSize(), 1001);
  DeleteFormatAdapter(a);
  EXPECT_EQ(CreateFormatAdapter("Fixture B"), nullptr);  // the narrow form knows the table only
  a = CreateFormatAdapterW(u"RDV");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->adapterType(), 1);
  DeleteFormatAdapter(a);
  plugins.UnloadAll();
  EXPECT_EQ(GetNoSupportedFileType(), 11);
}

// InitExternalAdapters scans the TFFilePlugin folder under each configured
// plug-in folder too.
TEST(TFFilePluginLoader, ConfiguredPluginFoldersAreScanned) {
  const std::string folder = makePluginFolder("configured", {"TFFAFixtureB"});
  const std::string root = fs::path(folder).parent_path().parent_path().string();
  tarn::modules::AddPluginFolder(root);
  InitExternalAdapters();
  bool found = false;
  for (int i = 11; i < GetNoSupportedFileType(); ++i)
    found = found || std::u16string(GetSupportedFileTypeW(i, false, false)) == u"Fixture B";
  EXPECT_TRUE(found);
  CTarnFormatAdapter* a = CreateFormatAdapterW(u"Fixture B");
  EXPECT_NE(a, nullptr);
  DeleteFormatAdapter(a);
  tarn::modules::RemovePluginFolder(root);
  InitExternalAdapters();
  EXPECT_EQ(CreateFormatAdapterW(u"Fixture B"), nullptr);
}

}  // namespace
