// The pages' dialog-control helpers on a window with a check box and an
// edit control; a missing control answers false.
#include <gtest/gtest.h>
#include <windows.h>

#include "FilterMix.h"

namespace {

// No control is created with the id kMissing; the calls at the end rely on that.
constexpr int kCheck = 1001, kEdit = 1002, kMissing = 1999;

TEST(DialogControls, CheckBoxesNumbersAndEnabling) {
  HWND dialog =
      CreateWindowExA(0, "STATIC", "page", WS_OVERLAPPED, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(dialog, nullptr);
  // For a child window the menu argument carries the control id, by which the helpers find it.
  HWND check = CreateWindowExA(0, "BUTTON", "box", WS_CHILD | BS_AUTOCHECKBOX, 5, 5, 80, 12, dialog,
                               reinterpret_cast<HMENU>(intptr_t(kCheck)), nullptr, nullptr);
  // ES_MULTILINE lets the edit control hold the two lines set further down.
  HWND edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | ES_MULTILINE, 5, 25, 80, 30, dialog,
                              reinterpret_cast<HMENU>(intptr_t(kEdit)), nullptr, nullptr);
  ASSERT_NE(check, nullptr);
  ASSERT_NE(edit, nullptr);

  bool on = false;
  EXPECT_TRUE(setCheck(dialog, kCheck, true));
  EXPECT_TRUE(getCheck(dialog, kCheck, &on));
  EXPECT_TRUE(on);
  EXPECT_TRUE(setCheck(dialog, kCheck, false));
  EXPECT_TRUE(getCheck(dialog, kCheck, &on));
  EXPECT_FALSE(on);

  // A value no step writes: still finding 99 after the failed read shows that getInt leaves its
  // output alone when there is no number.
  int value = 99;
  EXPECT_FALSE(getInt(dialog, kEdit, &value)) << "an empty line";
  EXPECT_EQ(value, 99);
  EXPECT_TRUE(setInt(dialog, kEdit, -783));
  EXPECT_TRUE(getInt(dialog, kEdit, &value));
  EXPECT_EQ(value, -783);
  // Set directly, since setInt takes a single number and could not write a second line.
  SetDlgItemTextA(dialog, kEdit, "42\r\n17");
  EXPECT_TRUE(getInt(dialog, kEdit, &value));
  EXPECT_EQ(value, 42) << "the first line only";

  EXPECT_TRUE(enableControl(dialog, kEdit, false));
  EXPECT_FALSE(IsWindowEnabled(edit));
  EXPECT_TRUE(enableControl(dialog, kEdit, true));
  EXPECT_TRUE(IsWindowEnabled(edit));

  // The dialog itself is valid here, so the missing control alone makes each helper answer false.
  EXPECT_FALSE(setCheck(dialog, kMissing, true));
  EXPECT_FALSE(getCheck(dialog, kMissing, &on));
  EXPECT_FALSE(setInt(dialog, kMissing, 1));
  EXPECT_FALSE(getInt(dialog, kMissing, &value));
  EXPECT_FALSE(enableControl(dialog, kMissing, true));
  // Destroys the two child controls as well.
  DestroyWindow(dialog);
}

}  // namespace
