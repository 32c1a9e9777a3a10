// A sample importer for the host's tests: files ending in ".smp" are 320x240
// clips of ten frames with stereo audio.
#include <premiere/importer.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "sample_common.h"

namespace {

// Serves fixed-size clips whose picture and sound are generated rather than read from the file.
// Open or get-info, whichever comes first, creates a File as private data, and the host passes it
// back on later calls. Video and audio requests acquire suites on demand; quieting releases them
// but keeps the File, and closing also deletes it. The File owns at most one picture, the last one
// delivered.
struct File {
  PrBasicSuite* basic = nullptr;
  const PrPPixCreatorSuite* creator = nullptr;
  const PrPPixSuite* ppix = nullptr;
  const PrAudioSuite* audio = nullptr;
  PrPixelsHandle picture = nullptr;
};

// Needs at least one character before the extension: a.smp has length 5 and passes, while a bare
// .smp has length 4 and does not. The comparison is case-sensitive.
bool Accepted(const WCHAR* path) {
  if (!path) return false;
  size_t n = 0;
  while (path[n]) ++n;
  return n > 4 && path[n - 4] == u'.' && path[n - 3] == u's' && path[n - 2] == u'm' && path[n - 1] == u'p';
}

// The picture goes first because disposing of it needs the ppix suite. Nulling the pointers makes
// a second call do nothing and lets Acquire fetch the suites again after a quiet.
void Release(File* f) {
  if (f->picture && f->ppix) f->ppix->dispose(f->picture);
  f->picture = nullptr;
  if (f->creator) f->basic->releaseSuite(kPrPPixCreatorSuite, 1);
  if (f->ppix) f->basic->releaseSuite(kPrPPixSuite, 1);
  if (f->audio) f->basic->releaseSuite(kPrAudioSuite, 1);
  f->creator = nullptr;
  f->ppix = nullptr;
  f->audio = nullptr;
}

// Takes just the suites not yet held, so calling it for every frame still leaves one acquire per
// suite for Release to balance. Callers must test the pointers they need, as an acquire may fail.
void Acquire(File* f) {
  if (!f->creator)
    f->basic->acquireSuite(kPrPPixCreatorSuite, 1, reinterpret_cast<const void**>(&f->creator));
  if (!f->ppix) f->basic->acquireSuite(kPrPPixSuite, 1, reinterpret_cast<const void**>(&f->ppix));
  if (!f->audio) f->basic->acquireSuite(kPrAudioSuite, 1, reinterpret_cast<const void**>(&f->audio));
}

}  // namespace

