// The walk of a parsed project document into the settings, the bin (its
// clips, their records and export points) and the play list (its in point,
// its entries and their trims). The application's loader and the project
// fuzz target both read projects through it; what needs the application
// (the question about a moved project, applying the settings, opening
// media, pictures) is left to hooks.
#pragma once

#include <msxml2.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

class Clip;
class ClipList;
class PlayList;
class Settings;

struct ProjectReadHooks {
  // The file was saved in another folder (`stored`): true with the roots
  // whose prefix the clip paths change from and to. Unset: paths kept.
  std::function<bool(const std::string& stored, std::string& oldRoot, std::string& newRoot)> mapMovedProject;
  // The Settings element was met (after its values, when readable, were
  // read into the settings).
  std::function<void()> settingsRead;
  // Opens the media of a bin clip by its path; false when it was not found.
  // Unset: no media is found.
  std::function<bool(const std::string& path, Clip* clip)> openMedia;
  // The stored record of a clip whose media was not found; `read` when it
  // loaded. The clip is still marked offline and the play list takes only
  // clips that are not.
  std::function<void(Clip* clip, bool read)> recordRead;
};

// Project clip id -> (the clip's id, the clip).
using ProjectClipMap = std::map<UINT32, std::pair<UINT32, Clip*>>;

// False when the document is not a whole project (root, typed Version,
// BinList, PlayList); what was read before that stays. Every new clip is
// put in the bin, whose owner deletes it; clipMap receives the file's ids.
// A play-list entry of an offline clip is dropped and logged as an error.
// DOM failures raise _com_error.
bool readProject(IXMLDOMDocument2* document, const std::string& folder, const ProjectReadHooks& hooks,
                 Settings& settings, ClipList& bin, PlayList& playList, ProjectClipMap& clipMap);
