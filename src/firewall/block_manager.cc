#include "firewall/block_manager.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/log.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

constexpr size_t kLoggedAddresses = 10;

// The first tier with a non-zero threshold that the counters reach.
const TempBlockingTier* MatchingTier(const std::vector<TempBlockingTier>& tiers,
                                     const std::map<std::string, int64_t>& counts) {
  for (const TempBlockingTier& tier : tiers) {
    for (const auto& [name, threshold] : tier.thresholds) {
      if (threshold == 0) continue;
      auto it = counts.find(name);
      int64_t value = it == counts.end() ? 0 : it->second;
      if (value >= threshold) return &tier;
    }
  }
  return nullptr;
}

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

}  // namespace

TierTtls TempBlockTTLsFromTier(const TempSets& sets, const TempBlockingTier& tier) {
  TierTtls out;
  if (std::vector<TempSetInfo> v4 = sets.Find(tier, false); !v4.empty()) {
    out.ipv4 = std::chrono::seconds(v4.front().ttl_sec);
  }
  if (std::vector<TempSetInfo> v6 = sets.Find(tier, true); !v6.empty()) {
    out.ipv6 = std::chrono::seconds(v6.front().ttl_sec);
  }
  return out;
}

bool IsSafetyExcluded(std::string_view address, HostAddressCache& host) {
  std::optional<std::string> canonical = CanonicalAddress(address);
  if (!canonical || IsSafetyExcluded(*canonical, std::vector<std::string>{})) return true;
  // Last, because it may have to read the interface list.
  return host.Contains(*canonical);
}

BlockManager::BlockManager(TempSets& temp_sets, HostAddressCache& host,
                           std::function<FirewallConfig()> config, const Clock& clock)
    : temp_sets_(temp_sets),
      host_(host),
      config_(std::move(config)),
      block_cache_(clock, kDefaultBlockCacheCapacity),
      all_time_(kDefaultBlockCacheCapacity) {}

int BlockManager::Handle(const Context& ctx, const std::vector<std::string>& addresses,
                         const std::map<std::string, int64_t>& counts) {
  const FirewallConfig config = config_ ? config_() : FirewallConfig{};
  // A disabled firewall is being (or has been) wiped: placing now would rebuild what the wipe
  // removes.
  const bool blocking = config.enabled && config.temp_blocking.enabled;
  std::map<std::string, int64_t> visitor = counts;
  visitor["all_time_blocked"] = 0;

  int blocked = 0;
  // Tier to its new offenders, in first-seen order.
  std::vector<std::pair<const TempBlockingTier*, std::vector<std::string>>> groups;
  for (const std::string& raw : addresses) {
    std::optional<std::string> address = CanonicalAddress(raw);
    if (!address || IsSafetyExcluded(*address, host_)) continue;
    visitor["all_time_blocked"] = all_time_.Increment(*address);
    if (!blocking) continue;
    const TempBlockingTier* tier = MatchingTier(config.temp_blocking.tiers, visitor);
    if (tier == nullptr) continue;
    if (block_cache_.IsBlocked(*address)) {
      ++blocked;
      continue;
    }
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == tier; });
    if (group == groups.end()) {
      groups.emplace_back(tier, std::vector<std::string>{});
      group = std::prev(groups.end());
    }
    if (std::find(group->second.begin(), group->second.end(), *address) == group->second.end()) {
      group->second.push_back(*address);
    }
  }

  for (const auto& [tier, group] : groups) {
    // A wipe may have started while the tiers were tested: it disables the firewall first.
    if (config_ && !config_().enabled) break;
    Placement placed = temp_sets_.Place(ctx, group, kActionBlock, 0, *tier);
    if (!placed.not_placed.empty()) {
      std::vector<std::string> first(group.begin(),
                                     group.begin() + std::min(group.size(), kLoggedAddresses));
      LogWarning("firewall: IP was not blocked", {{"ips", JoinKeys(first)},
                                                  {"num_ips", static_cast<int64_t>(group.size())},
                                                  {"tier_ipv4", JoinKeys(tier->ipv4)},
                                                  {"tier_ipv6", JoinKeys(tier->ipv6)}});
    }
    // Each address is remembered for the timeout its set was actually given: a set further
    // down the tier may have a shorter one than the tier's first set.
    for (const auto& [address, set] : placed.sets) {
      block_cache_.Block(address, std::chrono::seconds(set.ttl_sec));
    }
    blocked += static_cast<int>(placed.placed.size());
  }
  return blocked;
}

void BlockManager::HandleFirewallConfigChange(const FirewallConfig& config) {
  block_cache_.Resize(config.temp_blocking.block_cache_capacity);
  all_time_.Resize(config.temp_blocking.all_time_cache_capacity);
}

}  // namespace sv::firewall
