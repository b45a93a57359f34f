// The heartbeat: a periodic record of the agent's version, uptime, counters, resource use, the
// state of its subsystems and the commands it is running, posted to the cloud API's heartbeat
// endpoint with the object store as the fallback. The API's answer corrects the cloud clock
// (base/corrected_clock.h).
//
// HeartbeatService::SendHeartbeat builds one record and sends it:
//   - nothing at all while the object store is not initialised;
//   - the API is tried unless `heartbeat_use_api` is false or an API pause is in force; every
//     API request has a 30 s deadline;
//   - an API failure logs "Heartbeat API error" and publishes to the object store instead; when
//     that works the API is paused for a uniformly random 0 to 10 minutes;
//   - the outcome feeds AgentComms::FinishHeartbeat.
// Members owned by other subsystems come from HeartbeatSources (raw JSON written byte for byte);
// host and process figures from a HealthProbe. Members are written in a fixed order.
//
// HeartbeatSchedule arms the command processor's heartbeat timer at the agent's own phase
// (XXH64 of the agent id) and then every interval.
//
// Thread safety: SendHeartbeat may run on several threads at once (the API pause has its own
// lock); HeartbeatSchedule may be used from any thread. Dependencies must outlive the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timer.h"
#include "cloud/agent_comms.h"
#include "cloud/stats.h"
#include "os/proc_stats.h"

namespace sv::cloud {

enum class HeartbeatStatus { kStarted, kGood, kReload, kTerminated };
// "started", "good", "reload", "terminated".
std::string_view HeartbeatStatusName(HeartbeatStatus status);

inline constexpr std::string_view kHeartbeatAgentVersion = "4.3.82";
inline constexpr Duration kHeartbeatApiDeadline = std::chrono::seconds(30);
inline constexpr Duration kHeartbeatApiMaxPause = std::chrono::minutes(10);
inline constexpr Duration kSnapshotWait = std::chrono::milliseconds(250);

// ---- Schedule ----

// XXH64 (seed 0) of the agent id (of the client id when it is empty) modulo the interval in
// nanoseconds; 0 when both are empty or the interval is not positive.
Duration HeartbeatPhaseOffset(std::string_view agent_id, std::string_view client_id,
                              Duration interval);
// offset + interval when the offset is below 150 s, else the offset; the interval when that is 0.
Duration HeartbeatFirstDelay(Duration offset, Duration interval);
// `heartbeat_interval` seconds, 300 when not positive.
Duration HeartbeatInterval(int64_t heartbeat_interval_s);

class HeartbeatSchedule {
 public:
  explicit HeartbeatSchedule(Timer& timer) : timer_(timer) {}
  // resetHeartbeatTicker: when the processor starts and whenever `heartbeat_interval` is set.
  void ResetHeartbeatTicker(int64_t heartbeat_interval_s, std::string_view agent_id,
                            std::string_view client_id);
  // armHeartbeatTickerPeriod: on every tick, before the "good" heartbeat. The timer is one-shot,
  // so every tick re-arms it one interval ahead.
  void ArmHeartbeatTickerPeriod(int64_t heartbeat_interval_s);
  bool Armed() const { return armed_.load(); }

 private:
  Timer& timer_;
  std::atomic<bool> armed_{false};
};

// ---- Figures ----

struct AgentHealth {
  uint64_t heap_in_use = 0, stack_in_use = 0, vsz = 0, rss = 0;
  double cpu_percent = 0, cpu_average = 0, mem_percent = 0;
  int64_t open_file_count = 0;
  void ToJson(JsonWriter& w) const;
};

struct PartitionFigures {
  os::MountEntry stat;
  std::optional<os::DiskIo> io;
  std::optional<os::DiskUsage> usage;
};

struct SystemHealth {
  bool statx_unavailable = false;
  bool protected_hardlinks_disabled = false;
  int64_t max_procs = 0;
  int64_t cpu_cores_logical = 0;
  double cpu_load_1_min = 0, cpu_load_5_min = 0, cpu_load_15_min = 0;
  double cpu_average_1_min = 0, cpu_average_5_min = 0, cpu_average_15_min = 0;
  std::optional<os::VirtualMemory> virtual_memory;
  std::optional<os::SwapMemory> swap;
  std::optional<std::map<std::string, PartitionFigures>> partitions;
  void ToJson(JsonWriter& w) const;
};

struct HostUsers {
  int64_t total = 0, system = 0, scan = 0, end_user = 0;
  void ToJson(JsonWriter& w) const;
};

// GetHostUserCount: `in_scan_base` decides whether a home directory lies in a scan base.
HostUsers GetHostUserCount(const std::string& passwd_path, const std::string& login_defs_path,
                           const std::function<bool(std::string_view home)>& in_scan_base);

// Host and process figures. The real probe reads /proc under a root; tests pass fixed figures.
class HealthProbe {
 public:
  virtual ~HealthProbe() = default;
  virtual AgentHealth Agent() = 0;
  virtual SystemHealth System(bool include_partitions) = 0;
  // Threads alive in the process, at least 1.
  virtual int64_t Threads() = 0;
};

class ProcHealthProbe final : public HealthProbe {
 public:
  // `root`: "" for the live system. The two flags are asked at every measurement (statx can be
  // found missing at any time); an empty function reports false.
  ProcHealthProbe(const Clock& clock, std::string root, std::function<bool()> statx_unavailable,
                  std::function<bool()> protected_hardlinks_disabled);
  AgentHealth Agent() override;
  SystemHealth System(bool include_partitions) override;
  int64_t Threads() override;

