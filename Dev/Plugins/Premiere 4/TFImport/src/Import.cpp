/*
 * Opens a clip through a format adapter and answers the host's requests for its description,
 * frames, sound and trimming. probeImportFile tests a file with an adapter of its own;
 * openSourceLocked then makes the lasting one and hands it to the prefetcher. From then on seeks
 * and sound reads take the prefetcher's source lock, because its worker uses the same adapter.
 * getSourceVideo and importAudio7 reopen the kept path after quiet has closed the source. Locks
 * are taken in the order m_lock, m_audioLock, source lock. trimFile stands apart, with its own
 * reader and writer.
 */
#include "Import.h"

#include <DebugLog.h>
#include <FrameFormats.h>
#include <MediaFileMap.h>
#include <RegistryRoot.h>
#include <VideoModeTable.h>

#include <cstring>
#include <memory>

namespace {

// The ceiling is 67108864 bytes for one request: 16777216 stereo samples at 4 bytes, or 5592405
// six-channel samples at 12. It also keeps the size within the uint32_t that importAudio7 casts it
// to.
constexpr uint32_t kMaxAudioBufferBytes = 64u << 20;

// Stops at max even when no terminator has been met, so text is not read beyond max characters.
size_t wideLength(const WCHAR* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n]) ++n;
  return n;
}

// Width and height must match in the same row; the width of one mode with the height of another is
// refused.
bool sizeOfSomeVideoMode(int width, int height) {
  const VideoModeInfo* rows = VideoModeTable::rows();
  for (int i = 0; i < VideoModeTable::kRows; ++i)
    if (rows[i].width == width && rows[i].height == height) return true;
  return false;
}

// Takes the pointer by reference and clears it, so a second call does nothing. That lets the
// destructor run after quiet has already closed the source.
void closeAdapter(CTarnFormatAdapter*& adapter) {
  if (adapter == nullptr) return;
  adapter->CloseRead();
  DeleteFormatAdapter(adapter);
  adapter = nullptr;
}

}  // namespace

// The checks apply only to the tracks present, so sound alone or pictures alone are enough.
// probeImportFile and openSourceLocked both ask here, which keeps the test and the real opening in
// agreement.
bool isAcceptedFileInfo(const TFFA_FileInfo& info) {
  if (!info.hasVideo && !info.hasAudio) return false;
  if (info.hasVideo) {
    if (!sizeOfSomeVideoMode(info.frame_width, info.frame_height)) return false;
    // Every frame is read into, and converted within, buffers of one size.
    if (!framesFitBuffer(info, kImportFrameBytes)) return false;
    // A frame can grow when it becomes BGRA, so the converted size is tested as well as the stored
    // one. A size of 0 counts as a refusal.
    const uint32_t converted = frameBytes(kTargetBGRA, info.frame_width, info.frame_height);
    if (converted == 0 || converted > kImportFrameBytes) return false;
  }
  if (info.hasAudio) {
    if (info.sampleRate != 48000 || info.bitsPerSample != 16) return false;
    if (info.channels != 2 && info.channels != 6) return false;
  }
  return true;
}

// Takes no lock, so no other call may be running on the object. The prefetcher is reset first
// because its worker may still be reading from the adapter that goes next.
Import::~Import() {
  if (m_prefetcher) m_prefetcher->reset();
  closeAdapter(m_adapter);
  freeBuffers();
  releaseSuites();
}

// Makes only what is missing. The audio buffer gets the current m_audioBufferSize: 192000 bytes at
// first, enough for 48000 stereo samples of 16 bits, or the size importAudio7 last grew it to. A
// failed VirtualAlloc leaves a null buffer, which importAudio7 tests for.
void Import::allocateBuffers() {
  if (m_audioBuffer == nullptr)
    m_audioBuffer = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, m_audioBufferSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (m_audioLock == nullptr) m_audioLock = new EventLock();
  if (m_prefetcher == nullptr) m_prefetcher = new ImportPrefetcher();
}

