// Movie files, movies, tracks and media. A movie read from a file is parsed
// into the atom code's movie model; a movie made here is built in that model
// from sample references and written as a 'moov' atom after the data.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Movies.h"
#include "QTAtomStream.h"
#include "QTMovie.h"
#include "QTRecords.h"
#include "runtime_state.h"

// Implements movies as thin track and media objects around the atom code's model, which holds the
// sample tables. Reading a file finds its movie atom, parses it into the model and wraps each
// track found. Building adds tracks, media and sample references to the model, and
// AddMovieResource then closes the media data atom, completes the tables and writes the movie atom
// at the end of the file. Open files live in a map keyed by reference number and are independent
// of the movies, so each has to be released on its own. Descriptions are converted between the
// model and the runtime's handle layout.
struct QTMediaObject {
  QTTrackObject* track = nullptr;
  OSType type = 0;
  std::vector<uint32_t> sizes;  // written media: per-sample sizes
};

struct QTTrackObject {
  QTMovieObject* movie = nullptr;
  // Owned by the movie's model, so it is valid as long as the movie is.
  qt::QTTrack* model = nullptr;
  // Null on a track from NewMovieTrack until NewTrackMedia sets it; tracks read from a file get
  // theirs at once.
  std::unique_ptr<QTMediaObject> media;
};

struct QTMovieObject {
  qt::QTMovie model;
  std::vector<std::unique_ptr<QTTrackObject>> tracks;
};

namespace {

using qtrt::setError;

// Largest 'moov' atom the runtime reads into memory.
constexpr uint64_t kMaxMovieAtomBytes = 256ull << 20;

struct MovieFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool writable = false;
};

std::map<short, MovieFile>& movieFiles() {
  static std::map<short, MovieFile> files;
  return files;
}

// Hands out 1 to 0x7FFF in turn, then starts again at 1, skipping numbers still open; 0 means that
// none is free. The number is not reserved, so the caller must enter it in the map before asking
// for another.
short nextRefNum() {
  static short next = 1;
  for (int i = 0; i < 0x7FFF; ++i) {
    const short n = next;
    next = short(next == 0x7FFF ? 1 : next + 1);
    if (movieFiles().count(n) == 0) return n;
  }
  return 0;
}

// The OVERLAPPED block carries the position, so no separate seek is needed: offset 0x100000010
// becomes Offset 0x10 and OffsetHigh 1. A short read counts as failure, so on success the buffer
// is full.
bool readAt(HANDLE file, uint64_t offset, void* buffer, DWORD bytes) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  DWORD done = 0;
  return ReadFile(file, buffer, bytes, &done, &ov) && done == bytes;
}

bool writeAt(HANDLE file, uint64_t offset, const void* buffer, DWORD bytes) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  DWORD done = 0;
  return WriteFile(file, buffer, bytes, &done, &ov) && done == bytes;
}

