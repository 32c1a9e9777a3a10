// Where a clip's description file and media files live, by the create-folders
// mode of the settings and the clip's file format.
#include "ClipPaths.h"

#include "Clip.h"
#include "Settings.h"
#include "Status.h"

namespace {

// What the video name gets after its dot, by file format.
const char* videoSuffix(int fileFormat) {
  switch (fileFormat) {
    case 1:
    case 2:
      return "mov";
    case 3:
    case 5:
      return "???????.cin";
    case 4:
    case 6:
      return "???????.dpx";
    case 7:
    case 13:
    case 14:
      return "avi";
    case 8:
    case 12:
      return "???????.tga";
    case 9:
      return "mpeg";
    case 11:
      return "mpg";
    default:
      return "";
  }
}

bool endsWithArv(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == ".arv";
}

}  // namespace

void makeMediaFileNames(const std::string& clipBase, const std::string& mediaBase, int fileFormat,
                        std::string& clipName, std::string& videoName, std::string& audioName) {
  clipName = clipBase;
  videoName = mediaBase;
  audioName = mediaBase;
  const bool arv = endsWithArv(clipName);
  if (!clipName.empty() && clipName.back() != '.') {
    if (!arv) clipName += '.';
    videoName += '.';
    audioName += '.';
  }
  if (!arv) clipName += "arv";
  videoName += videoSuffix(fileFormat);
  audioName += "wav";
}

void Clip::buildPaths(const std::string& name) {
  std::string drive, dir;
  const Project* project = Status::instance().project();
  splitPath(project != nullptr ? project->folder : std::string(), &drive, &dir, nullptr, nullptr);
  const std::string projectFolder = drive + dir;
  std::string base;
  splitPath(name, nullptr, nullptr, &base, nullptr);

  std::string media = projectFolder;
  std::string clipBase = projectFolder;
  const int mode = Settings::instance().CreateFoldersMode;
  if (mode != 0) {
    media += base;
    CreateDirectoryA(media.c_str(), nullptr);  // may exist already
    media += '\\';
    if (mode == 2) clipBase = media;
  }
  media += base;
  clipBase += base;

  const std::string oldFolder = clipPath.folder;
  std::string clipName, videoName, audioName;
  makeMediaFileNames(clipBase, media, fileFormat, clipName, videoName, audioName);
  clipPath.set(clipName);
  videoPath.set(videoName);
  audioPath.set(audioName);
  // The file system removes the old folder only when it is empty.
  if (!oldFolder.empty() && oldFolder != clipPath.folder) RemoveDirectoryA(oldFolder.c_str());
}