// m_audioBufferSize is not reset, so the next allocateBuffers asks for the same size again.
// Callers reset the prefetcher and close the adapter before this deletes the prefetcher.
void Import::freeBuffers() {
  if (m_audioBuffer) VirtualFree(m_audioBuffer, 0, MEM_RELEASE);
  m_audioBuffer = nullptr;
  delete m_audioLock;
  m_audioLock = nullptr;
  delete m_prefetcher;
  m_prefetcher = nullptr;
}

// Asks only for suites not yet held, so the single release in releaseSuites balances each one.
// Failures are not reported here; the methods that need a suite test its pointer first.
void Import::acquireSuites() {
  if (m_basic == nullptr) return;
  if (!m_timeSuite) m_basic->acquireSuite(kPrTimeSuite, 1, reinterpret_cast<const void**>(&m_timeSuite));
  if (!m_creatorSuite)
    m_basic->acquireSuite(kPrPPixCreatorSuite, 1, reinterpret_cast<const void**>(&m_creatorSuite));
  if (!m_ppixSuite) m_basic->acquireSuite(kPrPPixSuite, 1, reinterpret_cast<const void**>(&m_ppixSuite));
  if (!m_audioSuite) m_basic->acquireSuite(kPrAudioSuite, 1, reinterpret_cast<const void**>(&m_audioSuite));
}

void Import::releaseSuites() {
  if (m_basic == nullptr) return;
  if (m_timeSuite) m_basic->releaseSuite(kPrTimeSuite, 1);
  m_timeSuite = nullptr;
  if (m_creatorSuite) m_basic->releaseSuite(kPrPPixCreatorSuite, 1);
  m_creatorSuite = nullptr;
  if (m_ppixSuite) {
    // The kept picture can be disposed of only through this suite, so it goes before the suite is
    // released.
    if (m_picture) m_ppixSuite->dispose(m_picture);
    m_picture = nullptr;
    m_basic->releaseSuite(kPrPPixSuite, 1);
  }
  m_ppixSuite = nullptr;
  if (m_audioSuite) m_basic->releaseSuite(kPrAudioSuite, 1);
  m_audioSuite = nullptr;
}

// made receives an object only when this call created it, which tells the caller whether it must
// delete the object after a failure. An object already in the open record is reused, and its own
// source is left alone because the test runs on a separate adapter.
PrResult Import::probeImportFile(PrImportFileRecord* result, PrImportFileRecord* open, PrBasicSuite* basic,
                                 Import** made) {
  *made = nullptr;
  if (result == nullptr || open == nullptr || open->path == nullptr) return imBadFile;
  auto* import = static_cast<Import*>(open->privateData);
  if (import == nullptr) {
    import = new Import();
    open->privateData = import;
    *made = import;
  }
  import->m_lock.lock();
  // A null pointer does not replace the suite kept from an earlier call.
  if (basic) import->m_basic = basic;
  import->allocateBuffers();
  import->acquireSuites();
  import->m_lock.unlock();

  CTarnFormatAdapter* probe = CreateReadFileAdapterW(open->path, true);
  if (probe == nullptr) {
    logPrint("probeImportFile: no adapter reads the file\n");
    return imBadFile;
  }
  TFFA_FileInfo info;
  const bool accepted = probe->GetFileInfo(info) != 0 && isAcceptedFileInfo(info);
  // The type has to be read before closeAdapter deletes the adapter and clears probe.
  const int type = probe->adapterType();
  closeAdapter(probe);
  if (!accepted) {
    logPrint("probeImportFile: the file is not taken\n");
    return imBadFile;
  }
  HANDLE handle = nullptr;
  // For these four types no handle is opened and fileRef becomes null although the call succeeds,
  // so a null handle is no sign of failure.
  if (type != TFFA_TYPE_DPX && type != TFFA_TYPE_CINEON && type != TFFA_TYPE_TGA && type != TFFA_TYPE_ARV) {
    // Read access only: the host's handle never writes, and a reader that
    // shares only reading can still open the file beside it.
    handle = CreateFileW(open->path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      logPrint("probeImportFile: the file does not open\n");
      return imBadFile;
    }
  }
  // This is one handle in two records, so it must be closed only once; quiet and xImportEntry do
  // that through fileRef.
  result->fileRef = handle;
  open->openedFile = handle;
  switch (type) {
    case TFFA_TYPE_QUICKTIME:
      open->fileType = PrFourCC("MooV");
      break;
    case TFFA_TYPE_DPX:
      open->fileType = PrFourCC("DPX_");
      break;
    case TFFA_TYPE_CINEON:
      open->fileType = PrFourCC("CINE");
      break;
    case TFFA_TYPE_AVI:
      open->fileType = PrFourCC("AVIY");
      break;
    case TFFA_TYPE_TGA:
      open->fileType = PrFourCC("TGAA");
      break;
    // Other types, ARV among them, leave fileType as the host passed it.
    default:
      break;
  }
  return imNoErr;
}

