#include "firewall/command_runner.h"

#include <sys/stat.h>

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"
#include "os/fs.h"

namespace sv::firewall {
namespace {

const std::vector<std::string>& ToolEnvironment() {
  static const std::vector<std::string> env = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin", "LANG=C",
                                               "TERM=dumb", "TZ=UTC"};
  return env;
}

bool IsExecutableFile(const std::string& path) {
  auto st = FstatAt(AT_FDCWD, path.c_str(), 0);
  return st.ok() && S_ISREG(st.value().st_mode) && (st.value().st_mode & 0111) != 0;
}

}  // namespace

CommandRunner::CommandRunner(ProcessRunner& processes, const Clock& clock,
                             std::vector<std::string> search_dirs)
    : processes_(processes), clock_(clock), search_dirs_(std::move(search_dirs)) {}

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
  return ns > 0 ? Duration(ns) : kDefaultCommandTimeout;
}

CommandRun CommandRunner::RunCapture(const Context& ctx, std::string_view name,
                                     const std::vector<std::string>& args) {
  CommandRun run = Run(ctx, name, args, std::nullopt, true);
  return run;
}

CommandRun CommandRunner::RunStderrOnly(const Context& ctx, std::string_view name,
                                        const std::vector<std::string>& args) {
  return Run(ctx, name, args, std::nullopt, false);
}

CommandRun CommandRunner::RunStderrOnlyWithStdin(const Context& ctx, std::string_view name,
                                                 std::string stdin_data,
                                                 const std::vector<std::string>& args,
                                                 std::optional<Duration> time_limit) {
  return Run(ctx, name, args, std::move(stdin_data), false, time_limit);
}

CommandRun CommandRunner::Run(const Context& ctx, std::string_view name,
                              const std::vector<std::string>& args,
                              std::optional<std::string> stdin_data, bool keep_stdout,
                              std::optional<Duration> time_limit) {
  CommandRun run;
  std::string path = ResolveBinary(name);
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
    if (r.timed_out) {
      timed_out = true;
      run.status = FirewallError(
          kToolTimeout,
          "signal: killed (command time limit " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count()) +
              " ms)");
    } else if (r.cancelled) {
      Status err = ctx.Err();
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
    }
  }
  Record(name, took, run.status, timed_out);
  return run;
}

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
  MutexLock lock(mu_);
  return metrics_;
}

std::string StderrOrError(const CommandRun& run) {
  std::string_view err = TrimBlanks(run.stderr_data);
  if (!err.empty()) return std::string(err);
  return run.status.ok() ? "" : ErrorMessage(run.status.error());
}

}  // namespace sv::firewall
