// The "settings" command: applies a partial settings document from the cloud to the settings
// record and tells the live components about the change.
//
// Each present top-level member replaces (or, for groups, updates) its part of the record; a
// member of the wrong JSON kind, a number that is not finite or does not fit 64 bits, and unknown
// keys are ignored. Numbers are truncated toward zero. Every group is kept whole as received
// (present members replace stored ones; nested RASP and sampling settings member by member), and
// handed to its owner's hook where the wiring gives one; a group without a hook is kept as it
// stands in the record. The
// record is changed in one SettingsStore::Update, so readers never see half a command, and commands
// are applied one at a time.
//
// A failing group makes the response incomplete with context {error, cause} (the last failure
// wins). Secrets never reach the log.
//
// Thread safety: TaskSettings may run on several command workers at once; they serialise on
// its own lock. Dependencies must outlive it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "commands/task.h"
#include "commands/task_processor.h"
#include "core/settings.h"
#include "core/settings_store.h"

namespace sv {
class AgentLogger;
namespace file {
class XattrMacKeyRegistry;
}
}  // namespace sv

namespace sv::commands {

inline constexpr char kDefaultAuditdSettingsPath[] = "/var/cache/sorvel-agent-auditd/settings.json";

struct TaskSettingsDeps {
  SettingsStore* store = nullptr;
  const Clock* clock = nullptr;                   // required by Run
  file::XattrMacKeyRegistry* mac_keys = nullptr;  // null: `xattr_mac` ignored
  AgentLogger* logger = nullptr;                  // null: thresholds left alone
  // Starts a storage client with a complete `s3` group; on success the group is stored.
  std::function<Status(const S3Settings&)> restart_storage;
  // Told after the record changed.
  std::function<void()> reset_heartbeat;             // `heartbeat_interval` present
  std::function<void(int64_t msec)> rearm_cmdqueue;  // positive `command_queue_poll_msec`
  // The high-throughput location cache's window: `high_throughput_ttl_secs` of
  // `reported_location_cache_v2` present (48 hours when not positive).
  std::function<void(Duration)> set_high_throughput_window;
  std::function<void(bool enabled)> auto_max_procs;  // `auto_max_procs_enabled` toggled
  // `process_monitor` present: the group now in force, and whether this command carried a
  // positive `refresh_msec` (the monitor's timer is re-armed only then).
  std::function<void(const ProcessMonitorSettings&, bool rearm)> process_monitor;
  // `protect` present: the group now in force reaches its readers (the extension's replies).
  std::function<void()> protect_changed;
  // The cloud-forwarding and log-monitor levels, after every command.
  std::function<void(const DerivedSettings&)> log_levels;
  // Owners of groups applied elsewhere, keyed by group name ("filters", "firewall", "protect",
  // "zolta", ...). An error fails the group with the error's code.
  std::map<std::string, std::function<Status(const nlohmann::json&)>> group_hooks;
  // Where the audit companion's settings file goes, and the companion's re-init request.
  std::string auditd_settings_path = kDefaultAuditdSettingsPath;
  std::function<void()> auditd_init;

  // Settings commands are applied one at a time.
  std::mutex apply_mu;
};

struct SettingsOutcome {
  bool complete = true;
  std::string error;  // the last failing group's code
  std::string cause;
};

class TaskSettings final : public TaskHandler {
 public:
  explicit TaskSettings(std::shared_ptr<TaskSettingsDeps> deps) : d_(std::move(deps)) {}
  void Handle(const Context& ctx, TaskObj& task, Channel<TaskResponse>& responses) override;

  // Applies one settings document (exposed for start-up and tests).
  static SettingsOutcome Apply(TaskSettingsDeps& deps, const nlohmann::json& settings);

 private:
  std::shared_ptr<TaskSettingsDeps> d_;
};

// Writes the audit companion's settings: `path_dir` must be an absolute, lexically clean
// directory and `name` a plain file name; the directory is opened component by component
// without following links and the file replaced through a temporary name (mode 0644). A
// missing directory gives "directory_not_found".
Status WriteAuditdSettingsFile(const std::string& path_dir, const std::string& name,
                               const std::string& content);

}  // namespace sv::commands
