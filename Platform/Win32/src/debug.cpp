// The debug sink: attached sinks, and a mirror to stderr on request.
#include <unistd.h>

#include <map>

#include "tarn/debug_sink.h"
#include "tarn/utf.h"
#include "windows.h"

namespace tarn::debug {

namespace {

// Passes non-empty debug text to the registered sinks, then to descriptor 2 when the environment
// asks for it. OutputDebugStringA and OutputDebugStringW feed Write, which calls the sinks in id
// order under the same lock that AddSink and RemoveSink take. A sink must therefore not call back
// into these functions from the thread that runs it. Capture is a sink that stores the pieces it
// gets under its own lock.
struct Sinks {
  std::mutex lock;
  std::map<int, Sink> sinks;
  int next = 1;
};
Sinks& TheSinks() {
  static Sinks* s = new Sinks;
  return *s;
}

bool MirrorToStderr() {
  std::string value;
  return win32::ReadEnvironment("TARNFELL_DEBUG_STDERR", &value) && !value.empty() && value != "0";
}

}  // namespace

void Write(std::string_view text) {
  if (text.empty()) return;
  {
    Sinks& s = TheSinks();
    std::lock_guard g(s.lock);
    for (auto& [id, sink] : s.sinks) sink(text);
  }
  if (MirrorToStderr()) {
    // One write call per piece of output, so that lines from threads do not interleave.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(2, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
}

int AddSink(Sink sink) {
  Sinks& s = TheSinks();
  std::lock_guard g(s.lock);
  int id = s.next++;
  s.sinks.emplace(id, std::move(sink));
  return id;
}

void RemoveSink(int id) {
  Sinks& s = TheSinks();
  std::lock_guard g(s.lock);
  s.sinks.erase(id);
}

Capture::Capture() {
  id_ = AddSink([this](std::string_view text) {
    std::lock_guard g(lock_);
    writes_.emplace_back(text);
  });
}

// RemoveSink waits for the lock that Write holds during sink calls, so no call can still use this
// object once its members go.
Capture::~Capture() { RemoveSink(id_); }

std::string Capture::Text() const {
  std::lock_guard g(lock_);
  std::string all;
  for (auto& w : writes_) all += w;
  return all;
}

std::vector<std::string> Capture::Writes() const {
  std::lock_guard g(lock_);
  return writes_;
}

void Capture::Clear() {
  std::lock_guard g(lock_);
  writes_.clear();
}

}  // namespace tarn::debug

void WINAPI OutputDebugStringA(LPCSTR text) {
  if (text) tarn::debug::Write(text);
}

void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (text) tarn::debug::Write(tarn::win32::Utf16ToUtf8(text));
}

BOOL WINAPI IsDebuggerPresent(void) { return FALSE; }