bool Import::openSource(const WCHAR* path) {
  m_lock.lock();
  const bool ok = openSourceLocked(path);
  m_lock.unlock();
  return ok;
}

void Import::closeSourceLocked() {
  // The worker must be out of the adapter before it goes.
  if (m_prefetcher) m_prefetcher->reset();
  closeAdapter(m_adapter);
}

// Runs with m_lock held. A null path means the one kept from before, which is how a source is
// reopened after quiet. The old source is closed before the new one is tested, so a false result
// leaves no source open, though a new path is still kept.
bool Import::openSourceLocked(const WCHAR* path) {
  // The pointers are compared, not the text: this keeps memcpy from copying m_path onto itself.
  if (path != nullptr && path != m_path) {
    // At most 1023 characters are taken, which leaves the last of the 1024 places for the
    // terminator.
    const size_t n = wideLength(path, 1023);
    memcpy(m_path, path, n * sizeof(WCHAR));
    m_path[n] = 0;
  }
  closeSourceLocked();
  if (m_path[0] == 0) return false;
  CTarnFormatAdapter* adapter = CreateReadFileAdapterW(m_path, true);
  if (adapter == nullptr) return false;
  TFFA_FileInfo info;
  if (adapter->GetFileInfo(info) == 0 || !isAcceptedFileInfo(info)) {
    closeAdapter(adapter);
    return false;
  }
  // The prefetcher is given the address of m_fileInfo, which lives as long as the object, while
  // info ends with this call. The copy must therefore come before setSource.
  m_fileInfo = info;
  m_adapter = adapter;
  // A file with sound only has a count of 0, and getSourceVideo then refuses to deliver frames.
  m_frameCount = info.hasVideo ? adapter->GetFrameCount() : 0;
  m_frameDuration = int32_t(info.frameDuration);
  m_timeScale = int32_t(info.timeScale);
  if (m_prefetcher) m_prefetcher->setSource(m_adapter, &m_fileInfo, m_matrixRange);
  return true;
}

