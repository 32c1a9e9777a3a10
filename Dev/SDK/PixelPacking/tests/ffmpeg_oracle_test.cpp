// Independent oracles from FFmpeg's libraries: swscale's unscaled planar to
// packed reorders, and libavcodec's v210 decoder.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Pixpack.h"
#include "pixpack_internal.h"
#include "test_util.h"

#ifdef PIXPACK_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#endif

using namespace pixpack_test;

namespace {

#ifdef PIXPACK_HAVE_FFMPEG

// swscale, same size in and out: a pure byte reorder for these formats.
void Swscale(int w, int h, AVPixelFormat from, const uint8_t* const planes[3], const int strides[3],
             AVPixelFormat to, uint8_t* dst, int dstStride) {
  // The context is built and freed on every call. If creation fails, ASSERT_NE returns from this
  // helper only, so the caller carries on with its zero-filled output and its own comparison runs
  // as well.
  SwsContext* c = sws_getContext(w, h, from, w, h, to, SWS_POINT, nullptr, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  // swscale takes arrays of plane pointers and strides. The packed destination fills only the
  // first entry, and the planar source leaves the fourth null.
  uint8_t* d[4] = {dst, nullptr, nullptr, nullptr};
  int ds[4] = {dstStride, 0, 0, 0};
  const int s[4] = {strides[0], strides[1], strides[2], 0};
  const uint8_t* p[4] = {planes[0], planes[1], planes[2], nullptr};
  sws_scale(c, p, s, 0, h, d, ds);
  sws_freeContext(c);
}

struct Planes {
  std::vector<uint8_t> y, u, v;
};
// Braced initialisation evaluates left to right, so the y, u and v draws come in a fixed order and
// a seed reproduces the same planes.
Planes RandomPlanes(std::mt19937& rng, size_t lumaBytes, size_t chromaBytes) {
  return Planes{RandomBytes(rng, lumaBytes), RandomBytes(rng, chromaBytes), RandomBytes(rng, chromaBytes)};
}

// Each block runs one converter and swscale on the same random planes and expects identical bytes.
// The converters take V before U, while swscale's plane arrays are in Y, U, V order, so the two
// lists differ on purpose.
TEST(PixpackFfmpeg, PlanarConvertersEqualSwscaleReorders) {
  std::mt19937 rng(20261214);
  struct Size {
    int w, h;
  };
  // Every height is a multiple of 4: 4:2:0 halves the chroma rows, and the field check below
  // halves them again. Height 4 gives each field two luma rows and one chroma row.
  for (Size s : {Size{720, 16}, Size{1920, 8}, Size{64, 12}, Size{2048, 4}}) {
    SCOPED_TRACE(s.w);
    const int w = s.w, h = s.h;
    // 4:2:2, continuous planes.
    {
      Planes p = RandomPlanes(rng, size_t(w) * h, size_t(w / 2) * h);
      std::vector<uint8_t> ours(size_t(w) * 2 * h), theirs(ours.size());
      Planar422toYUY2(p.y.data(), p.v.data(), p.u.data(), ours.data(), w, h, 0, 2 * w);
      const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
      const int strides[3] = {w, w / 2, w / 2};
      Swscale(w, h, AV_PIX_FMT_YUV422P, planes, strides, AV_PIX_FMT_YUYV422, theirs.data(), 2 * w);
      EXPECT_EQ(ours, theirs);
    }
    // 4:2:0 progressive to UYVY.
    const int pitch = w + 32;
    // Rows are 32 luma and 16 chroma bytes longer than the picture, so a converter that stepped by
    // width instead of pitch would produce different bytes. Both 4:2:0 blocks share these planes.
    Planes p = RandomPlanes(rng, size_t(pitch) * h, size_t(pitch / 2) * (h / 2));
    {
      std::vector<uint8_t> ours(size_t(w) * 2 * h), theirs(ours.size());
      I420_UYVY(p.y.data(), p.v.data(), p.u.data(), ours.data(), w, h, pitch, 2 * w);
      const uint8_t* planes[3] = {p.y.data(), p.u.data(), p.v.data()};
      const int strides[3] = {pitch, pitch / 2, pitch / 2};
      Swscale(w, h, AV_PIX_FMT_YUV420P, planes, strides, AV_PIX_FMT_UYVY422, theirs.data(), 2 * w);
      EXPECT_EQ(ours, theirs);
    }
    // 4:2:0 with field-interleaved chroma to YUY2: each field is a progressive
    // 4:2:0 picture (every other luma and chroma row).
    {
      std::vector<uint8_t> ours(size_t(w) * 2 * h), theirs(ours.size());
      I420toYUY2(p.y.data(), p.v.data(), p.u.data(), ours.data(), w, h, pitch, 2 * w);
      // Field 1 starts one row down in every plane, and doubled strides skip the other field's
      // rows. Luma row 5, for example, is row 2 of field 1 and takes that field's chroma row 1,
      // which is plane row 2 * 1 + 1 = 3. The output stride of 4 * w likewise steps over two rows
      // of 2 * w bytes.
      for (int field = 0; field < 2; ++field) {
        const uint8_t* planes[3] = {p.y.data() + field * pitch, p.u.data() + field * (pitch / 2),
                                    p.v.data() + field * (pitch / 2)};
        const int strides[3] = {2 * pitch, 2 * (pitch / 2), 2 * (pitch / 2)};
        Swscale(w, h / 2, AV_PIX_FMT_YUV420P, planes, strides, AV_PIX_FMT_YUYV422,
                theirs.data() + field * 2 * w, 4 * w);
      }
      EXPECT_EQ(ours, theirs);
    }
  }
}

// Decodes a V210 frame with libavcodec into 10-bit planar samples.
struct Decoded {
  std::vector<std::vector<uint16_t>> y, cb, cr;
};
// Returns false if the decoder is absent, fails, or yields anything but 10-bit 4:2:2. Rows are
// appended to out, so it must arrive empty; on failure it is left untouched.
bool FfmpegDecodeV210(const std::vector<uint8_t>& frame, int w, int h, Decoded& out) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_V210);
  if (!codec) return false;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // A raw V210 packet carries no dimensions, so they must be set before the codec is opened.
  ctx->width = w;
  ctx->height = h;
  bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  if (ok) {
    av_new_packet(pkt, static_cast<int>(frame.size()));
    std::memcpy(pkt->data, frame.data(), frame.size());
    ok = avcodec_send_packet(ctx, pkt) == 0 && avcodec_receive_frame(ctx, f) == 0 &&
         f->format == AV_PIX_FMT_YUV422P10LE;
  }
  if (ok) {
    for (int r = 0; r < h; ++r) {
      auto row = [&](int plane, int n) {
        // linesize counts bytes, so the row offset is applied before the cast to 16-bit samples.
        const uint16_t* p =
            reinterpret_cast<const uint16_t*>(f->data[plane] + size_t(r) * f->linesize[plane]);
        return std::vector<uint16_t>(p, p + n);
      };
      out.y.push_back(row(0, w));
      out.cb.push_back(row(1, w / 2));
      out.cr.push_back(row(2, w / 2));
    }
  }
  // Reached on success and failure alike. The rows were copied into vectors, so nothing in out
  // points into the freed frame.
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return ok;
}

