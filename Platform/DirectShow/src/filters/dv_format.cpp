/*
 * Checks the block structure of DV frames, builds and recognises the media types that describe
 * them, and extracts a frame's sound. The two System constants tie this together: a size, line
 * count or format flag is mapped to one of them, and code then compares their addresses, so a
 * copied System would not be recognised as 625 lines. Sound extraction runs FFmpeg's demuxer over
 * the frame in memory through a read and a seek callback sharing one position. Frames should pass
 * the structure check before their sound is asked for.
 */
#include "dv_format.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarn::ds::dv {

namespace {

// The section type of block b (0..149) of a DIF sequence: header, two
// subcode, three VAUX, then nine groups of one audio and fifteen video.
int SectionOfBlock(size_t b) {
  // Audio blocks fall at 6, 22, 38 and so on up to 134: for b = 22, (22 - 6) % 16 is 0. The last
  // block, 149, leaves 15 and is video.
  if (b == 0) return 0;
  if (b < 3) return 1;
  if (b < 6) return 2;
  return (b - 6) % 16 == 0 ? 3 : 4;
}

}  // namespace

FrameCheck CheckFrame(const uint8_t* data, size_t size) {
  const System* system = SystemForBytes(size);
  // Must come before the header is read: it rules out null data and guarantees a full frame for
  // the indexing below.
  if (!system || !data) return FrameCheck::kWrongSize;
  // The DSF bit of the header block: 0 for 525 lines, 1 for 625.
  bool dsf = (data[3] & 0x80) != 0;
  if (dsf != (system == &kSystem625)) return FrameCheck::kWrongSystem;
  for (int seq = 0; seq < system->sequences; ++seq) {
    for (size_t b = 0; b < kBlocksPerSequence; ++b) {
      // Blocks lie end to end: block 2 of sequence 1 starts at (150 + 2) * 80 = 12160. Its top
      // three bits give the section type, and the top four bits of the second byte the sequence.
      const uint8_t* block = data + (size_t(seq) * kBlocksPerSequence + b) * kBlockBytes;
      int section = block[0] >> 5;
      int sequence = block[1] >> 4;
      if (section != SectionOfBlock(b) || sequence != seq) return FrameCheck::kBadBlock;
    }
  }
  return FrameCheck::kOk;
}

CMediaType VideoType(const System& system) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_dvsd);
  mt.SetFormatType(&FORMAT_VideoInfo);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  std::memset(vih, 0, sizeof *vih);
  vih->AvgTimePerFrame = system.period;
  // Multiplied before dividing to keep precision: 120000 * 8 * 30000 / 1001 gives 28771228 bits a
  // second, and the 625-line system gives 28800000. The product exceeds 32 bits.
  vih->dwBitRate = DWORD(system.frame_bytes * 8 * system.rate_num / system.rate_den);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = 720;
  vih->bmiHeader.biHeight = system.lines;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 24;
  vih->bmiHeader.biCompression = MEDIASUBTYPE_dvsd.Data1;
  vih->bmiHeader.biSizeImage = DWORD(system.frame_bytes);
  mt.SetSampleSize(DWORD(system.frame_bytes));
  mt.SetTemporalCompression(FALSE);
  return mt;
}

CMediaType InterleavedType(const System& system, bool audio) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Interleaved);
  mt.SetSubtype(&MEDIASUBTYPE_dvsd);
  mt.SetFormatType(&FORMAT_DvInfo);
  auto* info = reinterpret_cast<DVINFO*>(mt.AllocFormatBuffer(sizeof(DVINFO)));
  std::memset(info, 0, sizeof *info);
  bool pal = &system == &kSystem625;
  // Audio source pack: 48 kHz, 16 bits, the system's 50/60 flag; all ones
  // when the frames carry no sound.
  info->dwDVAAuxSrc = audio ? (0xC0u | (pal ? 0x20u << 16 : 0u)) : 0xFFFFFFFFu;
  info->dwDVAAuxCtl = audio ? 0xC0u : 0xFFFFFFFFu;
  info->dwDVAAuxSrc1 = 0xFFFFFFFFu;
  info->dwDVAAuxCtl1 = 0xFFFFFFFFu;
  // This flag is what SystemOfType reads back to tell the systems apart in an interleaved type.
  info->dwDVVAuxSrc = pal ? 0x00200000u : 0u;
  info->dwDVVAuxCtl = 0;
  mt.SetSampleSize(DWORD(system.frame_bytes));
  mt.SetTemporalCompression(FALSE);
  return mt;
}

