// Writing: frames into their slots, audio into the side files, and at close
// the audio appended after the frames, the data header, and the movie
// structure QuickTime builds over that data.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TXQTPremiere.h"
#include "header.h"
#include "movie_internal.h"
#include "runtime_binding.h"

using namespace txqt;

namespace txqt {

// Stores frames and audio during recording and turns them into a finished movie at Close.
// WriteImageFrame fills slots in the data file while WriteAudioFrame adds to one side file per
// stream, and both keep the counts that Close relies on. Close then works in a fixed order:
// AppendAudio determines where each stream lies, BuildHeader records those places, and FinishMovie
// adds tracks that refer to the data already on disk. The aligned buffers made here serve the
// reading code too; they are zeroed, rounded up to whole 4096-byte pages, and released with
// freeAligned.
uint8_t* allocateAligned(size_t bytes) {
  const size_t rounded = (bytes + 4095) / 4096 * 4096;
  void* p = std::aligned_alloc(4096, rounded == 0 ? 4096 : rounded);
  if (p != nullptr) std::memset(p, 0, rounded == 0 ? 4096 : rounded);
  return static_cast<uint8_t*>(p);
}

void freeAligned(uint8_t* p) { std::free(p); }

// Field places and widths have to agree with what OpenOwnLayout reads for the V17 layout.
void writeTexts(uint8_t* b, const TXFileMetaDataTag& m) {
  auto put = [&](size_t at, size_t bytes, const char* text, size_t textBytes) {
    std::memset(b + at, 0, bytes);
    // Limited by the source array, which may lack a terminator, and by one less than the field, so
    // that a zero always ends the stored text. An 18-byte field keeps 17 characters.
    const size_t n = strnlen(text, std::min(bytes - 1, textBytes));
    std::memcpy(b + at, text, n);
  };
  put(block::kTimeCode, 18, m.timeCode, sizeof m.timeCode);
  put(block::kTimeCode2, 18, m.timeCode2, sizeof m.timeCode2);
  put(block::kTape, 40, m.tapeName, sizeof m.tapeName);
  put(block::kName2, 40, m.name2, sizeof m.name2);
  put(block::kText5, kBlockBytes - block::kText5, m.text5, sizeof m.text5);
}

}  // namespace txqt

int TXQTPremiere::WriteImageFrame(TXImageFormatTag* f) {
  if (m_throughQuickTime || !m_videoOpen || !m_writing || f == nullptr || f->buffer == nullptr)
    return TXQT_ERR_TRANSFER;
  // A frame number of -1 means the next frame, numbered by how many have been written so far.
  const int32_t number = f->frameNumber == -1 ? m_framesWritten : f->frameNumber;
  if (number < 0) return TXQT_ERR_TRANSFER;
  // The extra values go directly behind the picture bytes inside the caller's buffer, so that
  // buffer must be writable and have room for kFrameValueBytes more. They reach the disk because
  // the whole slot is written, not just the picture.
  if (f->hasFrameValues) std::memcpy(f->buffer + m_info.video.frameBytes, f->frameValues, kFrameValueBytes);
  // Overlapped writes carry no running position, so each one is placed at its slot, kDataOffset
  // plus number times m_slotBytes.
  if (m_overlapped) {
    const int result = m_data.SeekData(int64_t(kDataOffset), int64_t(number), int64_t(m_slotBytes), 0);
    if (result != 0) return result;
  }
  const int result = m_data.WriteData(f->buffer, m_slotBytes, f->wait);
  if (result != 0) return result;
  // Counted after the write was accepted. This number becomes the frame count in the header and
  // the number of video samples in the movie.
  ++m_framesWritten;
  return 0;
}

