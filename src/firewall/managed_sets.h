// What is built on the naming of managed sets: removing one set safely (its rules first, then
// the set, retried while the kernel still holds a reference), removing all sets of a key,
// removing older versions once a new version is in place, the one-time sweep of leftovers of
// interrupted version changes, and the wipe of everything the agent made.
//
// Clean-up after an add and version pruning act within one address family: an IPv4 list's new
// version never removes the IPv6 list of the same key, and the other way round.
//
// Ownership: keeps a reference to the Firewall, which must outlive it.
// Blocking: every operation runs tools.
// Thread safety: every method may be called from any thread; the sweep claims each backend once
// under its own mutex; the wipe holds the wipe mutex, which rule maintenance also takes.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/backend.h"
#include "firewall/firewall.h"

namespace sv::firewall {

class ManagedSets {
 public:
  explicit ManagedSets(Firewall& firewall) : firewall_(firewall) {}

  // The backend's sets named "sv.*"; empty for an unknown backend.
  Result<std::vector<SetDescriptor>> List(const Context& ctx, std::string_view backend);
  // The backend's managed sets whose key equals the sanitised `key`.
  Result<std::vector<SetDescriptor>> ListForKey(const Context& ctx, std::string_view key,
                                                std::string_view backend);
  // Rules first, then the set; up to 3 attempts (0.5 s and 1 s apart) while the tool reports the
  // set as busy or in use.
  Status Remove(const Context& ctx, std::string_view backend, std::string_view reason,
                const SetDescriptor& set);
  // Every set of the key in `families` (true = IPv6) on every enumerable backend.
  Status RemoveForAllBackends(const Context& ctx, std::string_view key,
                              const std::vector<bool>& families);
  // Every other priority and version of `keep`'s key in `keep`'s family; failures are logged.
  void CleanupStaleForKey(const Context& ctx, std::string_view key, std::string_view backend,
                          const SetDescriptor& keep);
  // Within each group of priority, key and family, keeps the highest version and removes the
  // rest. True when something was removed.
  bool PruneStaleVersionGroups(const Context& ctx, std::string_view backend,
                               const std::vector<SetDescriptor>& sets, std::string_view reason);
  // The start sweep: each enumerable backend at most once per process. On firewalld it ends
  // with the purge of direct rules whose managed set no longer exists.
  void RemoveStaleSets(const Context& ctx);
  // Failures are logged.
  void PurgeFirewalldOrphans(const Context& ctx);
  // Removes every managed set and the backend's own table or chain. REQUIRES: the caller marked
  // the firewall disabled and closed the placement gate first, so nothing re-creates what this
  // removes.
  Status Wipe(const Context& ctx);

  std::mutex& wipe_mutex() { return wipe_mu_; }

 private:
  Firewall& firewall_;
  Mutex sweep_mu_;
  std::set<std::string> swept_ GUARDED_BY(sweep_mu_);
  std::set<std::string> sweeping_ GUARDED_BY(sweep_mu_);
  std::mutex wipe_mu_;
};

// The set with the greatest version (major, then minor, as integers); on a tie the earlier one;
// names whose version is not two integers never win; the first when none wins.
size_t HighestVersionIndex(const std::vector<SetDescriptor>& sets);

}  // namespace sv::firewall
