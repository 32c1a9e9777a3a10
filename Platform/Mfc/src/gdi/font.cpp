// Fonts and text: faces found through fontconfig among the DejaVu fonts only
// (every face name maps onto DejaVu Sans, Sans Mono or Serif), glyphs rendered
// by FreeType with its default hinting into a per-face cache, and the GDI
// text calls drawn from those glyphs.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "user_internal.h"

namespace tarn::ui {

// Turns a LOGFONT into a sized face and measures, wraps and draws text with it. Resolve finds or
// opens the face for the DC's font under the font system's lock, and the face renders each glyph
// once into its own cache. Width and DrawRun hold the face's lock while they use that cache. The
// exported calls convert their text to UTF-32 first, so layout works on whole code points.
// TextOutImpl handles single runs and DrawTextImpl wrapped text; both end in DrawRun, which blends
// into the DC's target inside a clip rectangle.
struct Glyph {
  int width = 0, height = 0, left = 0, top = 0, advance = 0;
  std::vector<uint8_t> coverage;
};

struct FontFace {
  // Guards the glyph cache and the FreeType face, whose one glyph slot is overwritten by each
  // load.
  std::mutex m;
  FT_Face face = nullptr;
  // Whole pixels. The descent is kept positive, so a text line is ascent + descent high.
  int ascent = 0, descent = 0, em = 0, ave_width = 0, max_width = 0;
  bool underline = false, strike = false;
  LONG weight = FW_NORMAL;
  bool italic = false;
  std::u16string family;
  std::unordered_map<char32_t, Glyph> glyphs;

  // Call with m held, except on a face that no other thread can reach yet. The returned reference
  // survives later insertions, because unordered_map does not move its elements.
  const Glyph& Get(char32_t c) {
    auto it = glyphs.find(c);
    if (it != glyphs.end()) return it->second;
    // If loading or rendering fails, this empty glyph is cached all the same: it draws nothing,
    // advances by zero and is not tried again.
    Glyph g;
    FT_UInt index = FT_Get_Char_Index(face, c);
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0 &&
        FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
      FT_GlyphSlot slot = face->glyph;
      g.width = int(slot->bitmap.width);
      g.height = int(slot->bitmap.rows);
      g.left = slot->bitmap_left;
      g.top = slot->bitmap_top;
      // The advance is in 1/64 pixel and adding 32 rounds to the nearest: 480, or 7.5 pixels,
      // becomes 8.
      g.advance = int((slot->advance.x + 32) >> 6);
      g.coverage.resize(size_t(g.width) * g.height);
      // Copied row by row, as FreeType's pitch can differ from the width while coverage is packed
      // without padding.
      for (int y = 0; y < g.height; ++y)
        std::memcpy(&g.coverage[size_t(y) * g.width], slot->bitmap.buffer + y * slot->bitmap.pitch,
                    size_t(g.width));
    }
    return glyphs.emplace(c, std::move(g)).first->second;
  }
};