const System* SystemOfType(const CMediaType& mt) {
  if (mt.subtype != MEDIASUBTYPE_dvsd) return nullptr;
  if (mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.pbFormat &&
      mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    if (vih->bmiHeader.biWidth != 720) return nullptr;
    // The sign of the height only gives the orientation, so -576 and 576 both mean 625 lines.
    return SystemForLines(vih->bmiHeader.biHeight < 0 ? -vih->bmiHeader.biHeight : vih->bmiHeader.biHeight);
  }
  if (mt.majortype == MEDIATYPE_Interleaved && mt.formattype == FORMAT_DvInfo && mt.pbFormat &&
      mt.cbFormat >= sizeof(DVINFO)) {
    const auto* info = reinterpret_cast<const DVINFO*>(mt.pbFormat);
    return (info->dwDVVAuxSrc & 0x00200000u) ? &kSystem625 : &kSystem525;
  }
  return nullptr;
}

namespace {

// One frame's bytes as FFmpeg's input.
struct Memory {
  const uint8_t* data;
  size_t size;
  // Read position, kept between 0 and size by both callbacks, so size - at cannot wrap. The bytes
  // are borrowed and must outlive the demuxer.
  size_t at;
};
int ReadMemory(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  // The last read is cut to what is left: after three reads of 32768, a 120000-byte frame has
  // 21696 to give. Then end of file is reported, not 0.
  size_t n = std::min(size_t(size), m->size - m->at);
  if (n == 0) return AVERROR_EOF;
  std::memcpy(buf, m->data + m->at, n);
  m->at += n;
  return int(n);
}
int64_t SeekMemory(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  if (whence == AVSEEK_SIZE) return int64_t(m->size);
  // The mask removes FFmpeg's extra flag bits from whence, leaving the standard SEEK_ values.
  int64_t base = (whence & 3) == SEEK_CUR ? int64_t(m->at) : (whence & 3) == SEEK_END ? int64_t(m->size) : 0;
  int64_t to = base + offset;
  if (to < 0 || to > int64_t(m->size)) return AVERROR(EINVAL);
  m->at = size_t(to);
  return to;
}

}  // namespace

HRESULT SoundOfFrame(const uint8_t* frame, size_t size, std::vector<uint8_t>* sound) {
  sound->clear();
  Memory memory{frame, size, 0};
  constexpr int kBuffer = 1 << 15;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) return E_OUTOFMEMORY;
  AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, &memory, &ReadMemory, nullptr, &SeekMemory);
  if (!io) {
    av_free(buffer);
    return E_OUTOFMEMORY;
  }
  AVFormatContext* ctx = avformat_alloc_context();
  HRESULT hr = S_OK;
  if (!ctx) {
    hr = E_OUTOFMEMORY;
  } else {
    ctx->pb = io;
    // The demuxer's close then leaves io alone, which is why it is freed separately at the end.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (avformat_open_input(&ctx, nullptr, av_find_input_format("dv"), nullptr) < 0) {
      hr = VFW_E_INVALID_FILE_FORMAT;  // ctx is freed by the failed open
    } else {
      AVPacket* packet = av_packet_alloc();
      while (packet && av_read_frame(ctx, packet) >= 0) {
        AVStream* st = ctx->streams[packet->stream_index];
        // The first pair of channels (one stereo block) is the stream carried.
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && sound->empty() &&
            st->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE && st->codecpar->ch_layout.nb_channels == 2) {
          sound->assign(packet->data, packet->data + packet->size);
        }
        av_packet_unref(packet);
      }
      av_packet_free(&packet);
      avformat_close_input(&ctx);
    }
  }
  // Freed through io because FFmpeg may have replaced the buffer first allocated.
  av_freep(&io->buffer);
  avio_context_free(&io);
  return hr;
}

}  // namespace tarn::ds::dv
