// SorvelStats: the statistics service. Any part of the agent counts an event by posting a short
// snake_case name; the stats worker (Run) is the only writer of the name -> count map, whose
// counts only grow while the process lives.
//
// Posting never blocks: a full counter queue (capacity 1000) drops the name, and the drop is
// counted in Dropped(). A snapshot is a request/response exchange with the worker: the requester
// posts a numbered request without blocking and waits a bounded time for the answer carrying its
// number. An answer that comes too late is discarded by the next requester (and the worker
// replaces an untaken answer rather than waiting on it), so a slow snapshot never wedges the
// worker and a later snapshot is always fresh.
//
// Ownership: the wiring creates one SorvelStats, runs Run() on a worker of its own and calls
// InstallStatsCounterSink so that NewAgentError and PostCounter reach it. The object must outlive
// the worker and the installed sink (UninstallStatsCounterSink before destroying it).
//
// Thread safety: Post, Snapshot, ChannelStatistics and Dropped may be called from any thread;
// Run from one worker at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace sv::cloud {

using CounterMap = std::map<std::string, uint64_t>;

class SorvelStats {
 public:
  static constexpr size_t kCounterQueueCapacity = 1000;

  SorvelStats();
  SorvelStats(const SorvelStats&) = delete;
  SorvelStats& operator=(const SorvelStats&) = delete;

  // Queues one count of `name`; false when the queue was full or closed (the name is dropped).
  bool Post(std::string_view name);

  // StatsHandler: counts names and answers snapshot requests until `ctx` ends.
  void Run(const Context& ctx);

  // A copy of the whole map taken after the call began, or nullopt when no answer came within
  // `wait` or the request could not be posted. Never blocks longer than `wait`.
  std::optional<CounterMap> Snapshot(const Context& ctx, Duration wait);

  // "data", "request" and "response" queue statistics.
  std::map<std::string, ChannelStats> ChannelStatistics() const;
  // Names dropped because the counter queue was full.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Answer {
    uint64_t request = 0;
    CounterMap counts;
  };
  void Answer(uint64_t request, const CounterMap& counts);

  Channel<std::string> data_{kCounterQueueCapacity};
  Channel<uint64_t> request_{1};
  Channel<struct Answer> response_{1};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> next_request_{1};
  Mutex snapshot_mu_;  // one requester at a time, so an answer meets its own request
  uint64_t last_posted_ GUARDED_BY(snapshot_mu_) = 0;
};

// Makes `stats` the process's counter sink (NewAgentError, PostCounter).
void InstallStatsCounterSink(SorvelStats& stats);
void UninstallStatsCounterSink();

}  // namespace sv::cloud
