/*
 * Checks how the factory picks an adapter by table row, type, name or file extension, how it
 * rewrites sequence paths, and how the adapter it makes for "RDV" behaves through a write and a
 * read. Most tests walk a table of cases and print the case when one fails. The loaded plug-in
 * libraries are state shared by the process, so results depend on what earlier tests left: the row
 * count of 11 holds only with no folder libraries loaded, and the selection test first unloads the
 * external ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../../src/null/RDVFileAdapter.h"
#include "../../src/raw/RawFileAdapter.h"
#include "TFFileAdapters.h"
#include "format_table.h"
#include "library_state.h"
#include "testing/scratch.h"

namespace {

// Adapters go back through the library's own delete call rather than a plain delete. unique_ptr
// skips the deleter for null, so cases that yield nothing need no special handling.
struct AdapterDeleter {
  void operator()(CTarnFormatAdapter* a) const { DeleteFormatAdapter(a); }
};
using AdapterPtr = std::unique_ptr<CTarnFormatAdapter, AdapterDeleter>;

// Cuts each UTF-16 unit down to one char, which is right only for the ASCII names and paths used
// here.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

TEST(FormatTable, RowsInOrder) {
  const char* names[] = {"TF Raw File", "QuickTime", "Wave", "RDV",    "Cineon", "DPX",
                         "AVI",         "TGA",       "MC",   "MCH264", "ARV"};
  // Types do not follow row order: rows 0 and 3 share type 1, and Cineon (5) stands before DPX
  // (4). Code must not use a type as a row index.
  const int types[] = {1, 2, 3, 1, 5, 4, 6, 7, 8, 9, 10};
  for (int i = 0; i < tffa::kFormatRows; ++i) {
    const tffa::AdapterFormat& row = tffa::AdapterFormatTable[i];
    EXPECT_STREQ(row.name, names[i]);
    EXPECT_EQ(narrow(row.wideName), names[i]);
    EXPECT_EQ(row.type, types[i]);
    // A row answers GetSupportedFileType exactly when it has a factory.
    EXPECT_EQ(GetSupportedFileType(i, false, false), row.factory ? row.name : nullptr) << i;
    // EXPECT_EQ compares the pointers, not the text, so the call must return the table's own
    // string. The flags are true here and false above, and neither setting changes the answer.
    EXPECT_EQ(GetSupportedFileTypeW(i, true, true), row.factory ? row.wideName : nullptr) << i;
  }
  // The external types have no factory in the table.
  EXPECT_EQ(GetSupportedFileType(8, false, false), nullptr);
  EXPECT_EQ(GetSupportedFileType(9, false, false), nullptr);
  EXPECT_STREQ(GetSupportedFileType(0, false, false), "TF Raw File");
  EXPECT_STREQ(GetSupportedFileType(3, false, false), "RDV");
  EXPECT_EQ(GetSupportedFileType(11, false, false), nullptr);
  EXPECT_EQ(GetSupportedFileType(-1, false, false), nullptr);
  EXPECT_EQ(GetSupportedFileTypeW(11, false, false), nullptr);  // no plug-ins loaded
  // The count includes rows 8 and 9, which have no factory, so a loop up to it must expect null
  // names.
  EXPECT_EQ(GetNoSupportedFileType(), 11);
}

// Which adapter each way of asking yields: type 1 resolves to the later "RDV"
// row, so no export makes the "TF Raw File" adapter; names are case-sensitive;
// the external types need InitExternalAdapters.
TEST(Factory, SelectionByTypeAndName) {
  // Earlier tests may have loaded the external libraries; start without them.
  tffa::builtInAdapters().UnloadAll();
  enum Expect { kNull, kRdv };
  const struct {
    const char* how;
    std::function<CTarnFormatAdapter*()> make;
    Expect expect;
  } cases[] = {
      {"type 1", [] { return CreateFormatAdapter(1); }, kRdv},
      {"type 0", [] { return CreateFormatAdapter(0); }, kNull},
      {"type 8", [] { return CreateFormatAdapter(8); }, kNull},
      {"type 9", [] { return CreateFormatAdapter(9); }, kNull},
      {"type 11", [] { return CreateFormatAdapter(11); }, kNull},
      {"type -1", [] { return CreateFormatAdapter(-1); }, kNull},
      {"\"RDV\"", [] { return CreateFormatAdapter("RDV"); }, kRdv},
      {"\"TF Raw File\"", [] { return CreateFormatAdapter("TF Raw File"); }, kRdv},
      {"\"rdv\"", [] { return CreateFormatAdapter("rdv"); }, kNull},
      {"\"MC\"", [] { return CreateFormatAdapter("MC"); }, kNull},
      {"\"Unknown\"", [] { return CreateFormatAdapter("Unknown"); }, kNull},
      {"null name", [] { return CreateFormatAdapter(static_cast<const char*>(nullptr)); }, kNull},
      {"u\"RDV\"", [] { return CreateFormatAdapterW(u"RDV"); }, kRdv},
      {"u\"TF Raw File\"", [] { return CreateFormatAdapterW(u"TF Raw File"); }, kRdv},
      {"u\"Rdv\"", [] { return CreateFormatAdapterW(u"Rdv"); }, kNull},
      {"null wide name", [] { return CreateFormatAdapterW(nullptr); }, kNull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    AdapterPtr a(c.make());
    if (c.expect == kNull) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      // The type number cannot tell the two adapters apart, because the raw row also has type 1;
      // only the class shows which factory ran.
      EXPECT_NE(dynamic_cast<CRDVFileAdapter*>(a.get()), nullptr);
      EXPECT_EQ(a->adapterType(), 1);
      EXPECT_EQ(a->fileName(), nullptr);
      EXPECT_EQ(a->videoMode(), 32);
      EXPECT_EQ(a->memoryFormat(), 10);
    }
  }
  // The raw adapter exists in the table and is made by its row's factory.
  AdapterPtr raw(tffa::AdapterFormatTable[0].factory());
  // Calling the row's factory directly bypasses the lookup by type, which would give the later
  // row's adapter.
  EXPECT_NE(dynamic_cast<CRawFileAdapter*>(raw.get()), nullptr);

  // Presets all come from external libraries.
  EXPECT_EQ(CreateFormatAdapterPreset("MCPreset"), nullptr);
  EXPECT_EQ(CreateFormatAdapterPreset("Empty factory"), nullptr);
  EXPECT_EQ(CreateFormatAdapterPreset(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(CreateFormatAdapterPreset(8), nullptr);
  DeleteFormatAdapter(nullptr);
  DeleteFormatAdapterPreset(nullptr);
}

// Only the text after the last dot of the file name counts, in either case: x.mov.bak gives 0, and
// so does C:\a.mov\b, where the dot belongs to a folder. The two forms differ for .arv, which just
// the wide one knows.
TEST(Factory, TypeFromExtension) {
  const struct {
    const char* path;
    int narrowType, wideType;
  } cases[] = {
      {"C:\\a\\clip.mov", 2, 2},
      {"clip.MOV", 2, 2},
      {"x.avi", 6, 6},
      {"x.Cin", 5, 5},
      {"x.dpx", 4, 4},
      {"x.tga", 7, 7},
      {"x.wav", 3, 3},
      {"x.arv", 0, 10},
      {"x.mpg", 0, 0},
      {"x.mov.bak", 0, 0},
      {"no_dot", 0, 0},
      {"C:\\a.mov\\b", 0, 0},
      {"x.", 0, 0},
      {"x.movie", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tffa::typeFromPath(c.path), c.narrowType);
    const std::string s(c.path);
    // The temporary wide string lives until the end of the full expression, so its c_str() stays
    // valid during the call.
    EXPECT_EQ(tffa::typeFromPathW(std::u16string(s.begin(), s.end()).c_str()), c.wideType);
  }
  EXPECT_EQ(tffa::typeFromPath(nullptr), 0);
  // Paths of unknown kinds make nothing.
  EXPECT_EQ(CreateFileAdapter("C:\\a\\clip.mpg", true, false), nullptr);
  EXPECT_EQ(CreateFileAdapter("C:\\a\\clip", false, false), nullptr);
  EXPECT_EQ(CreateReadFileAdapterW(u"C:\\a\\clip.txt", false), nullptr);
  TFFA_FileInfo info;
  // With a stream present the description is usable, so the null result comes from the unknown
  // extension.
  info.hasVideo = 1;
  EXPECT_EQ(CreateWriteFileAdapterW(u"C:\\a\\clip.txt", info), nullptr);
  // A frame request is not a file description.
  TFFA_VideoFrameInfo frame;
  // The .mov extension is known, so here it is the kind of record that makes the factory refuse.
  EXPECT_EQ(CreateWriteFileAdapterW(u"C:\\a\\clip.mov", frame), nullptr);
}

TEST(Factory, SequenceNames) {
  const struct {
    const char* in;
    const char* mask;
  } masks[] = {
      {"D:\\p\\clip01.0000123.dpx", "D:\\p\\clip01.???????.dpx"},
      {"shot0042.dpx", "shot????.dpx"},
      {"clip01.dpx", "clip??.dpx"},
      {"take_12_a.dpx", "take_??_a.dpx"},        // the nearest digits before the dot
      {"D:\\p9\\clip.dpx", "D:\\p9\\clip.dpx"},  // a separator comes first
      {"D:/p9/clip.dpx", "D:/p9/clip.dpx"},
      {"shot????.dpx", "shot????.dpx"},
      {"a1?b2.dpx", "a1?b2.dpx"},
      {"nodot123", "nodot123"},
      {"123.dpx", "???.dpx"},
  };
  for (const auto& m : masks) EXPECT_EQ(tffa::makeSequenceMask(m.in), m.mask) << m.in;

  // The wide form is stricter: reading masks the seven digits of take_0000123 but leaves take_123
  // alone, and writing keeps the digits. The extension comes out in lower case either way, and a
  // dot in a folder name is not taken for one.
  const struct {
    const char16_t* in;
    int type;
    bool writing;
    const char16_t* out;
  } paths[] = {
      {u"D:\\p\\take_0000123.DPX", 4, false, u"D:\\p\\take_???????.dpx"},
      {u"D:\\p\\take_123.dpx", 4, false, u"D:\\p\\take_123.dpx"},
      {u"D:\\p\\take_0000123.dpx", 4, true, u"D:\\p\\take_0000123.dpx"},
      {u"D:\\p\\a1234567b.CIN", 5, false, u"D:\\p\\a???????b.cin"},
      {u"D:\\p\\x00000001.TGA", 7, true, u"D:\\p\\x00000001.tga"},
      {u"take_0000123.dpx", 4, false, u"take_???????.dpx"},
      {u"D:\\p.q\\take", 4, false, u"D:\\p.q\\take"},
      {u"D:\\p\\take", 4, false, u"D:\\p\\take"},
  };
  for (const auto& p : paths)
    EXPECT_EQ(tffa::makeSequencePathW(p.in, p.type, p.writing), p.out) << narrow(p.in);
}

// The null adapter answers a whole write and read sequence with success and
// touches no file.
TEST(NullAdapter, WriteSequenceCreatesNoFile) {
  AdapterPtr a(CreateFormatAdapter("RDV"));
  ASSERT_NE(a, nullptr);
  const std::string dir = testing_support::ScratchRoot();
  const std::string path = dir + "/null.raw";
  EXPECT_EQ(a->SetFileName(path.c_str()), 1);
  TFFA_FileInfo info;
  info.hasVideo = 1;
  info.video_mode = 8;
  info.memory_format = 3;
  info.hasAudio = 1;
  EXPECT_EQ(a->SetFileInfo(info), 1);
  // Up to SetFileInfo a new adapter reports mode 32, as the selection test shows, so 8 proves the
  // description was stored.
  EXPECT_EQ(a->videoMode(), 8);
  EXPECT_EQ(a->OpenWrite(0), 1);
  // These 64 bytes are far less than a real frame, which works only as long as this adapter does
  // not touch the buffer it is given.
  char frame[64] = {};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->WriteVideoBuffer(frame, 0), 1);
    TFFA_VideoFrameInfo request(frame, 0);
    EXPECT_EQ(a->WriteVideoFrame(request), 1);
    EXPECT_EQ(a->WriteAudioSamples(0, frame, 0, 4), 1);
  }
  EXPECT_EQ(a->CloseWrite(0), 1);
  EXPECT_EQ(a->OpenRead(0), 1);
  EXPECT_EQ(a->ReadVideoBuffer(frame, 0), 1);
  EXPECT_EQ(a->ReadAudioSamples(0, frame, 0, 4), 1);
  // The one call in the sequence that answers 0: with no file behind it, the adapter has no
  // description to give. Reading code must not take a successful OpenRead as a promise of one.
  EXPECT_EQ(a->GetFileInfo(info), 0);
  EXPECT_EQ(a->CloseRead(), 1);
  // The path must not exist at all, so a null.raw left in the scratch folder by something else
  // would also fail this check.
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
