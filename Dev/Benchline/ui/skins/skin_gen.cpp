// Draws the program's own skin pictures at build time: the normal and the lit
// full-window picture (every control's face at its place, labelled with its
// window text; lit faces, meter segments, slider thumbs and the jog knob in
// the lit one), the time-code digit strip, the application icon and the
// cursor. The pictures are written as JPEG (the resource type the program
// loads), the icon and the cursor as .ico and .cur files.
//
//   arvenna_skin_gen <output folder>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define XMD_H
#include <jpeglib.h>

namespace {

// The three panels at the head of kLayout cover this area exactly (572 + 708 = 1280 wide, 695 +
// 235 = 930 high on the right), so no undefined bitmap pixel reaches the picture.
constexpr int kWidth = 1280;
constexpr int kHeight = 930;

// Selects the branch of drawSkin; THUMB and KNOB paint nothing in the normal picture.
enum Kind { PANEL, BUTTON, LAMP, FIELD, TEXTLINE, METER, TRACK, THUMB, JOG, KNOB, VIEW, PREVIEW };

// One control of the skin. Table order is paint order, so a panel stands before the controls on
// it, a TRACK before its THUMB and the JOG before its KNOB. Only BUTTON and LAMP draw their label;
// the right and bottom edges of rect are exclusive.
struct Item {
  Kind kind;
  RECT rect;
  const char* label;
  COLORREF colour;  // panels and views
};

// Skin coordinates are the main window's client coordinates.
const Item kLayout[] = {
    // The three panels.
    {PANEL, {0, 0, 572, 930}, "", RGB(38, 42, 50)},
    {PANEL, {572, 0, 1280, 695}, "", RGB(34, 38, 46)},
    {PANEL, {572, 695, 1280, 930}, "", RGB(46, 50, 58)},
    // Bin window: bin, play list, status panel, scroll buttons, text button.
    {VIEW, {7, 22, 350, 825}, "", RGB(24, 26, 31)},
    {VIEW, {362, 22, 570, 826}, "", RGB(24, 26, 31)},
    {VIEW, {9, 870, 562, 924}, "", RGB(30, 33, 40)},
    {BUTTON, {311, 834, 329, 852}, "^", 0},
    {BUTTON, {334, 835, 350, 851}, "v", 0},
    {TEXTLINE, {363, 833, 526, 850}, "", 0},
    // Deck window.
    {BUTTON, {995, 785, 1024, 814}, "Play", 0},
    {BUTTON, {908, 785, 946, 814}, "Stop", 0},
    {BUTTON, {956, 785, 985, 814}, "FF", 0},
    {BUTTON, {837, 783, 871, 817}, "REW", 0},
    {LAMP, {1036, 786, 1063, 813}, "REC", 0},
    {BUTTON, {798, 785, 826, 813}, "EJ", 0},
    {BUTTON, {876, 788, 897, 810}, "SB", 0},
    {LAMP, {1249, 713, 1269, 734}, "RM", 0},
    {BUTTON, {868, 861, 925, 880}, "INSERT", 0},
    {BUTTON, {936, 861, 993, 880}, "ASSEMBLE", 0},
    {BUTTON, {800, 861, 857, 880}, "VIDEO", 0},
    {BUTTON, {800, 886, 857, 905}, "CH12", 0},
    {BUTTON, {868, 886, 925, 905}, "CH34", 0},
    {BUTTON, {936, 886, 993, 905}, "CH56", 0},
    {BUTTON, {1006, 886, 1063, 905}, "CH78", 0},
    {BUTTON, {1029, 717, 1082, 735}, "GotoTC", 0},
    {JOG, {1114, 722, 1237, 845}, "", 0},
    {KNOB, {1163, 803, 1187, 827}, "", 0},
    {METER, {595, 752, 772, 884}, "", 0},
    {TRACK, {1099, 879, 1246, 902}, "", 0},
    {THUMB, {1169, 879, 1176, 902}, "", 0},
    {FIELD, {800, 717, 1015, 752}, "", 0},
    // Recorder window.
    {PREVIEW, {697, 38, 1266, 358}, "", RGB(0, 0, 0)},
    {TEXTLINE, {1064, 8, 1227, 25}, "", 0},
    {TEXTLINE, {698, 3, 1056, 25}, "", 0},
    {VIEW, {691, 362, 1272, 386}, "", RGB(28, 30, 36)},
    {THUMB, {691, 364, 703, 386}, "", 0},
    {THUMB, {1260, 362, 1272, 386}, "", 0},
    {TRACK, {698, 386, 1263, 410}, "", 0},
    {THUMB, {721, 388, 727, 410}, "", 0},
    {FIELD, {716, 420, 931, 455}, "", 0},
    {FIELD, {976, 420, 1190, 455}, "", 0},
    {BUTTON, {884, 464, 931, 487}, "IN", 0},
    {BUTTON, {1144, 464, 1190, 487}, "OUT", 0},
    {BUTTON, {1212, 464, 1267, 487}, "LOG", 0},
    {BUTTON, {1212, 494, 1267, 517}, "TRIM", 0},
    {BUTTON, {1212, 419, 1265, 437}, "Cue IN", 0},
    {BUTTON, {1212, 440, 1265, 457}, "Cue OUT", 0},
    {BUTTON, {582, 157, 670, 182}, "Capture", 0},
    {BUTTON, {582, 274, 670, 299}, "Print", 0},
    {BUTTON, {582, 187, 670, 212}, "Batch", 0},
    {BUTTON, {582, 303, 670, 328}, "Loop", 0},
    {BUTTON, {582, 217, 670, 242}, "Grab", 0},
    {BUTTON, {582, 76, 670, 101}, "Playback", 0},
    {BUTTON, {582, 105, 670, 130}, "Capture mode", 0},
    {BUTTON, {1233, 8, 1265, 24}, "16:9", 0},
    {BUTTON, {582, 389, 670, 414}, "Open list", 0},
    {BUTTON, {581, 24, 670, 49}, "Settings", 0},
    {BUTTON, {582, 419, 670, 444}, "New", 0},
    {BUTTON, {582, 479, 670, 504}, "Open", 0},
    {BUTTON, {582, 449, 670, 474}, "Save", 0},
    {BUTTON, {919, 500, 983, 527}, "Play", 0},
    {BUTTON, {790, 500, 854, 527}, "Stop", 0},
    {BUTTON, {1049, 500, 1113, 527}, "Rec", 0},
    {BUTTON, {990, 500, 1042, 527}, ">|", 0},
    {BUTTON, {861, 500, 912, 527}, "|<", 0},
    {BUTTON, {581, 566, 630, 585}, "Link", 0},
    {BUTTON, {632, 566, 681, 585}, "Split", 0},
    {BUTTON, {581, 620, 681, 639}, "Video", 0},
    {BUTTON, {581, 648, 630, 667}, "CH12", 0},
    {BUTTON, {632, 648, 681, 667}, "CH34", 0},
    {BUTTON, {581, 670, 630, 689}, "CH56", 0},
    {BUTTON, {632, 670, 681, 689}, "CH78", 0},
    {FIELD, {802, 585, 1012, 601}, "", 0},
    {FIELD, {802, 612, 1013, 629}, "", 0},
    {FIELD, {802, 637, 1013, 680}, "", 0},
};

// Channel columns of the level meter.
const int kMeterColumns[8][2] = {{595, 610}, {617, 630}, {641, 654}, {662, 675},
                                 {688, 701}, {710, 723}, {736, 749}, {759, 772}};

// A memory DC with a 32-bit bitmap selected into it for its whole life. It owns both handles, so
// it is handed on by reference.
struct Canvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  int w = 0, h = 0;
  Canvas(int width, int height) : w(width), h(height) {
    dc = CreateCompatibleDC(nullptr);
    // The bits start undefined; the caller must paint the full area before reading them back with
    // pixels().
    bitmap = CreateBitmap(w, h, 1, 32, nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    // GDI does not delete a bitmap that is selected into a DC, so the original one goes back
    // first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  void fill(RECT r, COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    FillRect(dc, &r, b);
    DeleteObject(b);
  }
  // One-pixel bevel. The dark edges are drawn last and win the top right and bottom left corners.
  // Passing the darker colour first, as VIEW and FIELD do, makes the face look sunken.
  void frame(RECT r, COLORREF light, COLORREF dark) {
    fill({r.left, r.top, r.right, r.top + 1}, light);
    fill({r.left, r.top, r.left + 1, r.bottom}, light);
    fill({r.left, r.bottom - 1, r.right, r.bottom}, dark);
    fill({r.right - 1, r.top, r.right, r.bottom}, dark);
  }
  // DrawTextA centres vertically only together with DT_SINGLELINE, and without DT_NOCLIP it cuts
  // off text that is larger than r.
  void text(RECT r, const char* s, COLORREF c, HFONT font) {
    if (!*s) return;
    HGDIOBJ of = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, c);
    DrawTextA(dc, s, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, of);
  }
  void ellipse(RECT r, COLORREF fillc, COLORREF edge) {
    HBRUSH b = CreateSolidBrush(fillc);
    HPEN p = CreatePen(PS_SOLID, 1, edge);
    HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, p);
    Ellipse(dc, r.left, r.top, r.right, r.bottom);
    // Pen and brush must leave the DC before they can be deleted.
    SelectObject(dc, ob);
    SelectObject(dc, op);
    DeleteObject(b);
    DeleteObject(p);
  }
  // Copies the bitmap out, top row first, with red, green and blue in the low 24 bits of a value;
  // writeJpeg does not read the top byte.
  std::vector<uint32_t> pixels() {
    std::vector<uint32_t> px(size_t(w) * h);
    GetBitmapBits(bitmap, LONG(px.size() * 4), px.data());
    return px;
  }
};

