// The main of every unit-test executable. Each test process gets a private
// scratch root (registry store, logs, temporary files) so that tests never touch
// the user's own settings and can run in parallel under ctest. Under ctest
// (TARN_TEST_SCRATCH names a folder of the build tree) the root is made there
// and the process always keeps its own registry store, whatever store the
// shell that started ctest names; run by hand, the root is made in $TMPDIR
// and a TARNFELL_REGISTRY already set is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "testing/scratch.h"

namespace testing_support {

const std::string& ScratchRoot() {
  static const std::string root = [] {
    const char* scratch = std::getenv("TARN_TEST_SCRATCH");
    const char* base = scratch && *scratch ? scratch : std::getenv("TMPDIR");
    std::string folder = base && *base ? base : "/tmp";
    if (scratch && *scratch && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      std::abort();
    }
    std::string templ = folder + "/tarnfell-test-XXXXXX";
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
  // Keep tests away from the user's registry store unless a test run by hand
  // asks otherwise.
  const char* scratch = std::getenv("TARN_TEST_SCRATCH");
  if ((scratch && *scratch) || !std::getenv("TARNFELL_REGISTRY")) {
    setenv("TARNFELL_REGISTRY", (root + "/registry").c_str(), 1);
  }
  int rc = RUN_ALL_TESTS();
  if (!std::getenv("TARNFELL_KEEP_SCRATCH")) {
    // In the process itself: a shell and rm for every test process cost
    // more than many a test does.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  return rc;
}
