// The resource pool: free resources are taken with a use count and come back
// when the count reaches 0; an abort wakes a waiting worker.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ResourceManager.h"

namespace {

TEST(PremiereResourceSet, TakeUseAndGiveBack) {
  ResourceManager::Res a, b, foreign;
  ResourceManager::ResourceSet set;
  EXPECT_EQ(set.waitFree(0, 1), nullptr);  // no resources yet
  set.assign({&a, &b});
  EXPECT_EQ(a.index, 0);
  EXPECT_EQ(b.index, 1);
  EXPECT_FALSE(set.addUse(&a, 1));  // free: no use to add to

  ResourceManager::Res* first = set.waitFree(10, 2);  // a reader's frame: output and preview hold it
  ResourceManager::Res* second = set.waitFree(10, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(set.waitFree(0, 1), nullptr);  // all taken: a time-out
  EXPECT_EQ(set.useCount(first), 2);

  set.release(first, 1);  // the output presented it
  EXPECT_EQ(set.waitFree(0, 1), nullptr);
  EXPECT_TRUE(set.addUse(first, 1));
  set.release(first, 2);  // the preview drew it (and the extra use went)
  EXPECT_EQ(set.waitFree(0, 1), first);

  // Foreign and unnumbered resources change nothing.
  EXPECT_FALSE(set.release(&foreign, 1));
  EXPECT_FALSE(set.addUse(&foreign, 1));
  foreign.index = 1;  // an index of this set, but another record
  set.release(&foreign, 1);
  EXPECT_EQ(set.useCount(second), 1);

  set.resetAll();
  EXPECT_NE(set.waitFree(0, 1), nullptr);
  EXPECT_NE(set.waitFree(0, 1), nullptr);
  EXPECT_EQ(set.waitFree(0, 1), nullptr);
}

TEST(PremiereResourceSet, AbortWakesAWaitingWorker) {
  ResourceManager::Res a;
  ResourceManager::ResourceSet set;
  set.assign({&a});
  ASSERT_NE(set.waitFree(0, 1), nullptr);
  std::atomic<bool> woke{false};
  std::thread worker([&] {
    EXPECT_EQ(set.waitFree(INFINITE, 1), nullptr);
    woke = true;
  });
  set.setAbort(true);
  worker.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(set.waitFree(INFINITE, 1), nullptr);  // aborted: no wait at all
  set.resetAll();                                 // clears the abort and frees the resource
  EXPECT_EQ(set.waitFree(0, 1), &a);
}

}  // namespace
