// Applies the cloud's "firewall" settings group: stores the configuration that every firewall
// reader sees (always normalised), turns `add` and `remove` directives into managed sets and
// their rules on the active backend, wipes everything when the group disables the firewall,
// and commits the payload's state hash only when the whole payload applied.
//
// Guarantees beyond the directive steps themselves:
//  - Payloads are applied one at a time; a second waits for the first to finish.
//  - A downloaded list is fetched and verified before an existing set of that name is touched,
//    so a wrong hash or a failed download removes nothing that was protecting the host.
//  - An existing set that has to go is removed with its rules (never by a bare delete the
//    kernel refuses while a rule still uses it).
//  - Clean-up of older versions stays within the list's address family.
//  - A disabling payload marks the firewall disabled and closes the Firewall's placement gate
//    (waiting for the placements under way) before anything is removed; storing an enabled
//    configuration opens the gate again.
//
// Ownership: keeps references to the Firewall, the managed-set helper, the list source and the
// temporary-set registry, which must outlive it.
// Blocking: Receive and Apply run tools and downloads. CurrentConfig never blocks on them.
// Thread safety: every method may be called from any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/address_list.h"
#include "firewall/firewall.h"
#include "firewall/firewall_config.h"
#include "firewall/managed_sets.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {

class FirewallController {
 public:
  // `temp_sets` (may be null) receives the sets whose keys the tiers name.
  FirewallController(Firewall& firewall, ManagedSets& managed, AddressListSource& lists,
                     TempSets* temp_sets = nullptr);

  // The settings command's entry point. `payload` null (or JSON null) does nothing. The error's
  // message is the cause the settings command reports with "firewall_config_failed".
  Status ReceiveFirewallConfig(const Context& ctx, const nlohmann::json* payload);
  // Runs every `remove`, then every `add`; a failing directive does not stop the others.
  Status ApplyFirewallDirectives(const Context& ctx, const std::vector<ListDirective>& directives);

  // A normalised copy of the current configuration (with the committed state hash).
  FirewallConfig CurrentConfig() const;

 private:
  // A managed set in force, as the live listing shows it.
  struct LiveSet {
    std::string action;  // normalised
    bool ipv6 = false;
  };

  Status ApplyLocked(const Context& ctx, const std::vector<ListDirective>& directives);
  Status AddDirective(const Context& ctx, const ListDirective& d,
                      const std::unordered_map<std::string, LiveSet>& live_sets);
  Status RemoveDirective(const Context& ctx, const ListDirective& d);
  void ReconcileCounters(const Context& ctx, const std::vector<ListDirective>& adds,
                         const std::vector<ManagedSetSnapshot>& live);
  void StoreConfig(FirewallConfig config);
  void RegisterIfTemporary(const ListDirective& d, const std::string& set, bool ipv6,
                           const std::string& action);

  Firewall& firewall_;
  ManagedSets& managed_;
  AddressListSource& lists_;
  TempSets* temp_sets_;
  std::mutex apply_mu_;  // one payload at a time
  mutable SharedMutex config_mu_;
  FirewallConfig config_ GUARDED_BY(config_mu_);
};

}  // namespace sv::firewall