namespace {

struct FontSystem {
  // Guards the library handle, the map and the face pointer stored in each Font.
  std::mutex m;
  FT_Library lib = nullptr;
  // Fonts with the same key share one face. Nothing here erases entries, so open faces accumulate
  // with the number of distinct keys.
  std::map<std::string, std::shared_ptr<FontFace>> faces;
};
FontSystem& Fonts() {
  // Built once, on first use, and never freed, so text calls made during static destruction still
  // find it.
  static FontSystem* f = [] {
    auto* s = new FontSystem;
    FT_Init_FreeType(&s->lib);
    FcInit();
    return s;
  }();
  return *f;
}

std::string Lower(std::string s) {
  // The cast is needed: tolower is undefined for negative char values, which bytes of non-ASCII
  // text can be.
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Looks for parts of the lower-cased name, and the order of the tests decides. "DejaVu Sans Mono"
// is caught by "mono" first; "Times New Roman" becomes Serif; "MS Sans Serif" holds both words and
// so stays Sans, as does an unknown name.
std::string FamilyFor(const std::u16string& face_name) {
  std::string n = Lower(Narrow(face_name));
  if (n.find("mono") != std::string::npos || n.find("courier") != std::string::npos ||
      n.find("fixed") != std::string::npos || n.find("consol") != std::string::npos)
    return "DejaVu Sans Mono";
  if ((n.find("serif") != std::string::npos && n.find("sans") == std::string::npos) ||
      n.find("times") != std::string::npos || n.find("roman") != std::string::npos)
    return "DejaVu Serif";
  return "DejaVu Sans";
}

std::string FindFile(const std::string& family, bool bold, bool italic) {
  std::string path;
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(p, FC_SLANT, italic ? FC_SLANT_OBLIQUE : FC_SLANT_ROMAN);
  FcPatternAddInteger(p, FC_WIDTH, FC_WIDTH_NORMAL);
  // Both substitutions fill in what the pattern leaves open and have to run before FcFontMatch.
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult r;
  FcPattern* m = FcFontMatch(nullptr, p, &r);
  if (m) {
    FcChar8* file = nullptr;
    // The string belongs to the match, so it is copied into path before the pattern is destroyed.
    if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) path = reinterpret_cast<const char*>(file);
    FcPatternDestroy(m);
  }
  FcPatternDestroy(p);
  // Only the DejaVu fonts are used, whatever else the machine has.
  if (path.find("DejaVu") == std::string::npos) path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  return path;
}

// Under the font system's lock: stock fonts are resolved by any thread.
std::shared_ptr<FontFace> Resolve(Font& f) {
  auto& fs = Fonts();
  std::lock_guard<std::mutex> g(fs.m);
  // A font is resolved once; afterwards the face stored in it is returned.
  if (f.face) return f.face;
  const LOGFONTW& lf = f.log;
  std::string family = FamilyFor(lf.lfFaceName);
  bool bold = lf.lfWeight >= FW_SEMIBOLD, italic = lf.lfItalic;
  std::string file = FindFile(family, bold, italic);
  FT_Face face = nullptr;
  // The file stands for family, weight and slant; the height and the two rule flags complete the
  // key. Fonts that differ only in other fields share a face.
  std::string key = file + "|" + std::to_string(lf.lfHeight) + "|" + std::to_string(lf.lfUnderline) +
                    std::to_string(lf.lfStrikeOut);
  auto it = fs.faces.find(key);
  if (it != fs.faces.end()) return f.face = it->second;
  if (FT_New_Face(fs.lib, file.c_str(), 0, &face) != 0) return nullptr;
  // A negative height is the em itself, so -12 gives 12 pixels; a positive one is a cell height to
  // convert; zero takes the default below.
  int em;
  if (lf.lfHeight < 0) {
    em = -lf.lfHeight;
  } else if (lf.lfHeight > 0) {
    // A cell height: the em is the part of it that the face's ascent and descent leave.
    double cell = double(face->ascender - face->descender);
    // With 2048 units per em and a cell of 2384 units, a height of 16 gives 13.7, rounded to 14.
    // The lower bound keeps tiny cells from asking for size 0.
    em = std::max(1, int(std::lround(lf.lfHeight * double(face->units_per_EM) / cell)));
  } else {
    em = 11;
  }
  em = std::min(em, 1000);
  FT_Set_Pixel_Sizes(face, 0, FT_UInt(em));
  auto ff = std::make_shared<FontFace>();
  ff->face = face;
  ff->em = em;
  // Metrics are in 1/64 pixel and adding 63 rounds up, so a partly used row still counts: 653
  // (10.2 pixels) becomes 11. FreeType's descender is negative, hence the sign change on the next
  // line.
  ff->ascent = int((face->size->metrics.ascender + 63) >> 6);
  ff->descent = int((-face->size->metrics.descender + 63) >> 6);
  ff->max_width = int((face->size->metrics.max_advance + 63) >> 6);
  ff->underline = lf.lfUnderline;
  ff->strike = lf.lfStrikeOut;
  ff->weight = bold ? FW_BOLD : FW_NORMAL;
  ff->italic = italic;
  ff->family = Widen(family);
  // Get may run without the face's lock here, because the face enters the shared map only on the
  // next line.
  ff->ave_width = ff->Get(U'x').advance;
  fs.faces[key] = ff;
  return f.face = ff;
}

std::shared_ptr<FontFace> FaceOf(DeviceContext& dc) {
  auto f = RefAs<Font>(dc.font, OBJ_FONT);
  // When the DC's handle does not lead to a font, the system font stands in.
  if (!f) f = RefAs<Font>(GetStockObject(SYSTEM_FONT), OBJ_FONT);
  return f ? Resolve(*f) : nullptr;
}

int Width(FontFace& face, std::u32string_view s) {
  std::lock_guard<std::mutex> g(face.m);
  int w = 0;
  // Adds the same advances that DrawRun steps by when it has no dx, so measured and drawn widths
  // agree.
  for (char32_t c : s) w += face.Get(c).advance;
  return w;
}

// Mixes each 8-bit channel by coverage a, rounding to nearest. Colour 255 over 0 at a = 128 gives
// (32640 + 127) / 255 = 128; a = 255 gives exactly the colour. The top byte of the result is zero,
// so the caller adds alpha.
inline uint32_t Blend(uint32_t dst, uint32_t color, uint32_t a) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    uint32_t d = (dst >> shift) & 0xFF, c = (color >> shift) & 0xFF;
    uint32_t v = (c * a + d * (255 - a) + 127) / 255;
    out |= v << shift;
  }
  return out;
}