// Adds the data to the stream's side file in the order of the calls; the position field is not
// consulted. Streams are numbered from 1.
int TXQTPremiere::WriteAudioFrame(TXAudioFormatTag* a) {
  if (m_throughQuickTime || m_audioOpen == 0 || !m_writing || a == nullptr) return TXQT_ERR_TRANSFER;
  if (a->stream < 1 || a->stream > m_audioOpen || a->buffer == nullptr || a->bytes < 0) return TXQT_ERR_TRANSFER;
  const int result = m_audio[a->stream - 1].WriteData(a->buffer, DWORD(a->bytes), 1);
  if (result != 0) return result;
  // Kept in bytes here; AppendAudio converts it to sample frames.
  m_audioWritten[a->stream - 1] += a->bytes;
  return 0;
}

// Fills the header from m_info and the write counters. Stream places and lengths come from
// AppendAudio, so with audio present that has to run first.
void TXQTPremiere::BuildHeader(uint8_t* h) const {
  std::memset(h, 0, kHeaderBytes);
  // Two QuickTime atoms: an 8-byte wide atom, then an mdat whose size of 0 means it reaches to the
  // end of the file. The media data can therefore follow without its length being known here.
  const uint8_t atoms[16] = {0, 0, 0, 8, 'w', 'i', 'd', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
  std::memcpy(h, atoms, sizeof atoms);
  uint8_t* b = h + kBlockAt;
  // 23 characters and their terminating zero.
  std::memcpy(b, "ZELK QUICKTIME FILE 1.7", 24);
  const TXVideoFileInfoTag& v = m_info.video;
  const TXAudioFileInfoTag& a = m_info.audio;
  if (m_info.hasVideo == 1) {
    putLe32(b, block::kKind, uint32_t(v.kind));
    putLe32(b, block::kBits, uint32_t(v.bits));
    putLe32(b, block::kWord, uint32_t(v.wordSize));
    putLe32(b, block::kWidth, uint32_t(v.width));
    putLe32(b, block::kHeight, uint32_t(v.height));
    putLe32(b, block::kTimeScale, uint32_t(v.timeScale));
    putLe32(b, block::kFrameDuration, uint32_t(v.frameDuration));
    putLe32(b, block::kFrameBytes, uint32_t(v.frameBytes));
    putLe32(b, block::kSlotBytes, m_slotBytes);
    putLe32(b, block::kFieldMode, uint32_t(v.fieldMode));
    putLe32(b, block::kZeroOrOne, uint32_t(v.zeroOrOne));
    // Uses the number of frames actually written, not the frameCount held in m_info.
    putLe32(b, block::kFrameCount, uint32_t(m_framesWritten));
    putLe32(b, block::kPixelAspect, uint32_t(v.pixelAspect));
  }
  putLe32(b, block::kHasVideo, m_info.hasVideo == 1 ? 1 : 0);
  putLe32(b, block::kStreams, uint32_t(m_audioOpen));
  // Each 64-bit position is split with the low half first, the order in which OpenOwnLayout joins
  // it again. Position 0x100000200 is stored as 0x200 and 1.
  for (int i = 0; i < m_audioOpen; ++i) {
    putLe32(b, block::kStreamPos + 8 * i, uint32_t(m_audioDataPos[i]));
    putLe32(b, block::kStreamPos + 8 * i + 4, uint32_t(m_audioDataPos[i] >> 32));
    putLe32(b, block::kStreamLength + 4 * i, m_audioLength[i]);
  }
  if (m_audioOpen > 0) {
    // The index times 4 is the offset within the audio group, so the order is part of the file
    // layout: channels at index 3 lands on offset 12, where OpenOwnLayout looks for it. The sample
    // rate is stored as a whole number.
    const uint32_t fields[8] = {uint32_t(a.mustBeOne), uint32_t(a.mustBeZero), 0, uint32_t(a.channels),
                                uint32_t(a.sampleRate), uint32_t(a.bits), uint32_t(a.further104), uint32_t(a.bits2)};
    for (int i = 0; i < 8; ++i) putLe32(b, block::kAudio + 4 * i, fields[i]);
  }
  writeTexts(b, m_info.metaData);
}

// Appends each stream's side file after the frames, a second of audio at a
// time, and deletes the side file once it is copied.
int TXQTPremiere::AppendAudio(TXFileEx& data) {
  // The side files are just read here. Close settles what becomes of them after the header has
  // been written, so a failure on the way does not cost the recorded audio.
  const TXAudioFileInfoTag& a = m_info.audio;
  const uint32_t frameBytes = uint32_t(a.channels * a.bits / 8);
  // For 16-bit stereo this is 48000 * 4 = 192000 bytes.
  const uint32_t pieceBytes = 48000 * frameBytes;
  uint8_t* piece = allocateAligned(pieceBytes);
  if (piece == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  int result = 0;
  char text[64];
  for (int i = 0; i < m_audioOpen && result == 0; ++i) {
    DWORD high = 0;
    // The size is asked for again for each stream, so a stream starts where the one before it
    // ended.
    const DWORD low = data.GetFileSize(&high);
    const uint64_t at = uint64_t(high) << 32 | low;
    m_audioDataPos[i] = at;
    // Length is in sample frames: 384000 bytes of 16-bit stereo become 96000, two seconds.
    m_audioLength[i] = uint32_t(m_audioWritten[i] / frameBytes);
    result = data.SeekData(DWORD(at), LONG(at >> 32), 0, nullptr);
    // Recording left the side file positioned at its end, so it is rewound before it is read.
    if (result == 0) result = m_audio[i].SeekData(int64_t(0), int64_t(0), int64_t(0), 0);
    if (result != 0) {
      std::snprintf(text, sizeof text, "%d Audio Open Error:\n", result);
      OutputDebugStringA(text);
      break;
    }
    for (int64_t left = m_audioWritten[i]; left > 0 && result == 0;) {
      // The last piece may be short: 200000 bytes are copied as 192000 and then 8000.
      const DWORD bytes = DWORD(left < int64_t(pieceBytes) ? left : int64_t(pieceBytes));
      result = m_audio[i].ReadData(piece, bytes, 1);
      if (result != 0) {
        std::snprintf(text, sizeof text, "%d Audio Read Error:\n", result);
        OutputDebugStringA(text);
        break;
      }
      result = data.WriteData(piece, bytes, 1);
      if (result != 0) {
        std::snprintf(text, sizeof text, "%d Audio Write Error:\n", result);
        OutputDebugStringA(text);
        break;
      }
      std::snprintf(text, sizeof text, "%d Writing To Video File:\n", int(bytes));
      OutputDebugStringA(text);
      left -= bytes;
    }
  }
  freeAligned(piece);
  return result;
}

// Builds the movie structure over data already in the file. It starts and ends its own QuickTime
// session, and needs m_path, the frame count and the stream places still intact. Once setup
// succeeds, errors fall through to the shared cleanup at the end.
int TXQTPremiere::FinishMovie() {
  OSErr err = rt::InitializeQTML(0);
  if (err != noErr) return err;
  err = rt::EnterMovies();
  if (err != noErr) {
    rt::TerminateQTML();
    return err;
  }
  FSSpec fileSpec;
  short ref = 0;
  Movie movie = nullptr;
  err = rt::NativePathNameToFSSpec(m_path, &fileSpec, 0);
  if (err == noErr) err = rt::CreateMovieFile(&fileSpec, 'T' << 24 | 'V' << 16 | 'O' << 8 | 'D', -2, 0x10000000, &ref, &movie);
  ImageDescriptionHandle image = nullptr;
  SoundDescriptionHandle sound = nullptr;
  Handle pasp = nullptr;
  const TXVideoFileInfoTag& v = m_info.video;
  if (err == noErr && m_info.hasVideo == 1 && m_framesWritten > 0) {
    rt::SetMovieTimeScale(movie, v.timeScale);
    // Track dimensions are 16.16 fixed point, so 1920 is passed as 0x07800000.
    Track track = rt::NewMovieTrack(movie, v.width << 16, v.height << 16, 0);
    Media media = track ? rt::NewTrackMedia(track, VideoMediaType, v.timeScale, nullptr, 0) : nullptr;
    image = reinterpret_cast<ImageDescriptionHandle>(rt::NewHandleClear(sizeof(ImageDescription)));
    if (media == nullptr || image == nullptr) err = memFullErr;
    if (err == noErr) {
      ImageDescription& d = **image;
      d.idSize = sizeof(ImageDescription);
      d.cType = 'v' << 24 | '2' << 16 | '1' << 8 | '0';
      d.vendor = 'Z' << 24 | 'E' << 16 | 'L' << 8 | 'K';
      d.spatialQuality = 1024;
      d.width = int16_t(v.width);
      d.height = int16_t(v.height);
      d.hRes = d.vRes = 72 << 16;
      d.dataSize = v.frameBytes;
      d.frameCount = 1;
      const char name[] = "ZELK v210 10-bit YUV422";
      // The name is a Pascal string: its first byte holds the length, here 23, and no terminator
      // is stored.
      d.name[0] = uint8_t(sizeof name - 1);
      std::memcpy(d.name + 1, name, sizeof name - 1);
      d.depth = 24;
      d.clutID = -1;
      if (v.pixelAspect == 1) {
        pasp = rt::NewHandleClear(8);
        // The same big-endian 64 and 45 that OpenThroughQuickTime checks for when it sets
        // pixelAspect.
        const uint8_t ratio[8] = {0, 0, 0, 64, 0, 0, 0, 45};
        if (pasp != nullptr) std::memcpy(*pasp, ratio, 8);
        err = pasp ? rt::AddImageDescriptionExtension(image, pasp, kQTPixelAspectRatioImageDescriptionExtension)
                   : OSErr(memFullErr);
      }
    }
    if (err == noErr) err = rt::BeginMediaEdits(media);
    // Adds references and copies no picture data. Samples are a slot apart but only frameBytes
    // long, so padding and the extra frame values stay outside the picture. With slots of 933376
    // bytes, frame 2 starts 1866752 bytes after kDataOffset.
    for (int32_t i = 0; i < m_framesWritten && err == noErr; ++i)
      err = rt::AddMediaSampleReference(media, long(kDataOffset) + long(i) * long(m_slotBytes), v.frameBytes,
                                    v.frameDuration, reinterpret_cast<Handle>(image), 1, 0, nullptr);
    if (err == noErr) err = rt::EndMediaEdits(media);
    // Inserts the whole media at the start of the track; 1 << 16 is a rate of 1.0 in fixed point.
    if (err == noErr) err = rt::InsertMediaIntoTrack(track, 0, 0, rt::GetMediaDuration(media), 1 << 16);
  }
  const TXAudioFileInfoTag& a = m_info.audio;
  for (int i = 0; i < m_audioOpen && err == noErr; ++i) {
    // A stream that received no audio gets no track.
    if (m_audioLength[i] == 0) continue;
    Track track = rt::NewMovieTrack(movie, 0, 0, 0x100);
    // With 48000 units per second one sample frame lasts one unit, which is the duration passed
    // with the reference below.
    Media media = track ? rt::NewTrackMedia(track, SoundMediaType, 48000, nullptr, 0) : nullptr;
    // Created for the first stream that has data and then shared, since the streams have the same
    // format.
    if (sound == nullptr) sound = reinterpret_cast<SoundDescriptionHandle>(rt::NewHandleClear(sizeof(SoundDescription)));
    if (media == nullptr || sound == nullptr) {
      err = memFullErr;
      break;
    }
    SoundDescription& d = **sound;
    d.descSize = sizeof(SoundDescription);
    d.dataFormat = 't' << 24 | 'w' << 16 | 'o' << 8 | 's';
    d.numChannels = int16_t(a.channels);
    d.sampleSize = int16_t(a.bits);
    d.sampleRate = 48000u << 16;
    err = rt::BeginMediaEdits(media);
    if (err == noErr)
      err = rt::AddMediaSampleReference(media, long(m_audioDataPos[i]), uint32_t(a.channels * a.bits / 8), 1,
                                    reinterpret_cast<Handle>(sound), long(m_audioLength[i]), 0, nullptr);
    if (err == noErr) err = rt::EndMediaEdits(media);
    if (err == noErr) err = rt::InsertMediaIntoTrack(track, 0, 0, rt::GetMediaDuration(media), 1 << 16);
  }
  short resId = 0;
  // Reached without an error, this stores the movie structure in the file. The cleanup after it
  // runs either way and leaves QuickTime in the reverse order of entering it.
  if (err == noErr) err = rt::AddMovieResource(movie, ref, &resId, nullptr);
  if (ref != 0) rt::CloseMovieFile(ref);
  rt::DisposeMovie(movie);
  rt::DisposeHandle(reinterpret_cast<Handle>(image));
  rt::DisposeHandle(reinterpret_cast<Handle>(sound));
  rt::DisposeHandle(pasp);
  rt::ExitMovies();
  rt::TerminateQTML();
  return err;
}

// Ends reading or writing. A movie that was only read, or one that received no data, is just
// closed; otherwise the file is completed here, so recorded data is not a playable movie until
// this returns 0.
int TXQTPremiere::Close() {
  if (m_throughQuickTime) {
    ReleaseQuickTime();
    if (m_data.GetFileHandle() != INVALID_HANDLE_VALUE) m_data.Close();
    CloseAudioFiles(false);
    std::strcpy(m_path, "none");
    ClearState();
    return 0;
  }
  if (!m_videoOpen && m_audioOpen == 0) {
    OutputDebugStringA("Close 2\n");
    return TXQT_ERR_NOTHING_OPEN;
  }
  bool audioWritten = false;
  for (int i = 0; i < m_audioOpen; ++i) audioWritten |= m_audioWritten[i] > 0;
  // Nothing needs completing here. The argument m_writing lets empty side files go after a
  // recording, but is false after reading, when the audio handles refer to the movie itself.
  if (!m_writing || (m_framesWritten == 0 && !audioWritten)) {
    if (m_data.GetFileHandle() != INVALID_HANDLE_VALUE) m_data.Close();
    CloseAudioFiles(m_writing);
    std::strcpy(m_path, "none");
    ClearState();
    return 0;
  }
  // Frames still on their way to the disk are let finish before the file
  // is closed.
  if (m_videoOpen && m_overlapped) {
    // Polls each ring entry with a one-millisecond sleep between tries and gives up after 10000
    // tries, so a request that never completes cannot hang Close.
    for (int i = 0; i < TXFileEx::kRingEntries; ++i)
      for (int tries = 0; tries < 10000 && m_data.IOComplete(i) == TXFILE_ERR_PENDING; ++tries) Sleep(1);
  }
  if (m_data.GetFileHandle() != INVALID_HANDLE_VALUE) m_data.Close();
  TXFileEx data;
  // The file is opened anew without the overlapped flag, because the audio pieces are written one
  // after another from a single seek.
  int result = data.Open(m_path, TXQT_MODE_WRITE | TXQT_MODE_READ | TXQT_MODE_SHARE_READ | TXQT_MODE_SHARE_WRITE);
  if (result == 0 && audioWritten) result = AppendAudio(data);
  uint8_t* header = result == 0 ? allocateAligned(kHeaderBytes) : nullptr;
  if (result == 0 && header == nullptr) result = ERROR_NOT_ENOUGH_MEMORY;
  if (result == 0) {
    // Comes after AppendAudio, which sets the stream places and lengths that go into the header.
    // The header then overwrites the start of the file.
    BuildHeader(header);
    result = data.SeekData(int64_t(0), int64_t(0), int64_t(0), 0);
    if (result == 0) result = data.WriteData(header, kHeaderBytes, 1);
  }
  freeAligned(header);
  if (data.GetFileHandle() != INVALID_HANDLE_VALUE) data.Close();
  // The side files go once their audio is in the movie; on a failure they
  // keep it.
  CloseAudioFiles(result == 0);
  // Runs after the data handle is closed and before m_path and the state are reset, since it opens
  // the file by that path and reads the counters.
  if (result == 0) result = FinishMovie();
  std::strcpy(m_path, "none");
  ClearState();
  return result;
}
