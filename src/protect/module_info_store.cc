/*
 * Keeps the latest module-information message for each installation key, and the uid and euid sets
 * for each SAPI-and-status group, in two capped maps behind one mutex. Record stamps the times and
 * builds both keys. If a new key would go past kMaxEntries, it first evicts the entry heard
 * longest ago, then stores. Prune drops anything older than kExpiry, while Snapshot and UidGroups
 * return copies taken under the lock. Run feeds Record from the queue and Prune from a periodic
 * timer until the channel closes or the wait set reports kDone.
 */
#include "protect/module_info_store.h"

#include <algorithm>

#include "base/error.h"
#include "base/timer.h"
#include "base/wait_set.h"

namespace sv::protect {
namespace {

// These overloads let EvictOldestLocked read the time heard from either map: last_heard for
// modules, heard for groups.
WallTime HeardOf(const ProtectModuleInfo& m) { return m.last_heard; }
template <typename G>
WallTime HeardOf(const G& g) {
  return g.heard;
}

}  // namespace

// Finds the oldest entry with a linear scan, so each eviction costs O(n). The caller must hold
// mu_. An empty map is left alone and posts no counter.
template <typename Map>
void ModuleInfoStore::EvictOldestLocked(Map& map) {
  auto oldest = std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
    return HeardOf(a.second) < HeardOf(b.second);
  });
  if (oldest == map.end()) return;
  map.erase(oldest);
  PostCounter("protect_module_info_evicted");
}

void ModuleInfoStore::Record(ProtectModuleInfo info) {
  const WallTime now = clock_.WallNow();
  info.last_change = clock_.WallNowMs();
  info.last_heard = now;
  // For example, "1.2-fpm-fcgi-/etc/php.ini-8.2.7". A later message with the same four fields
  // replaces the earlier one.
  const std::string key = info.protect + "-" + info.sapi + "-" + info.ini + "-" + info.php;
  // An empty SAPI becomes "unknown" and an empty status becomes "none", for example
  // "fpm-fcgi_none" or "unknown_shutdown".
  const std::string group_key = (info.sapi.empty() ? std::string("unknown") : info.sapi) + "_" +
                                (info.status.empty() ? std::string("none") : info.status);
  std::lock_guard lock(mu_);
  // A message that carries neither id creates or refreshes no group.
  if (info.uid || info.euid) {
    // Eviction happens only for a key not yet present, so refreshing an existing group never
    // evicts.
    if (!groups_.contains(group_key) && groups_.size() >= kMaxEntries) EvictOldestLocked(groups_);
    Group& g = groups_[group_key];
    // Once a group holds kMaxIdsPerGroup ids of a kind, new ids of that kind are dropped. Repeated
    // ids collapse in the set.
    if (info.uid && g.uids.size() < kMaxIdsPerGroup) g.uids.insert(*info.uid);
    if (info.euid && g.euids.size() < kMaxIdsPerGroup) g.euids.insert(*info.euid);
    g.heard = now;
  }
  // Same rule as for groups: only a new key can evict.
  if (!modules_.contains(key) && modules_.size() >= kMaxEntries) EvictOldestLocked(modules_);
  modules_[key] = std::move(info);
}

void ModuleInfoStore::Prune() {
  // The comparison is strict, so an entry heard exactly kExpiry ago survives this pass.
  const WallTime limit = clock_.WallNow() - kExpiry;
  std::lock_guard lock(mu_);
  std::erase_if(modules_, [&](const auto& e) { return e.second.last_heard < limit; });
  std::erase_if(groups_, [&](const auto& e) { return e.second.heard < limit; });
}

std::map<std::string, ProtectModuleInfo> ModuleInfoStore::Snapshot() const {
  std::lock_guard lock(mu_);
  return modules_;
}

std::map<std::string, ModuleInfoStore::UidGroup> ModuleInfoStore::UidGroups() const {
  std::lock_guard lock(mu_);
  std::map<std::string, UidGroup> out;
  for (const auto& [key, g] : groups_) {
    // std::set iterates in ascending order, which gives the ascending vectors that UidGroup
    // promises.
    out[key] = UidGroup{{g.uids.begin(), g.uids.end()}, {g.euids.begin(), g.euids.end()}};
  }
  return out;
}

void ModuleInfoStore::Run(const Context& ctx, Channel<ProtectModuleInfo>& queue) {
  std::unique_ptr<Timer> prune = Timer::Periodic(clock_, kPruneInterval);
  WaitSet ws(ctx);
  bool closed = false;
  // The channel hands over nullopt once it is closed, which ends the loop below.
  ws.OnReceive<ProtectModuleInfo>(queue, [this, &closed](std::optional<ProtectModuleInfo> info) {
    if (info) {
      Record(std::move(*info));
    } else {
      closed = true;
    }
  });
  ws.OnTimer(*prune, [this] { Prune(); });
  while (!closed && ws.Wait() != WaitSet::kDone) {
  }
}

}  // namespace sv::protect
