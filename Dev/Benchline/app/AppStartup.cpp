// Start-up in two stages, the command line, and the Exit command.
#include <TFFileAdapters.h>
#include <afxwin.h>
#include <shellapi.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "AppLog.h"
#include "ArvennaApp.h"
#include "AudioView.h"
#include "BinWindow.h"
#include "BitmapCache.h"
#include "CardAccess.h"
#include "Clip.h"
#include "CmdManager.h"
#include "DeckController.h"
#include "DeckObserver.h"
#include "DeckPorts.h"
#include "DeckProcess.h"
#include "DeckState.h"
#include "DeckWnd.h"
#include "ErrorLog.h"
#include "FileUtils.h"
#include "Feeder.h"
#include "FrameSlider.h"
#include "Jog.h"
#include "Loomset3.h"
#include "MainWnd.h"
#include "PreviewConverter.h"
#include "RecorderWnd.h"
#include "RegestryContainer.h"
#include "Settings.h"
#include "SliderListeners.h"
#include "Status.h"
#include "TrimWnd.h"
#include "UIGlobals.h"
#include "WindowServices.h"
#include "AudioWorker.h"
#include "tarn/debug_sink.h"

// The device libraries' timer calibration (their log stamps).
void qpcCalibrate();

namespace {

// The object built last wins: the constructor writes this pointer unconditionally, so both
// accessors below return null before construction and after the registered object is destroyed.
CArvennaApp* g_app = nullptr;

const char* const kRegistryKey = "Software\\Tarnfell\\Arvenna";

}  // namespace

CArvennaApp* theArvennaApp() { return g_app; }
CArvennaApp* CArvennaApp::instance() { return g_app; }

CArvennaApp::CArvennaApp() : CWinApp(nullptr) {
  g_app = this;
  playList.addListener(this);
}

// Serves the start-ups that OnExit never finished. Clips are deleted only through sideList and
// binList, so a clip must sit in one entry of one of them; the play list is merely unsubscribed
// from.
CArvennaApp::~CArvennaApp() {
  if (!exited) {
    // Never started or never exited (a failed start-up): the clips the
    // lists hold are still the application's.
    for (ClipList* list : {&sideList, &binList}) {
      // The pointers are copied out first because clear() drops the entries through which the
      // clips are reached.
      std::vector<Clip*> clips;
      for (size_t i = 0; i < list->count(); ++i) clips.push_back(list->at(i)->clip);
      list->clear();
      for (Clip* c : clips) delete c;
    }
  }
  playList.removeListener(this);
  // An application object made later has already put itself here and must stay registered.
  if (g_app == this) g_app = nullptr;
}

int CArvennaApp::ExitInstance() { return CWinApp::ExitInstance(); }

// Null without a recorder window, so callers test the result; OnCommandLine skips the whole card
// start in that case.
CardAp2DX* CArvennaApp::cardAccess() const { return recorderWnd != nullptr ? recorderWnd->cardAccess() : nullptr; }

CFrameSlider* CArvennaApp::slider() const { return recorderWnd != nullptr ? recorderWnd->slider() : nullptr; }

void CArvennaApp::openSilentLogs() {
  // Kept open for the run as the program always has them; nothing writes to
  // them.
  const char* names[4] = {"cardbuf_log.txt", "dma_log.txt", "timecode_log.txt", "tc_target_log.txt"};
  for (int i = 0; i < 4; ++i) {
    const std::string path = programFolder + "Log\\" + names[i];
    // CREATE_ALWAYS empties the file at each start, and FILE_SHARE_READ lets another program read
    // it during the run. A failed open stores INVALID_HANDLE_VALUE, which closeSilentLogs skips.
    m_silentLogs[i] = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  }
}