// Both pictures come from the same walk over the table, so a control sits at the same pixels in
// each; lit changes only colours and adds the thumbs and the jog knob.
void drawSkin(Canvas& c, bool lit, HFONT font) {
  for (const Item& it : kLayout) {
    RECT r = it.rect;
    switch (it.kind) {
      case PANEL:
      case VIEW:
      case PREVIEW:
        c.fill(r, it.colour);
        if (it.kind == VIEW) c.frame(r, RGB(14, 15, 18), RGB(70, 76, 88));
        break;
      case BUTTON:
        c.fill(r, lit ? RGB(236, 160, 48) : RGB(74, 80, 92));
        c.frame(r, lit ? RGB(255, 214, 140) : RGB(118, 126, 140), lit ? RGB(150, 90, 20) : RGB(30, 32, 38));
        c.text(r, it.label, lit ? RGB(40, 24, 4) : RGB(206, 210, 218), font);
        break;
      case LAMP:
        c.fill(r, lit ? RGB(240, 48, 40) : RGB(84, 30, 30));
        c.frame(r, lit ? RGB(255, 160, 150) : RGB(120, 60, 60), RGB(30, 10, 10));
        c.text(r, it.label, lit ? RGB(255, 240, 240) : RGB(170, 130, 130), font);
        break;
      case FIELD:
        c.fill(r, lit ? RGB(16, 20, 28) : RGB(18, 20, 24));
        c.frame(r, RGB(10, 10, 12), RGB(90, 96, 108));
        break;
      case TEXTLINE:
        c.fill(r, RGB(20, 22, 27));
        break;
      case METER:
        c.fill(r, RGB(22, 24, 28));
        // The columns hold absolute x values while y follows r, so moving the METER item sideways
        // means changing kMeterColumns as well.
        for (const auto& col : kMeterColumns) {
          // Two coloured rows and one row of background make a segment, 44 in the 132 rows. At y =
          // 764 level is 120 * 100 / 132 = 90, the lowest red one; at y = 791 it is 93 * 100 / 132
          // = 70, the lowest amber one.
          for (int y = r.top; y < r.bottom; y += 3) {
            // Segments: green low, amber from 70 %, red from 90 %.
            int level = (r.bottom - y) * 100 / (r.bottom - r.top);
            COLORREF on = level >= 90 ? RGB(236, 52, 40) : level >= 70 ? RGB(236, 196, 40) : RGB(56, 210, 80);
            COLORREF off = level >= 90 ? RGB(70, 26, 24) : level >= 70 ? RGB(70, 62, 24) : RGB(26, 62, 32);
            c.fill({col[0], y, col[1], y + 2}, lit ? on : off);
          }
        }
        break;
      case TRACK: {
        c.fill(r, RGB(32, 35, 42));
        int mid = (r.top + r.bottom) / 2;
        c.fill({r.left + 2, mid - 1, r.right - 2, mid + 2}, RGB(12, 13, 16));
        break;
      }
      case THUMB:
        if (lit) {
          c.fill(r, RGB(220, 224, 232));
          c.frame(r, RGB(255, 255, 255), RGB(110, 114, 124));
        }
        break;
      case JOG:
        c.ellipse(r, RGB(58, 62, 72), RGB(20, 22, 26));
        c.ellipse({r.left + 6, r.top + 6, r.right - 6, r.bottom - 6}, RGB(66, 70, 80), RGB(96, 102, 114));
        break;
      case KNOB:
        if (lit) c.ellipse(r, RGB(236, 160, 48), RGB(120, 70, 10));
        break;
    }
  }
}

