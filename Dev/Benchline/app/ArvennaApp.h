// The application object: builds and owns every long-lived object of the
// program, routes every command id to its handler, and tears everything
// down again on Exit.
#pragma once

#include <afxwin.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "ClipList.h"
#include "Commands.h"
#include "Events.h"

class AudioWorker;
class CBinWindow;
class CDeckWnd;
class CFrameSlider;
class CMainWnd;
class CRecorderWnd;
class CardAp2DX;
class Clip;
class CmdManager;
class CmdWinImpl;
class DeckState;
class JogControl;
class LTCCableTC;
class SCSIWinWorker;
class Settings;
class ShuttleControl;
class SliderControl;
class VTRController;
class VTRObserver;
class VTRProcess;
class PreviewClip;
class WindowServices;
struct FilePath;

// Command ids the application handles (the deck and recorder windows name
// most of their buttons by these ids).
enum : UINT {
  ID_DECK_PLAY = 32769,
  ID_DECK_STOP = 32770,
  ID_DECK_FF = 32771,
  ID_DECK_REW = 32772,
  ID_DECK_EJECT = 32773,
  ID_DECK_STANDBY = 32775,
  ID_APP_EXIT = 32777,
  ID_EDIT_ASSEMBLE = 32778,
  ID_EDIT_INSERT = 32779,
  ID_EDIT_VIDEO = 32780,
  ID_EDIT_CH12 = 32781,
  ID_EDIT_CH78 = 32784,
  ID_GOTO_TIMECODE = 32785,
  ID_MARK_IN = 32816,
  ID_MARK_OUT = 32817,
  ID_PREVIEW_PLAY = 32818,
  ID_PREVIEW_STOP = 32819,
  ID_PLAY_OR_STOP = 32820,
  ID_CAPTURE_NOW_CMD = 32821,
  ID_STEP_FORWARD = 32822,
  ID_STEP_BACK = 32823,
  ID_OPEN_LIST = 32824,
  ID_LINK_AUDIO_VIDEO = 32832,
  ID_SPLIT_CLIP = 32833,
  ID_TRACK_CH12 = 32834,
  ID_TRACK_CH78 = 32837,
  ID_TRACK_VIDEO = 32838,
  ID_MODE_PLAYBACK = 32864,
  ID_MODE_CAPTURE = 32865,
  ID_MASTER_SETTINGS = 32866,
  ID_WIDE_SCREEN_CMD = 32867,
  ID_CAPTURE_CLIP = 32912,
  ID_PRINT_CLIPS = 32913,
  ID_LOG_CLIP = 32914,
  ID_TRIM = 32915,
  ID_GOTO_IN = 32916,
  ID_GOTO_OUT = 32917,
  ID_BATCH_CAPTURE = 32918,
  ID_LOOP_PLAY = 32919,
  ID_GRAB = 32920,
  ID_DESTROY_MAIN = 33177,
  ID_COMMAND_LINE = 33282,
  ID_DECK_MOVED = 33283,
  ID_SHOW_IN_PREVIEW = 33287,
  ID_DELETE_CLIPS = 33288,
  ID_UNLINK_MEDIA = 33289,
  ID_ALERT_DROP_FRAME = 33290,
  ID_ARM_PLAY_END = 33291,
  ID_NEW_PROJECT = 33292,
  ID_SAVE_PROJECT = 33293,
  ID_OPEN_PROJECT = 33294,
  ID_CLEAR_LIST = 33295,
  ID_SORT_FIRST = 33297,
  ID_SORT_LAST = 33301,
  ID_VIEW_DETAILS = 33302,
  ID_UPDATE_OUT_POINT = 33303,
  ID_SELECT_ALL = 33304,
  ID_SELECT_OFFLINE = 33305,
  ID_LINK_MEDIA = 33306,
  ID_STOP_ENGINE = 33307,
  ID_ALERT_TIMECODE = 33308,
  ID_ALERT_DISK = 33309,
  ID_ALERT_SIGNAL = 33310,
  ID_PLAY_LIST_INDEX = 33311,
  ID_ACTIVATE_BIN = 34049,
  ID_ACTIVATE_PLAYLIST = 34050,
  ID_IN_CHANGED = 34051,
  ID_OUT_CHANGED = 34052,
  ID_SHOW_ERRORS = 34053,
  ID_EXECUTE_COMMAND = 34054,
  // The window thread's side of a batch capture's "clip now in work".
  ID_BATCH_FOCUS_ENTRY = 34064,
};

// The main window's timers.
enum : UINT_PTR { TIMER_PROCESS = 1, TIMER_PLAY_END = 2, TIMER_RECONNECT = 3 };

class CArvennaApp : public CWinApp, public Listener {
 public:
  CArvennaApp();
  ~CArvennaApp() override;
  static CArvennaApp* instance();

