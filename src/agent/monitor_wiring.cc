/*
 * Builds the agent's host process monitoring and hands its pieces to the rest of the agent. Impl
 * owns a chain built in member order: the /proc reader feeds the process registry, and the monitor
 * gets callbacks that read the settings snapshot, the auto-remediation JSON, the publisher and the
 * last command poll on each call rather than once. The kill and inspect command handlers and the
 * audit process-start deps all act on that same registry. HeartbeatJson combines the monitor's
 * status with the registry's cache length. When the cloud has already sent the process_monitor
 * group, the constructor applies it at once.
 */
#include "agent/monitor_wiring.h"

#include <fstream>
#include <iterator>
#include <utility>

#include "base/json_writer.h"
#include "base/log.h"
#include "cloud/agent_comms.h"
#include "cloud/publisher.h"
#include "core/settings_store.h"
#include "monitor/process_monitor.h"
#include "monitor/process_registry.h"
#include "monitor/task_inspect_process.h"
#include "monitor/task_kill_process.h"
#include "os/proc_reader.h"
#include "scan/filters.h"

namespace sv {
namespace {

using commands::TaskObj;
using commands::TaskResponse;

// Adapts the bloom filters to the monitor's KnownHashes interface. It keeps only a reference, so
// the filters must outlive the Impl that owns this adapter.
class FilterKnownHashes final : public monitor::KnownHashes {
 public:
  explicit FilterKnownHashes(const SvBloomFilters& filters) : filters_(filters) {}
  bool IsKnownMaliciousSha256(std::string_view hex) const override {
    return filters_.IsKnownMaliciousSha256(hex);
  }
  bool IsKnownCleanSha256(std::string_view hex) const override {
    return filters_.IsKnownCleanSha256(hex);
  }

 private:
  const SvBloomFilters& filters_;
};

// A handler that answers its command with one response. The receiver drains the queue until
// the handler closes it, so the response is sent without the command's context: a cancelled
// command still delivers it.
class ProcessCommandHandler final : public commands::TaskHandler {
 public:
  using Body = TaskResponse (*)(const Context&, monitor::ProcessRegistry&, const TaskObj&,
                                const Clock&);
  // Body is a plain function pointer, so a handler carries no state of its own. The registry and
  // clock are held by reference and must outlive every handler the dispatch table makes.
  ProcessCommandHandler(Body body, monitor::ProcessRegistry& registry, const Clock& clock)
      : body_(body), registry_(registry), clock_(clock) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) override {
    responses.Send(body_(ctx, registry_, task, clock_), Context::Background(clock_));
  }

 private:
  Body body_;
  monitor::ProcessRegistry& registry_;
  const Clock& clock_;
};

// An unreadable or missing file gives default-constructed ids instead of an error. Otherwise the
// whole file is read into memory and given to ParseLoginDefs.
monitor::OsAccountIds ReadAccountIds(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return monitor::ParseLoginDefs(text);
}

}  // namespace

struct ProcessMonitoring::Impl {
  explicit Impl(ProcessMonitoringDeps deps)
      : d(std::move(deps)),
        clock(*d.clock),
        reader(clock, d.proc_root),
        registry(clock, reader, monitor::SystemNameLookups()),
        known(*d.filters),
        account_ids(ReadAccountIds(d.login_defs)),
        monitor(clock, MonitorDeps()) {}

  // Parses the auto_remediation JSON on every call. An empty string or a parse failure yields
  // default settings, so a bad group falls back to defaults instead of failing the caller.
  remediation::AutoRemediationSettings AutoRemediation() const {
    const std::string& json = d.settings->Snapshot()->auto_remediation.json;
    if (json.empty()) return {};
    auto parsed = remediation::ParseAutoRemediationSettings(json);
    return parsed.ok() ? parsed.value() : remediation::AutoRemediationSettings{};
  }

  // Runs inside the constructor's initializer list, after registry, known and account_ids are
  // built. The lambdas capture this, so they are valid only while the Impl lives; the unique_ptr
  // keeps it at one address.
  monitor::ProcessMonitor::Deps MonitorDeps() {
    monitor::ProcessMonitor::Deps m;
    m.registry = &registry;
    m.settings = [this] { return d.settings->Snapshot()->process_monitor; };
    m.auto_remediation = [this] { return AutoRemediation(); };
    m.known = &known;
    m.quarantine = d.quarantine;
    // Each report is published under a key built from the "process" namespace and the report's
    // trace id. The caller's context is narrowed to kPublishDeadline.
    m.publish = [this](const monitor::ProcessReport& report, const Context& ctx) -> Status {
      return d.publisher->MarshallValidateAndPublish(
          report, d.publisher->StandardKey("process", report.trace.id),
          ctx.WithTimeout(kPublishDeadline));
    };
    // Reads 0 both when there are no comms and when no command poll has succeeded yet.
    m.last_command_poll_ms = [this]() -> int64_t {
      return d.comms != nullptr ? d.comms->LastCommandPollSuccess().value_or(0) : 0;
    };
    m.account_ids = account_ids;
    return m;
  }

