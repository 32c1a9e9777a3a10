// TXQTPremiere: opening, validation of the caller's description, metadata,
// queries, and the flat interface over one object per movie.
#include "TXQTPremiere.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "header.h"
#include "movie_internal.h"
#include "runtime_binding.h"

using namespace txqt;

namespace {

const char kDefaultTimeCode[] = "00:00:00:00";
const char kDefaultName[] = "Untitled Tape";
const char kDefaultText5[] = "None";

// Clearing the whole field first leaves a terminator after the at most toBytes - 1 characters
// copied, and no old bytes behind a short text. toBytes must be at least 1.
void copyText(char* to, size_t toBytes, const char* from) {
  std::memset(to, 0, toBytes);
  std::strncpy(to, from, toBytes - 1);
}

}  // namespace

namespace txqt {

void defaultMetaData(TXFileMetaDataTag& m) {
  copyText(m.timeCode, sizeof m.timeCode, kDefaultTimeCode);
  copyText(m.timeCode2, sizeof m.timeCode2, kDefaultTimeCode);
  copyText(m.tapeName, sizeof m.tapeName, kDefaultName);
  copyText(m.name2, sizeof m.name2, kDefaultName);
  copyText(m.text5, sizeof m.text5, kDefaultText5);
}

// Adds in 64 bits so that the sum cannot wrap, then rounds up to whole 512-byte sectors: a need of
// 1000 gives 1024, and a need of 1024 stays 1024.
uint32_t slotBytesFor(uint32_t frameBytes) {
  // Every slot has room after the frame for the two per-frame values.
  const uint64_t need = uint64_t(frameBytes) + kFrameValueBytes;
  return uint32_t((need + 511) / 512 * 512);
}

// Asks the system about the folder, not the file, since the file may not exist yet. If nothing
// answers, it falls back to 512.
uint32_t sectorBytesOfPath(const char* path) {
  auto sectorOf = [](const char* folder) -> uint32_t {
    DWORD perCluster = 0, bytes = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(folder, &perCluster, &bytes, &freeClusters, &clusters)) return 0;
    // Only a power of two from 512 up counts as an answer; 0 sends the caller on to its next
    // attempt.
    return bytes >= 512 && (bytes & (bytes - 1)) == 0 ? uint32_t(bytes) : 0;
  };
  if (path == nullptr || *path == 0) return 512;
  // The folder that holds the file; the current folder for a bare name, and
  // the drive's root for a folder not made yet.
  const char* separator = std::strrchr(path, '\\');
  // Both kinds of separator may occur in one path, and the later one ends the folder: C:\a/b.mov
  // gives C:\a/.
  if (const char* slash = std::strrchr(path, '/');
      slash != nullptr && (separator == nullptr || slash > separator))
    separator = slash;
  const bool drive = path[0] != 0 && path[1] == ':';
  char folder[MAX_PATH + 1] = {};
  // The separator is copied too, so D:\clips\a.mov gives D:\clips\, and the zeroed array supplies
  // the terminator. A folder too long for the array leaves it empty.
  if (separator != nullptr && size_t(separator - path) + 1 < sizeof folder)
    std::memcpy(folder, path, size_t(separator - path) + 1);
  else if (drive)
    std::snprintf(folder, sizeof folder, "%c:\\", path[0]);
  // A null folder makes the system answer for the current one.
  uint32_t bytes = sectorOf(folder[0] != 0 ? folder : nullptr);
  if (bytes == 0 && drive) {
    std::snprintf(folder, sizeof folder, "%c:\\", path[0]);
    bytes = sectorOf(folder);
  }
  return bytes != 0 ? bytes : 512;
}

// Slots are multiples of 512 bytes, which unbuffered transfers on a disk with 4096-byte sectors
// would not accept. There the bit is taken out and the rest kept: 0x107 becomes 0x105.
int dataFileMode(const char* path, int mode) {
  if ((mode & TXQT_MODE_UNBUFFERED) != 0 && sectorBytesOfPath(path) > 512)
    return mode & ~TXQT_MODE_UNBUFFERED;
  return mode;
}

