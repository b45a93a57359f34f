/*
 * Runs firewall tools by name. It resolves each name to an executable in the search directories
 * and memoizes the path, builds a process request with a fixed environment, a timeout and output
 * caps, runs it through the ProcessRunner, maps the outcome to one status, and records per-tool
 * timing and error metrics. The public Run variants differ only in whether stdout is kept, stdin
 * is fed, the time limit is overridden, or stdout is streamed line by line through LineSplitter.
 * mu_ guards both the resolution map and the metrics. The timeout is an atomic nanosecond count,
 * so it can change while commands run.
 */
#include "firewall/command_runner.h"

#include <sys/stat.h>

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "os/fs.h"

namespace sv::firewall {
namespace {

// Built once. Every tool gets this same fixed PATH, locale, terminal and time zone instead of the
// caller's environment.
const std::vector<std::string>& ToolEnvironment() {
  static const std::vector<std::string> env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C",
                                               "TERM=dumb", "TZ=UTC"};
  return env;
}

bool IsExecutableFile(const std::string& path) {
  auto st = FstatAt(AT_FDCWD, path.c_str(), 0);
  // Requires a regular file with at least one execute bit set for owner, group or others.
  return st.ok() && S_ISREG(st.value().st_mode) && (st.value().st_mode & 0111) != 0;
}

}  // namespace

CommandRunner::CommandRunner(ProcessRunner& processes, const Clock& clock,
                             std::vector<std::string> search_dirs)
    : processes_(processes), clock_(clock), search_dirs_(std::move(search_dirs)) {}

// An empty name resolves to nothing, and an absolute path is returned unchecked. The lock is
// released during the filesystem probes, so two threads may probe at once; emplace keeps the first
// path stored. Misses are not cached, so a tool installed later is found on a later call.
std::string CommandRunner::ResolveBinary(std::string_view name) {
  if (name.empty()) return "";
  if (name.front() == '/') return std::string(name);
  {
    MutexLock lock(mu_);
    if (auto it = resolved_.find(name); it != resolved_.end()) return it->second;
  }
  for (const std::string& dir : search_dirs_) {
    std::string path = dir + "/" + std::string(name);
    if (IsExecutableFile(path)) {
      MutexLock lock(mu_);
      resolved_.emplace(std::string(name), path);
      return path;
    }
  }
  return "";
}

void CommandRunner::SetCommandTimeout(Duration limit) { timeout_ns_.store(limit.count()); }

Duration CommandRunner::CommandTimeout() const {
  int64_t ns = timeout_ns_.load();
  // A zero or negative stored value means no timeout was set, and the default applies.
  return ns > 0 ? Duration(ns) : kDefaultCommandTimeout;
}

CommandRun CommandRunner::RunCapture(const Context& ctx, std::string_view name,
                                     const std::vector<std::string>& args) {
  // Keeps stdout, up to the output cap.
  CommandRun run = Run(ctx, name, args, std::nullopt, true);
  return run;
}

CommandRun CommandRunner::RunStderrOnly(const Context& ctx, std::string_view name,
                                        const std::vector<std::string>& args) {
  // Stdout is drained but not kept; only stderr and the status come back.
  return Run(ctx, name, args, std::nullopt, false);
}

CommandRun CommandRunner::RunStderrOnlyWithStdin(const Context& ctx, std::string_view name,
                                                 std::string stdin_data,
                                                 const std::vector<std::string>& args,
                                                 std::optional<Duration> time_limit) {
  // time_limit, when given, replaces CommandTimeout for this one run.
  return Run(ctx, name, args, std::move(stdin_data), false, time_limit);
}

CommandRun CommandRunner::RunStreamLines(const Context& ctx, std::string_view name,
                                         const std::vector<std::string>& args,
                                         const LineSink& on_line) {
  return Run(ctx, name, args, std::nullopt, false, std::nullopt, &on_line);
}

namespace {

// Cuts a stream into lines for a LineSink, dropping everything from an oversized line on.
class LineSplitter {
 public:
  explicit LineSplitter(const CommandRunner::LineSink& sink) : sink_(sink) {}

  // False once the sink asked to stop. After an oversized line the rest is drained unread, so
  // the child ends on its own and its exit status is still seen.
  bool Feed(std::string_view chunk) {
    // Once the sink has refused a line, every further chunk is refused too.
    if (stopped_) return false;
    if (oversized_) return true;
    for (;;) {
      // Example: feeding "ab\ncd" emits "ab" and keeps "cd"; then feeding "e\n" emits "cde".
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // The cap is checked before the newline is looked at, so a line that is too long trips it
      // even when it ends in this chunk. A line of exactly kStreamLineCap bytes passes.
      if (partial_.size() + piece.size() > kStreamLineCap) {
        oversized_ = true;
        partial_.clear();
        return true;
      }
      if (nl == std::string_view::npos) {
        partial_.append(piece);
        return true;
      }
      // A line that lies wholly in this chunk is emitted from the chunk without being copied.
      if (partial_.empty()) {
        Emit(piece);
      } else {
        partial_.append(piece);
        Emit(partial_);
        partial_.clear();
      }
      if (stopped_) return false;
      chunk.remove_prefix(nl + 1);
    }
  }
  void Finish() {
    // Emits a last line that has no trailing newline, unless the output was already cut off or
    // refused.
    if (!done() && !partial_.empty()) Emit(partial_);
    partial_.clear();
  }
  bool oversized() const { return oversized_; }
  bool stopped() const { return stopped_; }