extern "C" PrResult xImportEntry(int32_t selector, PrStandardParms* std, intptr_t first, intptr_t second) {
  PrBasicSuite* basic = std ? sample::Basic(std->funcs) : nullptr;
  switch (selector) {
    case imInit: {
      auto* r = reinterpret_cast<PrImporterInfo*>(first);
      if (!r) return imOtherErr;
      r->setupOnDblClk = 2;
      r->avoidAudioConform = r->canTrim = 1;
      return 0;
    }
    case imShutdown:
    case imDataRateAnalysis:
    case imCalcSize8:
    case imCheckTrim8:
      return 0;
    case imGetIndFormat: {
      auto* r = reinterpret_cast<PrImportFormatRecord*>(second);
      if (!r) return imOtherErr;
      r->flags = 0xE008;
      r->canWriteTimecode = 1;
      // There is one format, at index 0; the error for any other index tells the host that the
      // list has ended.
      if (first != 0) return imBadFormatIndex;
      r->fileType = PrFourCC("SMPL");
      std::snprintf(r->formatName, sizeof r->formatName, "Sample clip");
      std::snprintf(r->shortName, sizeof r->shortName, "Sample");
      std::snprintf(r->extensions, sizeof r->extensions, "smp");
      return 0;
    }
    case imGetIndPixelFormat: {
      auto* r = reinterpret_cast<PrImportPixelFormatRecord*>(second);
      // Two formats are listed: index 0 is bgra and index 1 is v210; anything else ends the list.
      if (!r || first < 0 || first > 1) return imBadFormatIndex;
      r->pixelFormat = first == 0 ? PrPixelFormat("bgra") : PrPixelFormat("v210");
      return 0;
    }
    case imAnalysis: {
      auto* r = reinterpret_cast<PrImportAnalysisRecord*>(second);
      if (!r || !r->buffer || r->bufferSize < 1) return imOtherErr;
      std::snprintf(r->buffer, size_t(r->bufferSize), "Sample analysis");
      return 0;
    }
    case imGetSupports8:
      return imSupports8;
    case imOpenFile8: {
      auto* ref = reinterpret_cast<PrImportFileRecord*>(first);
      auto* rec = reinterpret_cast<PrImportFileRecord*>(second);
      if (!ref || !rec || !basic || !Accepted(rec->path)) return imBadFile;
      HANDLE h = CreateFileW(rec->path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return imBadFile;
      // Both records receive the same handle, so it must be closed just once.
      ref->fileRef = rec->openedFile = h;
      rec->fileType = PrFourCC("SMPL");
      // An existing File is kept, so reopening after a quiet neither loses nor duplicates it.
      if (!rec->privateData) rec->privateData = new File{basic};
      return 0;
    }
    case imGetInfo8: {
      auto* access = reinterpret_cast<PrImportFileRecord*>(first);
      auto* r = reinterpret_cast<PrImportFileInfo*>(second);
      if (!access || !r || !basic || !Accepted(access->path)) return imBadFile;
      // Information may be asked for before the file is opened, so the File is created here too
      // when there is none.
      if (!r->privateData) r->privateData = new File{basic};
      r->hasVideo = r->hasAudio = 1;
      r->width = 320;
      r->height = 240;
      r->depth = 32;
      r->subType = PrFourCC("TRmv");
      r->pixelAspectNumerator = r->pixelAspectDenominator = 1;
      r->timeScale = 25;
      r->frameDuration = 1;
      r->duration = 10;
      r->audioChannels = 2;
      r->audioSampleRate = 48000.0f;
      r->audioSampleType = 3;
      // Matches the length of the video: 10 frames at 25 per second last 0.4 seconds, and 0.4
      // times 48000 is 19200.
      r->audioSampleCount = 19200;
      return 0;
    }
    case imGetPreferredFrameSize: {
      auto* r = reinterpret_cast<PrImportFrameSizeRecord*>(first);
      auto* p = reinterpret_cast<PrImportPrivateRecord*>(second);
      if (!p || !p->privateData) return imUnsupported;
      // Index 0 returns the one size and asks to be called again; the next index lands here and
      // returns 0, which ends the iteration.
      if (!r || r->index) return 0;
      r->width = 320;
      r->height = 240;
      return imIterateFrameSizes;
    }
    case imGetSourceVideo: {
      auto* r = reinterpret_cast<PrImportSourceVideo*>(second);
      if (!r || !r->privateData || !r->formats || r->formatCount < 1) return imOtherErr;
      auto* f = static_cast<File*>(r->privateData);
      Acquire(f);
      if (!f->creator || !f->ppix) return imOtherErr;
      // The picture of the previous request is disposed of here, so the host may use a delivered
      // one just until the next request, a quiet or a close.
      if (f->picture) f->ppix->dispose(f->picture);
      f->picture = nullptr;
      // Just the first requested format is considered, and a zero there falls back to v210.
      uint32_t format = r->formats[0].pixelFormat ? r->formats[0].pixelFormat : PrPixelFormat("v210");
      PrRect rect{0, 0, 320, 240};
      if (f->creator->create(&f->picture, PrPixelsReadWrite, format, &rect) != 0) return imOtherErr;
      char* data = nullptr;
      f->ppix->getPixels(f->picture, PrPixelsReadWrite, &data);
      // The requested time is copied into the first bytes, so frames for different times have
      // different content.
      if (data) std::memcpy(data, &r->time, sizeof r->time);
      r->picture = f->picture;
      return 0;
    }
    case imImportAudio7: {
      auto* r = reinterpret_cast<PrImportAudioRecord*>(second);
      // The upper limit bounds the buffer below to 48000 stereo pairs, and the lower one keeps a
      // negative count from turning into a huge size.
      if (!r || !r->privateData || r->sampleCount < 0 || r->sampleCount > 48000) return imOtherErr;
      auto* f = static_cast<File*>(r->privateData);
      Acquire(f);
      if (!f->audio) return imOtherErr;
      std::vector<int16_t> block(size_t(r->sampleCount) * 2);
      // A ramp over interleaved samples that depends on position, so consecutive blocks join up:
      // 100 pairs from position 0 end at 199, and position 100 starts at 200. The remainder keeps
      // values within 16 bits.
      for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t((int64_t(i) + r->position * 2) % 1000);
      return f->audio->convertInterleaved16(block.data(), r->channels, 2, r->sampleCount) ? imOtherErr : 0;
    }
    case imQuietFile:
    case imCloseFile: {
      auto* access = reinterpret_cast<PrImportFileRecord*>(first);
      if (access && access->fileRef) {
        CloseHandle(access->fileRef);
        // Cleared so that a close following a quiet does not close the same handle twice.
        access->fileRef = nullptr;
      }
      auto* f = reinterpret_cast<File*>(second);
      if (f) {
        Release(f);
        // Quieting keeps the File for a later reopen; just closing ends its life, after Release
        // has returned what it held.
        if (selector == imCloseFile) delete f;
      }
      return 0;
    }
    case imSaveFile8: {
      auto* r = reinterpret_cast<PrImportSaveRecord*>(first);
      if (!r || !r->sourcePath || !r->destinationPath) return imSaveErr;
      // Neither branch replaces an existing destination: MoveFileW fails on one, and TRUE makes
      // the copy fail too.
      BOOL ok = r->move ? MoveFileW(r->sourcePath, r->destinationPath)
                        : CopyFileW(r->sourcePath, r->destinationPath, TRUE);
      return ok ? 0 : imSaveErr;
    }
    case imDeleteFile8: {
      auto* r = reinterpret_cast<PrImportDeleteRecord*>(first);
      return r && r->path ? DeleteFileW(r->path) : 0;
    }
    case imTrimFile8: {
      auto* src = reinterpret_cast<PrImportFileRecord*>(first);
      auto* r = reinterpret_cast<PrImportTrimRecord*>(second);
      if (!src || !src->path || !r || !r->destinationPath || r->unitsPerFrame <= 0) return imTrimErr;
      // FALSE lets the copy replace a file already at the destination, unlike the save above.
      return CopyFileW(src->path, r->destinationPath, FALSE) ? 0 : imTrimErr;
    }
    default:
      return imUnsupported;
  }
}