// A failed query gives 0, which callers see as an empty file without atoms.
uint64_t fileSize(HANDLE file) {
  LARGE_INTEGER size{};
  return GetFileSizeEx(file, &size) ? uint64_t(size.QuadPart) : 0;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void putBe64(uint8_t* p, uint64_t v) {
  putBe32(p, uint32_t(v >> 32));
  putBe32(p + 4, uint32_t(v));
}

// The size includes the header, so the payload begins at start + headerBytes and is size -
// headerBytes long.
struct TopAtom {
  uint64_t start = 0, size = 0, headerBytes = 0;
  uint32_t type = 0;
};

// Walks the top-level atoms of the file; false when an atom header is
// malformed. A size of 0 runs to the end of the file.
bool topLevelAtoms(HANDLE file, std::vector<TopAtom>& atoms) {
  const uint64_t end = fileSize(file);
  uint64_t at = 0;
  // At least 8 bytes must remain for a header; a shorter tail is ignored. The walk also stops
  // after 4096 atoms.
  while (at + 8 <= end && atoms.size() < 4096) {
    uint8_t h[16];
    if (!readAt(file, at, h, 8)) return false;
    TopAtom a;
    a.start = at;
    a.type = be32(h + 4);
    a.headerBytes = 8;
    uint64_t size = be32(h);
    // A size field of 1 means that the real size follows as 64 bits, which makes the header 16
    // bytes long.
    if (size == 1) {
      if (at + 16 > end || !readAt(file, at + 8, h + 8, 8)) return false;
      size = be64(h + 8);
      a.headerBytes = 16;
      if (size < 16) return false;
    } else if (size == 0) {
      // For example, an atom at 32 with size 0 in a file of 1000 bytes gets 968.
      size = end - at;
    } else if (size < 8) {
      return false;
    }
    // Compared with the room left, not as at + size, because a 64-bit size from the file could
    // wrap the sum. Atoms already collected stay in the list when this returns false.
    if (size > end - at) return false;
    a.size = size;
    atoms.push_back(a);
    at += size;
  }
  return true;
}

qt::TrackKind kindOf(OSType type) {
  if (type == VideoMediaType) return qt::TrackKind::Video;
  if (type == SoundMediaType) return qt::TrackKind::Sound;
  return qt::TrackKind::Unknown;
}

OSType typeOf(qt::TrackKind kind) {
  if (kind == qt::TrackKind::Video) return VideoMediaType;
  if (kind == qt::TrackKind::Sound) return SoundMediaType;
  return 0;
}

// The description in a handle, as the movie model holds it. Extensions
// follow the fixed part as atoms (big-endian sizes and types).
bool descriptionFromHandle(SampleDescriptionHandle h, qt::TrackKind kind, qt::QTSampleDescription& d) {
  // The handle must hold at least the fixed part before any field is read.
  const long bytes = GetHandleSize(h);
  if (kind == qt::TrackKind::Video) {
    if (bytes < long(sizeof(ImageDescription))) return false;
    const auto* id = reinterpret_cast<const ImageDescription*>(*h);
    d.format = id->cType;
    d.version = uint16_t(id->version);
    d.revision = uint16_t(id->revisionLevel);
    d.vendor = id->vendor;
    d.temporalQuality = id->temporalQuality;
    d.spatialQuality = id->spatialQuality;
    d.width = uint16_t(id->width);
    d.height = uint16_t(id->height);
    d.dataSize = uint32_t(id->dataSize);
    d.frameCount = uint16_t(id->frameCount);
    // The length byte could claim up to 255, but only 31 characters are in the field.
    const size_t nameLength = std::min<size_t>(id->name[0], 31);
    d.compressorName.assign(reinterpret_cast<const char*>(id->name + 1), nameLength);
    d.depth = uint16_t(id->depth);
    d.colorTableId = id->clutID;
    // The shorter of handle and idSize bounds the walk, so a large idSize cannot lead past the
    // block.
    const long end = std::min<long>(bytes, id->idSize);
    long at = long(sizeof(ImageDescription));
    while (at + 8 <= end) {
      const auto* p = reinterpret_cast<const uint8_t*>(*h) + at;
      const uint32_t size = be32(p);
      // A size under 8 would stall or misplace the walk, and one beyond the end would leave the
      // block. The fields and extensions read so far are kept.
      if (size < 8 || size > uint32_t(end - at)) break;
      // The payload is two 32-bit numbers, so with the 8-byte header the atom needs 16 bytes. If
      // there are several, the last one wins.
      if (be32(p + 4) == uint32_t(kQTPixelAspectRatioImageDescriptionExtension) && size >= 16) {
        d.pixelAspectH = be32(p + 8);
        d.pixelAspectV = be32(p + 12);
      }
      at += long(size);
    }
    return true;
  }
  if (kind == qt::TrackKind::Sound) {
    if (bytes < long(sizeof(SoundDescription))) return false;
    const auto* sd = reinterpret_cast<const SoundDescription*>(*h);
    d.format = sd->dataFormat;
    d.channels = uint16_t(sd->numChannels);
    d.sampleSize = uint16_t(sd->sampleSize);
    d.compressionId = sd->compressionID;
    d.packetSize = uint16_t(sd->packetSize);
    d.sampleRate = double(sd->sampleRate) / 65536.0;
    return true;
  }
  return false;
}

// Resizes the handle to fit and fills it. When the resize fails the handle is left as it was, and
// a track that is neither video nor sound leaves it empty.
void descriptionToHandle(const qt::QTSampleDescription& d, qt::TrackKind kind, SampleDescriptionHandle h) {
  if (kind == qt::TrackKind::Video) {
    // The extension is written only when both numbers are set, making the handle 86 + 16 = 102
    // bytes; otherwise it is 86.
    const bool pasp = d.pixelAspectH != 0 && d.pixelAspectV != 0;
    const long bytes = long(sizeof(ImageDescription)) + (pasp ? 16 : 0);
    if (SetHandleSize(h, bytes) != noErr) return;
    // Cleared first so that reserved fields and the unused end of the name are zero whatever the
    // handle held before.
    std::memset(*h, 0, size_t(bytes));
    auto* id = reinterpret_cast<ImageDescription*>(*h);
    id->idSize = int32_t(bytes);
    id->cType = d.format;
    id->dataRefIndex = 1;
    id->version = int16_t(d.version);
    id->revisionLevel = int16_t(d.revision);
    id->vendor = d.vendor;
    id->temporalQuality = d.temporalQuality;
    id->spatialQuality = d.spatialQuality;
    id->width = int16_t(d.width);
    id->height = int16_t(d.height);
    // 0x00480000 is 72.0 in 16.16, so both resolutions are given as 72 dpi and not taken from the
    // model.
    id->hRes = id->vRes = 0x00480000;
    id->dataSize = int32_t(d.dataSize);
    id->frameCount = int16_t(d.frameCount);
    const size_t length = std::min<size_t>(d.compressorName.size(), 31);
    id->name[0] = uint8_t(length);
    std::memcpy(id->name + 1, d.compressorName.data(), length);
    id->depth = int16_t(d.depth);
    id->clutID = d.colorTableId;
    if (pasp) {
      auto* p = reinterpret_cast<uint8_t*>(*h) + sizeof(ImageDescription);
      putBe32(p, 16);
      putBe32(p + 4, uint32_t(kQTPixelAspectRatioImageDescriptionExtension));
      putBe32(p + 8, d.pixelAspectH);
      putBe32(p + 12, d.pixelAspectV);
    }
  } else if (kind == qt::TrackKind::Sound) {
    if (SetHandleSize(h, long(sizeof(SoundDescription))) != noErr) return;
    std::memset(*h, 0, sizeof(SoundDescription));
    auto* sd = reinterpret_cast<SoundDescription*>(*h);
    sd->descSize = int32_t(sizeof(SoundDescription));
    sd->dataFormat = d.format;
    sd->dataRefIndex = 1;
    sd->numChannels = int16_t(d.channels);
    sd->sampleSize = int16_t(d.sampleSize);
    sd->compressionID = d.compressionId;
    sd->packetSize = int16_t(d.packetSize);
    sd->sampleRate = uint32_t(d.sampleRate * 65536.0);
  } else {
    SetHandleSize(h, 0);
  }
}

// Each table entry is a run of count and duration, so the counts add up to the number of samples.
uint64_t sampleCountOf(const qt::QTTrack& t) {
  uint64_t n = 0;
  for (const auto& e : t.timeToSample) n += e.first;
  return n;
}

uint32_t sizeOfSample(const qt::QTTrack& t, uint64_t index) {
  // Uncompressed sound counts one sample per frame of its description.
  if (t.kind == qt::TrackKind::Sound && t.sampleSize == 1 && !t.descriptions.empty()) {
    const qt::QTSampleDescription& d = t.descriptions.front();
    // Two channels of 16 bits give 2 * 16 / 8 = 4 bytes per frame. A result of 0 falls through to
    // the sizes stored in the track.
    const uint32_t frame = uint32_t(d.channels) * d.sampleSize / 8;
    if (frame != 0) return frame;
  }
  // A nonzero common size applies to every sample; otherwise the table is used, and an index past
  // its end gives 0.
  if (t.sampleSize != 0) return t.sampleSize;
  return index < t.sampleSizes.size() ? t.sampleSizes[index] : 0;
}

}  // namespace

