#define PY_SSIZE_T_CLEAN
#include <Python.h>
// (Python.h first, as the interpreter asks.)
#include <tarn/paths.h>
#include <windows.h>

#include <climits>
#include <vector>

#include "PythonRunner.h"

namespace {

// The folder part of a Windows path, with its last separator; empty when the
// path has none.
std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  if (slash != std::string::npos) return path.substr(0, slash + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return std::string();
}

// The script's text, read whole; false when it cannot be opened or read, is
// empty or does not fit in 32 bits.
bool readScript(const std::string& path, std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < LONGLONG(INT_MAX);
  if (ok) {
    text.assign(size_t(size.QuadPart), '\0');
    DWORD got = 0;
    ok = ReadFile(file, text.data(), DWORD(text.size()), &got, nullptr) && got > 0;
    text.resize(ok ? got : 0);
  }
  CloseHandle(file);
  // Text mode: line ends are line feeds.
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) plain += text[i];
  text.swap(plain);
  return ok;
}

// The interpreter opens files with the host's own calls, so it is given the
// host's form of a path, as a string object (never pasted into source text).
PyObject* pathObject(const std::string& windowsPath) {
  const std::optional<std::string> host = tarn::paths::ToPosix(windowsPath);
  const std::string& path = host ? *host : windowsPath;
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()));
}

// Opens a path for writing text and makes it sys.<name>; the file is answered
// (a new reference) so the runner can close it after the script.
PyObject* redirect(PyObject* open, const char* name, const std::string& path) {
  PyObject* pathText = pathObject(path);
  if (!pathText) return nullptr;
  PyObject* file = PyObject_CallFunction(open, "Os", pathText, "w");
  Py_DECREF(pathText);
  if (!file) return nullptr;
  if (PySys_SetObject(name, file) != 0) {
    Py_DECREF(file);
    return nullptr;
  }
  return file;
}

void closeFile(PyObject* file) {
  if (!file) return;
  PyObject* result = PyObject_CallMethod(file, "close", nullptr);
  if (result)
    Py_DECREF(result);
  else
    PyErr_Clear();
  Py_DECREF(file);
}

// The outcome of an exception that ended the script. sys.exit() with no code
// or 0 is a normal end; any other exit code and any other exception a failed
// one. The traceback goes to sys.stderr (never through the interpreter's own
// SystemExit handling, which would end the application's process).
ScriptRun settleException() {
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    bool clean = true;
    if (value) {
      PyObject* code = PyObject_GetAttrString(value, "code");
      if (code) {
        clean = code == Py_None || (PyLong_Check(code) && PyLong_AsLong(code) == 0);
        Py_DECREF(code);
      }
      PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return clean ? ScriptRun::Completed : ScriptRun::Raised;
  }
  PyErr_Print();
  return ScriptRun::Raised;
}

ScriptRun runInInterpreter(const std::string& script, const std::string& source, const std::string& output,
                           const std::string& errors) {
  PyObject* io = PyImport_ImportModule("io");
  PyObject* open = io ? PyObject_GetAttrString(io, "open") : nullptr;
  Py_XDECREF(io);
  if (!open) {
    PyErr_Clear();
    return ScriptRun::NotRun;
  }
  PyObject* out = redirect(open, "stdout", output);
  PyObject* err = out ? redirect(open, "stderr", errors) : nullptr;
  Py_DECREF(open);
  if (!out || !err) {
    // A file that cannot be made: nothing of the script runs.
    PyErr_Clear();
    closeFile(out);
    return ScriptRun::NotRun;
  }

  ScriptRun result = ScriptRun::Completed;
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
  PyObject* code = Py_CompileString(source.c_str(), script.c_str(), Py_file_input);
  PyObject* value = code && globals ? PyEval_EvalCode(code, globals, globals) : nullptr;
  if (!value) result = PyErr_Occurred() ? settleException() : ScriptRun::Raised;
  Py_XDECREF(value);
  Py_XDECREF(code);
  // What the script printed reaches the files before they close.
  closeFile(out);
  closeFile(err);
  return result;
}

}  // namespace

const char* scriptRunName(ScriptRun run) {
  switch (run) {
    case ScriptRun::Completed:
      return "Completed";
    case ScriptRun::Raised:
      return "Raised";
    case ScriptRun::NotRun:
      return "NotRun";
  }
  return "?";
}

ScriptRun runPythonScriptFile(const std::string& script, const std::string& output, const std::string& errors,
                              const std::vector<std::string>& arguments,
                              const std::function<void(const std::string&)>& log) {
  const std::string folder = folderOf(script);
  if (!folder.empty()) SetCurrentDirectoryA(folder.c_str());

  std::string source;
  if (!readScript(script, source)) return ScriptRun::NotRun;
  if (source.find('\0') != std::string::npos) return ScriptRun::NotRun;  // not a text file

  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // the application keeps its own
  config.parse_argv = 0;               // the arguments are the script's, as given
  config.configure_c_stdio = 0;        // the process's own streams stay as they are
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, "Arvenna.exe");
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesArgv(&config, Py_ssize_t(arguments.size()), argv.data());
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    if (Py_IsInitialized()) Py_FinalizeEx();
    return ScriptRun::NotRun;
  }

  if (log) log("executing " + script + ":\n");
  const ScriptRun result = runInInterpreter(script, source, output, errors);
  Py_FinalizeEx();
  return result;
}

bool runPythonScript(const std::string& script, const std::string& output, const std::string& errors,
                     const std::vector<std::string>& arguments,
                     const std::function<void(const std::string&)>& log) {
  return runPythonScriptFile(script, output, errors, arguments, log) == ScriptRun::Completed;
}
