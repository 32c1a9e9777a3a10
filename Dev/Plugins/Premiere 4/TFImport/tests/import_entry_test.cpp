// The importer's entry as the host drives it: the answers that need no open
// file (start-up, the declared types and pixel formats, the analysis text,
// saving and deleting files) and bad host input.
#include <gtest/gtest.h>

#include "import_support.h"

namespace {

using import_test::ImporterHost;

// The record is filled with 0x5A first, so a field that reads 0 was set by the plugin and one that
// still reads 0x5A5A5A5A was left alone.
TEST(TFImportEntry, StartupFillsTheImporterRecord) {
  ImporterHost h;
  ASSERT_TRUE(h.plugin);
  PrImporterInfo info;
  memset(&info, 0x5A, sizeof info);
  ASSERT_EQ(h.Call(imInit, intptr_t(&info), 0), imNoErr);
  for (int32_t word : {info.canOpen, info.canSave, info.canDelete, info.canResize, info.canDoContinuousTime,
                       info.noFile, info.addToMenu, info.hasSetup, info.dontCache})
    EXPECT_EQ(word, 0);
  EXPECT_EQ(info.setupOnDblClk, 2);
  EXPECT_EQ(info.avoidAudioConform, 1);
  EXPECT_EQ(info.canTrim, 1);
  // Nothing else is written.
  EXPECT_EQ(info.reserved0[0], 0x5A5A5A5A);
  EXPECT_EQ(info.reserved16[1], 0x5A5A5A5A);
  EXPECT_EQ(info.reserved56[2], 0x5A5A5A5A);
}

TEST(TFImportEntry, DeclaresEightFileTypesAndTwoPixelFormats) {
  ImporterHost h;
  ASSERT_TRUE(h.plugin);
  ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
  struct Row {
    const char* code;
    const char* name;
    const char* shortName;
    const char* extension;
  };
  // Written out here and not taken from kImportFileTypes, so a reordered or edited table fails at
  // the index concerned.
  const Row rows[] = {
      {"MooV", "Tarnfell Quicktime V210", "TFX V210 File", "mov"},
      {"QT2V", "Tarnfell Quicktime 2VUY", "TFX 2VUY File", "mov"},
      {"CINE", "Tarnfell Cineon RGB 10 bit", "TFX Cineon", "cin"},
      {"CINR", "Tarnfell Cineon RGB 10 bit Rev", "TFX Cineon Rev", "cin"},
      {"DPX_", "Tarnfell DPX RGB 10 bit", "TFX DPX", "dpx"},
      {"DPXR", "Tarnfell DPX RGB 10 bit Rev", "TFX DPX Rev", "dpx"},
      {"AVIY", "Tarnfell AVI YUV 8 bit", "TFX AVI File", "avi"},
      {"TARV", "Tarnfell Sequential Files", "TFX ARV Files", "arv"},
  };
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    PrImportFormatRecord r;
    ASSERT_EQ(h.driver->GetIndFormat(i, &r), imNoErr);
    EXPECT_EQ(prhost::FourCCText(r.fileType), std::string("'") + rows[i].code + "'");
    // For 'MooV' the top byte must be 0x4D, the code of 'M'.
    EXPECT_EQ(r.fileType >> 24, uint32_t(uint8_t(rows[i].code[0])));  // first character most significant
    EXPECT_EQ(r.flags, 0xE008u);
    EXPECT_EQ(r.canWriteTimecode, 1);
    EXPECT_STREQ(r.formatName, rows[i].name);
    EXPECT_STREQ(r.shortName, rows[i].shortName);
    EXPECT_STREQ(r.extensions, rows[i].extension);
  }
  // One past the end: 301, with the flags and the word 1 written all the same.
  PrImportFormatRecord past;
  ASSERT_EQ(h.driver->GetIndFormat(8, &past), imBadFormatIndex);
  EXPECT_EQ(past.flags, 0xE008u);
  EXPECT_EQ(past.canWriteTimecode, 1);
  EXPECT_EQ(past.fileType, 0u);

  uint32_t format = 0;
  EXPECT_EQ(h.driver->GetIndPixelFormat(0, &format), imNoErr);
  // Pixel formats run the other way from file types: the first character sits in the lowest byte,
  // so 'b' 0x62, 'g' 0x67, 'r' 0x72 and 'a' 0x61 read as 0x61726762.
  EXPECT_EQ(format, 0x61726762u);  // 'bgra' spelled in memory
  EXPECT_EQ(h.driver->GetIndPixelFormat(1, &format), imNoErr);
  EXPECT_EQ(format, 0x30313276u);  // 'v210'
  // Cleared because it still holds the v210 code; only then does the 0 below show that a refused
  // index writes nothing.
  format = 0;
  EXPECT_EQ(h.driver->GetIndPixelFormat(2, &format), imBadFormatIndex);
  EXPECT_EQ(format, 0u);
}

