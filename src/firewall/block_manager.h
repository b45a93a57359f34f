// BlockManager: the call other subsystems make to block addresses for a time (runtime
// protection's offending visitors). For each address that is not safety-excluded it counts the
// block in the all-time cache, picks the first temporary-blocking tier (highest priority first)
// whose thresholds the visitor's counters reach, and puts the tier's new offenders into that
// tier's temporary sets in one batch per family; the kernel's set timeouts end the blocks.
// Addresses the block cache still holds as blocked cost no tool run.
//
// Addresses are taken in canonical form (IPv4-mapped IPv6 addresses as IPv4), so one visitor
// seen in both forms is counted, cached and placed once, in the IPv4 sets.
//
// Ownership: keeps references to the temporary-set registry, the host address cache and the
// clock, which must outlive it; owns its two caches.
// Blocking: Handle runs firewall tools (through the registry's placement).
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "firewall/block_cache.h"
#include "firewall/block_host_addresses.h"
#include "firewall/firewall_config.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {

// The `ttl_sec` of the first registered set among the tier's IPv4 keys and among its IPv6 keys;
// zero when there is none.
struct TierTtls {
  Duration ipv4{0};
  Duration ipv6{0};
};
TierTtls TempBlockTTLsFromTier(const TempSets& sets, const TempBlockingTier& tier);

// The safety rule with the host's own addresses from `host`.
bool IsSafetyExcluded(std::string_view address, HostAddressCache& host);

class BlockManager {
 public:
  // `config` gives the current firewall configuration (read on every call).
  BlockManager(TempSets& temp_sets, HostAddressCache& host, std::function<FirewallConfig()> config,
               const Clock& clock);

  // Blocks what the tiers call for and returns how many of `addresses` are blocked after the
  // call (placed now, or still blocked from before). `counts` are the visitor's named counters;
  // "all_time_blocked" is set from the all-time cache before the tiers are tested. With
  // temporary blocking (or the whole firewall) disabled nothing is placed, but the all-time
  // counts still rise.
  int Handle(const Context& ctx, const std::vector<std::string>& addresses,
             const std::map<std::string, int64_t>& counts);

  // Sizes the caches from `block_cache_capacity` and `all_time_cache_capacity`.
  void HandleFirewallConfigChange(const FirewallConfig& config);

  BlockCache& block_cache() { return block_cache_; }
  AllTimeBlockCache& all_time() { return all_time_; }

 private:
  TempSets& temp_sets_;
  HostAddressCache& host_;
  std::function<FirewallConfig()> config_;
  BlockCache block_cache_;
  AllTimeBlockCache all_time_;
};

}  // namespace sv::firewall