  BOOL OnCmdMsg(UINT nID, int nCode, void* pExtra, AFX_CMDHANDLERINFO* pHandlerInfo) override;
  BOOL InitInstance() override;
  BOOL PreTranslateMessage(MSG* msg) override;
  int ExitInstance() override;
  void onEvent(Evoker::EventInfo* event) override;

  // ---- start-up and exit
  void OnCommandLine();
  void OnExit();
  // Runs the command line (script path, or what the start-up script answers).
  void processCommandLine();

  // ---- routing and control states
  void OnUpdateCommand(CCmdUI* cmdUI);
  bool isCommandEnabled(UINT id);
  void updateControls();
  void setControlEnabled(CWnd* window, UINT id, bool enabled);
  void OnExecuteCommand();
  void OnBatchFocusEntry();
  void OnShowErrors();
  bool showErrorLog();
  void OnArmPlayEndTimer();
  void OnDestroyMainWindow();
  static void CALLBACK timerProc(HWND window, UINT message, UINT_PTR timerId, DWORD time);

  // ---- modes, preview and trim
  void OnPlaybackMode();
  void OnCaptureMode();
  void OnPlay();
  void OnStop();
  void OnPlayOrStop();
  void OnLoopPlay();
  void OnStopEngine();
  void OnStepForward();
  void OnStepBack();
  void OnWideScreen();
  void OnShowInPreview();
  void OnPlayListIndex();
  void OnTrim();
  void OnInChanged();
  void OnOutChanged();
  void activateClip(ClipList::ClipInfo* entry);
  void clearActiveClip();
  void stopEngine();
  bool setCardFormat(int memoryFormat, bool scaling, bool flip);
  void clampClipTracks();
  bool checkClipForPreview(ClipList::ClipInfo* entry);
  bool loadPreviewClip(ClipList::ClipInfo* entry);
  void playEnd();

  // ---- deck processes
  void startProcess(VTRProcess* process);
  void stopProcess();
  void finishProcess();
  void OnCaptureClip();
  void OnPrintClips();
  void OnLogClip();
  void OnBatchCapture();
  void OnCaptureNow();
  void OnGrab();
  // A grabbed frame's file name without the sequence mask (take.???????.dpx
  // gives take.dpx); a name that is only the mask is kept.
  static std::string grabFileName(const std::string& name);
  void OnDropFrame() { alert(ID_ALERT_DROP_FRAME); }
  void OnTimecodeBreak() { alert(ID_ALERT_TIMECODE); }
  void OnDiskTooSlow() { alert(ID_ALERT_DISK); }
  void OnSignalUnstable() { alert(ID_ALERT_SIGNAL); }

  // ---- deck control
  void OnDeckPlay();
  void OnDeckStop();
  void OnDeckFastForward();
  void OnDeckRewind();
  void OnDeckEject();
  void OnDeckStandBy();
  void OnAssemble();
  void OnInsert();
  void OnEditSwitch(UINT id);
  void OnGotoTimecode();
  void OnGotoIn();
  void OnGotoOut();
  void OnMarkIn();
  void OnMarkOut();
  void applyEditPreset();
  static WORD editPresetWord(const Settings& settings);
  static void CALLBACK reconnectDeck(HWND window, UINT message, UINT_PTR timerId, DWORD time);
  bool connectDeck();

  // ---- settings
  void applySettings(const Settings& previous);
  void OnMasterSettings();
  void toggleTrack(int bit, bool on);
  void OnTrack(UINT id);