// Reopens the source on each call, even when one is open, and describes what the new adapter
// reports. With neither a path in the record nor one kept, the answer is imBadFile.
PrResult Import::getInfo(const PrImportFileRecord* access, PrImportFileInfo* info, PrBasicSuite* basic) {
  if (access == nullptr || info == nullptr) return imBadFile;
  m_lock.lock();
  if (basic) m_basic = basic;
  allocateBuffers();
  info->reserved194 = 0;
  info->reserved206 = 0;
  info->isStill = 1;
  info->hasDataRate = 0;

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tarnfell\\Premiere Pro\\CS4", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    // The range is read before openSourceLocked, which passes m_matrixRange on to the prefetcher.
    // Without the key or the value the current range stays.
    int range = m_matrixRange;
    if (RegistryRoot::readInt(key, "RGBMatrixRange", m_matrixRange, range)) m_matrixRange = range;
    RegCloseKey(key);
  }

  if (!openSourceLocked(access->path)) {
    m_lock.unlock();
    logPrint("Import::getInfo: the file is not taken\n");
    return imBadFile;
  }
  if (m_fileInfo.hasAudio) {
    info->hasAudio = 1;
    info->audioSampleCount = m_fileInfo.sampleCount;
    info->audioChannels = m_fileInfo.channels;
    info->audioSampleRate = float(m_fileInfo.sampleRate);
    info->audioSampleType = m_fileInfo.bitsPerSample == 32 ? 6 : 3;
  }
  if (m_fileInfo.hasVideo) {
    // Only the height decides the pixel shape: 768/720 is about 1.067 for 576 lines, 648/720 is
    // 0.9 for 486 lines, and other heights count as square.
    if (m_fileInfo.frame_height == 576) {
      info->pixelAspectNumerator = 768;
      info->pixelAspectDenominator = 720;
    } else if (m_fileInfo.frame_height == 486) {
      info->pixelAspectNumerator = 648;
      info->pixelAspectDenominator = 720;
    } else {
      info->pixelAspectNumerator = 1;
      info->pixelAspectDenominator = 1;
    }
    info->hasVideo = 1;
    info->width = m_fileInfo.frame_width;
    info->height = m_fileInfo.frame_height;
    info->depth = 32;
    info->subType = PrFourCC("TRmv");
    info->timeScale = m_timeScale;
    info->frameDuration = m_frameDuration;
    // The duration counts units of one timeScale-th of a second: 300 frames of 100 units at 2997
    // give 30000, about 10.01 seconds.
    info->duration = int32_t(int64_t(m_frameCount) * m_frameDuration);
    info->alphaType = 0;
  }
  acquireSuites();
  info->reserved50[0] = 0;
  info->reserved50[1] = 1;
  info->reserved50[2] = 0;
  if (m_prefetcher) m_prefetcher->setSource(m_adapter, &m_fileInfo, m_matrixRange);
  m_lock.unlock();
  return imNoErr;
}

// One size is offered. Index 0 receives it with imIterateFrameSizes, which has the host ask again;
// another index gets imNoErr with the record untouched, which ends the listing.
PrResult Import::getPreferredFrameSize(PrImportFrameSizeRecord* record) {
  if (record == nullptr) return imOtherErr;
  if (record->index != 0) return imNoErr;
  m_lock.lock();
  record->width = m_fileInfo.frame_width;
  record->height = m_fileInfo.frame_height;
  m_lock.unlock();
  return imIterateFrameSizes;
}

// Returns -1 when the tick rate or the file's rate is not known, and frame 0 for a negative time.
// The result has no upper bound, so the caller limits it to the last frame.
int64_t Import::frameForTime(PrTicks time) const {
  PrTicks ticksPerSecond = 0;
  if (m_timeSuite == nullptr || m_timeSuite->getTicksPerSecond(&ticksPerSecond) != 0 || ticksPerSecond <= 0)
    return -1;
  if (m_frameDuration <= 0 || m_timeScale <= 0) return -1;
  if (time < 0) return 0;
  // The nearest frame: a file's rate (2997/100) and the host's (30000/1001)
  // differ by a hair, and a truncated quotient would give frame n - 1 for
  // the host's frame n.
  const __int128 numerator = __int128(time) * m_timeScale;
  const __int128 denominator = __int128(m_frameDuration) * ticksPerSecond;
  // Half the denominator is added to round. For the host's frame 30 at 30000/1001 and a file of
  // 2997/100 the quotient is 29.99997, which gives 30 here.
  return int64_t((numerator + denominator / 2) / denominator);
}

