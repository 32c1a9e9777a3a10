// The codec's row converters against the python reference of their
// definition, at the usual widths and at odd and uneven ones (every row byte
// written and none past it, nothing read past the row); the tables and the
// definition's own values; the DV10 rows against Pixpack's 10-bit strip
// converters; V210 rows against FFmpeg's v210 codec.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "Pixpack.h"
#include "colour_tables.h"
#include "reference.h"
#include "row_codecs.h"

#ifdef TFCODEC_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}
#endif

using namespace tfcodec;
using namespace tfcodec_test;

namespace {

// The converters are const and the codec classes hold no data members, so every test can share
// these objects.
const DV10Codec kDv10;
const V210Codec kV210;

// The name is also the prefix of the reference's operation, as in "dv10-encode", so it must match
// what the python script accepts.
struct Fmt {
  const char* name;
  const RowCodec* codec;
};
const Fmt kFormats[] = {{"dv10", &kDv10}, {"v210", &kV210}};

PixelKind KindOf(const std::string& k) { return k == "b64a" ? PixelKind::kB64a : PixelKind::kArgb32; }

// Fills the bytes after a row or a decoded line. A converter that writes too far changes them.
constexpr uint8_t kGuard = 0xA5;

// The fixed values come first so that they are checked even where python is missing; the
// comparison of whole tables follows.
TEST(CodecRows, TablesEqualTheReferenceAndTheDefinitionsValues) {
  const ColourTables& t = Tables();
  EXPECT_EQ(t.rec601.y[64], 0);
  // Table values carry six fraction bits, which the decoders shift away: 16320 >> 6 = 255, so luma
  // 940 is full white and 64 is black.
  EXPECT_EQ(t.rec601.y[940], 16320);
  // One step either side of the neutral 512 gives -25 and 26. The rounding is not symmetric about
  // zero, and a table built with symmetric rounding would fail here.
  EXPECT_EQ(t.rec601.cr_r[511], -25);
  EXPECT_EQ(t.rec601.cr_r[513], 26);
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  std::vector<uint8_t> ref;
  ASSERT_TRUE(Reference("tables", 0, "argb", 0, {}, &ref));
  // The columns are joined in the order the reference writes them: five of 1024 entries for each
  // of the two matrices, then nine of 256. That makes 10240 + 2304 = 12544 values, or 25088 bytes.
  std::vector<int16_t> ours;
  for (const DecodeTables* d : {&t.rec601, &t.rec709})
    for (const int16_t* col : {d->y, d->cr_r, d->cb_g, d->cr_g, d->cb_b})
      ours.insert(ours.end(), col, col + 1024);
  for (const int16_t* col : {t.yr, t.yg, t.yb, t.cbr, t.cbg, t.cbb, t.crr, t.crg, t.crb})
    ours.insert(ours.end(), col, col + 256);
  // The sizes have to agree first, because memcmp reads ref.size() bytes from both buffers.
  ASSERT_EQ(ref.size(), ours.size() * 2);
  EXPECT_EQ(std::memcmp(ref.data(), ours.data(), ref.size()), 0);
}

// Every converter on random lines at widths of whole groups, odd widths and
// even widths that end in a partial group, from and to both pixel kinds.
TEST(CodecRows, EveryConverterEqualsThePythonReferenceWithinItsRow) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  const int kWidths[] = {720, 1280, 1920, 1, 7, 9, 13, 721, 12, 20, 1000, 1002};
  const int kLines = 2;
  std::mt19937 rng(20261215);
  std::printf("seed 20261215\n");
  for (const Fmt& f : kFormats)
    for (int w : kWidths)
      for (const char* kind : {"argb", "b64a"}) {
        SCOPED_TRACE(std::string(f.name) + " width " + std::to_string(w) + " " + kind);
        const PixelKind k = KindOf(kind);
        // Rows can be very short: at width 1 a v210 row is 8 / 3 = 2 bytes and a DV10 row is 5.
        const size_t row = size_t(f.codec->RowBytes(w));
        const size_t bpp = size_t(BytesPerPixel(k));
        // Encoder: random source lines; every row byte written (two fills
        // give the same row), nothing past it.
        const size_t src_px = size_t(f.codec->SourcePixels(w));
        std::vector<uint8_t> src = RandomPixels(rng, src_px * kLines, k == PixelKind::kB64a);
        std::vector<uint8_t> want;
        ASSERT_TRUE(Reference(std::string(f.name) + "-encode", w, kind, kLines, src, &want));
        ASSERT_EQ(want.size(), row * kLines);
        for (int line = 0; line < kLines; ++line) {
          // A byte the encoder skips stays 0x00 in one buffer and 0xFF in the other, so comparing
          // the two finds it even if its fill happened to match the reference.
          std::vector<uint8_t> a(row + 64, 0x00), b(row + 64, 0xFF);
          std::memset(a.data() + row, kGuard, 64), std::memset(b.data() + row, kGuard, 64);
          f.codec->EncodeLine(a.data(), src.data() + line * src_px * bpp, w, k);
          f.codec->EncodeLine(b.data(), src.data() + line * src_px * bpp, w, k);
          EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(row), b.begin())) << "a row byte left unwritten";
          EXPECT_TRUE(std::equal(a.begin(), a.begin() + long(row), want.begin() + long(line * row)));
          EXPECT_TRUE(std::all_of(a.begin() + long(row), a.end(), [](uint8_t x) { return x == kGuard; }))
              << "written past the row";
        }
        // Decoder: random compressed lines in buffers of exactly the row
        // bytes (ASan sees a read past them); exactly width + padding pixels.
        std::vector<uint8_t> comp = RandomBytes(rng, row * kLines);
        ASSERT_TRUE(Reference(std::string(f.name) + "-decode", w, kind, kLines, comp, &want));
        // Padding can exceed the picture itself: v210 at width 1 draws 48 pixels, and at 1000 it
        // draws 1008.
        const size_t out_px = size_t(w + f.codec->Padding(w));
        ASSERT_EQ(want.size(), out_px * bpp * kLines);
        for (int line = 0; line < kLines; ++line) {
          // Each row gets its own allocation with no slack. Decoding straight from comp would let
          // a read past the first row land unnoticed in the second.
          std::vector<uint8_t> in(comp.begin() + long(line * row), comp.begin() + long((line + 1) * row));
          std::vector<uint8_t> out(out_px * bpp + 64, kGuard);
          f.codec->DecodeLine(in.data(), out.data(), k, w);
          EXPECT_TRUE(std::equal(out.begin(), out.begin() + long(out_px * bpp),
                                 want.begin() + long(line * out_px * bpp)));
          EXPECT_TRUE(std::all_of(out.begin() + long(out_px * bpp), out.end(), [](uint8_t x) {
            return x == kGuard;
          })) << "drawn past width + padding";
        }
      }
}

