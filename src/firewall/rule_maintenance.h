// Rule maintenance: on every firewall tick the active backend repairs its chain, the chain's
// jump, the loopback exclusion at the chain's head and the rules of the sets it placed, where an
// administrator, another tool or a firewall reload removed them (Backend::RepairChainRules). It
// repairs only what still partly exists: a table or chain that was never made, or was removed
// whole, is re-created by the next directive. A repair runs at most once per 300 seconds and
// never while a wipe runs.
//
// Ownership: keeps references to the Firewall and to the wipe mutex, which must outlive it.
// Blocking: EnsureChainRules and Maintain run tools (one listing per tool on an unchanged host).
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "firewall/firewall.h"

namespace sv::firewall {

inline constexpr std::string_view kChainEnsureFailed = "firewall_chain_ensure_failed";

class RuleMaintenance {
 public:
  // `report`: where a failed repair goes besides the counter (the log monitor); empty: a
  // warning in the log.
  RuleMaintenance(Firewall& firewall, std::mutex& wipe_mutex,
                  std::function<void(std::string_view key, const AgentError&)> report = {})
      : firewall_(firewall), wipe_mutex_(wipe_mutex), report_(std::move(report)) {}

  // Nothing with the do-nothing backend, or within 300 s of the last run; otherwise the active
  // backend's repair, under the wipe mutex.
  Status EnsureChainRules(const Context& ctx);

  // The ticker's step (maintainFirewallRules): when the firewall is enabled, EnsureChainRules; a
  // failure posts "firewall_chain_ensure_failed" and is handed to the report hook.
  void Maintain(const Context& ctx, bool enabled);

 private:
  Firewall& firewall_;
  std::mutex& wipe_mutex_;
  const std::function<void(std::string_view, const AgentError&)> report_;
};

}  // namespace sv::firewall
