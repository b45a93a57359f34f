// The flood monitor as the agent runs it: one FloodMonitor for the process (its block caches and
// event cache outlive reloads), started as the "FloodMonitor" worker of every run, publishing its
// records through the agent's publisher to the "firewall" namespace and posting its counters to
// the statistics queue.
//
// Ownership: keeps references to what FloodWiringDeps names, which must outlive it.
// Thread safety: Start and destruction on the main thread; Report from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker.h"
#include "firewall/block_host_addresses.h"
#include "firewall/firewall_config.h"
#include "firewall/flood_monitor.h"
#include "firewall/temp_sets.h"

namespace sv {

class Publisher;

struct FloodWiringDeps {
  const Clock* clock = nullptr;
  Publisher* publisher = nullptr;  // null: records are dropped with a warning
  firewall::TempSets* temp_sets = nullptr;
  firewall::HostAddressCache* host = nullptr;
  // The current firewall configuration (the firewall controller's).
  std::function<firewall::FirewallConfig()> config;
  // The higher-priority allow check; null: nothing is covered.
  std::function<std::map<std::string, std::string>(
      const Context&, const std::map<std::string, firewall::BlockedSet>&)>
      shadowed;
  std::string proc_root = "/proc";
};

class FloodWiring {
 public:
  explicit FloodWiring(FloodWiringDeps deps);

  // Starts the run's "FloodMonitor" worker; it ends with `run_ctx` (a panic in it is logged and
  // reported by the worker's recovery net, and the rest of the agent keeps running).
  Worker Start(const Context& run_ctx);

  firewall::FloodReport Report() const { return monitor_->GetReport(); }

 private:
  FloodWiringDeps deps_;
  std::unique_ptr<firewall::FloodMonitor> monitor_;
};

}  // namespace sv
