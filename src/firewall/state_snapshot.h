// The compact state of the managed lists that every heartbeat carries as its `firewall` member,
// so the cloud can tell whether its configuration is in force: the switch, whether a real
// backend is active, the committed state hash, and one entry per managed set that has a rule
// (priority, key and version read back from the set's name).
//
// Blocking: CurrentStateSnapshot lists each enumerable backend's table (one tool run each).
// Thread safety: free functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "firewall/backend.h"
#include "firewall/firewall.h"
#include "firewall/firewall_config.h"

namespace sv::firewall {

struct StateEntry {
  int64_t priority = 0;
  std::string key;
  std::string action;  // "block" or "ignore"
  std::string family;
  bool metrics = false;
  std::string version;
  int64_t ttl_mins = 0;  // the set's TTL in whole minutes; 0 without TTL
  bool operator==(const StateEntry&) const = default;
  void ToJson(JsonWriter& w) const;
};

struct StateSnapshot {
  bool enabled = false;
  bool capable = false;           // the active backend is not the do-nothing one
  bool timed_out = false;         // enumerating some backend hit the time limit
  std::vector<StateEntry> lists;  // sorted by key, family, version; JSON null when empty
  std::string state_hash;         // omitted when empty
  void ToJson(JsonWriter& w) const;
};

// The entry for one snapshot of a managed set; errors "unexpected set name %s" and
// "state action label for %s: unsupported action %q".
Result<StateEntry> StateEntryFromSnapshot(const ManagedSetSnapshot& snapshot);

// Lists are read only when `config.enabled`; a backend that cannot be enumerated contributes
// nothing (and sets `timed_out` when its tool ran out of time).
StateSnapshot CurrentStateSnapshot(const Context& ctx, Firewall& firewall,
                                   const FirewallConfig& config);

}  // namespace sv::firewall
