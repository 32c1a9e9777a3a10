// The application's media files: classifying paths, the adapter type and
// description record of each file format, and one registry of open media
// files shared by reference count between clips, lists and deck processes.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "Events.h"
#include "TFFileAdapters.h"
#include "TimeCode.h"

class Clip;
class FileMap;

// File-type bits by extension.
enum : DWORD {
  FILE_TYPE_CLIP = 0x1,        // .arv
  FILE_TYPE_VIDEO = 0x2,       // .mov .cin .dpx .avi .tga .mpeg .mpg
  FILE_TYPE_AUDIO = 0x4,       // .wav .mov .avi .tga .mpeg .mpg
  FILE_TYPE_BATCH_LIST = 0x8,  // .sbl
  FILE_TYPE_SELECTION = 0x10,  // .sel
  FILE_TYPE_PROJECT = 0x20,    // .xml
  FILE_TYPE_SCRIPT = 0x40,     // .ssc
};

// Capture file formats.
enum : int {
  FILE_FORMAT_NONE = 0,
  FILE_FORMAT_QT_LS10 = 1,
  FILE_FORMAT_QT = 2,
  FILE_FORMAT_CINEON = 3,
  FILE_FORMAT_DPX = 4,
  FILE_FORMAT_CINEON_LE = 5,
  FILE_FORMAT_DPX_LE = 6,
  FILE_FORMAT_AVI = 7,
  FILE_FORMAT_TGA = 8,
  FILE_FORMAT_MPEG2 = 9,
  FILE_FORMAT_WAVE = 10,
  FILE_FORMAT_H264 = 11,
  FILE_FORMAT_TGA24 = 12,
  FILE_FORMAT_AVI13 = 13,
  FILE_FORMAT_AVI14 = 14,
};

enum : int { FILE_MODE_READ = 1, FILE_MODE_WRITE = 2 };

DWORD getFileTypeFlags(const std::string& path);
int getFileFormatByExt(const std::string& path);
// The adapter type name of a file format, or null.
const char* fileTypeName(int fileFormat);
// The name with its frame number replaced by question marks.
std::string makeSequenceMask(const std::string& name);

// One open media file (FileMap::File). The last release closes it and takes
// it out of the registry.
class FileMapFile : public RefCounter {
 public:
  explicit FileMapFile(const std::string& path_) : path(path_) {}
  ~FileMapFile() override;
  // The release that takes a registered file's count to 0 takes it out of
  // the registry under the registry's lock, so that no open can share it
  // any more, and the path stays closing until the file is closed.
  LONG release(LONG n) override;

  std::string path;
  INT32 mode = 0;                         // FILE_MODE_READ or FILE_MODE_WRITE once registered
  CTarnFormatAdapter* adapter = nullptr;  // owned (DeleteFormatAdapter)
  TFFA_FileInfo* info = nullptr;          // owned
  INT32 frameBytes = 0;
  INT32 frameCount = 0;
  INT32 scaling = 1;
  INT32 flip = 1;
  INT32 transferCharacteristic = 2;
  TimeCode startTimeCode;
  std::string reel;
  INT32 audioByteOrder = 0;

 private:
  friend class FileMap;
  FileMap* m_map = nullptr;  // set while registered
};

// Progress of image-sequence pre-creation shown in the main window's title.
class CreateListener : public ProgressListener {
 public:
  void fileCreated(int index) override;
  void fileSized(int index) override;
  void fileDeleted(int index) override;

  INT32 total = 0;
  INT32 lastPercentage = 0;

 private:
  void show(const char* text, int index);
};

class FileMap {
 public:
  using File = FileMapFile;

  static FileMap& instance();
  // The one listener the image-sequence writers report pre-creation to.
  static CreateListener& createListener();

  FileMap() = default;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  static TFFA_FileInfo* makeFileInfo(int fileFormat);

  // The registered file, without a reference (null when none).
  File* find(const std::string& path);
  // The registered file with a reference, or null.
  RefPtr<File> get(const std::string& path);
  // Opens (or shares) the file; null on failure, nothing registered then. A
  // path open in the other mode is refused.
  RefPtr<File> open(const std::string& path, int fileFormat, int mode, Clip* clip);
  // Configures and opens for writing the clip's video file and, unless the
  // audio is interleaved, its WAVE file.
  bool prepareWrite(Clip* clip, bool preCreate, int frames, bool extensible, bool broadcast,
                    int reserveSamples, INT64 timeReference);
  // Writes the clip's IN point as the start time code of its QuickTime file.
  static bool setQuickTimeTimecode(Clip* clip);

  size_t size();

 private:
  friend class FileMapFile;
  enum class Registered { None, Shared, OtherMode };
  // Under the lock: shares the registered file of the path when its mode is
  // the one asked for, first waiting for a file of the path that is being
  // closed to be closed.
  Registered waitRegistered(std::unique_lock<std::mutex>& lock, const std::string& path, int mode,
                            RefPtr<FileMapFile>& shared);

  std::mutex m_lock;                 // the map only, never held while a file is opened or closed
  std::condition_variable m_closed;  // a closing file was closed
  std::map<std::string, FileMapFile*> m_files;
  std::map<std::string, FileMapFile*> m_closing;  // released, still closing
};

// The video mode for a file's picture: the preferred mode when it fits, else
// the first row of that size and rate, else the first row of that width; -1
// when none.
int matchVideoMode(int preferredMode, int width, int height, double rate);

bool readWaveFileInfo(const std::string& path, int& sampleCount, int& channelCount, INT64& timeReference);