// Encodes the top-down pixels as an RGB JPEG. False means the file could not be opened or closed;
// the standard libjpeg error manager ends the process on a fatal error, so no call in between
// returns one.
bool writeJpeg(const std::string& path, const std::vector<uint32_t>& px, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = JDIMENSION(w);
  cinfo.image_height = JDIMENSION(h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set, and resets quality and sampling factors, so both are chosen after
  // it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 95, TRUE);
  // No chroma subsampling: small labels and one-pixel edges stay sharp.
  for (int i = 0; i < cinfo.num_components; ++i)
    cinfo.comp_info[i].h_samp_factor = cinfo.comp_info[i].v_samp_factor = 1;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(size_t(w) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint32_t p = px[size_t(y) * w + x];
      row[size_t(x) * 3] = JSAMPLE((p >> 16) & 0xff);
      row[size_t(x) * 3 + 1] = JSAMPLE((p >> 8) & 0xff);
      row[size_t(x) * 3 + 2] = JSAMPLE(p & 0xff);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(f) == 0;
}

// Low byte first, as icon files want: 0x1234 becomes 34 12.
void put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
// Low half first, so the pixel 0xffeca030 becomes 30 a0 ec ff: blue, green, red, alpha.
void put32(std::vector<uint8_t>& out, unsigned v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// A one-image .ico (type 1) or .cur (type 2, hot spot in place of planes and
// bit count) of 32 x 32 pixels with 32-bit colour and alpha.
bool writeIconFile(const std::string& path, const std::vector<uint32_t>& argb, int type, int hotX, int hotY) {
  const int n = 32;
  std::vector<uint8_t> image;
  // A 40-byte bitmap header: three 32-bit fields, two 16-bit ones and six zeros, 12 + 4 + 24
  // bytes.
  put32(image, 40);
  put32(image, n);
  // The height counts the colour rows and the mask rows together, hence twice 32.
  put32(image, n * 2);
  put16(image, 1);
  put16(image, 32);
  for (int i = 0; i < 6; ++i) put32(image, 0);
  for (int y = n - 1; y >= 0; --y)
    for (int x = 0; x < n; ++x) put32(image, argb[size_t(y) * n + x]);
  // The one-bit mask follows, bottom row first like the colours: a set bit marks a pixel with
  // alpha 0. The leftmost pixel is the top bit and the top byte goes out first, so a row with only
  // x = 0 transparent gives 80 00 00 00. Thirty-two bits fill a row without padding.
  for (int y = n - 1; y >= 0; --y) {
    uint32_t mask = 0;
    for (int x = 0; x < n; ++x)
      if ((argb[size_t(y) * n + x] >> 24) == 0) mask |= 0x80000000u >> x;
    for (int b = 3; b >= 0; --b) image.push_back(uint8_t(mask >> (b * 8)));
  }
  std::vector<uint8_t> out;
  put16(out, 0);
  put16(out, unsigned(type));
  put16(out, 1);
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(n));
  out.push_back(0);
  out.push_back(0);
  put16(out, type == 1 ? 1 : unsigned(hotX));
  put16(out, type == 1 ? 32 : unsigned(hotY));
  // 40 + 32 * 32 * 4 + 32 * 4 = 4264 bytes.
  put32(out, unsigned(image.size()));
  // The image starts right after the 6-byte header and the 16-byte entry.
  put32(out, 22);
  out.insert(out.end(), image.begin(), image.end());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // fclose stands first so that the file is closed after a short write too.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// Returns 2 for a wrong argument count, 1 if a file could not be written, else 0. The output
// folder must exist, as nothing here creates it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  HFONT font = CreateFontA(11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
  bool ok = true;
  for (bool lit : {false, true}) {
    Canvas c(kWidth, kHeight);
    drawSkin(c, lit, font);
    // ok stands last so that a picture is still written after an earlier failure.
    ok = writeJpeg(dir + (lit ? "/skin_lit.jpg" : "/skin_normal.jpg"), c.pixels(), kWidth, kHeight) && ok;
  }
  {
    // Ten digits stacked, each 15 x 29, light on the field colour.
    Canvas c(15, 290);
    c.fill({0, 0, 15, 290}, RGB(18, 20, 24));
    HFONT digits = CreateFontA(24, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, "Arial");
    for (int d = 0; d < 10; ++d) {
      char s[2] = {char('0' + d), 0};
      // Digit d starts at row d * 29: 7 covers rows 203 to 231.
      c.text({0, d * 29, 15, d * 29 + 29}, s, RGB(120, 230, 140), digits);
    }
    DeleteObject(digits);
    ok = writeJpeg(dir + "/digits.jpg", c.pixels(), 15, 290) && ok;
  }
  {
    // The icon: a reel on a dark rounded square; the cursor: a cross hair.
    std::vector<uint32_t> icon(32 * 32), cursor(32 * 32, 0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) {
        int dx = x - 16, dy = y - 16, r2 = dx * dx + dy * dy;
        uint32_t c = 0xff262a32u;
        if (r2 < 14 * 14) c = 0xffeca030u;
        // Dark hub of radius 5 and four holes of radius 3, centred 7 pixels from the middle on the
        // axes.
        if (r2 < 5 * 5 || ((dx - 7) * (dx - 7) + dy * dy < 9) || ((dx + 7) * (dx + 7) + dy * dy < 9) ||
            (dx * dx + (dy - 7) * (dy - 7) < 9) || (dx * dx + (dy + 7) * (dy + 7) < 9))
          c = 0xff262a32u;
        icon[size_t(y) * 32 + x] = c;
        // The arms run from 2 to 10 pixels from the centre, as 2 * 2 > 1 and 10 * 10 < 121; the
        // hot spot at (16, 16) stays transparent.
        if ((x == 16 || y == 16) && r2 < 11 * 11 && r2 > 1) cursor[size_t(y) * 32 + x] = 0xffffffffu;
      }
    ok = writeIconFile(dir + "/app.ico", icon, 1, 0, 0) && ok;
    ok = writeIconFile(dir + "/hand.cur", cursor, 2, 16, 16) && ok;
  }
  DeleteObject(font);
  if (!ok) std::fprintf(stderr, "arvenna_skin_gen: could not write into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
