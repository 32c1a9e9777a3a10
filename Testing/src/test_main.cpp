// The main of every unit-test executable. Each test process gets a private
// scratch root (registry store, logs, temporary files) so that tests never touch
// the user's own settings and can run in parallel under ctest. Under ctest
// (TARN_TEST_SCRATCH names a folder of the build tree) the root is made there
// and the process always keeps its own registry store, whatever store the
// shell that started ctest names; run by hand, the root is made in $TMPDIR
// and a TARNFELL_REGISTRY already set is kept. Named objects (sections,
// events and the like) go the same way, under a scope of the process's own
// (TARNFELL_OBJECT_SCOPE).
//
// A test that reaches a stub entry of a platform layer (tarn/stub.h) fails,
// unless it allowed that stub (testing/stubs.h). The main hears of stubs
// through the Win32 layer's observer when the program has that layer; it
// does not link the layer itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "testing/scratch.h"
#include "testing/stubs.h"

// The Win32 layer's stub observer (tarn/stub.h), where the program has the
// layer.
namespace tarn::stub {
using Observer = void (*)(const char* name, const char* module);
__attribute__((weak)) Observer SetObserver(Observer observer);
}  // namespace tarn::stub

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

namespace {

struct StubsOfTheTest {
  std::mutex lock;
  std::set<std::string> allowed;
  std::set<std::pair<std::string, std::string>> reached;  // name, module
};
StubsOfTheTest& TheStubs() {
  static StubsOfTheTest* s = new StubsOfTheTest;
  return *s;
}

void OnStubReached(const char* name, const char* module) {
  StubsOfTheTest& s = TheStubs();
  std::lock_guard g(s.lock);
  s.reached.emplace(name, module);
}

// Fails the test that reached a stub it did not allow. Listeners hear of a
// test's end in the reverse order of their adding, so this one is heard
// before the printer, which then reports the failure with the test.
class StubCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    StubsOfTheTest& s = TheStubs();
    std::lock_guard g(s.lock);
    s.allowed.clear();
    s.reached.clear();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::set<std::pair<std::string, std::string>> unexpected;
    {
      StubsOfTheTest& s = TheStubs();
      std::lock_guard g(s.lock);
      for (const auto& reach : s.reached) {
        if (!s.allowed.count(reach.first)) unexpected.insert(reach);
      }
      s.reached.clear();
    }
    for (const auto& [name, module] : unexpected) {
      ADD_FAILURE() << "the test reached the stub entry " << name << " (called from " << module
                    << "); implement it, or allow it with testing_support::AllowStub";
    }
  }
};

}  // namespace

void AllowStub(const char* name) {
  StubsOfTheTest& s = TheStubs();
  std::lock_guard g(s.lock);
  s.allowed.insert(name);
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
  // Named sections and synchronisation objects are machine-wide: the
  // process's own scope for them, so that tests of a card's stack may run
  // side by side. The programs it starts share it, a test's peer process
  // included, so a scope already set is kept.
  if (!std::getenv("TARNFELL_OBJECT_SCOPE")) {
    setenv("TARNFELL_OBJECT_SCOPE", std::filesystem::path(root).filename().c_str(), 1);
  }
  if (tarn::stub::SetObserver) {
    tarn::stub::SetObserver(testing_support::OnStubReached);
    ::testing::UnitTest::GetInstance()->listeners().Append(new testing_support::StubCheck);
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
