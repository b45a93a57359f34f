/*
 * Tests the store on a fake clock. The cases cover key and group building, expiry after 24 hours,
 * eviction under a flood of distinct installations, and the worker draining its queue until the
 * context is cancelled.
 */
#include "protect/module_info_store.h"

#include <gtest/gtest.h>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/worker.h"

namespace sv::protect {
namespace {

using namespace std::chrono_literals;

// Fixes the extension and PHP versions, so every key reads "1.2-<sapi>-<ini>-8.2.7". The euid
// stays unset unless a test sets it.
ProtectModuleInfo Module(std::string ini, std::string sapi = "fpm-fcgi",
                         std::optional<uint32_t> uid = std::nullopt, std::string status = "") {
  ProtectModuleInfo m;
  m.protect = "1.2";
  m.php = "8.2.7";
  m.sapi = std::move(sapi);
  m.ini = std::move(ini);
  m.uid = uid;
  m.status = std::move(status);
  return m;
}

TEST(ModuleInfoStoreTest, KeysGroupsAndExpiry) {
  FakeClock clock;
  ModuleInfoStore store(clock);
  store.Record(Module("/etc/php/8.2/fpm/php.ini", "fpm-fcgi", 33));
  // This message has the same key, so it replaces the first one and the stored uid becomes 1001.
  // The group still collects both 33 and 1001.
  store.Record(Module("/etc/php/8.2/fpm/php.ini", "fpm-fcgi", 1001));  // same installation
  store.Record(Module("/etc/php/8.2/cli/php.ini", "cli", std::nullopt, "shutdown"));
  // The empty SAPI with status "shutdown" gives the group "unknown_shutdown". Only the euid is
  // set, so that group gets no uids.
  ProtectModuleInfo euid_only = Module("/opt/php.ini", "", std::nullopt, "shutdown");
  euid_only.euid = 7;
  store.Record(euid_only);

  auto modules = store.Snapshot();
  ASSERT_EQ(modules.size(), 3u);
  const ProtectModuleInfo& fpm = modules.at("1.2-fpm-fcgi-/etc/php/8.2/fpm/php.ini-8.2.7");
  EXPECT_EQ(fpm.last_change, clock.WallNowMs());
  EXPECT_EQ(fpm.uid, 1001u);
  auto groups = store.UidGroups();
  // Three distinct keys give three modules. The cli message has neither id, so it adds no group,
  // leaving two.
  ASSERT_EQ(groups.size(), 2u);  // the cli module reported no ids
  EXPECT_EQ(groups.at("fpm-fcgi_none").uids, (std::vector<uint32_t>{33, 1001}));
  EXPECT_TRUE(groups.at("fpm-fcgi_none").euids.empty());
  EXPECT_EQ(groups.at("unknown_shutdown").euids, (std::vector<uint32_t>{7}));

  // After 23 hours the fpm message is recorded again, which refreshes its module and group. Two
  // hours later the other two entries are 25 hours old and are pruned, while the fpm entries are
  // only 2 hours old.
  clock.Advance(23h);
  store.Record(Module("/etc/php/8.2/fpm/php.ini", "fpm-fcgi", 33));
  clock.Advance(2h);
  store.Prune();
  modules = store.Snapshot();
  ASSERT_EQ(modules.size(), 1u);
  EXPECT_TRUE(modules.contains("1.2-fpm-fcgi-/etc/php/8.2/fpm/php.ini-8.2.7"));
  EXPECT_EQ(store.UidGroups().size(), 1u);
}

// Sends 1034 messages, each with a distinct SAPI, so each is a new module key and a new group key.
// Records 1025 to 1034 each evict once from both maps, giving 10 + 10 = 20 counters.
TEST(ModuleInfoStoreTest, AFloodOfInstallationsIsCappedByEvictingTheLeastRecentlyHeard) {
  CounterCapture counters;
  FakeClock clock;
  ModuleInfoStore store(clock);
  for (size_t i = 0; i < ModuleInfoStore::kMaxEntries + 10; ++i) {
    store.Record(Module("/ini/" + std::to_string(i), "s" + std::to_string(i), 1));
    // One second between messages gives distinct heard times, so the evicted entries are exactly
    // s0 to s9.
    clock.Advance(1s);
  }
  auto modules = store.Snapshot();
  EXPECT_EQ(modules.size(), ModuleInfoStore::kMaxEntries);
  EXPECT_FALSE(modules.contains("1.2-s0-/ini/0-8.2.7"));
  // s10 is the oldest entry that survives.
  EXPECT_TRUE(modules.contains("1.2-s10-/ini/10-8.2.7"));
  EXPECT_EQ(store.UidGroups().size(), ModuleInfoStore::kMaxEntries);
  EXPECT_EQ(counters.Count("protect_module_info_evicted"), 20);
}

TEST(ModuleInfoStoreTest, WorkerTakesMessagesOffTheQueueUntilTheContextEnds) {
  FakeClock clock;
  ModuleInfoStore store(clock);
  Channel<ProtectModuleInfo> queue(4);
  Context ctx = Context::Background(clock).WithCancel();
  Worker w = Worker::Start(
      "protect-module-info", [&](const Context& c) { store.Run(c, queue); }, ctx);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(queue.Send(Module("/ini/" + std::to_string(i)), ctx));
  }
  // Polls up to 500 × 10 ms, or 5 seconds, for the worker to record all ten messages.
  for (int i = 0; i < 500 && store.Snapshot().size() < 10; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(store.Snapshot().size(), 10u);
  // Cancelling the context makes Run return, so Join completes.
  ctx.Cancel();
  w.Join();
}

}  // namespace
}  // namespace sv::protect
