#include "base/two_queue_cache.h"

#include <gtest/gtest.h>

namespace sv {
namespace {

TEST(TwoQueueCacheTest, KeysUsedTwiceOutliveOneOffKeys) {
  TwoQueueCache<int, int> cache(8, 0.25, 0.5);  // recent list of 2 when full, 4 ghosts
  for (int k = 0; k < 4; ++k) {
    cache.Add(k, k * 10);
    ASSERT_EQ(cache.Get(k), k * 10);  // a second use: frequent list
  }
  // A flood of one-off keys only churns the recent list.
  for (int k = 100; k < 200; ++k) cache.Add(k, k);
  EXPECT_LE(cache.Len(), 8u);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cache.Get(k), k * 10);
  }
  EXPECT_EQ(cache.Get(100), std::nullopt);
  EXPECT_EQ(cache.Get(199), 199);
}

TEST(TwoQueueCacheTest, UpdatesGhostsAndPurge) {
  TwoQueueCache<int, int> cache(4, 0.25, 0.5);
  cache.Add(1, 1);
  cache.Add(1, 2);  // an update of a recent key promotes it
  EXPECT_EQ(cache.Get(1), 2);
  for (int k = 10; k < 14; ++k) cache.Add(k, k);
  EXPECT_EQ(cache.Len(), 4u);
  // 10 was pushed out of the recent list and is remembered: it comes back as frequent.
  EXPECT_EQ(cache.Get(10), std::nullopt);
  cache.Add(10, 99);
  EXPECT_EQ(cache.Get(10), 99);
  EXPECT_LE(cache.Len(), 4u);
  cache.Purge();
  EXPECT_EQ(cache.Len(), 0u);
  EXPECT_EQ(cache.Get(1), std::nullopt);
  EXPECT_EQ(cache.Get(10), std::nullopt);
}

TEST(TwoQueueCacheTest, RemoveAndResizeKeepTheBound) {
  TwoQueueCache<int, int> cache(8, 0.25, 0.5);
  for (int k = 0; k < 8; ++k) cache.Add(k, k);
  for (int k = 4; k < 8; ++k) ASSERT_EQ(cache.Get(k), k);  // 4..7 frequent, 0..3 recent
  EXPECT_TRUE(cache.Remove(0));
  EXPECT_FALSE(cache.Remove(0));
  EXPECT_EQ(cache.Get(0), std::nullopt);
  EXPECT_EQ(cache.Len(), 7u);

  cache.Resize(4);  // recent entries go first, down to the recent list's share
  EXPECT_EQ(cache.Capacity(), 4u);
  EXPECT_EQ(cache.Len(), 4u);
  EXPECT_EQ(cache.Get(1), std::nullopt);
  EXPECT_EQ(cache.Get(2), std::nullopt);
  for (int k = 5; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cache.Get(k), k);
  }
  for (int k = 100; k < 200; ++k) cache.Add(k, k);
  EXPECT_EQ(cache.Len(), 4u);

  cache.Resize(16);
  for (int k = 200; k < 300; ++k) cache.Add(k, k);
  EXPECT_EQ(cache.Len(), 16u);
}

}  // namespace
}  // namespace sv
