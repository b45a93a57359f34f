// Automatic remediation: quarantine of files whose SHA-256 is known malicious without waiting
// for a command, and the background worker that batches what was done and publishes it to the
// cloud as `quarantine` / `kill_process` command results.
//
// Eligibility is decided on the lexically cleaned path (so "/home/u/../../etc/x" is judged as
// "/etc/x"); system cron files are never eligible. A file is only quarantined on the strength
// of a hash just read from its content, never of a cached one alone.
//
// Thread safety: AutoQuarantine may be called from any number of threads (scan, protection,
// process monitor); settings are read through the provider at each decision. The result
// handler runs on one worker; it publishes full and timed batches from copies on a small pool
// of its own (an Executor), so a slow upload never blocks the queue, and waits for them before
// it returns. When every publisher is busy and the pool's backlog is full, the worker waits for
// room; once its context has ended it publishes in its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "core/config.h"
#include "remediation/task_quarantine.h"

namespace sv::remediation {

struct AutoRemediationSettings {
  bool quarantine_globally_enabled = false;
  std::vector<std::string> quarantine_ineligible_paths;
  std::vector<std::string> quarantine_eligible_paths;
  bool process_termination_enabled = false;
};
// The settings group `auto_remediation` as JSON; "json_decode_error" on bad input.
Result<AutoRemediationSettings> ParseAutoRemediationSettings(std::string_view json);

bool IsPathEligibleForAutoQuarantine(const AutoRemediationSettings& settings,
                                     std::string_view path);

enum class AutoRemediationAction : int { kQuarantine = 0, kTerminateProcess = 1 };

struct AutoRemediationResult {
  AutoRemediationAction action = AutoRemediationAction::kQuarantine;
  commands::TaskResponseItem item;
};

// Re-reads a file's content and gives its lower-case hex SHA-256 (an IO error as the error).
using ContentHashFn = std::function<Result<std::string>(const Context&, const std::string& path)>;
Result<std::string> HashFileNoFollow(const Context& ctx, const std::string& path);

class AutoQuarantine {
 public:
  // `state` is the target-state check (MakeTaskFileStateFn of target_state.h); a record it
  // answered from the metadata attribute is re-hashed with `rehash` before the move.
  AutoQuarantine(const Clock& clock, std::function<AutoRemediationSettings()> settings,
                 std::function<std::vector<SorvelConfig>()> scan_bases, const HashFilters* filters,
                 RemediationCounts* counts, TaskFileStateFn state = NoTaskFileState,
                 ContentHashFn rehash = HashFileNoFollow);

  bool IsPathEligible(std::string_view path) const;

  std::optional<commands::TaskResponseItem> PerformAutoQuarantineOfPathIfMalicious(
      const Context& ctx, const std::string& path, const std::set<std::string>& tags = {}) const;

  // `record` as the caller built it; `from_cache` when its hash came from the metadata attribute.
  std::optional<commands::TaskResponseItem> PerformAutoQuarantine(
      const Context& ctx, const file::AgentFile& record, bool from_cache,
      const std::set<std::string>& tags = {}) const;

 private:
  const Clock& clock_;
  std::function<AutoRemediationSettings()> settings_;
  std::function<std::vector<SorvelConfig>()> scan_bases_;
  const HashFilters* filters_;
  RemediationCounts* counts_;
  TaskFileStateFn state_;
  ContentHashFn rehash_;
};

struct AutoRemediationFlushSettings {
  int64_t flush_time_s = 0;  // 10 when not positive
  int64_t flush_limit = 0;   // 500 when not positive
};

// Publishes one command-result response (the cloud upload under "command_result").
using ResponsePublisher = std::function<Status(const commands::TaskResponse&)>;

// A `command_result` response for auto-remediation items: task name, the items, complete, and
// the raw trace `{ "id": "<uuid>"}`.
commands::TaskResponse MakeAutoRemediationResponse(std::string_view task,
                                                   std::vector<commands::TaskResponseItem> items,
                                                   const Clock& clock);

class AutoRemediationResultHandler {
 public:
  AutoRemediationResultHandler(const Clock& clock, Channel<AutoRemediationResult>& queue,
                               std::function<AutoRemediationFlushSettings()> settings,
                               ResponsePublisher publish);

  // The worker body: returns after the context ended (or the queue closed) and the pending
  // batches were published.
  void Run(const Context& ctx);

 private:
  void Publish(std::string_view task, std::vector<commands::TaskResponseItem> items);

  const Clock& clock_;
  Channel<AutoRemediationResult>& queue_;
  std::function<AutoRemediationFlushSettings()> settings_;
  ResponsePublisher publish_;
};

}  // namespace sv::remediation
