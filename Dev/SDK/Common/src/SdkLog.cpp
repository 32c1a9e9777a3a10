// The library's log object, the TARNFELL_LOG switch and the log start.
#include "SdkLog.h"

#include <atomic>
#include <new>
#include <string>

#include "SdkLogInternal.h"

namespace {

constexpr DWORD kEnvBufferChars = 10240;
constexpr size_t kEchoBytes = 200;
constexpr WCHAR kLogVariable[] = u"TARNFELL_LOG";

// Set once by the log start, before the library starts threads of its own;
// read by every thread that logs.
std::atomic<SdkLog*> g_log{nullptr};

WCHAR g_envBuffer[kEnvBufferChars];

// The modules whose versions open every SDK log, in this order.
const char* const kSiblingModules[] = {
    "TFFileAdapters.dll", "Pixpack.dll", "Loomset3.dll", "Loomset.dll", "TarnCapture.dll", "TarnSonyRS.dll",
};

}  // namespace

SdkLog* sdkLogObject() { return g_log.load(std::memory_order_acquire); }

void setSdkLogObject(SdkLog* log) { g_log.store(log, std::memory_order_release); }

WCHAR* getEnvVar() {
  DWORD length = GetEnvironmentVariableW(kLogVariable, g_envBuffer, kEnvBufferChars);
  // 0: missing or empty; otherwise a result not below the buffer size is the
  // size the value would need.
  if (length == 0 || length >= kEnvBufferChars) {
    return nullptr;
  }
  if (sdkLogObject() != nullptr) {
    std::string name = sdklog::toMultiByte(kLogVariable, kEchoBytes);
    std::string value = sdklog::toMultiByte(g_envBuffer, kEchoBytes);
    logPrint("getEnvVar %s = %s\n", name.c_str(), value.c_str());
  }
  return g_envBuffer;
}

SdkLog* openLogFile(LPCWSTR path) {
  SdkLog* log = new (std::nothrow) SdkLog{};
  if (log == nullptr) {
    return nullptr;
  }
  log->writerEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  if (log->writerEvent == nullptr) {
    delete log;
    return nullptr;
  }
  // Written only through this object and shared with nobody while it is open.
  log->file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log->file == INVALID_HANDLE_VALUE) {
    CloseHandle(log->writerEvent);
    delete log;
    return nullptr;
  }
  log->timeStamps = 1;
  return log;
}

bool logPrintV(const char* format, va_list args) {
  SdkLog* log = sdkLogObject();
  if (log == nullptr || log->file == nullptr || log->file == INVALID_HANDLE_VALUE) {
    return false;
  }
  // The caller's text is formatted outside the writer lock; the stamp is taken
  // under it, so stamps rise through the file.
  std::string message = sdklog::formatText(format, args);

  WaitForSingleObject(log->writerEvent, INFINITE);
  std::string entry;
  if (log->timeStamps) {
    entry = "tm:" + std::to_string(qpcMilliseconds()) + " ";
  }
  entry += message;
  // One write per entry: it reaches the file at once, so the log outlives a
  // crash of the process.
  const char* data = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    DWORD written = 0;
    DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    if (!WriteFile(log->file, data, chunk, &written, nullptr) || written == 0) {
      break;
    }
    data += written;
    left -= written;
  }
  SetEvent(log->writerEvent);
  return true;
}

bool logPrint(const char* format, ...) {
  if (sdkLogObject() == nullptr) {
    return false;
  }
  va_list args;
  va_start(args, format);
  bool result = logPrintV(format, args);
  va_end(args);
  return result;
}

void logSiblingModules() {
  for (const char* module : kSiblingModules) {
    ModuleInfo::logModuleInfo(module);
  }
}

bool startSdkLog(LPCWSTR logFileName) {
  WCHAR* folder = getEnvVar();
  if (folder == nullptr) {
    return false;
  }
  // A second start in the same library keeps the log that is open: reopening
  // its file would truncate what the first start wrote.
  if (sdkLogObject() != nullptr) {
    return false;
  }
  // The path is built apart from the environment buffer, which may already be
  // full with a long folder name.
  std::u16string path(folder);
  path += u"\\Log";
  CreateDirectoryW(path.c_str(), nullptr);  // an existing folder is fine
  path += logFileName;
  SdkLog* log = openLogFile(path.c_str());
  if (log == nullptr) {
    return false;
  }
  setSdkLogObject(log);
  logSiblingModules();
  return true;
}
