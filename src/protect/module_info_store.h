// ModuleInfoStore: the last module-information message of every PHP installation that runs the
// extension, keyed "<extension version>-<SAPI>-<ini path>-<PHP version>", and the user ids the
// extension reported per SAPI and status. Entries not heard for 24 hours are removed by the
// worker's ten-minute prune. The messages come from local, unprivileged senders, so the store
// is capped (kMaxEntries each for modules and uid groups, kMaxIdsPerGroup ids per group): when
// full, the entry heard longest ago gives way ("protect_module_info_evicted").
//
// Thread safety: every method may be called from any thread (one mutex). Run is the
// module-information worker's body.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "protect/module_info.h"

namespace sv::protect {

class ModuleInfoStore {
 public:
  static constexpr size_t kMaxEntries = 1024;
  static constexpr size_t kMaxIdsPerGroup = 4096;
  static constexpr Duration kExpiry = std::chrono::hours(24);
  static constexpr Duration kPruneInterval = std::chrono::minutes(10);

  struct UidGroup {
    std::vector<uint32_t> uids;   // ascending
    std::vector<uint32_t> euids;  // ascending
  };

  explicit ModuleInfoStore(const Clock& clock) : clock_(clock) {}

  // Stores `info` under its key with `last_change` and the time last heard set to now, and adds
  // its uid and euid to the group of its SAPI and status.
  void Record(ProtectModuleInfo info);
  // Removes entries and groups last heard more than kExpiry ago.
  void Prune();

  std::map<std::string, ProtectModuleInfo> Snapshot() const;
  // Keyed "<SAPI or unknown>_<status or none>".
  std::map<std::string, UidGroup> UidGroups() const;

  // Takes module-information messages off `queue` into the store and prunes every
  // kPruneInterval, until `ctx` ends.
  void Run(const Context& ctx, Channel<ProtectModuleInfo>& queue);

 private:
  struct Group {
    std::set<uint32_t> uids, euids;
    WallTime heard{};
  };
  template <typename Map>
  void EvictOldestLocked(Map& map);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, ProtectModuleInfo> modules_;  // guarded by mu_
  std::map<std::string, Group> groups_;               // guarded by mu_
};

}  // namespace sv::protect