  // Declaration order is construction order, and each initializer above uses members declared
  // before it. Moving a field below one that depends on it would hand an unbuilt member to a
  // constructor.
  ProcessMonitoringDeps d;
  const Clock& clock;
  os::ProcReader reader;
  monitor::ProcessRegistry registry;
  FilterKnownHashes known;
  const monitor::OsAccountIds account_ids;
  monitor::ProcessMonitor monitor;
};

ProcessMonitoring::ProcessMonitoring(ProcessMonitoringDeps deps)
    : impl_(std::make_unique<Impl>(std::move(deps))) {
  // Commands may come before the first tick: the registry follows the group in force from the
  // start, when the cloud has sent one.
  auto snap = impl_->d.settings->Snapshot();
  // An empty received string means the group never arrived, so the monitor keeps its defaults
  // until a tick or a settings command.
  if (!snap->process_monitor.received.empty()) impl_->monitor.ApplySettings(snap->process_monitor);
}

ProcessMonitoring::~ProcessMonitoring() = default;

void ProcessMonitoring::AddCommands(commands::DispatchTable& table) {
  Impl& m = *impl_;
  // The factories capture the Impl by reference, not this. Each command gets a fresh handler, and
  // all handlers share the one registry.
  table["kill_process"] = [&m] {
    return std::make_unique<ProcessCommandHandler>(&monitor::HandleKillProcess, m.registry,
                                                   m.clock);
  };
  table["inspect_process"] = [&m] {
    return std::make_unique<ProcessCommandHandler>(&monitor::HandleInspectProcess, m.registry,
                                                   m.clock);
  };
}

void ProcessMonitoring::Run(const Context& run_ctx,
                            Channel<remediation::AutoRemediationResult>& results) {
  impl_->monitor.Run(run_ctx, &results);
}

void ProcessMonitoring::ApplySettings(const ProcessMonitorSettings& settings, bool rearm) {
  impl_->monitor.ApplySettings(settings);
  // Without rearm only the flags and limits are applied, and the timer keeps its current period.
  if (rearm) impl_->monitor.SetRefreshPeriodMs(settings.refresh_msec);
}

monitor::AuditProcessStartDeps ProcessMonitoring::AuditProcessStartDeps() {
  // Every lambda below captures this raw Impl pointer, so the returned deps are usable only while
  // this object lives.
  Impl* impl = impl_.get();
  monitor::AuditProcessStartDeps deps;
  deps.lookup = [impl](int pid) { return impl->registry.NewProcessSummary(pid, /*quick=*/true); };
  // Takes a fresh snapshot and reparses the auto-remediation JSON on each event, so a settings
  // change applies from the next process start.
  deps.eligible = [impl](const monitor::ProcessSummary& record) {
    const auto snap = impl->d.settings->Snapshot();
    return monitor::IsQuickRecordEligibleForAutoTermination(
        impl->registry, record, snap->process_monitor,
        impl->AutoRemediation().process_termination_enabled, impl->known);
  };
  deps.terminate = [impl](int pid) {
    return monitor::PerformAutoProcessTermination(impl->registry, pid, impl->clock);
  };
  deps.quarantine_if_malicious =
      [impl](const Context& ctx,
             const std::string& path) -> std::optional<commands::TaskResponseItem> {
    // Without a quarantine service the result is no item, not an error.
    if (impl->d.quarantine == nullptr) return std::nullopt;
    return impl->d.quarantine->PerformAutoQuarantineOfPathIfMalicious(ctx, path);
  };
  return deps;
}

std::string ProcessMonitoring::HeartbeatJson() const {
  const monitor::ProcessMonitorStatus status = impl_->monitor.CurrentStatus();
  JsonWriter w;
  w.BeginObject();
  w.Member("enabled", impl_->d.settings->Snapshot()->process_monitor.enabled);
  w.Member("last_refresh", status.last_refresh_ms);
  w.Member("last_published", status.last_published_ms);
  w.Member("cache_length", static_cast<int64_t>(impl_->registry.cache().Len()));
  w.EndObject();
  return w.Take();
}

}  // namespace sv
