// The two external adapters load through the adapter library: by format type
// from beside it, and by display name from a plug-in folder.
#include <tarn/module_search.h>

#include <filesystem>

#include "MpegFileAdapter.h"
#include "MpegPreset.h"
#include "mpeg_test_support.h"

using namespace mpeg_test;
namespace fs = std::filesystem;

namespace {

// Resolves the running test binary through /proc/self/exe, so the libraries are found whatever the
// working directory is. The adapter libraries must therefore sit in the same folder as the test
// binary.
fs::path binFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

TEST(ExternalAdapterLoading, TypesEightAndNineMakeAdaptersAndPresets) {
  InitExternalAdapters();
  CTarnFormatAdapter* mpeg = CreateFormatAdapter(TFFA_TYPE_MC);
  ASSERT_NE(mpeg, nullptr);
  EXPECT_NE(dynamic_cast<MpegFileAdapter*>(mpeg), nullptr);
  Preset* mpegPreset = CreateFormatAdapterPreset(TFFA_TYPE_MC);
  ASSERT_NE(mpegPreset, nullptr);
  EXPECT_NE(dynamic_cast<MpegPreset*>(mpegPreset), nullptr);

  CTarnFormatAdapter* h264 = CreateFormatAdapter(TFFA_TYPE_MCH264);
  ASSERT_NE(h264, nullptr);
  EXPECT_EQ(dynamic_cast<MpegFileAdapter*>(h264), nullptr);
  Preset* h264Preset = CreateFormatAdapterPreset(TFFA_TYPE_MCH264);
  ASSERT_NE(h264Preset, nullptr);
  // The H.264 preset takes no audio; the MPEG-2 preset does.
  PresetInit withAudio;
  // Channels, bits and rate stay at PresetInit's defaults, so the accepted MPEG-2 case also relies
  // on those defaults being a format that preset takes.
  withAudio.hasVideo = 1;
  withAudio.video_mode = 0;
  withAudio.hasAudio = 1;
  EXPECT_FALSE(h264Preset->Init(withAudio));
  EXPECT_TRUE(mpegPreset->Init(withAudio));

  DeleteFormatAdapterPreset(h264Preset);
  DeleteFormatAdapter(h264);
  DeleteFormatAdapterPreset(mpegPreset);
  DeleteFormatAdapter(mpeg);
}

TEST(ExternalAdapterLoading, PluginFolderLibrariesLoadByDisplayName) {
  const fs::path root = fs::path(testing_support::ScratchRoot()) / "program";
  // The libraries go in the TFFilePlugin subfolder, while the path registered below is its parent.
  const fs::path folder = root / "TFFilePlugin";
  fs::create_directories(folder);
  for (const char* lib : {"libTFMCMpeg.so", "libTFMCH264.so"})
    fs::copy_file(binFolder() / lib, folder / lib, fs::copy_options::overwrite_existing);
  tarn::modules::AddPluginFolder(root.string());
  // The folder list is read again here. The names and the count used below are valid only after
  // this call.
  InitExternalAdapters();
  std::vector<std::u16string> names;
  for (int i = 11; i < GetNoSupportedFileType(); ++i)
    names.emplace_back(GetSupportedFileTypeW(i, false, false));
  EXPECT_NE(std::find(names.begin(), names.end(), u"MPEG-2"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), u"H.264"), names.end());
  for (const char16_t* name : {u"MPEG-2", u"H.264"}) {
    CTarnFormatAdapter* a = CreateFormatAdapterW(name);
    EXPECT_NE(a, nullptr);
    DeleteFormatAdapter(a);
  }
  // Once the folder is gone and the adapters are set up again, the display name must stop
  // resolving. This also keeps the scratch folder out of later tests in the process.
  tarn::modules::RemovePluginFolder(root.string());
  InitExternalAdapters();
  EXPECT_EQ(CreateFormatAdapterW(u"MPEG-2"), nullptr);
  // The built-in types stay.
  CTarnFormatAdapter* a = CreateFormatAdapter(TFFA_TYPE_MC);
  EXPECT_NE(a, nullptr);
  DeleteFormatAdapter(a);
}

// With TF_FA_LOG set when the library loads, it opens its own (empty) log
// under that prefix.
TEST(ExternalAdapterLoading, MpegLibraryOpensItsLogUnderThePrefix) {
  const fs::path folder = fs::path(testing_support::ScratchRoot()) / "logged";
  fs::create_directories(folder);
  // A copy at its own path is a separate file, so its start-up code can run here even if the
  // library beside the test binary is already loaded.
  const fs::path copy = folder / "libTFMCMpeg.so";
  fs::copy_file(binFolder() / "libTFMCMpeg.so", copy, fs::copy_options::overwrite_existing);
  const std::string prefix = (folder / "run_").string();
  // The variable is set only around the load and cleared before the assertion, so a failed load
  // cannot leave it set for other tests.
  SetEnvironmentVariableA("TF_FA_LOG", prefix.c_str());
  HMODULE module = LoadLibraryA(copy.c_str());
  SetEnvironmentVariableA("TF_FA_LOG", nullptr);
  ASSERT_NE(module, nullptr);
  // The prefix is joined as plain text, giving run_TFAMPEG2Log.txt inside the folder.
  const fs::path log = prefix + "TFAMPEG2Log.txt";
  EXPECT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::file_size(log), 0u);
  FreeLibrary(module);
}

}  // namespace
