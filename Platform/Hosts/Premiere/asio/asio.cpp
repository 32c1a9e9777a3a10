// TarnfellASIO: the stand-in for the outside ASIO audio module that the
// playback and record plug-ins pause while the card takes over the sound.
// It exports the three functions they bind by decorated name, plus the
// switch and log tests use (asio_standin.h).
#include <tarn/exports.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;
bool g_started = [] {
  const char* v = std::getenv("TARNFELL_ASIO_STARTED");
  return v && *v && std::strcmp(v, "0") != 0;
}();
std::string g_log;

void Note(const char* call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log += call;
  g_log += '\n';
}

}  // namespace

extern "C" {

BOOLEAN TF_ASIOIsStarted() {
  Note("IsStarted");
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_started ? 1 : 0;
}

void TF_ASIOPlay() { Note("Play"); }

void TF_ASIOPause() { Note("Pause"); }

// Test controls: whether the output runs, and the calls made so far (one name
// a line; the log is emptied when read with `clear` set).
__attribute__((visibility("default"))) void TF_ASIOStandInSetStarted(int started) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_started = started != 0;
}

__attribute__((visibility("default"))) size_t TF_ASIOStandInCallLog(char* buffer, size_t size, int clear) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = g_log.size();
  if (buffer && size) {
    size_t copy = n < size - 1 ? n : size - 1;
    std::memcpy(buffer, g_log.data(), copy);
    buffer[copy] = 0;
  }
  if (clear) g_log.clear();
  return n;
}
}

TARN_EXPORTS_BEGIN
TARN_EXPORT("_TF_ASIOIsStarted@0", 0, TF_ASIOIsStarted)
TARN_EXPORT("_TF_ASIOPlay@0", 0, TF_ASIOPlay)
TARN_EXPORT("_TF_ASIOPause@0", 0, TF_ASIOPause)
TARN_EXPORTS_END
