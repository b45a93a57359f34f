// The `quarantine` command (files, directories and user crontabs), and RemediationEnv: what the
// remediation command handlers are given (scan bases, the target-state check, filters, the user
// state cache, the crontab helper, the downloader, the agent's temporary directory).
//
// Each handler returns one response with exactly one item per directive; no failure ends a
// command early. Handlers may run concurrently with each other and with scans.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "cloud/http_download.h"
#include "commands/task.h"
#include "core/config.h"
#include "remediation/cron.h"
#include "remediation/quarantine.h"

namespace sv::remediation {

// The known-file filters as remediation uses them (owned elsewhere; thread-safe).
class HashFilters {
 public:
  virtual ~HashFilters() = default;
  virtual bool IsKnownMaliciousSha256(std::string_view hex) const = 0;
  // Adds to the known-malicious filter when it is enabled and has room for local additions.
  virtual void AddKnownMaliciousIfRoom(std::string_view hex) = 0;
  virtual void AddBloomInvalidation(std::string_view hex) = 0;
};

struct RemediationEnv {
  const Clock* clock = nullptr;  // required
  std::function<std::vector<SorvelConfig>()> scan_bases;
  TaskFileStateFn task_file_state = NoTaskFileState;  // see target_state.h
  RemediationCounts* counts = nullptr;
  HashFilters* filters = nullptr;
  const CronTab* cron = nullptr;
  // Crontab operations are for regular users only: uid at least this (the host's UID_MIN),
  // resolved through the cached, time-limited lookup.
  uint32_t uid_min = SystemUidMin();
  UserLookup* users = &DefaultUserLookup();
  FileDownloader* downloader = nullptr;
  std::string tmp_dir;  // the agent's "tmp" directory
  // The agent directory (setting `sorvel_directory`), which holds the legacy marker files that a
  // reset removes; empty: there are none to remove.
  std::string agent_dir;
  int64_t max_file_size_bytes = 0;
  std::function<uid_t()> effective_uid = [] { return ::geteuid(); };
};

// The settings' size limit applied to a directive's target; returns the decoded settings.
commands::FileCommandSettings FileSettingsOf(const commands::TaskObj& command);

commands::TaskResponse HandleQuarantine(const Context& ctx, const RemediationEnv& env,
                                        const commands::TaskObj& command);

// The success item of a quarantine (also used by the cron and directory paths).
void UpdateTaskResponseQuarantine(const RemediationEnv& env, const Quarantiner& q, bool success,
                                  const commands::Directive* directive,
                                  const file::AgentFile* record, const QuarantineMove& move,
                                  const Status& error, commands::TaskResponse& response);

// Crontab quarantine: the user's crontab is removed when its hash matches the target's.
Result<file::AgentFile> quarantineCron(const Context& ctx, const RemediationEnv& env,
                                       const commands::Directive& directive);

// A directive's path must be absolute, clean and free of control characters
// ("invalid_path").
Status CheckTargetPath(std::string_view path);

// Adds a failure item with the error's code and details, stamped by `clock`.
void AddFailure(const Clock& clock, commands::TaskResponse& response,
                const commands::Directive* directive, const file::AgentFile* record,
                std::shared_ptr<const file::PriorAgentFileState> prior, const AgentError& error);

}  // namespace sv::remediation