extern "C" {

// Sharing allows other readers and writers, so a file can be opened while another handle on it is
// in use. The file must exist already, and any failure to open it is reported as fnfErr.
OSErr OpenMovieFile(const FSSpec* fileSpec, short* refNum, int8_t permission) {
  if (fileSpec == nullptr || refNum == nullptr) return paramErr;
  const bool writable = (permission & fsWrPerm) != 0;
  HANDLE file = CreateFileA(fileSpec->path, GENERIC_READ | (writable ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fnfErr;
  const short n = nextRefNum();
  if (n == 0) {
    CloseHandle(file);
    return memFullErr;
  }
  movieFiles()[n] = MovieFile{file, writable};
  *refNum = n;
  return noErr;
}

// Closes the file only. A movie made from it keeps no reference to the number and stays usable
// until DisposeMovie.
OSErr CloseMovieFile(short refNum) {
  auto it = movieFiles().find(refNum);
  if (it == movieFiles().end()) return paramErr;
  CloseHandle(it->second.file);
  movieFiles().erase(it);
  return noErr;
}

OSErr NewMovieFromFile(Movie* movie, short refNum, short*, unsigned char*, short, unsigned char* changed) {
  if (movie == nullptr) return paramErr;
  *movie = nullptr;
  if (changed != nullptr) *changed = 0;
  if (!qtrt::state().toolbox) return movieToolboxUninitialized;
  auto it = movieFiles().find(refNum);
  if (it == movieFiles().end()) return paramErr;
  std::vector<TopAtom> atoms;
  // The result is not checked, so a movie atom that comes before a malformed header can still be
  // read.
  topLevelAtoms(it->second.file, atoms);
  const TopAtom* moov = nullptr;
  // No break here: with several movie atoms the last one in the file is used.
  for (const TopAtom& a : atoms)
    if (a.type == qt::fourcc("moov")) moov = &a;
  // Checked before allocating, since the size comes from the file. The limit also makes the
  // payload size fit the DWORD passed to readAt.
  if (moov == nullptr || moov->size - moov->headerBytes > kMaxMovieAtomBytes) return invalidMovie;
  std::vector<uint8_t> payload;
  try {
    payload.resize(size_t(moov->size - moov->headerBytes));
  } catch (...) {
    return memFullErr;
  }
  if (!readAt(it->second.file, moov->start + moov->headerBytes, payload.data(), DWORD(payload.size())))
    return invalidMovie;
  auto m = std::unique_ptr<QTMovieObject>(new (std::nothrow) QTMovieObject);
  if (!m) return memFullErr;
  qt::QTReader in(payload.data(), payload.size());
  std::string error;
  if (!m->model.Read(in, payload.size(), error)) return invalidMovie;
  // One wrapper is made for each model track in the same order, including those of unknown kind,
  // whose media type becomes 0.
  for (auto& t : m->model.tracks) {
    auto track = std::make_unique<QTTrackObject>();
    track->movie = m.get();
    track->model = t.get();
    track->media = std::make_unique<QTMediaObject>();
    track->media->track = track.get();
    track->media->type = typeOf(t->kind);
    m->tracks.push_back(std::move(track));
  }
  *movie = m.release();
  return noErr;
}

// Opens or creates the file for writing and starts an empty movie with it. On success the caller
// owns both and must end them with CloseMovieFile and DisposeMovie; on failure neither is left
// behind.
OSErr CreateMovieFile(const FSSpec* fileSpec, OSType, short, long flags, short* refNum, Movie* movie) {
  if (fileSpec == nullptr || refNum == nullptr || movie == nullptr) return paramErr;
  *movie = nullptr;
  if (!qtrt::state().toolbox) return movieToolboxUninitialized;
  // The data already in the file stays unless the caller asks to delete it.
  const DWORD disposition = (flags & createMovieFileDeleteCurFile) ? CREATE_ALWAYS : OPEN_ALWAYS;
  HANDLE file = CreateFileA(fileSpec->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return fnfErr;
  auto m = std::unique_ptr<QTMovieObject>(new (std::nothrow) QTMovieObject);
  const short n = m ? nextRefNum() : 0;
  // Covers both a failed allocation and the lack of a free reference number.
  if (n == 0) {
    CloseHandle(file);
    return memFullErr;
  }
  // The starting scale is 600 units per second; SetMovieTimeScale can change it.
  m->model.timeScale = 600;
  movieFiles()[n] = MovieFile{file, true};
  *refNum = n;
  *movie = m.release();
  return noErr;
}

OSErr AddMovieResource(Movie movie, short refNum, short* resId, const unsigned char*) {
  if (movie == nullptr) return invalidMovie;
  auto it = movieFiles().find(refNum);
  if (it == movieFiles().end() || !it->second.writable) return paramErr;
  HANDLE file = it->second.file;
  // The media data atom left open (size 0) by whoever wrote the data is
  // closed at the current end of the file, before the movie atom goes there.
  std::vector<TopAtom> atoms;
  // A malformed atom list stops the call before anything is written.
  if (!topLevelAtoms(file, atoms)) return invalidMovie;
  const uint64_t end = fileSize(file);
  for (size_t i = 0; i < atoms.size(); ++i) {
    const TopAtom& a = atoms[i];
    // Only a media data atom with a short header that reaches the end of the file is touched. One
    // that already has its right size gets the same value again.
    if (a.type != qt::fourcc("mdat") || a.headerBytes != 8 || a.start + a.size != end) continue;
    uint8_t h[16];
    // The size fits in 32 bits, so just the first four bytes of the header change.
    if (a.size <= 0xFFFFFFFFull) {
      putBe32(h, uint32_t(a.size));
      if (!writeAt(file, a.start, h, 4)) return couldNotResolveDataRef;
    } else if (i > 0 && atoms[i - 1].type == qt::fourcc("wide") && atoms[i - 1].size == 8) {
      // The 'wide' atom in front gives room for the 64-bit header.
      putBe32(h, 1);
      putBe32(h + 4, qt::fourcc("mdat"));
      // The header moves back 8 bytes and covers the 'wide' atom, so the atom grows by 8 while the
      // media data stays in place and chunk offsets remain true. With 'wide' at 0 and the data
      // atom at 8 with size S, the new atom starts at 0 and has size S + 8.
      putBe64(h + 8, a.size + 8);
      if (!writeAt(file, atoms[i - 1].start, h, 16)) return couldNotResolveDataRef;
    } else {
      return couldNotResolveDataRef;
    }
    break;
  }
  for (auto& t : movie->tracks) {
    qt::QTTrack& m = *t->model;
    const auto& sizes = t->media->sizes;
    // Video sizes gathered by AddMediaSampleReference reach the model only here. Tracks read from
    // a file have an empty list and keep the tables they came with.
    if (!sizes.empty() && m.kind == qt::TrackKind::Video) {
      const bool uniform = std::all_of(sizes.begin(), sizes.end(), [&](uint32_t s) { return s == sizes[0]; });
      // Equal sizes need a single number: 500, 500, 500 becomes a common size of 500 and an empty
      // table, while 500, 600 is stored as 0 with both sizes listed.
      m.sampleSize = uniform ? sizes[0] : 0;
      m.sampleSizes = uniform ? std::vector<uint32_t>{} : sizes;
      m.sampleCount = uint32_t(sizes.size());
    }
    // One offset beyond 32 bits switches the whole track to 64-bit offsets.
    m.offsets64 = std::any_of(m.chunkOffsets.begin(), m.chunkOffsets.end(),
                              [](uint64_t o) { return o > 0xFFFFFFFFull; });
  }
  qt::QTAtomStream out;
  movie->model.Write(out);
  const auto& bytes = out.buffer();
  // The end was measured before the header was patched, which does not change the length, so the
  // movie atom begins right after the existing data. The size check is needed because writeAt
  // takes a 32-bit count.
  if (bytes.size() > 0xFFFFFFFFull || !writeAt(file, end, bytes.data(), DWORD(bytes.size()))) return couldNotResolveDataRef;
  if (resId != nullptr) *resId = movieInDataForkResID;
  return noErr;
}

void DisposeMovie(Movie movie) { delete movie; }

void SetMovieTimeScale(Movie movie, TimeScale scale) {
  if (movie != nullptr && scale > 0) movie->model.timeScale = uint32_t(scale);
}

TimeScale GetMovieTimeScale(Movie movie) { return movie == nullptr ? 0 : TimeScale(movie->model.timeScale); }

// The index starts at 1 and counts only tracks of the given type. With tracks sound, video, video,
// index 2 for video returns the third track.
Track GetMovieIndTrackType(Movie movie, long index, OSType type, long) {
  if (movie == nullptr || index < 1) return nullptr;
  long seen = 0;
  for (auto& t : movie->tracks)
    if (typeOf(t->model->kind) == type && ++seen == index) return t.get();
  return nullptr;
}

Track NewMovieTrack(Movie movie, Fixed width, Fixed height, short volume) {
  if (movie == nullptr) return nullptr;
  qt::QTTrack* model = movie->model.AddTrack();
  // There is one wrapper per model track, so equal counts after AddTrack mean that the model did
  // not grow.
  if (model == nullptr || movie->model.tracks.size() == movie->tracks.size()) {
    setError(memFullErr);
    return nullptr;
  }
  // The count already includes the new track, so the first track gets id 1 and none gets 0.
  model->trackId = uint32_t(movie->model.tracks.size());
  model->width = uint32_t(width);
  model->height = uint32_t(height);
  model->volume = uint16_t(volume);
  auto track = std::make_unique<QTTrackObject>();
  track->movie = movie;
  track->model = model;
  movie->tracks.push_back(std::move(track));
  return movie->tracks.back().get();
}

// A track takes one media; a second call on it is refused with paramErr, as are a scale below 1
// and types other than video and sound. The scale is the unit for the sample durations added
// later.
Media NewTrackMedia(Track track, OSType mediaType, TimeScale scale, Handle, OSType) {
  if (track == nullptr || track->media || scale <= 0 || kindOf(mediaType) == qt::TrackKind::Unknown) {
    setError(paramErr);
    return nullptr;
  }
  qt::QTTrack& m = *track->model;
  m.kind = kindOf(mediaType);
  m.timeScale = uint32_t(scale);
  m.handlerSubtype = mediaType;
  m.handlerName = m.kind == qt::TrackKind::Video ? "Apple Video Media Handler" : "Apple Sound Media Handler";
  track->media = std::make_unique<QTMediaObject>();
  track->media->track = track;
  track->media->type = mediaType;
  return track->media.get();
}

void DisposeTrackMedia(Media) {}  // media live as long as their movie
void DisposeMovieTrack(Track) {}

Media GetTrackMedia(Track track) { return track == nullptr ? nullptr : track->media.get(); }

OSErr BeginMediaEdits(Media media) { return media == nullptr ? invalidMedia : noErr; }
OSErr EndMediaEdits(Media media) { return media == nullptr ? invalidMedia : noErr; }

TimeScale GetMediaTimeScale(Media media) { return media == nullptr ? 0 : TimeScale(media->track->model->timeScale); }

// In units of the media time scale, held at 0x7FFFFFFF when the table adds up to more than a
// TimeValue can carry.
TimeValue GetMediaDuration(Media media) {
  return media == nullptr ? 0 : TimeValue(std::min<uint64_t>(media->track->model->MediaDurationFromTable(), 0x7FFFFFFF));
}

long GetMediaSampleCount(Media media) {
  return media == nullptr ? 0 : long(std::min<uint64_t>(sampleCountOf(*media->track->model), 0x7FFFFFFF));
}

// The index starts at 1. There is no result code, so an index out of range shows as an empty
// handle along with the recorded error.
void GetMediaSampleDescription(Media media, long index, SampleDescriptionHandle description) {
  if (media == nullptr || description == nullptr) return;
  const qt::QTTrack& t = *media->track->model;
  if (index < 1 || size_t(index) > t.descriptions.size()) {
    SetHandleSize(description, 0);
    setError(badDataRefIndex);
    return;
  }
  descriptionToHandle(t.descriptions[size_t(index - 1)], t.kind, description);
}

OSErr GetMediaSampleReference(Media media, TimeValue time, int64_t* dataOffset, long* size, TimeValue* sampleTime) {
  if (media == nullptr) return invalidMedia;
  const qt::QTTrack& t = *media->track->model;
  if (time < 0) return paramErr;
  // media time -> sample number
  uint64_t sample = 0, start = 0;
  bool found = false;
  // Walks the runs of equal duration. With runs of 10 samples of 20 and 6 of 40, time 250 passes
  // the first run (200 units), then 50 / 40 = 1 gives sample 11, which starts at 240. Samples
  // count from 0.
  for (const auto& [count, duration] : t.timeToSample) {
    const uint64_t span = uint64_t(count) * duration;
    // A run with duration 0 covers no time and cannot hold the answer, but its samples still count
    // towards the number. The test also keeps the division below from dividing by zero.
    if (uint64_t(time) < start + span && duration != 0) {
      sample += (uint64_t(time) - start) / duration;
      start += (uint64_t(time) - start) / duration * duration;
      found = true;
      break;
    }
    sample += count;
    start += span;
  }
  // The time lies at or past the end of the media.
  if (!found) return paramErr;
  // sample number -> chunk and the sample's place in it
  uint64_t first = 0;
  for (size_t i = 0; i < t.sampleToChunk.size(); ++i) {
    const qt::QTSampleToChunk& e = t.sampleToChunk[i];
    if (e.firstChunk == 0 || e.samplesPerChunk == 0) return invalidMedia;
    // An entry holds until the chunk before the next entry's first one, and the last entry holds
    // for all remaining chunks. Chunk numbers start at 1.
    const uint64_t lastChunk = i + 1 < t.sampleToChunk.size() ? t.sampleToChunk[i + 1].firstChunk - 1
                                                              : t.chunkOffsets.size();
    // Entries must not go backwards, or the subtraction below would wrap. Equal first chunks are
    // accepted and give an empty run.
    if (lastChunk < e.firstChunk - 1) return invalidMedia;
    const uint64_t chunks = lastChunk - (e.firstChunk - 1);
    const uint64_t samples = chunks * e.samplesPerChunk;
    if (sample < first + samples) {
      // With 4 samples per chunk from chunk 1, sample 11 lies in chunk index 11 / 4 = 2. That
      // chunk begins with sample 11 - 3 = 8, so the sizes of samples 8, 9 and 10 are added to the
      // chunk's offset.
      const uint64_t chunk = e.firstChunk - 1 + (sample - first) / e.samplesPerChunk;
      // The next entry may name a chunk beyond the offset table, so the index is checked before
      // use.
      if (chunk >= t.chunkOffsets.size()) return invalidMedia;
      uint64_t offset = t.chunkOffsets[chunk];
      const uint64_t firstInChunk = sample - (sample - first) % e.samplesPerChunk;
      for (uint64_t s = firstInChunk; s < sample; ++s) offset += sizeOfSample(t, s);
      if (dataOffset != nullptr) *dataOffset = int64_t(offset);
      if (size != nullptr) *size = long(sizeOfSample(t, sample));
      // The start of the sample found, which may be earlier than the time asked for.
      if (sampleTime != nullptr) *sampleTime = TimeValue(start);
      return noErr;
    }
    first += samples;
  }
  return invalidMedia;
}

OSErr AddMediaSampleReference(Media media, long dataOffset, unsigned long size, TimeValue durationPerSample,
                              SampleDescriptionHandle description, long numberOfSamples, short,
                              TimeValue* sampleTime) {
  if (media == nullptr) return invalidMedia;
  if (dataOffset < 0 || numberOfSamples < 1 || durationPerSample < 1 || size > 0xFFFFFFFFul) return paramErr;
  qt::QTTrack& t = *media->track->model;
  if (description != nullptr) {
    qt::QTSampleDescription d;
    if (!descriptionFromHandle(description, t.kind, d)) return badImageDescription;
    // Only the first description is kept. Later ones must still convert without error but are
    // otherwise not used.
    if (t.descriptions.empty()) t.descriptions.push_back(std::move(d));
  }
  if (t.descriptions.empty()) return badImageDescription;
  // Taken before the tables grow, because the new samples start where the media ended until now.
  const uint64_t before = t.MediaDurationFromTable();
  t.chunkOffsets.push_back(uint64_t(dataOffset));
  // Each call makes one chunk. The offset is pushed first so that the table's size is already the
  // new chunk's number, counted from 1.
  t.sampleToChunk.push_back({uint32_t(t.chunkOffsets.size()), uint32_t(numberOfSamples), 1});
  // Extends the last run when the duration is the same: two single samples of 1001 become one run
  // of 2, and a following 1000 starts a new run.
  if (!t.timeToSample.empty() && t.timeToSample.back().second == uint32_t(durationPerSample))
    t.timeToSample.back().first += uint32_t(numberOfSamples);
  else
    t.timeToSample.emplace_back(uint32_t(numberOfSamples), uint32_t(durationPerSample));
  if (t.kind == qt::TrackKind::Sound) {
    t.sampleSize = 1;  // sound samples are counted in frames of the description
  } else {
    media->sizes.insert(media->sizes.end(), size_t(numberOfSamples), uint32_t(size));
  }
  if (sampleTime != nullptr) *sampleTime = TimeValue(before);
  return noErr;
}

// The track start and media duration are not read. One edit at most is kept, so after a first call
// further ones change nothing.
OSErr InsertMediaIntoTrack(Track track, TimeValue, TimeValue mediaTime, TimeValue, Fixed rate) {
  if (track == nullptr || !track->media) return invalidTrack;
  track->model->edits.push_back({0, mediaTime, uint32_t(rate)});
  if (track->model->edits.size() > 1) track->model->edits.resize(1);
  return noErr;
}

// Appends one atom to the description. An 86-byte description given an 8-byte payload grows to 86
// + 8 + 8 = 102 bytes, with an atom size of 16.
OSErr AddImageDescriptionExtension(ImageDescriptionHandle description, Handle extension, long idType) {
  if (description == nullptr || extension == nullptr) return paramErr;
  Handle h = reinterpret_cast<Handle>(description);
  const long bytes = GetHandleSize(h);
  const long add = GetHandleSize(extension);
  if (bytes < long(sizeof(ImageDescription))) return badImageDescription;
  // The new atom goes where idSize ends, so handle bytes beyond that are not kept.
  const long at = std::min<long>(bytes, (*description)->idSize);
  if (SetHandleSize(h, at + 8 + add) != noErr) return memFullErr;
  // The address is taken after the resize, since the block may have moved.
  auto* p = reinterpret_cast<uint8_t*>(*h) + at;
  putBe32(p, uint32_t(8 + add));
  putBe32(p + 4, uint32_t(idType));
  std::memcpy(p + 8, *extension, size_t(add));
  (*description)->idSize = int32_t(at + 8 + add);
  return noErr;
}

// Finds the index-th extension of the given type, counting from 1, and returns its payload without
// the header in a new handle that the caller disposes of. A missing extension gives paramErr, the
// same as bad arguments.
OSErr GetImageDescriptionExtension(ImageDescriptionHandle description, Handle* extension, long idType, long index) {
  if (description == nullptr || extension == nullptr || index < 1) return paramErr;
  *extension = nullptr;
  Handle h = reinterpret_cast<Handle>(description);
  const long end = std::min<long>(GetHandleSize(h), (*description)->idSize);
  long at = long(sizeof(ImageDescription)), seen = 0;
  while (at + 8 <= end) {
    const auto* p = reinterpret_cast<const uint8_t*>(*h) + at;
    const uint32_t size = be32(p);
    // A damaged size ends the search, so extensions behind it count as not present.
    if (size < 8 || size > uint32_t(end - at)) break;
    if (be32(p + 4) == uint32_t(idType) && ++seen == index) {
      *extension = NewHandleClear(long(size - 8));
      if (*extension == nullptr) return memFullErr;
      std::memcpy(**extension, p + 8, size - 8);
      return noErr;
    }
    at += long(size);
  }
  return paramErr;
}

}  // extern "C"
