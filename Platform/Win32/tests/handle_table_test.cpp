/*
 * Checks that several handles can name one object and that each of them is closed on its own. A
 * Probe object counts its close notifications through a pointer into the test. A wrong-kind
 * lookup, a second close and made-up handle values must all leave ERROR_INVALID_HANDLE.
 */
#include <gtest/gtest.h>

#include "tarn/object.h"
#include "windows.h"

using namespace tarn::win32;

namespace {
struct Probe : Object {
  explicit Probe(int* closes) : Object(ObjectKind::Other), closes_(closes) {}
  void OnHandleClosed(HANDLE) override { ++*closes_; }
  // Points at the test's local counter, which must outlive the object.
  int* closes_;
};
}  // namespace

TEST(HandleTable, InsertReferenceClose) {
  int closes = 0;
  // Only the difference matters, as the process may already hold other handles.
  size_t before = HandleCount();
  HANDLE h = InsertObject(std::make_shared<Probe>(&closes));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
  EXPECT_TRUE(ReferenceObject(h));
  EXPECT_FALSE(ReferenceObject(h, ObjectKind::Event));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_NE(dup, h);
  EXPECT_EQ(ReferenceObject(dup), ReferenceObject(h));

  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(CloseHandle(h));  // a closed handle is no longer valid
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The object lives on through its duplicate.
  EXPECT_TRUE(ReferenceObject(dup));
  EXPECT_TRUE(CloseHandle(dup));
  EXPECT_EQ(HandleCount(), before);
}

TEST(HandleTable, ProtectFromClose) {
  int closes = 0;
  HANDLE h = InsertObject(std::make_shared<Probe>(&closes));
  ASSERT_TRUE(SetHandleInformation(h, HANDLE_FLAG_PROTECT_FROM_CLOSE, HANDLE_FLAG_PROTECT_FROM_CLOSE));
  EXPECT_FALSE(CloseHandle(h));
  // The second argument is the mask, the third the new bits: 0 clears the flag.
  ASSERT_TRUE(SetHandleInformation(h, HANDLE_FLAG_PROTECT_FROM_CLOSE, 0));
  EXPECT_TRUE(CloseHandle(h));
}

TEST(HandleTable, BadHandles) {
  for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x12345678))}) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
}
