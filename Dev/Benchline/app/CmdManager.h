// The command manager: a worker thread that hands queued script commands to
// the user-interface thread one at a time, through the main window's
// executor, and holds the next one while the application is busy.
#pragma once

#include <windows.h>

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ActiveWorker.h"
#include "ClipList.h"
#include "Commands.h"

class CArvennaApp;

class CmdManager : public ActiveWorker {
 public:
  // The executor: runs commands on the user-interface thread. The base
  // versions answer false; it owns the queue.
  class CmdOsImpl {
   public:
    CmdOsImpl() = default;
    CmdOsImpl(const CmdOsImpl&) = delete;
    CmdOsImpl& operator=(const CmdOsImpl&) = delete;
    virtual ~CmdOsImpl();
    virtual bool execute(ArvCommand* command);
    virtual bool isBusy();
    virtual bool requestRun();
    virtual bool waitDone(DWORD milliseconds);

    // The queue, under one lock: its size (read by the manager's thread),
    // the front taken by the user-interface thread, the contents replaced
    // while the manager is stopped.
    size_t queueSize();
    ArvCommand* takeFront();
    void replaceQueue(std::list<ArvCommand*>& commands);
    void clearQueue();

   private:
    std::mutex m_queueLock;
    std::list<ArvCommand*> m_queue;
  };

  explicit CmdManager(CmdOsImpl* executor);
  ~CmdManager() override;

  // Replaces the executor's queue by the commands (taking them) and starts
  // the thread again; true when the queue is not empty.
  bool runCommands(std::list<ArvCommand*>& commands);

  bool isIdle() override { return true; }
  void onThreadStart() override;
  void onThreadExit() override;
  void workCycle() override;

  void setScriptFolder(const std::string& folder) { m_scriptFolder = folder; }
  void setProgramFolder(const std::string& folder) { m_programFolder = folder; }
  const std::string& scriptFolder() const { return m_scriptFolder; }
  const std::string& programFolder() const { return m_programFolder; }

  // A command script into commands (dot-relative paths from the program
  // folder).
  bool translateScript(const std::string& path, std::list<ArvCommand*>& out);
  // Runs the start-up Python script with the command line as its argument;
  // true with the script's last output line in `text` when it gave one.
  bool runStartupScript(std::string& text);

  // The first work cycle of the process sleeps 2 s; tests that make
  // several managers in one process start the count again.
  static void resetFirstCycleForTest();

 private:
  CmdOsImpl* m_executor;  // not owned
  bool m_lastDone = true;
  std::string m_scriptFolder;
  std::string m_programFolder;
};

// The main window's executor.
class CmdWinImpl : public CmdManager::CmdOsImpl {
 public:
  explicit CmdWinImpl(CArvennaApp* app);
  ~CmdWinImpl() override;
  bool execute(ArvCommand* command) override;
  bool isBusy() override;
  bool requestRun() override;
  bool waitDone(DWORD milliseconds) override;

  void setWindow(HWND window) { m_window = window; }
  HWND window() const { return m_window; }

  // A window command posted by a script stays pending until the
  // user-interface thread has dispatched or dropped it; the manager counts
  // the application busy meanwhile.
  UINT pendingCommand() const { return m_pending.load(); }
  void commandDispatched(UINT id);
  // The handler of the pending command failed: the command log names the
  // command and what the user was told.
  void pendingCommandFailed(const std::string& text);

  std::map<UINT32, ClipList::ClipInfo*>& scriptClipMap() { return m_clipMap; }
  // Folder and name from SetProject's and SaveProject's parameters.
  static void readProjectParams(DataContainer& parameters, std::string& folder, std::string& name);

 private:
  bool importMedia(ArvCommand* command);
  bool setProject(ArvCommand* command);
  bool saveProject(ArvCommand* command);
  bool activateClip(ArvCommand* command);
  bool createClip(ArvCommand* command);
  bool selectClip(ArvCommand* command);
  bool setPlayFrame(ArvCommand* command);
  bool settings(ArvCommand* command);
  bool runScript(ArvCommand* command);
  bool messageBox(ArvCommand* command);
  bool clearSelection();
  bool openClipUI(ArvCommand* command);
  bool windowCommand(ArvCommand* command);
  void mapClip(UINT32 id, ClipList::ClipInfo* entry);

  CArvennaApp* m_app;  // not owned
  HWND m_window = nullptr;
  HANDLE m_done;
  std::atomic<UINT> m_pending{0};
  std::string m_pendingName;  // the pending command's name (user-interface thread)
  std::map<UINT32, ClipList::ClipInfo*> m_clipMap;  // references held
};
