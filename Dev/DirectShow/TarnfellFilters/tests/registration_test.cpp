// The input device category entries, read back through the system device
// enumerator as a host program lists them.
#include "Registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph_support.h"

namespace {

using graph_test::TarnfellDeviceNames;

// Each test starts and ends with no entries of ours: the tests of one
// program share its registry store.
class InputCategories : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(&mapper)),
              S_OK);
    // Clears entries an earlier test left in the shared store; the two checks below then prove
    // that the counts in the tests start from zero.
    tfUnregisterInputCategories(mapper);
    ASSERT_TRUE(TarnfellDeviceNames(CLSID_VideoInputDeviceCategory).empty());
    ASSERT_TRUE(TarnfellDeviceNames(CLSID_AudioInputDeviceCategory).empty());
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at a failed assertion, and the mapper is still null if
    // its creation was what failed.
    if (mapper) {
      tfUnregisterInputCategories(mapper);
      mapper->Release();
    }
    CoUninitialize();
  }
  IFilterMapper2* mapper = nullptr;
};

TEST_F(InputCategories, SixTwelveOrEighteenEntriesByLevel) {
  // Each level adds one card with channels A and B: one video entry per channel and two audio
  // entries, Audio and EmbAudio. Level 3 thus gives 3 * 2 = 6 video and 3 * 4 = 12 audio, eighteen
  // in all.
  const struct {
    int level;
    size_t video, audio;
  } cases[] = {{1, 2, 4}, {2, 4, 8}, {3, 6, 12}};
  for (const auto& c : cases) {
    // Starts each level from nothing, so that a count shows what this level registers and not what
    // the previous pass left.
    tfUnregisterInputCategories(mapper);
    tfRegisterInputCategories(mapper, c.level);
    EXPECT_EQ(TarnfellDeviceNames(CLSID_VideoInputDeviceCategory).size(), c.video) << "level " << c.level;
    EXPECT_EQ(TarnfellDeviceNames(CLSID_AudioInputDeviceCategory).size(), c.audio) << "level " << c.level;
  }
  // Reads the entries the loop's last pass, level 3, left registered. The vectors are compared
  // whole, so the order counts too: by card, then by channel.
  const std::vector<std::string> video = {"Tarnfell Video Input C1ChA", "Tarnfell Video Input C1ChB",
                                          "Tarnfell Video Input C2ChA", "Tarnfell Video Input C2ChB",
                                          "Tarnfell Video Input C3ChA", "Tarnfell Video Input C3ChB"};
  EXPECT_EQ(TarnfellDeviceNames(CLSID_VideoInputDeviceCategory), video);
  auto audio = TarnfellDeviceNames(CLSID_AudioInputDeviceCategory);
  // For audio only presence is checked, with one name of each kind, from the first and the last
  // card.
  EXPECT_NE(std::find(audio.begin(), audio.end(), "Tarnfell Audio Input C1ChA"), audio.end());
  EXPECT_NE(std::find(audio.begin(), audio.end(), "Tarnfell EmbAudio Input C3ChB"), audio.end());
}

TEST_F(InputCategories, UnregisterRemovesAllAfterAOneCardRegistration) {
  tfRegisterInputCategories(mapper, 1);
  // Shows that there was something to remove; without it the empty lists below would prove
  // nothing.
  ASSERT_EQ(TarnfellDeviceNames(CLSID_AudioInputDeviceCategory).size(), 4u);
  tfUnregisterInputCategories(mapper);  // twelve of the eighteen are not there
  EXPECT_TRUE(TarnfellDeviceNames(CLSID_VideoInputDeviceCategory).empty());
  EXPECT_TRUE(TarnfellDeviceNames(CLSID_AudioInputDeviceCategory).empty());
}

}  // namespace
