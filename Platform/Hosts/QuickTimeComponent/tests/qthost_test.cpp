// The component manager and its host: the base image decompressor opened by
// type and subtype; a sample codec registered by entry with its 'cdci'
// resource, whose decompressor delegates to the base it targets; codec
// information read by id and a missing resource's error; bad instances and
// selectors answered, never followed; handles and instances balance; the
// sample binds the one runtime module of the process under the codec's name.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qthost/host.h"
#include "tarn/quicktime_runtime.h"

namespace {

using qthost::FourCC;

const char* kModule = "QtSampleCodec.qtx";

const std::vector<qthost::Entry>& SampleEntries() {
  static const std::vector<qthost::Entry> entries = {
      {"SampleDecompressor", FourCC("imdc"), FourCC("v210"), 350, "Sample v210"},
      {"SampleCompressor", FourCC("imco"), FourCC("v210"), 0, "Sample v210"},  // no 'cdci' registered
  };
  return entries;
}

TEST(QtHost, TheBaseDecompressorByTypeAndSubtype) {
  qthost::Host host;
  ComponentInstance base = host.OpenDefault(FourCC("imdc"), FourCC("base"));
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(host.Select(base, kComponentVersionSelect, {}), 0x00010001);
  EXPECT_EQ(host.Select(base, kComponentCanDoSelect, {515}), 1);
  EXPECT_EQ(host.Select(base, kComponentCanDoSelect, {0}), 0);
  EXPECT_EQ(host.Select(base, 515, {}), noErr);
  EXPECT_EQ(host.Select(base, 7, {}), badComponentSelector);
  EXPECT_EQ(host.Close(base), noErr);
  EXPECT_EQ(host.OpenDefault(FourCC("imdc"), FourCC("none")), nullptr);
  // A closed instance is no instance: calls are answered, not followed.
  EXPECT_EQ(host.Select(base, kComponentVersionSelect, {}), badComponentInstance);
  EXPECT_EQ(CloseComponent(base), OSErr(badComponentInstance));
  EXPECT_EQ(CallComponent(nullptr, nullptr), badComponentInstance);
  EXPECT_TRUE(host.Unbalanced().empty()) << host.Unbalanced().front();
}

TEST(QtHost, ASampleCodecDelegatesToTheBaseItTargetsAndReadsItsCodecInfo) {
  std::string transcript;
  {
    qthost::Host host;
    std::string error;
    ASSERT_TRUE(host.RegisterModule(kModule, SampleEntries(), &error)) << error;
    int instances = QTRuntimeOpenInstances();
    ComponentInstance dec = host.Open("SampleDecompressor");
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(QTRuntimeOpenInstances(), instances + 2) << "the decompressor and its base delegate";
    EXPECT_EQ(host.Select(dec, kComponentVersionSelect, {}), 0x00020001);
    EXPECT_EQ(host.Select(dec, kComponentCanDoSelect, {0}), 1);
    EXPECT_EQ(host.Select(dec, kComponentCanDoSelect, {-5}), 0);
    // Served by the base through delegation: the scheduling selectors and gamma.
    EXPECT_EQ(host.Select(dec, 517, {}), noErr);
    EXPECT_EQ(host.Select(dec, 41, {}), noErr);
    EXPECT_EQ(host.Select(dec, 99, {}), badComponentSelector) << "the base does not know it either";
    // Codec information: the 72 bytes of 'cdci' 350, as registered.
    uint8_t info[72] = {};
    EXPECT_EQ(host.Select(dec, 0, {reinterpret_cast<intptr_t>(info)}), noErr);
    std::vector<uint8_t> want = qthost::CodecInfoResource(SampleEntries()[0]);
    EXPECT_EQ(std::vector<uint8_t>(info, info + 72), want);
    EXPECT_EQ(host.Select(dec, 0, {0}), paramErr);
    EXPECT_EQ(host.Close(dec), noErr);
    EXPECT_EQ(QTRuntimeOpenInstances(), instances) << "the delegate closes with it";

    // The compressor: no delegate, no 'cdci' registered, close answers -2005.
    ComponentInstance co = host.Open("SampleCompressor");
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(host.Select(co, 0, {reinterpret_cast<intptr_t>(info)}), resNotFound);
    EXPECT_EQ(host.Select(co, 517, {}), badComponentSelector);
    EXPECT_EQ(host.Close(co), -2005);
    EXPECT_TRUE(host.Unbalanced().empty()) << host.Unbalanced().front();
    EXPECT_EQ(host.Open("NotRegistered"), nullptr);
    transcript = host.TranscriptText();
  }
  std::string path = std::string(TARN_QTHOST_TEST_DATA) + "/sample.transcript";
  if (const char* u = std::getenv("QTHOST_UPDATE_TRANSCRIPTS"); u && std::string(u) == "1")
    std::ofstream(path) << transcript;
  std::stringstream want;
  want << std::ifstream(path).rdbuf();
  EXPECT_EQ(transcript, want.str());
}

TEST(QtHost, TheSampleBindsTheOneRuntimeModuleUnderTheCodecsName) {
  qthost::Host host;
  std::string error;
  ASSERT_TRUE(host.RegisterModule(kModule, SampleEntries(), &error)) << error;
  ComponentInstance dec = host.Open("SampleDecompressor");
  ASSERT_NE(dec, nullptr);
  HMODULE sample = GetModuleHandleA(kModule);
  auto where = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(sample, "SampleRuntimePath")));
  auto table = reinterpret_cast<const void* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(sample, "SampleRuntimeDispatcher")));
  ASSERT_TRUE(where && table);
  std::string found = where();
  EXPECT_NE(found.find("QuickTime.qts"), std::string::npos) << found;
  // The same module as the one this program runs with, not a second copy
  // (the program's own reference to the table may be a copy the linker made).
  HMODULE runtime = GetModuleHandleA("QuickTimeRuntime.dll");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(table(), reinterpret_cast<const void*>(GetProcAddress(runtime, "theQuickTimeDispatcher")));
  int mapped = 0;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libQuickTimeRuntime.so") != std::string::npos &&
        line.find(" 00000000 ") != std::string::npos)
      ++mapped;
  EXPECT_EQ(mapped, 1) << "the runtime is mapped once";
  host.Close(dec);
  EXPECT_TRUE(host.Unbalanced().empty());
}

