// Surfaces, Lock/Unlock and Blt: the sizes and kinds the preview makes, with
// and without padded pitches; stretches, mirror, fill and 4:2:2 conversion
// against swscale; and the inputs Blt and CreateSurface refuse.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include "ddraw_fixture.h"

namespace ddraw_test {
namespace {

// A 4:2:2 row is stored as four-byte pixel pairs, so an odd width rounds up to a whole pair: 569
// pixels take 285 pairs, 1140 bytes, where width * 2 would give 1138 and cut off the last pair's
// second chroma byte.
int RowBytes(Kind k, int width) { return k == Kind::Display ? width * 4 : (width + 1) / 2 * 4; }

// Every kind at every size the preview uses, pitch padded and not: the
// surface answers its size and a pitch that covers a row, and the clear
// words the preview writes read back and show black.
TEST_F(DirectDrawTest, SurfaceTableClearsReadBackAsBlack) {
  struct Case {
    Kind kind;
    uint16_t clear;  // 16-bit word written over pitch x height bytes (display: 0)
  };
  // The words are stored low byte first, so 0x8010 lays down 10 80 (luma 16, chroma 128 in YUY2
  // order) and 0x1080 lays down 80 10, the same black in UYVY order.
  const Case kinds[] = {{Kind::Display, 0}, {Kind::YUY2, 0x8010}, {Kind::UYVY, 0x1080}};
  // 569 is the odd width here, the one where the rounding in RowBytes matters.
  const SIZE sizes[] = {{720, 288}, {1920, 540}, {2048, 778}, {569, 320}};
  for (int padding : {0, 52}) {
    // Set before Make, so that this pass's surfaces are created with the padding; TearDown puts it
    // back to 0.
    tarn::ddraw::SetPitchPadding(padding);
    for (const Case& c : kinds) {
      for (SIZE size : sizes) {
        SCOPED_TRACE(std::string(Name(c.kind)) + " " + std::to_string(size.cx) + "x" +
                     std::to_string(size.cy) + " padding " + std::to_string(padding));
        IDirectDrawSurface7* s = Make(c.kind, size.cx, size.cy);
        ASSERT_NE(s, nullptr);
        DDSURFACEDESC2 d{};
        d.dwSize = sizeof d;
        ASSERT_EQ(s->Lock(nullptr, &d, 0, nullptr), DD_OK);
        EXPECT_EQ(int(d.dwWidth), size.cx);
        EXPECT_EQ(int(d.dwHeight), size.cy);
        int row = RowBytes(c.kind, size.cx);
        // A padded pitch is only bounded from below, which leaves room for extra alignment, while
        // an unpadded one must equal the row exactly.
        if (padding)
          EXPECT_GE(d.lPitch, row + padding);
        else
          EXPECT_EQ(d.lPitch, row);
        EXPECT_EQ(d.ddpfPixelFormat.dwFlags, DWORD(c.kind == Kind::Display ? DDPF_RGB : DDPF_FOURCC));
        auto* words = static_cast<uint16_t*>(d.lpSurface);
        // The fill runs over the padding as well as the pixels, so the locked memory must really
        // hold pitch x height bytes. The division by 2 turns bytes into words: an unpadded 720x288
        // YUY2 surface has 1440 * 288 / 2 = 207360 of them.
        std::fill(words, words + size_t(d.lPitch) * d.dwHeight / 2, c.clear);
        ASSERT_EQ(s->Unlock(nullptr), DD_OK);

        // ReadRows takes its own Lock, so it can only come after the Unlock above. It returns just
        // the row bytes and leaves the padding out.
        std::vector<uint8_t> bytes = ReadRows(s, row);
        std::vector<uint8_t> want(bytes.size());
        // RowBytes is a multiple of 4, so the two-byte copy never runs past the end and the word
        // pattern starts afresh in step on each row.
        for (size_t i = 0; i < want.size(); i += 2) memcpy(&want[i], &c.clear, 2);
        EXPECT_EQ(bytes, want);

        IDirectDrawSurface7* shown = Make(Kind::Display, size.cx, size.cy);
        ASSERT_EQ(shown->Blt(nullptr, s, nullptr, DDBLT_WAIT, nullptr), DD_OK);
        auto pixels = ReadXrgb(shown);
        // ReadXrgb has masked off the top byte, so a zero here means black whatever the unused
        // byte holds.
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0u), ptrdiff_t(pixels.size()));
      }
    }
  }
}

