// Resources compiled from the test module's script and read back, and images
// decoded from them and from streams.
#include <atlimage.h>
#include <gdiplus.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/test_resource.h"
#include "tarn/ui_test.h"

namespace {

// Copies a resource of the running program (null module) into a vector so that tests can compare
// it by value. The length has to come from SizeofResource, since the locked pointer carries none.
// A name or type that isn't found gives an empty vector, which a caller must rule out before
// parsing.
std::vector<uint8_t> Resource(LPCSTR name, LPCSTR type) {
  HRSRC r = FindResourceA(nullptr, name, type);
  if (!r) return {};
  HGLOBAL g = LoadResource(nullptr, r);
  auto* p = static_cast<const uint8_t*>(LockResource(g));
  return std::vector<uint8_t>(p, p + SizeofResource(nullptr, r));
}

// Reads one string of a dialog template and leaves p just past its terminator. A unit of 0xFFFF
// announces an ordinal instead of text, returned as "#" and its last decimal digit, so 0xFFFF
// followed by 12 gives "#2". No end is passed in, so p must point at a complete string.
std::u16string ReadSz(const uint8_t*& p) {
  std::u16string s;
  for (;;) {
    char16_t c;
    std::memcpy(&c, p, 2);
    p += 2;
    if (c == 0xFFFF) {
      uint16_t ord;
      std::memcpy(&ord, p, 2);
      p += 2;
      return u"#" + std::u16string(1, char16_t(u'0' + ord % 10));  // only used for atoms below
    }
    if (!c) return s;
    s.push_back(c);
  }
}

// Reads a T in the machine's own byte order and moves p past it. Copying with memcpy keeps the
// read valid whatever the alignment of p.
template <class T>
T Take(const uint8_t*& p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

// A file that can't be opened gives an empty vector, not an error, so callers compare the size or
// contents afterwards.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A stream over a copy of `data` in global memory, freed with the stream.
IStream* StreamOf(const std::vector<uint8_t>& data) {
  // CreateStreamOnHGlobal needs moveable memory, which has an address only while locked; hence the
  // copy between lock and unlock. Passing TRUE hands the block to the stream, so callers just
  // release the stream.
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, data.size());
  std::memcpy(GlobalLock(g), data.data(), data.size());
  GlobalUnlock(g);
  IStream* s = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(g, TRUE, &s), S_OK);
  return s;
}

}  // namespace

