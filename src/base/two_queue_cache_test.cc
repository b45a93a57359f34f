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
TEST(TwoQueueCacheTest, PeekKeysRemoveAndResize) {
  TwoQueueCache<int, int> cache(8, 0.25, 0.5);
  for (int k = 0; k < 6; ++k) cache.Add(k, k);
  ASSERT_EQ(cache.Get(0), 0);  // 0 moves to the frequent list
  // Peek and Keys leave the order alone: 1 is still the oldest recent key.
  EXPECT_EQ(cache.Peek(1), 1);
  EXPECT_EQ(cache.Peek(42), std::nullopt);
  EXPECT_EQ(cache.Keys(), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  EXPECT_TRUE(cache.Remove(3));
  EXPECT_FALSE(cache.Remove(3));
  EXPECT_EQ(cache.Peek(3), std::nullopt);
  EXPECT_EQ(cache.Len(), 5u);

  // Shrinking drops the least recently used recent keys first.
  cache.Resize(2);
  EXPECT_EQ(cache.Capacity(), 2u);
  EXPECT_EQ(cache.Len(), 2u);
  EXPECT_EQ(cache.Peek(0), 0);
  EXPECT_EQ(cache.Peek(5), 5);
  // Growing again keeps the ratios: room for 8, a recent list of 2 once full.
  cache.Resize(8);
  for (int k = 10; k < 20; ++k) cache.Add(k, k);
  EXPECT_EQ(cache.Len(), 8u);
  EXPECT_EQ(cache.Peek(0), 0);
}

}  // namespace sv
