// Batch lists (clips to capture) and export lists (clips with media, to
// print): a version line, then one clip record after another. Folders
// without a drive letter lie below the list's own folder.
#include <afxwin.h>

#include <sstream>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "Clip.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FormatTables.h"
#include "Settings.h"
#include "Status.h"
#include "TextFile.h"

namespace {

bool hasDrive(const std::string& folder) { return folder.find(':') != std::string::npos; }

// A folder the record names: with a drive as it stands, else below the
// list's folder; none at all is `otherwise`.
std::string listRelative(const std::string& folder, const std::string& listFolder, const std::string& otherwise) {
  if (folder.empty()) return otherwise;
  return hasDrive(folder) ? folder : listFolder + folder;
}

std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

// A media path of the record: its own folder placed as `listRelative` says.
void placeMedia(FilePath& path, const std::string& raw, const std::string& listFolder, const std::string& clipFolder) {
  FilePath named;
  named.set(raw);
  path.folder = listRelative(named.folder, listFolder, clipFolder);
  path.name = named.name;
}

}  // namespace

Clip* CArvennaApp::makeClipFromNames(const std::string& clipFile, const std::string& videoName,
                                     const std::string& audioName) {
  Clip* clip = makeClip(clipFile, videoName, audioName, TimeCode(), TimeCode());
  clip->audioPath.set(audioName);
  clip->flags &= ~DWORD(Clip::FLAG_INTERLEAVED);
  clip->trackMask = 0;
  clip->reel.clear();
  return clip;
}

namespace {

enum class ListKind { Batch, Export };

}  // namespace

static bool readClipList(CArvennaApp& app, ListKind kind, const std::string& folder, const std::string& fileName,
                         ClipList& added) {
  static const bool folderPerClip = [] {
    const char* mode = getEnvVar("TF_ARV_CREATE_FOLDERS_MODE");
    return mode != nullptr && mode[0] == '2';
  }();
  const std::string path = folder + fileName;
  std::string text;
  if (!readTextFile(path.c_str(), text)) {
    ErrorLog::instance().add("Cannot open clip list: " + path);
    return false;
  }
  std::istringstream in(text);
  int version = 0;
  if (!(in >> version) || version == 0) {
    ErrorLog::instance().add("Cannot open clip list: " + path);
    return false;
  }
  const std::string listFolder = withSlash(folder);
  Settings& s = Settings::instance();
  TextFileContainer record(in);
  while (record.load()) {
    Clip* clip = app.makeClipFromNames("", "", "");
    const bool read = clip->load(record, version);
    std::string rawName, rawVideo, rawAudio;
    record.getString("name", rawName);
    record.getString("video", rawVideo);
    record.getString("audio", rawAudio);
    const int mode = clip->timeCodeMode;
    const bool usable =
        kind == ListKind::Batch
            ? read && !clip->clipPath.name.empty() && clip->inPoint.toFrames(mode) < clip->outPoint.toFrames(mode)
            : read && !rawVideo.empty() && !rawAudio.empty() &&
                  clip->exportIn.toFrames(mode) < clip->exportOut.toFrames(mode);
    if (!usable) {
      logPrint("Incorrect IN and OUT points\n");
      delete clip;
      continue;
    }
    FilePath named;
    named.set(rawName);
    std::string clipFolder;
    if (!named.folder.empty())
      clipFolder = listRelative(named.folder, listFolder, listFolder);
    else if (kind == ListKind::Batch && folderPerClip)
      clipFolder = listFolder + named.name.substr(0, named.name.find('.')) + "\\";
    else
      clipFolder = listFolder;
    clip->clipPath.folder = clipFolder;
    clip->clipPath.name = named.name;
    placeMedia(clip->videoPath, rawVideo, listFolder, clipFolder);
    placeMedia(clip->audioPath, rawAudio, listFolder, clipFolder);
    if (kind == ListKind::Batch) {
      // Media still to be captured, in the format captures are written in.
      clip->fileFormat = s.FileFormat;
      clip->status |= Clip::STATUS_OFFLINE;
      clip->thumbnailId = app.noMediaPicture;
    } else {
      // The files the list names are the clip's, if they are there.
      int recordFormat = 0;
      if (!record.getInt("file_format", recordFormat)) clip->fileFormat = s.FileFormat;
      clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
      if (app.checkClipMedia(clip, false, 0)) app.openClipMedia(clip);
      app.setClipPicture(clip);
    }
    ClipList::ClipInfo* entry = app.binList.addClip(clip);
    entry->flags |= ENTRY_SELECTED;
    added.add(entry);
  }
  if (app.binWnd != nullptr) app.binWnd->setBinList(&app.binList);
  if (added.count() != 0) app.setProjectModified();
  return true;
}

bool CArvennaApp::readBatchList(const std::string& folder, const std::string& fileName, ClipList& added) {
  return readClipList(*this, ListKind::Batch, folder, fileName, added);
}

bool CArvennaApp::readExportList(const std::string& folder, const std::string& fileName, ClipList& added) {
  if (feeder != nullptr) feeder->close();
  return readClipList(*this, ListKind::Export, folder, fileName, added);
}