// Walks the template with a single cursor in stored order. The width given to Take must match the
// field, because one wrong width shifts every later read.
TEST(Resources, TapeChangeTemplateReadsBackAsWritten) {
  std::vector<uint8_t> t = Resource(MAKEINTRESOURCEA(IDD_INSERTTAPE), RT_DIALOG);
  ASSERT_FALSE(t.empty());
  const uint8_t* p = t.data();
  EXPECT_EQ(Take<uint16_t>(p), 1);       // dlgVer
  EXPECT_EQ(Take<uint16_t>(p), 0xFFFF);  // signature: an extended template
  Take<uint32_t>(p);                     // help id
  EXPECT_EQ(Take<uint32_t>(p), 0u);      // extended style
  uint32_t style = Take<uint32_t>(p);
  EXPECT_EQ(style, DWORD(DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU));
  EXPECT_EQ(Take<uint16_t>(p), 3);  // controls
  // Position and size, in dialog units, are signed 16-bit values.
  EXPECT_EQ(Take<int16_t>(p), 0);
  EXPECT_EQ(Take<int16_t>(p), 0);
  EXPECT_EQ(Take<int16_t>(p), 262);
  EXPECT_EQ(Take<int16_t>(p), 50);
  EXPECT_EQ(ReadSz(p), u"");  // no menu
  EXPECT_EQ(ReadSz(p), u"");  // default class
  EXPECT_EQ(ReadSz(p), u"Tape change");
  // The font fields follow the title because the style contains DS_SETFONT. Without that flag the
  // controls would come next.
  EXPECT_EQ(Take<uint16_t>(p), 8);    // point size
  EXPECT_EQ(Take<uint16_t>(p), 400);  // weight
  EXPECT_EQ(Take<uint8_t>(p), 0);     // italic
  EXPECT_EQ(Take<uint8_t>(p), 1);     // charset
  EXPECT_EQ(ReadSz(p), u"MS Shell Dlg");
  struct Control {
    uint16_t atom;
    const char16_t* text;
    uint32_t id;
    int16_t x, y, cx, cy;
    uint32_t style;
  } expected[] = {
      {0x81, u"", IDC_TAPE_MESSAGE, 7, 7, 248, 15,
       WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | 0x1 /*ES_CENTER*/ | 0x80 /*ES_AUTOHSCROLL*/ |
           0x800 /*ES_READONLY*/},
      {0x80, u"OK", IDOK, 75, 29, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP | 0x1 /*BS_DEFPUSHBUTTON*/},
      {0x80, u"Skip this tape", IDCANCEL, 131, 29, 50, 14, WS_CHILD | WS_VISIBLE | WS_TABSTOP},
  };
  // Controls start on 4-byte boundaries counted from the start of the template. The header read
  // above ends at offset 86, so two padding bytes are skipped and the first control starts at 88.
  for (const Control& c : expected) {
    while ((p - t.data()) % 4) ++p;
    Take<uint32_t>(p);  // help id
    EXPECT_EQ(Take<uint32_t>(p), 0u);
    EXPECT_EQ(Take<uint32_t>(p), c.style) << c.id;
    EXPECT_EQ(Take<int16_t>(p), c.x);
    EXPECT_EQ(Take<int16_t>(p), c.y);
    EXPECT_EQ(Take<int16_t>(p), c.cx);
    EXPECT_EQ(Take<int16_t>(p), c.cy);
    EXPECT_EQ(Take<uint32_t>(p), c.id);
    // The class is stored as 0xFFFF and an atom, 0x80 for a button and 0x81 for an edit box. It is
    // read with Take because ReadSz keeps just the last decimal digit: 0x80 is 128 and would come
    // back as "#8".
    EXPECT_EQ(Take<uint16_t>(p), 0xFFFF);
    EXPECT_EQ(Take<uint16_t>(p), c.atom);
    EXPECT_EQ(ReadSz(p), c.text);
    EXPECT_EQ(Take<uint16_t>(p), 0);  // no creation data
  }
  // Nothing may follow the last control. The three take 32, 36 and 60 bytes from offset 88, which
  // ends the template at 216.
  EXPECT_EQ(size_t(p - t.data()), t.size());
}

