// The main of every unit-test executable. Each test process gets a private
// scratch root (registry store, logs, temporary files) so that tests never touch
// the user's own settings and can run in parallel under ctest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "testing/scratch.h"

namespace testing_support {

const std::string& ScratchRoot() {
  static const std::string root = [] {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/tarnfell-test-XXXXXX";
    if (!mkdtemp(templ.data())) {
      std::abort();
    }
    return templ;
  }();
  return root;
}

}  // namespace testing_support

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string& root = testing_support::ScratchRoot();
  // Keep tests away from the user's registry store unless a test asks otherwise.
  if (!std::getenv("TARNFELL_REGISTRY")) {
    setenv("TARNFELL_REGISTRY", (root + "/registry").c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("TARNFELL_KEEP_SCRATCH")) {
    std::string cmd = "rm -rf '" + root + "'";
    int ignored = std::system(cmd.c_str());
    (void)ignored;
  }
  return rc;
}
