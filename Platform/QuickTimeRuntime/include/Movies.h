// The QuickTime runtime calls used by the system: starting and stopping the
// media layer and movie toolbox, opening movies and finding their tracks,
// media and sample descriptions, and making reference movies over data that
// is already in a file. Movies are built and read with the same atom code as
// the file adapters' QuickTime writer.
#pragma once

#include <windows.h>

#include <cstdint>

extern "C" {

// Declares the types, constants and C entry points through which callers read and build movies.
// Movies, tracks, media and sound converters are opaque pointers, while open files are named by a
// short reference number. Reading goes from OpenMovieFile through NewMovieFromFile to the track,
// media and sample calls. Writing goes from CreateMovieFile through NewMovieTrack, NewTrackMedia
// and AddMediaSampleReference to AddMovieResource, which puts the result in the file. The file and
// the movie end separately, with CloseMovieFile and DisposeMovie, and sample descriptions travel
// in resizable handles.
typedef int16_t OSErr;
typedef uint32_t OSType;
typedef int32_t TimeValue;
typedef int32_t TimeScale;
typedef int32_t Fixed;
// A pointer to a master pointer. The block behind it may move when it is resized, so read *h again
// after SetHandleSize instead of keeping the old address.
typedef char** Handle;
typedef struct QTMovieObject* Movie;
typedef struct QTTrackObject* Track;
typedef struct QTMediaObject* Media;
typedef struct QTSoundConverterObject* SoundConverter;

enum : OSErr {
  noErr = 0,
  fnfErr = -43,         // file not found; also "runtime not installed"
  paramErr = -50,
  memFullErr = -108,
  invalidMovie = -2010,
  invalidTrack = -2009,
  invalidMedia = -2008,
  badImageDescription = -2001,
  movieToolboxUninitialized = -2020,
  couldNotResolveDataRef = -2000,
  badDataRefIndex = -2050,
  noSoundTrackInMovieErr = -2041,
};

enum : uint32_t {
  VideoMediaType = 0x76696465,  // 'vide'
  SoundMediaType = 0x736F756E,  // 'soun'
};
enum : long { movieTrackMediaType = 1 << 0 };
enum : int8_t { fsRdPerm = 1, fsWrPerm = 2, fsRdWrPerm = 3 };
enum : long {
  // The top bit makes this negative where long has 32 bits, as on Windows, so test it with & and
  // not with a comparison against zero.
  createMovieFileDeleteCurFile = long(0x80000000u),
  createMovieFileDontCreateResFile = 0x10000000,
};
enum : long { newMovieActive = 1 };
// AddMovieResource hands this back through resId, because the movie atom is written into the data
// file itself.
enum : short { movieInDataForkResID = -1 };
constexpr long kQTPixelAspectRatioImageDescriptionExtension = 0x70617370;  // 'pasp'

// A file location as the runtime names it.
struct FSSpec {
  char path[1024];
};

#pragma pack(push, 2)
// Two-byte packing keeps this at 86 bytes; four-byte alignment would pad it to 88. Extension atoms
// begin directly at byte 86, and idSize counts them along with the fixed part.
struct ImageDescription {
  int32_t idSize;
  OSType cType;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version, revisionLevel;
  OSType vendor;
  uint32_t temporalQuality, spatialQuality;
  int16_t width, height;
  Fixed hRes, vRes;
  int32_t dataSize;
  int16_t frameCount;
  // A Pascal string: name[0] is the length and the text follows without a terminator, so at most
  // 31 characters fit.
  unsigned char name[32];
  int16_t depth;
  int16_t clutID;
};
struct SoundDescription {
  int32_t descSize;
  OSType dataFormat;
  int32_t resvd1;
  int16_t resvd2;
  int16_t dataRefIndex;
  int16_t version, revlevel;
  int32_t vendor;
  int16_t numChannels, sampleSize;
  int16_t compressionID, packetSize;
  // Unsigned because common rates need the top bit: 44100 Hz is 44100 * 65536 = 2890137600, which
  // is above the signed 32-bit range.
  uint32_t sampleRate;  // 16.16
};
struct PixelAspectRatioImageDescriptionExtension {
  uint32_t hSpacing, vSpacing;
};
#pragma pack(pop)
// The code copies and walks these records by byte offset, so a changed field or lost packing has
// to stop the build here.
static_assert(sizeof(ImageDescription) == 86);
static_assert(sizeof(SoundDescription) == 36);

typedef ImageDescription** ImageDescriptionHandle;
typedef SoundDescription** SoundDescriptionHandle;
typedef char** SampleDescriptionHandle;

struct AudioStreamDescription {
  uint32_t sampleRate;  // 16.16
  uint32_t format;
  uint32_t numChannels;
  uint32_t sampleSize;
};

// --- start and stop ---
OSErr InitializeQTML(long flags);
void TerminateQTML(void);
OSErr EnterMovies(void);
void ExitMovies(void);
OSErr GetMoviesError(void);

// --- memory ---
Handle NewHandleClear(long size);
long GetHandleSize(Handle h);
OSErr SetHandleSize(Handle h, long size);
void DisposeHandle(Handle h);

// --- files and movies ---
OSErr NativePathNameToFSSpec(const char* path, FSSpec* fileSpec, long flags);
OSErr OpenMovieFile(const FSSpec* fileSpec, short* refNum, int8_t permission);
OSErr NewMovieFromFile(Movie* movie, short refNum, short* resId, unsigned char* resName, short flags,
                       unsigned char* dataRefWasChanged);
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType creator, short scriptTag, long flags, short* refNum,
                      Movie* movie);
