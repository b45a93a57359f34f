// The PHP extension's side of the agent as it runs: the two sockets the extension talks to (UDP
// on the `protect` group's `ip_address`:`port`, and the abstract stream socket
// "@/tmp/sorvel-agent.socket"), the router behind them, the configuration replies, signal
// analysis, the module-information store and the visitor and user state caches with their PHP
// files, and the extension's on-disk directory (the loader written from the RASP code and
// policed by the "protect-rasp-disk" worker).
//
// Process-wide (built once, surviving reloads): the configuration reply set, the opcache tracker,
// the module-information queue and store, the signal service (rules, caches, upload limiter),
// the two state caches and the verified-visitor cache. Per run (StartRun): the protection
// queues, the signal handler, the socket server and the workers "protect-router",
// "protect-signal-sampling", "protect-module-info", "protect-queues", "protect-rasp-disk",
// "visitor-state-writer", "user-state-writer" and the direct runtime-protection workers
// (protect_direct_wiring.h). The sockets are opened when the run starts and closed when its
// context ends, so a reload binds them again with the settings then in force; replies already
// owed when the context ends are still written (for up to two seconds).
//
// The settings command reaches the live parts through ApplyProtectGroup (signal rules, the upload
// limiter, the caches' limits) before the record changes, and SettingsChanged after: a change of
// the group makes the next configuration reply a new configuration.
//
// Ownership: keeps references to what ProtectWiringDeps names, which must outlive it.
// Thread safety: StartRun and EndRun on the main thread, in turn; ApplyProtectGroup,
// SettingsChanged and the accessors from any thread.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "agent/command_wiring.h"
#include "agent/protect_direct_wiring.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/shared_slot.h"
#include "base/worker.h"
#include "cloud/heartbeat.h"
#include "os/file_system.h"
#include "protect/config_reply.h"
#include "protect/module_info.h"
#include "protect/module_info_store.h"
#include "protect/on_disk_monitor.h"
#include "protect/opcache_tracker.h"
#include "protect/signal_service.h"
#include "visitors/verified_visitor_cache.h"
#include "visitors/visitor_state_cache.h"

namespace sv {

class ActivityRouter;
class Publisher;
class SettingsStore;

struct ProtectWiringDeps {
  const Clock* clock = nullptr;                  // REQUIRES: non-null
  FileSystem* fs = nullptr;                      // REQUIRES: non-null (the state files' directory)
  SettingsStore* settings = nullptr;             // REQUIRES: non-null
  Publisher* publisher = nullptr;                // null: no signal samples are published
  std::function<std::string()> agent_id;         // the login's agent id, read at every rebuild
  SignalAnalysisParts analysis;                  // filters and quarantine; empty members: none
  std::function<KeyOwner()> login;               // enterprise and agent id (upload URLs)
  protect::TemporaryBlocker* blocker = nullptr;  // null: block events block nothing
  protect::ConnectionVerifier* verifier = nullptr;  // null: no address is verified
  // Overrides of the channels (tests): empty means the settings' UDP address and the default
  // stream socket name.
  std::string udp_address_override;
  std::string stream_name_override;
  // Log-monitor entries of the on-disk directory; empty: logged as warnings.
  std::function<void(std::string_view key, const AgentError& error)> log_monitor;
  // Loads the RASP code of an enabled `rinit_eval` object; empty: the code held is kept.
  std::function<Result<std::string>(const nlohmann::json& rinit_eval)> load_rasp_code;
};

class ProtectWiring {
 public:
  static constexpr size_t kModuleInfoQueueCapacity = 100;

  explicit ProtectWiring(ProtectWiringDeps deps);
  ~ProtectWiring();
  ProtectWiring(const ProtectWiring&) = delete;
  ProtectWiring& operator=(const ProtectWiring&) = delete;

  // Starts the run's protection workers (see the header comment); the returned workers end with
  // `run_ctx`. `router` must outlive EndRun.
  std::vector<Worker> StartRun(const Context& run_ctx, ActivityRouter& router);
  // Releases what the run used. REQUIRES: the workers StartRun returned have been joined.
  void EndRun();

  // The settings command's `protect` group, applied to the live parts before the record changes.
  // Errors: "signal_rules_failed" with the rule compiler's text.
  Status ApplyProtectGroup(const nlohmann::json& group);
  // The record now holds a changed `protect` group (or the login changed): the next
  // configuration reply is rebuilt.
  void SettingsChanged() { replies_.MarkDirty(); }
  // The scan bases of the configuration file as last read (uploads are offered only inside them).
  void SetScanBases(std::vector<SorvelConfig> bases) {
    bases_.store(std::make_shared<const std::vector<SorvelConfig>>(std::move(bases)));
  }

  // The module records for the heartbeat, from the module-information store.
  std::vector<cloud::ProtectModuleRecord> HeartbeatModules() const;
  // The heartbeat's `protect_settings`: the RASP settings in force with the on-disk state, and
  // the signal rules' state hash.
  std::string HeartbeatProtectSettings() const;

  protect::ConfigReplySet& replies() { return replies_; }
  protect::ModuleInfoStore& modules() { return modules_; }
  visitors::VisitorStateCache& visitor_cache() { return *visitor_cache_; }
  visitors::UserStateCache& user_cache() { return *user_cache_; }
  protect::RaspOnDisk& on_disk() { return *on_disk_; }
  // Which reported visitor addresses the reporting PHP process is connected to.
  visitors::VerifiedVisitorCache& verified_cache() { return *verified_cache_; }

 private:
  struct Run;
  ProtectWiringDeps deps_;
  SharedSlot<const std::vector<SorvelConfig>> bases_{
      std::make_shared<const std::vector<SorvelConfig>>()};
  protect::OpcacheInvalidationTracker opcache_;
  protect::ConfigReplySet replies_;
  Channel<protect::ProtectModuleInfo> module_info_{kModuleInfoQueueCapacity};
  protect::ModuleInfoStore modules_;
  std::unique_ptr<protect::SignalService> signals_;
  std::unique_ptr<visitors::VisitorStateCache> visitor_cache_;
  std::unique_ptr<visitors::UserStateCache> user_cache_;
  std::unique_ptr<protect::RaspOnDisk> on_disk_;
  std::unique_ptr<visitors::StateFileSink> state_files_;
  std::unique_ptr<visitors::VerifiedVisitorCache> verified_cache_;
  // The direct requests' view of the verified-visitor cache.
  std::unique_ptr<protect::ConnectionVerifier> verifier_;
  std::unique_ptr<ProtectDirectWiring> direct_;
  std::unique_ptr<Run> run_;
};

}  // namespace sv