void CArvennaApp::closeSilentLogs() {
  for (HANDLE& h : m_silentLogs) {
    // Two values mean "no file": null for a slot never opened or already closed,
    // INVALID_HANDLE_VALUE for a failed open. Resetting to null makes a second call harmless.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
}

// First stage: builds the objects and the main and deck windows. The recorder and bin windows,
// most listener links and the card start wait for OnCommandLine, which uses what is made here
// without null checks. Returning FALSE ends the program before its message loop.
BOOL CArvennaApp::InitInstance() {
  InitExternalAdapters();
  // A single-threaded apartment is what AfxOleInit needs further down; it fails in a multithreaded
  // one. OnExit makes the matching CoUninitialize call.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  CWinApp::InitInstance();
  qpcCalibrate();
  const char* test = getEnvVar("TF_ARV_TEST");
  logPrint("getEnvVar %s = %s\n", "TF_ARV_TEST", test != nullptr ? test : "(null)");
  // The box holds start-up until it is answered, and needs both the variable and the Shift key.
  if (test != nullptr && GetAsyncKeyState(VK_SHIFT) != 0) MessageBoxA(nullptr, "press ok", nullptr, MB_OK);
  const char* logSwitch = getEnvVar("TF_ARV_LOG");
  logPrint("getEnvVar %s = %s\n", "TF_ARV_LOG", logSwitch != nullptr ? logSwitch : "(null)");

  // The executor comes first because the manager is constructed on it. Its window handle is filled
  // in by OnCommandLine.
  executor = new CmdWinImpl(this);
  manager = new CmdManager(executor);

  char path[1024] = {};
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // Zero means failure, and a truncated path returns the full buffer size, so a result of 1024 is
  // refused as well.
  if (n != 0 && n < sizeof path) {
    const std::string full(path, n);
    const size_t at = full.find("Arvenna.exe");
    if (at != std::string::npos) {
      programFolder = full.substr(0, at);
      manager->setScriptFolder(programFolder + "Script\\");
      manager->setProgramFolder(programFolder);
      m_loggingEnabled = true;
      openAppLogsIn(programFolder + "Log\\");
      // A box or dialog the window layer answers for nobody (no display, no
      // one playing the user) says so in the debug output; the main log
      // keeps those lines too, so that a script run shows what it was asked
      // and what was answered.
      static const bool forwarding = [] {
        // Being the initialiser of a local static, this adds the sink once per process, even when
        // a second application object runs InitInstance; otherwise each line would be logged
        // twice.
        tarn::debug::AddSink([](std::string_view text) {
          for (std::string_view kind : {"message box \"", "dialog \"", "file dialog \"", "folder browser \""})
            if (text.substr(0, kind.size()) == kind) {
              logText(std::string(text));
              return;
            }
        });
        return true;
      }();
      (void)forwarding;
      openSilentLogs();
      openCommandLog(programFolder + "Log\\cmdlog.txt");
      // The command table logs its building into the command log.
      CommandTable::instance();
      logPrint("%s, SDK %s", "Arvenna 3.8.3 ", LoomsetVersion());
      logPrint("\nCommand arguments: %s\n", m_lpCmdLine != nullptr ? m_lpCmdLine : "");
    }
  }
  SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
  if (!AfxOleInit()) {
    AfxMessageBox(100, MB_OK);
    return FALSE;
  }
  OutputDebugStringA("init settings\n");
  Settings& settings = Settings::instance();
  buildDeckPortList();
  // These defaults must precede the registry load: when load() fails they are the settings the run
  // starts with.
  settings.TimeCodeMode = 1;
  settings.VideoMode = 1;
  settings.MemoryFormat = 3;
  settings.FileFormat = 2;
  settings.SingleLink = true;
  settings.Scaling = true;
  settings.Flip = false;
  settings.DeckPort = "COM1";
  settings.DeviceId = 1;
  settings.ScratchDisk.clear();
  settings.PreCreate = false;
  settings.WideScreen = false;
  settings.Pair12 = settings.Pair34 = settings.Pair56 = settings.Pair78 = false;
  settings.PutVideo = true;
  {
    RegestryContainer registry(kRegistryKey);
    if (registry.load()) settings.load(registry, 0xFFFF);
  }
  // Initialised only after the registry values are in, since init() takes the settings as its
  // argument.
  Status& status = Status::instance();
  status.programFolder = programFolder;
  status.init(settings);
  status.operatingMode = 2;
  status.previewState = 2;
  settings.loadActivePreset();
  settings.buildPreviewLUT();

  // The controller comes before the jog, shuttle and observer objects that are given its pointer.
  // It also keeps a pointer to ltc, which is why OnExit deletes the deck before the cable reader.
  deck = new VTRController;
  ltc = new LTCCableTC;
  deck->ltc = ltc;
  setAppDeckController(deck);
  jogControl = new JogControl(deck);
  observer = new VTRObserver;
  observer->controller = deck;
  shuttleControl = new ShuttleControl(deck);
  deckState = new DeckState;
  // deckState is registered in two groups, and both registrations have to be removed before it is
  // deleted; OnExit does so in two separate places.
  observer->addListener(VTRObserver::GROUP_TIMECODE2, deckState);
  observer->addListener(VTRObserver::GROUP_STATUS, deckState);
  // Only the object exists from here on; its window is created in OnCommandLine. WindowServices
  // below already needs the pointer.
  recorderWnd = new CRecorderWnd;
  // A deck that does not open is no reason to stop: the connected flag is cleared and start-up
  // goes on.
  if (deck->open(settings.DeckPort.c_str(), settings.DeviceId)) {
    observer->startEvoke();
    status.flags |= STATUS_DECK_CONNECTED;
  } else {
    status.flags &= ~DWORD(STATUS_DECK_CONNECTED);
  }
  deck->setTimecodeSource(settings.TimeCodeSource);
  // With source 4 the observer has to run even without a deck; the started() test keeps it from
  // being started twice when the deck did open.
  if (settings.TimeCodeSource == 4 && !observer->started()) observer->startEvoke();
  sliderControl = new SliderControl;

  CMainWnd* main = CMainWnd::createMain();
  if (main == nullptr) return FALSE;
  m_pMainWnd = main;
  // The device context is taken from the main window, so this cannot move above createMain().
  if (BitmapCache::instance().referenceDC() == nullptr) {
    CClientDC dc(main);
    BitmapCache::instance().setReferenceDC(&dc);
  }
  audioWorker = new AudioWorker;
  feeder = new SCSIWinWorker;
  feeder->addListener(this);
  deckWnd = new CDeckWnd;
  deckWnd->Create(nullptr, "DeckWindow", WS_CHILD | WS_VISIBLE, DECK_WINDOW_RECT, main, 1000);
  // Takes the deck window's meters, so it has to follow that window's Create.
  m_services = new WindowServices(main, recorderWnd, deckWnd->meters());
  setAppServices(m_services);
  // Posted rather than sent, so the project is made once the message loop runs. With arguments
  // present, processCommandLine makes the project instead.
  if (m_lpCmdLine == nullptr || *m_lpCmdLine == 0) main->PostMessage(WM_COMMAND, ID_NEW_PROJECT, 0);
  return TRUE;
}

// Second stage: creates the recorder and bin windows, links listeners, starts the card and finally
// runs the command line. It relies on InitInstance having completed.
void CArvennaApp::OnCommandLine() {
  CWnd* main = AfxGetMainWnd();
  executor->setWindow(main != nullptr ? main->GetSafeHwnd() : nullptr);
  BitmapCache& cache = BitmapCache::instance();
  // Zero means not built yet, so a repeated call keeps the picture. Should skin 173 be
  // unavailable, the id stays 0.
  if (noMediaPicture == 0) {
    if (BitmapCache::Entry* skin = cache.get(173)) {
      auto* entry = new BitmapCache::Entry;
      CClientDC dc(deckWnd);
      entry->dc = new CDC;
      entry->dc->CreateCompatibleDC(&dc);
      entry->bitmap = new CBitmap;
      // Made compatible with the window's context on purpose: a fresh memory context holds a
      // monochrome bitmap, and one made from it would be monochrome too.
      entry->bitmap->CreateCompatibleBitmap(&dc, 89, 53);
      entry->dc->SelectObject(entry->bitmap);
      // Cuts the rectangle from (8, 84) up to, but not including, (97, 137) out of the skin.
      entry->dc->BitBlt(0, 0, 89, 53, skin->dc, 8, 84, SRCCOPY);
      entry->width = 89;
      entry->height = 53;
      noMediaPicture = cache.newId();
      cache.add(noMediaPicture, entry);  // a fresh id: always taken
    }
  }
  if (audioPicture == 0) {
    auto* entry = new BitmapCache::Entry;
    CClientDC dc(deckWnd);
    entry->dc = new CDC;
    entry->dc->CreateCompatibleDC(&dc);
    entry->bitmap = new CBitmap;
    entry->bitmap->CreateCompatibleBitmap(&dc, 89, 52);
    entry->dc->SelectObject(entry->bitmap);
    entry->width = 89;
    entry->height = 52;
    audioPicture = cache.newId();
    cache.add(audioPicture, entry);
  }
  Status& status = Status::instance();
  status.setTitle("");
  recorderWnd->Create(nullptr, "PreviewWindow", WS_CHILD | WS_VISIBLE, RECORDER_WINDOW_RECT, main, 1002);
  // From here the window is blocked against closing; OnExit has to lift the block before it sends
  // WM_CLOSE.
  recorderWnd->setCloseBlock(true);
  if (CFrameSlider* s = recorderWnd->slider()) {
    s->addListener(sliderControl);
    s->addListener(recorderWnd);
  }
  if (CTrimWnd* t = recorderWnd->trim()) {
    t->addListener(sliderControl);
    t->addListener(recorderWnd);
  }
  feeder->addListener(recorderWnd);
  Settings& settings = Settings::instance();
  recorderWnd->setVideoMode(settings.VideoMode, settings.MemoryFormat);
  if (CardAp2DX* card = cardAccess()) {
    // The window to notify is set before start(), so it is in place when the card begins to work.
    card->notifyWindow = main != nullptr ? main->GetSafeHwnd() : nullptr;
    card->start(settings.VideoMode, settings.MemoryFormat);
    card->startEngine(status.operatingMode);
    card->attachFeeder(feeder);
  }
  // Needs a real window handle, hence after the recorder window's Create.
  feeder->window = recorderWnd->GetSafeHwnd();
  feeder->message = UIGlobals::instance().frameMessage();
  binWnd = new CBinWindow;
  binWnd->Create(nullptr, "BinWindow", WS_CHILD | WS_VISIBLE, BIN_WINDOW_RECT, main, 1003);
  binWnd->setCloseBlock(true);
  binWnd->setBinList(&binList);
  binWnd->setPlayList(&playList);
  binWnd->addListener(this);
  if (CJog* jog = deckWnd->jog()) jog->addListener(jogControl);
  if (CFrameSlider* shuttle = deckWnd->shuttle()) shuttle->addListener(shuttleControl);
  deckWnd->attachDeckState(deckState);
  // The Tracks mask replaces the switches set in InitInstance: bit 0 is video, bits 1 to 4 the
  // channel pairs. 0x13 turns on video, pair 1/2 and pair 7/8.
  settings.PutVideo = (settings.Tracks & 0x01) != 0;
  settings.Pair12 = (settings.Tracks & 0x02) != 0;
  settings.Pair34 = (settings.Tracks & 0x04) != 0;
  settings.Pair56 = (settings.Tracks & 0x08) != 0;
  settings.Pair78 = (settings.Tracks & 0x10) != 0;
  OnPlaybackMode();
  // Comes last because a script's commands may use any of the windows, listeners and card links
  // made above.
  processCommandLine();
}

// Picks a script path, translates it and hands its commands to the manager. Whatever yields no
// runnable script ends in the error message, and the program stays open without a project.
void CArvennaApp::processCommandLine() {
  const std::string raw = m_lpCmdLine != nullptr ? m_lpCmdLine : "";
  if (raw.empty()) return;
  // The arguments as the shell splits them, the program first; a quoted
  // path with blanks is one argument without its quotes.
  const std::string line = "Arvenna.exe " + raw;
  std::vector<std::string> args;
  int count = 0;
  std::u16string wide(line.begin(), line.end());
  {
    const int n = MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, nullptr, 0);
    // The length returned for -1 includes the terminating zero; a failed conversion leaves one
    // zero character, that is, an empty string.
    wide.assign(size_t(n > 0 ? n : 1), u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, line.c_str(), -1, wide.data(), n);
  }
  if (LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &count)) {
    for (int i = 0; i < count; ++i) {
      const int n = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      std::string a(size_t(n > 0 ? n : 1), '\0');
      if (n > 0) WideCharToMultiByte(CP_ACP, 0, argv[i], -1, a.data(), n, nullptr, nullptr);
      // Cuts off the terminator that the conversion counted, so that later comparisons and joins
      // see only the text.
      a.resize(a.find('\0'));
      args.push_back(a);
    }
    // The argument array and its strings are one block, released by this single call.
    LocalFree(argv);
  }
  // A count of 2 is the program name plus one argument, taken without its quotes. With more, as in
  // "a.ssc b", the whole raw text is treated as the path.
  std::string path = count == 2 ? args[1] : raw;
  std::string drive, dir, name, ext;
  splitPath(path, &drive, &dir, &name, &ext);
  // Only a single .ssc argument bypasses the start-up script. Otherwise a non-empty answer
  // replaces the path; without one the path stays and can still pass the .ssc test below.
  if (!(count == 2 && isSamePath(ext, ".ssc"))) {
    std::string answer;
    if (manager->runStartupScript(answer) && !answer.empty()) {
      path = answer;
      splitPath(path, &drive, &dir, &name, &ext);
    }
  }
  if (isSamePath(ext, ".ssc")) {
    std::list<ArvCommand*> commands;
    if (manager->translateScript(path, commands)) {
      Project* project = Status::instance().newProject();
      // A script's project starts unmodified, so OnExit does not offer to save it unless something
      // changes it later.
      project->modified = false;
      project->folder = drive + dir;
      project->name = name + ".xml";
      createFolders(project->folder);
      Status::instance().flags |= STATUS_SCRIPT_PROJECT;
      Status::instance().setTitle("");
      // The list passes to the manager here; only a failed translation leaves the commands to be
      // deleted by this function.
      manager->runCommands(commands);
      return;
    }
    for (ArvCommand* c : commands) delete c;
  }
  cmdLogPrint("ERROR: cannot process %s\n", raw.c_str());
  // Also where the person who typed it looks.
  std::fprintf(stderr, "Arvenna.exe: cannot process %s; starting without a project (--help shows the command line)\n",
               raw.c_str());
}

