// Firewall metrics: the per-element packet and byte counters of every managed set that has
// counters, turned into delta records (one per element and window) and published to the
// "firewall" namespace on each firewall tick.
//
// A window runs from the end of the last successful one (the first window: the 300 seconds
// before now) to now. The counters remembered at a window's end hold only elements whose packets
// or bytes were non-zero, and the next window reports only their growth; an element whose
// counters dropped (its set was rebuilt) reports its current counters. An element that did not
// grow gives no record. A later window whose computation fails is not stored, so the next one
// covers its time too.
//
// Ownership: the backends function and the clock function are called on every collection.
// Blocking: Collect and Publish snapshot every enumerable backend (one tool run each, with set
// elements); Publish also blocks on the sink.
// Thread safety: every method may be called from any thread; the window state has its own lock,
// so overlapping collections never lose or double-count a delta.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/backend.h"
#include "firewall/flood_publish.h"
#include "firewall/flood_records.h"

namespace sv::firewall {

// What the debug snapshot shows of the window.
struct MetricsWindowState {
  int64_t last_window_ms = 0;  // the end of the last window; 0 before the first
  int64_t previous_set_count = 0;
  int64_t previous_entry_count = 0;
};

class FirewallMetrics {
 public:
  // `backends`: the enumerable backends; `now_ms`: Unix milliseconds of the cloud-corrected clock.
  FirewallMetrics(std::function<std::vector<std::shared_ptr<Backend>>()> backends,
                  std::function<int64_t()> now_ms)
      : backends_(std::move(backends)), now_ms_(std::move(now_ms)) {}

  // CollectMetricsDelta: the records of a new window (empty when nothing grew). Fails with the
  // combined snapshot failures when no set could be read, or with "metrics action label for %s:
  // unsupported action %q".
  Result<std::vector<MetricsEntry>> Collect(const Context& ctx);

  // publishFirewallMetrics: nothing when `enabled` is false; nothing (the window does not
  // advance) when the sink is unavailable; otherwise collects and publishes the records in
  // batches of `truncate_limit` (0 or below: 1000) under one new trace id. A failed batch drops
  // the rest; the window is not collected again. Returns how many records were published.
  size_t Publish(const Context& ctx, bool enabled, int64_t truncate_limit,
                 const FloodBatchSink& sink);

  MetricsWindowState WindowState() const;

 private:
  using Counters = std::map<std::string, std::map<std::string, std::pair<int64_t, int64_t>>>;

  const std::function<std::vector<std::shared_ptr<Backend>>()> backends_;
  const std::function<int64_t()> now_ms_;
  mutable Mutex mu_;
  int64_t last_end_ms_ GUARDED_BY(mu_) = 0;
  Counters previous_ GUARDED_BY(mu_);
};

}  // namespace sv::firewall