TEST(CodecRows, TheDefinitionsEdgeCases) {
  // White and black through the DV10 encoder; back through the decoder.
  std::vector<uint8_t> white(8 * 4), black(8 * 4);
  // Eight pixels are one DV10 group of 20 bytes. Only alpha is set for black, as the other
  // channels are already zero.
  for (int i = 0; i < 8; ++i) {
    white[i * 4] = 255, white[i * 4 + 1] = white[i * 4 + 2] = white[i * 4 + 3] = 255;
    black[i * 4] = 255;
  }
  uint8_t row[20];
  kDv10.EncodeLine(row, white.data(), 8, PixelKind::kArgb32);
  // Bytes 0 to 3 hold the low two bits of four samples each, and the bytes from 4 on hold the high
  // eight. White's Y is 235 << 2 = 940 with low bits 0.
  EXPECT_EQ(row[4] << 2 | (row[0] & 3), 940) << "Y";
  EXPECT_EQ(row[5] << 2 | (row[0] >> 2 & 3), 512) << "Cb";
  EXPECT_EQ(row[7] << 2 | (row[0] >> 6 & 3), 512) << "Cr";
  kDv10.EncodeLine(row, black.data(), 8, PixelKind::kArgb32);
  EXPECT_EQ(row[4] << 2 | (row[0] & 3), 64);
  // Y 64 / 940 with neutral chroma decode to black / white.
  for (int y : {64, 940}) {
    uint8_t in[20];
    // Puts the low bits of both lumas of a pair into one byte and leaves the chroma bits at zero.
    // With a high byte of 128 the chroma is 128 << 2 = 512, the neutral value.
    for (int k = 0; k < 4; ++k) in[k] = uint8_t((y & 3) | (y & 3) << 4);
    for (int k = 0; k < 4; ++k)
      in[4 + 4 * k] = in[6 + 4 * k] = uint8_t(y >> 2), in[5 + 4 * k] = in[7 + 4 * k] = 128;
    uint8_t out[32];
    kDv10.DecodeLine(in, out, PixelKind::kArgb32, 8);
    for (int p = 0; p < 8; ++p) EXPECT_EQ(out[p * 4 + 1], y == 64 ? 0 : 255) << "pixel " << p;
  }
  // A one-group DV10 line: pixel 7's chroma averages pair 3 against 512.
  {
    uint8_t in[20] = {};
    for (int i = 4; i < 20; ++i) in[i] = 128;  // samples 512
    // Sample 13 is the Cb of pair 3 (3 * 4 + 1). Its low bits are the second pair of bits in byte
    // 3, so 0xC adds 3 and the sample read is 255 * 4 + 3 = 1023.
    in[4 + 13] = 255, in[3] = 0xC;             // Cb3 = 1020 (high 255, low bits 3 in byte 3)
    uint8_t got[32], want7[4];
    kDv10.DecodeLine(in, got, PixelKind::kArgb32, 8);
    const DecodeTables& t = Tables().rec601;
    // No pair follows the last one, so 512 stands in for its neighbour: (1023 + 512) >> 1 = 767.
    // The 32 is half of 64 and rounds the later shift by six.
    const int cb = (1023 + 512) >> 1, l = t.y[512] + 32;
    want7[3] = uint8_t(std::clamp((t.cb_b[cb] + l) >> 6, 0, 255));
    EXPECT_EQ(got[7 * 4 + 3], want7[3]);
  }
  // 1280 has its own row size: 1280 * 8 / 3 would give 3413, while 3456 is the size of 1296
  // pixels, the width with its 16 pixels of padding.
  EXPECT_EQ(kV210.RowBytes(1280), 3456);
  EXPECT_EQ(kV210.SourcePixels(1280), 1296);
  EXPECT_EQ(kV210.Padding(1280), 16);
  // The same V210 samples decode through 601 tables at 720 and 709 at 1920.
  {
    std::vector<uint8_t> in(5120, 0);
    for (size_t i = 0; i < in.size(); i += 4) {
      // Each word packs three 10-bit samples from the low bits up. The roles of the samples shift
      // from word to word, so only pixel 0, which comes from the first word, is checked.
      const uint32_t w = 700u | 300u << 10 | 800u << 20;  // Cb/Y/Cr mixes a colour
      std::memcpy(&in[i], &w, 4);
    }
    std::vector<uint8_t> sd(768 * 4), hd(1920 * 4);
    // The width alone selects the tables. At 720 the decoder uses only the first 1920 of the 5120
    // bytes.
    kV210.DecodeLine(in.data(), sd.data(), PixelKind::kArgb32, 720);
    kV210.DecodeLine(in.data(), hd.data(), PixelKind::kArgb32, 1920);
    const DecodeTables& t601 = Tables().rec601;
    const DecodeTables& t709 = Tables().rec709;
    // Pixel 0: Y 300, Cb 700, Cr 800.
    EXPECT_EQ(sd[1], uint8_t(std::clamp((t601.cr_r[800] + t601.y[300] + 32) >> 6, 0, 255)));
    EXPECT_EQ(hd[1], uint8_t(std::clamp((t709.cr_r[800] + t709.y[300] + 32) >> 6, 0, 255)));
    // Guards the two checks above: if both results were equal, for instance both clamped to 255,
    // they could not tell the tables apart.
    EXPECT_NE(sd[1], hd[1]);
  }
}

