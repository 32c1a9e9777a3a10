/*
 * Feeds script commands to an executor from a worker thread and runs the Python script used at
 * start-up. runCommands stops the thread, swaps new commands into the executor's queue and starts
 * the thread again. workCycle then requests a run, waits for the done signal and holds back while
 * the executor is busy. The worker reads only the queue's size; takeFront removes commands on the
 * executor's side. While m_lastDone is false, a request is still outstanding.
 */
#include "CmdManager.h"

#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>

#include "AppLog.h"
#include "Clip.h"
#include "ClipList.h"
#include "ErrorLog.h"
#include "PythonRunner.h"
#include "TextFile.h"

namespace {

std::atomic<unsigned> g_cycles{0};

}  // namespace

// ---- the executor's base ----------------------------------------------------------

CmdManager::CmdOsImpl::~CmdOsImpl() { clearQueue(); }

bool CmdManager::CmdOsImpl::execute(ArvCommand*) { return false; }
bool CmdManager::CmdOsImpl::isBusy() { return false; }
bool CmdManager::CmdOsImpl::requestRun() { return false; }
bool CmdManager::CmdOsImpl::waitDone(DWORD) { return false; }

size_t CmdManager::CmdOsImpl::queueSize() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_queue.size();
}

// Ownership passes to the caller: replaceQueue and the destructor delete only what is still
// queued. An empty queue gives null.
ArvCommand* CmdManager::CmdOsImpl::takeFront() {
  std::lock_guard<std::mutex> lock(m_queueLock);
  if (m_queue.empty()) return nullptr;
  ArvCommand* command = m_queue.front();
  m_queue.pop_front();
  return command;
}

void CmdManager::CmdOsImpl::replaceQueue(std::list<ArvCommand*>& commands) {
  std::list<ArvCommand*> old;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // The old commands are swapped out under the lock and deleted after it is released. The splice
    // empties the caller's list, so no command has two owners.
    old.swap(m_queue);
    m_queue.splice(m_queue.end(), commands);
  }
  for (ArvCommand* c : old) delete c;
}

void CmdManager::CmdOsImpl::clearQueue() {
  std::list<ArvCommand*> none;
  replaceQueue(none);
}

// ---- the manager ------------------------------------------------------------------

CmdManager::CmdManager(CmdOsImpl* executor) : m_executor(executor) { CommandTable::instance(); }

CmdManager::~CmdManager() { stop(true); }

void CmdManager::resetFirstCycleForTest() { g_cycles.store(0); }

bool CmdManager::runCommands(std::list<ArvCommand*>& commands) {
  // The thread has to be down first, because workCycle uses m_lastDone without a lock. Setting it
  // to true lets the first cycle send a request.
  stop(true);
  m_lastDone = true;
  m_executor->replaceQueue(commands);
  start();
  return m_executor->queueSize() != 0;
}

void CmdManager::onThreadStart() { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void CmdManager::onThreadExit() { CoUninitialize(); }

void CmdManager::workCycle() {
  if (g_cycles.fetch_add(1) == 0) Sleep(2000);
  if (m_executor->queueSize() == 0) {
    Sleep(100);
    return;
  }
  // A request goes out only once the previous one was signalled done. If a command takes 450 ms,
  // the cycles in between time out in waitDone and wait again, so it is not requested twice.
  if (m_lastDone) m_executor->requestRun();
  m_lastDone = m_executor->waitDone(100);
  if (m_lastDone && m_executor->isBusy()) {
    while (!stopRequested()) {
      Sleep(1000);
      if (!m_executor->isBusy()) break;
    }
  }
  Sleep(100);
}

bool CmdManager::translateScript(const std::string& path, std::list<ArvCommand*>& out) {
  return ::translateScript(path, m_programFolder, out);
}

bool CmdManager::runStartupScript(std::string& text) {
  std::vector<std::string> arguments;
  int count = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) {
      const int n = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
      // The length includes the terminating null, because -1 was passed as the source length; the
      // resize below cuts the string there. A failed conversion leaves an empty argument, so later
      // ones keep their positions.
      std::string narrow(n > 0 ? size_t(n) : 1, '\0');
      if (n > 0) WideCharToMultiByte(CP_ACP, 0, argv[i], -1, narrow.data(), n, nullptr, nullptr);
      narrow.resize(narrow.find('\0') == std::string::npos ? narrow.size() : narrow.find('\0'));
      arguments.push_back(narrow);
    }
    LocalFree(argv);
  }
  const char* variable = getEnvVar("TF_ARV_SCRIPT");
  cmdLogPrint("getEnvVar %s = %s\n", "TF_ARV_SCRIPT", variable != nullptr ? variable : "(null)");
  const std::string script = variable != nullptr ? std::string(variable) : m_scriptFolder + "script.py";
  std::string drive, dir, name, ext;
  splitPath(script, &drive, &dir, &name, &ext);
  std::string output = drive + dir + "out.";
  std::string errors = drive + dir + "err.";
  for (std::string* p : {&output, &errors})
    for (char& c : *p)
      if (c == '\\') c = '/';
  // What a previous run left must never pass for this run's answer.
  DeleteFileA(output.c_str());
  if (!runPythonScript(script, output, errors, arguments,
                       [](const std::string& line) { cmdLogPrint("%s", line.c_str()); }))
    return false;
  std::string output_text;
  if (!readTextFile(output.c_str(), output_text, size_t(1) << 20)) return true;
  // The answer is the line read before the read that met the end: the last
  // line when the output ends with a line feed, else the one before it.
  std::string previous;
  // Lines a and b with a final line feed give b; without it, b meets the end and the answer is a.
  // When the chosen line is empty or there is none, text keeps its old value.
  size_t at = 0;
  while (at < output_text.size()) {
    const size_t end = output_text.find('\n', at);
    std::string line = output_text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    cmdLogPrint("%s\n", line.c_str());
    if (end == std::string::npos) break;  // this read met the end
    previous = line;
    at = end + 1;
  }
  if (!previous.empty()) text = previous;
  return true;
}