TEST(QtHost, TheProgramOpensAComponentByEntry) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string dir = std::string(self).substr(0, std::string(self).rfind('/'));
  std::string out = ::testing::TempDir() + "qthost_out.txt";
  auto run = [&](const std::string& args) {
    return std::system((dir + "/qthost " + args + " >" + out + " 2>&1").c_str());
  };
  EXPECT_EQ(run(std::string(kModule) + " SampleDecompressor --type imdc --subtype v210 --cdci 350"), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_NE(text.str().find("codec info 1253616d706c654465636f6d70726573736f72"), std::string::npos)
      << text.str();
  // A frame from a file through the compressor, then the decompressor, back to the same bytes.
  std::string frame = ::testing::TempDir() + "qthost_frame.raw", packed = frame + ".packed",
              drawn = frame + ".drawn";
  {
    std::ofstream f(frame, std::ios::binary);
    for (int i = 0; i < 6 * 3 * 4; ++i) f.put(char(i * 5));
  }
  EXPECT_EQ(run(std::string(kModule) + " SampleCompressor --type imco --frame " + frame +
                " --size 6x3 --out " + packed),
            0);
  EXPECT_EQ(
      run(std::string(kModule) + " SampleDecompressor --frame " + packed + " --size 6x3 --out " + drawn), 0);
  std::stringstream a, b;
  a << std::ifstream(frame, std::ios::binary).rdbuf();
  b << std::ifstream(drawn, std::ios::binary).rdbuf();
  EXPECT_EQ(a.str(), b.str());
  EXPECT_NE(run(std::string(kModule) + " SampleCompressor --type imco --frame " + frame + " --size 60x30"), 0)
      << "a file shorter than its frame";
  EXPECT_EQ(
      run(std::string(kModule) + " SampleDecompressor --frame " + packed + " --size 60x30 --out " + drawn), 0)
      << "data shorter than its frame: the lines it holds";
  for (const std::string& f : {frame, packed, drawn}) std::remove(f.c_str());
  EXPECT_NE(run(std::string(kModule) + " NoSuchEntry"), 0);
  EXPECT_EQ(run(std::string(kModule) + " SampleDecompressor --cdci 0"), 2 << 8);
  std::remove(out.c_str());
}

