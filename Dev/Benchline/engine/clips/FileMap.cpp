/*
 * Keeps one shared FileMapFile per path and opens, describes and creates media files through
 * format adapters. open answers the registered file or opens a new one; for writing it only names
 * the file, and prepareWrite must follow to describe and create it. When the last reference goes,
 * release unregisters the file under m_lock and closes it outside the lock, while m_closing makes
 * a new open of that path wait. Both maps are guarded by m_lock. The other functions derive types
 * and formats from extensions, match video modes, and read or change single files without the map.
 */
#include "FileMap.h"

#include <cmath>
#include <cstring>

#include "AppLog.h"
#include "Clip.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"

namespace {

// Takes what follows the last dot of the whole path. "C:\a.b\clip" gives "b\clip", which matches
// no known extension; a path without a dot gives an empty text.
std::string lowerExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return std::string();
  std::string ext = path.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Indexed by file format number, 0 to 12. open passes these names to CreateFormatAdapter, so they
// select the adapter and are not only for display.
const char* const kTypeNames[] = {"Unknown", "QuickTime", "QuickTime", "Cineon", "DPX",    "Cineon", "DPX",
                                  "AVI",     "TGA",       "MC",        "Wave",   "MCH264", "TGA"};

bool isQuickTime(int f) { return f == FILE_FORMAT_QT_LS10 || f == FILE_FORMAT_QT; }
bool isCineon(int f) { return f == FILE_FORMAT_CINEON || f == FILE_FORMAT_CINEON_LE; }
bool isDpx(int f) { return f == FILE_FORMAT_DPX || f == FILE_FORMAT_DPX_LE; }
bool isAvi(int f) { return f == FILE_FORMAT_AVI || f == FILE_FORMAT_AVI13 || f == FILE_FORMAT_AVI14; }
bool isTga(int f) { return f == FILE_FORMAT_TGA || f == FILE_FORMAT_TGA24; }
bool isEncoded(int f) { return f == FILE_FORMAT_MPEG2 || f == FILE_FORMAT_H264; }

// The wait cursor while files are made.
class WaitCursor {
 public:
  // SetCursor answers the cursor it replaces, which the destructor puts back, so the scope of the
  // object decides how long the wait cursor shows.
  WaitCursor() : m_previous(SetCursor(LoadCursorA(nullptr, IDC_WAIT))) {}
  ~WaitCursor() { SetCursor(m_previous); }

 private:
  HCURSOR m_previous;
};

}  // namespace

// One extension may set several flags: "mov" is both video and audio, "cin" only video. An unknown
// extension gives 0.
DWORD getFileTypeFlags(const std::string& path) {
  const std::string ext = lowerExtension(path);
  if (ext.empty()) return 0;
  DWORD flags = 0;
  if (ext == "arv") flags |= FILE_TYPE_CLIP;
  if (ext == "mov" || ext == "cin" || ext == "dpx" || ext == "avi" || ext == "tga" || ext == "mpeg" ||
      ext == "mpg")
    flags |= FILE_TYPE_VIDEO;
  if (ext == "wav" || ext == "mov" || ext == "avi" || ext == "tga" || ext == "mpeg" || ext == "mpg")
    flags |= FILE_TYPE_AUDIO;
  if (ext == "sbl") flags |= FILE_TYPE_BATCH_LIST;
  if (ext == "sel") flags |= FILE_TYPE_SELECTION;
  if (ext == "xml") flags |= FILE_TYPE_PROJECT;
  if (ext == "ssc") flags |= FILE_TYPE_SCRIPT;
  return flags;
}

// An extension shared by several formats gives just one of them, such as 3 for "cin". "wav" is not
// in the table and gives FILE_FORMAT_NONE.
int getFileFormatByExt(const std::string& path) {
  const std::string ext = lowerExtension(path);
  const struct {
    const char* ext;
    int format;
  } table[] = {{"mov", 2}, {"avi", 7}, {"mpeg", 9}, {"mpg", 11}, {"cin", 3}, {"dpx", 4}, {"tga", 8}};
  for (const auto& row : table)
    if (ext == row.ext) return row.format;
  return FILE_FORMAT_NONE;
}

const char* fileTypeName(int fileFormat) {
  // Negative numbers and those from 13 up answer null, and open fails on them.
  if (fileFormat < 0 || fileFormat >= int(sizeof kTypeNames / sizeof kTypeNames[0])) return nullptr;
  return kTypeNames[fileFormat];
}

