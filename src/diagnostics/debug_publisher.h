// DebugPublisher: produces the diagnostics report on its three occasions and publishes it.
//
//   SendDebugReport  the "debug" command (and the two below): fails with
//                    "data_client_unavailable" while no storage client is installed; otherwise
//                    builds the report (debug_report.h), publishes it under the standard key
//                    ("debug", trace id) and records the publication (AgentComms). With
//                    `cpu_profile_secs` it starts the CPU profile, with `publish_processes` the
//                    process report, each on a worker of its own (one of each at a time; a
//                    second request while one runs is refused with a warning).
//   ReportFailure    a worker's recovered failure (the panic hook): a report for a new "debug"
//                    command with the failure in its `failure` member and no optional section,
//                    made on a side worker so the failing thread does not wait; at most one per
//                    kFailureReportInterval, so a worker failing in a loop cannot flood the
//                    bucket.
//   RunDebugMonitor  the daily report: the worker body ticks every hour and publishes once 24
//                    hours have passed since it started or last published and no report was
//                    published in the last 24 hours.
//
// Ownership: the publisher owns its side workers; the destructor stops and joins them. Sources
// and dependencies must outlive it.
// Thread safety: every method may be called from any thread; reports are built one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/panic.h"
#include "base/worker.h"
#include "cloud/agent_comms.h"
#include "cloud/publisher.h"
#include "diagnostics/debug_report.h"

namespace sv::diagnostics {

inline constexpr Duration kDebugMonitorTick = std::chrono::hours(1);
inline constexpr Duration kDebugMonitorPeriod = std::chrono::hours(24);
inline constexpr Duration kFailureReportInterval = std::chrono::minutes(10);

// What the report needs of the command it answers.
struct DebugCommand {
  std::string trace_id;
  std::string raw_trace;                   // as received; empty: {"id": trace_id}
  std::optional<nlohmann::json> settings;  // the command's settings, decoded as DebugSettings
};

struct DebugPublisherDeps {
  const Clock* clock = nullptr;    // required
  Publisher* publisher = nullptr;  // required
  cloud::AgentComms* comms = nullptr;
  DebugReportSources sources;
  // The running commands as a JSON array, for the failure and daily reports; may be empty.
  std::function<std::string()> running_tasks;
  // Publishes the process report with the trace id; empty: "process_report_unavailable".
  std::function<Status(const std::string& trace_id, const Context& ctx)> publish_processes;
  // The agent's lifetime: the side workers end with it.
  Context lifetime;
};

class DebugPublisher {
 public:
  explicit DebugPublisher(DebugPublisherDeps deps);
  ~DebugPublisher();
  DebugPublisher(const DebugPublisher&) = delete;
  DebugPublisher& operator=(const DebugPublisher&) = delete;

  Status SendDebugReport(const DebugCommand& command, std::string_view running_tasks_json,
                         const Context& ctx, std::optional<PanicReport> failure = std::nullopt);

  // A new "debug" command with a new trace id.
  static DebugCommand NewDebugCommand();

  // Starts the failure's report on a side worker and returns at once; false when it was skipped
  // (another report of a failure within kFailureReportInterval, or one still being made).
  bool ReportFailure(const PanicReport& failure);

  void RunDebugMonitor(const Context& ctx);
  // One hourly tick of the monitor: publishes when `since` (its start or its last publication)
  // lies kDebugMonitorPeriod back and no report was published within that period; then `since`
  // becomes now. Returns whether it published.
  bool DebugMonitorTick(MonoTime& since, const Context& ctx);

 private:
  void StartCpuProfile(const DebugCommand& command, int64_t secs);
  void StartProcessReport(const DebugCommand& command);

  DebugPublisherDeps d_;
  std::mutex build_mu_;  // one report at a time
  std::mutex failure_mu_;
  std::optional<MonoTime> last_failure_report_;  // GUARDED_BY(failure_mu_)
  std::mutex workers_mu_;
  bool closing_ = false;   // GUARDED_BY(workers_mu_)
  Worker profile_worker_;  // GUARDED_BY(workers_mu_)
  Worker process_worker_;  // GUARDED_BY(workers_mu_)
  Worker failure_worker_;  // GUARDED_BY(workers_mu_)
};

}  // namespace sv::diagnostics
