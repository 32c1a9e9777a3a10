// Runs the outside tools tests use as independent readers and writers of
// media files (ffprobe/ffmpeg, mediainfo, ImageMagick, sox), capturing what
// they print. A test that needs a missing tool skips with a clear message.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace testing_support {

struct ToolResult {
  int status = -1;     // exit status, -1 when the tool could not run
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell.
inline ToolResult RunTool(const std::string& command) {
  ToolResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.output.append(chunk.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// True when `name` is on the path.
inline bool HaveTool(const std::string& name) { return RunTool("command -v " + name).status == 0; }

// True when `name` runs and its version text holds `expect`.
inline bool HaveTool(const std::string& name, const std::string& versionArgs, const std::string& expect) {
  const ToolResult r = RunTool("command -v " + name + " >/dev/null && " + name + " " + versionArgs);
  return r.status == 0 && r.output.find(expect) != std::string::npos;
}

// Quotes a path for the shell.
inline std::string ShellQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace testing_support
