// Adapters that let the scan pipeline and the remediation handlers reach each other and the
// run's queues without depending on one another: the known-file filters as remediation uses
// them, automatic quarantine as the scan asks for it, and the run's activity queues as the scan
// hands items to them.
//
// Thread safety: as the wrapped objects; every adapter may be used from several commands at once.
#pragma once

#include <optional>
#include <string_view>

#include "agent/activity_router.h"
#include "remediation/auto_remediation.h"
#include "remediation/task_quarantine.h"
#include "scan/filters.h"
#include "scan/scanner.h"

namespace sv {

// The shared filters for remediation: additions go to the known-malicious filter only while it
// has room for local additions.
class BloomHashFilters final : public remediation::HashFilters {
 public:
  explicit BloomHashFilters(SvBloomFilters& filters) : filters_(filters) {}
  bool IsKnownMaliciousSha256(std::string_view hex) const override;
  void AddKnownMaliciousIfRoom(std::string_view hex) override;
  void AddBloomInvalidation(std::string_view hex) override;

 private:
  SvBloomFilters& filters_;
};

// Automatic quarantine of a known-malicious file met by a scan. The scan's record carries a
// hash that may come from the metadata attribute, so the content is hashed again before the
// file is moved.
class ScanAutoQuarantine final : public scan::AutoQuarantine {
 public:
  explicit ScanAutoQuarantine(const remediation::AutoQuarantine& q) : q_(q) {}
  bool IsPathEligibleForAutoQuarantine(std::string_view path) const override;
  std::optional<commands::TaskResponseItem> PerformAutoQuarantine(
      const Context& ctx, const file::AgentFile& record, const struct stat& st,
      const file::FileContentOptions& opts) override;

 private:
  const remediation::AutoQuarantine& q_;
};

// The run's queues as a scan uses them. File states of collating scans go to `fileState` (read
// by the run's collator) and remediation results to `autoRemediation`; sends wait while the
// queue is full and fail quietly once the run is over.
class RouterScanActivity final : public scan::ScanActivity {
 public:
  explicit RouterScanActivity(ActivityRouter& router) : router_(router) {}
  bool Closed() const override { return router_.closed.Closed(); }
  void SendFileState(const Context& ctx, scan::CollatableFileState item) override;
  void SendRemediationResult(const Context& ctx, std::string_view action,
                             commands::TaskResponseItem item) override;

 private:
  ActivityRouter& router_;
};

}  // namespace sv