// Pixel maps through the sample's compressor and decompressor: rows padded
// and flagged as pixel maps (the flag bits are not part of the count), bands
// of the whole image; the picture comes back unchanged.
TEST(QtHost, PixelMapsRoundTripThroughCompressorAndDecompressor) {
  qthost::Host host;
  std::string error;
  ASSERT_TRUE(host.RegisterModule(kModule, SampleEntries(), &error)) << error;
  ComponentInstance co = host.Open("SampleCompressor");
  ComponentInstance dec = host.Open("SampleDecompressor");
  ASSERT_TRUE(co && dec);
  struct Case {
    int width, height, src_pad, dst_pad;
  } cases[] = {{16, 4, 0, 0}, {7, 5, 36, 4}, {1, 1, 0, 12}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    int src_row = c.width * 4 + c.src_pad, dst_row = c.width * 4 + c.dst_pad;
    std::vector<uint8_t> pixels(size_t(src_row) * size_t(c.height), 0x5A);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width * 4; ++x)
        pixels[size_t(y) * size_t(src_row) + size_t(x)] = uint8_t(x * 7 + y * 31);
    std::vector<uint8_t> data, back;
    ASSERT_EQ(host.Compress(co, pixels, c.width, c.height, src_row, &data), noErr);
    EXPECT_EQ(data.size(), size_t(c.width) * 4 * size_t(c.height));
    ASSERT_EQ(host.Decompress(dec, data, c.width, c.height, dst_row, &back), noErr);
    for (int y = 0; y < c.height; ++y)
      EXPECT_TRUE(std::equal(pixels.begin() + ptrdiff_t(y) * src_row,
                             pixels.begin() + ptrdiff_t(y) * src_row + c.width * 4,
                             back.begin() + ptrdiff_t(y) * dst_row))
          << "line " << y;
  }
  // Each kind answers only its own selectors; bad sizes are refused by the host.
  std::vector<uint8_t> out;
  EXPECT_EQ(host.Decompress(co, std::vector<uint8_t>(64), 4, 4, 16, &out), badComponentSelector);
  EXPECT_EQ(host.Compress(dec, std::vector<uint8_t>(64), 4, 4, 16, &out), badComponentSelector);
  EXPECT_EQ(host.Compress(co, std::vector<uint8_t>(8), 4, 4, 16, &out), paramErr)
      << "fewer pixels than the map";
  host.Close(co);
  host.Close(dec);
  EXPECT_TRUE(host.Unbalanced().empty()) << host.Unbalanced().front();
}

