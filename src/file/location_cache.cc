/*
 * Keeps, for each user id, a bitmap of location keys in memory and on disk. ShardedBitmapManager
 * maps each uid to an Entry that holds the bitmap, its last access time and, while a write is
 * under way, a flushing notification. GetOrCreate loads a missing bitmap from u<uid>.bin, and
 * Persist writes a snapshot by atomic replace and then drops the entry if it is clean. Writes are
 * triggered by the idle sweep in FlushLoop, by soft-limit eviction on a background pool, and by
 * Close. PersistentLocationCache pairs a reader manager with a writer manager; in rebuild mode the
 * writer fills a separate store, which replaces the primary when Close reports completion.
 */
#include "file/location_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/log.h"
#include "os/file_util.h"
#include "os/remove_tree.h"
#include "os/sys_error.h"

namespace sv {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Depth bound of the store walks: stores are flat; anything deeper is not ours.
constexpr int kMaxWalkDepth = 16;

AgentError IoError(std::string_view code, int err, std::string_view where) {
  // Message shape: "err: <errno text>, location: <where>".
  return MakeAgentError(code, "err: " + ErrnoText(err) + ", location: " + std::string(where));
}

int OpenDirNoFollow(int parent_fd, const char* name) {
  return openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Sums regular files under the store, recursing into subdirectories down to depth 16 and skipping
// deeper ones and non-regular entries. The first stat or open error stops the walk and is
// returned, while a bitmap that fails to load only raises cache_load_errors. Results add onto out
// and never reset it.
Status WalkStats(int dir_fd, const std::string& where, int depth,
                 PersistedLocationCacheDiskStats& out) {
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate is
  // used and the caller's dir_fd stays open.
  int fd = dup(dir_fd);
  if (fd < 0) return IoError(kLocationCacheLoadFailed, errno, where);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    close(fd);
    return IoError(kLocationCacheLoadFailed, err, where);
  }
  Status status;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = IoError(kLocationCacheLoadFailed, errno, where + "/" + name);
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxWalkDepth) continue;
      int sub = OpenDirNoFollow(dirfd(d), name.c_str());
      if (sub < 0) {
        status = IoError(kLocationCacheLoadFailed, errno, where + "/" + name);
        break;
      }
      status = WalkStats(sub, where + "/" + name, depth + 1, out);
      close(sub);
      if (!status.ok()) break;
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    ++out.file_count;
    out.total_size += st.st_size;
    if (st.st_size > out.largest_size) out.largest_size = st.st_size;
    // The file itself is loaded (through its own directory), never a same-named file elsewhere.
    auto loaded = LoadConcurrentBitmapAt(dirfd(d), name);
    if (loaded.ok()) {
      out.total_cardinality += loaded.value()->GetCardinality();
    } else {
      ++out.cache_load_errors;
    }
    errno = 0;
  }
  closedir(d);
  return status;
}

}  // namespace

Duration ReportedLocationCacheSettings::InactiveTtl() const {
  // A zero or negative setting falls back to 60 seconds; DirtyTtl below does the same.
  return std::chrono::seconds(inactive_ttl_secs > 0 ? inactive_ttl_secs : 60);
}

Duration ReportedLocationCacheSettings::DirtyTtl() const {
  return std::chrono::seconds(dirty_ttl_secs > 0 ? dirty_ttl_secs : 60);
}

void ReportedLocationCacheSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.BoolOmitFalse("enabled", enabled);
  w.IntOmitZero("high_throughput_ttl_secs", high_throughput_ttl_secs);
  w.IntOmitZero("soft_limit", soft_limit);
  w.IntOmitZero("inactive_ttl_secs", inactive_ttl_secs);
  w.IntOmitZero("dirty_ttl_secs", dirty_ttl_secs);
  w.EndObject();
}

// e.g. uid 1000 gives "u1000.bin".
std::string LocationBitmapFileName(uint32_t uid) {
  // Appended piecewise: GCC 12 at -O3 warns falsely about `"u" + std::to_string(...)`.
  std::string name = "u";
  name += std::to_string(uid);
  name += ".bin";
  return name;
}