// 4:2:2 to XRGB at the same size equals swscale within one step per channel;
// codes outside the video range clamp instead of wrapping.
TEST_F(DirectDrawTest, FourCCConversionMatchesSwscale) {
  struct Extreme {
    uint8_t y, u, v;
    uint32_t want;
  };
  // The expected colours are written out because swscale wraps on such codes. They also show that
  // only the result is clamped, not the input: for Y, U, V all 0, green is 1.164 * -16 + 0.392 *
  // 128 + 0.813 * 128, about 136 or 0x88, while clamping luma to 16 first would give about 154.
  const Extreme extremes[] = {
      {255, 255, 255, 0xFF7DFF}, {0, 0, 0, 0x008800}, {255, 0, 255, 0xFFE114}, {0, 255, 0, 0x0024EE}};
  for (Kind kind : {Kind::YUY2, Kind::UYVY}) {
    // Two pixels by one row is the smallest whole 4:2:2 unit: a single pair sharing one U and one
    // V.
    IDirectDrawSurface7* src = Make(kind, 2, 1);
    IDirectDrawSurface7* dst = Make(Kind::Display, 2, 1);
    for (const Extreme& e : extremes) {
      // Both pixels get the same luma, so with the shared chroma they must both come out as the
      // one expected colour.
      std::vector<uint8_t> pair = kind == Kind::YUY2 ? std::vector<uint8_t>{e.y, e.u, e.y, e.v}
                                                     : std::vector<uint8_t>{e.u, e.y, e.v, e.y};
      WriteRows(src, pair, 4);
      ASSERT_EQ(dst->Blt(nullptr, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
      auto px = ReadXrgb(dst);
      EXPECT_TRUE(Near(px[0], e.want, 1) && Near(px[1], e.want, 1))
          << Name(kind) << " Y " << int(e.y) << " U " << int(e.u) << " V " << int(e.v) << ": " << std::hex
          << px[0];
    }
  }

  // The fixed seed gives the same bytes on every run, so a failure can be repeated. The generator
  // runs on across the cases, so reordering or adding cases changes the data of the later ones.
  std::mt19937 rng(7);
  for (int padding : {0, 36}) {
    tarn::ddraw::SetPitchPadding(padding);
    for (Kind kind : {Kind::YUY2, Kind::UYVY}) {
      for (SIZE size : {SIZE{720, 288}, SIZE{1920, 540}}) {
        SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(size.cx) + " padding " +
                     std::to_string(padding));
        std::vector<uint8_t> packed = RandomPacked(kind, size.cx, size.cy, rng);
        IDirectDrawSurface7* src = Make(kind, size.cx, size.cy);
        IDirectDrawSurface7* dst = Make(Kind::Display, size.cx, size.cy);
        WriteRows(src, packed, size.cx * 2);
        ASSERT_EQ(dst->Blt(nullptr, src, nullptr, DDBLT_WAIT, nullptr), DD_OK);
        auto got = ReadXrgb(dst);
        auto want = Reference(kind, packed, size.cx, size.cy);
        int bad = 0;
        // The count goes up for every bad pixel but only the first five are printed, so a wholly
        // wrong conversion doesn't flood the log with half a million lines.
        for (size_t i = 0; i < got.size(); ++i)
          if (!Near(got[i], want[i], 1) && bad++ < 5)
            ADD_FAILURE() << "pixel " << i % size.cx << "," << i / size.cx << " got " << std::hex << got[i]
                          << " swscale " << want[i];
        EXPECT_EQ(bad, 0);
      }
    }
  }
}

// Nearest-neighbour stretches, sub-rectangles and the top-to-bottom mirror:
// every destination pixel is (within one step, for converted formats) one of
// the source pixels under its cell, and nothing outside the destination
// rectangle changes.
TEST_F(DirectDrawTest, BltTableStretchesMirrorsAndSubRectangles) {
  struct Case {
    const char* name;
    Kind kind;
    SIZE src;
    RECT srect;  // empty: the whole source
    SIZE dst;
    RECT drect;  // empty: the whole destination
    bool mirror;
  };
  // The last case starts at x = 13, the second pixel of a pair, so its chroma has to come from the
  // pair that begins at 12. The display cases need no conversion and are compared exactly.
  const Case cases[] = {
      {"HD field down to the preview", Kind::YUY2, {1920, 540}, {}, {569, 320}, {}, false},
      {"HD field down, mirrored", Kind::UYVY, {1920, 540}, {}, {569, 320}, {}, true},
      {"PAL field up into its preview", Kind::UYVY, {720, 288}, {}, {400, 320}, {}, false},
      {"PAL field up, mirrored", Kind::YUY2, {720, 288}, {}, {400, 320}, {}, true},
      {"2K field down", Kind::UYVY, {2048, 778}, {}, {569, 320}, {}, false},
      {"sub-rectangle to sub-rectangle",
       Kind::Display,
       {720, 288},
       {100, 50, 300, 250},
       {569, 320},
       {30, 20, 530, 300},
       false},
      {"sub-rectangle mirrored",
       Kind::Display,
       {720, 288},
       {1, 3, 719, 287},
       {569, 320},
       {7, 9, 500, 311},
       true},
      {"display stretch down", Kind::Display, {1920, 540}, {}, {569, 320}, {}, false},
      {"same size copy", Kind::Display, {569, 320}, {}, {569, 320}, {}, false},
      {"4:2:2 odd sub-rectangle",
       Kind::YUY2,
       {720, 288},
       {13, 7, 611, 280},
       {400, 320},
       {3, 1, 397, 318},
       true},
  };
  // The top byte is zero so that the value passes through ReadXrgb's mask unchanged and can be
  // compared exactly.
  const uint32_t kSentinel = 0x00ABCDEF;
  std::mt19937 rng(11);
  for (int padding : {0, 20}) {
    tarn::ddraw::SetPitchPadding(padding);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " padding " + std::to_string(padding));
      IDirectDrawSurface7* src = Make(c.kind, c.src.cx, c.src.cy);
      IDirectDrawSurface7* dst = Make(Kind::Display, c.dst.cx, c.dst.cy);
      ASSERT_TRUE(src && dst);
      // The source as XRGB, by position: display pixels carry their own
      // coordinates; 4:2:2 pixels are random and swscale says what they show.
      std::vector<uint32_t> ref(size_t(c.src.cx) * c.src.cy);
      if (c.kind == Kind::Display) {
        // Each position gets its own colour within 24 bits: the largest x, 1919, stays below 4096
        // and so does y. Pixel (100, 50) becomes 0x064032, so a wrong pixel's value tells which
        // source pixel was copied.
        for (int y = 0; y < c.src.cy; ++y)
          for (int x = 0; x < c.src.cx; ++x) ref[size_t(y) * c.src.cx + x] = uint32_t(x) << 12 | uint32_t(y);
        std::vector<uint8_t> bytes(ref.size() * 4);
        memcpy(bytes.data(), ref.data(), bytes.size());
        WriteRows(src, bytes, c.src.cx * 4);
      } else {
        std::vector<uint8_t> packed = RandomPacked(c.kind, c.src.cx, c.src.cy, rng);
        WriteRows(src, packed, c.src.cx * 2);
        ref = Reference(c.kind, packed, c.src.cx, c.src.cy);
      }
      DDBLTFX fill{};
      fill.dwSize = sizeof fill;
      fill.dwFillColor = kSentinel;
      // The whole destination is filled first, so any write outside the destination rectangle
      // shows up as a lost sentinel.
      ASSERT_EQ(dst->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fill), DD_OK);

      // A zero right edge stands for an empty rectangle, so a rectangle added to the table needs a
      // nonzero right edge. The full-size replacement is used for the checks below; the blit
      // itself gets null.
      RECT s = c.srect.right ? c.srect : RECT{0, 0, c.src.cx, c.src.cy};
      RECT d = c.drect.right ? c.drect : RECT{0, 0, c.dst.cx, c.dst.cy};
      DDBLTFX fx{};
      fx.dwSize = sizeof fx;
      fx.dwDDFX = DDBLTFX_MIRRORUPDOWN;
      // Null rectangles go through for the whole-surface cases, so that form of the call is tested
      // too. The mirror flag and its effects record are passed together or not at all.
      ASSERT_EQ(dst->Blt(c.drect.right ? &d : nullptr, src, c.srect.right ? &s : nullptr,
                         DDBLT_WAIT | (c.mirror ? DDBLT_DDFX : 0), c.mirror ? &fx : nullptr),
                DD_OK);
      auto got = ReadXrgb(dst);
      const int sw = s.right - s.left, sh = s.bottom - s.top, dw = d.right - d.left, dh = d.bottom - d.top;
      // Display pixels must match exactly, because neighbouring rows of the coordinate pattern
      // differ by a single step and a tolerance of 1 would accept the wrong row.
      const int tolerance = c.kind == Kind::Display ? 0 : 1;
      int bad = 0;
      for (int y = 0; y < c.dst.cy; ++y) {
        for (int x = 0; x < c.dst.cx; ++x) {
          uint32_t p = got[size_t(y) * c.dst.cx + x];
          bool inside = x >= d.left && x < d.right && y >= d.top && y < d.bottom;
          bool ok;
          if (!inside) {
            ok = p == kSentinel;
          } else {
            int lx = x - d.left, ly = y - d.top;
            // The flip is made inside the destination rectangle before mapping to the source, so
            // with a height of 320 row 0 is checked as row 319 and must show the bottom of the
            // source rectangle.
            if (c.mirror) ly = dh - 1 - ly;
            // The cell runs from the left edge rounded down to the right edge rounded up, less
            // one. From 1920 to 569, pixel 0 covers source columns 0 to (1920 + 568) / 569 - 1 =
            // 3, and pixel 568 ends at 1919, the last column. Any column in the cell is accepted,
            // so the test doesn't fix how the blit rounds.
            int x0 = s.left + lx * sw / dw, x1 = s.left + ((lx + 1) * sw + dw - 1) / dw - 1;
            // When stretching up a cell can span one or two rows: from 288 to 320, row 0 covers
            // only source row 0, and row 1 covers rows 0 and 1.
            int y0 = s.top + ly * sh / dh, y1 = s.top + ((ly + 1) * sh + dh - 1) / dh - 1;
            ok = false;
            for (int sy = y0; sy <= y1 && !ok; ++sy)
              for (int sx = x0; sx <= x1 && !ok; ++sx)
                ok = Near(p, ref[size_t(sy) * c.src.cx + sx], tolerance);
          }
          if (!ok && bad++ < 5)
            ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " inside" : " outside") << " is "
                          << std::hex << p;
        }
      }
      EXPECT_EQ(bad, 0);
    }
  }
}

