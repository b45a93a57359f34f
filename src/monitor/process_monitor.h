// The process monitor: on every tick (300 s at first, then `refresh_msec` of the
// `process_monitor` settings) it refreshes the registry, terminates processes running
// known-malicious images when `process_termination_enabled` allows it (then quarantines their
// executables), hands both results to the auto-remediation result worker, and decides whether
// to publish a "process" report.
//
// Only processes that are running, have more than one uid, are not privileged (root, system
// and service accounts below `uid_min`) and whose user is not excluded are ever terminated; the
// kill itself re-checks the judged instance (see ProcessRegistry::Kill).
//
// Settings and filters are read through providers at each tick. Run blocks until the context
// ends. Thread safety: Run (or Tick) on one worker; SetRefreshPeriod and CurrentStatus from any
// thread.
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json_writer.h"
#include "commands/task.h"
#include "core/process_monitor_settings.h"
#include "monitor/process_registry.h"
#include "remediation/auto_remediation.h"

namespace sv::monitor {

// System account ranges from /etc/login.defs; each flag is cleared when the file gave the value.
struct OsAccountIds {
  uint32_t sys_uid_min = 100, sys_uid_max = 999, uid_min = 1000, uid_max = 60000;
  bool sys_uid_min_is_fallback = true, sys_uid_max_is_fallback = true, uid_min_is_fallback = true,
       uid_max_is_fallback = true;
  void ToJson(JsonWriter& w) const;
};
// Lines of exactly two words: SYS_UID_MIN, SYS_UID_MAX, UID_MIN or UID_MAX and a decimal number;
// other lines are skipped.
OsAccountIds ParseLoginDefs(std::string_view text);

// The known-file filters as the monitor reads them (owned elsewhere; thread-safe).
class KnownHashes {
 public:
  virtual ~KnownHashes() = default;
  virtual bool IsKnownMaliciousSha256(std::string_view hex) const = 0;
  virtual bool IsKnownCleanSha256(std::string_view hex) const = 0;
};

struct KnownCleanSummary {
  int64_t count = 0;
  std::string first_executable;
};

struct ProcessReport {
  Trace trace;
  int64_t timestamp_ms = 0;
  std::vector<ProcessSummary> processes;
  std::map<std::string, KnownCleanSummary> known_clean;
  int64_t count = 0;
  int64_t last_refresh_ms = 0;
  int64_t last_refresh_took_ms = 0;
  OsAccountIds account_ids;
  void ToJson(JsonWriter& w) const;
};

// Records whose running image is known clean are counted per hash instead of listed.
ProcessReport BuildProcessReport(const RegistryReport& registry, const KnownHashes& known,
                                 const OsAccountIds& ids, int64_t now_ms,
                                 std::string trace_id = "");

// Whether a report is due (see the header comment of ProcessMonitor::Tick).
struct ReportDecisionInput {
  const std::vector<ProcessSummary>* processes = nullptr;
  const ProcessMonitorSettings* settings = nullptr;
  const RE2* report_cmdline = nullptr;  // compiled report_cmdline_regex, null when none
  bool termination_enabled = false;
  const KnownHashes* known = nullptr;
  int64_t now_ms = 0;
  int64_t last_published_ms = 0;  // 0: never
  int64_t last_command_poll_ms = 0;
};
bool ShouldReportProcesses(const ReportDecisionInput& in);

bool IsProcessEligibleForAutoTermination(const ProcessSummary& record,
                                         const ProcessMonitorSettings& settings,
                                         bool termination_enabled, uint32_t uid_min,
                                         const KnownHashes& known);
// The same for a record made without its hashes (a quick lookup, as for a process that has
// just started): its running image is hashed first when `resolve_process_hash` is on, since a
// record without a hash is never eligible.
bool IsQuickRecordEligibleForAutoTermination(ProcessRegistry& registry, ProcessSummary record,
                                             const ProcessMonitorSettings& settings,
                                             bool termination_enabled, const KnownHashes& known);
// Kills `pid` (no directive check) and describes it as an auto-remediation item: a directive
// with the pid, the returned record, the error on failure, the tag "auto_remediation".
commands::TaskResponseItem PerformAutoProcessTermination(ProcessRegistry& registry, int pid,
                                                         const Clock& clock);

struct ProcessMonitorStatus {
  bool enabled = false;
  int64_t last_refresh_ms = 0;
  int64_t last_published_ms = 0;
  int64_t cache_length = 0;
  RefreshSummary last_summary;
};

class ProcessMonitor {
 public:
  static constexpr Duration kInitialPeriod = std::chrono::seconds(300);
  // The longest period the settings can ask for (a longer one would overflow the clock).
  static constexpr Duration kMaxPeriod = std::chrono::hours(24 * 365);
  using PublishFn = std::function<Status(const ProcessReport&, const Context&)>;

  struct Deps {
    ProcessRegistry* registry = nullptr;
    std::function<ProcessMonitorSettings()> settings;
    std::function<remediation::AutoRemediationSettings()> auto_remediation;
    const KnownHashes* known = nullptr;
    const remediation::AutoQuarantine* quarantine = nullptr;  // may be null
    Channel<remediation::AutoRemediationResult>* results = nullptr;
    PublishFn publish;
    std::function<int64_t()> last_command_poll_ms;  // Unix ms of the last good poll
    OsAccountIds account_ids;
  };
  ProcessMonitor(const Clock& clock, Deps deps);

  // The worker body: a tick every period until `ctx` ends. `results`, when given, receives this
  // run's auto-remediation results instead of `Deps::results` (each run has its own queue while
  // the period and the status belong to the process).
  void Run(const Context& ctx, Channel<remediation::AutoRemediationResult>* results = nullptr);
  // One pass, as a tick runs it (exposed for tests and for the first pass at start).
  void Tick(const Context& ctx) { TickWith(ctx, deps_.results); }
  // Hands the group's flags, hash limit and cache size to the registry (each tick does too).
  void ApplySettings(const ProcessMonitorSettings& settings);
  // A positive period replaces the current one and restarts the wait.
  void SetRefreshPeriod(Duration period);
  // `refresh_msec` from the settings: a positive value, cut to kMaxPeriod, re-arms the timer.
  void SetRefreshPeriodMs(int64_t msec);
  ProcessMonitorStatus CurrentStatus() const;

 private:
  void TickWith(const Context& ctx, Channel<remediation::AutoRemediationResult>* results);

  const Clock& clock_;
  Deps deps_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Duration period_ = kInitialPeriod;  // guarded by mu_
  bool period_changed_ = false;       // guarded by mu_
  ProcessMonitorStatus status_;       // guarded by mu_
};

}  // namespace sv::monitor