// The first rule broken decides the code returned. Nothing is changed here; OpenForWriting adjusts
// the description after it has passed.
int checkVideo(const TXVideoFileInfoTag& v) {
  // One matching mark of the three is enough. OpenForWriting sets wordSize to 32 itself
  // afterwards.
  if (!(v.kind == 1 || v.bits == 10 || v.wordSize == 32)) return TXQT_ERR_VIDEO_KIND;
  if (v.width < 1 || v.width > 4096 || v.height < 1 || v.height > 4096) return TXQT_ERR_VIDEO_SIZE;
  if (v.fieldMode < 0 || v.fieldMode > 3) return TXQT_ERR_VIDEO_SIZE;
  if (v.zeroOrOne != 0 && v.zeroOrOne != 1) return TXQT_ERR_VIDEO_FLAG;
  if (v.mustBeZero != 0) return TXQT_ERR_VIDEO_ZERO;
  // The sizes are signed, so zero and negative values are refused before OpenForWriting converts
  // them to unsigned.
  if (v.frameBytes <= 0 || v.frameBytes > kMaxFrameBytes) return TXQT_ERR_FRAME_BYTES;
  if (v.slotBytes <= 0 || v.slotBytes < v.frameBytes) return TXQT_ERR_SLOT_BYTES;
  return 0;
}

// Called only when hasAudio is 1. Its limit on streams also keeps the loops over m_audio inside
// their 16 entries.
int checkAudio(const TXAudioFileInfoTag& a) {
  if (a.streams < 1 || a.streams > TXQTPremiere::kMaxAudioStreams) return TXQT_ERR_AUDIO_STREAMS;
  if (a.mustBeZero != 0) return TXQT_ERR_AUDIO_ZERO;
  if (a.mustBeOne != 1) return TXQT_ERR_AUDIO_ONE;
  if (a.channels != 1 && a.channels != 2) return TXQT_ERR_AUDIO_CHANNELS;
  // An exact comparison works because 48000 has an exact float value.
  if (a.sampleRate != 48000.0f) return TXQT_ERR_AUDIO_RATE;
  if (a.bits != 16 && a.bits != 24 && a.bits != 32) return TXQT_ERR_AUDIO_BITS;
  if (a.bits2 != a.bits) return TXQT_ERR_AUDIO_BITS2;
  return 0;
}

// Rows are padded to whole groups of 48 pixels in 128 bytes. For 1280 x 720 that is 27 groups,
// 3456 bytes a row and 2488320 bytes a frame.
uint32_t v210FrameBytes(uint32_t width, uint32_t height) { return (width + 47) / 48 * 128 * height; }

}  // namespace txqt

TXQTPremiere::TXQTPremiere() = default;

// Does not call Close, so a movie being written must be closed by the caller first. The TXFileEx
// members close their own handles.
TXQTPremiere::~TXQTPremiere() {
  ReleaseQuickTime();
  delete[] m_alignedRead;
}

TXQTPremiere& TXQTPremiere::operator=(const TXQTPremiere& other) {
  if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof *this);
  return *this;
}

// Resets the bookkeeping but closes no file and leaves m_info and m_path alone. It also forgets
// which side files were created, so CloseAudioFiles(true) has to run before it.
void TXQTPremiere::ClearState() {
  m_videoOpen = false;
  m_audioOpen = 0;
  m_throughQuickTime = false;
  m_writing = false;
  m_framesWritten = 0;
  m_lastFrameRead = -10;
  m_nextReadAt = -1;
  for (int i = 0; i < kMaxAudioStreams; ++i) {
    m_audioWritten[i] = m_audioReadPos[i] = 0;
    m_audioDataPos[i] = 0;
    m_audioLength[i] = 0;
    m_sideCreated[i] = false;
  }
}

