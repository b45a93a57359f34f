/*
 * Shared machinery behind the state caches. Subclasses fill the 2Q cache under mu_ and decide
 * through ListedLocked and Format what reaches the PHP file. Dump prunes and collects under the
 * lock, then formats and checksums outside it. WritePass compares that checksum with the previous
 * one and writes the file through the sink, or deletes it when disabled. RunPeriodicDump drives
 * WritePass from a timer and from RequestWrite.
 */
#include "visitors/state_cache.h"

#include <mutex>

#include "base/timer.h"
#include "base/wait_set.h"
#include "visitors/state_file_format.h"

namespace sv::visitors {
namespace {

constexpr double kRecentRatio = 0.25;
constexpr double kGhostRatio = 0.5;

// Non-positive sizes fall back to the default: -5 or 0 give 1000, while 50 gives 50.
size_t CapacityFor(int64_t size) {
  return static_cast<size_t>(size <= 0 ? kDefaultStateCacheSize : size);
}

Duration IntervalOrDefault(Duration d) { return d <= Duration::zero() ? kDefaultDumpInterval : d; }

}  // namespace

StateCache::StateCache(const Clock& clock, Names names, bool enabled, int64_t size, Duration ttl,
                       StateLogMonitorFn log_monitor)
    : clock_(clock),
      cache_(CapacityFor(size), kRecentRatio, kGhostRatio),
      enabled_(enabled),
      ttl_(ttl),
      names_(names),
      log_monitor_(std::move(log_monitor)),
      dump_interval_ns_(kDefaultDumpInterval.count()) {}

bool StateCache::Enabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

// An unchanged value returns before RequestWrite, so repeating the current setting costs no forced
// pass; the request itself is sent only after the lock is released.
void StateCache::SetEnabled(bool enabled) {
  {
    std::unique_lock lock(mu_);
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) cache_.Purge();
  }
  RequestWrite();
}

void StateCache::Resize(int64_t size) {
  std::unique_lock lock(mu_);
  const size_t capacity = CapacityFor(size);
  if (capacity != cache_.Capacity()) cache_.Resize(capacity);
}

void StateCache::SetEntryTTL(Duration ttl) {
  std::unique_lock lock(mu_);
  ttl_ = ttl;
}

size_t StateCache::Len() const {
  std::shared_lock lock(mu_);
  return cache_.Len();
}

size_t StateCache::Capacity() const {
  std::shared_lock lock(mu_);
  return cache_.Capacity();
}

uint64_t StateCache::LastChecksum() const { return last_checksum_.load(); }

void StateCache::SetDumpInterval(Duration interval) {
  dump_interval_ns_.store(IntervalOrDefault(interval).count());
}

Duration StateCache::DumpInterval() const { return Duration(dump_interval_ns_.load()); }

// Expiry is strict: an entry whose expiry equals now is still returned. Dropping an expired one
// sets dirty_, so the next dump rewrites the file without it.
std::optional<StateEntry> StateCache::LookupLocked(const std::string& key) {
  std::optional<StateEntry> entry = cache_.Get(key);
  if (entry && clock_.MonotonicNow() > entry->expiry) {
    cache_.Remove(key);
    dirty_ = true;
    return std::nullopt;
  }
  return entry;
}

bool StateCache::AnyExpiredLocked() const {
  const MonoTime now = clock_.MonotonicNow();
  for (const std::string& key : cache_.Keys()) {
    if (auto e = cache_.Peek(key); e && now > e->expiry) return true;
  }
  return false;
}

std::optional<std::string> StateCache::Dump(bool force) {
  std::vector<std::pair<std::string, StateCounters>> listed;
  {
    std::unique_lock lock(mu_);
    if (!dirty_ && !force && !AnyExpiredLocked()) return std::nullopt;
    dirty_ = false;
    const MonoTime now = clock_.MonotonicNow();
    for (const std::string& key : cache_.Keys()) {
      std::optional<StateEntry> e = cache_.Peek(key);
      // Expired and unlisted entries are removed from the cache itself here, not only left out of
      // the file.
      if (!e || now > e->expiry || !ListedLocked(*e)) {
        cache_.Remove(key);
        continue;
      }
      listed.emplace_back(key, std::move(e->state));
    }
  }
  std::string content = Format(std::move(listed));
  last_checksum_.store(StateFileChecksum(content));
  return content;
}

void StateCache::WritePass(StateFileSink& sink, bool force) {
  if (!Enabled()) {
    Status removed = sink.Remove(names_.file);
    if (!removed.ok()) {
      PostCounter(names_.delete_failed);
      if (log_monitor_) log_monitor_(names_.delete_failed, removed.error());
    }
    return;
  }
  // A missing file is always written, even when its content has not changed since the last pass.
  if (!force && !sink.Exists(names_.file)) force = true;
  const uint64_t previous = last_checksum_.load();
  std::optional<std::string> content = Dump(force);
  if (!content) return;
  // Example: an expired entry that was never listed makes the cache dirty, but the content and its
  // checksum stay as before, so nothing is written.
  if (!force && last_checksum_.load() == previous) return;
  Status written = sink.Write(names_.file, *content);
  if (!written.ok()) {
    PostCounter(names_.dump_failed);
    if (log_monitor_) log_monitor_(names_.dump_failed, written.error());
    {
      std::unique_lock lock(mu_);
      dirty_ = true;
    }
    // Restoring dirty_ and the old checksum makes the next timer pass rebuild the content and see
    // it as changed, so a failed write is retried.
    last_checksum_.store(previous);
  }
}

void StateCache::RunPeriodicDump(const Context& ctx, StateFileSink& sink, Duration interval) {
  SetDumpInterval(interval);
  WritePass(sink, /*force=*/true);
  Timer timer(clock_);
  timer.Reset(DumpInterval());
  WaitSet ws(ctx);
  // The channel holds one pending request, so requests made while one waits merge into a single
  // forced pass. The timer restarts after every pass, so the interval counts from the end of the
  // last one.
  ws.OnReceive<bool>(force_write_, [&](std::optional<bool>) {
    WritePass(sink, /*force=*/true);
    timer.Reset(DumpInterval());
  });
  ws.OnTimer(timer, [&] {
    WritePass(sink, /*force=*/false);
    timer.Reset(DumpInterval());
  });
  while (ws.Wait() != WaitSet::kDone) {
  }
}

}  // namespace sv::visitors
