/*
 * Implements ManagedSets on top of the Firewall's backends. List asks a backend for its "sv."
 * sets, and ListForKey narrows them to one key by parsing each name. Every deletion, whether from
 * RemoveForAllBackends, CleanupStaleForKey, PruneStaleVersionGroups or Wipe, goes through Remove,
 * which deletes the set's rules and then the set, retrying while the tool reports it busy.
 * RemoveStaleSets claims backends under sweep_mu_ and runs the tools outside it. Wipe holds
 * wipe_mu_ for its whole run and tears down each backend's own structures after its sets.
 */
#include "firewall/managed_sets.h"

#include <map>
#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// ASCII-only lowercasing: only the bytes A to Z change, so any other byte, including non-ASCII,
// passes through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case-insensitive substring match. For example, a message containing "Resource Busy" lowercases
// to "resource busy" and counts as retriable. Any other text stops Remove's retries at once.
bool Retriable(const AgentError& e) {
  std::string t = Lower(ErrorMessage(e));
  return t.find("busy") != std::string::npos || t.find("in use") != std::string::npos;
}

// (major, minor) when the version is two integers.
std::optional<std::pair<int64_t, int64_t>> VersionOf(const std::string& name) {
  // Names that ParseManagedSetName rejects have no version and so never win in
  // HighestVersionIndex.
  std::optional<ManagedSetName> parsed = ParseManagedSetName(name);
  if (!parsed) return std::nullopt;
  size_t dot = parsed->version.find('.');
  // std::stoll throws on text with no leading digits or on values out of int64 range; the catch
  // turns either case into nullopt.
  try {
    return std::make_pair(std::stoll(parsed->version.substr(0, dot)),
                          std::stoll(parsed->version.substr(dot + 1)));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Pairs compare lexicographically, so (1,10) beats (1,9) and (2,0) beats (1,99). The strict >
// keeps the earlier index on a tie. value_or(0) returns index 0 even for an empty vector, so the
// caller must not index an empty vector with it.
size_t HighestVersionIndex(const std::vector<SetDescriptor>& sets) {
  std::optional<size_t> best;
  std::pair<int64_t, int64_t> best_version;
  for (size_t i = 0; i < sets.size(); ++i) {
    std::optional<std::pair<int64_t, int64_t>> v = VersionOf(sets[i].name);
    if (!v) continue;
    if (!best || *v > best_version) {
      best = i;
      best_version = *v;
    }
  }
  return best.value_or(0);
}

// An unknown backend yields an empty list rather than an error, so callers that loop over the
// result simply do nothing.
Result<std::vector<SetDescriptor>> ManagedSets::List(const Context& ctx, std::string_view backend) {
  std::shared_ptr<Backend> b = firewall_.FindBackend(backend);
  if (b == nullptr) return std::vector<SetDescriptor>{};
  return b->ListSetsWithPrefix(ctx, "sv.");
}

Result<std::vector<SetDescriptor>> ManagedSets::ListForKey(const Context& ctx, std::string_view key,
                                                           std::string_view backend) {
  // Sanitising comes first, so an invalid key fails before any tool runs. Sets whose names do not
  // parse are dropped from the result.
  ASSIGN_OR_RETURN(std::string sanitized, SanitizeIdentifier(key));
  ASSIGN_OR_RETURN(std::vector<SetDescriptor> all, List(ctx, backend));
  std::vector<SetDescriptor> out;
  for (SetDescriptor& d : all) {
    std::optional<ManagedSetName> n = ParseManagedSetName(d.name);
    if (n && n->key == sanitized) out.push_back(std::move(d));
  }
  return out;
}

Status ManagedSets::Remove(const Context& ctx, std::string_view backend, std::string_view reason,
                           const SetDescriptor& set) {
  std::shared_ptr<Backend> b = firewall_.FindBackend(backend);
  if (b == nullptr) {
    return FirewallError(kNoBackend, "backend " + std::string(backend) + " not found");
  }
  // The waits come before the second and third attempts: waits[attempt - 2] gives 500 ms before
  // attempt 2 and 1000 ms before attempt 3. A sleep cut short by the context ends the removal with
  // the context's error.
  const std::chrono::milliseconds waits[] = {std::chrono::milliseconds(500),
                                             std::chrono::milliseconds(1000)};
  Status last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (attempt > 1 && !ctx.Sleep(waits[attempt - 2])) return ctx.Err();
    // Rules are removed again on every attempt, so any rule present at that moment is gone before
    // the delete. A failure here is only logged, and the delete is still tried.
    if (Status st = b->RemoveRulesForSet(ctx, set.name, set.is_ipv6, reason); !st.ok()) {
      LogWarning("firewall: failed to remove rules for set",
                 {{"error", ErrorMessage(st.error())}, {"set", set.name}, {"attempt", attempt}});
    }
    last = b->DeleteSet(ctx, set.name);
    if (last.ok()) return last;
    // A failure that is not busy/in-use gives up at once, with no further attempts.
    if (!Retriable(last.error())) break;
    // The retry warning is logged only when another attempt will follow; after the third failure
    // only the final warning below is logged.
    if (attempt < 3) {
      LogWarning("firewall: set still referenced, retrying removal",
                 {{"error", ErrorMessage(last.error())}, {"set", set.name}, {"attempt", attempt}});
    }
  }
  // Attempt 1 never sleeps, so `last` always holds a DeleteSet result when this line is reached.
  LogWarning("firewall: failed to delete set",
             {{"error", ErrorMessage(last.error())}, {"set", set.name}});
  return last;
}

// `families` lists the wanted is_ipv6 values. For example, {false} removes only IPv4 sets, {false,
// true} removes both, and an empty vector removes nothing. Errors from listing or removal are
// collected and do not stop the other backends.
Status ManagedSets::RemoveForAllBackends(const Context& ctx, std::string_view key,
                                         const std::vector<bool>& families) {
  std::vector<AgentError> errors;
  for (const auto& backend : firewall_.EnumerableBackends()) {
    Result<std::vector<SetDescriptor>> sets = ListForKey(ctx, key, backend->Name());
    if (!sets.ok()) {
      errors.push_back(sets.error());
      continue;
    }
    for (const SetDescriptor& d : sets.value()) {
      if (std::find(families.begin(), families.end(), d.is_ipv6) == families.end()) continue;
      if (Status st = Remove(ctx, backend->Name(), "remove_set", d); !st.ok()) {
        errors.push_back(st.error());
      }
    }
  }
  return CombineErrors(errors);
}

// Best effort: a listing failure returns after a warning. Every set of the key with a different
// name but the same family as `keep` is removed, whatever its priority or version.
void ManagedSets::CleanupStaleForKey(const Context& ctx, std::string_view key,
                                     std::string_view backend, const SetDescriptor& keep) {
  Result<std::vector<SetDescriptor>> sets = ListForKey(ctx, key, backend);
  if (!sets.ok()) {
    LogWarning("firewall: failed to list sets for cleanup",
               {{"error", ErrorMessage(sets.error())}, {"backend", backend}});
    return;
  }
  for (const SetDescriptor& d : sets.value()) {
    if (d.name == keep.name || d.is_ipv6 != keep.is_ipv6) continue;
    LogDebug("firewall: removing previous version", {{"set", d.name}, {"backend", backend}});
    if (Status st = Remove(ctx, backend, "cleanup_stale_set", d); !st.ok()) {
      LogWarning("firewall: failed to remove previous version",
                 {{"error", ErrorMessage(st.error())}, {"set", d.name}, {"backend", backend}});
    }
  }
}

bool ManagedSets::PruneStaleVersionGroups(const Context& ctx, std::string_view backend,
                                          const std::vector<SetDescriptor>& sets,
                                          std::string_view reason) {
  // Sets are grouped by "priority.key/family". `order` remembers the first time each group is
  // seen, so groups are handled in input order rather than in the map's sorted order.
  std::map<std::string, std::vector<SetDescriptor>> groups;
  std::vector<std::string> order;
  for (const SetDescriptor& d : sets) {
    std::optional<ManagedSetName> n = ParseManagedSetName(d.name);
    if (!n) continue;
    std::string group =
        std::to_string(n->priority) + "." + n->key + "/" + std::string(FamilyName(d.is_ipv6));
    if (groups.find(group) == groups.end()) order.push_back(group);
    groups[group].push_back(d);
  }
  bool removed = false;
  for (const std::string& g : order) {
    // g always came from `order`, so it already exists in the map and operator[] inserts nothing.
    const std::vector<SetDescriptor>& members = groups[g];
    // A group of one set has nothing stale; groups of two or more make HighestVersionIndex's index
    // valid.
    if (members.size() < 2) continue;
    // Example: two IPv4 sets of the same priority and key with versions 1.9 and 1.10 form one
    // group. 1.10 is kept because minors compare as integers, and the 1.9 set is removed.
    size_t keep = HighestVersionIndex(members);
    LogInfo("firewall: removing stale sets from incomplete version transition",
            {{"backend", backend},
             {"keep", members[keep].name},
             {"stale", static_cast<int64_t>(members.size() - 1)},
             {"reason", reason}});
    for (size_t i = 0; i < members.size(); ++i) {
      if (i == keep) continue;
      if (Status st = Remove(ctx, backend, reason, members[i]); !st.ok()) {
        LogWarning("firewall: stale set removal failed",
                   {{"error", ErrorMessage(st.error())}, {"set", members[i].name}});
      } else {
        // True as soon as any single removal succeeds, even if others in the same or later groups
        // fail.
        removed = true;
      }
    }
  }
  return removed;
}

// Failures are logged and swallowed, so the sweep goes on.
void ManagedSets::PurgeFirewalldOrphans(const Context& ctx) {
  if (Status st = firewall_.firewalld().PurgeOrphanRegistryRules(ctx); !st.ok()) {
    LogWarning("firewall: firewalld orphan rule purge failed",
               {{"error", ErrorMessage(st.error())}});
  }
}

void ManagedSets::RemoveStaleSets(const Context& ctx) {
  // Claiming happens under sweep_mu_, but the tools run without it. A concurrent call skips
  // backends already swept or being swept and returns without waiting for them.
  std::vector<std::shared_ptr<Backend>> picked;
  {
    MutexLock lock(sweep_mu_);
    for (const auto& b : firewall_.EnumerableBackends()) {
      std::string name(b->Name());
      if (swept_.count(name) || sweeping_.count(name)) continue;
      sweeping_.insert(name);
      picked.push_back(b);
    }
  }
  for (const auto& b : picked) {
    // An unavailable backend, or one whose listing fails, is still moved to swept_ at the end, so
    // later calls do not scan it again.
    if (!b->IsAvailable()) continue;
    Result<std::vector<SetDescriptor>> sets = List(ctx, b->Name());
    if (!sets.ok()) {
      LogWarning("firewall: startup stale set scan failed",
                 {{"error", ErrorMessage(sets.error())}, {"backend", b->Name()}});
      continue;
    }
    PruneStaleVersionGroups(ctx, b->Name(), sets.value(), "startup_stale_cleanup");
    // The orphan purge runs only on the firewalld backend and only after its stale groups were
    // pruned, whatever the pruning's outcome.
    if (b->Name() == kBackendFirewalld) PurgeFirewalldOrphans(ctx);
  }
  MutexLock lock(sweep_mu_);
  for (const auto& b : picked) {
    std::string name(b->Name());
    sweeping_.erase(name);
    swept_.insert(name);
  }
}

Status ManagedSets::Wipe(const Context& ctx) {
  // wipe_mu_ is held across every backend, so any rule maintenance that takes wipe_mutex() waits
  // until the wipe ends.
  std::lock_guard lock(wipe_mu_);
  std::vector<AgentError> errors;
  for (const auto& b : firewall_.EnumerableBackends()) {
    std::string name(b->Name());
    Result<std::vector<SetDescriptor>> sets = List(ctx, name);
    if (!sets.ok()) {
      errors.push_back(WrapError(name + " list sets", sets.error()));
    } else {
      for (const SetDescriptor& d : sets.value()) {
        if (Status st = Remove(ctx, name, "disable_wipe", d); !st.ok()) {
          errors.push_back(WrapError(name + " delete set " + d.name, st.error()));
        }
      }
    }
    // The backend's own teardown runs even when its set listing failed, so a listing error never
    // leaves the table or chain behind.
    if (name == kBackendNft) {
      if (Status st = firewall_.nft().TeardownTable(ctx); !st.ok()) {
        errors.push_back(WrapError("nft teardown", st.error()));
      }
    }
    if (name == kBackendFirewalld) {
      if (Status st = firewall_.firewalld().TeardownDirect(ctx); !st.ok()) {
        errors.push_back(WrapError("firewalld teardown", st.error()));
      }
    }
    if (name == kBackendIpset) {
      // The ipset backend's chains exist per family, so both the IPv4 and IPv6 chains are torn
      // down, and each failure is recorded separately.
      for (bool ipv6 : {false, true}) {
        if (Status st = firewall_.ipset().chain().Teardown(ctx, ipv6); !st.ok()) {
          errors.push_back(
              WrapError(ipv6 ? "ip6tables teardown ipv6" : "iptables teardown ipv4", st.error()));
        }
      }
    }
  }
  // Cleared after every backend is torn down, since the chains that held the self-exclusion rules
  // are gone.
  firewall_.self_exclude_checks().Reset();
  // Each error is logged on its own; the combined error is also returned to the caller.
  for (const AgentError& e : errors) {
    LogWarning("firewall: wipe partial failure", {{"error", ErrorMessage(e)}});
  }
  if (errors.empty()) LogDebug("firewall: wiped all managed firewall state");
  return CombineErrors(errors);
}

}  // namespace sv::firewall
