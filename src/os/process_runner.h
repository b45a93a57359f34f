// The child-process runner. A child is started without a shell, argv by argv, with exactly the
// environment given (nothing inherited), in its own process group, with no descriptor of the
// agent except its three standard streams. Its stdout and stderr are captured up to a cap each
// (the rest is read and discarded, but counted and flagged) while optional stdin data is written,
// all pumped together with poll() so that no pipe can fill up and stall the child.
//
// A time limit, or the context ending, kills the whole process group (SIGKILL to -pgid), so
// grandchildren die too. When the child itself exits, what is left of its process group is
// killed as well before the output is drained, so a background grandchild holding the pipes
// open cannot hang the runner.
//
// argv[0] without a "/" is looked up in a fixed search path (not the environment's PATH).
//
// Thread safety: Run may be called from any number of threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv {

struct ProcessSpec {
  std::vector<std::string> argv;  // REQUIRES: non-empty
  std::vector<std::string> env;   // "NAME=value" entries; the child's whole environment
  std::optional<std::string> working_dir;
  Duration timeout = Duration::zero();  // zero: only the context limits the run
  size_t stdout_cap = 1 << 20;
  size_t stderr_cap = 1 << 20;
  std::optional<std::string> stdin_data;  // none: the child's stdin is /dev/null
  // The child's stderr writes into the stdout pipe: `stdout_data` holds both streams in the
  // order they were written (up to `stdout_cap`) and `stderr_data` stays empty.
  bool stderr_to_stdout = false;
  // Streaming instead of capturing: when set, each chunk the child writes is handed to the sink
  // (on the calling thread, as it arrives) and not kept in the result; caps do not apply. A sink
  // that returns false stops the child (its group is killed) and sets `ProcessResult::stopped`;
  // nothing more is handed to either sink after that.
  std::function<bool(std::string_view)> stdout_sink;
  std::function<bool(std::string_view)> stderr_sink;
};

struct ProcessResult {
  int exit_code = -1;   // the exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that ended the child, 0 when it exited
  bool timed_out = false;
  bool cancelled = false;  // the context ended before the child did
  bool stopped = false;    // a sink asked to stop the child
  std::string stdout_data;
  std::string stderr_data;
  uint64_t stdout_total = 0;  // bytes the child wrote, including the discarded ones
  uint64_t stderr_total = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool Succeeded() const { return exit_code == 0 && !timed_out && !cancelled && !stopped; }
};

// The seam through which every part of the agent runs programs; tests pass fakes.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Errors are failures to start the child ("process_start_failed", e.g. the program does not
  // exist or cannot be executed) or to watch it ("process_wait_failed"). A child that runs and
  // fails, times out or is cancelled is a ProcessResult, not an error.
  virtual Result<ProcessResult> Run(const ProcessSpec& proc_job, const Context& ctx) = 0;
};

class RealProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessResult> Run(const ProcessSpec& proc_job, const Context& ctx) override;
};

// The process's real runner.
ProcessRunner& SystemProcessRunner();

}  // namespace sv
