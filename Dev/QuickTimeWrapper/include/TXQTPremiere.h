// TXQTPremiere: writes and reads uncompressed 10-bit 4:2:2 (v210) movies with
// up to 16 audio streams. Frames and audio go straight to disk through
// TXFileEx in the library's own layout (a 4096-byte data header, the frame
// slots, then the audio); closing a written movie asks QuickTime to build the
// movie structure over that data. Own movies are read by their data header,
// other v210 movies through QuickTime.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "Movies.h"

// Open mode bits (also the flags of TXFileEx::Open).
enum : int {
  TXQT_MODE_CREATE = 0x1,
  // Becomes FILE_FLAG_NO_BUFFERING, so buffer address, length and file offset must all suit the
  // sector size. dataFileMode drops the bit where sectors are larger than 512 bytes.
  TXQT_MODE_UNBUFFERED = 0x2,
  TXQT_MODE_WRITE = 0x4,
  TXQT_MODE_READ = 0x8,
  TXQT_MODE_SHARE_READ = 0x10,
  TXQT_MODE_SHARE_WRITE = 0x20,
  // With this bit the object keeps the file offset itself and transfers can be queued; without it
  // the wait argument of a transfer has no effect.
  TXQT_MODE_OVERLAPPED = 0x100,
};

// Result codes.
enum : int {
  TXQT_OK = 0,
  TXQT_ERR_TRANSFER = 2150,
  TXQT_ERR_NOTHING_OPEN = 4001,
  TXQT_ERR_ALREADY_OPEN = 4005,
  TXQT_ERR_VIDEO_SIZE = 4010,
  TXQT_ERR_VIDEO_FLAG = 4011,
  TXQT_ERR_VIDEO_KIND = 4012,
  TXQT_ERR_VIDEO_ZERO = 4013,
  TXQT_ERR_FRAME_BYTES = 4014,
  // Also returned by TXQTPremiere::Open for a null path or info, and by GetFilename for a buffer
  // that is missing or too small.
  TXQT_ERR_SLOT_BYTES = 4015,
  TXQT_ERR_AUDIO_STREAMS = 4016,
  // Also the answer of the flat interface to a null object.
  TXQT_ERR_AUDIO_ZERO = 4017,
  TXQT_ERR_AUDIO_ONE = 4018,
  TXQT_ERR_AUDIO_CHANNELS = 4019,
  TXQT_ERR_AUDIO_RATE = 4020,
  TXQT_ERR_AUDIO_BITS = 4021,
  TXQT_ERR_AUDIO_BITS2 = 4022,
  TXQT_ERR_QUICKTIME_OPEN = 4025,
  TXQT_ERR_HEADER = 4096,
  TXFILE_ERR_OPEN = 5000,
  TXFILE_ERR_CLOSED = 5001,
  // Covers a waited transfer that was cancelled after one second, and also a file pointer that
  // could not be moved in SeekData.
  TXFILE_ERR_TIMEOUT = 5025,
  // IOComplete returns it for an entry still in flight, and an unwaited transfer returns it when
  // the entry it needs has not come free within a second.
  TXFILE_ERR_PENDING = 5031,
};

#pragma pack(push, 1)
// Fixed text fields, 18 + 18 + 40 + 40 + 256 = 372 bytes. SetMetaData puts a zero in the last byte
// of each, so a text that fills its field loses its last character.
struct TXFileMetaDataTag {
  char timeCode[18];
  char timeCode2[18];
  char tapeName[40];
  char name2[40];
  char text5[256];
  TXFileMetaDataTag() = default;
  TXFileMetaDataTag(const TXFileMetaDataTag&) = default;
  TXFileMetaDataTag& operator=(const TXFileMetaDataTag& other);
};

struct TXVideoFileInfoTag {
  int32_t kind;              // 1 = v210
  int32_t bits;              // 10
  int32_t wordSize;          // 32
  int32_t throughQuickTime;  // 0 own layout, 1 opened through QuickTime
  char codec[36];
  uint8_t reserved52[28];
  int32_t width;
  int32_t height;
  int32_t timeScale;
  int32_t frameDuration;
  // The picture alone, while slotBytes is the distance from one frame to the next. A caller
  // opening for writing must give slotBytes of at least frameBytes; Open then replaces it with its
  // own rounded size.
  int32_t frameBytes;
  int32_t slotBytes;
  int32_t mustBeZero;
  int32_t reserved108;
  int32_t fieldMode;  // 0 to 3
  int32_t zeroOrOne;
  int32_t frameCount;
  int32_t reserved124;
  int32_t pixelAspect;  // 1 = pixels of aspect 64:45
  TXVideoFileInfoTag() = default;
  TXVideoFileInfoTag(const TXVideoFileInfoTag&) = default;
  TXVideoFileInfoTag& operator=(const TXVideoFileInfoTag& other);
};