// The side file of one audio stream: the movie path without its extension,
// the stream number and ".dat".
void TXQTPremiere::SidePath(int stream, char* out, size_t outBytes) const {
  size_t stem = std::strlen(m_path);
  const char* dot = std::strrchr(m_path, '.');
  const char* sep1 = std::strrchr(m_path, '\\');
  const char* sep2 = std::strrchr(m_path, '/');
  const char* sep = sep1 > sep2 ? sep1 : sep2;
  // A dot counts as the start of an extension only after the last separator. D:\clips\a.mov with
  // stream 0 gives D:\clips\a0.dat, while D:\v1.2\take keeps its whole name and gives
  // D:\v1.2\take0.dat.
  if (dot != nullptr && (sep == nullptr || dot > sep)) stem = size_t(dot - m_path);
  std::snprintf(out, outBytes, "%.*s%d.dat", int(stem), m_path, stream);
}

int TXQTPremiere::Open(const char* path, int mode, TXFileInfoTag* info, int withAudio) {
  // One object holds one movie at a time; this comes before ClearState so that a refused call
  // leaves the open movie as it was.
  if (m_videoOpen || m_audioOpen != 0 || m_throughQuickTime) return TXQT_ERR_ALREADY_OPEN;
  if (path == nullptr || info == nullptr) return TXQT_ERR_SLOT_BYTES;
  // m_path needs room for the terminator, so with a MAX_PATH of 260 the longest path is 259
  // characters.
  if (std::strlen(path) >= sizeof m_path) return ERROR_FILENAME_EXCED_RANGE;
  ClearState();
  m_overlapped = (mode & TXQT_MODE_OVERLAPPED) != 0;
  m_mode = mode;
  int result;
  if (mode & TXQT_MODE_CREATE) {
    // The checks and corrections work on this copy, so the caller's description stays unchanged if
    // the open fails.
    m_info = *info;
    result = OpenForWriting(path, mode);
  } else {
    result = OpenForReading(path, mode, withAudio);
  }
  // The helpers close what they opened before they fail; here the description, path and state go
  // back to those of an object with nothing open.
  if (result != 0) {
    std::memset(static_cast<void*>(&m_info), 0, sizeof m_info);
    copyText(m_path, sizeof m_path, "none");
    ClearState();
    return result;
  }
  *info = m_info;
  return 0;
}

