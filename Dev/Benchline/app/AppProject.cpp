// Projects: the writer, the loader and the three project commands.
#include <afxwin.h>
#include <msxml2.h>
#include <ole2.h>

#include <cctype>
#include <sstream>

#include "AppLog.h"
#include "ArvFileDialog.h"
#include "ArvennaApp.h"
#include "BinWindow.h"
#include "Clip.h"
#include "CmdManager.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "Feeder.h"
#include "FileUtils.h"
#include "ProjectDialogs.h"
#include "ProjectReader.h"
#include "RegestryContainer.h"
#include "Settings.h"
#include "Status.h"
#include "XMLContainer.h"

namespace {

// The three project commands store settings under this key. OnNewProject deletes the tree before
// writing all groups again, so whatever else is kept beneath it is lost at that point.
const char* const kRegistryKey = "Software\\Tarnfell\\Arvenna";
constexpr int kProjectVersion = 14393;

// Raises _com_error when the COM object cannot be made, so it has to be called inside a try block,
// as saveProject and loadProject do.
IXMLDOMDocument2Ptr newDocument() {
  IXMLDOMDocument2* raw = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_SERVER, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&raw))) ||
      raw == nullptr)
    _com_issue_error(E_FAIL);
  IXMLDOMDocument2Ptr document;
  // Attach takes over the reference CoCreateInstance already counted. A plain assignment would add
  // a second one, and the document would not be freed.
  document.Attach(raw);
  return document;
}

// The element is linked into the tree before it is returned, so callers can go on adding children
// to it. Failure to create it surfaces as _com_error.
IXMLDOMElementPtr appendElement(IXMLDOMDocument* document, IXMLDOMNode* parent, const char* name) {
  IXMLDOMElementPtr element = document->createElement(_bstr_t(name));
  if (!element) _com_issue_error(E_FAIL);
  parent->appendChild(element);
  return element;
}

// Tests a folder by making it the current directory and then going back. The current directory
// belongs to the whole process, so other threads see the change for a moment.
bool canEnterFolder(const std::string& folder) {
  if (folder.empty()) return false;
  char saved[4096] = {};
  GetCurrentDirectoryA(sizeof saved, saved);
  if (!SetCurrentDirectoryA(folder.c_str())) return false;
  SetCurrentDirectoryA(saved);
  return true;
}

}  // namespace

