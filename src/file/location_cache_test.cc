/*
 * Tests of the location store and cache against the real file system, or a fault-injecting wrapper
 * of it, with a fake clock so the test alone decides when entries count as idle. Each test gets a
 * fresh temporary base directory; "loc" (and "loc.tmp") is not created for it, so a test can make
 * it missing, a file, a symlink or a directory with chosen contents. Expectations read files back
 * through helpers that decode them apart from the store, so they check what is on disk rather than
 * what the store reports. Flushes and evictions run on the store's own threads, so tests that wait
 * for them poll with Eventually.
 */
#include "file/location_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "testing/faulty_file_system.h"

namespace sv {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A file that cannot be opened, such as a missing one, reads as the empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates or truncates the file; failures are not reported, so a test sees the result only through
// later reads.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Builds the same portable encoding a store file holds, for seeding files and for size
// expectations.
std::string Encode(const std::vector<uint32_t>& keys) {
  Roaring r;
  for (uint32_t k : keys) r.add(k);
  return EncodePortableBitmap(r);
}

// Keys held by the file, decoded independently of the store.
std::set<uint32_t> KeysOf(const std::string& path) {
  // A missing or undecodable file gives the empty set, so an empty expectation cannot tell them
  // apart; tests that care also check fs::exists.
  auto r = DecodePortableBitmap(ReadFile(path));
  if (!r.ok()) return {};
  std::set<uint32_t> out;
  for (uint32_t k : r.value()) out.insert(k);
  return out;
}

class LocationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, which is why the writable buffer of `tmpl` is passed.
    std::string tmpl = (fs::temp_directory_path() / "sv-loc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    store_ = base_ + "/loc";
  }
  // remove_all removes symlinks made by the tests, not their targets, and those targets lie inside
  // base_ anyway.
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<ShardedBitmapManager> NewStore(int64_t soft_limit = 10,
                                                 seconds ttl = seconds(60)) {
    // `fs_` is read here, so a test that swaps in a faulty file system must do it before calling
    // NewStore.
    return std::make_unique<ShardedBitmapManager>(*fs_, store_, soft_limit, ttl, seconds(60),
                                                  clock_);
  }
  std::string FileOf(uint32_t uid) const { return store_ + "/" + LocationBitmapFileName(uid); }

