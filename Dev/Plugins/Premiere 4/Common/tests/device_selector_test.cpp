// The card choice shared by the plug-ins of one process. The choice lives in
// process-wide named objects, so every scenario runs in a child process of
// its own (a fresh host process) against the test's registry store.
#include <RegistryRoot.h>
#include <gtest/gtest.h>
#include <tarn/ui_test.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DeviceSelector.h"

namespace {

const std::vector<CardEntry> kTwoCards = {{5, 0}, {7, 3}};

// Checks inside the child: a failure is printed and fails the child's exit code.
int g_failures = 0;
// Each argument is evaluated once, so a call with side effects such as getDeviceId can be passed
// directly. Both values are cast to long long for printing, so they must be integers or bools;
// vectors are compared first and the bool is passed.
#define CHILD_EXPECT_EQ(a, b)                                                                      \
  do {                                                                                             \
    auto va = (a);                                                                                 \
    auto vb = (b);                                                                                 \
    if (!(va == vb)) {                                                                             \
      fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #a, (long long)va, \
              (long long)vb);                                                                      \
      ++g_failures;                                                                                \
    }                                                                                              \
  } while (0)

struct StoredChoice {
  int selectLastUsed;
  int deviceId;
  std::vector<uint32_t> dump;  // empty: none stored
};

// A failed ASSERT_TRUE returns from this function only and the scenario carries on. The failure
// still counts, because inFreshProcess looks at HasFailure() as well as g_failures.
void store(const StoredChoice& stored) {
  RegistryRoot registry;
  ASSERT_TRUE(registry.open(DeviceSelector::kRegistryKey, HKEY_CURRENT_USER));
  registry.setInt("SelectLastUsed", stored.selectLastUsed);
  registry.setInt("DeviceId", stored.deviceId);
  // The registry takes the length in bytes, four for each word.
  registry.setBinary("DeviceDump", stored.dump.data(), DWORD(stored.dump.size() * 4));
}

// Fields keep -1 and an empty dump when the key cannot be opened, so a missing key cannot pass for
// a stored 0.
StoredChoice stored() {
  StoredChoice out{-1, -1, {}};
  RegistryRoot registry;
  if (!registry.open(DeviceSelector::kRegistryKey, HKEY_CURRENT_USER)) return out;
  registry.getInt("SelectLastUsed", -1, out.selectLastUsed);
  registry.getInt("DeviceId", -1, out.deviceId);
  uint32_t words[16] = {};
  DWORD length = 0;
  // The length comes back in bytes: 40 of them give the 10 words of a full snapshot.
  if (registry.getBinary("DeviceDump", words, sizeof words, length))
    out.dump.assign(words, words + length / 4);
  return out;
}

// Packs the cards with the selector's own dumpDevices, so a seeded snapshot has the layout that
// getDeviceId compares against.
std::vector<uint32_t> snapshotOf(const std::vector<CardEntry>& cards) {
  uint32_t words[DeviceSelector::kSnapshotCards];
  DeviceSelector::dumpDevices(words, &cards);
  return std::vector<uint32_t>(words, words + DeviceSelector::kSnapshotCards);
}

// A chooser that answers as told and counts how often, and with what, it was asked.
struct Chooser {
  // In the scenarios' braces: whether OK was pressed, the card number, and the "only with SHIFT"
  // box.
  CardChoice answer;
  int asked = 0;
  // Starts at -2 because -1 is a real answer, "no line preselected"; -2 therefore means the
  // chooser was never called.
  int preselected = -2;
  CardChooser fn() {
    // The lambda holds a pointer to this Chooser and writes its counts there, so the object must
    // stay in place for as long as the function may be called.
    return [this](const std::vector<std::string>& lines, int pre) {
      ++asked;
      preselected = pre;
      return answer;
    };
  }
};