// Picks among the offered formats, finds the frame for the time, positions the source, then
// creates a picture that the prefetcher fills. The picture handed out also stays in m_picture and
// is disposed of at the next request or when the suites are released.
PrResult Import::getSourceVideo(PrImportSourceVideo* request) {
  if (request == nullptr) return imOtherErr;
  logPrint("getSourceVideo\n");
  PrImportPixelFormatEntry* v210 = nullptr;
  PrImportPixelFormatEntry* bgra = nullptr;
  if (request->formats != nullptr && request->formatCount > 0 && request->formatCount <= 64) {
    for (int32_t i = 0; i < request->formatCount; ++i) {
      PrImportPixelFormatEntry& entry = request->formats[i];
      if (entry.pixelFormat == PrPixelFormat("v210")) {
        v210 = &entry;
      } else if (entry.pixelFormat == PrPixelFormat("bgra")) {
        bgra = &entry;
      } else if (entry.pixelFormat == 0) {
        // A zero format leaves the choice open, and v210 is written into the host's own entry.
        // Among several entries of one kind the last one counts.
        entry.pixelFormat = PrPixelFormat("v210");
        v210 = &entry;
      }
    }
  }
  PrResult result = (v210 || bgra) ? imNoErr : imOtherErr;

  m_lock.lock();
  // The prefetcher must exist before the source is reopened, because openSourceLocked passes the
  // adapter only to one that is there.
  if (m_prefetcher == nullptr) allocateBuffers();
  acquireSuites();
  if (m_adapter == nullptr && !openSourceLocked(nullptr)) result = imOtherErr;

  int64_t frame = -1;
  if (result == imNoErr) {
    frame = m_fileInfo.hasVideo && m_frameCount > 0 ? frameForTime(request->time) : -1;
    if (frame < 0) result = imOtherErr;
    // Times past the end repeat the last frame: in a clip of 100 frames, frame 120 becomes 99.
    if (frame >= m_frameCount) frame = m_frameCount - 1;
  }
  // Reading in sequence needs no seek. After frame 10, frames 10 and 11 go straight on, while 9 or
  // 12 seek first; with m_lastDelivered at -1, frame 0 counts as the next one.
  if (result == imNoErr && frame != m_lastDelivered && frame != int64_t(m_lastDelivered) + 1) {
    m_prefetcher->lockSource();
    const int positioned = m_adapter->Seek(frame, -1);
    m_prefetcher->unlockSource();
    if (positioned != 1) result = imOtherErr;
  }
  // The previous picture goes even when this request has already failed, and the member is cleared
  // so that it is not disposed of twice.
  if (m_picture && m_ppixSuite) m_ppixSuite->dispose(m_picture);
  m_picture = nullptr;
  if (result != imNoErr || m_creatorSuite == nullptr || m_ppixSuite == nullptr) {
    m_lock.unlock();
    return imOtherErr;
  }

  const int width = m_fileInfo.frame_width, height = m_fileInfo.frame_height;
  // An entry of 0 by 0 takes the source's size; otherwise both sides must equal it, since nothing
  // here scales.
  auto fits = [&](const PrImportPixelFormatEntry* e) {
    return e && ((e->width == 0 && e->height == 0) || (e->width == width && e->height == height));
  };
  // Only a v210 source holds v210 data; every other source goes out as BGRA.
  const bool v210Source = m_fileInfo.memory_format == 3;
  const PrImportPixelFormatEntry* entry = nullptr;
  int kind = 0;
  if (v210Source && fits(v210)) {
    logPrint("V210 frame requested\n");
    entry = v210;
    kind = kTargetV210;
  } else if (fits(bgra)) {
    logPrint("BGRA frame requested\n");
    entry = bgra;
    kind = kTargetBGRA;
  } else {
    logPrint("Unlnown format frame requested\n");
    m_lock.unlock();
    return imOtherErr;
  }

  PrRect rect{0, 0, width, height};
  PrPixelsHandle picture = nullptr;
  if (m_creatorSuite->create(&picture, PrPixelsReadWrite, entry->pixelFormat, &rect) != 0 || !picture) {
    m_lock.unlock();
    return imOtherErr;
  }
  char* pixels = nullptr;
  PrResult r = m_ppixSuite->getPixels(picture, PrPixelsReadWrite, &pixels);
  int32_t rowBytes = 0;
  // getFrame is told neither the row length nor the buffer size, so the picture must be shown to
  // hold a whole frame before it is filled.
  if (r == 0 && (m_ppixSuite->getRowBytes(picture, &rowBytes) != 0 ||
                 uint64_t(uint32_t(rowBytes)) * uint32_t(height) < frameBytes(kind, width, height)))
    r = imOtherErr;
  if (r != 0 || pixels == nullptr) {
    m_ppixSuite->dispose(picture);
    m_lock.unlock();
    return r != 0 ? r : imOtherErr;
  }
  if (!m_prefetcher->getFrame(int32_t(frame), kind, pixels)) {
    // The file could not give the frame: no picture goes out.
    m_ppixSuite->dispose(picture);
    m_lock.unlock();
    return imOtherErr;
  }
  // Only a delivered frame moves this on; a failed one does not count as a step in the sequence.
  m_lastDelivered = int32_t(frame);
  m_picture = picture;
  request->picture = picture;
  m_lock.unlock();
  return imNoErr;
}