 private:
  const Clock& clock_;
  const std::string root_;
  const std::function<bool()> statx_unavailable_;
  const std::function<bool()> protected_hardlinks_disabled_;
  Mutex mu_;
  os::CpuSampler cpu_ GUARDED_BY(mu_);
};

// ---- Protection module records (from the module registry) ----

struct ProtectModuleRecord {
  std::string protect_version, php_version, ini, server, sapi;
  std::map<std::string, double> stats;
};
struct ProtectSummary {
  std::string php, protect, ini, server, sapi;
  void ToJson(JsonWriter& w) const;
};
struct ProtectRollup {
  std::vector<ProtectSummary> summary;
  std::map<std::string, int64_t> stats;
};
// Keeps records with both versions; one summary per "protect:php" key ("(multiple)" ini when
// the key repeats); "total_" stats summed, "longest_" max, "shortest_" min, others ignored.
ProtectRollup RollUpProtectModules(const std::vector<ProtectModuleRecord>& records,
                                   bool disable_stats);

// ---- Seams ----

struct HeartbeatSettings {
  int64_t heartbeat_interval = 300;
  std::optional<bool> heartbeat_use_api;
  bool heartbeat_include_partitions = false;
  bool heartbeat_disable_protect_stats = false;
  int64_t log_level = 4;
  bool log_level_sticky = false;
};

// The login's identity. The client id and secret and the session id travel as the headers
// "x-api-id", "x-api-key" and "x-session-id" of every API request.
struct HeartbeatIdentity {
  std::string service_url, enterprise_id, agent_id, client_id, client_secret, session_id;
};

// Members owned by other subsystems, as complete JSON values. An empty string writes null, except
// for the optional scan statistics, which are then left out.
class HeartbeatSources {
 public:
  virtual ~HeartbeatSources() = default;
  virtual std::string ProtectSettings() { return {}; }
  // The module registry exchange; nullopt when no answer came within `wait`.
  virtual std::optional<std::vector<ProtectModuleRecord>> ProtectModules(const Context&, Duration) {
    return std::nullopt;
  }
  virtual std::string Zolta() { return {}; }
  virtual std::string ScanStatistics() { return {}; }
  virtual std::string CurrentScanStatistics() { return {}; }
  virtual std::string Filter() { return {}; }
  virtual std::string Auditd() { return {}; }
  virtual std::string Fchange() { return {}; }
  virtual std::string ProcessMonitor() { return {}; }
  virtual HostUsers Users() { return {}; }
  virtual std::string AutoRemediation() { return {}; }
  virtual std::string Firewall() { return {}; }
};

struct ApiAnswer {
  int status = 0;
  std::string body;
  bool read_error = false;  // the body could not be read completely
};

// The heartbeat endpoint: sends the request as given (URL, headers, body) through the API
// client; a transport error is an error result.
class HeartbeatApi {
 public:
  virtual ~HeartbeatApi() = default;
  virtual Result<ApiAnswer> Post(const Context& ctx, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body) = 0;
};

// The object-store fallback.
class HeartbeatStore {
 public:
  virtual ~HeartbeatStore() = default;
  virtual bool Initialised() const = 0;
  // Publishes under the standard key ("heartbeat", trace id).
  virtual Status Publish(const Context& ctx, std::string_view trace_id, std::string_view json) = 0;
  virtual void PublishMalformed(std::string_view trace_id, const AgentError& error) = 0;
};

struct HeartbeatDeps {
  const Clock* clock = nullptr;
  MonoTime start;  // when the agent started, for `uptime`
  std::function<HeartbeatSettings()> settings;
  std::function<HeartbeatIdentity()> identity;
  HeartbeatApi* api = nullptr;
  HeartbeatStore* store = nullptr;
  SorvelStats* stats = nullptr;  // null: `stats` is null
  AgentComms* comms = nullptr;
  HealthProbe* probe = nullptr;
  HeartbeatSources* sources = nullptr;
  // Log-monitor entries ("heartbeat_read_error", "heartbeat_json_error"); may be empty.
  std::function<void(std::string_view key, const AgentError&)> log_monitor;
  std::function<std::string()> new_trace_id;  // default GetNewTraceID
  std::function<Duration()> api_pause;        // default uniform in [0, 10 min]
};

class HeartbeatService {
 public:
  // REQUIRES: clock, settings, identity, api, store, comms, probe, sources set.
  explicit HeartbeatService(HeartbeatDeps deps);

  // Builds the record as JSON; exposed for tests and the diagnostics report.
  // `running_tasks`: the JSON array of RunningTask (used in "good" heartbeats only).
  std::string BuildHeartbeat(const Context& ctx, HeartbeatStatus status,
                             std::string_view running_tasks, std::string_view trace_id,
                             Status* encode_status);

  // SendHeartbeat. Callers at shutdown pass a context that is not already cancelled.
  // Returns the heartbeat's success (ok when skipped because the store is not initialised).
  Status SendHeartbeat(const Context& ctx, HeartbeatStatus status,
                       std::string_view running_tasks = {});

  // When the API will be tried again; nullopt when not paused.
  std::optional<MonoTime> ApiRetryTime() const;

 private:
  Status PublishViaApi(const Context& ctx, const HeartbeatIdentity& id, std::string_view trace_id,
                       std::string_view json);

  HeartbeatDeps d_;
  mutable Mutex retry_mu_;
  std::optional<MonoTime> api_retry_ GUARDED_BY(retry_mu_);
};

}  // namespace sv::cloud