template <class F>
void inFreshProcess(F scenario) {
  // The statement runs in a child process, so changes to g_failures and to the process-wide choice
  // are lost to the parent. The child leaves through _exit, which skips exit handlers and does not
  // flush stdio, hence the fflush before it.
  EXPECT_EXIT(
      {
        scenario();
        fflush(stderr);
        _exit(g_failures == 0 && !::testing::Test::HasFailure() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PremiereDeviceSelector, AskedOnceAndTheSecondModuleTakesTheChoice) {
  inFreshProcess([] {
    store({0, 0, {}});
    // The two answers differ, so a 2 from the second selector can only be the first one's choice.
    Chooser first{{true, 2, false}}, second{{true, 1, false}};
    DeviceSelector playback;
    CHILD_EXPECT_EQ(playback.getDeviceId(kTwoCards, first.fn()), 2);
    DeviceSelector record;  // a second module of the framework in the same process
    CHILD_EXPECT_EQ(record.getDeviceId(kTwoCards, second.fn()), 2);
    CHILD_EXPECT_EQ(first.asked, 1);
    CHILD_EXPECT_EQ(second.asked, 0);
    // The stored DeviceId 0 names no card, so no line is preselected.
    CHILD_EXPECT_EQ(first.preselected, -1);
    const StoredChoice now = stored();
    CHILD_EXPECT_EQ(now.deviceId, 2);
    CHILD_EXPECT_EQ(now.selectLastUsed, 0);
  });
}

TEST(PremiereDeviceSelector, AChoiceWithoutOkHoldsForTheProcessButIsNotStored) {
  inFreshProcess([] {
    store({0, 1, {}});
    Chooser first{{false, 2, true}}, second{{true, 1, false}};
    DeviceSelector playback;
    CHILD_EXPECT_EQ(playback.getDeviceId(kTwoCards, first.fn()), 2);
    CHILD_EXPECT_EQ(first.preselected, 0);  // the stored card's line
    DeviceSelector device;
    CHILD_EXPECT_EQ(device.getDeviceId(kTwoCards, second.fn()), 2);  // not the registry's 1
    CHILD_EXPECT_EQ(second.asked, 0);
    const StoredChoice now = stored();
    CHILD_EXPECT_EQ(now.deviceId, 1);
    // The "only with SHIFT" box was ticked, yet without OK it is not stored either.
    CHILD_EXPECT_EQ(now.selectLastUsed, 0);
  });
}

TEST(PremiereDeviceSelector, RememberedCardWithTheSameCardsIsTakenWithoutAsking) {
  inFreshProcess([] {
    store({1, 2, snapshotOf(kTwoCards)});
    Chooser chooser{{true, 1, false}};
    DeviceSelector selector;
    CHILD_EXPECT_EQ(selector.getDeviceId(kTwoCards, chooser.fn()), 2);
    CHILD_EXPECT_EQ(chooser.asked, 0);
  });
}

TEST(PremiereDeviceSelector, ShiftHeldAsksEvenForARememberedCard) {
  inFreshProcess([] {
    store({1, 2, snapshotOf(kTwoCards)});
    // The key must be down before getDeviceId runs; with it up, the same store yields card 2
    // unasked, as in the scenario above.
    tarn::ui::SetKeyDown(VK_SHIFT, true);
    Chooser chooser{{true, 1, true}};
    DeviceSelector selector;
    CHILD_EXPECT_EQ(selector.getDeviceId(kTwoCards, chooser.fn()), 1);
    tarn::ui::SetKeyDown(VK_SHIFT, false);
    CHILD_EXPECT_EQ(chooser.asked, 1);
    CHILD_EXPECT_EQ(chooser.preselected, 1);
    // OK with "only with SHIFT": the choice and this snapshot are remembered.
    const StoredChoice now = stored();
    CHILD_EXPECT_EQ(now.deviceId, 1);
    CHILD_EXPECT_EQ(now.selectLastUsed, 1);
    CHILD_EXPECT_EQ(now.dump == snapshotOf(kTwoCards), true);
    // Two cards still give a snapshot of the full fixed length.
    CHILD_EXPECT_EQ(now.dump.size(), size_t(10));
  });
}

TEST(PremiereDeviceSelector, AChangedCardSetAsksAgain) {
  inFreshProcess([] {
    // The second card's word is 7 | 2 << 16 = 0x20007 here and 0x30007 in kTwoCards; that one
    // difference voids the remembered choice.
    const std::vector<CardEntry> before = {{5, 0}, {7, 2}};  // the HD card's sub-type differed
    store({1, 2, snapshotOf(before)});
    Chooser chooser{{true, 2, true}};
    DeviceSelector selector;
    CHILD_EXPECT_EQ(selector.getDeviceId(kTwoCards, chooser.fn()), 2);
    CHILD_EXPECT_EQ(chooser.asked, 1);
  });
}

TEST(PremiereDeviceSelector, StoredCardBeyondTheCardsIsNotPreselected) {
  // DeviceId 5 has no line among two cards.
  inFreshProcess([] {
    // A snapshot of another length does not count: SelectLastUsed 1 stands.
    store({0, 5, {1, 2, 3}});
    Chooser chooser{{true, 0, false}};
    DeviceSelector selector;
    CHILD_EXPECT_EQ(selector.getDeviceId(kTwoCards, chooser.fn()), 0);
    CHILD_EXPECT_EQ(chooser.preselected, -1);
  });
  inFreshProcess([] {
    // Three words are not a full snapshot, so they are not held against the present cards and card
    // 1 is taken unasked.
    store({1, 1, {1, 2, 3}});
    Chooser chooser{{true, 2, false}};
    DeviceSelector selector;
    CHILD_EXPECT_EQ(selector.getDeviceId(kTwoCards, chooser.fn()), 1);
    CHILD_EXPECT_EQ(chooser.asked, 0);
  });
}

TEST(PremiereDeviceSelector, CardLinesAndSnapshots) {
  std::vector<CardEntry> cards;
  // Eleven cards, one more than a snapshot holds; the third is of type 7 so that both name tables
  // are used.
  for (uint32_t i = 0; i < 11; ++i) cards.push_back({i == 2 ? 7u : 5u, i == 2 ? 3u : 0u});
  const std::vector<std::string> lines = DeviceSelector::cardLines(cards);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0].substr(0, 9), "Card 1 - ");
  EXPECT_EQ(lines[2], "Card 3 - " + cardModelNameType7(3));
  // The number is a single character counted up from '1', so index 9 gives ':' and index 10 gives
  // ';'.
  EXPECT_EQ(lines[9].substr(0, 9), "Card : - ");  // the tenth card
  EXPECT_EQ(lines[10].substr(0, 9), "Card ; - ");
  EXPECT_EQ(cardModelName(33), "Unknow\n");
  EXPECT_EQ(cardModelNameType7(99), "Unknow\n");

  uint32_t words[DeviceSelector::kSnapshotCards];
  EXPECT_TRUE(DeviceSelector::dumpDevices(words, &cards));
  EXPECT_EQ(words[0], 5u);
  // The type sits in the low 16 bits and the sub-type above it.
  EXPECT_EQ(words[2], 7u | 3u << 16);
  EXPECT_EQ(words[9], 5u);  // ten cards at most
  // The array still holds the eleven cards' words here, so the zeros checked at the end show that
  // it was cleared.
  EXPECT_FALSE(DeviceSelector::dumpDevices(words, nullptr));
  const std::vector<CardEntry> none;
  EXPECT_FALSE(DeviceSelector::dumpDevices(words, &none));
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
}

}  // namespace