std::string makeSequenceMask(const std::string& name) {
  std::string out = name;
  if (name.find('?') != std::string::npos) return out;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return out;
  size_t i = dot;
  while (i > 0 && !(name[i - 1] >= '0' && name[i - 1] <= '9') && name[i - 1] != '\\') --i;
  if (i == 0 || name[i - 1] == '\\') return out;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') out[--i] = '?';
  return out;
}

// Also runs for files that open gave up on, so the adapter may be missing.
FileMapFile::~FileMapFile() {
  if (adapter != nullptr) {
    if (mode == FILE_MODE_WRITE)
      adapter->CloseWrite(0);
    else
      adapter->CloseRead();
    DeleteFormatAdapter(adapter);
  }
  delete info;
}

LONG FileMapFile::release(LONG n) {
  FileMap* map = m_map;  // set before any other thread could see the file
  if (map == nullptr) return RefCounter::release(n);
  std::unique_lock<std::mutex> lock(map->m_lock);
  // The count drops under the map's lock, the same one get and open hold while they take a
  // reference. Nobody can therefore pick up a file whose count has just reached 0.
  const LONG count = adjustCount(-n);
  if (count > 0) return count;
  auto it = map->m_files.find(path);
  if (it != map->m_files.end() && it->second == this) map->m_files.erase(it);
  // A copy, because path goes with the object and the key is needed after the delete.
  const std::string key = path;
  // Entered before the lock is released, so there is no moment when the path looks free while the
  // file is still open.
  map->m_closing[key] = this;
  // Closing may take long; other paths stay usable meanwhile.
  lock.unlock();
  delete this;  // closes the file
  // The object is gone from here on. Only the locals map and key are used, and "this" is merely
  // compared as a pointer.
  lock.lock();
  if (auto c = map->m_closing.find(key); c != map->m_closing.end() && c->second == this)
    map->m_closing.erase(c);
  lock.unlock();
  // Wakes all waiters, since they may wait for different paths and each checks its own.
  map->m_closed.notify_all();
  return count;
}

void CreateListener::show(const char* text, int index) {
  // Index 150 of 600 gives 25. The product is formed in 64 bits so that large counts do not
  // overflow, and a total of 0 gives 0. The title is set only when the whole percentage changes,
  // not for each file.
  const int percentage = total != 0 ? int(INT64(index) * 100 / total) : 0;
  if (percentage == lastPercentage) return;
  Status::instance().setTitle(std::string(text) + std::to_string(percentage) + "%");
  lastPercentage = percentage;
}

void CreateListener::fileCreated(int index) { show("Extend folder... ", index); }
void CreateListener::fileSized(int index) { show("Create files... ", index); }
void CreateListener::fileDeleted(int index) { show("Delete files... ", index); }

FileMap& FileMap::instance() {
  static FileMap map;
  return map;
}

CreateListener& FileMap::createListener() {
  static CreateListener listener;
  return listener;
}

// The caller owns the result. The static_casts in open and prepareWrite rely on the class chosen
// here for each format, so a change must be made in all three places.
TFFA_FileInfo* FileMap::makeFileInfo(int f) {
  if (isQuickTime(f)) return new TFFA_QuickTimeInfo;
  if (isCineon(f)) return new TFFA_CineonFileInfo;
  if (isDpx(f)) return new TFFA_DPXFileInfo;
  if (isAvi(f)) return new TFFA_AVIFileInfo;
  if (isTga(f)) return new TFFA_TGAFileInfo;
  if (isEncoded(f)) {
    auto* r = new TFFA_MCMP2FileInfo;
    r->preset = Settings::activePreset();
    r->memory_format = (Status::instance().flags & STATUS_CARD_AUDIO) ? 8 : 2;
    return r;
  }
  if (f == FILE_FORMAT_WAVE) return new TFFA_WaveFileInfo;
  return new TFFA_FileInfo;
}

// The pointer carries no reference and stays valid only while somebody else holds the file; get
// takes its reference under the lock.
FileMapFile* FileMap::find(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_files.find(path);
  return it == m_files.end() ? nullptr : it->second;
}

RefPtr<FileMapFile> FileMap::get(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_files.find(path);
  return it == m_files.end() ? nullptr : RefPtr<FileMapFile>(it->second);
}

size_t FileMap::size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_files.size();
}