void ShardedBitmapManagerStats::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("cache_entries", cache_entries);
  w.IntOmitZero("flushing_count", flushing_count);
  w.IntOmitZero("total_users", total_users);
  w.IntOmitZero("total_cardinality", total_cardinality);
  w.IntOmitZero("total_flushes", total_flushes);
  w.IntOmitZero("failed_flushes", failed_flushes);
  w.IntOmitZero("total_flush_duration_millis", total_flush_duration_millis);
  w.IntOmitZero("total_blocking_flush_duration_millis", total_blocking_flush_duration_millis);
  w.IntOmitZero("last_flush_timestamp", last_flush_timestamp);
  w.EndObject();
}

void PersistedLocationCacheDiskStats::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.IntOmitZero("file_count", file_count);
  w.IntOmitZero("largest_size", largest_size);
  w.IntOmitZero("total_size", total_size);
  w.IntOmitZero("total_cardinality", total_cardinality);
  w.IntOmitZero("cache_load_errors", cache_load_errors);
  w.EndObject();
}

// A non-positive soft limit becomes 10 and a non-positive ttl becomes 60 s. The flush loop starts
// here, so FlushIdle runs once every ttl_ until Close stops it.
ShardedBitmapManager::ShardedBitmapManager(FileSystem& fs, std::string dir, int64_t soft_limit,
                                           Duration ttl, Duration flush_ttl, const Clock& clock)
    : dir_(std::move(dir)),
      soft_limit_(soft_limit > 0 ? soft_limit : 10),
      ttl_(ttl > Duration::zero() ? ttl : Duration(std::chrono::seconds(60))),
      flush_ttl_(flush_ttl),
      clock_(clock),
      fs_(fs),
      background_("location-cache-flush", 1, 256) {
  flush_loop_ = Worker::Start(
      "location-cache-flush-loop", [this](const Context& ctx) { FlushLoop(ctx); },
      Context::Background(clock_));
}

ShardedBitmapManager::~ShardedBitmapManager() { Close(); }

// Any failure yields an empty bitmap, and only a missing file goes unlogged; from_disk is set only
// on success. GetOrCreate calls this while holding the exclusive map lock, so other lookups wait
// for the read.
std::shared_ptr<ConcurrentBitmap> ShardedBitmapManager::Load(uint32_t uid, bool* from_disk) {
  int dfd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::make_shared<ConcurrentBitmap>();
  auto loaded = LoadConcurrentBitmapAt(dfd, LocationBitmapFileName(uid));
  close(dfd);
  if (!loaded.ok()) {
    if (loaded.error().code != "file_not_found") {
      LogDebug("location cache: bitmap unreadable, starting empty",
               {{"uid", std::to_string(uid)}, {"error", loaded.error().details}});
    }
    return std::make_shared<ConcurrentBitmap>();
  }
  *from_disk = true;
  return loaded.value();
}