// Draws a run with its origin on the baseline at target pixel (x, y).
void DrawRun(DeviceContext& dc, FontFace& face, int x, int y, std::u32string_view s, const INT* dx,
             RECT clip) {
  // Rows are indexed with no check other than clip, so clip must lie inside the target; callers
  // pass the DC's clip or a part of it.
  Surface& t = *dc.target;
  uint32_t color = (uint32_t(GetRValue(dc.text_color)) << 16) | (uint32_t(GetGValue(dc.text_color)) << 8) |
                   GetBValue(dc.text_color);
  // On a surface with alpha each written pixel is made opaque, since Blend leaves the top byte
  // clear.
  uint32_t alpha = t.HasAlpha() ? 0xFF000000u : 0;
  // Cairo's pending drawing has to land before pixels are changed directly; the mark-dirty at the
  // end tells cairo about the change.
  cairo_surface_flush(t.s);
  std::lock_guard<std::mutex> g(face.m);
  int start = x;
  for (size_t i = 0; i < s.size(); ++i) {
    const Glyph& gl = face.Get(s[i]);
    for (int gy = 0; gy < gl.height; ++gy) {
      // The glyph's top counts upwards from the baseline: with y = 20 and top = 9 the first row is
      // 11.
      int py = y - gl.top + gy;
      if (py < clip.top || py >= clip.bottom) continue;
      uint32_t* row = t.Row(py);
      for (int gx = 0; gx < gl.width; ++gx) {
        int px = x + gl.left + gx;
        if (px < clip.left || px >= clip.right) continue;
        uint32_t a = gl.coverage[size_t(gy) * gl.width + gx];
        if (a) row[px] = Blend(row[px], color, a) | alpha;
      }
    }
    // A given dx replaces the advance for spacing only; the glyph itself is drawn at its normal
    // size.
    x += dx ? dx[i] : gl.advance;
  }
  // One-pixel rule from the run's start to where the pen ended up, so it also covers spaces and
  // any extra dx spacing.
  auto rule = [&](int ry) {
    if (ry < clip.top || ry >= clip.bottom) return;
    for (int px = std::max<int>(start, clip.left); px < std::min<int>(x, clip.right); ++px)
      t.Row(ry)[px] = color | alpha;
  };
  if (face.underline) rule(y + 1);
  if (face.strike) rule(y - face.ascent / 3);
  cairo_surface_mark_dirty(t.s);
}