int matchVideoMode(int preferredMode, int width, int height, double rate) {
  // A rate outside this range counts as unknown, and then every row fits. With a known rate of 30,
  // a row at 29.97 does not fit, as the difference of 0.03 exceeds the tolerance.
  const bool rateGiven = rate > 0.0 && rate < 61.0;
  auto rateFits = [&](const VideoModeInfo& row) {
    return !rateGiven || std::abs(rate - row.fps / row.scale) < 0.01;
  };
  const auto& table = videoModeTable();
  // The preferred mode comes first, so that a file that fits several modes keeps the clip's own.
  // Next comes the first row with the same size and rate, then one with the same width alone,
  // whatever its height and rate. -1 means that no row has this width.
  for (const VideoModeInfo& row : table)
    if (row.mode == preferredMode && row.width == width && row.height == height && rateFits(row))
      return row.mode;
  for (const VideoModeInfo& row : table)
    if (row.width == width && row.height == height && rateFits(row)) return row.mode;
  for (const VideoModeInfo& row : table)
    if (row.width == width) return row.mode;
  return -1;
}

FileMap::Registered FileMap::waitRegistered(std::unique_lock<std::mutex>& lock, const std::string& path,
                                            int mode, RefPtr<FileMapFile>& shared) {
  // Opened again only once a closing file of the path is closed.
  m_closed.wait(lock, [&] { return m_closing.count(path) == 0; });
  // Looked up only after the wait, which gives up the lock while it sleeps and lets others change
  // the map.
  auto it = m_files.find(path);
  if (it == m_files.end()) return Registered::None;
  // shared stays empty here, so open answers null: a path is not registered for reading and
  // writing at the same time.
  if (it->second->mode != mode) return Registered::OtherMode;
  shared = it->second;  // its count is above 0 while it is registered
  return Registered::Shared;
}

// Null when the path is registered in the other mode or when the adapter refuses the file. clip
// may be null; it supplies the preferred video mode and receives the frame size.
RefPtr<FileMapFile> FileMap::open(const std::string& path, int format, int mode, Clip* clip) {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    RefPtr<FileMapFile> shared;
    // Returns for both other answers: the shared file, or null if the mode differs.
    if (waitRegistered(lock, path, mode, shared) != Registered::None) return shared;
  }

  // The file is opened and described outside the lock, so that finding
  // other files does not wait for a slow open.
  auto* file = new FileMapFile(path);
  auto fail = [&]() -> RefPtr<FileMapFile> {
    delete file;
    return nullptr;
  };
  const char* typeName = fileTypeName(format);
  if (typeName == nullptr) return fail();
  file->adapter = CreateFormatAdapter(typeName);
  if (file->adapter == nullptr) return fail();
  bool opened = file->adapter->SetFileName(path.c_str()) == 1;

  if (mode == FILE_MODE_WRITE) {
    if (!opened) return fail();
    // Nothing is created on disk by open itself; the path is only claimed until prepareWrite calls
    // OpenWrite.
    file->mode = FILE_MODE_WRITE;
  } else {
    if (format == FILE_FORMAT_H264) {
      // H.264 files are read by the MPEG-2 adapter.
      DeleteFormatAdapter(file->adapter);
      file->adapter = CreateFormatAdapter(fileTypeName(FILE_FORMAT_MPEG2));
      if (file->adapter == nullptr) return fail();
      opened = file->adapter->SetFileName(path.c_str()) == 1;
    }
    file->info = makeFileInfo(format);
    TFFA_FileInfo& r = *file->info;
    // The calls build on one another from left to right: name, open, describe. Any refusal ends
    // the open, and the destructor cleans up.
    if (!opened || file->adapter->OpenReadWithInfo(&r) != 1 || file->adapter->GetFileInfo(r) == 0)
      return fail();
    file->frameBytes = r.frameBytes;
    file->frameCount = file->adapter->GetFrameCount();
    // Defaults for the formats that do not report these values; the branches below overwrite them
    // where the file does.
    file->scaling = 1;
    file->flip = 0;
    bool accepted = true;
    if (isQuickTime(format)) {
      auto& q = static_cast<TFFA_QuickTimeInfo&>(r);
      file->audioByteOrder = q.audioByteOrder;
      // The time-code track wins over the marker. With neither, startTimeCode stays as the file
      // object was created.
      if (q.timeCode.hasTimeCodeTrack)
        file->startTimeCode = q.timeCode.start;
      else if (q.timeCode.hasMarker)
        file->startTimeCode = q.timeCode.marker;
    } else if (isCineon(format)) {
      file->scaling = r.scaling;
      file->flip = r.flip;
    } else if (isDpx(format)) {
      auto& d = static_cast<TFFA_DPXFileInfo&>(r);
      file->scaling = d.scaling;
      file->flip = d.flip;
      file->startTimeCode.fromWord(DWORD(d.startTimeCode));
      file->transferCharacteristic = d.transferCharacteristic;
      // Bounded at 31 characters, so a device name without a terminator is not read past its
      // field.
      file->reel.assign(d.deviceName, strnlen(d.deviceName, 31));
    } else if (isAvi(format)) {
      file->flip = r.flip;
      if (r.hasVideo) {
        const int m = r.memory_format;
        // Any other memory format makes the whole open fail, not just the video part.
        accepted = m == 0 || m == 2 || m == 6 || m == 8 || m == 9;
      }
    } else if (isTga(format)) {
      file->flip = r.flip;
    }
    if (!accepted) return fail();
    if (r.hasVideo) {
      // A time scale of 25000 with a duration of 1000 gives 25. Without a duration the rate is 0,
      // which matchVideoMode treats as unknown.
      const double rate = r.frameDuration != 0.0 ? r.timeScale / r.frameDuration : 0.0;
      const int found =
          matchVideoMode(clip != nullptr ? clip->videoMode : -1, r.frame_width, r.frame_height, rate);
      if (found < 0) return fail();
      r.video_mode = found;
      if (clip != nullptr) {
        clip->frameWidth = r.frame_width;
        clip->frameHeight = r.frame_height;
      }
    }
    file->mode = FILE_MODE_READ;
  }
  RefPtr<FileMapFile> result;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // Another thread may have registered the path meanwhile: its file wins.
    if (waitRegistered(lock, path, mode, result) == Registered::None) {
      file->m_map = this;
      // The map holds a plain pointer, not a reference; result takes the first reference while the
      // lock is still held.
      m_files[path] = file;
      result = file;
      file = nullptr;
    }
  }
  delete file;  // not registered: nobody else sees it
  return result;
}