// Parts of the card SDK define the 10-bit strip converters alike: rows of
// whole groups are the same bytes both ways.
TEST(CodecRows, Dv10RowsEqualPixpacksStripConverters) {
  // The widths are multiples of eight, so no row ends in a partial group, where the two
  // implementations need not agree.
  std::mt19937 rng(7);
  for (int w : {720, 1280, 1920}) {
    SCOPED_TRACE(w);
    const size_t row = size_t(kDv10.RowBytes(w));
    std::vector<uint8_t> argb = RandomPixels(rng, size_t(w), false),
                         b64a = RandomPixels(rng, size_t(w), true);
    std::vector<uint8_t> ours(row), theirs(row);
    kDv10.EncodeLine(ours.data(), argb.data(), w, PixelKind::kArgb32);
    CompressStrip10Bit_QuickTime(reinterpret_cast<char*>(theirs.data()), argb.data(), 0, unsigned(w));
    EXPECT_EQ(ours, theirs) << "from 32-bit ARGB";
    kDv10.EncodeLine(ours.data(), b64a.data(), w, PixelKind::kB64a);
    CompressStrip16BitDV10Bit(reinterpret_cast<char*>(theirs.data()), reinterpret_cast<char*>(b64a.data()), 0,
                              unsigned(w), true);
    EXPECT_EQ(ours, theirs) << "from 'b64a'";
    std::vector<uint8_t> comp = RandomBytes(rng, row);
    // Pairs our pixel kind with Pixpack's output kind number and the bytes per pixel, from which
    // the output row length is computed.
    for (auto [kind, out_kind, bpp] :
         {std::tuple{PixelKind::kArgb32, 6ul, 4}, std::tuple{PixelKind::kB64a, 7ul, 8}}) {
      std::vector<uint8_t> a(size_t(w) * size_t(bpp)), b(a.size());
      kDv10.DecodeLine(comp.data(), a.data(), kind, w);
      DecompressStrip10Bit(reinterpret_cast<char*>(comp.data()), b.data(), out_kind, unsigned(w * bpp),
                           unsigned(w), 0, 1);
      EXPECT_EQ(a, b) << "decoded to output kind " << out_kind;
    }
  }
}

