// Shared by the host's tests: the checked-in scripts and reviewed transcripts.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "prhost/drivers.h"
#include "testing/scratch.h"

namespace prtest {

inline std::string DataPath(const std::string& name) {
  const char* d = std::getenv("PRHOST_TEST_DATA");
  return std::string(d ? d : ".") + "/" + name;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the test in its scratch folder (where relative paths land).
inline void EnterScratch() { ASSERT_EQ(chdir(testing_support::ScratchRoot().c_str()), 0); }

struct ScriptRun {
  int rc = -1;
  std::vector<std::string> errors;
  std::string transcript;
  std::string Errors() const {
    std::string s;
    for (const auto& e : errors) s += e + "\n";
    return s;
  }
};

inline ScriptRun Run(const std::string& script) {
  ScriptRun r;
  r.rc = prhost::RunScript(script, ".", &r.errors, &r.transcript);
  return r;
}

// Compares with a reviewed transcript; TARN_UPDATE_TRANSCRIPTS=1 rewrites it.
inline void ExpectTranscript(const std::string& actual, const std::string& name) {
  std::string path = DataPath(name);
  if (std::getenv("TARN_UPDATE_TRANSCRIPTS")) {
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::string expected = ReadFile(path);
  EXPECT_EQ(actual, expected) << "the transcript differs from the reviewed " << name;
}

}  // namespace prtest
