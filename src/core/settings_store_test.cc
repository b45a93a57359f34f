#include "core/settings_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sv {
namespace {

TEST(SettingsStore, StartsWithDefaultsAndRunsThePassOnEveryChange) {
  SettingsStore store;
  auto first = store.Snapshot();
  EXPECT_EQ(first->heartbeat_interval, 300);
  auto second = store.Update([](SorvelSettings& s) {
    s.heartbeat_interval = 0;  // "not set": the pass restores the default
    s.scan_flush_time_s = 30;
  });
  EXPECT_EQ(second->heartbeat_interval, 300);
  EXPECT_EQ(second->derived.response_flush_interval, std::chrono::seconds(30));
  EXPECT_EQ(store.Snapshot(), second);
  // A snapshot already taken never changes.
  EXPECT_EQ(first->scan_flush_time_s, 300);
}

// Writers each add their own entries and set two members together; readers must never see the
// pair torn, and every writer's change must survive the others.
TEST(SettingsStore, ConcurrentWritersAndReaders) {
  SettingsStore store;
  constexpr int kWriters = 4;
  constexpr int kChanges = 100;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int64_t> reads{0};
  store.Update([](SorvelSettings& s) {  // the invariant holds from the start
    s.truncate_limit = 1000;
    s.collator_truncate_limit = 1000;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto s = store.Snapshot();
        if (s->truncate_limit != s->collator_truncate_limit) ++torn;
        if (s->sha256_blocklist.size() != static_cast<size_t>(s->truncate_limit - 1000)) ++torn;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        store.Update([&](SorvelSettings& s) {
          s.sha256_blocklist.insert("w" + std::to_string(w) + "-" + std::to_string(i));
          int64_t next = 1000 + static_cast<int64_t>(s.sha256_blocklist.size());
          s.truncate_limit = next;
          s.collator_truncate_limit = next;
        });
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  auto final_settings = store.Snapshot();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(final_settings->sha256_blocklist.size(), size_t{kWriters * kChanges});
  EXPECT_EQ(final_settings->truncate_limit, 1000 + kWriters * kChanges);
}

}  // namespace
}  // namespace sv
