/*
 * Tests the cap of eleven grants for each pair and loader content, the reset on new content, more
 * pairs than the cache holds, and the tracker used as ConfigReplySet's invalidation callback.
 */
#include "protect/opcache_tracker.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/fake_clock.h"
#include "protect/config_reply.h"

namespace sv::protect {
namespace {

// Returns how many of `asks` calls answered yes.
int YesCount(OpcacheInvalidationTracker& t, std::string_view sapi, std::string_view php, int asks) {
  int yes = 0;
  for (int i = 0; i < asks; ++i) yes += t.ShouldInvalidate(sapi, php) ? 1 : 0;
  return yes;
}

TEST(OpcacheInvalidationTrackerTest, ElevenTimesPerPairAndLoaderContent) {
  OpcacheInvalidationTracker t;
  t.NotifyOnDiskContent("<?php // v1");
  // 20 asks give 11. Pairs are counted separately, so a pair asked only 5 times gets 5.
  EXPECT_EQ(YesCount(t, "fpm-fcgi", "8.2.7", 20), 11);
  EXPECT_EQ(YesCount(t, "cli", "8.2.7", 20), 11);
  EXPECT_EQ(YesCount(t, "fpm-fcgi", "8.1.0", 5), 5);
  // The same content again changes nothing; a new content starts every count again.
  t.NotifyOnDiskContent("<?php // v1");
  // Repeating the same content does not purge, and this pair is already at 11, so it gets 0.
  EXPECT_EQ(YesCount(t, "fpm-fcgi", "8.2.7", 3), 0);
  t.NotifyOnDiskContent("<?php // v2");
  EXPECT_EQ(YesCount(t, "fpm-fcgi", "8.2.7", 20), 11);
}

TEST(OpcacheInvalidationTrackerTest, ManyPairsStayBounded) {
  OpcacheInvalidationTracker t;
  // More pairs than the cache holds: each still gets its first answer yes, and nothing fails.
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    // 1000 distinct pairs exceed the 128 entries, and each new pair starts at 0, so its first
    // answer is yes.
    ASSERT_TRUE(t.ShouldInvalidate("fpm", "8." + std::to_string(i)));
  }
}

TEST(OpcacheInvalidationTrackerTest, ConfigurationRepliesCarryTheDecision) {
  OpcacheInvalidationTracker tracker;
  FakeClock clock;
  ConfigReplySet replies(
      [] {
        ProtectReplySettings s;
        s.on_disk_enabled = true;
        s.on_disk_dir = "/var/lib/sorvel-agent/share/sorvel-protect";
        return s;
      },
      clock,
      [&](std::string_view sapi, std::string_view php) {
        return tracker.ShouldInvalidate(sapi, php);
      });
  int invalidating = 0;
  for (int i = 0; i < 15; ++i) {
    // Fifteen replies for the same pair: only 11 of them carry opcache_invalidate as true.
    auto j = nlohmann::json::parse(replies.ReplyFor(ReplyChannel::kStream, 0, "fpm", "8.2"));
    invalidating += j["on_disk_rasp"].value("opcache_invalidate", false) ? 1 : 0;
  }
  EXPECT_EQ(invalidating, 11);
}

}  // namespace
}  // namespace sv::protect