// Builds the whole document in memory, writes it to a temporary file beside the target and then
// renames it. The folder must end in a separator because the names are simply joined: "D:\Jobs\"
// and "a.xml" give "D:\Jobs\a.xml" and "D:\Jobs\a.xml.saving". Success and COM failure both end in
// showErrorLog.
bool CArvennaApp::saveProject(const std::string& folder, const std::string& name) {
  bool result = false;
  if (!canEnterFolder(folder)) {
    // A save that cannot start is no more silent than one that fails.
    ErrorLog::instance().add("Cannot open project file " + folder + name);
    showErrorLog();
    return false;
  }
  const std::string target = folder + name;
  const std::string temporary = target + ".saving";
  try {
    IXMLDOMDocument2Ptr document = newDocument();
    IXMLDOMElementPtr root = document->createElement(_bstr_t("ArvennaProject"));
    if (!root) _com_issue_error(E_FAIL);
    root->setAttribute(_bstr_t("xmlns:dt"), _variant_t(_bstr_t("urn:schemas-microsoft-com:datatypes")));
    document->appendChild(root);
    root->appendChild(createTypedInt(document, "Version", kProjectVersion));
    root->appendChild(createTypedString(document, "Path", folder));
    IXMLDOMElementPtr settingsElement = appendElement(document, root, "Settings");
    const Settings& settings = Settings::instance();
    // The Settings element is written in either case, but it stays empty unless the user keeps
    // settings in the project.
    if (settings.UIFlags & UI_SETTINGS_IN_PROJECT) {
      XMLContainer container(settingsElement, document);
      settings.save(container, SettingsGroupProject);
    }
    // Stored as a frame count in the settings' time code mode, while the export points below are
    // counted in the mode of their own clip. The count can be turned back into the same time code
    // only with the same mode.
    root->appendChild(createTypedInt(document, "PLInPoint", playList.inPoint.toFrames(settings.TimeCodeMode)));
    IXMLDOMElementPtr bin = appendElement(document, root, "BinList");
    for (size_t i = 0; i < binList.count(); ++i) {
      Clip* clip = binList.at(i)->clip;
      IXMLDOMElementPtr element = appendElement(document, bin, "Clip");
      // The play list further down refers to its clips by this id alone, so it must match the one
      // written there.
      element->appendChild(createTypedInt(document, "Id", int(clip->id)));
      std::string path = clip->clipPath.full();
      // A clip without a description file is named by its media: the video file if it has video,
      // otherwise the audio file.
      if (path.empty()) path = clip->hasVideo() ? clip->videoPath.full() : clip->audioPath.full();
      element->appendChild(createTypedString(document, "Name", path));
      IXMLDOMElementPtr info = appendElement(document, element, "clipinfo");
      {
        XMLContainer container(info, document);
        clip->save(container);
      }
      element->appendChild(createTypedInt(document, "export_in", clip->exportIn.toFrames(clip->timeCodeMode)));
      element->appendChild(createTypedInt(document, "export_out", clip->exportOut.toFrames(clip->timeCodeMode)));
    }
    IXMLDOMElementPtr plays = appendElement(document, root, "PlayList");
    for (size_t i = 0; i < playList.count(); ++i) {
      ClipList::ClipInfo* entry = playList.at(i);
      IXMLDOMElementPtr element = appendElement(document, plays, "ClipEntry");
      element->appendChild(createTypedInt(document, "Id", int(entry->clip->id)));
      // An entry holds just a trim id; the range itself lives in the clip's trim set. When the set
      // or the id is not found, the entry is written without trim_in and trim_out.
      if (auto* trims = static_cast<Clip::TrimRangeSet*>(entry->clip->findAttrib(Clip::kTrimRangeSetId)))
        if (auto* trim = static_cast<Clip::TrimRange*>(trims->findAttrib(INT32(entry->trimId)))) {
          element->appendChild(createTypedInt(document, "trim_in", trim->in));
          element->appendChild(createTypedInt(document, "trim_out", trim->out));
        }
    }
    // The previous file stays whole until the new one is complete.
    DeleteFileA(temporary.c_str());
    document->save(_variant_t(_bstr_t(temporary.c_str())));
    // MoveFileExA reports failure by its return value, so it is turned into the exception that the
    // catch block below cleans up after.
    if (!MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) _com_issue_error(E_FAIL);
    result = true;
  } catch (const _com_error&) {
    // Removes a half-written or unmoved temporary file; the target has not been touched at this
    // point.
    DeleteFileA(temporary.c_str());
    ErrorLog::instance().add("Cannot open project file\n");
    result = false;
  }
  showErrorLog();
  return result;
}

// Reads a project into the global settings, the bin and the play list in place. It does not empty
// the bin itself: OnOpenProject and OnNewProject do that before calling. Returns true only if
// readProject accepted the whole document.
bool CArvennaApp::loadProject(const std::string& folder, const std::string& name) {
  // Copied before readProject overwrites the global settings, because the settingsRead hook hands
  // the old values to applySettings.
  Settings previous(Settings::instance());
  HCURSOR cursor = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  projectClipMap.clear();
  bool result = false;
  // On success the process stays in the project folder, which is what lets the load below use the
  // bare file name.
  if (folder.empty() || !SetCurrentDirectoryA(folder.c_str())) {
    ErrorLog::instance().add("Cannot open project file " + folder + " " + name);
  } else {
    try {
      IXMLDOMDocument2Ptr document = newDocument();
      // With asynchronous loading off, load returns after parsing has ended, so its result can be
      // tested at once.
      document->Putasync(VARIANT_FALSE);
      // A missing or malformed file comes back as VARIANT_FALSE, not as an exception, so it is
      // converted to reach the handler below.
      if (document->load(_variant_t(_bstr_t(name.c_str()))) != VARIANT_TRUE) _com_issue_error(E_FAIL);
      ProjectReadHooks hooks;
      // Returning false keeps the stored paths; returning true supplies the old and new roots. The
      // hooks capture locals by reference, so they must not be kept beyond this call.
      hooks.mapMovedProject = [&](const std::string& stored, std::string& oldRoot, std::string& newRoot) {
        if (commandInWork) {
          // A headless script cannot answer the question: the stored paths
          // stay.
          cmdLogPrint("project moved from %s to %s, paths kept\n", stored.c_str(), folder.c_str());
          return false;
        }
        ProjectPathMap dialog(name, stored, folder, m_pMainWnd);
        if (dialog.DoModal() != IDOK) return false;
        oldRoot = dialog.oldRoot();
        newRoot = dialog.newRoot();
        return true;
      };
      // The new settings are applied as soon as they are read, before the rest of the project is
      // finished. The deck is reconnected by a timer of 5000 ms with its own callback, not from
      // inside the load.
      hooks.settingsRead = [&] {
        engineStopped = false;
        applySettings(previous);
        if (m_pMainWnd != nullptr)
          ::SetTimer(m_pMainWnd->GetSafeHwnd(), TIMER_RECONNECT, 5000, &CArvennaApp::reconnectDeck);
      };
      // The noMediaPicture mark set on failure is also a signal: recordRead looks at it to decide
      // whether the clip may count as online.
      hooks.openMedia = [&](const std::string& path, Clip* clip) {
        if (importMediaFile(path, clip)) return true;
        clip->thumbnailId = noMediaPicture;
        return false;
      };
      hooks.recordRead = [&](Clip* clip, bool read) {
        if (read) {
          // The description file is gone but its media may not be: the
          // clip is judged by what opens, not by the record.
          clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
          openClipMedia(clip);
          setClipPicture(clip);
          if (!clip->isOffline() && feeder != nullptr) feeder->close();
        }
        // Runs for clips with and without a record. Whatever did not end up with the no-media
        // picture is taken as online.
        if (clip->thumbnailId != noMediaPicture) clip->status &= ~DWORD(Clip::STATUS_OFFLINE);
      };
      const bool ok =
          readProject(document, folder, hooks, Settings::instance(), binList, playList, projectClipMap);
      result = ok;
      // A file that is XML but not a whole project is named, not passed
      // over in silence.
      if (!ok) ErrorLog::instance().add("Cannot read project file " + folder + name);
    } catch (const _com_error&) {
      ErrorLog::instance().add("Cannot open project file " + folder + name);
      result = false;
    }
  }
  SetCursor(cursor);
  showErrorLog();
  return result;
}