OSErr AddMovieResource(Movie movie, short refNum, short* resId, const unsigned char* resName);
OSErr CloseMovieFile(short refNum);
// Frees the tracks and media along with the movie, so Track and Media pointers taken from it must
// not be used afterwards.
void DisposeMovie(Movie movie);
void SetMovieTimeScale(Movie movie, TimeScale scale);
TimeScale GetMovieTimeScale(Movie movie);

// --- tracks and media ---
Track GetMovieIndTrackType(Movie movie, long index, OSType type, long flags);
Track NewMovieTrack(Movie movie, Fixed width, Fixed height, short volume);
Media GetTrackMedia(Track track);
Media NewTrackMedia(Track track, OSType mediaType, TimeScale scale, Handle dataRef, OSType dataRefType);
void DisposeTrackMedia(Media media);
void DisposeMovieTrack(Track track);
OSErr BeginMediaEdits(Media media);
OSErr EndMediaEdits(Media media);
TimeScale GetMediaTimeScale(Media media);
TimeValue GetMediaDuration(Media media);
long GetMediaSampleCount(Media media);
void GetMediaSampleDescription(Media media, long index, SampleDescriptionHandle description);
// The file offset and size of the sample that holds media time `time`.
OSErr GetMediaSampleReference(Media media, TimeValue time, int64_t* dataOffset, long* size,
                              TimeValue* sampleTime);
// Records where samples lie and copies no data. The first call for a media must bring a
// description; later calls may pass null.
OSErr AddMediaSampleReference(Media media, long dataOffset, unsigned long size, TimeValue durationPerSample,
                              SampleDescriptionHandle description, long numberOfSamples, short sampleFlags,
                              TimeValue* sampleTime);
OSErr InsertMediaIntoTrack(Track track, TimeValue trackStart, TimeValue mediaTime, TimeValue mediaDuration,
                           Fixed mediaRate);
// The extension handle holds the payload alone; the 8-byte atom header with size and idType is
// added by the call.
OSErr AddImageDescriptionExtension(ImageDescriptionHandle description, Handle extension, long idType);
OSErr GetImageDescriptionExtension(ImageDescriptionHandle description, Handle* extension, long idType,
                                   long index);

// --- sound conversion ---
OSErr SoundConverterOpen(const AudioStreamDescription* input, const AudioStreamDescription* output,
                         SoundConverter* converter);
OSErr SoundConverterConvertBuffer(SoundConverter converter, const void* input, unsigned long inputFrames,
                                  void* output, unsigned long* outputFrames, unsigned long* outputBytes);
OSErr SoundConverterClose(SoundConverter converter);

}  // extern "C"