// The fast path uses the shared lock; a miss re-checks under the exclusive lock before inserting,
// because another thread may have inserted in between. If the entry is being flushed, the caller
// waits on its notification and loops, since Persist may have erased the entry and the next pass
// must reload it.
std::shared_ptr<ConcurrentBitmap> ShardedBitmapManager::GetOrCreate(uint32_t uid) {
  for (;;) {
    const int64_t now = clock_.WallNowMs();
    std::shared_ptr<Notification> wait_for;
    {
      std::shared_lock lock(cache_mu_);
      auto it = cache_.find(uid);
      if (it != cache_.end()) {
        if (!it->second->flushing) {
          it->second->last_access.store(now);
          return it->second->bitmap;
        }
        wait_for = it->second->flushing;
      }
    }
    if (!wait_for) {
      std::shared_ptr<ConcurrentBitmap> bitmap;
      bool over_limit = false;
      bool loaded_from_disk = false;
      {
        std::unique_lock lock(cache_mu_);
        auto it = cache_.find(uid);
        if (it != cache_.end()) {
          if (!it->second->flushing) {
            it->second->last_access.store(now);
            return it->second->bitmap;
          }
          wait_for = it->second->flushing;
        } else {
          auto entry = std::make_shared<Entry>();
          entry->bitmap = Load(uid, &loaded_from_disk);
          entry->last_access.store(now);
          bitmap = entry->bitmap;
          cache_.emplace(uid, std::move(entry));
          over_limit = static_cast<int64_t>(cache_.size()) > soft_limit_;
        }
      }
      if (bitmap) {
        if (loaded_from_disk) {
          // Recorded after the map lock is released: the statistics lock is taken alone.
          const uint64_t card = bitmap->GetCardinality();
          std::lock_guard lock(stats_mu_);
          cardinality_[uid] = card;
        }
        // exchange lets at most one eviction be queued; the task clears the flag before evicting,
        // so inserts that exceed the limit meanwhile can queue another.
        if (over_limit && !eviction_pending_.exchange(true)) {
          InBackground([this] {
            eviction_pending_.store(false);
            EvictOne();
          });
        }
        return bitmap;
      }
    }
    // Time spent blocked behind a flush is added to total_blocking_ms_, which Stats reports.
    const MonoTime start = clock_.MonotonicNow();
    wait_for->Wait();
    const int64_t waited = duration_cast<milliseconds>(clock_.MonotonicNow() - start).count();
    std::lock_guard lock(stats_mu_);
    total_blocking_ms_ += waited;
  }
}

void ShardedBitmapManager::Add(uint32_t uid, uint32_t key) {
  // Looks the entry up again on every try until Add returns true, so each try uses whatever entry
  // is current; Persist retires bitmaps and may erase their entries in between.
  while (!GetOrCreate(uid)->Add(key)) {
  }
}

// Mkdir errors are ignored because the no-follow stat that follows catches them and also refuses a
// symlink standing in for the directory. The file is replaced atomically with mode 0600, and false
// means nothing new landed.
bool ShardedBitmapManager::WriteFile(uint32_t uid, const std::string& bytes) {
  (void)fs_.MkdirAt(AT_FDCWD, dir_, 0700);  // errors show up below
  // The store is the agent's own directory: a link in its place is not written through.
  auto st = fs_.FstatAt(AT_FDCWD, dir_, AT_SYMLINK_NOFOLLOW);
  if (!st.ok() || !S_ISDIR(st.value().st_mode)) {
    LogWarning("location cache: store directory unusable",
               {{"dir", dir_},
                {"error", st.ok() ? std::string("not a directory") : st.error().Message()}});
    return false;
  }
  const std::string name = LocationBitmapFileName(uid);
  // Synced and renamed into place: a crash leaves the old bitmap or the whole new one.
  auto written = ReplaceFileAtomically(fs_, dir_ + "/" + name, bytes, 0600);
  if (!written.ok()) {
    LogWarning("location cache: bitmap write failed",
               {{"dir", dir_}, {"file", name}, {"error", written.error().Message()}});
    return false;
  }
  return true;
}