// Colour fill covers exactly its rectangle; copies between surfaces of one
// 4:2:2 format move the bytes unchanged.
TEST_F(DirectDrawTest, ColourFillAndSameFormatCopy) {
  tarn::ddraw::SetPitchPadding(12);
  IDirectDrawSurface7* dst = Make(Kind::Display, 64, 32);
  DDBLTFX fx{};
  fx.dwSize = sizeof fx;
  fx.dwFillColor = 0x102030;
  ASSERT_EQ(dst->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
  // Right and bottom are exclusive: column 39 and row 30 are the last ones filled, and column 40
  // and row 31 must keep the first colour.
  RECT r{5, 6, 40, 31};
  fx.dwFillColor = 0xFF8000;
  ASSERT_EQ(dst->Blt(&r, nullptr, nullptr, DDBLT_COLORFILL | DDBLT_WAIT, &fx), DD_OK);
  auto px = ReadXrgb(dst);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
      ASSERT_EQ(px[size_t(y) * 64 + x], in ? 0xFF8000u : 0x102030u) << x << "," << y;
    }

  for (Kind kind : {Kind::YUY2, Kind::UYVY}) {
    std::vector<uint8_t> packed(720 * 2 * 288);
    std::mt19937 rng(3);
    // The bytes take all values, including codes outside the video range, so a copy that went
    // through a colour conversion and back would alter some of them.
    for (auto& b : packed) b = uint8_t(rng());
    IDirectDrawSurface7* a = Make(kind, 720, 288);
    IDirectDrawSurface7* b = Make(kind, 720, 288);
    WriteRows(a, packed, 720 * 2);
    ASSERT_EQ(b->Blt(nullptr, a, nullptr, DDBLT_WAIT, nullptr), DD_OK);
    EXPECT_EQ(ReadRows(b, 720 * 2), packed) << Name(kind);
  }
}