TEST(TFImportEntry, SelectorsWithoutAFile) {
  ImporterHost h;
  ASSERT_TRUE(h.plugin);
  ASSERT_EQ(h.driver->Init(nullptr), imNoErr);
  std::string text;
  EXPECT_EQ(h.driver->Analysis(&text), imNoErr);
  EXPECT_EQ(text, "Tarnfell analysis");
  // Pairs of selector and expected answer, sent with both parameters 0. The bare numbers 48, 55,
  // 60, -1 and 5 must get the same 3 as the metadata and preference requests, while quiet and
  // close answer 0 even with no file open.
  struct Case {
    int32_t selector;
    PrResult answer;
  } cases[] = {{imShutdown, 0},      {imDataRateAnalysis, 0}, {imGetSupports8, 101},  {imCalcSize8, 0},
               {imCheckTrim8, 0},    {imGetMetaData, 3},      {imSetMetaData, 3},     {imGetPrefs8, 3},
               {imCreateAsyncImporter, 3}, {48, 3},           {55, 3},                {60, 3},
               {-1, 3},              {5, 3},                  {imQuietFile, 0},       {imCloseFile, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(h.Call(c.selector, 0, 0), c.answer);
  }
  // A frame-size request without an object.
  PrImportFrameSizeRecord size{};
  // The record itself exists and only its object pointer is null, unlike the zero parameters sent
  // above.
  PrImportPrivateRecord none{nullptr};
  EXPECT_EQ(h.Call(imGetPreferredFrameSize, intptr_t(&size), intptr_t(&none)), imUnsupported);
  EXPECT_TRUE(h.host->Problems().empty());
}

// Saving moves or copies; a copy never overwrites, and a failed save leaves
// both files as they were. Deleting answers 0, or 14 when nothing was deleted.
TEST(TFImportEntry, SaveAndDeleteFiles) {
  ImporterHost h;
  ASSERT_TRUE(h.plugin);
  const std::string folder = import_test::Folder("save");
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  // A missing file reads as an empty string, so comparing with a text also proves that the file is
  // there.
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string a = folder + "/a.mov", b = folder + "/b.mov", c = folder + "/c.mov";
  write(a, "source");
  EXPECT_EQ(h.driver->Save(a, b, false), imNoErr);  // copy
  EXPECT_EQ(read(a), "source");
  EXPECT_EQ(read(b), "source");

  // b gets a text other than a's, or the check below could not tell a refused copy from one that
  // overwrote it.
  write(b, "existing");
  EXPECT_EQ(h.driver->Save(a, b, false), imSaveErr);  // onto an existing file
  EXPECT_EQ(read(a), "source");
  EXPECT_EQ(read(b), "existing");

  EXPECT_EQ(h.driver->Save(a, c, true), imNoErr);  // move
  // A move has to take the source away, where the copy above left it readable.
  EXPECT_FALSE(std::ifstream(a).good());
  EXPECT_EQ(read(c), "source");
  EXPECT_EQ(h.driver->Save(folder + "/missing.mov", folder + "/d.mov", true), imSaveErr);

  EXPECT_EQ(h.driver->Delete(c), imNoErr);
  EXPECT_FALSE(std::ifstream(c).good());
  EXPECT_EQ(h.driver->Delete(c), imSaveErr);  // already gone
}

// Bad host input: null records, no standard parameters,
// and calls before start-up. Every one gets an answer and nothing breaks.
TEST(TFImportEntry, BadHostInputIsAnswered) {
  const std::string folder = import_test::Folder("badinput");
  // The clip is real and has two frames, so the refusals come from the host's bad input and not
  // from a missing file.
  import_test::ClipSpec spec;
  spec.path = folder + "/clip.mov";
  spec.frames = 2;
  ASSERT_TRUE(import_test::WriteClip(spec));
  struct Case {
    const char* name;
    bool nullRecords;
    bool nullStd;
  } cases[] = {{"null records", true, false}, {"no standard parameters", false, true}};
  // Both kinds of bad input run the same calls on a fresh host, some before Init and some after
  // it. The driver's answers are not compared, as all that counts there is that the calls return.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prhost::Options options;
    options.nullRecords = c.nullRecords;
    options.nullStandardParms = c.nullStd;
    ImporterHost h(options);
    ASSERT_TRUE(h.plugin);
    // Before start-up.
    h.driver->GetIndFormat(0, nullptr);
    h.driver->Open(spec.path);
    h.driver->GetInfo(nullptr);
    h.driver->SourceVideo(0, {{0, 0, PrPixelFormat("bgra")}});
    h.driver->ImportAudio(0, 100, 2, nullptr);
    h.driver->Init(nullptr);
    h.driver->Analysis(nullptr);
    h.driver->GetIndPixelFormat(0, nullptr);
    h.driver->Save(spec.path, folder + "/never.mov", false);
    // Start 0, duration 1 and one unit per frame ask for the first frame of the clip, a range that
    // would be valid in itself.
    h.driver->Trim(spec.path, folder + "/never2.mov", 0, 1, 1);
    h.driver->Close();
    // Sent raw after Close, with both parameters 0. Each selector has its own error: imBadFile for
    // open and info, imTrimErr for trim, imSaveErr for save and delete alike.
    EXPECT_EQ(h.Call(imGetSourceVideo, 0, 0), imOtherErr);
    EXPECT_EQ(h.Call(imImportAudio7, 0, 0), imOtherErr);
    EXPECT_EQ(h.Call(imOpenFile8, 0, 0), imBadFile);
    EXPECT_EQ(h.Call(imGetInfo8, 0, 0), imBadFile);
    EXPECT_EQ(h.Call(imTrimFile8, 0, 0), imTrimErr);
    EXPECT_EQ(h.Call(imSaveFile8, 0, 0), imSaveErr);
    EXPECT_EQ(h.Call(imDeleteFile8, 0, 0), imSaveErr);
    EXPECT_EQ(h.Call(imGetIndFormat, 0, 0), imBadFormatIndex);
  }
}

}  // namespace
