/*
 * Carries out script commands for the main window and tells the manager's thread when each one is
 * finished. requestRun posts a message to the window, execute picks the handler by command number
 * and signals m_done at the end, and waitDone consumes that signal. Commands without a handler of
 * their own are posted as WM_COMMAND, and m_pending keeps isBusy true until commandDispatched
 * clears it. Handlers share m_clipMap, which ties the IDs a script uses to clip entries:
 * importing, creating and project loading fill it, and the activate and select commands look clips
 * up in it.
 */
#include <afxwin.h>

#include <memory>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "Clip.h"
#include "CmdManager.h"
#include "FileMap.h"
#include "FileUtils.h"
#include "FrameSlider.h"
#include "PythonRunner.h"
#include "RecorderWnd.h"
#include "Settings.h"
#include "Status.h"

namespace {

// A text parameter counts only when it is not empty.
bool readText(DataContainer& parameters, const char* name, std::string& out) {
  // A missing parameter leaves out untouched, but one that is present and empty clears it and
  // still returns false.
  DataText value;
  if (!parameters.getString(DataText(name), value)) return false;
  out = value;
  return !out.empty();
}

bool readInt(DataContainer& parameters, const char* name, int& out) {
  return parameters.getInt(DataText(name), out);
}

}  // namespace