void ShardedBitmapManager::Persist(uint32_t uid) {
  // Every path through Persist calls finish, so persists_ balances and Close can wait for writes
  // still in progress.
  persists_.Add();
  auto finish = [this] { persists_.Done(); };
  std::shared_ptr<Entry> entry;
  {
    std::unique_lock lock(cache_mu_);
    auto it = cache_.find(uid);
    // Skips a uid with no entry, one already being flushed, or a clean bitmap.
    if (it == cache_.end() || it->second->flushing || !it->second->bitmap->IsDirty()) {
      lock.unlock();
      finish();
      return;
    }
    entry = it->second;
    // Setting the notification under the lock makes GetOrCreate callers wait instead of adding to
    // a bitmap that is about to be retired.
    entry->flushing = std::make_shared<Notification>();
  }
  const int64_t start_ms = clock_.WallNowMs();
  const MonoTime start = clock_.MonotonicNow();
  // The snapshot and the write happen outside the map lock; ClearDirtyIf with the snapshot version
  // leaves the bitmap dirty if keys arrived after the snapshot.
  ConcurrentBitmap::Snapshot snap = entry->bitmap->TakeSnapshot();
  const bool renamed = WriteFile(uid, snap.bytes);
  if (renamed) entry->bitmap->ClearDirtyIf(snap.version);
  {
    std::lock_guard lock(stats_mu_);
    cardinality_[uid] = snap.cardinality;
    ++total_flushes_;
    if (!renamed) ++failed_flushes_;
    total_flush_ms_ += duration_cast<milliseconds>(clock_.MonotonicNow() - start).count();
    last_flush_ms_ = start_ms;
  }
  {
    std::unique_lock lock(cache_mu_);
    std::shared_ptr<Notification> signal = std::move(entry->flushing);
    entry->flushing = nullptr;
    // A failed write leaves memory all the same (the keys count as unknown and are reported
    // again). A bitmap that got new keys during a successful write stays, dirty.
    bool leave = true;
    if (renamed) {
      leave = entry->bitmap->RetireIfClean();
    } else {
      entry->bitmap->Retire();
    }
    auto it = cache_.find(uid);
    // Erased only if the map still holds this same entry.
    if (leave && it != cache_.end() && it->second == entry) cache_.erase(it);
    // Waiters wake under the lock, after the entry is gone or kept, so their retry sees the final
    // state.
    signal->Notify();
  }
  finish();
}

// Does nothing if the entry was replaced or is flushing; a bitmap that is still dirty at retire
// time stays.
void ShardedBitmapManager::RemoveIfClean(uint32_t uid, const std::shared_ptr<Entry>& entry) {
  std::unique_lock lock(cache_mu_);
  auto it = cache_.find(uid);
  if (it == cache_.end() || it->second != entry || entry->flushing) return;
  if (entry->bitmap->RetireIfClean()) cache_.erase(it);
}

void ShardedBitmapManager::InBackground(std::function<void()> task) {
  // When the queue is full the work is dropped: the entry stays and a later pass picks it up.
  (void)background_.TrySubmit(std::move(task));
}

// Idle entries are gathered under the shared lock and handled outside it; with a 60 s ttl, an
// entry last touched 61 s ago counts as idle. Dirty ones are persisted in the background and clean
// ones are removed.
void ShardedBitmapManager::FlushIdle() {
  const int64_t now = clock_.WallNowMs();
  const int64_t ttl_ms = duration_cast<milliseconds>(ttl_).count();
  std::vector<std::pair<uint32_t, std::shared_ptr<Entry>>> idle;
  {
    std::shared_lock lock(cache_mu_);
    for (const auto& [uid, entry] : cache_) {
      if (entry->flushing) continue;
      if (now - entry->last_access.load() > ttl_ms) idle.emplace_back(uid, entry);
    }
  }
  for (auto& [uid, entry] : idle) {
    if (entry->bitmap->IsDirty()) {
      uint32_t u = uid;
      InBackground([this, u] { Persist(u); });
    } else {
      RemoveIfClean(uid, entry);
    }
  }
}

void ShardedBitmapManager::EvictOne() {
  // The least recently used entry that is not being written goes, whatever its age: the soft
  // limit is what bounds memory, and the dirty TTL only matters for ordering, which LRU already
  // gives.
  uint32_t uid = 0;
  std::shared_ptr<Entry> victim;
  {
    std::shared_lock lock(cache_mu_);
    // The size is re-checked because entries may have left since the eviction was queued.
    if (static_cast<int64_t>(cache_.size()) <= soft_limit_) return;
    for (const auto& [u, entry] : cache_) {
      if (entry->flushing) continue;
      if (!victim || entry->last_access.load() < victim->last_access.load()) {
        victim = entry;
        uid = u;
      }
    }
  }
  if (!victim) return;
  // A dirty victim is written synchronously on the background thread that runs this eviction.
  if (victim->bitmap->IsDirty()) {
    Persist(uid);
  } else {
    RemoveIfClean(uid, victim);
  }
}