// Tears down in dependency order: work is stopped first, then windows and listeners go before the
// objects they point to, and the clips go last. Changing the order can leave a pointer to a
// deleted object.
void CArvennaApp::OnExit() {
  if (exited) return;
  // Set before anything is stopped, because events from the engine threads read it while the
  // teardown runs.
  closing = true;
  OnDeckStop();
  OnStop();
  Project* project = Status::instance().project();
  // A script's own Exit (still pending from its command) never asks.
  const bool fromScript = commandInWork || (executor != nullptr && executor->pendingCommand() == ID_APP_EXIT);
  if (binList.count() != 0 && project != nullptr && project->modified && !fromScript) {
    if (MessageBoxA(m_pMainWnd != nullptr ? m_pMainWnd->GetSafeHwnd() : nullptr, "Do you want save the project?",
                    "Project is not saved!", MB_YESNO) == IDYES)
      OnSaveProject();
  }
  // The active clip and the trim entry are let go here, well before the clips themselves are
  // deleted at the end.
  Status::instance().setActiveClip(nullptr);
  if (trimEntry != nullptr) {
    trimEntry->release(1);
    trimEntry = nullptr;
    Status::instance().trimMode = false;
  }
  if (manager != nullptr) manager->stop(true);
  if (executor != nullptr) executor->commandDispatched(executor->pendingCommand());
  delete executor;
  executor = nullptr;
  delete manager;
  manager = nullptr;
  OnStopEngine();
  if (runningProcess != nullptr) {
    // Waits without a time limit, so the process has ended before its object is deleted.
    runningProcess->stop(INFINITE);
    delete runningProcess;
    runningProcess = nullptr;
    busy = false;
  }
  delete previewProcess;
  previewProcess = nullptr;
  if (observer != nullptr) {
    observer->stopEvoke();
    observer->removeListener(VTRObserver::GROUP_TIMECODE2, deckState);
  }
  if ((Status::instance().previewState & 2) == 0) OnStop();
  if (recorderWnd != nullptr) recorderWnd->setCloseBlock(false);
  if (binWnd != nullptr) binWnd->setCloseBlock(false);
  // Sent, not posted: the close has to be handled before the window object is deleted below.
  if (binWnd != nullptr && binWnd->GetSafeHwnd() != nullptr) binWnd->SendMessage(WM_CLOSE);
  if (recorderWnd != nullptr && recorderWnd->GetSafeHwnd() != nullptr) recorderWnd->SendMessage(WM_CLOSE);
  Settings& settings = Settings::instance();
  settings.SingleLink = true;
  Status::instance().applySettings(settings);
  Status::instance().setScaling(false);
  Status::instance().setFlip(false);
  if (audioWorker != nullptr) audioWorker->stop(true);
  // The global pointer is cleared before the object is deleted, so nobody can fetch a dead one;
  // the deck controller gets the same treatment below.
  setAppServices(nullptr);
  delete m_services;
  m_services = nullptr;
  // The feeder outlives the recorder window and would otherwise keep it as a listener.
  if (feeder != nullptr && recorderWnd != nullptr) feeder->removeListener(recorderWnd);
  // Goes before sliderControl, which the recorder window's slider and trim window hold as a
  // listener.
  delete recorderWnd;
  recorderWnd = nullptr;
  delete binWnd;
  binWnd = nullptr;
  delete sliderControl;
  sliderControl = nullptr;
  delete jogControl;
  jogControl = nullptr;
  delete shuttleControl;
  shuttleControl = nullptr;
  if (feeder != nullptr) feeder->removeListener(this);
  delete feeder;
  feeder = nullptr;
  delete audioWorker;
  audioWorker = nullptr;
  if (observer != nullptr) observer->removeListener(VTRObserver::GROUP_STATUS, deckState);
  // The deck window outlives deckState and must drop its pointer first.
  if (deckWnd != nullptr) deckWnd->attachDeckState(nullptr);
  delete deckState;
  deckState = nullptr;
  delete observer;
  observer = nullptr;
  setAppDeckController(nullptr);
  delete deck;
  deck = nullptr;
  delete ltc;
  ltc = nullptr;
  if (deckWnd != nullptr) {
    if (deckWnd->GetSafeHwnd() != nullptr) deckWnd->PostMessage(WM_QUIT, 0, 0);
    delete deckWnd;
    deckWnd = nullptr;
  }
  // Only queues the quit; the rest of this function still runs before the message loop sees it.
  PostQuitMessage(0);
  closeAppLogs();
  closeSilentLogs();
  closeCommandLog();
  CoUninitialize();
  // These two lists are emptied without deleting clips, and before the clips are freed through the
  // side and bin lists.
  playList.clear();
  previewList.clear();
  std::vector<Clip*> clips;
  for (ClipList* list : {&sideList, &binList}) {
    for (size_t i = 0; i < list->count(); ++i) clips.push_back(list->at(i)->clip);
    list->clear();
  }
  for (Clip* c : clips) delete c;
  // Marks the teardown complete: a later OnExit returns at once, and the destructor leaves the
  // clips alone.
  exited = true;
}