  // ---- clips and lists
  Clip* makeClip(const std::string& clipFile, const std::string& videoFile, const std::string& audioFile,
                 const TimeCode& in, const TimeCode& out);
  // A new clip of the settings' formats naming the files given, with no
  // range, reel or tracks: what a list's record is read into.
  Clip* makeClipFromNames(const std::string& clipFile, const std::string& videoName, const std::string& audioName);
  bool importMediaFile(const std::string& path, Clip* clip);
  void setClipPicture(Clip* clip);
  // The clip's first frame (its trim IN) as a bin picture; the audio or the
  // no-media picture when there is none to read.
  UINT makeThumbnail(Clip* clip);
  // A frame of the clip as an 89 x 52 picture in the bitmap cache; 0 when
  // the frame holds nothing or cannot be converted.
  UINT makeThumbnailBitmap(Clip* clip, const BYTE* frame);
  // True when the clip's video and sound files are found, looked for again
  // where the user points when they are missing (or always, when forced):
  // promptMode 1 asks first, 2 opens the file dialog at once, any other
  // gives up.
  bool checkClipMedia(Clip* clip, bool forceMissing, int promptMode);
  // Asks for another place of a missing file until it is found there
  // (true, `path` moved to it) or the user gives up.
  bool relocateFile(FilePath& path, DWORD dialogKind, bool ask);
  // The file-dialog kind that shows a clip's media of a file format.
  static DWORD relocationKind(int fileFormat);
  // Opens the clip's video and sound files as its paths and flags name them.
  void openClipMedia(Clip* clip);
  void clearBinSelection();
  void OnDeleteClips();
  void OnUnlinkMedia();
  void OnLinkMedia();
  void OnLinkAudioVideo();
  void OnSplitClip();
  void OnSelectAll();
  void OnSelectOffline();
  void OnActivateBin();
  void OnActivatePlaylist();
  void OnSortList(UINT id);
  void OnClearList();
  void OnUpdateOutPoint();
  void updatePlayListTimes();
  void updateScratchDisk();
  void setProjectModified();
  // The list the user works on: the play list while its view is current.
  ClipList& activeList();
  bool playListViewActive() const;
  // Opens a media file or list into the bin; the entries it added go to
  // `added` (holding a reference each).
  bool openList(const std::string& path, ClipList& added);
  // Clips for the cut and dissolve lines of an edit decision list, added to
  // the bin and to `added`; a list the reader rejects adds its error to the
  // error log (and to a script command's results). Always false.
  bool importEDL(const std::string& folder, const std::string& fileName, ClipList& added);
  // The clips of a batch list (to capture) and of an export list (with
  // media, to print), added to the bin, selected and to `added`; records
  // without a usable range are left out with a line in the main log.
  // False when the list cannot be read.
  bool readBatchList(const std::string& folder, const std::string& fileName, ClipList& added);
  bool readExportList(const std::string& folder, const std::string& fileName, ClipList& added);
  bool processRefusesClipChange();
  void openFiles(DWORD typeMask, const std::string& folder);

  // ---- projects
  bool saveProject(const std::string& folder, const std::string& name);
  bool loadProject(const std::string& folder, const std::string& name);
  void OnNewProject();
  void OnSaveProject();
  void OnOpenProject();
  // Open list (the recorder window's button, Ctrl+I): every kind of file
  // the bin takes, from the dialog's own start folder.
  void OnOpenList();

  // ---- what the command layer and tests reach
  bool commandInWork = false;
  ArvCommand* commandInWorkPtr = nullptr;
  VTRProcess* runningProcess = nullptr;
  std::atomic<bool> busy{false};
  bool keyboard = false;
  VTRController* deck = nullptr;
  LTCCableTC* ltc = nullptr;
  VTRObserver* observer = nullptr;
  SCSIWinWorker* feeder = nullptr;
  AudioWorker* audioWorker = nullptr;
  CDeckWnd* deckWnd = nullptr;
  CRecorderWnd* recorderWnd = nullptr;
  CBinWindow* binWnd = nullptr;
  DeckState* deckState = nullptr;
  SliderControl* sliderControl = nullptr;
  JogControl* jogControl = nullptr;
  ShuttleControl* shuttleControl = nullptr;
  ClipList binList;
  PlayList playList;
  ClipList previewList;
  ClipList sideList;
  std::map<UINT32, std::pair<UINT32, Clip*>> projectClipMap;
  UINT noMediaPicture = 0;
  UINT audioPicture = 0;
  bool loopPlay = false;
  bool alertSuppressed = true;
  bool playEndTimerArmed = false;
  std::atomic<bool> commandIssued{false};
  PreviewClip* previewProcess = nullptr;
  std::atomic<bool> closing{false};  // read by the engines' threads' events
  bool engineStopped = false;
  ClipList::ClipInfo* trimEntry = nullptr;
  std::map<UINT, CWnd*> controlMap;
  INT32 playListTotal = 0;
  CmdWinImpl* executor = nullptr;
  CmdManager* manager = nullptr;
  std::string programFolder;
  bool exited = false;

  CardAp2DX* cardAccess() const;
  CFrameSlider* slider() const;

 protected:
  DECLARE_MESSAGE_MAP()

 private:
  void alert(UINT id);
  void restartAudioWorker();
  void finishClip(Clip* clip);
  void captureModeTarget();
  void dropCaptureTargets();
  bool writeClipRecord(Clip* clip);
  void openSilentLogs();
  void closeSilentLogs();
  void deleteClipEverywhere(Clip* clip);
  bool m_finishingProcess = false;

  bool m_firstRefreshDone = false;
  // The window command a script posted while its handler runs (0 when
  // none): the errors it shows go to the command log too.
  UINT m_scriptedCommand = 0;
  bool m_loggingEnabled = false;
  HANDLE m_silentLogs[4] = {};
  WindowServices* m_services = nullptr;
  std::mutex m_focusLock;
  std::vector<ClipList::ClipInfo*> m_focusEntries;  // references held
};

// The one application object of the program (the program's own global, or
// one a test makes).
CArvennaApp* theArvennaApp();
