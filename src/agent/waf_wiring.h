// The companion firewall link as the agent runs it: the process-wide rule store, the settings
// command's `zolta` group, and the link's workers (ZoltaRouter) on the run's context.
//
// The link is enabled by the `zolta` group (`enabled`, false when absent) and stays enabled
// across reloads: every run starts it again while it is enabled (a reload never leaves it down),
// and it never lives in a settings command's context. Turning `enabled` on starts it on the
// current run at once ("Starting service", service "ZoltaRouter"); turning it off stops it.
// Every time the group is applied the rule set is unloaded ("0.0.0") and, when enabled,
// downloaded, checked and loaded again; the loaded rule set survives restarts of the link.
//
// Ownership: keeps pointers to what WafWiringDeps names, which must outlive it.
// Thread safety: StartRun and EndRun on the main thread, in turn; ApplyZoltaGroup (a settings
// command's worker) and the accessors from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "cloud/http_download.h"
#include "os/file_system.h"
#include "os/socket.h"
#include "waf/zolta_router.h"
#include "waf/zolta_rules.h"
#include "waf/zolta_rules_download.h"

namespace sv {

class Publisher;
class SettingsStore;

struct WafWiringDeps {
  const Clock* clock = nullptr;          // REQUIRES: non-null
  FileSystem* fs = nullptr;              // REQUIRES: non-null
  SettingsStore* settings = nullptr;     // REQUIRES: non-null
  Publisher* publisher = nullptr;        // null: activations are not published
  FileDownloader* downloader = nullptr;  // null: a libcurl downloader of the wiring's own
  Context lifetime;                      // the rule downloads end with it
  int download_retries = waf::kZoltaDownloadRetries;
  // Time-outs and pool sizes of the link (the addresses come from the settings).
  waf::ZoltaRouterOptions router_options;
};

class WafWiring {
 public:
  explicit WafWiring(WafWiringDeps deps);
  ~WafWiring();
  WafWiring(const WafWiring&) = delete;
  WafWiring& operator=(const WafWiring&) = delete;

  // The run's context: the link starts on it when enabled.
  void StartRun(const Context& run_ctx);
  // Stops the link (its workers joined) and forgets the run.
  void EndRun();

  // The settings command's `zolta` group (see the header comment). Errors carry the code of the
  // failed rule-set step.
  Status ApplyZoltaGroup(const nlohmann::json& group);

  // The heartbeat's `zolta` member.
  std::string HeartbeatJson() const;
  waf::ZoltaRuleStore& rules() { return rules_; }
  bool Enabled() const;
  // The link's bound addresses while it runs (tests).
  std::optional<IpAddress> CommandAddress() const;
  std::optional<IpAddress> TrafficAddress() const;
  bool WaitListening(Duration timeout) const;

 private:
  struct Link;
  void StartLinkLocked(const std::string& command_address, const std::string& traffic_address);
  void StopLinkLocked();
  // The addresses of the settings record now in force.
  std::pair<std::string, std::string> AddressesFromSettings() const;

  WafWiringDeps deps_;
  std::unique_ptr<FileDownloader> own_downloader_;
  waf::ZoltaRuleStore rules_;

  mutable std::mutex mu_;
  bool enabled_ = false;            // guarded by mu_
  std::optional<Context> run_ctx_;  // guarded by mu_
  std::shared_ptr<Link> link_;      // guarded by mu_
};

}  // namespace sv