BOOL TextOutImpl(HDC hdc, int x, int y, UINT options, const RECT* rect, std::u32string_view s,
                 const INT* dx) {
  auto dc = RefDC(hdc);
  if (!dc) return FALSE;
  auto face = FaceOf(*dc);
  if (!face) return FALSE;
  // Turns logical coordinates into target pixels. Layout below stays logical, and o is added only
  // when something is clipped or drawn.
  POINT o{dc->origin.x + dc->viewport.x, dc->origin.y + dc->viewport.y};
  // This fill does not depend on the text, so a call with an empty string still paints the
  // rectangle.
  if (rect && (options & ETO_OPAQUE)) {
    RECT r = Intersect(Offset(*rect, o.x, o.y), dc->clip);
    FillSurfaceRect(*dc->target, r, dc->bk_color);
  }
  // With TA_UPDATECP the x and y arguments are ignored and the current position is used, so this
  // must come before the alignment sums.
  if (dc->text_align & TA_UPDATECP) x = dc->pos.x, y = dc->pos.y;
  int width = 0;
  if (dx)
    for (size_t i = 0; i < s.size(); ++i) width += dx[i];
  else
    width = Width(*face, s);
  // Alignment values share bits (TA_CENTER contains TA_RIGHT's bit), so the masked value is
  // compared as a whole and not tested bit by bit.
  UINT h = dc->text_align & (TA_LEFT | TA_RIGHT | TA_CENTER);
  UINT v = dc->text_align & (TA_TOP | TA_BOTTOM | TA_BASELINE);
  // Centring 31 pixels on x = 100 starts at 100 - 15 = 85.
  int left = h == TA_CENTER ? x - width / 2 : h == TA_RIGHT ? x - width : x;
  int baseline = v == TA_BASELINE ? y : v == TA_BOTTOM ? y - face->descent : y + face->ascent;
  RECT clip = dc->clip;
  if (rect && (options & ETO_CLIPPED)) clip = Intersect(clip, Offset(*rect, o.x, o.y));
  // Fills the full line height behind the run before the glyphs, which are blended with what is
  // already in the target.
  if (dc->bk_mode == OPAQUE) {
    RECT box{left, baseline - face->ascent, left + width, baseline + face->descent};
    FillSurfaceRect(*dc->target, Intersect(Offset(box, o.x, o.y), clip), dc->bk_color);
  }
  DrawRun(*dc, *face, left + o.x, baseline + o.y, s, dx, clip);
  // Leaves the position where the next run joins on: after the text when left-aligned, before it
  // when right-aligned. Centred text does not move it.
  if (dc->text_align & TA_UPDATECP) {
    if (h == TA_LEFT) dc->pos.x = x + width;
    if (h == TA_RIGHT) dc->pos.x = x - width;
  }
  return TRUE;
}

// Removes the markers for underlined letters: "&File" becomes "File", "A&&B" becomes "A&B", and a
// lone & at the end is dropped.
std::u32string StripPrefix(std::u32string s) {
  std::u32string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == U'&') {
      if (i + 1 < s.size() && s[i + 1] == U'&') {
        out.push_back(U'&');
        ++i;
      }
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The longest prefix of `s` that fits `width` followed by "...".
std::u32string EndEllipsis(FontFace& face, const std::u32string& s, int width) {
  if (Width(face, s) <= width) return s;
  std::u32string e = U"...";
  // Measures shorter and shorter prefixes. If not even the bare dots fit, they are returned
  // anyway, so a result can be wider than asked.
  for (size_t n = s.size(); n-- > 0;) {
    std::u32string t = s.substr(0, n) + e;
    if (Width(face, t) <= width) return t;
  }
  return e;
}

// Keeps the part after the last path separator and drops characters before it.
std::u32string PathEllipsis(FontFace& face, const std::u32string& s, int width) {
  if (Width(face, s) <= width) return s;
  size_t sep = s.find_last_of(U"\\/");
  if (sep == std::u32string::npos) return EndEllipsis(face, s, width);
  // The tail keeps its separator. For "C:\dir\file.txt" the tries are "C:\dir...\file.txt",
  // "C:\di...\file.txt" and so on down to "...\file.txt".
  std::u32string tail = s.substr(sep);
  for (size_t n = sep + 1; n-- > 0;) {
    std::u32string t = s.substr(0, n) + U"..." + tail;
    if (Width(face, t) <= width) return t;
  }
  // Even the dots and the file name are too wide, so the name is now cut at its end too.
  return EndEllipsis(face, U"..." + tail, width);
}

// Splits the text into paragraphs at line ends, then, with DT_WORDBREAK, wraps each paragraph to
// width. DT_SINGLELINE wins over DT_WORDBREAK: line ends are dropped and one line comes back,
// however wide.
std::vector<std::u32string> BreakLines(FontFace& face, const std::u32string& text, UINT format, int width) {
  std::vector<std::u32string> paragraphs;
  if (format & DT_SINGLELINE) {
    std::u32string one;
    for (char32_t c : text)
      if (c != U'\r' && c != U'\n') one.push_back(c);
    paragraphs.push_back(one);
  } else {
    std::u32string cur;
    for (size_t i = 0; i < text.size(); ++i) {
      // The CR of a CR LF pair is skipped so that the pair ends one paragraph, not two; a CR or LF
      // alone ends one as well.
      if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
      if (text[i] == U'\n' || text[i] == U'\r') {
        paragraphs.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(text[i]);
      }
    }
    // Pushed even when empty: empty text still yields one line, and "a\n" yields "a" and an empty
    // line.
    paragraphs.push_back(cur);
  }
  if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) return paragraphs;
  std::vector<std::u32string> lines;
  for (const auto& p : paragraphs) {
    size_t pos = 0;
    // The loop below does not run for an empty paragraph, so its blank line is added here.
    if (p.empty()) lines.push_back(U"");
    while (pos < p.size()) {
      // Take words while they fit; a word longer than the line is cut where it overflows.
      size_t end = pos, last_fit = pos;
      while (end < p.size()) {
        // Extends over spaces and then one word. If seven characters fit, "one two three" accepts
        // up to 3, then 7, rejects 13, and so gives "one two" and then "three".
        size_t next = end;
        while (next < p.size() && p[next] == U' ') ++next;
        while (next < p.size() && p[next] != U' ') ++next;
        std::u32string candidate = p.substr(pos, next - pos);
        while (!candidate.empty() && candidate.back() == U' ') candidate.pop_back();
        // A word that overflows goes to the next line, provided this line already holds one.
        if (Width(face, candidate) > width && last_fit != pos) break;
        if (Width(face, candidate) > width) {
          // The first word alone does not fit: cut it.
          size_t n = pos + 1;
          while (n < next && Width(face, p.substr(pos, n + 1 - pos)) <= width) ++n;
          // The count began at one character past pos, so at least one is taken even if none fits;
          // without that the outer loop would never advance.
          last_fit = n;
          break;
        }
        last_fit = next;
        end = next;
      }
      std::u32string line = p.substr(pos, last_fit - pos);
      while (!line.empty() && line.back() == U' ') line.pop_back();
      lines.push_back(line);
      // Spaces at the break belong to neither line.
      pos = last_fit;
      while (pos < p.size() && p[pos] == U' ') ++pos;
    }
  }
  return lines;
}