// Null records to every image-codec selector, unknown selectors and a
// decompress record the codec never initialised: answered, never followed.
TEST(QtHost, NullRecordsAndUnknownSelectorsAreAnsweredWithoutACrash) {
  qthost::Host host;
  std::string error;
  ASSERT_TRUE(host.RegisterModule(kModule, SampleEntries(), &error)) << error;
  ComponentInstance dec = host.Open("SampleDecompressor");
  ComponentInstance co = host.Open("SampleCompressor");
  ASSERT_TRUE(dec && co);
  struct Case {
    const char* what;
    bool decompressor;
    int16_t selector;
    ComponentResult want;
  } cases[] = {
      {"preflight without parameters", true, kImageCodecPreflightSelect, paramErr},
      {"initialize without capabilities", true, kImageCodecInitializeSelect, paramErr},
      {"begin band without parameters", true, kImageCodecBeginBandSelect, paramErr},
      {"draw band without a record", true, kImageCodecDrawBandSelect, paramErr},
      {"pre-compress without parameters", false, kImageCodecPreCompressSelect, paramErr},
      {"band compress without parameters", false, kImageCodecBandCompressSelect, paramErr},
      {"codec info without a record", false, kImageCodecGetCodecInfoSelect, paramErr},
      {"an unknown selector on the decompressor", true, 1234, badComponentSelector},
      {"an unknown selector on the compressor", false, -99, badComponentSelector},
      {"register is not dispatched", true, kComponentRegisterSelect, badComponentSelector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host.Select(c.decompressor ? dec : co, c.selector, {0, 0, 0}), c.want);
  }
  // A decompress record whose codec part is missing.
  ImageSubCodecDecompressRecord drp{};
  EXPECT_EQ(host.Select(dec, kImageCodecDrawBandSelect, {reinterpret_cast<intptr_t>(&drp)}), paramErr);
  // Sizes the host refuses before any call.
  std::vector<uint8_t> out;
  EXPECT_EQ(host.Decompress(dec, {}, 4, 4, 8, &out), paramErr) << "rows shorter than the pixels";
  EXPECT_EQ(host.Decompress(dec, {}, 0, 4, 16, &out), paramErr);
  EXPECT_EQ(host.Compress(co, std::vector<uint8_t>(1 << 20), 5000, 2, 0x4000 * 2, &out), paramErr)
      << "row bytes beyond the pixel map's count";
  host.Close(dec);
  host.Close(co);
  EXPECT_TRUE(host.Unbalanced().empty()) << host.Unbalanced().front();
}

// The sample finds the runtime as the card's codec does when it is neither
// loaded nor beside the program: through "QuickTime.qts folder" under the
// key in HKEY_LOCAL_MACHINE, then HKEY_CURRENT_USER, under the codec's file
// name; a "QuickTime.qts" in the current folder is never loaded.
TEST(QtHost, AComponentFindsTheRuntimeThroughTheRegistryNeverTheCurrentFolder) {
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string bin(self);
  bin.resize(bin.rfind('/'));
  std::string junk = ::testing::TempDir() + "qthost_cwd_" + std::to_string(getpid());
  std::system(("mkdir -p '" + junk + "'").c_str());
  std::ofstream(junk + "/QuickTime.qts") << "not a module";
  auto set = [](HKEY root, const std::string& folder) {
    HKEY key = nullptr;
    RegCreateKeyExA(root, kQuickTimeInstallKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (folder.empty())
      RegDeleteValueA(key, "QuickTime.qts folder");
    else
      RegSetValueExA(key, "QuickTime.qts folder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     DWORD(folder.size() + 1));
    RegCloseKey(key);
  };
  auto probe = [&]() {
    std::string out = junk + "/probe.txt";
    int rc = std::system(
        ("cd '" + junk + "' && '" + QTHOST_BINDING_PROBE + "' '" + QTHOST_SAMPLE + "' >'" + out + "' 2>&1")
            .c_str());
    std::stringstream text;
    text << std::ifstream(out).rdbuf();
    return rc == 0 ? text.str() : "probe failed: " + text.str();
  };
  struct Case {
    const char* what;
    std::string machine, user;
    std::string want;  // the start of the probe's line
  } cases[] = {
      {"the machine's value", bin, "", "0 " + bin + "\\QuickTime.qts"},
      {"the user's value when the machine has none", "", bin, "0 " + bin + "\\QuickTime.qts"},
      {"the machine's value before the user's", bin, junk, "0 " + bin + "\\QuickTime.qts"},
      {"no value: not found, the current folder's file untouched", "", "", "-2003 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(HKEY_LOCAL_MACHINE, c.machine);
    set(HKEY_CURRENT_USER, c.user);
    std::string got = probe();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  set(HKEY_LOCAL_MACHINE, "");
  set(HKEY_CURRENT_USER, "");
  std::system(("rm -rf '" + junk + "'").c_str());
}

}  // namespace