int TXQTPremiere::OpenForWriting(const char* path, int mode) {
  // Must come first, because SidePath builds the names of the audio files from m_path.
  copyText(m_path, sizeof m_path, path);
  uint8_t* header = nullptr;
  if (m_info.hasVideo == 1) {
    TXVideoFileInfoTag& v = m_info.video;
    int result = checkVideo(v);
    if (result != 0) return result;
    m_info.metaDataPresent = 1;
    defaultMetaData(m_info.metaData);
    v.wordSize = 32;
    v.throughQuickTime = 0;
    result = m_data.Open(path, dataFileMode(path, mode));
    if (result != 0) return result;
    header = allocateAligned(kHeaderBytes);
    // The header block is written now to hold its place and to show early whether the disk takes
    // writes. Waiting is required, as the buffer is freed on the next line.
    result = header == nullptr ? int(ERROR_NOT_ENOUGH_MEMORY) : m_data.WriteData(header, kHeaderBytes, 1);
    freeAligned(header);
    if (result != 0) {
      m_data.Close();
      return result;
    }
    // The caller's slotBytes was only checked; from here on the computed size holds, and Open
    // hands it back in info.
    m_slotBytes = slotBytesFor(uint32_t(v.frameBytes));
    v.slotBytes = int32_t(m_slotBytes);
    m_videoOpen = true;
  } else {
    m_info.hasVideo = 0;
  }
  if (m_info.audio.hasAudio == 1) {
    TXAudioFileInfoTag& a = m_info.audio;
    int result = checkAudio(a);
    if (result != 0) {
      // The data file is already open at this point and has to be closed again, or the object
      // could not open another movie.
      if (m_videoOpen) m_data.Close();
      m_videoOpen = false;
      return result;
    }
    a.cleared12 = a.cleared16 = 0;
    // Side files are made new: a file of that name that is already there is
    // someone else's and stays as it is.
    const int sideMode = (mode & ~(TXQT_MODE_UNBUFFERED | TXQT_MODE_OVERLAPPED | TXQT_MODE_CREATE));
    // Each stream is collected in a file of its own while frames go to the data file. These files
    // are buffered and not overlapped, so audio pieces need not fill whole sectors.
    for (int i = 0; i < a.streams; ++i) {
      char side[MAX_PATH + 16];
      SidePath(i, side, sizeof side);
      result = m_audio[i].Create(side, sideMode | TXQT_MODE_WRITE | TXQT_MODE_READ);
      // Set at once for each file, so that a failure on stream 3 removes files 0 to 2 and leaves
      // an existing file 3 untouched.
      if (result == 0) m_sideCreated[i] = true;
      if (result != 0) break;
    }
    // A movie without video still gets its data file and header block here. The file is closed
    // again at once, so m_data stays free and m_videoOpen stays false.
    if (result == 0 && !m_videoOpen) {
      result = m_data.Open(path, mode & ~(TXQT_MODE_UNBUFFERED | TXQT_MODE_OVERLAPPED));
      if (result == 0) {
        header = allocateAligned(kHeaderBytes);
        result = header == nullptr ? int(ERROR_NOT_ENOUGH_MEMORY) : m_data.WriteData(header, kHeaderBytes, 1);
        freeAligned(header);
        m_data.Close();
      }
    }
    if (result != 0) {
      if (m_videoOpen) m_data.Close();
      m_videoOpen = false;
      CloseAudioFiles(true);
      return result;
    }
    // Set only after every side file and the data file have succeeded, so a nonzero count means
    // that all streams are ready.
    m_audioOpen = a.streams;
  }
  m_writing = true;
  return 0;
}

// Goes through all 16 entries and not m_audioOpen, because that count is still 0 when
// OpenForWriting fails halfway. Each file is closed before it is deleted, since Windows refuses to
// delete one held open without delete sharing.
void TXQTPremiere::CloseAudioFiles(bool remove) {
  for (int i = 0; i < kMaxAudioStreams; ++i) {
    if (m_audio[i].GetFileHandle() != INVALID_HANDLE_VALUE) m_audio[i].Close();
    if (remove && m_sideCreated[i]) {
      char side[MAX_PATH + 16];
      SidePath(i, side, sizeof side);
      DeleteFileA(side);
    }
    m_sideCreated[i] = false;
  }
}