int DrawTextImpl(HDC hdc, std::u32string text, LPRECT rect, UINT format) {
  auto dc = RefDC(hdc);
  if (!dc || !rect) return 0;
  auto face = FaceOf(*dc);
  if (!face) return 0;
  // Prefixes and tabs are replaced before any measuring, so wrapping and widths see the characters
  // that will be drawn.
  if (!(format & DT_NOPREFIX)) text = StripPrefix(text);
  if (format & DT_EXPANDTABS) {
    std::u32string t;
    for (char32_t c : text) {
      if (c == U'\t')
        t += U"        ";
      else
        t.push_back(c);
    }
    text = t;
  }
  int width = rect->right - rect->left;
  int line_height = face->ascent + face->descent;
  std::vector<std::u32string> lines = BreakLines(*face, text, format, width);
  for (auto& l : lines) {
    // Shortens each line separately, after wrapping; the path form takes precedence over the end
    // form. DT_CALCRECT below therefore measures the shortened text.
    if (format & DT_PATH_ELLIPSIS)
      l = PathEllipsis(*face, l, width);
    else if (format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS))
      l = EndEllipsis(*face, l, width);
  }
  int total = int(lines.size()) * line_height;
  // Measuring only: the rectangle is resized and nothing is drawn.
  if (format & DT_CALCRECT) {
    int max_w = 0;
    for (auto& l : lines) max_w = std::max(max_w, Width(*face, l));
    // Wrapped text may only narrow the rectangle, while unwrapped text sets the right edge either
    // way.
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE) || max_w < width)
      rect->right = rect->left + max_w;
    rect->bottom = rect->top + total;
    return total;
  }
  int top = rect->top;
  // Vertical alignment applies to single lines only; other text starts at the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER)
      top = rect->top + (rect->bottom - rect->top - line_height) / 2;
    else if (format & DT_BOTTOM)
      top = rect->bottom - line_height;
  }
  POINT o{dc->origin.x + dc->viewport.x, dc->origin.y + dc->viewport.y};
  RECT clip = dc->clip;
  // DT_NOCLIP drops the limit of the rectangle, but the DC's own clip still holds.
  if (!(format & DT_NOCLIP)) clip = Intersect(clip, Offset(*rect, o.x, o.y));
  int y = top;
  for (auto& l : lines) {
    int w = Width(*face, l);
    int x = (format & DT_CENTER)  ? rect->left + (width - w) / 2
            : (format & DT_RIGHT) ? rect->right - w
                                  : rect->left;
    if (dc->bk_mode == OPAQUE) {
      RECT box{x, y, x + w, y + line_height};
      FillSurfaceRect(*dc->target, Intersect(Offset(box, o.x, o.y), clip), dc->bk_color);
    }
    DrawRun(*dc, *face, x + o.x, y + face->ascent + o.y, l, nullptr, clip);
    y += line_height;
  }
  // For a vertically aligned single line the result counts from the rectangle's top: height 30 and
  // line height 14 put the line at 8, so 22 is returned.
  return (format & (DT_VCENTER | DT_BOTTOM)) && (format & DT_SINGLELINE) ? (top - rect->top) + total : total;
}