TEST(Resources, StringsLoadByIdWithTruncationAndMisses) {
  char buf[64];
  EXPECT_EQ(LoadStringA(nullptr, IDS_INSERT_TAPE, buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "Please insert tape: ");
  // The count is of characters after the script's escapes are resolved: the tab and both quotes
  // count as one each, and the terminator is left out.
  EXPECT_EQ(LoadStringA(nullptr, IDS_SECOND, buf, sizeof buf), 29);
  EXPECT_STREQ(buf, "Second \"quoted\" line\twith tab");
  EXPECT_EQ(LoadStringA(nullptr, IDS_OTHER_BLOCK, buf, sizeof buf), 16);
  // A buffer of 7 has room for six characters and the terminator, so the text is cut to "Please"
  // and 6 is returned.
  EXPECT_EQ(LoadStringA(nullptr, IDS_INSERT_TAPE, buf, 7), 6);
  EXPECT_STREQ(buf, "Please");
  // String resources are stored in blocks of 16 ids; 63 is the last slot of the block for 48 to
  // 63.
  EXPECT_EQ(LoadStringA(nullptr, 63, buf, sizeof buf), 0);  // same block, no string
  EXPECT_EQ(LoadStringA(nullptr, 5000, buf, sizeof buf), 0);
  // A miss also empties the buffer, which still held "Please" before these two calls.
  EXPECT_STREQ(buf, "");
  WCHAR w[32];
  EXPECT_EQ(LoadStringW(nullptr, IDS_INSERT_TAPE, w, 32), 20);
  EXPECT_EQ(std::u16string(w), u"Please insert tape: ");
  const WCHAR* direct = nullptr;
  // With a size of 0, LoadStringW stores a pointer to the resource's own text in place of copying
  // it. That text need not end in a null, so the check below takes exactly six characters.
  EXPECT_EQ(LoadStringW(nullptr, IDS_INSERT_TAPE, reinterpret_cast<LPWSTR>(&direct), 0), 20);
  EXPECT_EQ(std::u16string(direct, 6), u"Please");
}

TEST(Resources, RawDataMenusBitmapsAndMisses) {
  std::vector<uint8_t> raw = Resource("IDR_RAW", RT_RCDATA);
  EXPECT_EQ(raw, (std::vector<uint8_t>{'a', 'b', 0x01, 0x02}));
  EXPECT_EQ(Resource("idr_raw", RT_RCDATA), raw) << "names are case-blind";
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(999), RT_RCDATA), nullptr);
  EXPECT_EQ(FindResourceA(nullptr, MAKEINTRESOURCEA(IDR_SKIN), RT_RCDATA), nullptr) << "wrong type";
  std::vector<uint8_t> pipl = Resource(MAKEINTRESOURCEA(1000), "PiPL");
  EXPECT_EQ(pipl, (std::vector<uint8_t>{1,   0,   0, 0, 0, 0, 1,   0, 0,   0, 'd', 'n',
                                        'i', 'k', 1, 2, 3, 4, 'A', 0, 'b', 0, 0,   0}))
      << "a user type's raw data: L-suffixed numbers take 32 bits, L\"\" text is UTF-16";
  std::vector<uint8_t> script = Resource(MAKEINTRESOURCEA(110), "REGISTRY");
  EXPECT_EQ(std::string(script.begin(), script.end()).substr(0, 5), "HKCR\n") << "a user type naming a file";
  std::vector<uint8_t> tlb = Resource(MAKEINTRESOURCEA(1), "TYPELIB");
  EXPECT_EQ(tlb, (std::vector<uint8_t>{'M', 'S', 'F', 'T', 2, 0, 1, 0}));

  HMENU menu = LoadMenuA(nullptr, MAKEINTRESOURCEA(IDR_CONTEXT));
  ASSERT_TRUE(menu);
  // The items sit in the first popup of the loaded menu. Destroying the outer menu destroys this
  // one with it.
  HMENU clip = GetSubMenu(menu, 0);
  ASSERT_TRUE(clip);
  EXPECT_EQ(GetMenuItemCount(clip), 4);
  EXPECT_EQ(GetMenuItemID(clip, 0), UINT(ID_EDIT_COPY));
  EXPECT_EQ(GetMenuState(clip, ID_EDIT_CUT, MF_BYCOMMAND) & MF_GRAYED, UINT(MF_GRAYED));
  // A separator is looked up by position because it has no command id to search for.
  EXPECT_EQ(GetMenuState(clip, 2, MF_BYPOSITION) & MF_SEPARATOR, UINT(MF_SEPARATOR));
  char text[32];
  GetMenuStringA(clip, 3, text, sizeof text, MF_BYPOSITION);
  EXPECT_STREQ(text, "&Delete");
  DestroyMenu(menu);

  HBITMAP bm = LoadBitmapA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDB_TINY));
  ASSERT_TRUE(bm);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bm);
  // Stored bottom-up: the file's first row is the bitmap's last.
  EXPECT_EQ(GetPixel(dc, 0, 1), RGB(0, 0, 255));
  // Three corners together prove the row order and the channel order: with rows flipped, grey and
  // red would change places, and with channels swapped, red would read as blue.
  EXPECT_EQ(GetPixel(dc, 2, 1), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(dc, 2, 0), RGB(128, 128, 128));
  // The old bitmap goes back first, since a bitmap can't be deleted while it is selected into a
  // DC.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bm);
  EXPECT_TRUE(LoadCursorA(nullptr, IDC_ARROW));
  // LoadIcon returns a shared icon, so the test doesn't destroy it.
  HICON icon = LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_APP));
  EXPECT_TRUE(icon);
  EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_APP)), icon) << "one shared icon";
  EXPECT_EQ(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDI_APP + 1)), nullptr);
}

