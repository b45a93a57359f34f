/*
 * Forwards agent log entries off the logging thread. Fire runs on the thread that logs: it feeds
 * the log-monitor callback and the error and warning counters at once, then queues a job for the
 * cloud publisher, the error reporter or both. The worker that Start launches takes jobs from the
 * bounded queue and hands each to Forward. queued_ and forwarded_, both guarded by flush_mu_, let
 * Flush wait until everything queued before it has been handled. HttpErrorReporter posts each
 * report as JSON to its endpoint.
 */
#include "cloud/log_forwarder.h"

#include <utility>

#include "base/corrected_clock.h"
#include "base/json_writer.h"
#include "base/trace_id.h"
#include "cloud/envelope.h"
#include "cloud/object_keys.h"

namespace sv {
namespace {

// Smaller levels are more severe, as the checks against kFatal and kError below rely on, so an
// entry passes when it is at least as severe as the threshold.
bool Passes(LogLevel level, int threshold) { return static_cast<int>(level) <= threshold; }

}  // namespace

std::string_view ErrorReportLevel(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
    case LogLevel::kFatal:
      return "fatal";
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
    case LogLevel::kTrace:
      return "debug";
  }
  // Reached only for a value outside the enumerators.
  return "error";
}

HttpErrorReporter::HttpErrorReporter(std::shared_ptr<HttpTransport> transport, std::string endpoint,
                                     std::string server_name, std::string release)
    : transport_(std::move(transport)),
      endpoint_(std::move(endpoint)),
      server_name_(std::move(server_name)),
      release_(std::move(release)) {}

void HttpErrorReporter::SetEndpoint(std::string endpoint) {
  MutexLock lock(endpoint_mu_);
  endpoint_ = std::move(endpoint);
}

// The endpoint is copied under its lock so that SetEndpoint may change it from another thread. An
// empty endpoint or a missing transport turns reporting off, and the exception object is written
// only when the report has one.
void HttpErrorReporter::Report(const ErrorReport& report, const Context& ctx) {
  std::string endpoint;
  {
    MutexLock lock(endpoint_mu_);
    endpoint = endpoint_;
  }
  if (endpoint.empty() || !transport_) return;
  JsonWriter w;
  w.BeginObject();
  w.Key("level");
  w.String(report.level);
  w.Key("message");
  w.String(report.message);
  if (!report.exception.empty()) {
    w.Key("exception");
    w.BeginObject();
    w.Key("value");
    w.String(report.exception);
    w.EndObject();
  }
  w.Key("extra");
  w.StringMap(report.extra);
  w.Key("release");
  w.String(release_);
  w.Key("server_name");
  w.String(server_name_);
  w.Key("timestamp");
  w.Int(report.timestamp_ms);
  w.EndObject();
  HttpRequest req;
  req.url = endpoint;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = w.Take();
  // Reporting must never hold up the agent: a short deadline, and failures only dropped.
  auto result = transport_->Do(req, ctx.WithTimeout(std::chrono::seconds(2)));
  (void)result;
}

AgentLogHook::AgentLogHook(const Clock& clock, Publisher* publisher, ErrorReporter* reporter,
                           std::function<void(std::string_view)> post_log_monitor,
                           size_t queue_capacity)
    : clock_(clock),
      publisher_(publisher),
      reporter_(reporter),
      post_log_monitor_(std::move(post_log_monitor)),
      queue_(queue_capacity) {}

AgentLogHook::~AgentLogHook() { Stop(); }

void AgentLogHook::SetLevels(LogLevel cloud, LogLevel log_monitor) {
  cloud_level_.store(static_cast<int>(cloud));
  monitor_level_.store(static_cast<int>(log_monitor));
}

void AgentLogHook::SetLoginIds(LoginIds ids) {
  MutexLock lock(ids_mu_);
  ids_ = std::move(ids);
}

void AgentLogHook::Start(const Context& parent) {
  // Set before the worker starts, so a Flush right after Start waits for the worker instead of
  // draining on the caller's thread.
  worker_running_.store(true);
  worker_ = Worker::Start(
      "log-forwarder",
      [this](const Context& ctx) {
        // Recorded so that Fire and Flush can recognise calls made from the worker itself.
        worker_thread_.store(std::this_thread::get_id());
        while (auto job = queue_.Receive(ctx)) {
          Forward(*job, ctx);
          MarkForwarded();
        }
        // Stopped: forward what is still queued, each publish bounded by its own deadline.
        Context drain = Context::Background(clock_).WithTimeout(std::chrono::seconds(2));
        while (auto job = queue_.TryReceive()) {
          Forward(*job, drain);
          MarkForwarded();
        }
        // Waiters are woken under flush_mu_, so a Flush blocked in WaitUntil sees that the worker
        // is gone and stops waiting.
        worker_running_.store(false);
        MutexLock lock(flush_mu_);
        flushed_.notify_all();
      },
      parent);
}

