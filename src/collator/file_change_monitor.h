// FileChangeMonitor: asks the host's backup helper which files changed since the last question
// and turns the answer into "sync" commands for exactly those files, written as command files
// into "<agent dir>/cmdqueue" for the command-queue poller; reports its health to the heartbeat.
//
// The helper is run through the ProcessRunner as `<helper> --time <since>` (Unix seconds) with a
// fixed environment and a time limit; its output is streamed (ProcessSpec sinks), never held
// whole: at most one batch of paths and one line are in memory. Every `batch_size` paths become
// one command file, written under a hidden temporary name, synced and renamed into place (the
// poller never reads a half-written file). The state file ".fchange" keeps the last event time
// (8 bytes, little-endian Unix seconds, mode 0600) across restarts.
//
// Errors of the helper: missing ("file_change_api_not_installed") or damaged data
// ("file_change_image_malformed") slow the monitor to hourly; missing privileges
// ("file_change_api_permission") switch it off; anything else ("file_change_api_failed", a
// time-out included) keeps the rate. Output that breaks the helper's contract (no first line
// with a time, a line over 64 KiB) is "file_change_output_invalid": the helper is stopped and
// the last event time stays, so the next round asks again from the same time. Change lines
// whose path no file can have (not absolute, NUL bytes, not UTF-8) are skipped and counted
// ("fchange_invalid_path").
//
// Thread safety: Run, Tick and ProcessFileChanges on one worker thread; GetFileChangeStatus
// and StatusJson from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "os/file_system.h"
#include "os/process_runner.h"

namespace sv::collator {

inline constexpr std::string_view kBackupHelperPath = "/usr/bin/cloudlinux-backup-helper";
inline constexpr std::string_view kFchangeStateFileName = ".fchange";

// The settings group `fchange_monitor`.
struct FchangeMonitorSettings {
  bool enabled = false;
  int64_t refresh_msec = 0;
  int64_t persist_state_msec = 0;
  int64_t next_change_timestamp = 0;
  int64_t batch_size = 0;
  double sample_rate = 0;
};
// Reads the group's JSON text (empty: every member unset). Members of the wrong type are left
// unset; text that is not a JSON object is "invalid_settings".
Result<FchangeMonitorSettings> ParseFchangeMonitorSettings(std::string_view json);

// The heartbeat member `fchange`.
struct FileChangeStatus {
  bool enabled = false;
  bool installed = false;
  int64_t refresh_msec = 0;
  int64_t last_duration_msec = 0;
  int64_t last_error = 0;  // Unix ms
  std::string last_error_reason;
  int64_t last_event = 0;          // Unix ms
  int64_t next_persist_state = 0;  // Unix ms
  int64_t total_events = 0;
  int64_t enqueued = 0;

  void ToJson(JsonWriter& w) const;
};

struct FileChangeMonitorDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  ProcessRunner* runner = nullptr;
  std::string helper_path = std::string(kBackupHelperPath);
  // The child's whole environment (the crontab helpers' one: PATH, LANG=C, TERM=dumb, TZ=UTC).
  std::vector<std::string> helper_env;
  Duration helper_timeout = std::chrono::seconds(30);
  std::function<std::string()> agent_dir;       // `sorvel_directory`
  std::function<std::string()> settings_group;  // the `fchange_monitor` group's JSON text
  // The last completed scan's start and end (Unix ms); nullopt when there is none.
  std::function<std::optional<std::pair<int64_t, int64_t>>()> last_completed_scan;
};

class FileChangeMonitor {
 public:
  static constexpr Duration kFirstTick = std::chrono::seconds(10);
  static constexpr Duration kDisabledTick = std::chrono::minutes(15);
  static constexpr int64_t kSlowRefreshMs = 3'600'000;
  static constexpr int64_t kDefaultPersistMs = 300'000;
  static constexpr int64_t kDefaultBatchSize = 5000;

  explicit FileChangeMonitor(FileChangeMonitorDeps deps);

  // InitFileChangeMonitor: reads the state file, then a round on every tick until `ctx` ends.
  void Run(const Context& ctx);
  // One round: settings changes, then (when enabled) one question to the helper. Returns the
  // time to wait before the next round.
  Duration Tick(const Context& ctx);

  // Asks for the changes since `since` (Unix seconds) and queues them; the newest event time.
  Result<int64_t> ProcessFileChanges(const Context& ctx, int64_t since);
  // Writes one command file for the paths (none: nothing written).
  Status ProcessFileChangeBatch(const std::vector<std::string>& paths);

  Status PersistState(int64_t last_event_s);
  int64_t FetchState();

  FileChangeStatus GetFileChangeStatus() const;
  std::string StatusJson() const;
  int64_t last_event_time() const;

 private:
  void ApplySettings(const FchangeMonitorSettings& s);
  void RememberError(const AgentError& e);
  std::string AgentDir() const;
  int64_t BatchSize() const;

  FileChangeMonitorDeps d_;
  // Worker-only state.
  std::string applied_group_;
  bool group_seen_ = false;
  bool stopped_ = false;  // switched off for lack of privileges
  Duration tick_ = kFirstTick;
  int64_t persist_ms_ = kDefaultPersistMs;
  int64_t batch_size_ = kDefaultBatchSize;
  int64_t next_persist_s_ = 0;

  mutable std::mutex mu_;
  FileChangeStatus status_;   // guarded by mu_
  int64_t last_event_s_ = 0;  // guarded by mu_
};

}  // namespace sv::collator
