// Runs a Python script file in an interpreter of its own: initialised for the
// run with the program name "Arvenna.exe" and the given argument vector, the
// script's output and errors sent to two files, finalised after it. Nothing
// of a run survives into the next but the files it wrote and the current
// directory, which becomes the script's folder.
#pragma once

#include <functional>
#include <string>
#include <vector>

// How a run ended.
enum class ScriptRun {
  Completed,  // the script ran to its end (or left through sys.exit(0))
  Raised,     // it ended with an exception; the traceback is in the error file
  NotRun,     // the script could not be read or the interpreter not started
};
const char* scriptRunName(ScriptRun run);

// Paths are Windows paths (any separators; blanks, quotes and backslashes are
// taken as they are). The argument texts become sys.argv, the first one its
// first element. The log receives "executing <script>:\n" as the run starts.
ScriptRun runPythonScriptFile(const std::string& script, const std::string& output, const std::string& errors,
                              const std::vector<std::string>& arguments,
                              const std::function<void(const std::string&)>& log = {});

// True only when the script ran to its end.
bool runPythonScript(const std::string& script, const std::string& output, const std::string& errors,
                     const std::vector<std::string>& arguments,
                     const std::function<void(const std::string&)>& log = {});
