/*
 * Drives the per-tick chain repair. Maintain does nothing when the firewall is disabled.
 * EnsureChainRules skips the do-nothing backend, then, holding the wipe mutex, consults the
 * 300-second throttle before the backend repairs. A failed repair is counted, then reported
 * through the hook or logged.
 */
#include "firewall/rule_maintenance.h"

#include "base/log.h"
#include "firewall/firewall_error.h"

namespace sv::firewall {

Status RuleMaintenance::EnsureChainRules(const Context& ctx) {
  std::shared_ptr<Backend> backend = firewall_.ActiveBackend();
  if (backend->Name().empty() || backend->Name() == kBackendNoop) return Status::Ok();
  // The lock is taken before the throttle check, so a tick blocked by a wipe neither repairs nor
  // records its time until the wipe releases the mutex.
  std::lock_guard lock(wipe_mutex_);
  if (!firewall_.self_exclude_checks().ChainRulesDue()) return Status::Ok();
  return backend->RepairChainRules(ctx);
}

void RuleMaintenance::Maintain(const Context& ctx, bool enabled) {
  if (!enabled) return;
  Status st = EnsureChainRules(ctx);
  if (st.ok()) return;
  PostCounter(kChainEnsureFailed);
  if (report_) {
    report_(kChainEnsureFailed, st.error());
  } else {
    LogWarning(kChainEnsureFailed, {{"error", ErrorMessage(st.error())}});
  }
}

}  // namespace sv::firewall