// One body for both the wide and the ANSI structure, whose members have the same names.
template <class TM>
BOOL Metrics(HDC hdc, TM* tm) {
  auto dc = RefDC(hdc);
  if (!dc || !tm) return FALSE;
  auto face = FaceOf(*dc);
  if (!face) return FALSE;
  *tm = TM{};
  tm->tmAscent = face->ascent;
  tm->tmDescent = face->descent;
  tm->tmHeight = face->ascent + face->descent;
  // What the line height adds to the em: ascent 11 and descent 3 with an em of 11 leave 3.
  tm->tmInternalLeading = tm->tmHeight - face->em;
  tm->tmExternalLeading = 0;
  tm->tmAveCharWidth = face->ave_width;
  tm->tmMaxCharWidth = face->max_width;
  tm->tmWeight = face->weight;
  tm->tmItalic = face->italic;
  tm->tmUnderlined = face->underline;
  tm->tmStruckOut = face->strike;
  tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFF;
  tm->tmDefaultChar = 0x1F;
  tm->tmBreakChar = 0x20;
  tm->tmPitchAndFamily = face->family == u"DejaVu Sans Mono" ? FF_MODERN : (VARIABLE_PITCH | FF_SWISS);
  return TRUE;
}

HFONT MakeFont(const LOGFONTW& lf) {
  auto f = std::make_shared<Font>();
  f->log = lf;
  return static_cast<HFONT>(tarn::win32::InsertObject(f));
}

}  // namespace
}  // namespace tarn::ui

using namespace tarn::ui;

extern "C" {

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lf) { return lf ? MakeFont(*lf) : nullptr; }

HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lf) {
  if (!lf) return nullptr;
  LOGFONTW w{};
  // The fields before the face name are laid out alike in both structures, so they are copied as
  // one block; only the name needs converting.
  std::memcpy(&w, lf, offsetof(LOGFONTA, lfFaceName));
  // strnlen bounds the read, as a name that fills the array need not be terminated.
  std::u16string face = Widen(std::string(lf->lfFaceName, strnlen(lf->lfFaceName, LF_FACESIZE)));
  // At most LF_FACESIZE - 1 units are copied into a zeroed structure, which keeps the terminator.
  std::copy_n(face.data(), std::min<size_t>(face.size(), LF_FACESIZE - 1), w.lfFaceName);
  return MakeFont(w);
}

HFONT WINAPI CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                         DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                         DWORD clip_precision, DWORD quality, DWORD pitch_and_family, LPCWSTR face) {
  LOGFONTW lf{height,
              width,
              escapement,
              orientation,
              weight,
              BYTE(italic),
              BYTE(underline),
              BYTE(strike_out),
              BYTE(charset),
              BYTE(out_precision),
              BYTE(clip_precision),
              BYTE(quality),
              BYTE(pitch_and_family),
              {}};
  // Without a name lfFaceName stays zeroed; a long name is cut to leave room for the terminator.
  if (face) {
    std::u16string f(face);
    std::copy_n(f.data(), std::min<size_t>(f.size(), LF_FACESIZE - 1), lf.lfFaceName);
  }
  return MakeFont(lf);
}

HFONT WINAPI CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                         DWORD underline, DWORD strike_out, DWORD charset, DWORD out_precision,
                         DWORD clip_precision, DWORD quality, DWORD pitch_and_family, LPCSTR face) {
  std::u16string f = face ? Widen(face) : u"";
  return CreateFontW(height, width, escapement, orientation, weight, italic, underline, strike_out, charset,
                     out_precision, clip_precision, quality, pitch_and_family, f.c_str());
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR text, int count) {
  if (!text || count < 0) return FALSE;
  return TextOutImpl(hdc, x, y, 0, nullptr, ToUtf32(std::u16string_view(text, size_t(count))), nullptr);
}