void ShardedBitmapManager::FlushLoop(const Context& ctx) {
  while (ctx.Sleep(ttl_)) FlushIdle();
}

// The two locks are taken one after the other, never nested, so the counts from the map and from
// the statistics may belong to slightly different moments.
ShardedBitmapManagerStats ShardedBitmapManager::Stats() const {
  ShardedBitmapManagerStats s;
  {
    std::shared_lock lock(cache_mu_);
    s.cache_entries = static_cast<int64_t>(cache_.size());
    for (const auto& [uid, entry] : cache_) {
      if (entry->flushing) ++s.flushing_count;
    }
  }
  std::lock_guard lock(stats_mu_);
  s.total_users = static_cast<int64_t>(cardinality_.size());
  for (const auto& [uid, card] : cardinality_) s.total_cardinality += card;
  s.total_flushes = total_flushes_;
  s.failed_flushes = failed_flushes_;
  s.total_flush_duration_millis = total_flush_ms_;
  s.total_blocking_flush_duration_millis = total_blocking_ms_;
  s.last_flush_timestamp = last_flush_ms_;
  return s;
}

void ShardedBitmapManager::Close() {
  // Order matters: the sweep stops first so that it queues nothing new, dirty bitmaps are written
  // synchronously, then the pool shuts down and the code waits for queued persists before clearing
  // the map. call_once makes repeated Close calls no-ops.
  std::call_once(shutdown_once_, [this] {
    flush_loop_.Stop();
    flush_loop_.Join();
    std::vector<uint32_t> dirty;
    {
      std::shared_lock lock(cache_mu_);
      for (const auto& [uid, entry] : cache_) {
        if (!entry->flushing && entry->bitmap->IsDirty()) dirty.push_back(uid);
      }
    }
    for (uint32_t uid : dirty) Persist(uid);
    background_.Shutdown();
    persists_.Wait();
    std::unique_lock lock(cache_mu_);
    cache_.clear();
  });
}

std::unique_ptr<PersistentLocationCache> PersistentLocationCache::Open(
    FileSystem& fs, const std::string& sorvel_directory, bool is_rebuild,
    const ReportedLocationCacheSettings& settings, const Clock& clock, LogMonitorFn log_monitor) {
  std::unique_ptr<PersistentLocationCache> c(new PersistentLocationCache());
  c->base_ = sorvel_directory;
  c->log_monitor_ = std::move(log_monitor);
  c->is_rebuild_ = is_rebuild;
  const std::string primary = sorvel_directory + "/" + kLocationStoreDir;
  struct stat st {};
  // Only ENOENT marks an initial seed; any other lstat error does not.
  c->is_initial_seed_ = lstat(primary.c_str(), &st) != 0 && errno == ENOENT;
  const int64_t limit = settings.EffectiveSoftLimit();
  c->reader_ = std::make_shared<ShardedBitmapManager>(fs, primary, limit, settings.InactiveTtl(),
                                                      settings.DirtyTtl(), clock);
  if (is_rebuild) {
    c->writer_ = std::make_shared<ShardedBitmapManager>(
        fs, sorvel_directory + "/" + kLocationRebuildStoreDir, limit, settings.InactiveTtl(),
        settings.DirtyTtl(), clock);
  } else {
    // Outside rebuild mode, reads and writes share one manager and one store.
    c->writer_ = c->reader_;
  }
  return c;
}

PersistentLocationCache::~PersistentLocationCache() { (void)Close(false); }

void PersistentLocationCache::Add(uint32_t uid, uint32_t key) { writer_->Add(uid, key); }

