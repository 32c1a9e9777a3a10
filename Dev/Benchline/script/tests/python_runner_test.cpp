// Script files run through the embedded interpreter the way the application
// runs them: Windows paths on a scratch drive, the script's output and errors
// in two files, one interpreter per run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "PythonRunner.h"
#include "engine_test_support.h"

namespace {

namespace fs = std::filesystem;
using engine_test::readFile;
using engine_test::writeFile;

class PythonRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = engine_test::mapScratchDrive('S', "python");
    fs::create_directories(root_ + "/it's a dir");
  }
  // The host form of a path of the scratch drive, given after "S:\".
  std::string host(const std::string& rest) {
    std::string p = rest;
    for (char& c : p)
      if (c == '\\') c = '/';
    return root_ + "/" + p;
  }
  ScriptRun run(const std::string& script, const std::string& out, const std::string& err,
                const std::vector<std::string>& args) {
    return runPythonScriptFile("S:\\" + script, "S:\\" + out, "S:\\" + err, args,
                               [this](const std::string& line) { log_.push_back(line); });
  }
  std::string root_;
  std::vector<std::string> log_;
};

// Two runs in one process each see their own arguments, import what they
// need afresh and find nothing of the run before; the output and error paths
// hold blanks, an apostrophe and backslashes that would be Python escapes.
TEST_F(PythonRunner, EachRunHasItsOwnInterpreterArgumentsAndFiles) {
  writeFile(host("it's a dir/args.py"),
            "import sys, json, math, decimal, os\r\n"
            "print(json.dumps(sys.argv))\r\n"
            "print(math.isqrt(144), decimal.Decimal('0.1') + decimal.Decimal('0.2'))\r\n"
            "print('leftover' in globals(), __name__, os.path.basename(os.getcwd()))\r\n"
            "leftover = 1\r\n");
  struct Case {
    std::vector<std::string> args;
    const char* out;
    const char* argvJson;
  } cases[] = {
      {{"first.py", "a b", "c'd"}, "it's a dir\\new out.txt", R"(["first.py", "a b", "c'd"])"},
      {{"C:\\Scripts\\second.py", "--flag", "\xC3\xA9t\xC3\xA9"},
       "it's a dir\\t\\x41.txt",
       R"(["C:\\Scripts\\second.py", "--flag", "\u00e9t\u00e9"])"},
  };
  fs::create_directories(host("it's a dir/t"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(run("it's a dir\\args.py", c.out, "it's a dir\\err.", c.args), ScriptRun::Completed)
        << readFile(host("it's a dir/err."));
    EXPECT_EQ(readFile(host(c.out)), std::string(c.argvJson) + "\n12 0.3\nFalse __main__ it's a dir\n");
    EXPECT_EQ(readFile(host("it's a dir/err.")), "");
  }
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "executing S:\\it's a dir\\args.py:\n");
  // The script's folder stays the current directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(fs::path(cwd), fs::path(host("it's a dir")));
}

// How a script ends decides the answer; a traceback always reaches the error
// file, and sys.exit never ends the application.
TEST_F(PythonRunner, EndingsOfAScript) {
  struct Case {
    const char* name;
    const char* text;
    ScriptRun result;
    const char* out;
    const char* errHas;
  } cases[] = {
      {"plain", "print('done')\n", ScriptRun::Completed, "done\n", ""},
      {"raises", "print('before')\nraise ValueError('bad value')\nprint('after')\n", ScriptRun::Raised,
       "before\n", "ValueError: bad value"},
      {"syntax", "print('x'\n", ScriptRun::Raised, "", "SyntaxError"},
      {"exit0", "import sys\nprint('a')\nsys.exit(0)\n", ScriptRun::Completed, "a\n", ""},
      {"exitnone", "import sys\nsys.exit()\n", ScriptRun::Completed, "", ""},
      {"exit3", "import sys\nsys.exit(3)\n", ScriptRun::Raised, "", ""},
      {"exittext", "import sys\nsys.exit('gave up')\n", ScriptRun::Raised, "", ""},
      {"nolf", "print('last', end='')", ScriptRun::Completed, "last", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string(c.name) + ".py";
    writeFile(host(script), c.text);
    EXPECT_EQ(run(script, "out.", "err.", {script}), c.result) << scriptRunName(c.result);
    EXPECT_EQ(readFile(host("out.")), c.out);
    const std::string err = readFile(host("err."));
    if (*c.errHas)
      EXPECT_NE(err.find(c.errHas), std::string::npos) << err;
    else
      EXPECT_EQ(err, "");
    if (c.result == ScriptRun::Raised && *c.errHas) {
      EXPECT_NE(err.find(script), std::string::npos) << err;  // the traceback names the script
    }
    EXPECT_EQ(runPythonScript("S:\\" + script, "S:\\out.", "S:\\err.", {}), c.result == ScriptRun::Completed);
  }
}

// A script that cannot be read starts nothing and writes no file; an output
// file that cannot be made runs nothing either.
TEST_F(PythonRunner, UnreadableScriptsAndUnwritableFilesRunNothing) {
  writeFile(host("empty.py"), "");
  writeFile(host("nul.py"), std::string("print(1)\0\n", 10));
  writeFile(host("fine.py"), "open('ran', 'w').write('1')\n");
  struct Case {
    const char* script;
    const char* out;
  } cases[] = {
      {"missing.py", "out."},
      {"empty.py", "out."},
      {"nul.py", "out."},
      {"fine.py", "no such folder\\out."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(run(c.script, c.out, "err.", {}), ScriptRun::NotRun);
    EXPECT_FALSE(fs::exists(host("out.")));
    EXPECT_FALSE(fs::exists(host("ran")));
  }
  EXPECT_TRUE(log_.size() <= 1u);  // only the run that started logged
}

}  // namespace
