/*
 * Canonicalizes and safety-filters addresses, keeps a registry of temporary sets (at most one per
 * key and family), and places batches of addresses into those sets through the Firewall. Register,
 * UnregisterKey, Clear and PruneOrphaned change entries_ under the writer lock. Find and Entries
 * return copies under the reader lock, so PlaceFamily works on a snapshot and no registry lock is
 * held while tools run. Place drops excluded addresses, splits the rest by family, enters the
 * placement gate, and hands each family's batch to PlaceFamily, which tries the tier's matching
 * sets in registration order until one takes the whole batch.
 */
#include "firewall/temp_sets.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Only valid on canonical text: CanonicalAddress turns IPv4-mapped addresses into dotted IPv4, so
// a colon appears only in a real IPv6 address.
bool IsV6(const std::string& canonical) { return canonical.find(':') != std::string::npos; }

bool ExcludedV4(const unsigned char* a) {
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) ||
         (a[0] == 224 && a[1] == 0 && a[2] == 0);  // link-local multicast 224.0.0.0/24
}

// `a` holds the 16 address bytes. :: and ::1 must match exactly. The multicast test looks only at
// the scope nibble, so ff02::1 and ff12::1 both match.
bool ExcludedV6(const unsigned char* a) {
  static const unsigned char kZero[16] = {};
  unsigned char loopback[16] = {};
  loopback[15] = 1;
  return std::memcmp(a, kZero, 16) == 0 || std::memcmp(a, loopback, 16) == 0 ||
         (a[0] & 0xfe) == 0xfc ||                    // fc00::/7
         (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||  // fe80::/10
         (a[0] == 0xff && (a[1] & 0x0f) == 0x02);    // link-local multicast
}

}  // namespace

// The length cap is checked before the copy, and the copy exists because inet_pton needs a
// NUL-terminated string. IPv4 is tried first. The inet_pton/inet_ntop round trip gives the
// canonical spelling, so "2001:DB8:0::7" comes back as "2001:db8::7".
std::optional<std::string> CanonicalAddress(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof(out));
    return std::string(out);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, kMapped, 12) == 0) {
    inet_ntop(AF_INET, buf + 12, out, sizeof(out));
  } else {
    inet_ntop(AF_INET6, buf, out, sizeof(out));
  }
  return std::string(out);
}

// The canonical text is parsed back to bytes for the range tests. The host list is compared by
// exact text, so it only matches when the host addresses are in canonical form too.
bool IsSafetyExcluded(std::string_view address, const std::vector<std::string>& host_addresses) {
  std::optional<std::string> canonical = CanonicalAddress(address);
  if (!canonical) return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, canonical->c_str(), buf) == 1) {
    if (ExcludedV4(buf)) return true;
  } else if (inet_pton(AF_INET6, canonical->c_str(), buf) == 1 && ExcludedV6(buf)) {
    return true;
  }
  return std::find(host_addresses.begin(), host_addresses.end(), *canonical) !=
         host_addresses.end();
}

TempSets::TempSets(Firewall& firewall, std::function<std::vector<std::string>()> host_addresses)
    : firewall_(firewall), host_addresses_(std::move(host_addresses)) {}

// The name is parsed before the lock is taken. If the same name is registered again, only its TTL,
// action and counters are updated; its key and family stay as they were. If another name has the
// same key and family, the new name takes over that entry's slot, so registration order is kept.
// Anything else is appended.
void TempSets::Register(const std::string& set_name, int64_t ttl_sec, bool ipv6,
                        std::string_view action, bool counters) {
  std::optional<ManagedSetName> parsed = ParseManagedSetName(set_name);
  if (!parsed) return;
  TempSetInfo info{set_name, parsed->key, ttl_sec, ipv6, std::string(action), counters};
  WriterMutexLock lock(mu_);
  for (TempSetInfo& e : entries_) {
    if (e.set_name == set_name) {
      e.ttl_sec = ttl_sec;
      e.action = info.action;
      e.has_counters = counters;
      return;
    }
  }
  for (TempSetInfo& e : entries_) {
    if (e.key == info.key && e.is_ipv6 == ipv6) {
      LogDebug("firewall: replaced temp set (version rotation)",
               {{"set", set_name}, {"replaced", e.set_name}, {"ttl_sec", ttl_sec}, {"ipv6", ipv6}});
      e = std::move(info);
      return;
    }
  }
  LogDebug("firewall: registered temp set",
           {{"set", set_name}, {"ttl_sec", ttl_sec}, {"ipv6", ipv6}});
  entries_.push_back(std::move(info));
}

// Removes the key's entries for both families.
void TempSets::UnregisterKey(std::string_view key) {
  WriterMutexLock lock(mu_);
  std::erase_if(entries_, [&](const TempSetInfo& e) { return e.key == key; });
}

void TempSets::Clear() {
  WriterMutexLock lock(mu_);
  entries_.clear();
}

// An entry survives if either the temporary-blocking tiers or the flood-protection tiers still
// name its key.
void TempSets::PruneOrphaned(const FirewallConfig& config) {
  WriterMutexLock lock(mu_);
  std::erase_if(entries_, [&](const TempSetInfo& e) {
    return !config.temp_blocking.ContainsKey(e.key) && !config.flood_protection.ContainsKey(e.key);
  });
}