// Refused inputs answer their code and draw nothing.
TEST_F(DirectDrawTest, BadInputIsRefusedAndDrawsNothing) {
  IDirectDrawSurface7* src = Make(Kind::UYVY, 720, 288);
  IDirectDrawSurface7* dst = Make(Kind::Display, 400, 320);
  // Luma and chroma are all 128, which converts to a mid grey, so anything a refused blit drew
  // would stand out against the black destination.
  std::vector<uint8_t> packed(720 * 2 * 288, 0x80);
  WriteRows(src, packed, 720 * 2);  // grey
  DDBLTFX good{};
  good.dwSize = sizeof good;
  good.dwDDFX = DDBLTFX_MIRRORUPDOWN;
  DDBLTFX short_size = good;
  // Only the record size differs from the good one, so a refusal can't be put down to the effect
  // requested.
  short_size.dwSize = sizeof good - 4;
  struct Case {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT want;
  };
  // Each rectangle breaks one rule, and the bounds are missed by a single pixel where possible:
  // 721 against a width of 720, -1 against 0, 401 against 400.
  RECT outside{0, 0, 721, 288}, negative{-1, 0, 100, 100}, empty{10, 10, 10, 50}, upside{0, 100, 50, 20},
      dest_outside{300, 0, 401, 320};
  // The lambdas hold references to the surfaces and rectangles and run later, in the loop, after
  // the destination has been blackened.
  const Case cases[] = {
      {"source right past the width", [&] { return dst->Blt(nullptr, src, &outside, DDBLT_WAIT, nullptr); },
       DDERR_INVALIDRECT},
      {"source left negative", [&] { return dst->Blt(nullptr, src, &negative, DDBLT_WAIT, nullptr); },
       DDERR_INVALIDRECT},
      {"empty source", [&] { return dst->Blt(nullptr, src, &empty, DDBLT_WAIT, nullptr); },
       DDERR_INVALIDRECT},
      {"source bottom above top", [&] { return dst->Blt(nullptr, src, &upside, DDBLT_WAIT, nullptr); },
       DDERR_INVALIDRECT},
      {"destination past the width",
       [&] { return dst->Blt(&dest_outside, src, nullptr, DDBLT_WAIT, nullptr); }, DDERR_INVALIDRECT},
      {"effects without a record", [&] { return dst->Blt(nullptr, src, nullptr, DDBLT_DDFX, nullptr); },
       DDERR_INVALIDPARAMS},
      {"effects record of the wrong size",
       [&] { return dst->Blt(nullptr, src, nullptr, DDBLT_DDFX, &short_size); }, DDERR_INVALIDPARAMS},
      {"fill without a record", [&] { return dst->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, nullptr); },
       DDERR_INVALIDPARAMS},
      {"no source", [&] { return dst->Blt(nullptr, nullptr, nullptr, DDBLT_WAIT, nullptr); },
       DDERR_INVALIDPARAMS},
      {"unlock of a surface not locked", [&] { return dst->Unlock(nullptr); }, DDERR_NOTLOCKED},
  };
  for (const Case& c : cases) {
    DDBLTFX black{};
    black.dwSize = sizeof black;
    ASSERT_EQ(dst->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &black), DD_OK);
    EXPECT_EQ(c.call(), c.want) << c.name;
    // This read locks the destination, so it also relies on the refused call not having left the
    // surface locked.
    auto px = ReadXrgb(dst);
    EXPECT_EQ(std::count(px.begin(), px.end(), 0u), ptrdiff_t(px.size())) << c.name << " drew";
  }
  // The same blit with a good record draws.
  ASSERT_EQ(dst->Blt(nullptr, src, nullptr, DDBLT_DDFX | DDBLT_WAIT, &good), DD_OK);
  // The good record is the control: it shows that the same source, destination and effects flag do
  // draw, so the black results above come from the refusals.
  EXPECT_NE(ReadXrgb(dst)[0], 0u);
}

