// The reported-location cache: which file locations (32-bit MurmurHash3 keys of full paths) the
// agent has already reported, one Roaring bitmap per file-owner uid, on disk under the agent's
// working directory and in memory on demand.
//
// ShardedBitmapManager is one store ("loc" or "loc.tmp"): a directory of "u<uid>.bin" files in
// the portable Roaring format. GetOrCreate loads a uid's bitmap on first use (a missing or
// malformed file gives an empty one); a background flush loop writes bitmaps that are dirty and
// idle and drops idle clean ones; above the soft limit an eviction pass writes or drops the least
// recently used one. A write goes to "u<uid>.bin.tmp", is synced and renamed into place, so a
// crash leaves either the old or the new bitmap, never a torn one. While a bitmap is being
// written, GetOrCreate waits for the write and reloads.
//
// Store directories are opened without following links; a store that is a symlink, not a
// directory or not writable loads as empty and counts failed flushes.
//
// PersistentLocationCache is what a full sync opens: one store serving reads and writes, or
// during a rebuild the old store for reads and "loc.tmp" for writes, swapped in on completion.
//
// Thread safety: every method of ShardedBitmapManager and PersistentLocationCache may be called
// from any thread until Close. Lock order: the store's map lock, then a bitmap's own lock; the
// statistics lock is taken alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/executor.h"
#include "base/json_writer.h"
#include "base/notification.h"
#include "base/wait_group.h"
#include "base/worker.h"
#include "file/concurrent_bitmap.h"
#include "os/file_system.h"

namespace sv {

inline constexpr char kLocationStoreDir[] = "loc";
inline constexpr char kLocationRebuildStoreDir[] = "loc.tmp";
inline constexpr std::string_view kLocationCacheRebuildFailed = "location_cache_rebuild_failed";
inline constexpr std::string_view kLocationCacheWriteFailed = "location_cache_write_failed";

// Settings group "reported_location_cache_v2".
struct ReportedLocationCacheSettings {
  bool enabled = false;
  uint64_t high_throughput_ttl_secs = 0;  // partitioned bitmap window; 48 hours when 0
  int64_t soft_limit = 0;                 // 10 when not positive
  int64_t inactive_ttl_secs = 0;          // 60 when not positive
  int64_t dirty_ttl_secs = 0;             // 60 when not positive

  int64_t EffectiveSoftLimit() const { return soft_limit > 0 ? soft_limit : 10; }
  Duration InactiveTtl() const;
  Duration DirtyTtl() const;
  void ToJson(JsonWriter& w) const;
};

// "u<uid>.bin"
std::string LocationBitmapFileName(uint32_t uid);

struct ShardedBitmapManagerStats {
  int64_t cache_entries = 0;
  int64_t flushing_count = 0;
  int64_t total_users = 0;
  uint64_t total_cardinality = 0;
  int64_t total_flushes = 0;
  int64_t failed_flushes = 0;
  int64_t total_flush_duration_millis = 0;
  int64_t total_blocking_flush_duration_millis = 0;
  int64_t last_flush_timestamp = 0;
  void ToJson(JsonWriter& w) const;
};

class ShardedBitmapManager {
 public:
  // Starts the flush loop (period `ttl`). `dir` is the store directory; it is created on the
  // first write. REQUIRES: ttl > 0.
  // Bitmap files are replaced whole through `fs`, which must outlive the manager.
  ShardedBitmapManager(FileSystem& fs, std::string dir, int64_t soft_limit, Duration ttl,
                       Duration flush_ttl, const Clock& clock);
  ~ShardedBitmapManager();  // closes
  ShardedBitmapManager(const ShardedBitmapManager&) = delete;
  ShardedBitmapManager& operator=(const ShardedBitmapManager&) = delete;

  // The uid's bitmap, loaded from disk or new and empty. A bitmap that Add refuses (retired)
  // must be looked up again.
  std::shared_ptr<ConcurrentBitmap> GetOrCreate(uint32_t uid);
  // Adds the key to the uid's bitmap, looking it up again if it left memory meanwhile.
  void Add(uint32_t uid, uint32_t key);
  ShardedBitmapManagerStats Stats() const;
  // Writes every dirty bitmap, stops the flush loop and waits for all writes. Idempotent.
  void Close();

  const std::string& dir() const { return dir_; }
  // Writes the uid's bitmap now when it is dirty and removes it from memory (as the flush loop
  // does); exposed for the scan's end and for tests.
  void Persist(uint32_t uid);
  // One pass of the flush loop / the eviction pass, run in the caller's thread.
  void FlushIdle();
  void EvictOne();