int TXQTPremiere::SetMetaData(const TXFileMetaDataTag* meta) {
  // Texts can be set only on an open movie in the library's own layout; one read through QuickTime
  // has no such header to change.
  if (meta == nullptr || m_info.metaDataPresent != 1 || m_throughQuickTime) return TXQT_ERR_TRANSFER;
  if (!m_videoOpen && m_audioOpen == 0) return TXQT_ERR_TRANSFER;
  m_info.metaData = *meta;
  // The texts are always terminated inside their fields.
  m_info.metaData.timeCode[sizeof m_info.metaData.timeCode - 1] = 0;
  m_info.metaData.timeCode2[sizeof m_info.metaData.timeCode2 - 1] = 0;
  m_info.metaData.tapeName[sizeof m_info.metaData.tapeName - 1] = 0;
  m_info.metaData.name2[sizeof m_info.metaData.name2 - 1] = 0;
  m_info.metaData.text5[sizeof m_info.metaData.text5 - 1] = 0;
  m_lastFrameRead = -10;
  if (m_writing) return 0;  // the header is written at close
  // A movie opened for reading gets the texts in its header at once.
  TXFileEx file;
  // A second, plain handle is used because the movie's own may be read-only or unbuffered. It
  // shares reading and writing so that it can open beside the first.
  int result =
      file.Open(m_path, TXQT_MODE_READ | TXQT_MODE_WRITE | TXQT_MODE_SHARE_READ | TXQT_MODE_SHARE_WRITE);
  if (result != 0) return result;
  uint8_t* header = allocateAligned(kHeaderBytes);
  if (header == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  result = file.ReadData(header, kHeaderBytes, 1);
  if (result == 0) {
    uint8_t* b = header + kBlockAt;
    // A 1.6 header becomes 1.7 here, and its field mode has to be recoded in the same step: stored
    // 1 or 2 turns into 0, anything else into 1. The 24 bytes copied are the 23 characters of the
    // marker and its terminator.
    if (markerOf(header) == Marker::V16) {
      const uint32_t stored = le32(b, block::kFieldMode);
      putLe32(b, block::kFieldMode, (stored == 1 || stored == 2) ? 0 : 1);
      std::memcpy(b, "ZELK QUICKTIME FILE 1.7", 24);
    }
    writeTexts(b, m_info.metaData);
    // The read moved the file pointer past the header, so it goes back to 0 before the block is
    // written over itself.
    result = file.SeekData(int64_t(0), int64_t(0), int64_t(0), 0);
    if (result == 0) result = file.WriteData(header, kHeaderBytes, 1);
  }
  freeAligned(header);
  file.Close();
  return result;
}

// Without stored texts the caller gets the defaults and still a result of 0, so the record is
// always filled when meta is not null.
int TXQTPremiere::GetMetaData(TXFileMetaDataTag* meta) {
  if (meta == nullptr) return TXQT_ERR_TRANSFER;
  if (m_info.metaDataPresent == 1)
    *meta = m_info.metaData;
  else
    defaultMetaData(*meta);
  return 0;
}

int TXQTPremiere::GetTotalFrames() const {
  return (m_writing || (!m_videoOpen && !m_throughQuickTime)) ? 0 : m_info.video.frameCount;
}

// Counts sample frames. In the library's own layout the length of the first stream stands for the
// whole movie.
int TXQTPremiere::GetTotalSamples() const {
  if (m_writing) return 0;
  if (m_throughQuickTime) return int(m_soundFrames);
  return m_audioOpen > 0 ? int(m_audioLength[0]) : 0;
}

int TXQTPremiere::GetFilename(char* buffer, size_t bufferBytes) const {
  if (buffer == nullptr || bufferBytes == 0) return TXQT_ERR_SLOT_BYTES;
  const size_t length = std::strlen(m_path);
  // The terminator needs a byte as well: a.mov takes a buffer of at least 6. A buffer that is too
  // small gets an empty string, not a cut path.
  if (length >= bufferBytes) {
    buffer[0] = 0;
    return TXQT_ERR_SLOT_BYTES;
  }
  std::memcpy(buffer, m_path, length + 1);
  return 0;
}

int TXQTPremiere::GetFileMode(TXFileInfoTag* info) const {
  if (info == nullptr) return TXQT_ERR_SLOT_BYTES;
  *info = m_info;
  return 0;
}

// For a movie being read or written in the own layout this is the live handle of m_data; it still
// belongs to the object, and the caller must not close it.
HANDLE TXQTPremiere::GetFileHandle() const {
  return m_throughQuickTime ? HANDLE(nullptr) : m_data.GetFileHandle();
}

// ---------- the flat interface ----------

namespace {
int g_quickTimeStarts = 0;
}

extern "C" {

// Only the first call starts the runtime; later ones raise the count. A failed start leaves the
// count at 0, so it can be tried again.
int TXQTInitialize(void) {
  if (g_quickTimeStarts > 0) {
    ++g_quickTimeStarts;
    return 0;
  }
  const OSErr media = rt::InitializeQTML(0);
  // Only fnfErr ends the start here. After any other result EnterMovies is still tried, and its
  // result decides.
  if (media == fnfErr) return fnfErr;
  const OSErr toolbox = rt::EnterMovies();
  if (toolbox != noErr) {
    // Undoes InitializeQTML, since a failed start is not counted and no later TXQTDeinitialize
    // would do it.
    rt::TerminateQTML();
    return toolbox;
  }
  g_quickTimeStarts = 1;
  return 0;
}

// The runtime is shut down in the reverse order of its start, and only by the call that takes the
// count from 1 to 0. Further calls do nothing and return 0.
int TXQTDeinitialize(void) {
  if (g_quickTimeStarts == 1) {
    rt::ExitMovies();
    rt::TerminateQTML();
  }
  if (g_quickTimeStarts > 0) --g_quickTimeStarts;
  return 0;
}

// The nothrow form turns a failed allocation into a null object and an error code, so that no
// exception crosses the C interface.
int TXQTNew(TXQTPremiere** object) {
  if (object == nullptr) return TXQT_ERR_AUDIO_ZERO;
  *object = new (std::nothrow) TXQTPremiere;
  return *object == nullptr ? TXQT_ERR_AUDIO_ZERO : 0;
}

int TXQTDelete(TXQTPremiere* object) {
  if (object == nullptr) return TXQT_ERR_AUDIO_ZERO;
  delete object;
  return 0;
}

// Returns from the function that uses it, so it has to stand before the first use of the object.
#define TXQT_NEED_OBJECT(o) \
  if ((o) == nullptr) return TXQT_ERR_AUDIO_ZERO

int TXQTOpen(TXQTPremiere* o, const char* path, int mode, TXFileInfoTag* info, int withAudio) {
  TXQT_NEED_OBJECT(o);
  return o->Open(path, mode, info, withAudio);
}
int TXQTClose(TXQTPremiere* o) {
  TXQT_NEED_OBJECT(o);
  return o->Close();
}
int TXQTWriteImageFrame(TXQTPremiere* o, TXImageFormatTag* f) {
  TXQT_NEED_OBJECT(o);
  return o->WriteImageFrame(f);
}
int TXQTReadImageFrame(TXQTPremiere* o, TXImageFormatTag* f) {
  TXQT_NEED_OBJECT(o);
  return o->ReadImageFrame(f);
}
int TXQTWriteAudioFrame(TXQTPremiere* o, TXAudioFormatTag* a) {
  TXQT_NEED_OBJECT(o);
  return o->WriteAudioFrame(a);
}
int TXQTReadAudioFrame(TXQTPremiere* o, TXAudioFormatTag* a) {
  TXQT_NEED_OBJECT(o);
  return o->ReadAudioFrame(a);
}
int TXQTGetTotalFrames(TXQTPremiere* o) {
  TXQT_NEED_OBJECT(o);
  return o->GetTotalFrames();
}
int TXQTGetTotalSamples(TXQTPremiere* o) {
  TXQT_NEED_OBJECT(o);
  return o->GetTotalSamples();
}
int TXQTSetMetaData(TXQTPremiere* o, const TXFileMetaDataTag* m) {
  TXQT_NEED_OBJECT(o);
  return o->SetMetaData(m);
}
int TXQTGetMetaData(TXQTPremiere* o, TXFileMetaDataTag* m) {
  TXQT_NEED_OBJECT(o);
  return o->GetMetaData(m);
}
int TXQTGetFilename(TXQTPremiere* o, char* buffer, int bufferBytes) {
  TXQT_NEED_OBJECT(o);
  // A negative size would turn into a huge size_t; it is passed as 0 instead, which GetFilename
  // refuses.
  return o->GetFilename(buffer, bufferBytes > 0 ? size_t(bufferBytes) : 0);
}
int TXQTGetFileMode(TXQTPremiere* o, TXFileInfoTag* info) {
  TXQT_NEED_OBJECT(o);
  return o->GetFileMode(info);
}
HANDLE TXQTGetFileHandle(TXQTPremiere* o) { return o == nullptr ? HANDLE(nullptr) : o->GetFileHandle(); }

}  // extern "C"