void AgentLogHook::Stop() {
  // Closing the queue first lets the worker's Receive return and reach the drain loop before Join.
  // worker_running_ is also cleared here, so later Flush calls drain on the caller's thread.
  queue_.Close();
  worker_.Stop();
  worker_.Join();
  worker_running_.store(false);
}

void AgentLogHook::MarkForwarded() {
  MutexLock lock(flush_mu_);
  ++forwarded_;
  flushed_.notify_all();
}

bool AgentLogHook::Flush(Duration limit) {
  // What the forwarder logs while forwarding must not wait for itself.
  if (std::this_thread::get_id() == worker_thread_.load()) return false;
  const MonoTime until = clock_.MonotonicNow() + limit;
  if (!worker_running_.load()) {
    // No worker to wait for (not started yet, or stopped): forward here.
    Context ctx = Context::Background(clock_).WithDeadline(until);
    while (auto job = queue_.TryReceive()) {
      Forward(*job, ctx);
      MarkForwarded();
    }
    return true;
  }
  UniqueMutexLock lock(flush_mu_);
  // Only entries counted before this call are waited for. With queued_ at 5 and forwarded_ at 3,
  // Flush returns true after two more jobs are marked. It returns false on timeout, and also when
  // the worker stops short of the target.
  const uint64_t target = queued_;
  return clock_.WaitUntil(lock.native(), flushed_, until, {}, [&]() REQUIRES(flush_mu_) {
    return forwarded_ >= target || !worker_running_.load();
  }) && forwarded_ >= target;
}

void AgentLogHook::FlushErrorReports() {
  Flush(kFatalFlushLimit);
  Stop();
}

void AgentLogHook::Fire(const LogEntry& entry) {
  // What the forwarder itself logs is never forwarded again.
  if (std::this_thread::get_id() == worker_thread_.load()) return;

  if (post_log_monitor_ && !entry.msg.empty() && Passes(entry.level, monitor_level_.load())) {
    post_log_monitor_(entry.msg);
  }
  if (entry.level == LogLevel::kError) PostCounter("error");
  if (entry.level == LogLevel::kWarning) PostCounter("warn");

  Job job;
  // Cloud forwarding needs a publisher and the cloud threshold; reporting needs a reporter and a
  // level of error or worse.
  job.to_cloud = publisher_ && Passes(entry.level, cloud_level_.load());
  job.to_reporter = reporter_ && entry.level <= LogLevel::kError;
  if (!job.to_cloud && !job.to_reporter) return;
  job.entry = entry;
  {
    // Counted before it is queued, so that Flush never waits for less than it should.
    MutexLock lock(flush_mu_);
    ++queued_;
  }
  if (!queue_.TrySend(std::move(job))) {
    PostCounter(kLogForwardDropped);
    MarkForwarded();  // nothing left to wait for
  }
  // The process ends after a panic or fatal entry: deliver it (and what came before) first.
  if (entry.level <= LogLevel::kFatal) Flush(kFatalFlushLimit);
  // A fatal entry exits right after this returns: the worker must not outlive the objects the
  // exit destroys.
  if (entry.level == LogLevel::kFatal) Stop();
}

void AgentLogHook::Forward(const Job& job, const Context& ctx) {
  const LogEntry& entry = job.entry;
  // Publishing is skipped while the publisher has no target with a client. Each message gets a
  // fresh trace id, which also names its debug object key, and publish errors are ignored.
  if (job.to_cloud && publisher_->Target() && publisher_->Target()->client) {
    AgentLogMessage msg;
    msg.trace.id = GetNewTraceID();
    msg.timestamp = CorrectedNowMs(clock_);
    for (const auto& f : entry.fields) msg.context[f.key] = f.value;
    msg.message = entry.msg;
    JsonWriter w;
    w.Value(msg);
    if (w.status().ok()) {
      publisher_
          ->MarshallValidateAndPublishBytes(w.str(),
                                            publisher_->StandardKey(kNsDebug, msg.trace.id), ctx)
          .IgnoreError();
    }
  }
  if (job.to_reporter) {
    ErrorReport report;
    report.level = std::string(ErrorReportLevel(entry.level));
    report.message = entry.msg;
    report.timestamp_ms = clock_.WallNowMs();
    // An "error" field marked as an error also becomes the exception. The ids are written after
    // the fields, so they override any fields of the same names.
    for (const auto& f : entry.fields) {
      report.extra[f.key] = f.value;
      if (f.key == "error" && f.is_error) report.exception = f.value;
    }
    {
      MutexLock lock(ids_mu_);
      report.extra["client_id"] = ids_.client_id;
      report.extra["enterprise_id"] = ids_.enterprise_id;
      report.extra["agent_id"] = ids_.agent_id;
    }
    reporter_->Report(report, ctx);
  }
}

}  // namespace sv
