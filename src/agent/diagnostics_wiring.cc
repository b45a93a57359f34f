/*
 * Builds the diagnostics report's sources from the agent's parts, hands them to one DebugPublisher
 * and points the process-wide panic hook at it, so commands, the debug monitor and recovered
 * failures all publish through that publisher. The router and scan-base paths the source callbacks
 * read are each guarded by a mutex, so SetRouter and SetScanBases may run while a report is being
 * built.
 */
#include "agent/diagnostics_wiring.h"

#include "agent/activity_router.h"
#include "agent/audit_wiring.h"
#include "agent/firewall_wiring.h"
#include "agent/flood_wiring.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/panic.h"
#include "cloud/heartbeat.h"
#include "cloud/publisher.h"
#include "cloud/stats.h"
#include "commands/task.h"
#include "core/config.h"
#include "core/logging.h"
#include "core/settings_store.h"

namespace sv {

DiagnosticsWiring::DiagnosticsWiring(DiagnosticsWiringDeps deps) : d_(std::move(deps)) {
  // Made before the sources, which keep raw pointers to both for as long as the publisher lives.
  proc_ = std::make_unique<os::ProcReader>(*d_.clock, "");
  tools_ = std::make_unique<diagnostics::ToolRunner>(*d_.runner, *d_.fs);

  diagnostics::DebugReportSources s;
  s.clock = d_.clock;
  s.probe = d_.probe;
  s.comms = d_.comms;
  s.start = d_.start;
  s.heartbeat = d_.heartbeat;
  s.tools = tools_.get();
  s.proc = proc_.get();
  s.fs = d_.fs;
  // A part left null in the deps leaves its source callback empty.
  if (d_.logger != nullptr) s.log_file = [logger = d_.logger] { return logger->path(); };
  if (d_.settings != nullptr) s.settings = [store = d_.settings] { return store->Snapshot(); };
  s.scan_bases = [this] {
    std::lock_guard lock(bases_mu_);
    return scan_base_paths_;
  };
  s.channel_stats = [this] {
    std::map<std::string, diagnostics::ChannelStatsMap> out;
    if (d_.stats != nullptr) out["stats"] = d_.stats->ChannelStatistics();
    // Reading under router_mu_ means a caller that withdraws the router with SetRouter(nullptr)
    // before destroying it waits for this read to finish.
    std::lock_guard lock(router_mu_);
    if (router_ != nullptr) out["activity_router"] = router_->channelStats();
    return out;
  };
  if (d_.audit != nullptr) {
    AuditWiring* audit = d_.audit;
    s.audit_rules = [audit](const Context& ctx) { return audit->AuditRules(ctx); };
    // Waits at most diagnostics::kExchangeWait; an error is passed on, and a report is written out
    // as one JSON value.
    s.tcp_report = [audit](const Context& ctx) -> Result<std::string> {
      auto report = audit->TcpReport(ctx, diagnostics::kExchangeWait);
      if (!report.ok()) return report.error();
      JsonWriter w;
      w.Value(report.value());
      return w.Take();
    };
  }
  if (d_.firewall != nullptr) {
    FirewallWiring* firewall = d_.firewall;
    FloodWiring* flood = d_.flood;
    s.firewall = [firewall, flood] {
      std::optional<firewall::FloodReport> flood_report;
      if (flood != nullptr) flood_report = flood->Report();
      return firewall->DebugJson(flood_report);
    };
  }
  s.secrets = d_.secrets;

  diagnostics::DebugPublisherDeps pd;
  pd.clock = d_.clock;
  pd.publisher = d_.publisher;
  pd.comms = d_.comms;
  pd.sources = std::move(s);
  pd.running_tasks = d_.running_tasks;
  pd.lifetime = d_.lifetime;
  publisher_ = std::make_unique<diagnostics::DebugPublisher>(std::move(pd));
  // The bare publisher pointer stays valid because the destructor removes the hook before
  // resetting the publisher.
  InstallPanicReportHook(
      [pub = publisher_.get()](const PanicReport& report) { pub->ReportFailure(report); });
}

DiagnosticsWiring::~DiagnosticsWiring() {
  // Done first, so a failure caught during tear-down cannot reach a publisher that is being
  // destroyed.
  InstallPanicReportHook(nullptr);
  publisher_.reset();
}

Status DiagnosticsWiring::PublishDebugReport(const commands::TaskObj& command,
                                             std::string_view running_tasks_json,
                                             const Context& ctx) {
  diagnostics::DebugCommand c;
  c.trace_id = command.trace.id;
  c.raw_trace = command.raw_trace;
  c.settings = command.settings;
  return publisher_->SendDebugReport(c, running_tasks_json, ctx);
}

Worker DiagnosticsWiring::StartDebugMonitor(const Context& run_ctx) {
  LogInfo("Starting service", {{"service", "DebugMonitor"}});
  return Worker::Start(
      "DebugMonitor", [this](const Context& ctx) { publisher_->RunDebugMonitor(ctx); }, run_ctx);
}

void DiagnosticsWiring::SetRouter(ActivityRouter* router) {
  std::lock_guard lock(router_mu_);
  router_ = router;
}

}  // namespace sv

namespace sv {

void DiagnosticsWiring::SetScanBases(const std::vector<SorvelConfig>& bases) {
  // Collected before locking, so report builders wait only for the swap.
  std::vector<std::string> paths;
  for (const SorvelConfig& base : bases) paths.push_back(base.path);
  std::lock_guard lock(bases_mu_);
  scan_base_paths_ = std::move(paths);
}

}  // namespace sv