TEST(Resources, SkinJpegDecodesAsImageMagickDoes) {
  std::vector<uint8_t> jpeg = Resource(MAKEINTRESOURCEA(IDR_SKIN), "JPEG");
  ASSERT_FALSE(jpeg.empty());
  EXPECT_EQ(jpeg, ReadFile(std::string(TARN_MFC_TEST_DATA) + "/skin.jpg"));
  IStream* stream = StreamOf(jpeg);
  CImage image;
  ASSERT_EQ(image.Load(stream), S_OK);
  // The image must hold its own pixels after Load: the stream and its memory go here, and the
  // pixels are read further down.
  stream->Release();
  ASSERT_EQ(image.GetWidth(), 96);
  ASSERT_EQ(image.GetHeight(), 64);

  // The comparison needs an independent decoder. Where convert is missing, the test ends here as
  // skipped, and the blit check at the end isn't reached.
  if (std::system("convert -version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "ImageMagick (convert) is not installed";
  std::string out = "skin_reference.png";
  std::string cmd = "convert '" + std::string(TARN_MFC_TEST_DATA) + "/skin.jpg' -depth 8 PNG24:" + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  tarn::ui::Image ref;
  ASSERT_TRUE(tarn::ui::ReadPng(out, &ref));
  ASSERT_EQ(ref.width, 96);
  int worst = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 96; ++x) {
      // The two pixel formats order their channels differently. Pure red is 0x0000FF as a COLORREF
      // but 0xFF0000 in the reference, so the channels are taken apart before comparing.
      COLORREF c = image.GetPixel(x, y);
      uint32_t r = ref.At(x, y);
      worst = std::max({worst, std::abs(int(GetRValue(c)) - int((r >> 16) & 0xFF)),
                        std::abs(int(GetGValue(c)) - int((r >> 8) & 0xFF)),
                        std::abs(int(GetBValue(c)) - int(r & 0xFF))});
    }
  // JPEG decoders may round differently, so the largest difference in a channel may be up to 3,
  // not 0.
  EXPECT_LE(worst, 3);

  // Blitted into a DC as it decoded.
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateCompatibleBitmap(nullptr, 96, 64);
  HGDIOBJ old = SelectObject(dc, target);
  ASSERT_TRUE(image.BitBlt(dc, 0, 0));
  // This is compared with the image's own pixel, not the reference, so the blit has to be exact.
  EXPECT_EQ(GetPixel(dc, 20, 20), image.GetPixel(20, 20));
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
}

TEST(Resources, CorruptImagesGiveANullImage) {
  std::vector<uint8_t> jpeg = ReadFile(std::string(TARN_MFC_TEST_DATA) + "/skin.jpg");
  ASSERT_GT(jpeg.size(), 400u);
  // Half the file keeps a believable start but lacks the rest of its picture data.
  std::vector<uint8_t> truncated(jpeg.begin(), jpeg.begin() + long(jpeg.size() / 2));
  std::vector<uint8_t> garbled = jpeg;
  // Starting at 20 leaves the opening bytes intact, so the data still looks like a JPEG. XOR with
  // a nonzero value is sure to change the byte it touches.
  for (size_t i = 20; i < garbled.size(); i += 7) garbled[i] ^= 0x5A;
  std::vector<uint8_t> header_only(jpeg.begin(), jpeg.begin() + 2);
  std::vector<uint8_t> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                        0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  std::vector<uint8_t> huge_bmp = {'B', 'M',  0,    0, 0, 0,    0,    0, 0, 0, 54, 0,  0, 0, 40, 0, 0,
                                   0,   0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 1, 0,  24, 0, 0, 0,  0, 0};
  // A height of -2^31 once overflowed the bitmap reader's size check.
  std::vector<uint8_t> min_height_bmp = huge_bmp;
  const uint8_t small_width[4] = {4, 0, 0, 0}, min_int[4] = {0, 0, 0, 0x80};
  // In a BMP header the width is at offset 18 and the height at 22, low byte first. The bytes 0,
  // 0, 0, 0x80 read as -2^31, whose positive counterpart doesn't fit in a signed 32-bit integer.
  std::copy(small_width, small_width + 4, min_height_bmp.begin() + 18);
  std::copy(min_int, min_int + 4, min_height_bmp.begin() + 22);
  min_height_bmp.resize(80, 0);
  // 80 bytes that claim 16384 x 16384 RGBA pixels: libpng would pad the
  // missing rows with a warning, and a gigabyte of black came back as an image.
  std::vector<uint8_t> claims_huge_png = ReadFile(std::string(TARN_MFC_TEST_DATA) + "/claims_16384_square.png");
  ASSERT_EQ(claims_huge_png.size(), 80u);
  for (const auto* data :
       {&truncated, &garbled, &header_only, &png_signature, &huge_bmp, &min_height_bmp, &claims_huge_png}) {
    IStream* s = StreamOf(*data);
    CImage image;
    EXPECT_EQ(image.Load(s), E_FAIL);
    EXPECT_TRUE(image.IsNull());
    EXPECT_FALSE(image.BitBlt(nullptr, 0, 0));
    s->Release();
    // Load may have moved the first stream's position, so the second decoder gets a fresh one.
    s = StreamOf(*data);
    // FromStream hands back an object even when decoding fails. The failure shows in its status,
    // and the object must still be deleted.
    Gdiplus::Bitmap* b = Gdiplus::Bitmap::FromStream(s);
    EXPECT_NE(b->GetLastStatus(), Gdiplus::Ok);
    delete b;
    s->Release();
  }
}

TEST(Resources, StreamsOnGlobalMemoryReadWriteAndSeek) {
  IStream* s = nullptr;
  // With a null handle the stream allocates its own memory and grows as it is written.
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG n = 0;
  ASSERT_EQ(s->Write("abcdef", 6, &n), S_OK);
  EXPECT_EQ(n, 6u);
  LARGE_INTEGER zero{};
  ULARGE_INTEGER pos{};
  // Write leaves the position at the end, so reading without this seek would return nothing.
  ASSERT_EQ(s->Seek(zero, STREAM_SEEK_SET, &pos), S_OK);
  char buf[8] = {};
  EXPECT_EQ(s->Read(buf, 8, &n), S_FALSE);  // short read
  EXPECT_EQ(n, 6u);
  EXPECT_STREQ(buf, "abcdef");
  LARGE_INTEGER back;
  back.QuadPart = -2;
  // Two bytes before the end of six is position 4. The next seek asks for 4 - 10 = -6, before the
  // start, and must fail.
  ASSERT_EQ(s->Seek(back, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 4u);
  back.QuadPart = -10;
  EXPECT_NE(s->Seek(back, STREAM_SEEK_CUR, &pos), S_OK);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize.QuadPart, 6u);
  Gdiplus::Bitmap* none = Gdiplus::Bitmap::FromStream(s);
  EXPECT_NE(none->GetLastStatus(), Gdiplus::Ok);
  delete none;
  // A count of 0 shows that the deleted bitmap kept no reference to the stream.
  EXPECT_EQ(s->Release(), 0u);
}

// The same string id and resource name are looked up through two module handles, and the lengths
// 15 and 20 tell which module answered.
TEST(Resources, EachModuleReadsItsOwnResources) {
  HMODULE mod = LoadLibraryA("MfcResModule.dll");
  ASSERT_TRUE(mod) << "error " << GetLastError();
  char buf[64];
  EXPECT_EQ(LoadStringA(mod, IDS_INSERT_TAPE, buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "From the module");
  EXPECT_EQ(LoadStringA(nullptr, IDS_INSERT_TAPE, buf, sizeof buf), 20);
  EXPECT_STREQ(buf, "Please insert tape: ");
  HRSRC r = FindResourceA(mod, "IDR_RAW", RT_RCDATA);
  ASSERT_TRUE(r);
  EXPECT_EQ(SizeofResource(mod, r), 3u);
  EXPECT_EQ(std::memcmp(LockResource(LoadResource(mod, r)), "mod", 3), 0);
  EXPECT_EQ(FindResourceA(mod, MAKEINTRESOURCEA(IDR_SKIN), "JPEG"), nullptr)
      << "the program's, not the module's";
  FreeLibrary(mod);
  // The handle is stale by now and serves purely as a key; the lookup must miss, not reach into
  // unloaded memory.
  EXPECT_EQ(FindResourceA(mod, "IDR_RAW", RT_RCDATA), nullptr) << "gone with the module";
}