void PersistentLocationCache::AddOnMiss(uint32_t uid, uint32_t key) {
  // Membership is checked in the reader, so during a rebuild a key already in the primary store is
  // not added to the rebuild store.
  if (!reader_->GetOrCreate(uid)->Contains(key)) Add(uid, key);
}

bool PersistentLocationCache::Contains(uint32_t uid, uint32_t key) {
  return reader_->GetOrCreate(uid)->Contains(key);
}

// Both stores must exist; the primary is removed and the rebuilt directory is then renamed into
// its place, and each failing step returns kLocationCacheRebuildFailed with its path.
Status PersistentLocationCache::SwapRebuilt() {
  const std::string primary = base_ + "/" + kLocationStoreDir;
  const std::string rebuilt = base_ + "/" + kLocationRebuildStoreDir;
  struct stat st {};
  if (lstat(primary.c_str(), &st) != 0) {
    return IoError(kLocationCacheRebuildFailed, errno, primary);
  }
  if (lstat(rebuilt.c_str(), &st) != 0) {
    return IoError(kLocationCacheRebuildFailed, errno, rebuilt);
  }
  if (auto removed = RemoveTree(primary); !removed.ok()) {
    return MakeAgentError(kLocationCacheRebuildFailed,
                          "err: " + removed.error().Message() + ", location: " + primary);
  }
  if (rename(rebuilt.c_str(), primary.c_str()) != 0) {
    return IoError(kLocationCacheRebuildFailed, errno, rebuilt);
  }
  return Status::Ok();
}

Status PersistentLocationCache::Close(bool completed) {
  std::lock_guard lock(close_mu_);
  // The first call does the work under close_mu_; later calls return Ok at once, including the one
  // from the destructor.
  if (closed_) return Status::Ok();
  closed_ = true;
  reader_->Close();
  writer_->Close();
  // The swap happens only for a rebuild that the caller reports completed; otherwise the rebuild
  // store is left as it is.
  if (!is_rebuild_ || !completed) return Status::Ok();
  Status status = SwapRebuilt();
  if (!status.ok()) {
    // A failed swap is counted, logged and passed to the monitor if one is set, then returned.
    PostCounter(kLocationCacheRebuildFailed);
    LogError("location cache: rebuild swap failed", {{"error", status.error().details}});
    if (log_monitor_) log_monitor_(kLocationCacheRebuildFailed, status.error());
  }
  return status;
}

Status ReadLocationCacheDiskStats(const std::string& store_dir,
                                  PersistedLocationCacheDiskStats& out) {
  int fd = open(store_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // A missing store reports "file_not_found" so that callers can tell absence apart from a load
    // failure.
    return IoError(err == ENOENT ? std::string_view("file_not_found") : kLocationCacheLoadFailed,
                   err, store_dir);
  }
  Status status = WalkStats(fd, store_dir, 0, out);
  close(fd);
  return status;
}

Status PrimaryLocationCacheDiskStats(const std::string& sorvel_directory,
                                     PersistedLocationCacheDiskStats& out) {
  return ReadLocationCacheDiskStats(sorvel_directory + "/" + kLocationStoreDir, out);
}

Status RebuildLocationCacheDiskStats(const std::string& sorvel_directory,
                                     PersistedLocationCacheDiskStats& out) {
  return ReadLocationCacheDiskStats(sorvel_directory + "/" + kLocationRebuildStoreDir, out);
}

Status PurgeLocationCacheStores(const std::string& sorvel_directory) {
  // Removes both stores; a store that is already missing is not an error, and the first other
  // failure stops the loop and is returned.
  for (const char* name : {kLocationStoreDir, kLocationRebuildStoreDir}) {
    const std::string path = sorvel_directory + "/" + name;
    auto removed = RemoveTree(path);
    if (!removed.ok() && removed.error().err != ENOENT) {
      return MakeAgentError(kLocationCacheWriteFailed,
                            "err: " + removed.error().Message() + ", location: " + path);
    }
  }
  return Status::Ok();
}

}  // namespace sv
