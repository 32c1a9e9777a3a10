// The outside tools (ffmpeg, ImageMagick) as the adapter tests name them,
// over the one runner of testing/outside_tools.h.
#pragma once

#include <string>

#include "testing/outside_tools.h"

namespace tffa_test {

using testing_support::ToolResult;
inline ToolResult runTool(const std::string& command) { return testing_support::RunTool(command); }
inline bool haveTool(const std::string& name, const std::string& versionArgs, const std::string& expect) {
  return testing_support::HaveTool(name, versionArgs, expect);
}

inline bool haveFfmpeg() { return haveTool("ffmpeg", "-version", "ffmpeg version"); }
// The real ImageMagick (convert and identify), not a stand-in.
inline bool haveImageMagick() {
  return haveTool("convert", "-version", "ImageMagick") && haveTool("identify", "-version", "ImageMagick");
}

inline std::string quoted(const std::string& path) { return testing_support::ShellQuoted(path); }

}  // namespace tffa_test