void CArvennaApp::OnSaveProject() {
  Status& status = Status::instance();
  Project* project = status.project();
  const std::string folder = project != nullptr ? project->folder : std::string();
  const std::string name = project != nullptr ? project->name : std::string();
  std::string start = folder + name;
  std::string bare = folder;
  // The separator is dropped for the existence test only, "D:\Jobs\" becoming "D:\Jobs"; start
  // keeps the full form.
  if (!bare.empty() && (bare.back() == '\\' || bare.back() == '/')) bare.pop_back();
  // The dialog opens at the project's own folder if it exists, then at the scratch disk, and
  // failing both with just the file name.
  if (!pathExists(bare)) {
    std::string scratch = Settings::instance().ScratchDisk;
    if (pathExists(scratch)) {
      if (!scratch.empty() && scratch.back() != '\\') scratch += '\\';
      start = scratch + name;
    } else {
      start = name;
    }
  }
  CArvFileDialog dialog(2, deckWnd, CArvFileDialog::KIND_PROJECT, start.c_str(), nullptr);
  if (dialog.DoModal() != IDOK) return;
  const std::string path(dialog.GetPathName());
  std::string fileName(dialog.GetFileName());
  // Cutting the file name off the path leaves the trailing separator that saveProject relies on:
  // "D:\Jobs\day1.xml" less 8 characters is "D:\Jobs\". This has to come before fileName is
  // changed below, or the lengths would no longer agree.
  const std::string chosenFolder = path.substr(0, path.size() - fileName.size());
  std::string ext(dialog.GetFileExt());
  // The cast matters because tolower is undefined for negative char values, which non-ASCII
  // letters can have.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  // Another extension is replaced, so "day1.txt" is saved as "day1.xml", while "Day1.XML" keeps
  // its spelling.
  if (ext != "xml") fileName = std::string(dialog.GetFileTitle()) + ".xml";
  for (size_t i = 0; i < binList.count(); ++i)
    if (binList.at(i)->clip->isOffline()) writeClipRecord(binList.at(i)->clip);
  if (saveProject(chosenFolder, fileName)) {
    // The project object is created only after the file has been written, so a cancelled or failed
    // first save leaves none behind.
    if (project == nullptr) project = status.newProject();
    project->name = fileName;
    project->modified = false;
    addRecentProject(chosenFolder + fileName);
    RegestryContainer registry(kRegistryKey);
    Settings::instance().save(registry, SettingsGroupRecent);
  }
  status.setTitle("");
}

