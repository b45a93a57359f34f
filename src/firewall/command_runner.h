// The runner every firewall tool invocation goes through. It finds the tool in fixed
// directories (never the environment's PATH), starts it on the agent's child-process runner
// without a shell, with exactly the environment PATH=/usr/bin:/usr/sbin:/bin:/sbin, LANG=C,
// TERM=dumb, TZ=UTC, under the current command time limit (60 s unless configured), with each
// output stream capped at 10 MiB, optionally feeding a script on standard input. Each run is
// recorded in per-command metrics (count, durations, time-outs, last error).
//
// A run that exits non-zero, times out, is cancelled, cannot start, or (for the capturing
// variant) overflows the stdout cap is an error; the captured streams come back either way, so
// callers can read the tool's message.
//
// Blocking: every Run* call blocks until the child ends or is killed.
// Thread safety: every method may be called from any number of threads at once; the locks guard
// only the binary cache and the metrics and are never held while a child runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "os/process_runner.h"

namespace sv::firewall {

inline constexpr size_t kCommandOutputCap = 10485760;
inline constexpr size_t kStreamLineCap = 65536;
inline constexpr Duration kDefaultCommandTimeout = std::chrono::seconds(60);

struct CommandMetrics {
  int64_t count = 0;
  Duration total_duration{0};
  Duration max_duration{0};
  int64_t timeout_count = 0;
  std::string last_error;
  WallTime last_error_time{};
};

struct CommandRun {
  Status status;
  std::string stdout_data;
  std::string stderr_data;
};

class CommandRunner {
 public:
  // `search_dirs`: where tools named without a '/' are looked for, in order.
  CommandRunner(ProcessRunner& processes, const Clock& clock,
                std::vector<std::string> search_dirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"});

  // An absolute name as it is; otherwise the first search directory holding the name (cached).
  // Empty when not found; that is not cached, so a tool installed later is found.
  std::string ResolveBinary(std::string_view name);

  // The time limit of every run; zero or below means 60 s.
  void SetCommandTimeout(Duration limit);
  Duration CommandTimeout() const;

  // Captures both streams. Fails with "firewall: command output exceeded 10485760 byte buffer
  // cap" when stdout overflowed, whatever the exit status.
  CommandRun RunCapture(const Context& ctx, std::string_view name,
                        const std::vector<std::string>& args);
  // Captures standard error only.
  CommandRun RunStderrOnly(const Context& ctx, std::string_view name,
                           const std::vector<std::string>& args);
  // Same, with `stdin_data` as the child's standard input. `time_limit`, when given, replaces
  // the command time limit for this run (a script doing the work of many runs).
  CommandRun RunStderrOnlyWithStdin(const Context& ctx, std::string_view name,
                                    std::string stdin_data, const std::vector<std::string>& args,
                                    std::optional<Duration> time_limit = std::nullopt);

  // Hands each line of standard output (without its newline and trailing carriage returns) to
  // `on_line` as it arrives, and a last line without newline after the child ends; standard
  // error is captured. A line longer than 65536 bytes is dropped and no further line is handed
  // on; an otherwise successful run then fails with "firewall: command emitted a line exceeding
  // 65536 bytes". `on_line` returning false stops the child; that run counts as a success.
  using LineSink = std::function<bool(std::string_view line)>;
  CommandRun RunStreamLines(const Context& ctx, std::string_view name,
                            const std::vector<std::string>& args, const LineSink& on_line);

  std::map<std::string, CommandMetrics> Metrics() const;

 private:
  CommandRun Run(const Context& ctx, std::string_view name, const std::vector<std::string>& args,
                 std::optional<std::string> stdin_data, bool keep_stdout,
                 std::optional<Duration> time_limit = std::nullopt,
                 const LineSink* on_line = nullptr);
  void Record(std::string_view name, Duration took, const Status& status, bool timed_out);

  ProcessRunner& processes_;
  const Clock& clock_;
  const std::vector<std::string> search_dirs_;
  std::atomic<int64_t> timeout_ns_{0};

  mutable Mutex mu_;
  std::map<std::string, std::string, std::less<>> resolved_ GUARDED_BY(mu_);
  std::map<std::string, CommandMetrics> metrics_ GUARDED_BY(mu_);
};

// The trimmed standard error of a run, or the error's message when stderr is empty.
std::string StderrOrError(const CommandRun& run);

}  // namespace sv::firewall