struct TXAudioFileInfoTag {
  int32_t hasAudio;
  int32_t mustBeOne;
  int32_t mustBeZero;
  int32_t cleared12;
  int32_t cleared16;
  char description[24];
  uint8_t reserved44[40];
  int32_t timeScale;
  int32_t frameDuration;
  int32_t channels;  // per stream, 1 or 2
  float sampleRate;  // 48000
  int32_t bits;      // 16, 24 or 32
  int32_t further104;
  int32_t streams;  // 1 to 16
  int32_t bits2;
  uint8_t reserved116[60];
  TXAudioFileInfoTag() = default;
  TXAudioFileInfoTag(const TXAudioFileInfoTag&) = default;
  TXAudioFileInfoTag& operator=(const TXAudioFileInfoTag& other);
};

// The caller's description going into Open for writing, and the movie's actual description coming
// out of a successful Open in either direction.
struct TXFileInfoTag {
  int32_t recordSize;  // 704
  int32_t metaDataPresent;
  TXFileMetaDataTag metaData;
  int32_t hasVideo;
  TXVideoFileInfoTag video;
  TXAudioFileInfoTag audio;
  uint8_t reserved692[12];
  TXFileInfoTag() = default;
  TXFileInfoTag(const TXFileInfoTag&) = default;
  TXFileInfoTag& operator=(const TXFileInfoTag& other);
};

struct TXFrameMetaDataTag {
  int32_t values[7];
  TXFrameMetaDataTag() = default;
  TXFrameMetaDataTag(const TXFrameMetaDataTag&) = default;
  TXFrameMetaDataTag& operator=(const TXFrameMetaDataTag& other);
};

struct TXOffsettag {
  uint32_t low, high;
  TXOffsettag() = default;
  TXOffsettag(const TXOffsettag&) = default;
  TXOffsettag& operator=(const TXOffsettag& other);
};
#pragma pack(pop)

// These checks pin the packed layout, so a changed or moved field stops the build. In
// TXFileInfoTag the video part starts at 384, the audio part at 384 + 132 = 516, and 516 + 176 +
// 12 reserved bytes give 704.
static_assert(sizeof(TXFileMetaDataTag) == 372);
static_assert(sizeof(TXVideoFileInfoTag) == 132);
static_assert(offsetof(TXVideoFileInfoTag, width) == 80);
static_assert(offsetof(TXVideoFileInfoTag, fieldMode) == 112);
static_assert(offsetof(TXVideoFileInfoTag, pixelAspect) == 128);
static_assert(sizeof(TXAudioFileInfoTag) == 176);
static_assert(offsetof(TXAudioFileInfoTag, timeScale) == 84);
static_assert(offsetof(TXAudioFileInfoTag, sampleRate) == 96);
static_assert(offsetof(TXAudioFileInfoTag, bits2) == 112);
static_assert(sizeof(TXFileInfoTag) == 704);
static_assert(offsetof(TXFileInfoTag, hasVideo) == 380);
static_assert(offsetof(TXFileInfoTag, video) == 384);
static_assert(offsetof(TXFileInfoTag, audio) == 516);
static_assert(sizeof(TXFrameMetaDataTag) == 28);
static_assert(sizeof(TXOffsettag) == 8);

// One frame transfer (carries a pointer: field order kept, native pointer).
struct TXImageFormatTag {
  // Outside the packed section: with 8-byte pointers these five integers end at 20 and the buffer
  // pointer sits at 24.
  int32_t field0, field4, field8;
  int32_t height, width;
  uint8_t* buffer;
  int32_t frameNumber;  // -1 = the next frame
  int32_t hasFrameValues;
  uint32_t frameValues[2];
  int32_t reserved[4];
  int32_t wait;
  int32_t dataOffset;  // out: where the frame starts in the buffer
  TXImageFormatTag() = default;
  TXImageFormatTag(const TXImageFormatTag&) = default;
  TXImageFormatTag& operator=(const TXImageFormatTag& other);
};

