// AgentLogHook: where every written log entry goes besides the log file.
//
// - Entries that pass the cloud threshold (`cloud_log_level`; by default panic only) are
//   published as an AgentLogMessage under a new "debug" standard key, the object holding the
//   Base64 of the message's JSON as one JSON string.
// - Entries with a message that pass the log-monitor threshold (`log_monitor_level`) are posted
//   to the log-monitor queue without blocking.
// - Error and worse are sent to the error-report service (an exception report when the entry's
//   "error" field holds an error value, a message report otherwise); error entries count
//   "error", warnings count "warn".
//
// Fire never blocks the logging thread and never re-enters itself: cloud forwarding and error
// reports run on the hook's own worker behind a bounded queue that drops (and counts
// "log_forward_dropped") when full. The one exception is a panic or fatal entry: the process is
// about to end, so Fire flushes (waits until everything queued so far, that entry included, has
// been sent, for at most kFatalFlushLimit) before it returns, and after a fatal entry it stops
// the worker, since the process exits next. FlushErrorReports does the same for the
// configuration file's fatal path, which logs at error level before it exits. What the worker logs
// while publishing is written to the file by the logger but not handed back to the hook (the logger
// guards the hook against re-entry on its thread, and entries from the worker thread are skipped
// here).
//
// Thread safety: Fire and SetLevels from any thread; Start/Stop from the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/worker.h"
#include "cloud/http_transport.h"
#include "cloud/publisher.h"
#include "core/logging.h"

namespace sv {

inline constexpr std::string_view kLogForwardDropped = "log_forward_dropped";
// How long a panic or fatal entry, or FlushErrorReports, may hold the exit for delivery.
inline constexpr Duration kFatalFlushLimit = std::chrono::seconds(2);

// One event for the error-report service.
struct ErrorReport {
  std::string level;      // "fatal", "error", "warning", "info", "debug"
  std::string message;    // the entry's message
  std::string exception;  // the error's code for exception reports; empty for message reports
  std::map<std::string, std::string> extra;  // the entry's fields plus the login's ids
  int64_t timestamp_ms = 0;
};

class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void Report(const ErrorReport& report, const Context& ctx) = 0;
};

// Posts each report as one JSON object to a configured endpoint (an error-report service that
// accepts JSON events), with the release and server name attached. An empty endpoint sends
// nothing. Every post has a 2 s deadline so that flushing at exit is bounded. The endpoint may be
// replaced at any time (a re-read configuration file names another).
class HttpErrorReporter final : public ErrorReporter {
 public:
  HttpErrorReporter(std::shared_ptr<HttpTransport> transport, std::string endpoint,
                    std::string server_name, std::string release);
  void Report(const ErrorReport& report, const Context& ctx) override;
  void SetEndpoint(std::string endpoint);

 private:
  std::shared_ptr<HttpTransport> transport_;
  Mutex endpoint_mu_;
  std::string endpoint_ GUARDED_BY(endpoint_mu_);
  std::string server_name_;
  std::string release_;
};

// Ids that error reports carry.
struct LoginIds {
  std::string client_id;
  std::string enterprise_id;
  std::string agent_id;
};

class AgentLogHook final : public LogHook {
 public:
  // `publisher` and `reporter` may be null (that route is off). `post_log_monitor` posts a
  // message to the log-monitor queue without blocking; it may be empty.
  AgentLogHook(const Clock& clock, Publisher* publisher, ErrorReporter* reporter,
               std::function<void(std::string_view message)> post_log_monitor,
               size_t queue_capacity = 256);
  ~AgentLogHook() override;

  void SetLevels(LogLevel cloud, LogLevel log_monitor);
  void SetLoginIds(LoginIds ids);

  // Starts the forwarding worker under `parent`; Stop drains what is queued (bounded by the
  // publish deadlines) and joins.
  void Start(const Context& parent);
  void Stop();

  // Waits until every entry queued before the call has been forwarded, for at most `limit`;
  // true when they all were. Without a running worker the queue is forwarded on the calling
  // thread, within the same limit.
  bool Flush(Duration limit = kFatalFlushLimit);
  // FlushErrorReports, before the process exits: Flush, then Stop (later entries are dropped),
  // so that no forwarding thread outlives what the exit destroys.
  void FlushErrorReports();

  void Fire(const LogEntry& entry) override;

 private:
  struct Job {
    LogEntry entry;
    bool to_cloud = false;
    bool to_reporter = false;
  };
  void Forward(const Job& job, const Context& ctx);
  void MarkForwarded();

  const Clock& clock_;
  Publisher* const publisher_;
  ErrorReporter* const reporter_;
  const std::function<void(std::string_view)> post_log_monitor_;
  std::atomic<int> cloud_level_{static_cast<int>(LogLevel::kPanic)};
  std::atomic<int> monitor_level_{static_cast<int>(LogLevel::kPanic)};
  Mutex ids_mu_;
  LoginIds ids_ GUARDED_BY(ids_mu_);
  Channel<Job> queue_;
  Worker worker_;
  std::atomic<std::thread::id> worker_thread_{};
  std::atomic<bool> worker_running_{false};
  // Jobs queued and jobs forwarded (or dropped unsent at the end), for Flush.
  Mutex flush_mu_;
  std::condition_variable_any flushed_;
  uint64_t queued_ GUARDED_BY(flush_mu_) = 0;
  uint64_t forwarded_ GUARDED_BY(flush_mu_) = 0;
};

// The report level for a log level: "fatal" for panic and fatal, "debug" for debug and trace.
std::string_view ErrorReportLevel(LogLevel level);

}  // namespace sv
