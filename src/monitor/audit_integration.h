// AuditdIntegration: the agent's side of the audit companion program
// ("/usr/bin/sorvel-agent-auditd", outside this program). The companion reads the kernel's
// audit stream; the agent serves it the "Auditd" service over JSON-RPC (audit_rpc.h), calls its
// "CommandAndControl.Init" once per run, and keeps write watches (audit_ctl.h) on the hosting
// directories so that file writes there reach it.
//
// Run is the "Auditd" worker of a run: it starts the RPC server on a worker of its own, then
// either removes the agent's watches (the integration may not run) or adds them and calls the
// companion; it returns when the run ends, after the server (listener and connection closed)
// and the process-start tasks have ended.
//
// Served methods (each replies 200): "Auditd.DaemonStart" (watches added again),
// "Auditd.Telemetry" (the time and the object kept for the status) and "Auditd.ProcessStart"
// ({pid, ppid}: with automatic process termination on, handled on a small bounded pool; events
// beyond its queue are dropped and counted "auditd_process_start_dropped").
//
// The status for the heartbeat is StatusJson; the settings command's re-init request is
// InitCompanion.
//
// Thread safety: Run is called by one worker at a time; the other methods from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/config.h"
#include "core/settings.h"
#include "monitor/audit_ctl.h"
#include "monitor/audit_process_start.h"
#include "monitor/audit_rpc.h"

namespace sv {
class Executor;
}

namespace sv::monitor {

inline constexpr char kAuditCompanionPath[] = "/usr/bin/sorvel-agent-auditd";

// The `auditd` group's switches, with the cloud's optional booleans read from the group as
// received.
struct AuditdSwitches {
  std::optional<bool> enabled, customer_enabled;
  std::optional<bool> static_rules, customer_static_rules;
};
AuditdSwitches AuditdSwitchesFrom(const AuditdSettings& s);

// Whether the integration may run: not when `customer_enabled` is false; else `enabled` when
// set; else whether the companion is installed.
bool CanInitializeAuditd(const AuditdSwitches& s, bool companion_installed);
// The customer's `customer_static_rules` when set, else `static_rules`: the companion then
// manages its rules itself and the agent neither adds nor removes any.
bool AuditdStaticRules(const AuditdSwitches& s);

// The directories to watch for the scan bases: each base path up to its first pattern
// component ("/(...)"), or the whole path when it has none (then only when it lies in a scan
// base); absolute, cleaned, without duplicates; kept when it does not exist or is a directory
// the target-exclusion test keeps.
std::vector<std::string> GetAuditdDirectories(const std::vector<SorvelConfig>& bases);

class AuditdIntegration {
 public:
  struct Deps {
    const Clock* clock = nullptr;
    std::function<std::shared_ptr<const SorvelSettings>()> settings;
    std::function<std::vector<SorvelConfig>()> scan_bases;
    const AuditCtl* auditctl = nullptr;
    std::string companion_path = kAuditCompanionPath;
    // Whether a privileged process of the companion runs; null: false.
    std::function<bool()> companion_running;
    // The process-start handling's decisions; `results` is set per run by Run.
    AuditProcessStartDeps process_start;
    // Overrides for tests: where to listen (default: the settings' inbound address and port),
    // the peer checks, and the limits.
    std::function<std::string()> listen_address;
    PeerCheck server_peer_check = RequireRootTcpPeer;
    PeerCheck call_peer_check = RequireRootTcpPeer;
    Duration idle_timeout = std::chrono::seconds(60);
    Duration call_deadline = std::chrono::seconds(10);
    Duration status_deadline = std::chrono::seconds(5);
  };
  explicit AuditdIntegration(Deps deps);
  ~AuditdIntegration();
  AuditdIntegration(const AuditdIntegration&) = delete;
  AuditdIntegration& operator=(const AuditdIntegration&) = delete;

  // Replaces the process-start decisions (for runs and events from now on).
  void SetProcessStartDeps(AuditProcessStartDeps deps);

  // `InitAuditd`: the worker body of one run. `results` is the run's auto-remediation queue.
  void Run(const Context& ctx, Channel<remediation::AutoRemediationResult>* results);

  bool CanInitialize() const;
  bool StaticRules() const;
  bool CompanionInstalled() const;
  void AddAllRules(const Context& ctx) const;
  void CleanupWatchRules(const Context& ctx) const;
  // `publish`: calls a method of the companion's server.
  Result<int64_t> Publish(const Context& ctx, std::string_view method,
                          const nlohmann::json& args) const;
  // Sends "CommandAndControl.Init" when the integration may run.
  void InitCompanion() const;

  // `GetAuditdStatus` as a JSON object.
  std::string StatusJson() const;

  // The served methods (the RPC server calls them).
  Result<nlohmann::json> DaemonStart(const Context& ctx, const nlohmann::json& args);
  Result<nlohmann::json> Telemetry(const nlohmann::json& args);
  Result<nlohmann::json> ProcessStart(const Context& ctx, const nlohmann::json& args);

  // The server of the run in progress (tests wait for it to listen); null between runs.
  AuditRpcServer* server() const { return server_.load(); }

 private:
  AuditdSwitches Switches() const;

  Deps d_;
  std::atomic<AuditRpcServer*> server_{nullptr};
  std::atomic<Executor*> tasks_{nullptr};
  std::atomic<Channel<remediation::AutoRemediationResult>*> results_{nullptr};

  mutable std::mutex mu_;
  int64_t telemetry_last_heard_ = 0;     // guarded by mu_
  std::string telemetry_;                // guarded by mu_; JSON object text, empty when none
  AuditProcessStartDeps process_start_;  // guarded by mu_
};

}  // namespace sv::monitor
