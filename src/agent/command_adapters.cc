/*
 * Thin forwards from the scan and remediation interfaces onto the shared Bloom filters, the
 * remediation auto-quarantine and the run's activity queues. File states are wrapped as shared
 * const items for the fileState queue. Remediation results are sent to autoRemediation only for
 * the actions "quarantine" and "kill_process"; any other action is logged and dropped.
 */
#include "agent/command_adapters.h"

#include <memory>
#include <utility>

#include "base/log.h"

namespace sv {

bool BloomHashFilters::IsKnownMaliciousSha256(std::string_view hex) const {
  return filters_.IsKnownMaliciousSha256(hex);
}

void BloomHashFilters::AddKnownMaliciousIfRoom(std::string_view hex) {
  filters_.AddKnownMaliciousIfRoom(hex);
}

void BloomHashFilters::AddBloomInvalidation(std::string_view hex) {
  filters_.AddBloomInvalidation(hex);
}

bool ScanAutoQuarantine::IsPathEligibleForAutoQuarantine(std::string_view path) const {
  return q_.IsPathEligible(path);
}

std::optional<commands::TaskResponseItem> ScanAutoQuarantine::PerformAutoQuarantine(
    const Context& ctx, const file::AgentFile& record, const struct stat&,
    const file::FileContentOptions&) {
  // The stat and content options are ignored; remediation is called with from_cache set to true.
  return q_.PerformAutoQuarantine(ctx, record, /*from_cache=*/true);
}

void RouterScanActivity::SendFileState(const Context& ctx, scan::CollatableFileState item) {
  // Wrapped in a shared pointer to const, so the queue's readers share one item and cannot change
  // it.
  router_.fileState.Send(std::make_shared<const scan::CollatableFileState>(std::move(item)), ctx);
}

void RouterScanActivity::SendRemediationResult(const Context& ctx, std::string_view action,
                                               commands::TaskResponseItem item) {
  remediation::AutoRemediationResult r;
  if (action == "quarantine") {
    r.action = remediation::AutoRemediationAction::kQuarantine;
  } else if (action == "kill_process") {
    r.action = remediation::AutoRemediationAction::kTerminateProcess;
  } else {
    // Nothing is queued for an unknown action; the warning is the only trace of it.
    LogWarning("Unknown auto remediation action", {{"action", std::string(action)}});
    return;
  }
  r.item = std::move(item);
  router_.autoRemediation.Send(std::move(r), ctx);
}

}  // namespace sv