// Seeks, reads interleaved 16-bit samples into m_audioBuffer and has the audio suite spread them
// over the host's channel buffers. A count of 0 succeeds without reading.
PrResult Import::importAudio7(PrImportAudioRecord* record) {
  if (record == nullptr) return imOtherErr;
  logPrint("Import::importAudio7 pos=%I64d size=%d \n", record->position, record->sampleCount);
  m_lock.lock();
  bool failed = false;
  if (m_prefetcher == nullptr) allocateBuffers();
  acquireSuites();
  if (m_adapter == nullptr && !openSourceLocked(nullptr)) failed = true;
  const int channels = m_fileInfo.channels;
  if (!failed && (!m_fileInfo.hasAudio || channels <= 0 || record->sampleCount < 0 || record->channels == nullptr ||
                  m_audioSuite == nullptr || m_audioLock == nullptr))
    failed = true;
  // With a negative position there is no seek, and reading goes on from where the source stands.
  if (!failed && record->position >= 0) {
    m_prefetcher->lockSource();
    const int positioned = m_adapter->Seek(-1, record->position);
    m_prefetcher->unlockSource();
    if (positioned == 0) {
      logPrint("Error Import::importAudio7 SetPosition error %I64d \n", record->position);
      failed = true;
    }
  }
  // Each sample takes two bytes per channel: 48000 samples in six channels need 576000. This line
  // runs even after a failure, so the limits at 0 keep negative values from becoming huge unsigned
  // ones.
  const uint64_t needed = uint64_t(uint32_t(std::max(record->sampleCount, 0))) * 2u * uint32_t(std::max(channels, 0));
  if (!failed && needed > kMaxAudioBufferBytes) failed = true;
  if (!failed && needed > m_audioBufferSize) {
    m_audioLock->lock();
    if (m_audioBuffer) VirtualFree(m_audioBuffer, 0, MEM_RELEASE);
    m_audioBuffer =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, uint32_t(needed), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // A size of 0 after a failed allocation makes the next request with samples try again.
    m_audioBufferSize = m_audioBuffer ? uint32_t(needed) : 0;
    m_audioLock->unlock();
    if (m_audioBuffer == nullptr) {
      logPrint("Import::importAudio7 Error Can't allocate audio buffer\n");
      failed = true;
    }
  }
  if (!failed && m_audioBuffer == nullptr) failed = true;
  if (!failed && record->sampleCount > 0) {
    m_audioLock->lock();
    m_prefetcher->lockSource();
    const int read = m_adapter->ReadAudioSamples(0, m_audioBuffer, 0, record->sampleCount);
    m_prefetcher->unlockSource();
    if (read <= 0) {
      logPrint("Import::importAudio7 error ReadAudioSamples \n");
      failed = true;
    } else {
      // Past the end of the file the host gets silence, not stale samples.
      const int got = read < record->sampleCount ? read : record->sampleCount;
      // With 1000 stereo samples wanted and 600 read, the first 2400 bytes are kept and the next
      // 1600 cleared.
      memset(m_audioBuffer + size_t(got) * 2 * size_t(channels), 0,
             size_t(record->sampleCount - got) * 2 * size_t(channels));
      m_audioSuite->convertInterleaved16(reinterpret_cast<const int16_t*>(m_audioBuffer), record->channels,
                                         channels, record->sampleCount);
    }
    m_audioLock->unlock();
  }
  m_lock.unlock();
  if (failed) {
    logPrint("Error: Import::importAudio7 \n");
    return imOtherErr;
  }
  return imNoErr;
}