 private:
  bool done() const { return oversized_ || stopped_; }
  void Emit(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!sink_(line)) stopped_ = true;
  }

  const CommandRunner::LineSink& sink_;
  std::string partial_;
  bool oversized_ = false;
  bool stopped_ = false;
};

}  // namespace

CommandRun CommandRunner::Run(const Context& ctx, std::string_view name,
                              const std::vector<std::string>& args,
                              std::optional<std::string> stdin_data, bool keep_stdout,
                              std::optional<Duration> time_limit, const LineSink* on_line) {
  CommandRun run;
  std::string path = ResolveBinary(name);
  // An unresolved name returns before the run and before Record, so it leaves no metrics.
  if (path.empty()) {
    run.status = FirewallError(kBinaryNotFound, "binary not found: " + std::string(name));
    return run;
  }
  ProcessSpec request;
  request.argv.reserve(args.size() + 1);
  request.argv.push_back(path);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = ToolEnvironment();
  request.timeout = time_limit.value_or(CommandTimeout());
  // Output nobody reads is still drained (the runner counts it) but not kept.
  request.stdout_cap = keep_stdout ? kCommandOutputCap : 0;
  request.stderr_cap = kCommandOutputCap;
  request.stdin_data = std::move(stdin_data);
  std::optional<LineSplitter> lines;
  if (on_line != nullptr) {
    lines.emplace(*on_line);
    // The lambda refers to the local lines, which outlives processes_.Run below.
    request.stdout_sink = [&lines](std::string_view chunk) { return lines->Feed(chunk); };
  }

  // The measured duration covers only the child's run, not path resolution.
  MonoTime start = clock_.MonotonicNow();
  Result<ProcessResult> result = processes_.Run(request, ctx);
  Duration took = clock_.MonotonicNow() - start;
  bool timed_out = false;
  if (!result.ok()) {
    run.status =
        FirewallError(kToolFailed, std::string(name) + ": " + ErrorMessage(result.error()));
  } else {
    ProcessResult& r = result.value();
    run.stdout_data = std::move(r.stdout_data);
    run.stderr_data = std::move(r.stderr_data);
    // A child that was killed may have left a line half-written, so Finish is skipped and that
    // fragment is never delivered.
    if (lines && !r.timed_out && !r.cancelled) lines->Finish();
    // The checks below run in order and the first match sets the status. A reader that stopped by
    // choice wins over everything; an oversized line falls through and is reported last. For
    // example, exit code 1 with truncated stdout reports "exit status 1".
    if (lines && lines->stopped() && !lines->oversized()) {
      // The reader had what it wanted; how the child then ended does not matter.
    } else if (r.timed_out) {
      timed_out = true;
      run.status = FirewallError(
          kToolTimeout,
          "signal: killed (command time limit " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()) +
              " ms)");
    } else if (r.cancelled) {
      Status err = ctx.Err();
      // The context's own error is preferred; if the context has none, a generic kill is reported.
      run.status = err.ok() ? FirewallError(kToolFailed, "signal: killed") : err;
    } else if (r.term_signal != 0) {
      run.status = FirewallError(kToolFailed, "signal: " + std::to_string(r.term_signal));
    } else if (r.exit_code != 0) {
      run.status = FirewallError(kToolFailed, "exit status " + std::to_string(r.exit_code));
    } else if (keep_stdout && r.stdout_truncated) {
      LogError("firewall: command stdout exceeded buffer cap; treating output as invalid",
               {{"command", std::string(name)}});
      run.status = FirewallError(kOutputTooLarge, "firewall: command output exceeded " +
                                                      std::to_string(kCommandOutputCap) +
                                                      " byte buffer cap");
    } else if (lines && lines->oversized()) {
      LogError("firewall: command emitted an oversized line; treating output as invalid",
               {{"command", std::string(name)}});
      run.status = FirewallError(kOutputTooLarge, "firewall: command emitted a line exceeding " +
                                                      std::to_string(kStreamLineCap) + " bytes");
    }
  }
  Record(name, took, run.status, timed_out);
  return run;
}

// Metrics are keyed by the tool name as requested, not by its resolved path. The count, total and
// maximum are updated on every run; the last error and its wall time only on failure; the timeout
// count only when a failure was a timeout.
void CommandRunner::Record(std::string_view name, Duration took, const Status& status,
                           bool timed_out) {
  MutexLock lock(mu_);
  CommandMetrics& m = metrics_[std::string(name)];
  ++m.count;
  m.total_duration += took;
  if (took > m.max_duration) m.max_duration = took;
  if (!status.ok()) {
    m.last_error = ErrorMessage(status.error());
    m.last_error_time = clock_.WallNow();
    if (timed_out) ++m.timeout_count;
  }
}

std::map<std::string, CommandMetrics> CommandRunner::Metrics() const {
  // Returns a copy taken under the lock, so callers never see a map being updated.
  MutexLock lock(mu_);
  return metrics_;
}

std::string StderrOrError(const CommandRun& run) {
  // Trimmed stderr is preferred. Otherwise the status message is used, or an empty string for a
  // clean run.
  std::string_view err = TrimBlanks(run.stderr_data);
  if (!err.empty()) return std::string(err);
  return run.status.ok() ? "" : ErrorMessage(run.status.error());
}

}  // namespace sv::firewall