// A locked surface is busy for a second Lock and for blits either way;
// unlocked it serves again.
TEST_F(DirectDrawTest, LockedSurfaceIsBusy) {
  IDirectDrawSurface7* a = Make(Kind::YUY2, 720, 288);
  IDirectDrawSurface7* b = Make(Kind::Display, 400, 320);
  DDSURFACEDESC2 d{};
  d.dwSize = sizeof d;
  ASSERT_EQ(a->Lock(nullptr, &d, 0, nullptr), DD_OK);
  DDSURFACEDESC2 again{};
  again.dwSize = sizeof again;
  EXPECT_EQ(a->Lock(nullptr, &again, 0, nullptr), DDERR_SURFACEBUSY);
  // The busy answer must come even with DDBLT_WAIT. The Unlock that would end a wait is further
  // down on this same thread, so a blit that waited would never return.
  EXPECT_EQ(b->Blt(nullptr, a, nullptr, DDBLT_WAIT, nullptr), DDERR_SURFACEBUSY);
  ASSERT_EQ(a->Unlock(nullptr), DD_OK);
  EXPECT_EQ(b->Blt(nullptr, a, nullptr, DDBLT_WAIT, nullptr), DD_OK);
  // The blit above must leave no lock behind on its source, so a further Unlock finds nothing to
  // release.
  EXPECT_EQ(a->Unlock(nullptr), DDERR_NOTLOCKED);
}

