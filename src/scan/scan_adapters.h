// The scan's collaborators over the agent's real parts: the known-file filters over the shared
// SvBloomFilters (with its override caches), the scan throttle over an AdaptiveThrottle, and the
// reported-location caches over the process-wide partitioned bitmap and the persistent cache in
// the agent's working directory. The wiring builds them once and hands them in through ScanDeps.
//
// Thread safety: BloomKnownFileFilters, AgentReportedLocations and the throttle factory may be
// used by several scans at once. An AdaptiveScanThrottle belongs to one scan: Wait and the
// accessors run on its task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/settings.h"
#include "file/location_cache.h"
#include "file/partitioned_bitmap.h"
#include "scan/filters.h"
#include "scan/scanner.h"
#include "scan/throttle.h"

namespace sv::scan {

class BloomKnownFileFilters final : public KnownFileFilters {
 public:
  explicit BloomKnownFileFilters(SvBloomFilters& filters) : filters_(filters) {}
  bool IsKnownCleanSha256(std::string_view hex) const override {
    return filters_.IsKnownCleanSha256(hex);
  }
  bool IsKnownMaliciousSha256(std::string_view hex) const override {
    return filters_.IsKnownMaliciousSha256(hex);
  }
  bool IsDeltaInvalidation(std::string_view hex, uint64_t inode) const override {
    return filters_.IsDeltaInvalidation(hex, inode);
  }
  void AddDeltaInvalidationInode(uint64_t inode) override {
    filters_.AddDeltaInvalidationInode(inode);
  }

 private:
  SvBloomFilters& filters_;
};

// A `scan_throttling` group or a scan's `throttling` member as JSON text: nullopt when empty or
// when it does not decode (logged).
std::optional<ThrottleSettings> ThrottleSettingsFromJson(std::string_view json);
// The agent's `scan_throttling` settings (all zero when not set), e.g. for ScanBackpressure.
ThrottleSettings AgentThrottleSettings(const SorvelSettings& agent);

class AdaptiveScanThrottle final : public ScanThrottle {
 public:
  // Follows the scan's own settings as given.
  AdaptiveScanThrottle(ThrottleSettings own, ScanBackpressure& backpressure, const Clock& clock);
  // Follows the agent's `scan_throttling` group (as JSON text), read again at most once a
  // second so that a settings change reaches a running scan.
  AdaptiveScanThrottle(std::function<std::string()> agent_group, ScanBackpressure& backpressure,
                       const Clock& clock);

  void Wait(const Context& ctx) override;
  int64_t TargetDirectoryBatchSize() const override;
  std::string StateJson() const override;
  const AdaptiveThrottle& throttle() const { return throttle_; }

 private:
  void Follow();

  const Clock& clock_;
  std::function<std::string()> agent_group_;  // empty: the scan's own settings
  std::string followed_;                      // the group text the throttle follows
  MonoTime next_check_{};
  AdaptiveThrottle throttle_;
};

// ScanDeps::make_throttle for the agent: a scan's own `throttling` JSON gives a throttle that
// follows it; empty text (or text that does not decode) one that follows the agent's group.
using ScanThrottleFactory =
    std::function<std::unique_ptr<ScanThrottle>(const std::string& scan_throttling_json)>;
ScanThrottleFactory MakeScanThrottleFactory(std::function<std::string()> agent_group,
                                            ScanBackpressure& backpressure, const Clock& clock);

class AgentReportedLocations final : public ReportedLocations {
 public:
  // `partitioned` may be null (no high-throughput bitmap); `log_monitor` receives rebuild-swap
  // failures and may be empty.
  // The persistent stores write through `fs`, which must outlive this object.
  AgentReportedLocations(FileSystem& fs, PartitionedBitmap* partitioned, const Clock& clock,
                         PersistentLocationCache::LogMonitorFn log_monitor = {})
      : fs_(fs), partitioned_(partitioned), clock_(clock), log_monitor_(std::move(log_monitor)) {}

  PartitionedBitmap* Partitioned() override { return partitioned_; }
  // The stores "loc" (and "loc.tmp") under the agent's `sorvel_directory`, with the group's
  // soft limit and TTLs.
  std::unique_ptr<PersistentLocationCache> OpenPersistent(const SorvelSettings& agent,
                                                          bool rebuild) override;

 private:
  FileSystem& fs_;
  PartitionedBitmap* partitioned_;
  const Clock& clock_;
  PersistentLocationCache::LogMonitorFn log_monitor_;
};

}  // namespace sv::scan
