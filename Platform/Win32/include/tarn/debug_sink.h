// Where OutputDebugString (and the log functions built on the layer) write.
// Every line goes to the sinks that are attached; when the environment
// variable TARNFELL_DEBUG_STDERR is set to a value other than "" or "0", it is
// also written to stderr.
//
// A test captures what the code under test writes:
//   tarn::debug::Capture capture;
//   OutputDebugStringA("hello\n");
//   EXPECT_EQ(capture.Text(), "hello\n");
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::debug {

// Writes text (UTF-8) to every sink and, when asked, to stderr.
void Write(std::string_view text);

using Sink = std::function<void(std::string_view text)>;
// Attaches a sink; it is called under the sink lock, so it must not write
// debug output itself. Returns an id for RemoveSink.
int AddSink(Sink sink);
void RemoveSink(int id);

// A sink that keeps everything written while it exists.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Text() const;
  // The writes, one entry per call.
  std::vector<std::string> Writes() const;
  void Clear();

 private:
  mutable std::mutex lock_;
  std::vector<std::string> writes_;
  int id_;
};

}  // namespace tarn::debug
