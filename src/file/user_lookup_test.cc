/*
 * Tests UserLookup against a fake user database and a fake clock, so the 2-second limit and the
 * 300-second cache lifetime are checked without real waiting. FakeDb counts the calls to each of
 * its methods, so each test can tell a cache hit from a new query by whether a counter moved. The
 * cases cover the deadline and a retry after it, cache expiry, error texts that are never cached,
 * the 150-entry bound, and one run against the host's real databases.
 */
#include "file/user_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/fake_clock.h"

namespace sv {
namespace {

// Each method bumps its own counter before it answers. uid 666 throws to reach the "panic
// occurred" path, and 404 gives a failure. uid 1000 blocks on `gate` on its first call only.
class FakeDb final : public UserDb {
 public:
  Answer<std::string> UserNameByUid(uint32_t uid) override {
    int n = ++user_calls;
    if (uid == 666) throw std::runtime_error("boom");
    if (uid == 404) return Failure{ErrorKind::kUnknownUserId, ""};
    // `n == 1` holds for exactly one call, so `get_future` is called at most once on the promise,
    // which allows only one call. Later lookups of 1000 answer at once.
    if (uid == 1000 && n == 1) gate.get_future().wait();  // the first lookup hangs
    return "user" + std::to_string(uid);
  }
  Answer<std::string> GroupNameByGid(uint32_t gid) override {
    ++group_calls;
    if (gid == 404) return Failure{ErrorKind::kOther, "group: unknown groupid 404"};
    return "group" + std::to_string(gid);
  }
  Answer<uint32_t> UidByUserName(const std::string& name) override {
    ++uid_calls;
    if (name == "nobody-here") return Failure{ErrorKind::kUnknownUser, ""};
    return uint32_t{4000000000u};
  }
  std::atomic<int> user_calls{0};
  std::atomic<int> group_calls{0};
  std::atomic<int> uid_calls{0};
  std::promise<void> gate;
};

TEST(UserLookupTest, HangingLookupGivesUpAfterTwoSecondsAndIsRetried) {
  FakeClock clock;
  auto db = std::make_shared<FakeDb>();
  {
    UserLookup lookup(clock, db);
    auto pending = std::async(std::launch::async, [&] { return lookup.GetUsername(1000); });
    // The clock is advanced only once the caller is waiting on it, so 1999 ms stays short of the
    // limit and the extra 1 ms lands exactly on 2 seconds.
    clock.AwaitWaiters(1);
    clock.Advance(std::chrono::milliseconds(1999));
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    clock.Advance(std::chrono::milliseconds(1));
    auto r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "failed to lookup user ID 1000: context deadline exceeded");
    EXPECT_TRUE(r.error().timeout);
    // Not cached: the next call asks again (on the other helper) and succeeds.
    auto again = lookup.GetUsername(1000);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), "user1000");
    // Two calls means the timed-out answer was not cached and the retry reached the database.
    EXPECT_EQ(db->user_calls.load(), 2);
    db->gate.set_value();  // let the hung helper finish before the pool is joined
  }
}

// The cache lifetime is inclusive of 299 s and ends at 300 s. Each error case is then asked twice,
// and the counters show that both calls reached the database.
TEST(UserLookupTest, CachesSuccessForFiveMinutesAndNeverCachesErrors) {
  FakeClock clock;
  auto db = std::make_shared<FakeDb>();
  db->gate.set_value();
  UserLookup lookup(clock, db);
  ASSERT_EQ(lookup.GetUsername(7).value(), "user7");
  ASSERT_EQ(lookup.GetUsername(7).value(), "user7");
  EXPECT_EQ(db->user_calls.load(), 1);
  clock.Advance(std::chrono::seconds(299));
  ASSERT_TRUE(lookup.GetUsername(7).ok());
  EXPECT_EQ(db->user_calls.load(), 1);
  clock.Advance(std::chrono::seconds(1));  // expired
  ASSERT_TRUE(lookup.GetUsername(7).ok());
  EXPECT_EQ(db->user_calls.load(), 2);

  struct Case {
    std::function<std::string()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[&] { return lookup.GetUsername(404).error().Message(); },
       "failed to lookup user ID 404: operation failed with unknown user id error"},
      {[&] { return lookup.GetUsername(666).error().Message(); },
       "failed to lookup user ID 666: panic occurred: boom"},
      {[&] { return lookup.GetGroup(404).error().Message(); }, "group: unknown groupid 404"},
      {[&] { return lookup.GetUserId("nobody-here").error().Message(); },
       "operation failed with unknown user error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(c.call(), c.want);  // asked again, not served from the cache
  }
  // User calls are not counted here, because uid 666 throws inside the fake after its counter has
  // already moved.
  EXPECT_EQ(db->group_calls.load(), 2);
  EXPECT_EQ(db->uid_calls.load(), 2);
  // 4000000000 is above the signed 32-bit range, so this checks that the uid comes back unsigned
  // and unchanged.
  EXPECT_EQ(lookup.GetUserId("big").value(), 4000000000u);
  EXPECT_EQ(lookup.GetGroup(5).value(), "group5");
}

// 151 distinct uids pass through a 150-entry cache. uid 1 is the least recently used and is
// evicted, while uid 151 is still a hit.
TEST(UserLookupTest, CacheIsBounded) {
  FakeClock clock;
  auto db = std::make_shared<FakeDb>();
  db->gate.set_value();
  UserLookup lookup(clock, db);
  for (uint32_t uid = 1; uid <= 151; ++uid) ASSERT_TRUE(lookup.GetUsername(uid).ok());
  const int calls = db->user_calls.load();
  ASSERT_TRUE(lookup.GetUsername(151).ok());  // recent: cached
  EXPECT_EQ(db->user_calls.load(), calls);
  ASSERT_TRUE(lookup.GetUsername(1).ok());  // the oldest was evicted
  EXPECT_EQ(db->user_calls.load(), calls + 1);
}

// This needs a host where uid 0 and gid 0 are named "root". The missing-user text has no "failed
// to lookup" prefix because only GetUsername wraps its cause.
TEST(UserLookupTest, RealDatabases) {
  EXPECT_EQ(GetUsername(0).value(), "root");
  EXPECT_EQ(GetGroup(0).value(), "root");
  EXPECT_EQ(GetUserId("root").value(), 0u);
  auto missing = GetUserId("sv-no-such-user-x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "user: unknown user sv-no-such-user-x");
}

}  // namespace
}  // namespace sv
