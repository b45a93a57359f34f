// DiagnosticsWiring: builds the diagnostics report's sources from the agent's parts and publishes
// the report on its three occasions:
//   - the "debug" command, through PublishDebugReport (the command's handler calls it with the
//     command and the running commands);
//   - a worker's recovered failure: the wiring installs the panic-report hook (base/panic.h), so
//     every failure the recovery net catches is published in a report of its own, made on a side
//     worker so the failing thread never waits for it;
//   - the daily report: StartDebugMonitor gives the run's "debug monitor" worker.
//
// Ownership: created once per process after the parts it reads; the destructor removes the panic
// hook and joins the side workers. The run's ActivityRouter is announced with SetRouter and
// withdrawn (nullptr) before it is destroyed.
// Thread safety: every method may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "diagnostics/debug_publisher.h"
#include "diagnostics/tool_runner.h"
#include "os/file_system.h"
#include "os/proc_reader.h"

namespace sv {
struct SorvelConfig;
class ActivityRouter;
class AgentLogger;
class AuditWiring;
class FirewallWiring;
class FloodWiring;
class Publisher;
class SettingsStore;
namespace cloud {
class AgentComms;
class HealthProbe;
class HeartbeatSources;
class SorvelStats;
}  // namespace cloud
namespace commands {
struct TaskObj;
}

struct DiagnosticsWiringDeps {
  const Clock* clock = nullptr;
  FileSystem* fs = nullptr;
  ProcessRunner* runner = nullptr;
  Context lifetime;  // the process's: side workers end with it
  MonoTime start{};
  Publisher* publisher = nullptr;
  cloud::AgentComms* comms = nullptr;
  cloud::HealthProbe* probe = nullptr;
  cloud::HeartbeatSources* heartbeat = nullptr;
  cloud::SorvelStats* stats = nullptr;
  SettingsStore* settings = nullptr;
  AgentLogger* logger = nullptr;
  AuditWiring* audit = nullptr;
  FirewallWiring* firewall = nullptr;
  FloodWiring* flood = nullptr;
  std::function<std::string()> running_tasks;  // a JSON array
  // The secrets the settings record does not hold (the client secret).
  std::function<std::vector<std::string>()> secrets;
};

class DiagnosticsWiring {
 public:
  explicit DiagnosticsWiring(DiagnosticsWiringDeps deps);
  ~DiagnosticsWiring();
  DiagnosticsWiring(const DiagnosticsWiring&) = delete;
  DiagnosticsWiring& operator=(const DiagnosticsWiring&) = delete;

  // The "debug" command: publishes a report with the command's settings as DebugSettings.
  // Fails with "data_client_unavailable" without a storage client, or with the publishing
  // error's code.
  Status PublishDebugReport(const commands::TaskObj& command, std::string_view running_tasks_json,
                            const Context& ctx);

  // The run's debug monitor (daily report), started on `run_ctx`.
  Worker StartDebugMonitor(const Context& run_ctx);

  void SetRouter(ActivityRouter* router);
  // The configuration file's scan bases, whenever it is read.
  void SetScanBases(const std::vector<SorvelConfig>& bases);

  diagnostics::DebugPublisher& publisher() { return *publisher_; }

 private:
  DiagnosticsWiringDeps d_;
  std::unique_ptr<os::ProcReader> proc_;
  std::unique_ptr<diagnostics::ToolRunner> tools_;
  std::mutex router_mu_;
  ActivityRouter* router_ = nullptr;  // GUARDED_BY(router_mu_)
  std::mutex bases_mu_;
  std::vector<std::string> scan_base_paths_;  // GUARDED_BY(bases_mu_)
  std::unique_ptr<diagnostics::DebugPublisher> publisher_;
};

}  // namespace sv