// Keeps the path and the basic suite, so a later request can reopen the source. The source is
// closed before freeBuffers deletes the prefetcher, and the picture goes before its suite. Setting
// m_lastDelivered to -1 makes a reopened source seek unless frame 0 is asked for.
PrResult Import::quiet(PrImportFileRecord* file) {
  if (file && file->fileRef) {
    CloseHandle(file->fileRef);
    file->fileRef = nullptr;
  }
  m_lock.lock();
  closeSourceLocked();
  if (m_picture && m_ppixSuite) m_ppixSuite->dispose(m_picture);
  m_picture = nullptr;
  freeBuffers();
  releaseSuites();
  m_lastDelivered = -1;
  m_lock.unlock();
  return imNoErr;
}

// The object itself survives this call; xImportEntry deletes it afterwards.
PrResult Import::close(PrImportFileRecord* file) { return quiet(file); }

// Needs no Import object and none of its locks. Once the reader is open, a failure only clears ok,
// and control runs on to the shared cleanup at the end.
PrResult Import::trimFile(const WCHAR* source, const PrImportTrimRecord* trim) {
  if (source == nullptr || trim == nullptr || trim->destinationPath == nullptr || trim->unitsPerFrame <= 0 ||
      trim->startTime < 0 || trim->duration < 0)
    return imTrimErr;
  // The division rounds down to whole frames: a start of 1050 at 100 units a frame is frame 10.
  const int64_t startFrame = trim->startTime / trim->unitsPerFrame;
  const int64_t durationFrames = trim->duration / trim->unitsPerFrame;

  CTarnFormatAdapter* reader = CreateReadFileAdapterW(source, true);
  if (reader == nullptr) {
    logPrint("trimFile: the source does not open\n");
    return imTrimErr;
  }
  int64_t frames = durationFrames;
  // A count of 0 means everything up to the end: frame 50 of 250 leaves 200. A start past the end
  // gives a negative count, which is refused before the copy loop.
  if (frames == 0) frames = int64_t(reader->GetFrameCount()) - startFrame;
  bool ok = true;
  std::unique_ptr<uint8_t[]> meta;
  if (reader->adapterType() == TFFA_TYPE_QUICKTIME) {
    meta.reset(new uint8_t[718]());
    TFFA_MetaData request;
    request.data = meta.get();
    request.size = 718;
    if (reader->GetMetaData(request) == 0) {
      logPrint("trimFile: the movie holds no metadata\n");
      ok = false;
    }
  }
  TFFA_FileInfo info;
  if (ok && reader->GetFileInfo(info) == 0) ok = false;
  bool audio = false, video = false;
  if (ok) {
    info.samplesPerChunk = 65536;
    audio = info.hasAudio && trim->keepAudio != 0;
    video = info.hasVideo && trim->keepVideo != 0;
    // The writer is created from this changed description, so a track the host does not keep is
    // not announced to it.
    info.hasAudio = audio ? 1 : 0;
    info.hasVideo = video ? 1 : 0;
    if (video && !framesFitBuffer(info, kImportFrameBytes)) {
      logPrint("trimFile: the frames do not fit the frame buffer\n");
      ok = false;
    }
    if (!audio && !video) ok = false;
  }
  CTarnFormatAdapter* writer = ok ? CreateWriteFileAdapterW(trim->destinationPath, info) : nullptr;
  if (ok && writer == nullptr) ok = false;

  uint8_t* audioBuffer = nullptr;
  uint8_t* videoBuffer = nullptr;
  int64_t samplesLeft = 0;
  int64_t chunkInterval = 1;
  if (ok && audio) {
    const VideoModeInfo* row = VideoModeTable::find(info.video_mode);
    const int bytesPerSample = info.bitsPerSample / 8;
    if (row == nullptr || row->rateNumerator <= 0 || row->rateDenominator <= 0 || info.channels <= 0 ||
        bytesPerSample <= 0) {
      ok = false;
    } else {
      audioBuffer = static_cast<uint8_t*>(VirtualAlloc(
          nullptr, size_t(65536) * size_t(info.channels) * size_t(bytesPerSample), MEM_COMMIT | MEM_RESERVE,
          PAGE_READWRITE));
      if (audioBuffer == nullptr) ok = false;
      // The sound is as long as the pictures: 100 frames at 25/1 take 192000 samples. Multiplying
      // before dividing keeps the fraction of rates such as 30000/1001.
      samplesLeft = frames * 48000 * row->rateDenominator / row->rateNumerator;
      // This is the number of frames between sound chunks. At 25/1 a frame takes 1920 samples,
      // 65536 / 1920 is 34, and one less is 33. Those 33 frames use 63360 samples, so a full chunk
      // keeps the sound ahead of the pictures.
      chunkInterval = 65536 / (int64_t(row->rateDenominator) * 48000 / row->rateNumerator) - 1;
      if (chunkInterval < 1) chunkInterval = 1;
      const int64_t startSample = startFrame * 48000 * row->rateDenominator / row->rateNumerator;
      if (ok && reader->Seek(-1, startSample) != 2) ok = false;
    }
  }
  if (ok && video) {
    videoBuffer =
        static_cast<uint8_t*>(VirtualAlloc(nullptr, kImportFrameBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (videoBuffer == nullptr || reader->Seek(startFrame, -1) == 0) ok = false;
  }
  if (frames <= 0) ok = false;
  for (int64_t i = 0; ok && i < frames; ++i) {
    if (audio && i % chunkInterval == 0 && samplesLeft > 0) {
      const int want = int(samplesLeft < 65536 ? samplesLeft : 65536);
      const int got = reader->ReadAudioSamples(0, audioBuffer, 0, want);
      // A read that gives nothing does not end the trim; samplesLeft stays and the next chunk
      // frame tries again. A refused write does end it.
      if (got > 0) {
        if (writer->WriteAudioSamples(0, audioBuffer, 0, got) == 0)
          ok = false;
        else
          samplesLeft -= got;
      }
    }
    if (ok && video) {
      TFFA_QTFrameInfo frame;
      frame.buffer = videoBuffer;
      if (reader->ReadVideoFrame(frame) == 0) {
        ok = false;
      } else {
        TFFA_QTFrameInfo out;
        out.buffer = videoBuffer;
        // Both frame records point at the same buffer, so the writer needs the offset that came
        // with the frame read.
        out.dataOffset = frame.dataOffset;
        if (writer->WriteVideoFrame(out) == 0) ok = false;
      }
    }
  }
  if (writer) {
    // The writer is closed and deleted even after a failure, and the trim succeeds only if
    // CloseWrite answers 1.
    if (writer->CloseWrite(0) != 1) ok = false;
    DeleteFormatAdapter(writer);
  }
  closeAdapter(reader);
  if (audioBuffer) VirtualFree(audioBuffer, 0, MEM_RELEASE);
  if (videoBuffer) VirtualFree(videoBuffer, 0, MEM_RELEASE);
  if (!ok) logPrint("trimFile failed\n");
  return ok ? imNoErr : imTrimErr;
}