  // Polls (for real, briefly) until `done` holds; the store's work runs on its own threads.
  template <typename F>
  bool Eventually(F done) {
    // At most 2000 polls of 2 ms, about 4 s, then one last check.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  FakeClock clock_;
  FileSystem* fs_ = &RealFileSystem();
  std::string base_;
  std::string store_;
};

TEST_F(LocationCacheTest, CloseWritesEachDirtyBitmapWithPrivateModes) {
  auto store = NewStore();
  store->Add(1000, 7);
  store->Add(1000, 0x10009);
  store->Add(0, 42);
  (void)store->GetOrCreate(55);  // clean: no file
  // Close writes only dirty bitmaps: uids 1000 and 0, not the clean 55.
  store->Close();

  EXPECT_EQ(LocationBitmapFileName(1000), "u1000.bin");
  EXPECT_EQ(KeysOf(FileOf(1000)), (std::set<uint32_t>{7, 0x10009}));
  EXPECT_EQ(KeysOf(FileOf(0)), (std::set<uint32_t>{42}));
  EXPECT_FALSE(fs::exists(FileOf(55)));
  EXPECT_FALSE(fs::exists(FileOf(1000) + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  // The store directory is private to the owner (0700) and each bitmap file is 0600.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(FileOf(1000).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto stats = store->Stats();
  // Two dirty uids give two flushes.
  EXPECT_EQ(stats.total_flushes, 2);
  EXPECT_EQ(stats.failed_flushes, 0);
  EXPECT_EQ(stats.total_users, 2);
  EXPECT_EQ(stats.total_cardinality, 3u);
  // The fake clock never moved, so the timestamp equals its current wall time.
  EXPECT_EQ(stats.last_flush_timestamp, clock_.WallNowMs());

  // A new store reads the keys back.
  auto again = NewStore();
  auto b = again->GetOrCreate(1000);
  EXPECT_TRUE(b->Contains(7));
  EXPECT_TRUE(b->Contains(0x10009));
  EXPECT_FALSE(b->Contains(8));
  // A bitmap loaded from its file is clean, so closing `again` writes nothing (total_flushes 0
  // below).
  EXPECT_FALSE(b->IsDirty());
  auto loaded = again->Stats();
  EXPECT_EQ(loaded.cache_entries, 1);
  EXPECT_EQ(loaded.total_users, 1);  // counted on load, before any write
  EXPECT_EQ(loaded.total_cardinality, 2u);
  EXPECT_EQ(loaded.total_flushes, 0);
  again->Close();
}

TEST_F(LocationCacheTest, UnusableFilesLoadEmptyAndAreOverwritten) {
  const std::string good = Encode({1, 2, 3, 70000});
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"empty", [](const std::string& p) { WriteFile(p, ""); }},
      {"truncated", [&](const std::string& p) { WriteFile(p, good.substr(0, good.size() - 1)); }},
      {"corrupt", [](const std::string& p) { WriteFile(p, "not a bitmap at all"); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_);
    fs::create_directory(store_);
    c.make(FileOf(7));
    auto store = NewStore();
    auto b = store->GetOrCreate(7);
    EXPECT_EQ(b->GetCardinality(), 0u);
    // An unusable file loads as an empty, clean bitmap; nothing is written until Add makes it
    // dirty.
    EXPECT_FALSE(b->IsDirty());
    store->Add(7, 99);
    store->Close();
    // In the "directory" case the directory still sits at the file name, so the write fails and is
    // counted; in the other cases it is replaced by a file holding only the new key.
    if (fs::is_directory(FileOf(7))) {
      EXPECT_EQ(store->Stats().failed_flushes, 1);  // cannot replace a directory
    } else {
      EXPECT_EQ(KeysOf(FileOf(7)), (std::set<uint32_t>{99}));
      EXPECT_EQ(store->Stats().failed_flushes, 0);
    }
  }
}

TEST_F(LocationCacheTest, SymlinkedOrBlockedStoreIsNeverFollowed) {
  const std::string target = base_ + "/elsewhere";
  fs::create_directory(target);
  WriteFile(target + "/u5.bin", Encode({11}));

  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"store is a symlink", [&] { fs::create_directory_symlink(target, store_); }},
      {"store is a file", [&] { WriteFile(store_, "x"); }},
      {"bitmap file is a symlink",
       [&] {
         fs::create_directory(store_);
         fs::create_symlink(target + "/u5.bin", FileOf(5));
       }},
      {"temporary name is a planted symlink",
       [&] {
         fs::create_directory(store_);
         fs::create_symlink(target + "/u5.bin", FileOf(5) + ".tmp");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no store; the previous case's links are removed, their targets kept.
    fs::remove_all(store_);
    c.make();
    auto store = NewStore();
    EXPECT_FALSE(store->GetOrCreate(5)->Contains(11));  // the link's target is not read
    store->Add(5, 12);
    store->Close();
    // In every case the file behind the link still holds only 11.
    EXPECT_EQ(KeysOf(target + "/u5.bin"), (std::set<uint32_t>{11})) << "target changed";
    EXPECT_TRUE(fs::is_symlink(target + "/u5.bin") == false);
  }
  // Only the planted temporary name is replaced; the write then succeeds.
  EXPECT_EQ(KeysOf(FileOf(5)), (std::set<uint32_t>{12}));
}

// A fault while writing a bitmap is counted and leaves the previous file whole; the next flush
// writes the keys again.
TEST_F(LocationCacheTest, WriteFaultsKeepThePreviousBitmap) {
  using ::sv::testing::FsFault;
  using ::sv::testing::FsOp;
  // Each error fault fails one step of the temp-file write, sync and rename; the short fault makes
  // writes transfer only part of their bytes.
  const FsFault faults[] = {
      FsFault::Error(FsOp::kOpen, "u9.bin.tmp", ENOSPC),
      FsFault::Error(FsOp::kWrite, "u9.bin", ENOSPC),
      FsFault::Error(FsOp::kWrite, "u9.bin", EIO),
      FsFault::Error(FsOp::kFsync, "u9.bin", EIO),
      FsFault::Error(FsOp::kRename, "u9.bin", EIO),
      FsFault::Short(FsOp::kWrite, 3),
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(static_cast<int>(fault.op));
    fs::remove_all(store_);
    fs::create_directory(store_);
    WriteFile(FileOf(9), Encode({1, 2}));
    ::sv::testing::FaultyFileSystem faulty(RealFileSystem());
    faulty.Inject(fault);
    // The store is declared after `faulty`, so it is destroyed first and the file system outlives
    // it.
    fs_ = &faulty;
    auto store = NewStore();
    store->Add(9, 3);
    store->Persist(9);
    // The short-write fault fires three times yet the write completes with all keys and is not
    // counted as failed, so partial writes are continued.
    EXPECT_EQ(faulty.fired(), fault.short_io ? 3 : 1);
    const bool failed = !fault.short_io;
    EXPECT_EQ(store->Stats().failed_flushes, failed ? 1 : 0);
    const std::set<uint32_t> want = failed ? std::set<uint32_t>{1, 2} : std::set<uint32_t>{1, 2, 3};
    EXPECT_EQ(KeysOf(FileOf(9)), want);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(store_)) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
    // The key is reported again and the next flush stores it.
    store->Add(9, 3);
    store->Close();
    EXPECT_EQ(KeysOf(FileOf(9)), (std::set<uint32_t>{1, 2, 3}));
    fs_ = &RealFileSystem();
  }
}

TEST_F(LocationCacheTest, FailedWriteCountsAndLeavesMemory) {
  // The store path is a regular file, so the directory cannot be made and the write fails.
  WriteFile(store_, "not a directory");
  auto store = NewStore();
  store->Add(3, 1);
  store->Persist(3);
  auto stats = store->Stats();
  EXPECT_EQ(stats.total_flushes, 1);
  EXPECT_EQ(stats.failed_flushes, 1);
  // The entry leaves memory even though its write failed.
  EXPECT_EQ(stats.cache_entries, 0);
  store->Close();
}

TEST_F(LocationCacheTest, IdlePassWritesIdleDirtyAndDropsIdleClean) {
  // The comma expression creates the store directory first, then yields the path of uid 2's file.
  WriteFile((fs::create_directory(store_), FileOf(2)), Encode({5}));
  auto store = NewStore(10, seconds(60));
  store->Add(1, 100);
  ASSERT_TRUE(store->GetOrCreate(2)->Contains(5));  // clean
  EXPECT_EQ(store->Stats().cache_entries, 2);

  // Idle for exactly the TTL: not yet.
  clock_.Advance(seconds(60));
  store->FlushIdle();
  EXPECT_EQ(store->Stats().cache_entries, 2);
  EXPECT_FALSE(fs::exists(FileOf(1)));

  // Idle time is now 61 s, above the 60 s TTL, so an entry must be idle longer than the TTL.
  clock_.Advance(seconds(1));
  store->FlushIdle();
  // The write and the drop may finish on background threads, hence the polling.
  ASSERT_TRUE(Eventually([&] { return store->Stats().cache_entries == 0; }));
  EXPECT_EQ(KeysOf(FileOf(1)), (std::set<uint32_t>{100}));
  EXPECT_EQ(KeysOf(FileOf(2)), (std::set<uint32_t>{5}));
  EXPECT_EQ(store->Stats().total_flushes, 1);  // the clean one was only dropped
  store->Close();
}

TEST_F(LocationCacheTest, FlushLoopRunsOnTheClock) {
  auto store = NewStore(10, seconds(60));
  store->Add(1, 100);
  // Waits until the flush loop waits on the fake clock, so the advances below reach it.
  clock_.AwaitWaiters(1);
  ASSERT_TRUE(Eventually([&] {
    // Each poll moves the clock 61 s more, until a loop pass finds the entry idle and writes it.
    clock_.Advance(seconds(61));
    return store->Stats().cache_entries == 0;
  }));
  EXPECT_EQ(KeysOf(FileOf(1)), (std::set<uint32_t>{100}));
  store->Close();
}

TEST_F(LocationCacheTest, EvictionAboveSoftLimitRemovesLeastRecentlyUsed) {
  // Last access: uid 1 at 10 ms (the lookup), uid 2 at 5 ms, uid 3 at 15 ms, so uid 2 is the least
  // recently used.
  auto store = NewStore(/*soft_limit=*/2);
  store->Add(1, 10);
  clock_.Advance(std::chrono::milliseconds(5));
  store->Add(2, 20);
  clock_.Advance(std::chrono::milliseconds(5));
  (void)store->GetOrCreate(1);  // uid 2 is now the least recently used
  clock_.Advance(std::chrono::milliseconds(5));
  store->Add(3, 30);  // third entry: above the limit

  ASSERT_TRUE(Eventually([&] { return store->Stats().cache_entries == 2; }));
  EXPECT_EQ(KeysOf(FileOf(2)), (std::set<uint32_t>{20}));
  // uid 1 stays in memory, so its file appears only at Close.
  EXPECT_FALSE(fs::exists(FileOf(1)));
  // The evicted uid is read back from its file.
  EXPECT_TRUE(store->GetOrCreate(2)->Contains(20));
  store->Close();
  EXPECT_EQ(KeysOf(FileOf(1)), (std::set<uint32_t>{10}));
  EXPECT_EQ(KeysOf(FileOf(3)), (std::set<uint32_t>{30}));
}

TEST_F(LocationCacheTest, StatsJsonOmitsZeros) {
  ShardedBitmapManagerStats s;
  JsonWriter w;
  s.ToJson(w);
  // Zero fields are left out; here every field is zero.
  EXPECT_EQ(w.str(), "{}");
  s.cache_entries = 2;
  s.total_cardinality = 9;
  s.last_flush_timestamp = 1600000000000;
  JsonWriter w2;
  s.ToJson(w2);
  EXPECT_EQ(w2.str(),
            R"({"cache_entries":2,"total_cardinality":9,"last_flush_timestamp":1600000000000})");

  PersistedLocationCacheDiskStats d;
  d.file_count = 1;
  d.cache_load_errors = 3;
  JsonWriter w3;
  d.ToJson(w3);
  EXPECT_EQ(w3.str(), R"({"file_count":1,"cache_load_errors":3})");

  ReportedLocationCacheSettings settings;
  JsonWriter w4;
  settings.ToJson(w4);
  EXPECT_EQ(w4.str(), "{}");
  // Unset settings fall back to their defaults: soft limit 10, TTLs 60 s.
  EXPECT_EQ(settings.EffectiveSoftLimit(), 10);
  EXPECT_EQ(settings.InactiveTtl(), seconds(60));
  // A negative value counts as unset too.
  settings.dirty_ttl_secs = -5;
  EXPECT_EQ(settings.DirtyTtl(), seconds(60));
}

TEST_F(LocationCacheTest, DiskStatsCountFilesSizesAndLoadErrors) {
  PersistedLocationCacheDiskStats missing;
  Status st = PrimaryLocationCacheDiskStats(base_, missing);
  ASSERT_FALSE(st.ok());
  // A missing store is an error, not all-zero figures.
  EXPECT_EQ(st.error().code, "file_not_found");

  fs::create_directory(store_);
  const std::string a = Encode({1, 2, 3});
  const std::string b = Encode({9, 70000});
  WriteFile(FileOf(1), a);
  WriteFile(FileOf(2), b);
  WriteFile(FileOf(3), "garbage");
  fs::create_directory(store_ + "/sub");
  WriteFile(store_ + "/sub/u4.bin", Encode({5}));
  fs::create_symlink(FileOf(1), store_ + "/link.bin");  // not followed, not counted

  PersistedLocationCacheDiskStats d;
  ASSERT_TRUE(PrimaryLocationCacheDiskStats(base_, d).ok());
  // Four files: u1, u2, u3 and sub/u4; the walk goes into subdirectories and skips the symlink.
  EXPECT_EQ(d.file_count, 4);
  // "garbage" adds its 7 bytes to the total but is below the largest, which comes from a or b.
  EXPECT_EQ(d.total_size, static_cast<int64_t>(a.size() + b.size() + 7 + Encode({5}).size()));
  EXPECT_EQ(d.largest_size, static_cast<int64_t>(std::max(a.size(), b.size())));
  // 3 + 2 + 1 keys from the decodable files; the garbage file counts only as a load error.
  EXPECT_EQ(d.total_cardinality, 3u + 2u + 1u);
  EXPECT_EQ(d.cache_load_errors, 1);
}

TEST_F(LocationCacheTest, PersistentCacheSeedsAndAddsOnMiss) {
  ReportedLocationCacheSettings settings;
  auto cache = PersistentLocationCache::Open(RealFileSystem(), base_, false, settings, clock_);
  // Seeded on the first open of a base with no "loc"; the second open below is not.
  EXPECT_TRUE(cache->is_initial_seed());
  EXPECT_FALSE(cache->is_rebuild());
  // Without a rebuild one manager serves both reads and writes.
  EXPECT_EQ(&cache->reader(), &cache->writer());
  cache->AddOnMiss(1000, 5);
  // The second call finds key 5 already held and adds nothing; one uid gives one flush below.
  cache->AddOnMiss(1000, 5);
  EXPECT_TRUE(cache->Contains(1000, 5));
  ASSERT_TRUE(cache->Close(true).ok());
  EXPECT_EQ(KeysOf(FileOf(1000)), (std::set<uint32_t>{5}));
  EXPECT_EQ(cache->reader().Stats().total_flushes, 1);

  auto again = PersistentLocationCache::Open(RealFileSystem(), base_, false, settings, clock_);
  EXPECT_FALSE(again->is_initial_seed());
  EXPECT_TRUE(again->Contains(1000, 5));
  ASSERT_TRUE(again->Close(true).ok());
}

TEST_F(LocationCacheTest, RebuildReadsOldStoreWritesNewAndSwapsOnCompletion) {
  fs::create_directory(store_);
  WriteFile(FileOf(1), Encode({1, 2}));
  WriteFile(FileOf(9), Encode({90}));  // a uid the rebuild never sees: gone after the swap
  ReportedLocationCacheSettings settings;

  // An incomplete rebuild leaves both stores.
  auto partial = PersistentLocationCache::Open(RealFileSystem(), base_, true, settings, clock_);
  EXPECT_FALSE(partial->is_initial_seed());
  EXPECT_TRUE(partial->Contains(1, 1));
  partial->Add(1, 3);
  // An incomplete close writes "loc.tmp" but swaps nothing, so "loc" keeps 1 and 2.
  ASSERT_TRUE(partial->Close(false).ok());
  EXPECT_EQ(KeysOf(FileOf(1)), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(KeysOf(base_ + "/loc.tmp/u1.bin"), (std::set<uint32_t>{3}));

  // A later rebuild goes on with what "loc.tmp" holds and swaps it in.
  auto cache = PersistentLocationCache::Open(RealFileSystem(), base_, true, settings, clock_);
  cache->AddOnMiss(1, 1);  // the old store knows it: not added
  cache->AddOnMiss(1, 4);
  cache->Add(2, 20);
  ASSERT_TRUE(cache->Close(true).ok());
  EXPECT_FALSE(fs::exists(base_ + "/loc.tmp"));
  // After the swap "loc" holds only the rebuild's keys: 3 from the partial run, 4 from this one;
  // old keys 1, 2 and uid 9 are gone.
  EXPECT_EQ(KeysOf(FileOf(1)), (std::set<uint32_t>{3, 4}));
  EXPECT_EQ(KeysOf(FileOf(2)), (std::set<uint32_t>{20}));
  EXPECT_FALSE(fs::exists(FileOf(9)));
}

TEST_F(LocationCacheTest, RebuildWithoutPrimaryStoreFailsAndKeepsRebuild) {
  CounterCapture counters;
  std::vector<std::string> monitored;
  ReportedLocationCacheSettings settings;
  auto cache =
      PersistentLocationCache::Open(RealFileSystem(), base_, true, settings, clock_,
                                    [&](std::string_view key, const AgentError& err) {
                                      monitored.push_back(std::string(key) + ":" + err.code);
                                    });
  // With no "loc" to read, a rebuild also opens as an initial seed.
  EXPECT_TRUE(cache->is_initial_seed());
  cache->Add(1, 5);
  Status st = cache->Close(true);
  ASSERT_FALSE(st.ok());
  // The swap fails with no primary store; the error is returned, counted once and sent to the
  // monitor under the same name as its code.
  EXPECT_EQ(st.error().code, "location_cache_rebuild_failed");
  EXPECT_EQ(counters.Count("location_cache_rebuild_failed"), 1);
  EXPECT_EQ(
      monitored,
      (std::vector<std::string>{"location_cache_rebuild_failed:location_cache_rebuild_failed"}));
  // The failed swap leaves the rebuilt store in place.
  EXPECT_EQ(KeysOf(base_ + "/loc.tmp/u1.bin"), (std::set<uint32_t>{5}));
  EXPECT_TRUE(cache->Close(true).ok());  // a second close does nothing
  EXPECT_EQ(counters.Count("location_cache_rebuild_failed"), 1);
}

TEST_F(LocationCacheTest, PurgeRemovesBothStoresWithoutFollowingLinks) {
  const std::string outside = base_ + "/outside";
  fs::create_directory(outside);
  WriteFile(outside + "/keep", "x");
  fs::create_directory(store_);
  WriteFile(FileOf(1), Encode({1}));
  fs::create_directory_symlink(outside, store_ + "/link");
  fs::create_directory(base_ + "/loc.tmp");
  ASSERT_TRUE(PurgeLocationCacheStores(base_).ok());
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_FALSE(fs::exists(base_ + "/loc.tmp"));
  // The link inside the store is removed without deleting what it points to.
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  // Purging when neither store exists still succeeds.
  ASSERT_TRUE(PurgeLocationCacheStores(base_).ok());  // nothing left: fine
}

}  // namespace
}  // namespace sv