// The event resets itself and starts unsignalled, so one SetEvent in execute satisfies one
// waitDone.
CmdWinImpl::CmdWinImpl(CArvennaApp* app) : m_app(app), m_done(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

// Gives back the reference mapClip took for each entry. The manager's thread waits on m_done, so
// it has to be stopped before the handle is closed here.
CmdWinImpl::~CmdWinImpl() {
  for (auto& [id, entry] : m_clipMap) entry->release(1);
  m_clipMap.clear();
  CloseHandle(m_done);
}

bool CmdWinImpl::requestRun() {
  PostMessageA(m_window, WM_COMMAND, ID_EXECUTE_COMMAND, 0);
  return true;
}

bool CmdWinImpl::waitDone(DWORD milliseconds) { return WaitForSingleObject(m_done, milliseconds) == WAIT_OBJECT_0; }

// Called from the manager's thread. The last test covers modal dialogs, which disable their owner
// window while they are open.
bool CmdWinImpl::isBusy() {
  if (m_app->busy.load() || m_pending.load() != 0) return true;
  return m_window != nullptr && !IsWindowEnabled(m_window);
}

// Clears the pending ID only if it is the one dispatched. With 33000 pending, a dispatch of 33001
// changes nothing and the manager goes on waiting.
void CmdWinImpl::commandDispatched(UINT id) {
  UINT expected = id;
  m_pending.compare_exchange_strong(expected, 0);
}

void CmdWinImpl::pendingCommandFailed(const std::string& text) {
  // The text may span several lines, but the log entry has to stay on one: "Disk full" followed by
  // a line break is logged as just "Disk full".
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  while (!line.empty() && line.back() == ' ') line.pop_back();
  cmdLogPrint("command %s failed: %s\n", m_pendingName.c_str(), line.c_str());
}

// The first entry mapped to an ID wins; later calls with the same ID are ignored and take no
// reference. Each mapped entry holds one reference until the destructor.
void CmdWinImpl::mapClip(UINT32 id, ClipList::ClipInfo* entry) {
  if (entry == nullptr || m_clipMap.count(id) != 0) return;
  entry->addRef(1);
  m_clipMap[id] = entry;
}

// Values that are missing or incomplete leave folder and name as the caller set them, which lets
// saveProject pass in the current project as the default. FullProjectName is read last and
// overrides the other two, but only when it has all four parts: drive, directory, file name and
// extension.
void CmdWinImpl::readProjectParams(DataContainer& parameters, std::string& folder, std::string& name) {
  std::string text, drive, dir, file, ext;
  if (readText(parameters, "ProjectFolder", text)) {
    splitPath(text, &drive, &dir, &file, &ext);
    if (!drive.empty() && !dir.empty()) folder = drive + dir;
  }
  if (readText(parameters, "ProjectName", text)) {
    splitPath(text, &drive, &dir, &file, &ext);
    if (!file.empty() && !ext.empty()) name = file + ext;
  }
  if (readText(parameters, "FullProjectName", text)) {
    splitPath(text, &drive, &dir, &file, &ext);
    if (!drive.empty() && !dir.empty() && !file.empty() && !ext.empty()) {
      folder = drive + dir;
      name = file + ext;
    }
  }
}

// Runs one command from start to finish, with the application's in-work fields set around the
// handler. A number that matches no handler falls through to windowCommand. The command is not
// deleted here.
bool CmdWinImpl::execute(ArvCommand* command) {
  const std::string name = command->info != nullptr ? command->info->name : std::string();
  cmdLogPrint("\nprocessing %s...\n", name.c_str());
  Status::instance().setTitle(" processing command... " + name);
  m_app->commandInWork = true;
  m_app->commandInWorkPtr = command;
  m_app->commandIssued = true;
  bool result = false;
  CommandTable& table = CommandTable::instance();
  const UINT32 n = command->number;
  if (n == table.importMedia) {
    result = importMedia(command);
  } else if (n == table.setProject) {
    result = setProject(command);
  } else if (n == table.numberOf("SaveProject")) {
    result = saveProject(command);
  } else if (n == table.numberOf("ActivateClip")) {
    result = activateClip(command);
  } else if (n == table.numberOf("CreateClip")) {
    result = createClip(command);
  } else if (n == table.numberOf("SelectClip")) {
    result = selectClip(command);
  } else if (n == table.numberOf("SetPlayFrame")) {
    result = setPlayFrame(command);
  } else if (n == table.numberOf("Settings")) {
    result = settings(command);
  } else if (n == table.numberOf("RunScript")) {
    result = runScript(command);
  } else if (n == table.numberOf("MessageBox")) {
    result = messageBox(command);
  } else if (n == table.numberOf("ClearSelection")) {
    result = clearSelection();
  } else if (n == table.numberOf("OpenClipUI")) {
    result = openClipUI(command);
  } else {
    result = windowCommand(command);
  }
  if (!command->results.empty()) {
    std::string line = "results: ";
    for (const std::string& r : command->results) line += r + " ";
    cmdLogPrint("%s\n", line.c_str());
  }
  m_app->commandInWorkPtr = nullptr;
  m_app->commandInWork = false;
  Status::instance().setTitle("");
  // Signalled last and also after a failure, so a failed command does not hold up the queue. The
  // manager asks isBusy as soon as it wakes, so windowCommand must have stored its pending ID by
  // now.
  SetEvent(m_done);
  return result;
}

bool CmdWinImpl::importMedia(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  std::string file;
  if (!readText(*command->parameters, "FileName", file)) return false;
  ClipList added;
  m_app->openList(file, added);
  int id = 0;
  // The ID is mapped only when the file added exactly one clip; with two or more it would not be
  // clear which one the script means.
  if (added.count() == 1 && readInt(*command->parameters, "Id", id)) mapClip(UINT32(id), added.at(0));
  // A file that added nothing to the bin did not import.
  return added.count() != 0;
}

bool CmdWinImpl::setProject(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  std::string folder, name;
  readProjectParams(*command->parameters, folder, name);
  cmdLogPrint("project folder %s, project name %s\n", folder.c_str(), name.c_str());
  bool result = false;
  bool rejected = false;
  const std::string path = folder + name;
  // The open only tests that the file exists and can be read; the handle is closed again before
  // loadProject opens the path itself. A file that cannot be opened is not a refusal: the folder
  // and name below still become the current project, although the command returns false.
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (!folder.empty() && !name.empty() && file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (m_app->loadProject(folder, name)) {
      // Clips from the project file become reachable under the IDs they have in that file. An ID
      // the script has already mapped keeps its earlier clip, and entries no longer found in the
      // bin are skipped.
      for (auto& [fileId, pair] : m_app->projectClipMap) {
        ClipList::ClipInfo* entry = m_app->binList.findClip(pair.second);
        if (entry == nullptr) continue;
        if (m_clipMap.count(fileId) == 0) {
          mapClip(fileId, entry);
          cmdLogPrint("map project clip ID %u into %u\n", fileId, pair.second->id);
        }
      }
      result = true;
    } else {
      cmdLogPrint("reading project file failed (could be empty)\n");
      rejected = true;
    }
  }
  // Reached with an open handle when the path could be opened although the folder or the name is
  // empty.
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (rejected) {
    // A file the loader refused is not the current project: a following
    // SaveProject would write what the bin holds over it.
    cmdLogPrint("%s is not made the current project\n", path.c_str());
    command->results.push_back(path + " not loaded");
    return false;
  }
  Project* project = Status::instance().project();
  if (project == nullptr) project = Status::instance().newProject();
  project->name = name;
  project->folder = folder;
  project->modified = false;
  m_app->updateScratchDisk();
  Status::instance().setTitle("");
  return result;
}

bool CmdWinImpl::saveProject(ArvCommand* command) {
  Project* project = Status::instance().project();
  // The current project supplies the defaults and parameters replace them for this save only; they
  // are not written back to the project here.
  std::string folder = project != nullptr ? project->folder : std::string();
  std::string name = project != nullptr ? project->name : std::string();
  if (command->parameters != nullptr && command->parameters->count() > 0)
    readProjectParams(*command->parameters, folder, name);
  if (folder.empty() || name.empty()) return false;
  const bool saved = m_app->saveProject(folder, name);
  // Only a file that was written makes the project unmodified.
  if (saved && project != nullptr) project->modified = false;
  const std::string text = folder + name + (saved ? " saved" : " save error");
  command->results.push_back(text);
  cmdLogPrint("%s\n", text.c_str());
  return saved;
}

bool CmdWinImpl::activateClip(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  DataContainer& p = *command->parameters;
  int id = 0;
  readInt(p, "Id", id);
  std::string text;
  DWORD type = 0;
  // A nonzero Id takes precedence over names. Otherwise the first non-empty one of ClipName,
  // VideoName and AudioName is used, and its file type decides which paths are compared below.
  if (id == 0) {
    if (readText(p, "ClipName", text) || readText(p, "VideoName", text) || readText(p, "AudioName", text))
      type = getFileTypeFlags(text);
  }
  const bool onPlayList = m_app->playListViewActive();
  ClipList& list = onPlayList ? static_cast<ClipList&>(m_app->playList) : m_app->binList;
  cmdLogPrint("ActivateClip: looking for clip in %s\n", onPlayList ? "PlayList" : "Bin");
  ClipList::ClipInfo* found = nullptr;
  if (id != 0) {
    auto it = m_clipMap.find(UINT32(id));
    // The map may hold the bin's entry while the play list is showing, so the active list is
    // searched for its own entry of the same clip.
    if (it != m_clipMap.end()) found = list.findClip(it->second->clip);
    text.clear();
  } else if (!text.empty()) {
    std::string wanted = text;
    std::string ext;
    {
      std::string d, dir, n;
      splitPath(text, &d, &dir, &n, &ext);
    }
    // For these extensions the video path is compared with a mask built from the given name, so
    // naming a single frame can find its whole sequence.
    if (isSamePath(ext, ".dpx") || isSamePath(ext, ".cin") || isSamePath(ext, ".tga"))
      wanted = makeSequenceMask(text);
    for (size_t i = 0; i < list.count() && found == nullptr; ++i) {
      Clip* clip = list.at(i)->clip;
      if (clip == nullptr) continue;
      // The type bits choose the path to compare: 1 the clip path, 4 the audio path, 2 the video
      // path. The first matching entry ends the loop.
      if (((type & 1) && isSamePath(clip->clipPath.full(), text)) ||
          ((type & 4) && isSamePath(clip->audioPath.full(), text)) ||
          ((type & 2) && isSamePath(clip->videoPath.full(), wanted)))
        found = list.at(i);
    }
  }
  if (found == nullptr) {
    cmdLogPrint("ActivateClip: cannot find clip...");
    return false;
  }
  m_app->activateClip(found);
  cmdLogPrint("ActivateClip: select clip id:%u, name:%s\n", found->clip->id, text.c_str());
  return true;
}

bool CmdWinImpl::createClip(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  DataContainer& p = *command->parameters;
  std::string name, video, audio;
  readText(p, "name", name);
  readText(p, "video", video);
  readText(p, "audio", audio);
  // Taken out of the container so that the load below sees only the remaining fields of the
  // record. The command's own parameters are changed by this.
  for (const char* key : {"name", "video", "audio"}) p.remove(DataText(key));
  int id = 0;
  const bool hasId = readInt(p, "Id", id);
  // At least one of the three paths and a positive Id are required. Zero would be useless as an
  // ID, since ActivateClip reads it as no ID given.
  if ((name.empty() && video.empty() && audio.empty()) || !hasId || id <= 0) return false;
  TimeCode none;
  Clip* clip = m_app->makeClip(name, video, audio, none, none);
  clip->load(p, Settings::kFormatVersion);
  // The record's reader takes media folders relative to the clip's; the
  // paths the script named stay as named.
  if (!name.empty()) clip->clipPath.set(name);
  if (!video.empty()) clip->videoPath.set(video);
  // When no audio is named, an interleaved clip takes its sound from the video file, so both paths
  // have to agree. This follows the video path's assignment because it copies that path.
  if (!audio.empty()) clip->audioPath.set(audio);
  else if (clip->isInterleaved()) clip->audioPath = clip->videoPath;
  // A clip a script creates is a capture target: it has no media yet.
  clip->status |= Clip::STATUS_OFFLINE;
  m_app->setClipPicture(clip);
  ClipList::ClipInfo* entry = m_app->binList.addClip(clip);
  // If the ID is already mapped, the new clip still joins the bin, but the ID goes on meaning the
  // earlier clip.
  mapClip(UINT32(id), entry);
  if (m_app->binWnd != nullptr) m_app->binWnd->setBinList(&m_app->binList);
  m_app->setProjectModified();
  return true;
}

bool CmdWinImpl::selectClip(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  int id = 0;
  if (!readInt(*command->parameters, "Id", id)) return false;
  auto it = m_clipMap.find(UINT32(id));
  if (it == m_clipMap.end()) return false;
  // Uses the mapped entry directly, whichever view is active, whereas ActivateClip searches the
  // list on display.
  m_app->activateClip(it->second);
  it->second->flags |= ENTRY_SELECTED;
  return true;
}

bool CmdWinImpl::setPlayFrame(ArvCommand* command) {
  if (command->parameters == nullptr) {
    cmdLogPrint("Cmd SetPlayFrame:missing parameters");
    return false;
  }
  int number = 0;
  if (!readInt(*command->parameters, "Number", number)) return false;
  // In another operating mode, or without a slider, the frame number is ignored and the command
  // still counts as done.
  if (Status::instance().operatingMode == 2 && m_app->slider() != nullptr)
    m_app->slider()->setPosition(INT64(number), true, true, false);
  return true;
}

bool CmdWinImpl::settings(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  // Copied before load changes the shared instance, because applySettings needs the old values.
  Settings previous(Settings::instance());
  if (!Settings::instance().load(*command->parameters, SettingsGroupProject)) {
    cmdLogPrint("Cmd Settings:cannot read Settings");
    return false;
  }
  m_app->applySettings(previous);
  m_app->updateScratchDisk();
  return true;
}

bool CmdWinImpl::runScript(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  DataContainer& p = *command->parameters;
  std::string file, output, errors;
  if (!readText(p, "FileName", file) || !readText(p, "Output", output) || !readText(p, "Error", errors)) {
    cmdLogPrint("Cmd RunScript: FileName Output and Error should not be empty");
    return false;
  }
  std::vector<std::string> arguments;
  // Arguments are read as arg0, arg1 and so on up to the first missing or empty one: with arg0 and
  // arg2 given, only arg0 is passed.
  for (int i = 0;; ++i) {
    std::string value;
    if (!readText(p, ("arg" + std::to_string(i)).c_str(), value)) break;
    arguments.push_back(value);
  }
  return runPythonScript(file, output, errors, arguments,
                         [](const std::string& line) { cmdLogPrint("%s", line.c_str()); });
}

bool CmdWinImpl::messageBox(ArvCommand* command) {
  if (command->parameters == nullptr) return false;
  std::string text;
  if (!readText(*command->parameters, "Message", text)) {
    cmdLogPrint("Cmd MessageBox: Message should not be empty");
    return false;
  }
  // Returns only when the user closes the box. Until then execute has not signalled m_done, so the
  // next command waits.
  MessageBoxA(m_window, text.c_str(), "MessageBox", MB_OK);
  return true;
}

bool CmdWinImpl::clearSelection() {
  // Only the bin's entries are cleared; flags in the play list stay as they are.
  for (size_t i = 0; i < m_app->binList.count(); ++i) m_app->binList.at(i)->flags &= ~DWORD(ENTRY_SELECTED);
  if (m_app->binWnd != nullptr) m_app->binWnd->binView().Invalidate();
  return true;
}

bool CmdWinImpl::openClipUI(ArvCommand* command) {
  std::string folder;
  int mask = 0x2007F;
  if (command->parameters != nullptr) {
    readText(*command->parameters, "InitialDir", folder);
    readInt(*command->parameters, "TypeMask", mask);
  }
  // Lowered early so that openFiles runs with the flag already off. commandInWorkPtr stays set
  // until execute clears it.
  m_app->commandInWork = false;
  m_app->openFiles(DWORD(mask), folder);
  return true;
}

bool CmdWinImpl::windowCommand(ArvCommand* command) {
  const UINT id = command->info != nullptr ? command->info->windowCommand : 0;
  // Accepts 32769 to 36863. A command without info has ID 0 and stops here, so info can be used
  // without a check below.
  if (id <= 32768 || id >= 36864) return false;
  cmdLogPrint("as WM_COMMAND 0x%X\n", id);
  // A command whose control is disabled would be dropped unseen; it is not
  // posted and does not count as done.
  if (!m_app->isCommandEnabled(id)) {
    cmdLogPrint("command %s is disabled\n", command->info->name.c_str());
    Sleep(100);
    return false;
  }
  // Name and ID are stored before the message is posted, so they are in place when it is
  // dispatched. Stored afterwards, the ID could miss its commandDispatched call and keep the
  // manager waiting.
  m_pendingName = command->info->name;
  m_pending.store(id);
  // With a null window PostMessageA would post to the thread instead, hence the check. If nothing
  // was posted, no dispatch will follow, so the pending ID is cleared at once.
  const bool posted = m_window != nullptr && PostMessageA(m_window, WM_COMMAND, id, 0) != FALSE;
  if (!posted) commandDispatched(id);
  Sleep(100);
  return posted;
}
