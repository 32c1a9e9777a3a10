// The importer's object for one file the host has opened: it tests whether
// the system reads the file, describes it, hands out its frames (through the
// prefetcher) and its audio, and lets go of everything when the host quiets
// or closes the file.
#pragma once

#include <TFFileAdapters.h>
#include <TaskQueue.h>
#include <premiere/importer.h>

#include <cstdint>

#include "ImportPrefetcher.h"

// Whether the system takes a described file: video of a size some video mode
// has (and whose frames fit the frame buffers), audio of 48 kHz 16-bit stereo
// or six channels.
bool isAcceptedFileInfo(const TFFA_FileInfo& info);

// The matrix ranges of the v210 conversion.
enum RGBMatrixRange : int32_t { kCGRMatrixRange = 0, kSMPTEMatrixRange = 1 };

class Import {
 public:
  Import() = default;
  ~Import();
  Import(const Import&) = delete;
  Import& operator=(const Import&) = delete;

  // imOpenFile8's first step: the object is found in (or made into) the open
  // record; the file is tested and its handle given to the host. 0 or 2.
  static PrResult probeImportFile(PrImportFileRecord* result, PrImportFileRecord* open, PrBasicSuite* basic,
                                  Import** made);
  // Opens the source (the path is kept); false when the file is not taken.
  bool openSource(const WCHAR* path);
  PrResult getInfo(const PrImportFileRecord* access, PrImportFileInfo* info, PrBasicSuite* basic);
  PrResult getPreferredFrameSize(PrImportFrameSizeRecord* record);
  PrResult getSourceVideo(PrImportSourceVideo* request);
  PrResult importAudio7(PrImportAudioRecord* record);
  PrResult quiet(PrImportFileRecord* file);
  PrResult close(PrImportFileRecord* file);
  // Writes the range of the source into a new file. 0 or 22.
  static PrResult trimFile(const WCHAR* source, const PrImportTrimRecord* trim);

  void allocateBuffers();
  void freeBuffers();
  void acquireSuites();
  void releaseSuites();
  void setBasicSuite(PrBasicSuite* basic) { m_basic = basic; }

  ImportPrefetcher* prefetcher() const { return m_prefetcher; }
  int32_t lastDelivered() const { return m_lastDelivered; }

 private:
  bool openSourceLocked(const WCHAR* path);
  void closeSourceLocked();
  int64_t frameForTime(PrTicks time) const;

  uint8_t* m_audioBuffer = nullptr;
  uint32_t m_audioBufferSize = 192000;
  EventLock* m_audioLock = nullptr;
  WCHAR m_path[1024] = {};
  CTarnFormatAdapter* m_adapter = nullptr;
  TFFA_FileInfo m_fileInfo;
  int32_t m_lastDelivered = -1;
  ImportPrefetcher* m_prefetcher = nullptr;
  int32_t m_frameDuration = 0;
  int32_t m_timeScale = 0;
  int32_t m_frameCount = 0;
  PrPixelsHandle m_picture = nullptr;
  PrBasicSuite* m_basic = nullptr;
  const PrTimeSuite* m_timeSuite = nullptr;
  const PrPPixCreatorSuite* m_creatorSuite = nullptr;
  const PrPPixSuite* m_ppixSuite = nullptr;
  const PrAudioSuite* m_audioSuite = nullptr;
  int32_t m_matrixRange = kCGRMatrixRange;
  // The host may call for one file from several threads; the object's own
  // state is changed under this lock.
  EventLock m_lock;
};
