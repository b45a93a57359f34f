// The host firewall inside the agent, built once per process: the Firewall (tool runner, backends
// and the backend selection), the managed-set helper, the host's own addresses, the temporary-set
// registry, the temporary blocks (BlockManager::Handle, the call other subsystems block through),
// the download source of address lists and the controller that applies the cloud's `firewall`
// settings group.
//
// Start selects the backend and re-applies a stored group; ApplyGroup is the settings command's
// hook for the group; HeartbeatJson gives the heartbeat's `firewall` member (the state snapshot);
// Tick is the firewall ticker's work (rule maintenance, then metrics); Shadowed is the flood
// monitor's shadow check; DebugJson the debug report's `firewall` member.
// Every tool run and download is bounded by the firewall's own time limits; applying a group ends
// when the lifetime context given to the constructor ends, while the heartbeat's snapshot does
// not depend on it (the final heartbeat after a stop still reports the lists in force).
//
// Ownership: the ProcessRunner and the Clock must outlive the wiring.
// Blocking: Start, ApplyGroup and HeartbeatJson run firewall tools (and downloads).
// Thread safety: every method may be called from any thread; payloads are applied one at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "firewall/address_list.h"
#include "firewall/block_host_addresses.h"
#include "firewall/block_manager.h"
#include "firewall/firewall.h"
#include "firewall/firewall_controller.h"
#include "firewall/firewall_metrics.h"
#include "firewall/flood_records.h"
#include "firewall/managed_sets.h"
#include "firewall/rule_maintenance.h"
#include "firewall/temp_sets.h"
#include "os/process_runner.h"

namespace sv {

class Publisher;

inline constexpr std::string_view kFirewallConfigFailed = "firewall_config_failed";

class FirewallWiring {
 public:
  struct Options {
    firewall::FirewallOptions firewall;
    // Where address lists are downloaded from; null: libcurl.
    std::unique_ptr<firewall::AddressListSource> lists;
  };

  FirewallWiring(ProcessRunner& processes, const Clock& clock, Context lifetime,
                 Options options = {});
  FirewallWiring(const FirewallWiring&) = delete;
  FirewallWiring& operator=(const FirewallWiring&) = delete;

  // Selects the backend (once per process) and, when `stored_group` holds a `firewall` group
  // (as the settings record keeps it), applies it as the settings command would.
  void Start(std::string_view stored_group);

  // The settings command's hook for the `firewall` group. On failure logs "Firewall config
  // failure" at warning level and returns the error with the code "firewall_config_failed" and
  // the cause as its details. In every case the block caches are sized from the configuration
  // afterwards, and a disabled firewall forgets the host's addresses.
  Status ApplyGroup(const nlohmann::json& group);

  // The heartbeat's `firewall` member: the state snapshot as JSON.
  std::string HeartbeatJson();

  // One firewall tick: rule maintenance, then the metrics window published through `publisher`
  // (may be null: the window then waits).
  void Tick(const Context& ctx, Publisher* publisher);
  // Address to the allow set that shadows its placement (the flood monitor's check).
  std::map<std::string, std::string> Shadowed(
      const Context& ctx, const std::map<std::string, firewall::BlockedSet>& placements);
  // The debug report's `firewall` member, with the flood monitor's report when given.
  std::string DebugJson(const std::optional<firewall::FloodReport>& flood_report);

  firewall::Firewall& firewall() { return firewall_; }
  firewall::FirewallController& controller() { return controller_; }
  firewall::TempSets& temp_sets() { return temp_sets_; }
  firewall::HostAddressCache& host() { return host_; }
  firewall::BlockManager& blocks() { return blocks_; }

 private:
  const Clock& clock_;
  Context lifetime_;
  firewall::Firewall firewall_;
  std::unique_ptr<firewall::AddressListSource> lists_;
  firewall::ManagedSets managed_;
  firewall::HostAddressCache host_;
  firewall::TempSets temp_sets_;
  firewall::FirewallController controller_;
  firewall::BlockManager blocks_;
  firewall::RuleMaintenance maintenance_;
  firewall::FirewallMetrics metrics_;
};

}  // namespace sv
