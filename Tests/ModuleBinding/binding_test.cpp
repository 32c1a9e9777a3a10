// The device library and the core device library export the same geometry
// functions; for a mode only the core library knows, the first answers 0 and
// the second 1280. Every module must reach the library it was linked with,
// whichever of them the process loaded first, as imports do on Windows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "loomset_defs.h"
#include "windows.h"

namespace {

constexpr unsigned kCoreOnlyMode = VID_FMT_720P_2500;
constexpr int kDevicePixels = 0;
constexpr int kCorePixels = 1280;

using LinePixelsFn = int (*)(unsigned);

int AnswerThrough(HMODULE module, const char* name) {
  auto fn = reinterpret_cast<LinePixelsFn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return fn ? fn(kCoreOnlyMode) : -1;
}

TEST(ModuleBinding, EachDeviceLibraryAnswersForItself) {
  struct Case {
    const char* module;
    int pixels;
  } cases[] = {{"Loomset.dll", kDevicePixels}, {"Loomset3.dll", kCorePixels}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    HMODULE m = GetModuleHandleA(c.module);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(AnswerThrough(m, "LoomsetLinePixels"), c.pixels) << "plain name";
    EXPECT_EQ(AnswerThrough(m, "_LoomsetLinePixels@4"), c.pixels) << "decorated name";
  }
}

TEST(ModuleBinding, ProgramCallsReachTheLibraryLinkedFirst) {
  EXPECT_EQ(LoomsetLinePixels(kCoreOnlyMode), TARN_FIRST_LINKED_IS_CORE ? kCorePixels : kDevicePixels);
}

// Loads the two fixture modules in the given order in a child process (so
// that each order starts from a fresh process) and checks that each reaches
// its own library. Returns the child's report: 0, or a bit per wrong answer.
int LoadInChild(const std::vector<std::string>& order) {
  pid_t pid = fork();
  if (pid == 0) {
    int wrong = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      HMODULE m = LoadLibraryA((order[i] + ".dll").c_str());
      int want = order[i] == "BindingViaLoomset3" ? kCorePixels : kDevicePixels;
      if (!m || AnswerThrough(m, "BindingLinePixels") != want) wrong |= 1 << i;
    }
    _exit(wrong);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 0xFF;
  return WEXITSTATUS(status);
}

TEST(ModuleBinding, ModulesLoadedInEitherOrderReachTheirOwnLibrary) {
  const std::vector<std::vector<std::string>> orders = {{"BindingViaLoomset", "BindingViaLoomset3"},
                                                        {"BindingViaLoomset3", "BindingViaLoomset"}};
  for (const auto& order : orders) {
    SCOPED_TRACE(order[0] + " first");
    EXPECT_EQ(LoadInChild(order), 0) << "bit i set: the i-th module loaded reached the other library";
  }
}

}  // namespace
