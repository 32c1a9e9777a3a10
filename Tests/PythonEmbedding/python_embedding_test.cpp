// The embedded interpreter run as the application runs a script: program
// name "Arvenna.exe", initialised, given the argument vector, a program text
// run in the main module that sends the script's output and errors to two
// files, finalised. Each run has an interpreter of its own, several in one
// process.
#include <Python.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scratch.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// A Python string literal holding the text as it is (quotes and
// backslashes escaped), so a path is never read as escapes.
std::string Literal(const std::string& text) {
  std::string literal = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') literal += '\\';
    if (c == '\n') {
      literal += "\\n";
      continue;
    }
    literal += c;
  }
  return literal + "'";
}

struct RunResult {
  bool started = false;  // the script was read and handed to the interpreter
  bool clean = false;    // the program text ended without an exception
};

RunResult RunPythonScript(const std::string& script_path, const std::string& output_path,
                          const std::string& error_path, const std::vector<std::string>& arguments) {
  RunResult result;
  const std::string script = ReadFile(script_path);
  if (script.empty()) return result;  // missing or empty: nothing starts

  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // the application keeps its own
  config.parse_argv = 0;               // the arguments are the script's, as given
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, "Arvenna.exe");
  if (!PyStatus_Exception(status))
    status = PyConfig_SetBytesArgv(&config, Py_ssize_t(argv.size()), argv.data());
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return result;

  const std::string program =
      "import sys \n"
      "sys.stdout = open(" +
      Literal(output_path) +
      ", 'w') \n"
      "sys.stderr = open(" +
      Literal(error_path) + ", 'w') \n" + script;
  result.started = true;
  result.clean = PyRun_SimpleString(program.c_str()) == 0;
  Py_FinalizeEx();
  return result;
}

class PythonEmbedding : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return testing_support::ScratchRoot() + "/" + name; }
};

// Two runs in one process: each sees its own arguments, imports what it needs
// afresh, writes its own output file, and finds nothing of the run before.
TEST_F(PythonEmbedding, TwoRunsEachSeeTheirArgumentsAndWriteTheirOutput) {
  const std::string script = Path("args.py");
  WriteFile(script,
            "import json, math, decimal\n"
            "print(json.dumps(sys.argv))\n"
            "print(math.isqrt(144), decimal.Decimal('0.1') + decimal.Decimal('0.2'))\n"
            "print('leftover' in globals(), __name__)\n"
            "leftover = 1\n");
  struct Run {
    std::vector<std::string> arguments;
    const char* argv_json;
  };
  const Run runs[] = {
      {{"first.py", "a b", "c'd"}, R"(["first.py", "a b", "c'd"])"},
      {{"C:\\Scripts\\second.py", "--flag", "\xC3\xA9t\xC3\xA9"},
       R"(["C:\\Scripts\\second.py", "--flag", "\u00e9t\u00e9"])"},
  };
  for (size_t i = 0; i < std::size(runs); ++i) {
    SCOPED_TRACE(i);
    // A file name with a blank, an apostrophe and what would be an escape.
    const std::string out = Path("it's out\\n." + std::to_string(i));
    const std::string err = Path("err." + std::to_string(i));
    RunResult result = RunPythonScript(script, out, err, runs[i].arguments);
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.clean) << ReadFile(err);
    EXPECT_EQ(ReadFile(out), std::string(runs[i].argv_json) + "\n12 0.3\nFalse __main__\n");
    EXPECT_EQ(ReadFile(err), "");
  }
}

// An exception ends the script: its traceback goes to the error file, what
// was printed before it to the output file, and the run still returns; the
// next run is unaffected.
TEST_F(PythonEmbedding, RaisingScriptWritesItsTracebackAndReturns) {
  const std::string script = Path("raise.py");
  WriteFile(script, "print('before')\nraise ValueError('boom')\nprint('after')\n");
  RunResult result = RunPythonScript(script, Path("out.raise"), Path("err.raise"), {"raise.py"});
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.clean);
  EXPECT_EQ(ReadFile(Path("out.raise")), "before\n");
  const std::string traceback = ReadFile(Path("err.raise"));
  EXPECT_NE(traceback.find("Traceback (most recent call last):"), std::string::npos) << traceback;
  EXPECT_NE(traceback.find("ValueError: boom"), std::string::npos) << traceback;

  const std::string fine = Path("fine.py");
  WriteFile(fine, "print(len(sys.argv))\n");
  result = RunPythonScript(fine, Path("out.fine"), Path("err.fine"), {"fine.py", "x"});
  EXPECT_TRUE(result.clean);
  EXPECT_EQ(ReadFile(Path("out.fine")), "2\n");
}

// A script that cannot be read starts nothing and writes no file.
TEST_F(PythonEmbedding, MissingOrEmptyScriptStartsNothing) {
  WriteFile(Path("empty.py"), "");
  for (const char* name : {"missing.py", "empty.py"}) {
    SCOPED_TRACE(name);
    RunResult result = RunPythonScript(Path(name), Path("out.none"), Path("err.none"), {name});
    EXPECT_FALSE(result.started);
    EXPECT_FALSE(Py_IsInitialized());
    EXPECT_FALSE(Exists(Path("out.none")));
    EXPECT_FALSE(Exists(Path("err.none")));
  }
}

}  // namespace
