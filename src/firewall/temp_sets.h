// The temporary sets: managed sets created by `add` directives whose keys the configuration's
// temporary-blocking or flood-protection tiers name. The agent puts offending addresses into
// them with a timeout, so the kernel lets each entry expire on its own. This registry remembers
// them (one per key and family; a new version replaces the old one) and places addresses into
// them by family, action and tier. It is not persisted: it fills again as directives apply.
//
// Addresses are never placed when they are loopback, link-local, private (10/8, 172.16/12,
// 192.168/16, fc00::/7), unspecified, or one of the host's own addresses. IPv4-mapped IPv6
// addresses are treated as the IPv4 address they carry, for the safety test and for the family.
//
// Ownership: keeps a reference to the Firewall, which must outlive it.
// Placements pass the Firewall's placement gate: once the gate is closed (the firewall is being
// wiped) Place places nothing, and a placement under way holds the wipe back until it ends.
//
// Blocking: Place runs tools; the registry operations do not.
// Thread safety: every method may be called from any thread; placement only reads the registry.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/firewall.h"
#include "firewall/firewall_config.h"

namespace sv::firewall {

struct TempSetInfo {
  std::string set_name;
  std::string key;
  int64_t ttl_sec = 0;
  bool is_ipv6 = false;
  std::string action;  // "block" or "allow"
  bool has_counters = false;
};

struct BlockedSet {
  std::string set_name;
  std::string key;
  std::string version;
  int64_t ttl_sec = 0;
  bool is_ipv6 = false;
};

struct Placement {
  std::vector<std::string> placed;      // IPv4 first, then IPv6
  std::vector<std::string> not_placed;  // safety-excluded, then unplaced IPv4, then IPv6
  std::map<std::string, BlockedSet> sets;
};

// The canonical text of an address, with IPv4-mapped IPv6 addresses turned into IPv4; nullopt
// when `text` is not an address.
std::optional<std::string> CanonicalAddress(std::string_view text);
// True when the address must never be blocked. `host_addresses` are the host's own addresses in
// canonical form. An invalid address is excluded too.
bool IsSafetyExcluded(std::string_view address, const std::vector<std::string>& host_addresses);

class TempSets {
 public:
  // `host_addresses` gives the host's own addresses (canonical form) when asked.
  TempSets(Firewall& firewall, std::function<std::vector<std::string>()> host_addresses);

  // Names that are not managed sets are ignored.
  void Register(const std::string& set_name, int64_t ttl_sec, bool ipv6, std::string_view action,
                bool counters);
  void UnregisterKey(std::string_view key);
  void Clear();
  // Keeps only the entries whose key a tier of `config` still names.
  void PruneOrphaned(const FirewallConfig& config);
  std::vector<TempSetInfo> Find(const TempBlockingTier& tier, bool ipv6) const;
  std::vector<TempSetInfo> Entries() const;

  // Places the addresses into the tier's sets of their family, each family's batch whole into
  // the first set that takes it. `ttl_override` > 0 replaces the sets' own TTL. With the
  // placement gate closed every address comes back in `not_placed`.
  Placement Place(const Context& ctx, const std::vector<std::string>& addresses,
                  std::string_view action, int64_t ttl_override, const TempBlockingTier& tier);

 private:
  bool PlaceFamily(const Context& ctx, const std::vector<std::string>& batch, bool ipv6,
                   std::string_view action, int64_t ttl_override, const TempBlockingTier& tier,
                   Placement& out);

  Firewall& firewall_;
  std::function<std::vector<std::string>()> host_addresses_;
  mutable SharedMutex mu_;
  std::vector<TempSetInfo> entries_ GUARDED_BY(mu_);  // in registration order
};

}  // namespace sv::firewall