// The expected samples come from the library's own EncodeV210Samples, so FFmpeg judges how they
// are packed, not the colour conversion behind them.
TEST(PixpackFfmpeg, V210PackingDecodesToTheEncodersSamples) {
  std::mt19937 rng(7210);
  for (int w : {720, 1280, 1920, 2048}) {
    for (unsigned long kind : {4ul, 6ul}) {
      SCOPED_TRACE(std::to_string(w) + " kind " + std::to_string(kind));
      const int h = 4;
      const size_t line = pixpack::V210LineBytes(w);
      std::vector<uint8_t> frame(line * h);
      std::vector<std::vector<uint16_t>> ys(h), cbs(h), crs(h);
      for (int r = 0; r < h; ++r) {
        std::vector<uint8_t> src = RandomBytes(rng, size_t(4) * w);
        // Alternate rows switch the flag, so one frame covers both level settings.
        const unsigned long flag = r & 1;
        CompressStripV210(reinterpret_cast<char*>(frame.data() + r * line), src.data(), kind, w, flag, 0);
        // Each 16 bytes hold 6 luma and 3 samples of each chroma, padding included. At width 1280
        // a line is 3456 bytes, or 216 groups: 1296 luma and 648 of each chroma.
        ys[r].resize(line / 16 * 6);
        cbs[r].resize(line / 16 * 3);
        crs[r].resize(line / 16 * 3);
        ASSERT_EQ(
            pixpack::EncodeV210Samples(src.data(), kind, w, flag, ys[r].data(), cbs[r].data(), crs[r].data()),
            line / 16 * 6);
      }
      Decoded d;
      ASSERT_TRUE(FfmpegDecodeV210(frame, w, h, d));
      for (int r = 0; r < h; ++r) {
        // FFmpeg returns only the visible width, so the padding samples (16 luma at width 1280)
        // are cut off before comparing.
        EXPECT_EQ(d.y[r], std::vector<uint16_t>(ys[r].begin(), ys[r].begin() + w)) << r;
        EXPECT_EQ(d.cb[r], std::vector<uint16_t>(cbs[r].begin(), cbs[r].begin() + w / 2)) << r;
        EXPECT_EQ(d.cr[r], std::vector<uint16_t>(crs[r].begin(), crs[r].begin() + w / 2)) << r;
      }
    }
  }
}