BOOL WINAPI TextOutA(HDC hdc, int x, int y, LPCSTR text, int count) {
  if (!text || count < 0) return FALSE;
  std::u16string w = WidenN(text, count);
  return TextOutImpl(hdc, x, y, 0, nullptr, ToUtf32(w), nullptr);
}

BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, UINT count,
                        const INT* dx) {
  // Null text is allowed, so a call can use just the rectangle options.
  std::u32string s = text ? ToUtf32(std::u16string_view(text, count)) : U"";
  // TextOutImpl reads one dx entry for each code point, so spacing is used only when the counts
  // agree; otherwise the glyphs' own advances apply.
  if (dx && s.size() != count) dx = nullptr;  // surrogate pairs: spacing given per UTF-16 unit
  return TextOutImpl(hdc, x, y, options, rect, s, dx);
}

BOOL WINAPI ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCSTR text, UINT count,
                        const INT* dx) {
  std::u32string s = text ? ToUtf32(WidenN(text, int(count))) : U"";
  if (dx && s.size() != count) dx = nullptr;  // multi-byte characters: spacing given per byte
  return TextOutImpl(hdc, x, y, options, rect, s, dx);
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR text, int count, LPSIZE size) {
  auto dc = RefDC(hdc);
  if (!dc || !size || count < 0 || (!text && count)) return FALSE;
  auto face = FaceOf(*dc);
  if (!face) return FALSE;
  // Null text is accepted with a count of 0, giving width 0 and the normal line height.
  size->cx = Width(*face, ToUtf32(std::u16string_view(text ? text : u"", size_t(count))));
  size->cy = face->ascent + face->descent;
  return TRUE;
}

BOOL WINAPI GetTextExtentPoint32A(HDC hdc, LPCSTR text, int count, LPSIZE size) {
  if (count < 0 || (!text && count)) return FALSE;
  std::u16string w = WidenN(text ? text : "", count);
  // Passes the count of UTF-16 units after conversion, which can be smaller than the byte count.
  return GetTextExtentPoint32W(hdc, w.c_str(), int(w.size()), size);
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW tm) { return Metrics(hdc, tm); }
BOOL WINAPI GetTextMetricsA(HDC hdc, LPTEXTMETRICA tm) { return Metrics(hdc, tm); }

int WINAPI GetTextFaceW(HDC hdc, int count, LPWSTR face) {
  auto dc = RefDC(hdc);
  if (!dc) return 0;
  auto f = FaceOf(*dc);
  if (!f) return 0;
  // Without a buffer the result is the size needed, terminator included: 12 for "DejaVu Sans".
  if (!face) return int(f->family.size()) + 1;
  // One place is kept for the terminator and is not counted in the result: a count of 5 copies
  // "DejaV" less its last letter and returns 4.
  int n = std::min<int>(count - 1, int(f->family.size()));
  if (n < 0) return 0;
  std::copy_n(f->family.data(), n, face);
  face[n] = 0;
  return n;
}

int WINAPI GetTextFaceA(HDC hdc, int count, LPSTR face) {
  std::u16string buf(64, u'\0');
  // The family names set by Resolve are far shorter than 64, so this intermediate buffer does not
  // cut them.
  int n = GetTextFaceW(hdc, 64, buf.data());
  std::string s = Narrow(buf.substr(0, size_t(std::max(0, n))));
  if (!face) return int(s.size()) + 1;
  int m = std::min<int>(count - 1, int(s.size()));
  if (m < 0) return 0;
  std::memcpy(face, s.data(), size_t(m));
  face[m] = 0;
  return m;
}

int WINAPI DrawTextW(HDC hdc, LPCWSTR text, int count, LPRECT rect, UINT format) {
  if (!text) return 0;
  // A negative count means the text runs to its terminator; otherwise exactly count units are
  // used.
  return DrawTextImpl(
      hdc, ToUtf32(count < 0 ? std::u16string_view(text) : std::u16string_view(text, size_t(count))), rect,
      format);
}

int WINAPI DrawTextA(HDC hdc, LPCSTR text, int count, LPRECT rect, UINT format) {
  if (!text) return 0;
  return DrawTextImpl(hdc, ToUtf32(WidenN(text, count)), rect, format);
}

}  // extern "C"