// Expects the clip's files to come from open in write mode; a file in another mode is passed over.
// The answer is true when nothing failed and the clip has at least one file.
bool FileMap::prepareWrite(Clip* clip, bool preCreate, int frames, bool extensible, bool broadcast,
                           int reserveSamples, INT64 timeReference) {
  if (clip == nullptr) return false;
  int channels = 0;
  // Bits 1 to 8 are the audio pairs: a trackMask of 0x7, video and two pairs, gives 4 channels.
  for (int pair = 1; pair <= 8; ++pair)
    if (clip->trackMask & (1u << pair)) channels += 2;

  bool videoFailed = false;
  FileMapFile* video = clip->videoFile.get();
  if (video != nullptr && video->mode == FILE_MODE_WRITE && video->adapter != nullptr) {
    // Tested only further down, so a refused name takes the same way out as a refused open.
    const bool named = video->adapter->SetFileName(clip->videoPath.full().c_str()) == 1;
    const int f = clip->fileFormat;
    delete video->info;
    video->info = makeFileInfo(f);
    TFFA_FileInfo& r = *video->info;
    // The frame count is announced only when the files are to be made in advance; otherwise it is
    // 0.
    const int expected = preCreate ? frames : 0;
    CreateListener& listener = createListener();
    if (isQuickTime(f)) {
      auto& q = static_cast<TFFA_QuickTimeInfo&>(r);
      q.timeCode.hasTimeCodeTrack = 1;
      // Only the mode is set here. The start itself can be written into the finished file by
      // setQuickTimeTimecode.
      q.timeCode.start.mode = clip->timeCodeMode;
    } else if (isCineon(f) || isDpx(f) || isTga(f)) {
      auto& s = static_cast<SeqentialFileInfo&>(r);
      if (!isTga(f)) s.scaling = (clip->flags & Clip::FLAG_SCALING) ? 1 : 0;
      s.flip = (clip->flags & Clip::FLAG_FLIP) ? 1 : 0;
      s.listener = &listener;
      s.expectedFrames = expected;
      s.start_frame_index = clip->startFrameIndex;
      if (isDpx(f)) {
        auto& d = static_cast<TFFA_DPXFileInfo&>(r);
        // Clearing first leaves zeros behind a short reel name. The copy stops at 31 characters,
        // the same limit open reads with.
        std::memset(d.deviceName, 0, sizeof d.deviceName);
        std::strncpy(d.deviceName, clip->reel.c_str(), 31);
        d.transferCharacteristic = clip->transferCharacteristic;
      }
      // The listener is one shared object, and its percentages are worked out from this total.
      listener.total = frames;
    } else if (isAvi(f)) {
      r.expectedFrames = expected;
    } else if (isEncoded(f)) {
      static_cast<TFFA_MCMP2FileInfo&>(r).preset = Settings::activePreset();
    }
    {
      WaitCursor wait;
      r.hasVideo = 1;
      r.video_mode = clip->videoMode;
      r.memory_format = clip->memoryFormat;
      // Interleaved audio is described as part of the video file, with one second of samples per
      // chunk; the audio part below then skips it.
      if (clip->isInterleaved()) {
        r.hasAudio = 1;
        r.bitsPerSample = 16;
        r.sampleRate = 48000;
        r.channels = channels;
        r.samplesPerChunk = 48000;
      }
      logPrint("InitWriteIterator, precreate is %s\n", preCreate ? "ON" : "OFF");
      // The description has to reach the adapter before OpenWrite, which is not tried if the name
      // or the description is refused.
      if (!named || video->adapter->SetFileInfo(r) != 1 || video->adapter->OpenWrite(0) == 0) {
        // Interleaved audio lives in the same file: its reference goes too,
        // so the failed file does not stay registered for writing.
        if (clip->audioFile.get() == video) clip->audioFile.reset();
        // This may drop the last reference and delete the file, so video and r must not be used
        // after it.
        clip->videoFile.reset();
        videoFailed = true;
      }
      // Removes the progress text the listener may have left in the title.
      Status::instance().setTitle("");
    }
  }

  bool audioFailed = false;
  // Fetched only now, because a failure above may have reset it.
  FileMapFile* audio = clip->audioFile.get();
  if (audio != nullptr && audio->mode == FILE_MODE_WRITE && audio->adapter != nullptr &&
      !clip->isInterleaved()) {
    bool ok = audio->adapter->SetFileName(clip->audioPath.full().c_str()) == 1;
    if (ok) {
      auto* w = new TFFA_WaveFileInfo;
      delete audio->info;
      audio->info = w;
      w->hasAudio = 1;
      w->bitsPerSample = 16;
      w->sampleRate = 48000;
      w->channels = channels;
      w->samplesPerChunk = 48000;
      w->extensible = extensible ? 1 : 0;
      w->reserveSamples = preCreate ? reserveSamples : 0;
      // The extension is written only for a time reference above 0, even if the caller asks for
      // it.
      w->broadcastExtension = (broadcast && timeReference > 0) ? 1 : 0;
      w->timeReference = timeReference;
      ok = audio->adapter->SetFileInfo(*w) == 1 && audio->adapter->OpenWrite(0) != 0;
    }
    if (!ok) {
      clip->audioFile.reset();
      audioFailed = true;
    }
  }

  // One failure makes the call fail, but a file that did open stays with the clip.
  if (videoFailed || audioFailed) return false;
  return clip->videoFile || clip->audioFile;
}