#else
// The same test names exist without FFmpeg, so the run reports them as skipped instead of dropping
// them.
TEST(PixpackFfmpeg, PlanarConvertersEqualSwscaleReorders) { GTEST_SKIP() << "FFmpeg libraries not found"; }
TEST(PixpackFfmpeg, V210PackingDecodesToTheEncodersSamples) { GTEST_SKIP() << "FFmpeg libraries not found"; }
#endif

// RGB to V210 and back stays within 2 per channel away from colour edges
// (blocks of one colour; chroma is shared between neighbours).
TEST(PixpackV210RoundTrip, RgbThroughV210WithinTwo) {
  std::mt19937 rng(4221);
  struct Case {
    unsigned long width, flag;
    int lo, hi;  // component range: full range, or video levels for the flag
  };
  for (const Case& c : {Case{720, 0, 0, 255}, Case{1920, 0, 0, 255}, Case{2048, 0, 0, 255},
                        Case{1280, 0, 0, 255}, Case{720, 1, 16, 235}, Case{1920, 1, 16, 235}}) {
    SCOPED_TRACE(std::to_string(c.width) + " flag " + std::to_string(c.flag));
    const size_t block = 16;
    std::vector<uint8_t> src(4 * c.width);
    std::uniform_int_distribution<int> comp(c.lo, c.hi);
    for (size_t b = 0; b < c.width; b += block) {
      const uint8_t r = uint8_t(comp(rng)), g = uint8_t(comp(rng)), bl = uint8_t(comp(rng));
      for (size_t i = b; i < std::min(b + block, size_t(c.width)); ++i)
        src[4 * i] = bl, src[4 * i + 1] = g, src[4 * i + 2] = r, src[4 * i + 3] = 0;
    }
    std::vector<uint8_t> line(pixpack::V210LineBytes(c.width)), back(4 * c.width);
    CompressStripV210(reinterpret_cast<char*>(line.data()), src.data(), 4, c.width, c.flag, 0);
    DecompressStripV210(reinterpret_cast<char*>(line.data()), back.data(), 4, 4 * c.width, c.width, c.flag,
                        16);
    int worst = 0;
    for (size_t i = 0; i < c.width; ++i) {
      // Pixels 2 to 12 of each 16 are compared. At the right edge, pixel 13 averages the chroma of
      // sites 12 and 14, and site 14 already mixes in pixel 16 of the next colour.
      if (i % block < 2 || i % block >= block - 3) continue;  // near a colour edge
      for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(int(back[4 * i + k]) - int(src[4 * i + k])));
      // The source's fourth byte is 0, so 255 here must come from the decoder.
      ASSERT_EQ(back[4 * i + 3], 255);
    }
    EXPECT_LE(worst, 2);
  }
}

}  // namespace
