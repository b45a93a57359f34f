/*
 * Checks BlockCache expiry against a fake clock, the capacity rule and its bound under a flood of
 * distinct keys, and AllTimeBlockCache counting.
 */
#include "firewall/block_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/fake_clock.h"

namespace sv::firewall {
namespace {

using std::chrono::seconds;

TEST(BlockCache, EntriesExpireOnTheClock) {
  FakeClock clock;
  BlockCache cache(clock, 100);
  cache.Block("203.0.113.7", seconds(300));
  cache.Block("203.0.113.8", seconds(0));  // already over
  // Four entries in all: the two single blocks and this batch of two.
  cache.BlockAll({"198.51.100.1", "2001:db8::1"}, seconds(60), seconds(600));
  EXPECT_TRUE(cache.IsBlocked("203.0.113.7"));
  EXPECT_TRUE(cache.IsBlocked("203.0.113.8"));  // expiry == now is not past
  EXPECT_FALSE(cache.IsBlocked("203.0.113.9"));

  clock.Advance(seconds(1));
  EXPECT_FALSE(cache.IsBlocked("203.0.113.8"));
  EXPECT_EQ(cache.Len(), 3u);  // the expired entry was dropped when read

  // The clock is now at 61 seconds: the IPv4 entry expired at 60, and the IPv6 one lasts until
  // 600.
  clock.Advance(seconds(60));
  EXPECT_FALSE(cache.IsBlocked("198.51.100.1"));  // the IPv4 duration
  EXPECT_TRUE(cache.IsBlocked("2001:db8::1"));    // the IPv6 one
  // At 301 seconds, the 300-second block has passed.
  clock.Advance(seconds(240));
  EXPECT_FALSE(cache.IsBlocked("203.0.113.7"));
  EXPECT_TRUE(cache.IsBlocked("2001:db8::1"));
}

TEST(BlockCache, CapacityBoundsAFloodAndResizes) {
  FakeClock clock;
  struct Case {
    int64_t asked;
    int64_t effective;
  } cases[] = {{0, 10000}, {-5, 10000}, {3, 10000}, {4, 4}, {500, 500}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(BlockCache(clock, c.asked).GetCapacity(), c.effective);
    EXPECT_EQ(AllTimeBlockCache(c.asked).GetCapacity(), c.effective);
  }

  BlockCache blocks(clock, 1000);
  AllTimeBlockCache all_time(1000);
  for (int i = 0; i < 50000; ++i) {
    // The "#" suffix makes all 50000 keys distinct; the cache does not check that the text is an
    // address.
    std::string a = "203.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "#" +
                    std::to_string(i);
    blocks.Block(a, seconds(300));
    all_time.Increment(a);
  }
  EXPECT_EQ(blocks.Len(), 1000u);
  EXPECT_EQ(all_time.Len(), 1000u);

  // Shrinking drops entries until each cache holds only the new capacity.
  blocks.Resize(100);
  all_time.Resize(100);
  EXPECT_EQ(blocks.Len(), 100u);
  EXPECT_EQ(all_time.Len(), 100u);
  EXPECT_EQ(blocks.GetCapacity(), 100);
  blocks.Resize(2);  // below 4: the default
  EXPECT_EQ(blocks.GetCapacity(), 10000);
}

TEST(AllTimeBlockCache, CountsEachAddress) {
  // Capacity 0 means 10000, so the later churn of 30000 keys is three times the capacity.
  AllTimeBlockCache cache(0);
  EXPECT_EQ(cache.Get("203.0.113.7"), 0);
  EXPECT_EQ(cache.Increment("203.0.113.7"), 1);
  EXPECT_EQ(cache.Increment("203.0.113.7"), 2);
  EXPECT_EQ(cache.Increment("2001:db8::7"), 1);
  EXPECT_EQ(cache.Get("203.0.113.7"), 2);
  // Frequently counted addresses survive a churn of one-off ones.
  for (int i = 0; i < 30000; ++i) cache.Increment("x" + std::to_string(i));
  EXPECT_EQ(cache.Get("203.0.113.7"), 2);
}

}  // namespace
}  // namespace sv::firewall