// One audio transfer.
struct TXAudioFormatTag {
  int32_t field0;
  int32_t stream;    // 1-based
  int32_t position;  // sample frames; -1 = the current position
  uint8_t* buffer;
  int32_t bytes;
  TXAudioFormatTag() = default;
  TXAudioFormatTag(const TXAudioFormatTag&) = default;
  TXAudioFormatTag& operator=(const TXAudioFormatTag& other);
};

struct TXOverlappedtag {
  OVERLAPPED overlapped;
  TXOverlappedtag() = default;
  TXOverlappedtag(const TXOverlappedtag&) = default;
  TXOverlappedtag& operator=(const TXOverlappedtag& other);
};

// One open file: plain or overlapped transfers, optionally unbuffered.
class TXFileEx {
 public:
  // The most unwaited transfers that can be in flight at once. The buffer of each must stay valid
  // and unchanged until its entry has finished.
  static constexpr int kRingEntries = 20;

  TXFileEx();
  ~TXFileEx();
  TXFileEx& operator=(const TXFileEx& other);

  int Open(const char* path, int flags);
  // Opens a file that must not exist yet (ERROR_FILE_EXISTS when it does).
  int Create(const char* path, int flags);
  // With wait set on an overlapped file, the call returns 0 only if all the bytes moved. Without
  // wait, 0 means the transfer was started on the ring, and IOComplete tells when it has finished.
  int ReadData(void* buffer, DWORD bytes, int wait);
  int WriteData(const void* buffer, DWORD bytes, int wait);
  // Goes to base + count * size: base 4096, count 2 and size 1024 give 6144.
  int SeekData(int64_t base, int64_t count, int64_t size, int method);
  // On an overlapped file this stores the offset and ignores the method. On a plain file, method 3
  // counts from the end, 2 from the current position and others from the start. If the move fails
  // and a remainder is wanted, it retries at the 512-byte boundary below: 1300 becomes 1024 with
  // remainder 276.
  int SeekData(DWORD low, LONG high, int method, DWORD* remainder);
  int Close();
  // The index wraps in both directions, so 20 is entry 0 and -1 is entry 19. A file without
  // overlapped transfers reports 0 at once, as nothing can be pending there.
  int IOComplete(int index);
  // Asks for cancellation and returns without waiting, so buffers may still be in use afterwards;
  // Close is the call that also waits.
  int CancelIO(int ignored);
  HANDLE GetFileHandle() const { return m_hFile; }
  DWORD GetFileSize(DWORD* high);
  // The entry the next unwaited transfer will take. The one just started is therefore
  // RingPosition() - 1, which IOComplete accepts even when that is -1.
  int RingPosition() const { return m_ringPos; }

 private:
  int Transfer(void* buffer, DWORD bytes, int wait, bool write);
  // Returns once no record is in flight. This has to happen before the events are closed or the
  // records cleared, because the system writes to both when a transfer ends.
  void CancelAndDrain();
  int OpenWith(const char* path, int flags, DWORD disposition);

  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  HANDLE m_hWaitEvent = nullptr;
  BOOL m_bOverlapped = FALSE;
  // In overlapped mode a transfer starts here and does not move the offset on, so each one needs
  // its own SeekData first.
  DWORD m_offsetLow = 0;
  DWORD m_offsetHigh = 0;
  int m_ringPos = 0;
  // Used by waited transfers only, together with m_hWaitEvent; they neither take a ring entry nor
  // move m_ringPos.
  OVERLAPPED m_waitOverlapped{};
  OVERLAPPED m_ring[kRingEntries]{};
};

// One movie.
class TXQTPremiere {
 public:
  static constexpr int kMaxAudioStreams = 16;
  static constexpr uint32_t kDataOffset = 4096;

  TXQTPremiere();
  ~TXQTPremiere();
  TXQTPremiere& operator=(const TXQTPremiere& other);

  int Open(const char* path, int mode, TXFileInfoTag* info, int withAudio);
  int Close();
  int WriteImageFrame(TXImageFormatTag* frame);
  int ReadImageFrame(TXImageFormatTag* frame);
  int WriteAudioFrame(TXAudioFormatTag* audio);
  int ReadAudioFrame(TXAudioFormatTag* audio);
  int SetMetaData(const TXFileMetaDataTag* meta);
  int GetMetaData(TXFileMetaDataTag* meta);
  int GetTotalFrames() const;
  int GetTotalSamples() const;
  int GetFilename(char* buffer, size_t bufferBytes) const;
  int GetFileMode(TXFileInfoTag* info) const;
  HANDLE GetFileHandle() const;

