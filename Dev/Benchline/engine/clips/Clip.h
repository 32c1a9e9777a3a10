// The application's record of one piece of media: its files, the card format
// it was captured in, its time codes and tracks, and a small tree of numbered
// attributes through which the play list files per-entry ranges.
#pragma once

#include <windows.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "DataContainer.h"
#include "Events.h"
#include "TimeCode.h"

// An open media file (FileMap::File, FileMap.h).
class FileMapFile;

// Attributes filed by id; the container owns them.
class AttribContainer {
 public:
  class Attrib {
   public:
    explicit Attrib(INT32 id_) : id(id_) {}
    virtual ~Attrib();
    // A visitor hook every attribute has and none uses.
    virtual void visit(void* context);
    INT32 id;
  };

  AttribContainer() = default;
  AttribContainer(const AttribContainer&) = delete;
  AttribContainer& operator=(const AttribContainer&) = delete;
  virtual ~AttribContainer();

  // Takes ownership; false (not taken) for null or an id already filed.
  bool addAttrib(Attrib* attrib);
  // Deletes the attribute filed under the id; false when there is none.
  bool removeAttrib(INT32 id);
  Attrib* findAttrib(INT32 id) const;
  size_t attribCount() const { return m_attribs.size(); }

 private:
  std::map<INT32, Attrib*> m_attribs;
};

// An attribute that holds attributes.
class TreeAttrib : public AttribContainer::Attrib, public AttribContainer {
 public:
  explicit TreeAttrib(INT32 id_) : AttribContainer::Attrib(id_) {}
};

// Ids of a run: never 0, rising by one, skipping ids still in use after the
// counter wraps. Ids are not returned.
class IdPool {
 public:
  UINT32 allocate();
  void markUsed(UINT32 id) { m_used.insert(id); }
  bool inUse(UINT32 id) const { return m_used.count(id) != 0; }
  // Test hook: the next id handed out is counter + 1 (or the first free one
  // after it).
  void setCounterForTest(UINT32 counter) { m_counter = counter; }

 private:
  std::set<UINT32> m_used;
  UINT32 m_counter = 0;
};

// The process-wide pools, built on first use.
IdPool& clipIdPool();
// Marks 0 as used before its first id.
IdPool& trimIdPool();

// A folder (ending with a backslash, or empty) and a name.
struct FilePath {
  std::string folder;
  std::string name;

  // Splits at the last backslash.
  void set(const std::string& path);
  std::string full() const { return folder + name; }
  // Turns a stored media name into folder and name: a name without a drive
  // lies in (or below) the clip's folder; a name with a drive, or a network
  // name (two leading backslashes), keeps its own folder.
  void resolve(const FilePath& clipPath);
};

// Drive ("D:"), folder ("\dir\"), file name and extension (".ext") of a path,
// as the C run time splits it; each part at most 255 characters.
void splitPath(const std::string& path, std::string* drive, std::string* dir, std::string* name,
               std::string* ext);

class Clip : public AttribContainer {
 public:
  enum : INT32 { kTimeRangeSetId = 102, kTrimRangeSetId = 103 };

  // Flags.
  enum : DWORD {
    FLAG_FLIP = 0x1,
    FLAG_SCALING = 0x2,
    FLAG_2K = 0x4,  // set by the application from the video file
    FLAG_INTERLEAVED = 0x8,
  };
  // Status.
  enum : DWORD { STATUS_OFFLINE = 0x1 };
  // Track mask: bit 0 video, bits 1 to 8 the audio pairs 1/2 to 15/16.
  enum : DWORD { TRACK_VIDEO = 0x1, TRACK_AUDIO_PAIRS = 0x1FE };

  // The IN and OUT points of one play-list entry, filed under its trim id.
  class TimeRange : public Attrib {
   public:
    explicit TimeRange(INT32 trimId) : Attrib(trimId) {}
    TimeCode in;
    TimeCode out;
  };
  class TimeRangeSet : public TreeAttrib {
   public:
    TimeRangeSet() : TreeAttrib(kTimeRangeSetId) {}
  };
  // Frame offsets of one play-list entry's trim, filed under its trim id.
  class TrimRange : public Attrib {
   public:
    explicit TrimRange(INT32 trimId) : Attrib(trimId) {}
    INT32 in = 0;
    INT32 out = -1;
  };
  class TrimRangeSet : public TreeAttrib {
   public:
    TrimRangeSet() : TreeAttrib(kTrimRangeSetId) {}
  };

  // Defaults, and the next id of the clip id pool.
  Clip();
  // Releases the audio file, then the video file, then the attributes.
  ~Clip() override;

  // The record (ClipRecord.cpp). save stops at the first write that fails.
  bool save(DataContainer& container);
  // Always true. The clip path's folder must be set first.
  bool load(DataContainer& container, int defaultVersion);

  // Paths of a clip for capture under the current project (ClipPaths.cpp).
  void buildPaths(const std::string& name);

  bool hasVideo() const { return (trackMask & TRACK_VIDEO) != 0; }
  bool hasAudioPairs() const { return (trackMask & TRACK_AUDIO_PAIRS) != 0; }
  bool isOffline() const { return (status & STATUS_OFFLINE) != 0; }
  bool isInterleaved() const { return (flags & FLAG_INTERLEAVED) != 0; }

  INT32 videoMode = 0;  // -1: the video mode of the settings
  INT32 memoryFormat = 3;
  INT32 frameWidth = 0;
  INT32 frameHeight = 0;
  INT32 fileFormat = 2;
  DWORD flags = FLAG_SCALING;
  INT32 transferCharacteristic = 2;  // 2 linear, anything else log
  FilePath clipPath;
  FilePath videoPath;
  FilePath audioPath;
  std::string reel;
  std::string comment;
  INT32 startFrameIndex = 0;
  INT32 timeCodeMode = TC_MODE_25;
  TimeCode inPoint;
  TimeCode outPoint;
  TimeCode exportIn;
  TimeCode exportOut;
  void* thumbnail = nullptr;  // the application's picture, not owned
  UINT32 thumbnailId = 0;     // its id in the application's bitmap cache, 0 none
  // Written by a batch's deck process as it captures the clip, read by the
  // windows on theirs.
  std::atomic<DWORD> status{0};
  DWORD trackMask = 0;
  RefPtr<FileMapFile> videoFile;
  RefPtr<FileMapFile> audioFile;
  UINT32 id = 0;
};