// Descriptions the device refuses, and the primary that exists once.
TEST_F(DirectDrawTest, CreateSurfaceRefusesBadDescriptions) {
  struct Case {
    const char* name;
    // Each change is applied to a fresh, valid YUY2 description, so the altered field is the only
    // reason for the refusal.
    std::function<void(DDSURFACEDESC2&)> change;
    HRESULT want;
  };
  const Case cases[] = {
      {"record size wrong", [](DDSURFACEDESC2& d) { d.dwSize = 124; }, DDERR_INVALIDPARAMS},
      {"no caps", [](DDSURFACEDESC2& d) { d.dwFlags &= ~DDSD_CAPS; }, DDERR_INVALIDPARAMS},
      {"zero size", [](DDSURFACEDESC2& d) { d.dwWidth = d.dwHeight = 0; }, DDERR_INVALIDPARAMS},
      {"huge", [](DDSURFACEDESC2& d) { d.dwWidth = 0x40000000; }, DDERR_INVALIDPARAMS},
      {"no height given", [](DDSURFACEDESC2& d) { d.dwFlags &= ~DDSD_HEIGHT; }, DDERR_INVALIDPARAMS},
      {"pixel format size wrong", [](DDSURFACEDESC2& d) { d.ddpfPixelFormat.dwSize = 28; },
       DDERR_INVALIDPARAMS},
      {"unknown FOURCC",
       [](DDSURFACEDESC2& d) { d.ddpfPixelFormat.dwFourCC = MAKEFOURCC('V', '2', '1', '0'); },
       DDERR_INVALIDPIXELFORMAT},
  };
  for (const Case& c : cases) {
    DDSURFACEDESC2 d = Describe(Kind::YUY2, 720, 288);
    c.change(d);
    // The pointer starts as a non-null marker that is never dereferenced, so the null check below
    // proves that the failed call cleared it.
    IDirectDrawSurface7* s = reinterpret_cast<IDirectDrawSurface7*>(1);
    EXPECT_EQ(dd_->CreateSurface(&d, &s, nullptr), c.want) << c.name;
    EXPECT_EQ(s, nullptr) << c.name;
  }

  // The fixture's device already has its cooperative level, so a second device without one is
  // needed. The description it gets is valid, which leaves the missing level as the only fault.
  IDirectDraw7* fresh = nullptr;
  ASSERT_EQ(DirectDrawCreateEx(nullptr, reinterpret_cast<void**>(&fresh), IID_IDirectDraw7, nullptr), DD_OK);
  DDSURFACEDESC2 d = Describe(Kind::Display, 16, 16);
  IDirectDrawSurface7* s = nullptr;
  EXPECT_EQ(fresh->CreateSurface(&d, &s, nullptr), DDERR_NOCOOPERATIVELEVELSET);
  // Released here because TearDown knows only dd_ and the listed surfaces, and its live-object
  // count would otherwise be one too high.
  fresh->Release();

  DDSURFACEDESC2 p{};
  p.dwSize = sizeof p;
  // The primary is described by its caps alone, with no width, height or pixel format.
  p.dwFlags = DDSD_CAPS;
  p.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
  IDirectDrawSurface7* primary = nullptr;
  ASSERT_EQ(dd_->CreateSurface(&p, &primary, nullptr), DD_OK);
  // Handing the primary to surfaces_ lets TearDown release it before the device, and it stays
  // alive while the second one is requested.
  surfaces_.push_back(primary);
  IDirectDrawSurface7* second = nullptr;
  EXPECT_EQ(dd_->CreateSurface(&p, &second, nullptr), DDERR_PRIMARYSURFACEALREADYEXISTS);
  EXPECT_EQ(second, nullptr);
}

}  // namespace
}  // namespace ddraw_test
