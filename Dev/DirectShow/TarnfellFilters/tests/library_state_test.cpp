// The library's process attach: the device library bound by name, the
// module's own path and version texts.
#include <gtest/gtest.h>

#include <string>

#include "LibraryState.h"

namespace {

TEST(LibraryState, BindsTheDeviceLibraryByNameAndReadsTheVersionTexts) {
  // A module that carries a version record stands in for the filter library.
  HMODULE self = LoadLibraryA("Loomset3.dll");
  ASSERT_NE(self, nullptr);
  tfProcessAttach(self);
  ASSERT_NE(g_tfLibrary.deviceLibrary, nullptr);
  EXPECT_NE(g_tfLibrary.factory, nullptr);
  EXPECT_NE(g_tfLibrary.frameBytes, nullptr);
  EXPECT_EQ(g_tfLibrary.factory, reinterpret_cast<LoomsetFactory4Fn>(
                                     reinterpret_cast<void*>(GetProcAddress(self, "LoomsetFactory4"))));
  EXPECT_NE(std::string(g_tfLibrary.modulePath).find("Loomset3"), std::string::npos)
      << g_tfLibrary.modulePath;
  EXPECT_FALSE(g_tfLibrary.fileVersion.empty());
  EXPECT_FALSE(g_tfLibrary.productVersion.empty());
  EXPECT_NE(g_tfLibrary.fileVersion.find('.'), std::string::npos) << g_tfLibrary.fileVersion;

  // A second attach keeps the binding it has.
  HMODULE bound = g_tfLibrary.deviceLibrary;
  tfProcessAttach(self);
  EXPECT_EQ(g_tfLibrary.deviceLibrary, bound);

  tfProcessDetach();
  EXPECT_EQ(g_tfLibrary.deviceLibrary, nullptr);
  EXPECT_EQ(g_tfLibrary.factory, nullptr);
  EXPECT_EQ(g_tfLibrary.frameBytes, nullptr);
  EXPECT_TRUE(g_tfLibrary.fileVersion.empty());
  FreeLibrary(self);
}

}  // namespace
