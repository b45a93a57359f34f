// SignalService: signal analysis as the agent starts it. One service lives for the whole
// process (the compiled rules, the caches and the upload limiter survive reloads); each run
// starts its part with StartRun, which gives the router's signal handler for that run and the
// "protect-signal-sampling" worker.
//
// Start-up, once:
//   protect::SignalService signals({...});
// Each run, before the protection router starts:
//   protect::SignalService::Run run = signals.StartRun(run_ctx, {
//       .closed = [&router] { return router.closed.Closed(); },
//       .auto_remediation = &router.autoRemediation,
//       .samples = &router.protectSignalSample,
//       .tasks = &router.queueingTasksChan});
//   router_deps.signals = run.handler.get();
// The settings command calls ApplySignalRules with the `signal_rules` object it receives and
// ResetUploadLimiter whenever `upload_hourly_limit` is set.
//
// Thread safety: every method may be called from any thread. A Run must be destroyed (its worker
// joined, its handler gone) before the queues it was given.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "core/config.h"
#include "core/settings.h"
#include "protect/signal_analysis.h"
#include "protect/signal_handler.h"
#include "protect/signal_rules.h"
#include "protect/signal_sampling.h"
#include "remediation/task_quarantine.h"

namespace sv::monitor {
class ProcessRegistry;
}
namespace sv::remediation {
class AutoQuarantine;
}

namespace sv::protect {

struct SignalServiceDeps {
  const Clock* clock = nullptr;                                     // REQUIRES: non-null
  std::function<std::shared_ptr<const SorvelSettings>()> settings;  // REQUIRES: set
  const remediation::HashFilters* filters = nullptr;  // the known-malicious filter; may be null
  std::function<bool(std::string_view hex)> is_known_clean;  // may be empty
  monitor::ProcessRegistry* processes = nullptr;             // may be null
  std::function<std::vector<SorvelConfig>()> scan_bases;     // may be empty: no uploads
  const remediation::AutoQuarantine* quarantine = nullptr;   // may be null
  // Publishes an encoded sample message under the "debug" key of the trace id.
  std::function<Status(std::string_view json, const std::string& trace_id, const Context& ctx)>
      publish_sample;               // may be empty: no samples sent
  std::function<int64_t()> now_ms;  // the cloud-corrected clock
  // Receives ("signal_rules_unknown_flag", error "invalid flag \"x\" (rule <id>)").
  std::function<void(std::string_view key, const AgentError& error)> log_monitor;
};

class SignalService {
 public:
  explicit SignalService(SignalServiceDeps deps);

  // `applySignalRules`: errors carry the code "signal_rules_failed" and the text for the cloud.
  Status ApplySignalRules(const nlohmann::json& signal_rules);
  // `initProtectUploadLimiter`.
  void ResetUploadLimiter(int64_t hourly_limit) { analyzer_->ResetUploadLimiter(hourly_limit); }

  SignalRuleSet& rules() { return rules_; }
  SignalAnalyzer& analyzer() { return *analyzer_; }

  struct Run {
    std::unique_ptr<ProtectSignalHandler> handler;
    Worker sampling;  // "protect-signal-sampling"; stops with the run context
  };
  Run StartRun(const Context& run_ctx, SignalRunQueues queues);

 private:
  SignalServiceDeps deps_;
  SignalRuleSet rules_;
  std::unique_ptr<SignalAnalyzer> analyzer_;
};

}  // namespace sv::protect
