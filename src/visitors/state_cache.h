// StateCache: what the visitor and the user state caches share. A bounded 2Q cache of entries
// (named counters and an expiry on the injected clock), a dirty flag telling that the published
// PHP file no longer matches, the checksum of the last content produced, and the writer worker
// that publishes the file through a StateFileSink.
//
// An entry past its expiry is dropped when it is looked up and at the next dump; the dump also
// runs when an entry has expired since the last one, so an expired visitor or owner leaves the
// file within one write-out interval even when nothing else changed. The file is written only
// when its content changed (checksum), when it is missing, or when a write is forced.
//
// Thread safety: every method may be called from any thread. Operations that may change the
// cache (Get included: it may drop an expired entry and updates the 2Q order) take the exclusive
// lock; Enabled, Len and LastChecksum the shared one. The dump holds the lock only while
// collecting. Callers get copies of the counter maps, never references into the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/two_queue_cache.h"
#include "visitors/state_file_sink.h"

namespace sv::visitors {

using StateCounters = std::map<std::string, int64_t>;

struct StateEntry {
  StateCounters state;
  MonoTime expiry{};
};

inline constexpr int64_t kDefaultStateCacheSize = 1000;
inline constexpr Duration kDefaultStateEntryTtl = std::chrono::seconds(300);
inline constexpr Duration kDefaultDumpInterval = std::chrono::seconds(10);

// Receives failures worth a log-monitor entry: (key, error).
using StateLogMonitorFn = std::function<void(std::string_view key, const AgentError& error)>;

class StateCache {
 public:
  struct Names {
    std::string_view file;           // "svvisitors.php"
    std::string_view dump_failed;    // "visitor_state_dump_failed"
    std::string_view delete_failed;  // "visitor_state_delete_failed"
  };

  virtual ~StateCache() = default;
  StateCache(const StateCache&) = delete;
  StateCache& operator=(const StateCache&) = delete;

  bool Enabled() const;
  // Disabling empties the cache. A change asks the writer for a pass at once.
  void SetEnabled(bool enabled);
  // 0 or below: 1000.
  void Resize(int64_t size);
  // Entries keep the expiry they have; 0 makes new entries expire at once.
  void SetEntryTTL(Duration ttl);
  size_t Len() const;
  size_t Capacity() const;
  uint64_t LastChecksum() const;

  // The writer's interval (10 seconds when 0 or below), read when it restarts its timer.
  void SetDumpInterval(Duration interval);
  Duration DumpInterval() const;
  // Asks the writer for a forced pass without blocking (the settings command does this after it
  // re-established the on-disk directory).
  void RequestWrite() { (void)force_write_.TrySend(true); }

  // Builds the file content. Nothing (nullopt) when the cache is clean, no entry expired and
  // `force` is not set.
  std::optional<std::string> Dump(bool force);

  // One pass of the writer: writes (or, when disabled, deletes) the file through `sink`.
  void WritePass(StateFileSink& sink, bool force);

  // `RunPeriodicDump`: a pass at once (forced), then one per interval and one per request, until
  // `ctx` ends.
  void RunPeriodicDump(const Context& ctx, StateFileSink& sink, Duration interval);

 protected:
  StateCache(const Clock& clock, Names names, bool enabled, int64_t size, Duration ttl,
             StateLogMonitorFn log_monitor);

  // The live entry of `key`, dropping it when expired. REQUIRES: mu_ held exclusively.
  std::optional<StateEntry> LookupLocked(const std::string& key);
  // Whether an unexpired entry goes into the file. REQUIRES: mu_ held.
  virtual bool ListedLocked(const StateEntry& entry) const = 0;
  // The file content for the listed entries (key, counters).
  virtual std::string Format(std::vector<std::pair<std::string, StateCounters>> listed) const = 0;

  const Clock& clock_;
  mutable std::shared_mutex mu_;
  TwoQueueCache<std::string, StateEntry> cache_;  // guarded by mu_
  bool enabled_;                                  // guarded by mu_
  bool dirty_ = false;                            // guarded by mu_
  Duration ttl_;                                  // guarded by mu_

 private:
  bool AnyExpiredLocked() const;

  const Names names_;
  StateLogMonitorFn log_monitor_;
  Channel<bool> force_write_{1};
  std::atomic<int64_t> dump_interval_ns_;
  std::atomic<uint64_t> last_checksum_{0};
};

}  // namespace sv::visitors
