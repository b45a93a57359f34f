/*
 * Turns the packet and byte counters of the managed sets into per-address records for the window
 * since the last collection, and publishes them in batches. Collect snapshots every available
 * backend, keeps counted sets with a known action, and subtracts the counters remembered in
 * previous_ from the last stored window. It then stores the new counters and window end; both are
 * guarded by mu_, which WindowState also reads. Publish runs one Collect and sends its records
 * through the sink in slices.
 */
#include "firewall/firewall_metrics.h"

#include <algorithm>

#include "base/log.h"
#include "base/trace_id.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "firewall/state_snapshot.h"

namespace sv::firewall {
namespace {

// With no earlier window, the first one reaches back this far from now (five minutes), clamped at
// zero.
constexpr int64_t kFirstWindowMs = 300 * 1000;

// Pairs a set's snapshot with the state entry derived from it, which supplies the key, family and
// version of each record.
struct MetricSet {
  ManagedSetSnapshot snapshot;
  StateEntry entry;
};

// collectMetricSnapshots: the sets with counters and a known verdict, from every available
// enumerable backend; a backend's partial snapshot is used, any other failure skips it.
Result<std::vector<MetricSet>> CollectMetricSets(
    const Context& ctx, const std::vector<std::shared_ptr<Backend>>& backends) {
  std::vector<MetricSet> out;
  std::vector<AgentError> failures;
  SnapshotOptions options;
  options.with_entries = true;
  for (const std::shared_ptr<Backend>& backend : backends) {
    if (!backend->IsAvailable()) continue;
    std::string name(backend->Name());
    SnapshotResult snap = backend->SnapshotManagedSets(ctx, "sv.", options);
    if (!snap.status.ok()) {
      failures.push_back(WrapError(name, snap.status.error()));
      if (snap.status.error().code != kSnapshotIncomplete) continue;
    }
    for (ManagedSetSnapshot& s : snap.sets) {
      // Sets without counters give nothing to subtract, and an unknown action could not be
      // labelled later.
      if (!s.descriptor.has_counters || s.action == "unknown") continue;
      Result<StateEntry> entry = StateEntryFromSnapshot(s);
      if (!entry.ok()) {
        failures.push_back(WrapError(name + " describe " + s.descriptor.name, entry.error()));
        continue;
      }
      out.push_back({std::move(s), std::move(entry).value()});
    }
  }
  // Failures become the result only when no set was gathered; if one backend fails while another
  // yields sets, the sets are returned and the failure is only logged.
  if (!failures.empty() && out.empty()) return CombineErrors(failures).error();
  for (const AgentError& f : failures) {
    LogWarning("firewall: partial metrics collection failure", {{"error", ErrorMessage(f)}});
  }
  return out;
}

Result<std::string> MetricsActionLabel(const ManagedSetSnapshot& s) {
  // Allow and ignore sets both report as ignore; any other action is an error that fails the whole
  // Collect.
  if (s.action == kActionAllow || s.action == kActionIgnore) return std::string(kActionIgnore);
  if (s.action == kActionBlock) return std::string(kActionBlock);
  return FirewallError(kInvalidInput, "metrics action label for " + s.descriptor.name +
                                          ": unsupported action " + Quote(s.action));
}

}  // namespace

Result<std::vector<MetricsEntry>> FirewallMetrics::Collect(const Context& ctx) {
  ASSIGN_OR_RETURN(std::vector<MetricSet> sets, CollectMetricSets(ctx, backends_()));
  const int64_t now = now_ms_();
  Counters current;
  for (const MetricSet& s : sets) {
    for (const SetIP& e : s.snapshot.entries) {
      // Zero counters are not stored, since a missing address already reads as zero below.
      if (e.packets == 0 && e.bytes == 0) continue;
      current[s.snapshot.descriptor.name][e.ip] = {e.packets, e.bytes};
    }
  }

  MutexLock lock(mu_);
  const bool first = last_end_ms_ == 0;
  // For example, a first call at now = 1,000,000 starts at 700,000; later windows start at the
  // previous end, so windows abut.
  const int64_t start = first ? std::max<int64_t>(0, now - kFirstWindowMs) : last_end_ms_;
  std::vector<MetricsEntry> records;
  std::optional<AgentError> failed;
  for (const MetricSet& s : sets) {
    Result<std::string> label = MetricsActionLabel(s.snapshot);
    if (!label.ok()) {
      failed = label.error();
      // One unlabelled set discards every record of this collection.
      records.clear();
      break;
    }
    const std::string& set = s.snapshot.descriptor.name;
    auto prev_set = previous_.find(set);
    for (const SetIP& e : s.snapshot.entries) {
      int64_t prev_packets = 0;
      int64_t prev_bytes = 0;
      if (prev_set != previous_.end()) {
        if (auto it = prev_set->second.find(e.ip); it != prev_set->second.end()) {
          prev_packets = it->second.first;
          prev_bytes = it->second.second;
        }
      }
      // A counter that went down belongs to a rebuilt set: all of it is new.
      int64_t packets = e.packets - prev_packets;
      // With 100 packets remembered and 40 now, the difference is -60, so all 40 count.
      if (packets < 0) packets = e.packets;
      int64_t bytes = e.bytes - prev_bytes;
      if (bytes < 0) bytes = e.bytes;
      // Addresses whose counters did not move produce no record.
      if (packets == 0 && bytes == 0) continue;
      MetricsEntry r;
      r.start = start;
      r.end = now;
      r.entry = e.ip;
      r.key = s.entry.key;
      r.action = label.value();
      r.family = s.entry.family;
      r.version = s.entry.version;
      r.packets = packets;
      r.bytes = bytes;
      r.timeout_sec = e.ttl_sec;
      r.set = set;
      records.push_back(std::move(r));
    }
  }
  // A failing later collection leaves the baseline and window end unchanged, so the next call
  // spans both windows; a failing first one still stores its baseline.
  if (failed && !first) return *failed;
  last_end_ms_ = now;
  previous_ = std::move(current);
  if (failed) return *failed;
  return records;
}

size_t FirewallMetrics::Publish(const Context& ctx, bool enabled, int64_t truncate_limit,
                                const FloodBatchSink& sink) {
  if (!enabled) return 0;
  if (!sink.available || !sink.available()) {
    LogWarning("firewall: data client unavailable, skipping metrics publish");
    return 0;
  }
  Result<std::vector<MetricsEntry>> records = Collect(ctx);
  if (!records.ok()) {
    LogWarning("firewall: failed to collect metrics", {{"error", ErrorMessage(records.error())}});
    return 0;
  }
  const std::vector<MetricsEntry>& all = records.value();
  if (all.empty()) {
    LogDebug("firewall: no metrics data to publish");
    return 0;
  }
  const std::string trace_id = GetNewTraceID();
  // A non-positive limit means batches of 1000: 2,500 records go out as 1000, 1000 and 500, all
  // under one trace id.
  const size_t batch = truncate_limit <= 0 ? 1000 : static_cast<size_t>(truncate_limit);
  for (size_t begin = 0; begin < all.size(); begin += batch) {
    FirewallMetricsToCloud message;
    message.trace_id = trace_id;
    // The items point into the records vector, which lives until Publish returns.
    message.items = all.data() + begin;
    message.count = std::min(batch, all.size() - begin);
    if (Status st = sink.publish(message); !st.ok()) {
      LogWarning("firewall: failed to publish metrics",
                 {{"items_count", static_cast<int64_t>(message.count)},
                  {"error", st.error()},
                  {"details", st.error().details}});
      // Returns how many records were sent before the failing batch; Collect has already advanced
      // the window, so the unsent records are not produced again.
      return begin;
    }
  }
  LogDebug("firewall: metrics published",
           {{"items_count", static_cast<int64_t>(all.size())},
            {"batches", static_cast<int64_t>((all.size() + batch - 1) / batch)},
            {"trace_id", trace_id}});
  return all.size();
}

MetricsWindowState FirewallMetrics::WindowState() const {
  MutexLock lock(mu_);
  MetricsWindowState out;
  out.last_window_ms = last_end_ms_;
  // These counts describe the baseline of the last stored window, not what was published.
  out.previous_set_count = static_cast<int64_t>(previous_.size());
  for (const auto& [set, elements] : previous_) {
    out.previous_entry_count += static_cast<int64_t>(elements.size());
  }
  return out;
}

}  // namespace sv::firewall