#ifdef TFCODEC_HAVE_FFMPEG

// One frame as separate 10-bit planes with the row padding removed. Cb and Cr hold half as many
// samples as Y.
struct V210Frame {
  std::vector<uint16_t> y, cb, cr;
};

// FFmpeg's v210 decoder on one frame of rows of `row` bytes.
bool FfmpegDecode(const std::vector<uint8_t>& data, int w, int h, V210Frame* out) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_V210);
  if (!codec) return false;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  // A raw v210 packet does not carry its dimensions, so they are set before the codec is opened.
  c->width = w, c->height = h;
  bool ok = avcodec_open2(c, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (ok) {
    // av_new_packet allocates the padding that libavcodec requires after the data; a packet
    // pointing straight at the vector would not have it.
    av_new_packet(pkt, int(data.size()));
    std::memcpy(pkt->data, data.data(), data.size());
  }
  // The format is checked last because the loop below reads the planes as 16-bit samples with
  // half-width chroma, which holds only for this layout.
  ok = ok && avcodec_send_packet(c, pkt) == 0 && avcodec_receive_frame(c, frame) == 0 &&
       frame->format == AV_PIX_FMT_YUV422P10;
  if (ok) {
    out->y.clear(), out->cb.clear(), out->cr.clear();
    // FFmpeg's line size may be larger than the visible samples, so each row is located by
    // linesize and only w or w / 2 samples are copied.
    for (int r = 0; r < h; ++r) {
      auto* y = reinterpret_cast<const uint16_t*>(frame->data[0] + r * frame->linesize[0]);
      auto* u = reinterpret_cast<const uint16_t*>(frame->data[1] + r * frame->linesize[1]);
      auto* v = reinterpret_cast<const uint16_t*>(frame->data[2] + r * frame->linesize[2]);
      out->y.insert(out->y.end(), y, y + w);
      out->cb.insert(out->cb.end(), u, u + w / 2);
      out->cr.insert(out->cr.end(), v, v + w / 2);
    }
  }
  // These run on failure as well as success, which is why the steps above record their result in
  // ok and do not return early.
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&c);
  return ok;
}

// FFmpeg's v210 encoder on a random 4:2:2 10-bit frame.
bool FfmpegEncode(std::mt19937& rng, int w, int h, std::vector<uint8_t>* out) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_V210);
  if (!codec) return false;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  c->width = w, c->height = h, c->pix_fmt = AV_PIX_FMT_YUV422P10, c->time_base = {1, 25};
  bool ok = avcodec_open2(c, codec, nullptr) == 0;
  AVFrame* frame = av_frame_alloc();
  // Format and dimensions must be set first, since av_frame_get_buffer sizes the planes from them.
  frame->format = AV_PIX_FMT_YUV422P10, frame->width = w, frame->height = h;
  ok = ok && av_frame_get_buffer(frame, 0) == 0;
  AVPacket* pkt = av_packet_alloc();
  if (ok) {
    for (int p = 0; p < 3; ++p)
      for (int r = 0; r < h; ++r) {
        auto* s = reinterpret_cast<uint16_t*>(frame->data[p] + r * frame->linesize[p]);
        // Samples run from 4 to 1019, which keeps the codes at both ends of the 10-bit range out
        // of the frame.
        for (int x = 0; x < (p ? w / 2 : w); ++x) s[x] = uint16_t(4 + rng() % 1016);
      }
    ok = avcodec_send_frame(c, frame) == 0 && avcodec_receive_packet(c, pkt) == 0;
    if (ok) out->assign(pkt->data, pkt->data + pkt->size);
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&c);
  return ok;
}