// Matches on family and on the key list for that family. It returns copies, so callers can run
// tools without holding mu_.
std::vector<TempSetInfo> TempSets::Find(const TempBlockingTier& tier, bool ipv6) const {
  const std::vector<std::string>& keys = ipv6 ? tier.ipv6 : tier.ipv4;
  std::vector<TempSetInfo> out;
  ReaderMutexLock lock(mu_);
  for (const TempSetInfo& e : entries_) {
    if (e.is_ipv6 == ipv6 && std::find(keys.begin(), keys.end(), e.key) != keys.end()) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<TempSetInfo> TempSets::Entries() const {
  ReaderMutexLock lock(mu_);
  return entries_;
}

// Empty input returns before host_addresses_ is called or the gate is entered. Host addresses are
// fetched once per call, and a null callback means the host has none. Excluded addresses go into
// not_placed with their original spelling. Everything else is kept and placed in canonical form.
Placement TempSets::Place(const Context& ctx, const std::vector<std::string>& addresses,
                          std::string_view action, int64_t ttl_override,
                          const TempBlockingTier& tier) {
  Placement out;
  if (addresses.empty()) return out;
  std::vector<std::string> host = host_addresses_ ? host_addresses_() : std::vector<std::string>{};
  std::vector<std::string> v4, v6;
  for (const std::string& a : addresses) {
    std::optional<std::string> canonical = CanonicalAddress(a);
    if (!canonical || IsSafetyExcluded(*canonical, host)) {
      LogDebug("firewall: temp block skipped, safety exclusion", {{"ip", a}});
      out.not_placed.push_back(a);
      continue;
    }
    (IsV6(*canonical) ? v6 : v4).push_back(*canonical);
  }
  // Held through the tool runs: a wipe waits for this placement instead of racing it.
  PlacementGate::Pass pass = firewall_.placement_gate().Enter();
  // When the gate is closed, every address that passed the safety test is added to not_placed
  // after the excluded ones, already in canonical form.
  if (!pass.admitted()) {
    LogDebug("firewall: temp block skipped, firewall disabled",
             {{"count", static_cast<int64_t>(v4.size() + v6.size())}});
    out.not_placed.insert(out.not_placed.end(), v4.begin(), v4.end());
    out.not_placed.insert(out.not_placed.end(), v6.begin(), v6.end());
    return out;
  }
  // Addresses of a family that could not be placed are appended after the earlier ones: excluded
  // first, then IPv4, then IPv6, which is the order Placement documents.
  std::vector<std::string> unplaced_v6;
  if (!v4.empty() && !PlaceFamily(ctx, v4, false, action, ttl_override, tier, out)) {
    out.not_placed.insert(out.not_placed.end(), v4.begin(), v4.end());
  }
  if (!v6.empty() && !PlaceFamily(ctx, v6, true, action, ttl_override, tier, out)) {
    unplaced_v6 = v6;
  }
  out.not_placed.insert(out.not_placed.end(), unplaced_v6.begin(), unplaced_v6.end());
  return out;
}

// Returns false, and leaves `out` unchanged, when no set takes the batch. Actions are compared
// only as block versus not block, so an "allow" request never goes into a "block" set, and the
// reverse is also true. A failed add moves on to the next candidate. The first success records
// every address in the batch against the same set.
bool TempSets::PlaceFamily(const Context& ctx, const std::vector<std::string>& batch, bool ipv6,
                           std::string_view action, int64_t ttl_override,
                           const TempBlockingTier& tier, Placement& out) {
  std::vector<TempSetInfo> candidates = Find(tier, ipv6);
  if (candidates.empty()) {
    LogDebug("firewall: temp block skipped, no temp set for family", {{"ipv6", ipv6}});
    return false;
  }
  const bool want_block = action == kActionBlock;
  for (const TempSetInfo& set : candidates) {
    if ((set.action == kActionBlock) != want_block) {
      LogWarning("firewall: temp block skipped set with mismatched enforcement",
                 {{"set", set.set_name}, {"set_action", set.action}, {"want_action", action}});
      continue;
    }
    // With an override of 0 and a set TTL of 600, the TTL is 600. With an override of 120, it is
    // 120 for every set tried.
    int64_t ttl = ttl_override > 0 ? ttl_override : set.ttl_sec;
    Status st = firewall_.AddIPsToSet(ctx, set.set_name, batch, ttl, ipv6, set.has_counters);
    if (!st.ok()) {
      LogWarning("firewall: temp block batch failed, trying next set",
                 {{"error", ErrorMessage(st.error())},
                  {"set", set.set_name},
                  {"count", static_cast<int64_t>(batch.size())}});
      continue;
    }
    LogDebug(
        "firewall: temp blocked IPs in batch",
        {{"count", static_cast<int64_t>(batch.size())}, {"set", set.set_name}, {"ttl_sec", ttl}});
    // The version is not stored in TempSetInfo, so key and version are taken again from the set
    // name.
    std::optional<ManagedSetName> parsed = ParseManagedSetName(set.set_name);
    BlockedSet blocked{set.set_name, parsed ? parsed->key : "", parsed ? parsed->version : "", ttl,
                       ipv6};
    for (const std::string& a : batch) {
      out.placed.push_back(a);
      // Keyed by address. IPv4 and IPv6 batches never share an address, so one family's entries
      // never overwrite the other's.
      out.sets[a] = blocked;
    }
    return true;
  }
  LogWarning("firewall: temp block failed for all available sets",
             {{"count", static_cast<int64_t>(batch.size())}});
  return false;
}

}  // namespace sv::firewall
