/*
 * Publishes diagnostics reports on demand, from a periodic monitor, and after failures, and runs
 * side workers for CPU profiles and process reports. SendDebugReport decodes the command's
 * settings, starts any side workers, builds the report under build_mu_ and publishes it under a
 * key from the trace id. Three worker slots guarded by workers_mu_ each hold one worker at a time;
 * a request while the slot is busy is refused and logged. ReportFailure is rate-limited under
 * failure_mu_, and closing_ stops new workers once destruction begins.
 */
#include "diagnostics/debug_publisher.h"

#include <utility>

#include "base/log.h"
#include "base/trace_id.h"
#include "diagnostics/cpu_profile.h"
#include "diagnostics/debug_settings.h"

namespace sv::diagnostics {
namespace {

constexpr std::string_view kDebugNamespace = "debug";

}  // namespace

DebugPublisher::DebugPublisher(DebugPublisherDeps deps) : d_(std::move(deps)) {}

DebugPublisher::~DebugPublisher() {
  // Joined without the lock: a side worker that fails while stopping calls ReportFailure, which
  // takes the lock (and then finds the publisher closing).
  Worker profile, process, failure;
  {
    std::lock_guard lock(workers_mu_);
    closing_ = true;
    profile = std::move(profile_worker_);
    process = std::move(process_worker_);
    failure = std::move(failure_worker_);
  }
  // Stopping every worker before joining any lets them wind down together instead of one after
  // another.
  for (Worker* w : {&profile, &process, &failure}) w->Stop();
  for (Worker* w : {&profile, &process, &failure}) w->Join();
}

DebugCommand DebugPublisher::NewDebugCommand() {
  DebugCommand c;
  c.trace_id = GetNewTraceID();
  c.raw_trace = "{\"id\":\"" + c.trace_id + "\"}";
  return c;
}

Status DebugPublisher::SendDebugReport(const DebugCommand& command,
                                       std::string_view running_tasks_json, const Context& ctx,
                                       std::optional<PanicReport> failure) {
  auto target = d_.publisher->Target();
  if (target == nullptr || target->client == nullptr) {
    return MakeAgentError("data_client_unavailable", "no storage client is installed");
  }
  DecodedDebugSettings decoded = DecodeDebugSettings(command.settings);
  DebugReportRequest request;
  request.raw_trace =
      command.raw_trace.empty() ? "{\"id\":\"" + command.trace_id + "\"}" : command.raw_trace;
  request.settings = decoded.settings;
  request.settings_errors = std::move(decoded.errors);
  request.running_tasks_json = std::string(running_tasks_json);
  request.failure = std::move(failure);

  // Side workers start before the report is built and publish under their own keys, so the report
  // never waits for them.
  if (request.settings.cpu_profile_secs > 0) {
    StartCpuProfile(command, request.settings.cpu_profile_secs);
  }
  if (request.settings.publish_processes) StartProcessReport(command);

  std::string report;
  {
    // Serialises report building across the on-demand, monitor and failure paths, which can run at
    // the same time.
    std::lock_guard lock(build_mu_);
    report = BuildDebugReport(d_.sources, request, ctx);
  }
  Status published = d_.publisher->MarshallValidateAndPublishJson(
      report, d_.publisher->StandardKey(kDebugNamespace, command.trace_id), ctx);
  if (!published.ok()) return MakeAgentError(published.code(), published.error().details);
  // Records the publication so the monitor can skip its own report within the period.
  if (d_.comms != nullptr) d_.comms->RecordDebugPublished();
  return Status::Ok();
}

bool DebugPublisher::ReportFailure(const PanicReport& failure) {
  {
    std::lock_guard lock(failure_mu_);
    const MonoTime now = d_.clock->MonotonicNow();
    // One report per kFailureReportInterval; the time is stored before the busy check, so a report
    // refused as busy still starts a new interval.
    if (last_failure_report_ && now - *last_failure_report_ < kFailureReportInterval) {
      PostCounter("debug_failure_report_skipped");
      return false;
    }
    last_failure_report_ = now;
  }
  std::lock_guard lock(workers_mu_);
  if (closing_) return false;
  // The failing thread may be this report's own worker: never wait for it here.
  if (!failure_worker_.name().empty() && !failure_worker_.Finished()) {
    PostCounter("debug_failure_report_skipped");
    return false;
  }
  // A worker still in the slot has finished at this point, so joining it reclaims the slot without
  // waiting.
  failure_worker_.Join();
  failure_worker_ = Worker::Start(
      "debug-failure-report",
      [this, failure](const Context& ctx) {
        std::string tasks = d_.running_tasks ? d_.running_tasks() : "";
        Status s = SendDebugReport(NewDebugCommand(), tasks, ctx, failure);
        if (!s.ok()) {
          LogWarning("failed to publish the diagnostics report of a failure",
                     {{"error", s.error().code}, {"where", failure.where}});
        }
      },
      d_.lifetime);
  return true;
}

// Each tick decides on its own whether a report is due; the loop ends when `ctx` ends the sleep.
void DebugPublisher::RunDebugMonitor(const Context& ctx) {
  MonoTime since = d_.clock->MonotonicNow();
  while (ctx.Sleep(kDebugMonitorTick)) (void)DebugMonitorTick(since, ctx);
}

bool DebugPublisher::DebugMonitorTick(MonoTime& since, const Context& ctx) {
  const MonoTime now = d_.clock->MonotonicNow();
  // `since` only moves after a successful publish, so a failed report is retried on the next tick.
  if (now - since < kDebugMonitorPeriod) return false;
  if (d_.comms != nullptr) {
    const int64_t period_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(kDebugMonitorPeriod).count();
    // Any report published within the period, on demand included, suppresses this one; `since` is
    // left as it is so the check repeats next tick.
    if (std::optional<int64_t> last = d_.comms->LastDebugPublished();
        last && d_.clock->WallNowMs() - *last < period_ms) {
      return false;
    }
  }
  std::string tasks = d_.running_tasks ? d_.running_tasks() : "";
  Status s = SendDebugReport(NewDebugCommand(), tasks, ctx);
  if (!s.ok()) {
    LogWarning("debug monitor failed to publish the diagnostics report",
               {{"error", s.error().code}});
    return false;
  }
  since = now;
  return true;
}

void DebugPublisher::StartCpuProfile(const DebugCommand& command, int64_t secs) {
  std::lock_guard lock(workers_mu_);
  auto refuse = [&](std::string_view error) {
    LogWarning("profiler failed to start", {{"error", error},
                                            {"trace", command.trace_id},
                                            {"task", "debug"},
                                            {"context", "SendDebugReport() error"}});
  };
  if (closing_) return;
  if (d_.sources.fs == nullptr || d_.sources.proc == nullptr) {
    refuse("profiler_unavailable");
    return;
  }
  if (!profile_worker_.name().empty() && !profile_worker_.Finished()) {
    refuse("profiler_busy");
    return;
  }
  profile_worker_.Join();
  // The worker captures plain pointers and values rather than `this`; the destructor stops and
  // joins it before the publisher goes away.
  const std::string key = d_.publisher->TaskKey(kDebugNamespace, command.trace_id, "cpu_profiling");
  FileSystem* fs = d_.sources.fs;
  os::ProcReader* proc = d_.sources.proc;
  Publisher* publisher = d_.publisher;
  profile_worker_ = Worker::Start(
      "debug-cpu-profile",
      [fs, proc, publisher, key, secs](const Context& ctx) {
        auto profile = ProfileCpu(*fs, *proc, std::chrono::seconds(secs), ctx);
        if (!profile.ok()) {
          LogWarning("cpu profile failed", {{"error", profile.error().code}});
          return;
        }
        if (Status s = publisher->PublishRawData(profile.value(), key, "", ctx); !s.ok()) {
          LogWarning("cpu profile publish failed", {{"error", s.error().code}});
        }
      },
      d_.lifetime);
}

void DebugPublisher::StartProcessReport(const DebugCommand& command) {
  std::lock_guard lock(workers_mu_);
  auto fail = [](std::string_view error) {
    LogWarning("Unable to publish process data",
               {{"error", error}, {"context", "SendDebugReport() publish_processes"}});
  };
  if (closing_) return;
  if (!d_.publish_processes) {
    fail("process_report_unavailable");
    return;
  }
  if (!process_worker_.name().empty() && !process_worker_.Finished()) {
    fail("process_report_busy");
    return;
  }
  process_worker_.Join();
  auto publish = d_.publish_processes;
  // The trace id is copied so the worker does not refer to `command` after this call returns.
  const std::string trace_id = command.trace_id;
  process_worker_ = Worker::Start(
      "debug-process-report",
      [publish, trace_id](const Context& ctx) {
        if (Status s = publish(trace_id, ctx); !s.ok()) {
          LogWarning(
              "Unable to publish process data",
              {{"error", s.error().code}, {"context", "SendDebugReport() publish_processes"}});
        }
      },
      d_.lifetime);
}

}  // namespace sv::diagnostics