 private:
  int OpenForWriting(const char* path, int mode);
  int OpenForReading(const char* path, int mode, int withAudio);
  int OpenOwnLayout(const uint8_t* header);
  int OpenThroughQuickTime(int withAudio);
  int ReadThroughQuickTime(TXImageFormatTag* frame, int32_t number);
  int ReadAudioThroughQuickTime(TXAudioFormatTag* audio);
  int AppendAudio(TXFileEx& data);
  int FinishMovie();
  void BuildHeader(uint8_t* header) const;
  void ReleaseQuickTime();
  void CloseAudioFiles(bool remove);
  void ClearState();
  void SidePath(int stream, char* out, size_t outBytes) const;

  // Holds the working copy of the description. It is cleared when an open fails.
  TXFileInfoTag m_info{};
  char m_path[MAX_PATH] = "none";
  int m_mode = 0;
  TXFileEx m_data;
  TXFileEx m_audio[kMaxAudioStreams];
  // Marks the side files this object made itself. CloseAudioFiles deletes only these, so a file
  // that was there before is left alone.
  bool m_sideCreated[kMaxAudioStreams] = {};
  bool m_videoOpen = false;
  // The number of open streams, 0 for none.
  int m_audioOpen = 0;
  bool m_throughQuickTime = false;
  bool m_overlapped = false;
  // While set, the frame and sample totals read as 0 and SetMetaData only keeps the texts for the
  // header written at close.
  bool m_writing = false;
  uint32_t m_slotBytes = 0;
  int32_t m_framesWritten = 0;
  int64_t m_audioWritten[kMaxAudioStreams] = {};  // bytes
  int64_t m_audioReadPos[kMaxAudioStreams] = {};
  // The reset value -10 is neither a frame number from 0 up nor the -1 that asks for the next
  // frame.
  int32_t m_lastFrameRead = -10;
  uint64_t m_audioDataPos[kMaxAudioStreams] = {};
  uint32_t m_audioLength[kMaxAudioStreams] = {};  // sample frames
  // opened through QuickTime
  short m_movieRef = 0;
  Movie m_movie = nullptr;
  Track m_videoTrack = nullptr;
  Media m_videoMedia = nullptr;
  Track m_soundTrack = nullptr;
  Media m_soundMedia = nullptr;
  Handle m_description = nullptr;
  SoundConverter m_converter = nullptr;
  uint32_t m_soundFrameBytes = 0;
  int64_t m_soundFrames = 0;
  int64_t m_nextReadAt = -1;
  // Owned by the object and released with delete[] in the destructor, so it must come from new[].
  uint8_t* m_alignedRead = nullptr;
  size_t m_alignedReadBytes = 0;
};

extern "C" {
// Counted: QuickTime starts on the first successful call and stops when TXQTDeinitialize has been
// called as many times.
int TXQTInitialize(void);
int TXQTDeinitialize(void);
int TXQTNew(TXQTPremiere** object);
int TXQTDelete(TXQTPremiere* object);
int TXQTOpen(TXQTPremiere* object, const char* path, int mode, TXFileInfoTag* info, int withAudio);
int TXQTClose(TXQTPremiere* object);
int TXQTWriteImageFrame(TXQTPremiere* object, TXImageFormatTag* frame);
int TXQTReadImageFrame(TXQTPremiere* object, TXImageFormatTag* frame);
int TXQTWriteAudioFrame(TXQTPremiere* object, TXAudioFormatTag* audio);
int TXQTReadAudioFrame(TXQTPremiere* object, TXAudioFormatTag* audio);
int TXQTGetTotalFrames(TXQTPremiere* object);
int TXQTGetTotalSamples(TXQTPremiere* object);
int TXQTSetMetaData(TXQTPremiere* object, const TXFileMetaDataTag* meta);
int TXQTGetMetaData(TXQTPremiere* object, TXFileMetaDataTag* meta);
// The movie path; the buffer holds `bufferBytes` bytes (4015 when it is
// missing or too small).
int TXQTGetFilename(TXQTPremiere* object, char* buffer, int bufferBytes);
int TXQTGetFileMode(TXQTPremiere* object, TXFileInfoTag* info);
// Null for a null object and for a movie read through QuickTime, and INVALID_HANDLE_VALUE when no
// data file is open.
HANDLE TXQTGetFileHandle(TXQTPremiere* object);
}
