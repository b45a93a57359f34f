// The diagnostics report: one JSON snapshot of the agent and its host for the support staff
// (health figures, recent log lines, the settings and configuration in force, outputs of
// standard tools, subsystem states, queue fill levels), its members in a fixed order.
//
// Every section fails on its own: a source that is missing, fails or throws leaves its member
// null (or, for tools and files, carries the error text) and its error in the closing `errors`
// member; the report itself never fails. The report is bounded:
//   - in time: the whole collection runs under kReportTimeLimit (tools get at most their own
//     limit and what is left of it; the exchanges with workers wait 250 ms);
//   - in size: files and tools are read up to caps, and a section longer than kMaxSectionBytes,
//     or one that would take the report past kMaxReportBytes, is replaced by null with the error
//     "section_too_large".
// Nothing secret appears in it: settings come from their serialised form (storage credentials
// blanked), configuration lines without the values of `client_secret` and `error_report_url`,
// and a last pass (secret_scrub.h) replaces any configured secret wherever it still occurs.
//
// Sources are functions handed in by the wiring; each may be empty. They are called on the
// building thread and must be safe to call from it.
//
// Thread safety: BuildDebugReport may run on several threads at once if the sources allow it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/panic.h"
#include "cloud/agent_comms.h"
#include "cloud/heartbeat.h"
#include "core/settings.h"
#include "diagnostics/debug_settings.h"
#include "diagnostics/tool_runner.h"
#include "os/file_system.h"
#include "os/proc_reader.h"

namespace sv::diagnostics {

inline constexpr Duration kReportTimeLimit = std::chrono::seconds(90);
inline constexpr Duration kHostQueryLimit = std::chrono::seconds(30);
inline constexpr Duration kExchangeWait = std::chrono::milliseconds(250);
inline constexpr Duration kPurgeWait = std::chrono::milliseconds(300);
inline constexpr size_t kMaxSectionBytes = 4 << 20;
inline constexpr size_t kMaxReportBytes = 16 << 20;
inline constexpr size_t kMaxFileReadBytes = 1 << 20;
inline constexpr size_t kLogTailReadBytes = 4 << 20;

// The files and directories the report reads; tests point them at fixtures.
struct DebugPaths {
  std::string kern_log = "/var/log/kern.log";
  std::string messages = "/var/log/messages";
  std::string syslog = "/var/log/syslog";
  std::string hosts_deny = "/etc/hosts.deny";
  std::string nf_conntrack = "/proc/net/nf_conntrack";
  std::string cagefs_mount_points = "/etc/cagefs/cagefs.mp";
  std::string auditd_binary = "/usr/bin/sorvel-agent-auditd";
  std::string auditd_log = "/var/log/sorvel-agent-auditd.log";
  // The audit configuration files by report member, in report order.
  std::vector<std::pair<std::string, std::string>> audit_files = {
      {"auditd.conf", "/etc/audit/auditd.conf"},
      {"audit.rules", "/etc/audit/audit.rules"},
      {"audit_sorvel_rules", "/etc/audit/rules.d/20-sorvel.rules"},
      {"audit_sorvel.conf", "/etc/audit/plugins.d/sorvel.conf"},
      {"audispd.conf", "/etc/audisp/audispd.conf"},
      {"audispd_sorvel.conf", "/etc/audisp/plugins.d/sorvel.conf"}};
  std::string fchange_config = "/etc/sysconfig/cloudlinux-fchange";
  std::string fchange_procfs = "/proc/sys/fs/datacycle/enable";
  std::vector<std::string> cron_directories;  // empty: DefaultCronDirectories()
  std::string host_root = "/";                // for system_info and connections
};

using ChannelStatsMap = std::map<std::string, ChannelStats>;

struct DebugReportSources {
  const Clock* clock = nullptr;  // required
  cloud::HealthProbe* probe = nullptr;
  cloud::AgentComms* comms = nullptr;
  MonoTime start{};  // when the agent started (for the comms figures)
  // Scan statistics, the audit and file-change monitor states and the protection modules, as
  // the heartbeat has them.
  cloud::HeartbeatSources* heartbeat = nullptr;
  ToolRunner* tools = nullptr;
  os::ProcReader* proc = nullptr;
  FileSystem* fs = nullptr;
  DebugPaths paths;

  std::function<std::string()> last_scanned_dir, last_scanned_file;
  std::function<std::string()> protect_uids;  // a JSON value; empty or "{}"/"[]" leave it out
  // The configured log file ("-" when the log goes to standard error).
  std::function<std::string()> log_file;
  // The log monitor's entries (a JSON value) and, when purging, the purge result.
  std::function<std::pair<std::string, std::string>(bool purge, const Context& ctx)> log_monitor;
  std::function<std::shared_ptr<const SorvelSettings>()> settings;
  std::function<std::vector<std::string>()> scan_bases;
  std::function<Result<std::string>(const Context& ctx)> audit_rules;
  std::function<std::string()> bloom;  // a JSON object
  // {"persistent": ..., "high_throughput_cardinality": ..., "high_throughput_bytes": ...}
  std::function<std::string(bool include_full, bool purge)> location_cache;
  // By group: "stats", "log_monitor", "activity_router", "protect_channels".
  std::function<std::map<std::string, ChannelStatsMap>()> channel_stats;
  std::function<bool()> on_disk_protection_enabled;
  std::function<std::string()> cagefs_rasp_status;  // a JSON object
  std::function<std::string()> firewall;            // a JSON object
  std::function<std::pair<int64_t, int64_t>()> temporary_block_cache_sizes;
  std::function<Result<std::string>(const Context& ctx)> tcp_report;
  std::function<int64_t()> visitor_cache_size;
  std::function<int64_t()> original_max_procs;  // empty: the processors online at start-up
  // Every secret the agent holds (client secret, storage secret and token, the error-report
  // address, ...): none may appear in the report.
  std::function<std::vector<std::string>()> secrets;
};

struct DebugReportRequest {
  std::string raw_trace;  // the trace of the command the report answers, as received
  DebugSettings settings;
  std::vector<std::string> settings_errors;  // from DecodeDebugSettings
  std::string running_tasks_json;            // a JSON array; empty or "[]" leave `tasks` out
  std::optional<PanicReport> failure;        // the recovered failure the report is made for
};

// Builds the report (one JSON object). Never fails; see the header comment.
std::string BuildDebugReport(const DebugReportSources& sources, const DebugReportRequest& request,
                             const Context& ctx);

// The last `n` lines of the file at `path` that are complete JSON values, in file order.
Result<std::vector<std::string>> JsonLogLines(const std::string& path, size_t n);

// The journal of `unit`: journalctl "--no-pager", "--lines", n, "--since", "5 days ago",
// "--unit", unit, split into lines; a tool error is the one line.
std::vector<std::string> GetJournalCtlLines(const ToolRunner& tools, const std::string& unit,
                                            size_t n, const Context& ctx);

}  // namespace sv::diagnostics
