// Runs outside tools (ffmpeg, ImageMagick) that tests use as independent
// readers and writers of media files, capturing what they print.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tffa_test {

struct ToolResult {
  int status = -1;     // exit status, -1 when the tool could not run
  std::string output;  // standard output and standard error together
};

// Runs `command` through the shell.
inline ToolResult runTool(const std::string& command) {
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

// True when `name` runs and its version text holds `expect`.
inline bool haveTool(const std::string& name, const std::string& versionArgs, const std::string& expect) {
  const ToolResult r = runTool("command -v " + name + " >/dev/null && " + name + " " + versionArgs);
  return r.status == 0 && r.output.find(expect) != std::string::npos;
}

inline bool haveFfmpeg() { return haveTool("ffmpeg", "-version", "ffmpeg version"); }
// The real ImageMagick (convert and identify), not a stand-in.
inline bool haveImageMagick() {
  return haveTool("convert", "-version", "ImageMagick") && haveTool("identify", "-version", "ImageMagick");
}

// Quotes a path for the shell.
inline std::string quoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tffa_test