// The file is chosen before anything is torn down, so cancelling the dialog leaves the current bin
// alone. After that the bin is emptied first and the new project loaded into it.
void CArvennaApp::OnOpenProject() {
  if (processRefusesClipChange()) return;
  CArvFileDialog dialog(1, deckWnd, CArvFileDialog::KIND_PROJECT, nullptr, nullptr);
  if (dialog.DoModal() != IDOK) return;
  clearActiveClip();
  OnPlaybackMode();
  OnActivateBin();
  // The whole bin is marked selected so that the ordinary delete command can empty it.
  for (size_t i = 0; i < binList.count(); ++i) binList.at(i)->flags |= ENTRY_SELECTED;
  OnDeleteClips();
  const std::string path(dialog.GetPathName());
  const std::string fileName(dialog.GetFileName());
  const std::string folder = path.substr(0, path.size() - fileName.size());
  if (loadProject(folder, fileName)) {
    // Status gets a new project only when the load succeeded; the scratch disk is updated after
    // the folder is set.
    Project* project = Status::instance().newProject();
    project->name = fileName;
    project->folder = folder;
    project->modified = false;
    updateScratchDisk();
    addRecentProject(folder + fileName);
    RegestryContainer registry(kRegistryKey);
    Settings::instance().save(registry, SettingsGroupRecent);
  }
  Status::instance().setTitle("");
  if (binWnd != nullptr) binWnd->Invalidate();
}

void CArvennaApp::OnNewProject() {
  if (processRefusesClipChange()) return;
  Status& status = Status::instance();
  Project* project = status.project();
  // The question is asked only when there is something to lose: clips in the bin and a project
  // marked as modified.
  if (binList.count() != 0 && project != nullptr && project->modified &&
      MessageBoxA(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr, "Do you want save the project?",
                  "Project is not saved!", MB_YESNO) == IDYES)
    OnSaveProject();
  if (binWnd == nullptr) return;
  Settings& settings = Settings::instance();
  const std::string root = pathExists(settings.ScratchDisk) ? settings.ScratchDisk : std::string();
  CNewProjectDlg dialog("", root, project != nullptr, (settings.UIFlags & UI_NO_ROOT_UPDATE) != 0,
                        &RecentProjects(), m_pMainWnd);
  const INT_PTR answer = dialog.DoModal();
  if (answer == IDOK) {
    OnActivateBin();
    for (size_t i = 0; i < binList.count(); ++i) binList.at(i)->flags |= ENTRY_SELECTED;
    OnDeleteClips();
    if (dialog.mode() == CNewProjectDlg::MODE_CREATE) {
      Project* fresh = status.newProject();
      fresh->folder = dialog.rootFolder();
      // Folder and file name are joined without a separator elsewhere, so "D:\Jobs" has to become
      // "D:\Jobs\" here.
      if (!fresh->folder.empty() && fresh->folder.back() != '\\') fresh->folder += '\\';
      fresh->name = dialog.projectName();
      createFolders(fresh->folder);
      if (status.operatingMode == 1) OnCaptureMode();
      // Cleared after the folder and the mode are set up, so that the new project starts out
      // unmodified.
      fresh->modified = false;
      status.setTitle("");
    } else {
      std::string folder = dialog.rootFolder();
      if (!folder.empty() && folder.back() != '\\') folder += '\\';
      if (loadProject(folder, dialog.projectName())) {
        Project* loaded = status.newProject();
        loaded->name = dialog.projectName();
        loaded->folder = folder;
        loaded->modified = false;
        addRecentProject(folder + dialog.projectName());
      } else {
        // A project that does not load is dropped from the recent list and the dialog is offered
        // again. The command is posted, not called, so this handler finishes saving the settings
        // before the next round starts.
        RecentProjects().remove(folder + dialog.projectName());
        if (m_pMainWnd != nullptr) m_pMainWnd->PostMessage(WM_COMMAND, ID_NEW_PROJECT, 0);
      }
      status.setTitle("");
      binWnd->Invalidate();
    }
    updateScratchDisk();
    if (dialog.disableFollow())
      settings.UIFlags |= UI_NO_ROOT_UPDATE;
    else
      settings.UIFlags &= ~UI_NO_ROOT_UPDATE;
    RegestryContainer registry(kRegistryKey);
    // Clearing the key first keeps values that are no longer written from lingering beside the new
    // ones.
    registry.deleteTree();
    settings.save(registry, SettingsGroupAll);
  } else if (answer == CNewProjectDlg::ID_EXIT) {
    if (m_pMainWnd != nullptr) m_pMainWnd->PostMessage(WM_CLOSE);
  }
  showErrorLog();
}