// Changes the start time code in an existing file through an adapter of its own, without looking
// at or registering in the map. FILE_FORMAT_QT is the only format accepted.
bool FileMap::setQuickTimeTimecode(Clip* clip) {
  if (clip == nullptr || !clip->hasVideo() || clip->fileFormat != FILE_FORMAT_QT) return false;
  CTarnFormatAdapter* adapter = CreateFormatAdapter(TFFA_TYPE_QUICKTIME);
  if (adapter == nullptr) return false;
  bool result = false;
  if (adapter->SetFileName(clip->videoPath.full().c_str()) == 1) {
    TFFA_QuickTimeModify change;
    change.changeStartTimeCode = 1;
    change.startTimeCode = clip->inPoint;
    result = adapter->ModifyFile(change) != 0;
  }
  DeleteFormatAdapter(adapter);
  return result;
}

// channelCount and timeReference are set only on success, but sampleCount is already overwritten
// when the file turns out to be unusable.
bool readWaveFileInfo(const std::string& path, int& sampleCount, int& channelCount, INT64& timeReference) {
  if (lowerExtension(path) != "wav" || path.rfind('.') == std::string::npos) return false;
  CTarnFormatAdapter* adapter = CreateFormatAdapter("Wave");
  if (adapter == nullptr) return false;
  TFFA_WaveFileInfo info;
  bool described = false;
  if (adapter->SetFileName(path.c_str()) == 1 && adapter->OpenRead(0) != 0)
    described = adapter->GetFileInfo(info) != 0;
  // Asked for before the file is closed.
  sampleCount = adapter->GetAudioSampleCount();
  bool closed = false;
  if (described) closed = adapter->CloseRead() != 0;
  DeleteFormatAdapter(adapter);
  // Succeeds only for a file that was described, closed without error and holds 16-bit samples.
  if (!closed || info.bitsPerSample != 16) return false;
  channelCount = info.channels;
  timeReference = info.timeReference;
  return true;
}
