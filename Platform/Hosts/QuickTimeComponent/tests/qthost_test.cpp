// The component manager and its host: the base image decompressor opened by
// type and subtype; a sample codec registered by entry with its 'cdci'
// resource, whose decompressor delegates to the base it targets; codec
// information read by id and a missing resource's error; bad instances and
// selectors answered, never followed; handles and instances balance; the
// sample binds the one runtime module of the process under the codec's name.
#include <gtest/gtest.h>
#include <unistd.h>
#include <windows.h>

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
  EXPECT_NE(run(std::string(kModule) + " NoSuchEntry"), 0);
  EXPECT_EQ(run(std::string(kModule) + " SampleDecompressor --cdci 0"), 2 << 8);
  std::remove(out.c_str());
}

}  // namespace
