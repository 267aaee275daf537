#include "pagestore/freelist.h"

#include <gtest/gtest.h>

namespace quorbex::pagestore {
namespace {

TEST(Freelist, AllocateTakesTheLowestRunLongEnough) {
  Freelist fl;
  ASSERT_FALSE(fl.Reload({5, 6, 8, 9, 10}, 20));
  EXPECT_EQ(fl.Allocate(1, 3), 8u);
  EXPECT_EQ(fl.FreeIds(), (std::vector<pgid_t>{5, 6}));
  EXPECT_EQ(fl.Allocate(1, 2), 5u);
  EXPECT_EQ(fl.Allocate(1, 1), 0u);

  Freelist single;
  ASSERT_FALSE(single.Reload({9, 3, 4, 12}, 20));
  EXPECT_EQ(single.Allocate(1, 1), 3u);
  EXPECT_EQ(single.Allocate(1, 1), 4u);
  EXPECT_EQ(single.Allocate(1, 2), 0u);
  EXPECT_EQ(single.Allocate(1, 1), 9u);
}

TEST(Freelist, FreeCoversOverflowAndRefusesDoubleFree) {
  Freelist fl;
  fl.Free(7, 10, 2);
  EXPECT_EQ(fl.PendingCount(), 3u);
  EXPECT_EQ(fl.CopyAll(), (std::vector<pgid_t>{10, 11, 12}));
  EXPECT_THROW(fl.Free(8, 11, 0), CorruptError);
  EXPECT_THROW(fl.Free(8, 1, 0), CorruptError);
  ASSERT_FALSE(fl.Reload({20}, 30));
  EXPECT_THROW(fl.Free(8, 20, 0), CorruptError);
}

TEST(Freelist, ReleaseHonoursOpenReaders) {
  // Reader 7 is open. Page 30 (allocated before, freed by 8) must stay pending; page 31, taken
  // from the list by 9 and freed by 10, no reader can see, so it becomes free.
  Freelist fl;
  ASSERT_FALSE(fl.Reload({31}, 40));
  fl.Free(8, 30, 0);
  EXPECT_EQ(fl.Allocate(9, 1), 31u);
  fl.Free(10, 31, 0);
  // What a write transaction does at begin with reader 7 open.
  fl.Release(6);
  fl.ReleaseRange(8, ~txid_t{0});
  EXPECT_EQ(fl.FreeIds(), (std::vector<pgid_t>{31}));
  EXPECT_EQ(fl.PendingCount(), 1u);
  // Reader gone: everything is free.
  fl.Release(~txid_t{0});
  EXPECT_EQ(fl.FreeIds(), (std::vector<pgid_t>{30, 31}));
}

TEST(Freelist, RollbackRestoresWhatTheTransactionFreed) {
  Freelist fl;
  ASSERT_FALSE(fl.Reload({4}, 10));
  EXPECT_EQ(fl.Allocate(5, 1), 4u);
  fl.Free(5, 4, 0);  // allocated and freed by 5: free again after rollback
  fl.Free(5, 6, 0);  // in use before 5: stays in use
  fl.Rollback(5);
  EXPECT_EQ(fl.FreeIds(), (std::vector<pgid_t>{4}));
  EXPECT_EQ(fl.PendingCount(), 0u);
  fl.Free(6, 6, 0);  // not a double free: rollback forgot it
}

TEST(Freelist, ReloadKeepsPendingPagesPending) {
  Freelist fl;
  fl.Free(3, 5, 0);
  ASSERT_FALSE(fl.Reload({5, 6, 7}, 10));
  EXPECT_EQ(fl.FreeIds(), (std::vector<pgid_t>{6, 7}));
  EXPECT_EQ(fl.CopyAll(), (std::vector<pgid_t>{5, 6, 7}));
  EXPECT_TRUE(fl.Reload({1}, 10));       // meta pages are never free
  EXPECT_TRUE(fl.Reload({4, 4}, 10));    // repeated id
  EXPECT_TRUE(fl.Reload({12}, 10));      // at or above the high-water mark
}

TEST(Freelist, ManySingleAllocationsStayCheap) {
  // A large fragmented list: each single-page allocation is a tree look-up, not a scan.
  Freelist fl;
  std::vector<pgid_t> ids;
  for (pgid_t i = 0; i < 200000; i++) ids.push_back(2 + 2 * i);
  ASSERT_FALSE(fl.Reload(ids, 500000));
  for (pgid_t i = 0; i < 200000; i++) ASSERT_EQ(fl.Allocate(1, 1), 2 + 2 * i);
  EXPECT_EQ(fl.FreeCount(), 0u);
}

}  // namespace
}  // namespace quorbex::pagestore