// Splits v210 rows into planes without FFmpeg, so the reference's bytes can be compared with
// FFmpeg's decoded samples. The width must be even, as pixels are taken in pairs.
V210Frame Unpack(const std::vector<uint8_t>& data, int w, int h, int row) {
  V210Frame f;
  for (int r = 0; r < h; ++r) {
    std::vector<uint16_t> s;
    // Six pixels take four words, rounded up to whole groups. At 1280 that is 214 groups or 3424
    // bytes, so the rest of the 3456-byte row is not read.
    for (int i = 0; i < (w + 5) / 6 * 4; ++i) {
      uint32_t word;
      std::memcpy(&word, &data[size_t(r * row + i * 4)], 4);
      for (int k = 0; k < 3; ++k) s.push_back(uint16_t(word >> (10 * k) & 0x3FF));
    }
    // After unpacking, every four samples are Cb, Y, Cr, Y for two pixels, wherever the word
    // boundaries fell.
    for (int k = 0; k < w / 2; ++k)
      f.cb.push_back(s[4 * k]), f.y.push_back(s[4 * k + 1]), f.cr.push_back(s[4 * k + 2]),
          f.y.push_back(s[4 * k + 3]);
  }
  return f;
}

// Compares our rows, read by FFmpeg, with the reference's rows, read by Unpack. An agreement
// therefore does not rest on our own decoder.
TEST(CodecFfmpeg, EncodedSamplesUnpackWithFfmpegToTheReferencesValues) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  std::mt19937 rng(11);
  const int h = 4;
  for (int w : {720, 1280, 1920})
    for (const char* kind : {"argb", "b64a"}) {
      SCOPED_TRACE(std::to_string(w) + " " + kind);
      const PixelKind k = KindOf(kind);
      const size_t px = size_t(kV210.SourcePixels(w)), row = size_t(kV210.RowBytes(w));
      std::vector<uint8_t> src = RandomPixels(rng, px * h, k == PixelKind::kB64a), ours(row * h), want;
      for (int r = 0; r < h; ++r)
        kV210.EncodeLine(ours.data() + r * row, src.data() + r * px * size_t(BytesPerPixel(k)), w, k);
      ASSERT_TRUE(Reference("v210-encode", w, kind, h, src, &want));
      V210Frame theirs;
      ASSERT_TRUE(FfmpegDecode(ours, w, h, &theirs));
      V210Frame ref = Unpack(want, w, h, int(row));
      // Only the visible width is compared. At 1280 the 16 pixels after it are encoded but appear
      // in neither set of planes.
      EXPECT_EQ(theirs.y, ref.y);
      EXPECT_EQ(theirs.cb, ref.cb);
      EXPECT_EQ(theirs.cr, ref.cr);
    }
}

// Here the rows come from two other packers, so the decoder is tested on input that our own
// encoder did not produce.
TEST(CodecFfmpeg, RowsPackedByFfmpegAndPixpackDecodeToTheReferencesPixels) {
  if (!HavePython()) GTEST_SKIP() << "python3 is not installed";
  std::mt19937 rng(13);
  const int h = 2;
  for (int w : {720, 1280, 1920}) {
    SCOPED_TRACE(w);
    const size_t row = size_t(kV210.RowBytes(w)), out_px = size_t(w + kV210.Padding(w));
    std::vector<uint8_t> packed_ff, packed_pp(row * h);
    ASSERT_TRUE(FfmpegEncode(rng, w, h, &packed_ff));
    // The decode loop steps through the packet by our row size, so a different FFmpeg stride would
    // shift every line after the first.
    ASSERT_EQ(packed_ff.size(), row * h) << "FFmpeg's rows are the codec's rows at this width";
    std::vector<uint8_t> rgb = RandomPixels(rng, size_t(w) * h, false);
    for (int r = 0; r < h; ++r)
      CompressStripV210(reinterpret_cast<char*>(packed_pp.data() + r * row), rgb.data() + r * w * 4, 6,
                        unsigned(w), 0, 0);
    for (auto* packed : {&packed_ff, &packed_pp})
      for (const char* kind : {"argb", "b64a"}) {
        const PixelKind k = KindOf(kind);
        const size_t bpp = size_t(BytesPerPixel(k));
        std::vector<uint8_t> want, ours(out_px * bpp * h);
        ASSERT_TRUE(Reference("v210-decode", w, kind, h, *packed, &want));
        // Output lines are out_px apart, not w: at 1280 each line is 1296 pixels, and a step of
        // 1280 would overwrite the padding of the line before.
        for (int r = 0; r < h; ++r)
          kV210.DecodeLine(packed->data() + r * row, ours.data() + r * out_px * bpp, k, w);
        EXPECT_EQ(ours, want) << (packed == &packed_ff ? "FFmpeg" : "Pixpack") << " rows, " << kind;
      }
  }
}

#endif

}  // namespace
