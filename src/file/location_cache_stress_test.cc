// Concurrency of the location store: additions racing with writes, idle flushes and evictions
// must never lose a key. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "file/location_cache.h"

namespace sv {
namespace {

namespace fs = std::filesystem;

TEST(LocationCacheStress, NoKeyLostUnderConcurrentAddsFlushesAndEvictions) {
  std::string tmpl = (fs::temp_directory_path() / "sv-loc-stress-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string store_dir = tmpl + "/loc";
  FakeClock clock;
  constexpr int kThreads = 4;
  constexpr uint32_t kKeysPerThread = 2000;
  constexpr uint32_t kUids = 3;
  {
    // Soft limit 1: nearly every lookup starts an eviction; a 1 s TTL with the clock driven
    // below makes the flush loop write and drop entries all the time.
    ShardedBitmapManager store(RealFileSystem(), store_dir, 1, std::chrono::seconds(1),
                               std::chrono::seconds(1), clock);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
      while (!stop.load()) {
        clock.Advance(std::chrono::seconds(2));
        std::this_thread::yield();
      }
    });
    std::thread flusher([&] {
      while (!stop.load()) {
        for (uint32_t uid = 0; uid < kUids; ++uid) store.Persist(uid);
        store.FlushIdle();
        store.EvictOne();
      }
    });
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&, t] {
        for (uint32_t i = 0; i < kKeysPerThread; ++i) {
          uint32_t key = static_cast<uint32_t>(t) * kKeysPerThread + i;
          store.Add(key % kUids, key);
          if (i % 7 == 0) (void)store.GetOrCreate((key + 1) % kUids)->Contains(key);
        }
      });
    }
    for (auto& a : adders) a.join();
    stop.store(true);
    ticker.join();
    flusher.join();
    store.Close();
    EXPECT_EQ(store.Stats().failed_flushes, 0);
    EXPECT_GT(store.Stats().total_flushes, 0);
  }
  std::vector<std::set<uint32_t>> on_disk(kUids);
  for (uint32_t uid = 0; uid < kUids; ++uid) {
    std::ifstream in(store_dir + "/" + LocationBitmapFileName(uid), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    auto decoded = DecodePortableBitmap(data);
    ASSERT_TRUE(decoded.ok()) << uid;
    for (uint32_t k : decoded.value()) on_disk[uid].insert(k);
  }
  size_t missing = 0;
  for (uint32_t key = 0; key < kThreads * kKeysPerThread; ++key) {
    if (!on_disk[key % kUids].count(key)) ++missing;
  }
  EXPECT_EQ(missing, 0u);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace sv