 private:
  struct Entry {
    std::shared_ptr<ConcurrentBitmap> bitmap;
    std::atomic<int64_t> last_access{0};
    // Set while the bitmap is written; notified when the write ended. Guarded by cache_mu_.
    std::shared_ptr<Notification> flushing;
  };

  // Writes `bytes` as the uid's file; true when the rename succeeded.
  bool WriteFile(uint32_t uid, const std::string& bytes);
  // The uid's bitmap from its file, or a new empty one; `from_disk` tells which.
  std::shared_ptr<ConcurrentBitmap> Load(uint32_t uid, bool* from_disk);
  void RemoveIfClean(uint32_t uid, const std::shared_ptr<Entry>& entry);
  void InBackground(std::function<void()> task);
  void FlushLoop(const Context& ctx);

  const std::string dir_;
  const int64_t soft_limit_;
  const Duration ttl_;
  const Duration flush_ttl_;
  const Clock& clock_;

  mutable std::shared_mutex cache_mu_;
  std::unordered_map<uint32_t, std::shared_ptr<Entry>> cache_;

  WaitGroup persists_;  // Persist calls running

  mutable std::mutex stats_mu_;
  std::map<uint32_t, uint64_t> cardinality_;
  int64_t total_flushes_ = 0;
  int64_t failed_flushes_ = 0;
  int64_t total_flush_ms_ = 0;
  int64_t total_blocking_ms_ = 0;
  int64_t last_flush_ms_ = 0;

  std::atomic<bool> eviction_pending_{false};
  std::once_flag shutdown_once_;
  FileSystem& fs_;
  Executor background_;
  Worker flush_loop_;
};

class PersistentLocationCache {
 public:
  using LogMonitorFn = std::function<void(std::string_view key, const AgentError&)>;

  // Opens the cache over "<sorvel_directory>/loc" (and "loc.tmp" when rebuilding).
  // `log_monitor` receives rebuild failures; may be empty.
  static std::unique_ptr<PersistentLocationCache> Open(
      FileSystem& fs, const std::string& sorvel_directory, bool is_rebuild,
      const ReportedLocationCacheSettings& settings, const Clock& clock,
      LogMonitorFn log_monitor = {});
  ~PersistentLocationCache();

  void Add(uint32_t uid, uint32_t key);
  // Adds the key when the reader's bitmap for the uid does not hold it.
  void AddOnMiss(uint32_t uid, uint32_t key);
  // The reader's bitmap holds the key.
  bool Contains(uint32_t uid, uint32_t key);
  // Closes both stores; when rebuilding and `completed`, swaps "loc.tmp" in as "loc". The error
  // of a failed swap is also counted and sent to the log monitor. Idempotent.
  Status Close(bool completed);

  bool is_rebuild() const { return is_rebuild_; }
  bool is_initial_seed() const { return is_initial_seed_; }
  ShardedBitmapManager& reader() { return *reader_; }
  ShardedBitmapManager& writer() { return *writer_; }

 private:
  PersistentLocationCache() = default;
  Status SwapRebuilt();

  std::string base_;
  std::shared_ptr<ShardedBitmapManager> reader_;
  std::shared_ptr<ShardedBitmapManager> writer_;
  bool is_rebuild_ = false;
  bool is_initial_seed_ = false;
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  LogMonitorFn log_monitor_;
};

struct PersistedLocationCacheDiskStats {
  int64_t file_count = 0;
  int64_t largest_size = 0;
  int64_t total_size = 0;
  uint64_t total_cardinality = 0;
  int64_t cache_load_errors = 0;
  void ToJson(JsonWriter& w) const;
};

// Walks a store directory (without following links) and fills `out`; the first walk error ends
// the walk and is returned with the figures gathered so far. A store that does not exist gives
// the error "file_not_found".
Status ReadLocationCacheDiskStats(const std::string& store_dir,
                                  PersistedLocationCacheDiskStats& out);
Status PrimaryLocationCacheDiskStats(const std::string& sorvel_directory,
                                     PersistedLocationCacheDiskStats& out);
Status RebuildLocationCacheDiskStats(const std::string& sorvel_directory,
                                     PersistedLocationCacheDiskStats& out);
// Deletes the "loc" and "loc.tmp" stores (without following links). Missing stores are fine.
Status PurgeLocationCacheStores(const std::string& sorvel_directory);

}  // namespace sv
