/*
 * Turns a parsed settings payload into stored configuration and backend changes.
 * ReceiveFirewallConfig merges the payload's present members onto the current configuration,
 * stores it, sets up the backend, then either closes the placement gate and wipes the managed sets
 * or hands the directives to ApplyLocked, committing the state hash last. ApplyLocked runs
 * removals, then additions against one live snapshot, then prunes duplicate versions and rebuilds
 * sets whose counter flag differs. apply_mu_ serialises whole applies while config_mu_ guards only
 * config_, so readers never wait on tool runs.
 */
#include "firewall/firewall_controller.h"

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// A blank or whitespace-only key would leave an empty error prefix, so it shows as
// "<unspecified>".
std::string ShownKey(const std::string& key) {
  std::string k(TrimBlanks(key));
  return k.empty() ? "<unspecified>" : k;
}

// "%s %s: %w": the directive word, the key, the error.
AgentError DirectiveError(std::string_view word, const std::string& key, AgentError e) {
  // For example a failing add with key " k " is wrapped as "add k", one with no key as "add
  // <unspecified>".
  return WrapError(std::string(word) + " " + ShownKey(key), std::move(e));
}

}  // namespace

FirewallController::FirewallController(Firewall& firewall, ManagedSets& managed,
                                       AddressListSource& lists, TempSets* temp_sets)
    : firewall_(firewall), managed_(managed), lists_(lists), temp_sets_(temp_sets) {}

// Only sets whose trimmed key a temporary-blocking or flood-protection tier names are registered;
// the TTL goes over in seconds, so ttl_mins 5 becomes 300, and the parser's clamp keeps the
// product within 64 bits.
void FirewallController::RegisterIfTemporary(const ListDirective& d, const std::string& set,
                                             bool ipv6, const std::string& action) {
  if (temp_sets_ == nullptr) return;
  // Goes through CurrentConfig, which takes config_mu_ shared, so this works while the caller
  // holds only apply_mu_.
  FirewallConfig config = CurrentConfig();
  std::string key(TrimBlanks(d.key));
  if (!config.temp_blocking.ContainsKey(key) && !config.flood_protection.ContainsKey(key)) return;
  temp_sets_->Register(set, d.ttl_mins * 60, ipv6, action, d.metrics);
}

FirewallConfig FirewallController::CurrentConfig() const {
  ReaderMutexLock lock(config_mu_);
  return Normalized(config_);
}

void FirewallController::StoreConfig(FirewallConfig config) {
  // Directives exist only in payloads; clearing them keeps them out of config_ and its equality
  // comparisons.
  config.directives.clear();
  config = Normalized(std::move(config));
  // The tool timeout comes from the bounded value, at most 600 seconds, and is set before the
  // configuration is published.
  firewall_.SetCommandTimeout(std::chrono::seconds(config.command_timeout_s));
  const bool enabled = config.enabled;
  {
    WriterMutexLock lock(config_mu_);
    config_ = std::move(config);
  }
  // Only an enabled configuration opens the gate, after config_mu_ is released; closing it happens
  // in ReceiveFirewallConfig.
  if (enabled) firewall_.placement_gate().Open();
}

Status FirewallController::ReceiveFirewallConfig(const Context& ctx,
                                                 const nlohmann::json* payload) {
  if (payload == nullptr || payload->is_null()) return Status::Ok();
  // Held for the whole call so payloads apply one at a time; std::mutex is not recursive, so
  // directives go to ApplyLocked rather than ApplyFirewallDirectives.
  std::lock_guard apply(apply_mu_);
  Result<ParsedPayload> parsed = ParseFirewallPayload(*payload);
  if (!parsed.ok()) {
    LogWarning("firewall: invalid firewall config payload",
               {{"error", ErrorMessage(parsed.error())}});
    return WrapError("invalid firewall config payload", parsed.error());
  }
  const ParsedPayload& p = parsed.value();
  // Starting from the current configuration with the hash cleared means a stored merge drops the
  // old hash, and only a payload that applies fully commits a new one.
  FirewallConfig merged = CurrentConfig();
  merged.state_hash.clear();
  // Absent members keep their current values: a payload of only {"truncate_limit":10} changes
  // nothing else.
  if (p.has_enabled) merged.enabled = p.config.enabled;
  if (p.has_temp_blocking) merged.temp_blocking = p.config.temp_blocking;
  if (p.has_flood_protection) merged.flood_protection = p.config.flood_protection;
  if (p.has_truncate_limit) merged.truncate_limit = p.config.truncate_limit;
  if (p.has_flush_time_s) merged.flush_time_s = p.config.flush_time_s;
  if (p.has_command_timeout_s) merged.command_timeout_s = p.config.command_timeout_s;
  // Only an explicit enabled false disables; a payload without "enabled" never does.
  const bool disabling = p.has_enabled && !p.config.enabled;

  if (p.HasStoredValues() && !disabling) StoreConfig(merged);
  // Registered temporary sets are pruned against the merged tiers only when a tier group arrived
  // and the payload is not disabling.
  if ((p.has_temp_blocking || p.has_flood_protection) && !disabling && temp_sets_ != nullptr) {
    temp_sets_->PruneOrphaned(merged);
  }
  // The sweep and the directives share the backend's listings until the agent changes something.
  std::unique_ptr<ListingReuse> reuse;
  // The backend is set up only when the payload carries "enabled" or directives; an initialisation
  // failure is ignored and the active backend is used as it stands. The reuse handle lives until
  // return.
  if (p.has_enabled || !p.config.directives.empty()) {
    firewall_.InitializeBackend().IgnoreError();
    std::shared_ptr<Backend> active = firewall_.ActiveBackend();
    reuse = active->ReuseListings();
    LogDebug("firewall: backend initialized",
             {{"backend", active->Name()}, {"available", active->Name() != kBackendNoop}});
    managed_.RemoveStaleSets(ctx);
  }
  if (disabling) {
    // Disabled before anything is removed, and the placements already under way waited for, so
    // no placement rebuilds what the wipe removes.
    StoreConfig(merged);
    // Closing waits for placements under way; if it fails, nothing has been wiped and no hash is
    // committed.
    if (Status st = firewall_.placement_gate().Close(ctx); !st.ok()) {
      LogWarning("firewall: failed to fully wipe firewall state",
                 {{"error", ErrorMessage(st.error())}});
      return WrapError("failed to wipe firewall state", st.error());
    }
    // A failed wipe returns before the temporary registry is cleared and before the hash is
    // committed.
    if (Status st = managed_.Wipe(ctx); !st.ok()) {
      LogWarning("firewall: failed to fully wipe firewall state",
                 {{"error", ErrorMessage(st.error())}});
      return WrapError("failed to wipe firewall state", st.error());
    }
    if (temp_sets_ != nullptr) temp_sets_->Clear();
  } else if (merged.enabled) {
    // Runs even with no directives; when the merged configuration is disabled without this payload
    // disabling it, directives are not applied at all.
    if (Status st = ApplyLocked(ctx, p.config.directives); !st.ok()) {
      LogWarning("firewall: failed to apply one or more directives",
                 {{"error", ErrorMessage(st.error())}});
      return WrapError("failed to apply directives", st.error());
    }
  }
  // Reached only when every step succeeded; writing config_ directly leaves the timeout and the
  // gate as they are.
  if (p.has_state_hash) {
    WriterMutexLock lock(config_mu_);
    config_.state_hash = p.config.state_hash;
  }
  return Status::Ok();
}

Status FirewallController::ApplyFirewallDirectives(const Context& ctx,
                                                   const std::vector<ListDirective>& directives) {
  std::lock_guard apply(apply_mu_);
  return ApplyLocked(ctx, directives);
}

Status FirewallController::ApplyLocked(const Context& ctx,
                                       const std::vector<ListDirective>& directives) {
  // Words other than "add" and "remove" match neither test and are dropped; removals run first, so
  // a key removed and re-added in one batch ends up added.
  std::vector<ListDirective> adds, removes;
  for (const ListDirective& d : directives) {
    if (d.directive == "add") adds.push_back(d);
    if (d.directive == "remove") removes.push_back(d);
  }
  std::vector<AgentError> errors;
  for (const ListDirective& d : removes) {
    if (Status st = RemoveDirective(ctx, d); !st.ok()) {
      errors.push_back(DirectiveError("remove", d.key, st.error()));
    }
  }
  std::vector<ManagedSetSnapshot> live;
  std::unordered_map<std::string, LiveSet> live_actions;
  std::shared_ptr<Backend> backend = firewall_.ActiveBackend();
  std::unique_ptr<ListingReuse> reuse = backend->ReuseListings();
  // The snapshot is taken only for adds on a named backend other than the no-op one; the map gives
  // AddDirective each set's family and action without a per-set query.
  if (!adds.empty() && !backend->Name().empty() && backend->Name() != kBackendNoop) {
    SnapshotResult snap = backend->SnapshotManagedSets(ctx, "sv.", {});
    // An incomplete snapshot is still used; any other error leaves live empty, so AddDirective
    // asks the backend directly and the pruning and reconciling below are skipped.
    bool partial = !snap.status.ok() && snap.status.error().code == kSnapshotIncomplete;
    if (!snap.status.ok()) {
      LogWarning("firewall: live managed-set enumeration incomplete",
                 {{"error", ErrorMessage(snap.status.error())}});
    }
    if (snap.status.ok() || partial) live = std::move(snap.sets);
    for (const ManagedSetSnapshot& s : live) {
      // Sets whose action does not normalize stay out of the map and go through the SetExists
      // path.
      Result<std::string> action = NormalizeAction(s.action);
      if (action.ok()) live_actions[s.descriptor.name] = {action.value(), s.descriptor.is_ipv6};
    }
  }
  for (const ListDirective& d : adds) {
    if (Status st = AddDirective(ctx, d, live_actions); !st.ok()) {
      errors.push_back(DirectiveError("add", d.key, st.error()));
    }
  }
  // Pruning works on the snapshot taken before the adds; firewalld orphans are purged only when
  // the prune returns true on that backend.
  if (!live.empty()) {
    std::vector<SetDescriptor> descriptors;
    for (const ManagedSetSnapshot& s : live) descriptors.push_back(s.descriptor);
    if (managed_.PruneStaleVersionGroups(ctx, backend->Name(), descriptors,
                                         "duplicate_version_prune") &&
        backend->Name() == kBackendFirewalld) {
      managed_.PurgeFirewalldOrphans(ctx);
    }
    ReconcileCounters(ctx, adds, live);
  }
  return CombineErrors(errors);
}

Status FirewallController::AddDirective(const Context& ctx, const ListDirective& d,
                                        const std::unordered_map<std::string, LiveSet>& live_sets) {
  // Key, version, name, action and family are checked before the backend is touched; these
  // failures carry no backend-name prefix.
  std::string key(TrimBlanks(d.key));
  if (key.empty()) return FirewallError(kInvalidInput, "key is required for add directive");
  if (TrimBlanks(d.version).empty()) {
    return FirewallError(kInvalidInput, "version is required for add directive " + key);
  }
  ASSIGN_OR_RETURN(std::string set, BuildSetName(d.priority, d.key, d.version));
  ASSIGN_OR_RETURN(std::string action, NormalizeAction(d.action));
  ASSIGN_OR_RETURN(bool ipv6, ParseFamilyStrict(d.family));
  std::shared_ptr<Backend> backend = firewall_.ActiveBackend();
  std::string name(backend->Name());
  if (name.empty()) return FirewallError(kNoBackend, "no supported firewall backend available");
  auto wrap = [&](AgentError e) { return WrapError(name, std::move(e)); };
  const int64_t ttl_sec = d.ttl_mins * 60;
  SetDescriptor descriptor{set, ipv6, name, d.metrics, std::string(FamilyName(ipv6))};

  // The family is not part of a set's name, but one name holds one family: a list of the
  // other family under this name must be neither taken for this one nor replaced by it.
  auto family_conflict = [&]() -> Status {
    ASSIGN_OR_RETURN(std::vector<SetDescriptor> same, backend->ListSetsWithPrefix(ctx, set));
    for (const SetDescriptor& other : same) {
      if (other.name == set && other.is_ipv6 != ipv6) {
        return FirewallError(kInvalidInput,
                             "set " + set + " already holds " + other.family + " addresses");
      }
    }
    return Status::Ok();
  };

  // On the live path nothing is refetched, even with a source_url: a family mismatch is refused,
  // and an action change swaps the rules, where a failed removal of the old ones is only logged.
  if (auto live = live_sets.find(set); live != live_sets.end()) {
    // The live listing already tells the set's family.
    if (live->second.ipv6 != ipv6) {
      return wrap(FirewallError(kInvalidInput, "set " + set + " already holds " +
                                                   std::string(FamilyName(live->second.ipv6)) +
                                                   " addresses"));
    }
    if (live->second.action != action) {
      if (Status st = backend->RemoveRulesForSet(ctx, set, ipv6, "action_change"); !st.ok()) {
        LogWarning("firewall: action change rule removal failed",
                   {{"error", ErrorMessage(st.error())}, {"set", set}});
      }
      if (Status st = firewall_.EnsureRulesForAction(ctx, set, ipv6, action); !st.ok()) {
        return wrap(st.error());
      }
    }
    RegisterIfTemporary(d, set, ipv6, action);
    return Status::Ok();
  }

  // Without a live entry the backend is asked directly, and an existing set is checked against a
  // same-name set of the other family.
  Result<bool> exists = backend->SetExists(ctx, set, ipv6);
  if (!exists.ok()) return wrap(exists.error());
  if (exists.value()) {
    if (Status st = family_conflict(); !st.ok()) return wrap(st.error());
  }
  bool created = false;
  // An existing set with no source keeps its entries and only gets its rules ensured; every other
  // case builds a new set.
  if (exists.value() && d.source_url.empty()) {
    if (Status st = firewall_.EnsureRulesForAction(ctx, set, ipv6, action); !st.ok()) {
      return wrap(st.error());
    }
  } else {
    // The new content is fetched and verified before anything in place is touched.
    std::vector<std::string> list;
    if (!d.source_url.empty()) {
      Result<std::vector<std::string>> fetched =
          FetchDirectiveIPList(ctx, lists_, d.key, d.source_url, d.sha256, ipv6);
      // A failed fetch or hash mismatch returns here, before any existing set is removed.
      if (!fetched.ok()) return WrapError("source", fetched.error());
      list = std::move(fetched).value();
    }
    if (exists.value()) {
      // The old set goes through managed_ with its rules; if that fails it stays in place and the
      // error is returned.
      if (Status st = managed_.Remove(ctx, name, "replace_unverified_set", descriptor); !st.ok()) {
        LogWarning("firewall: failed to discard unverified existing set; will retry next poll",
                   {{"error", ErrorMessage(st.error())}, {"set", set}});
        return wrap(st.error());
      }
    }
    if (Status st = backend->CreateSet(ctx, set, ttl_sec, ipv6, d.metrics); !st.ok()) {
      return wrap(st.error());
    }
    created = true;
    if (!list.empty()) {
      // A populate failure discards the new set before any rule uses it; if the discard fails too,
      // that is only logged.
      if (Status st = firewall_.AddIPsToSet(ctx, set, list, ttl_sec, ipv6, d.metrics); !st.ok()) {
        LogError("firewall: batch populate failed, discarding set",
                 {{"error", ErrorMessage(st.error())},
                  {"set", set},
                  {"count", static_cast<int64_t>(list.size())}});
        if (Status del = managed_.Remove(ctx, name, "populate_failed", descriptor); !del.ok()) {
          LogError(
              "firewall: failed to discard set after populate failure; a partial set may "
              "linger",
              {{"error", ErrorMessage(del.error())}, {"set", set}});
        }
        return wrap(st.error());
      }
    }
    // If the rules cannot be ensured, rules made so far and the new set are rolled back, each
    // rollback failure only logged.
    if (Status st = firewall_.EnsureRulesForAction(ctx, set, ipv6, action); !st.ok()) {
      if (Status rm = backend->RemoveRulesForSet(ctx, set, ipv6, "rollback_ensure_rules");
          !rm.ok()) {
        LogWarning("firewall: rollback rule removal failed",
                   {{"error", ErrorMessage(rm.error())}, {"set", set}});
      }
      if (Status del = backend->DeleteSet(ctx, set); !del.ok()) {
        LogWarning("firewall: failed to delete set after rule ensure failure",
                   {{"error", ErrorMessage(del.error())}, {"set", set}});
      }
      return wrap(st.error());
    }
    // Older versions of this key are cleaned up only after the new set has its rules.
    managed_.CleanupStaleForKey(ctx, d.key, name, descriptor);
  }
  RegisterIfTemporary(d, set, ipv6, action);
  LogDebug("firewall: applied add directive", {{"directive", "add"},
                                               {"action", action},
                                               {"raw_action", d.action},
                                               {"key", key},
                                               {"version", d.version},
                                               {"family", FamilyName(ipv6)},
                                               {"backend", name},
                                               {"set", set},
                                               {"metrics", d.metrics},
                                               {"ttl_mins", d.ttl_mins},
                                               {"source_url", RedactedUrl(d.source_url)},
                                               {"created", created}});
  return Status::Ok();
}

Status FirewallController::RemoveDirective(const Context& ctx, const ListDirective& d) {
  std::string key(TrimBlanks(d.key));
  if (key.empty()) return FirewallError(kInvalidInput, "key is required for remove directive");
  // The family word maps to a list of families, and removal covers every backend before the
  // registry is touched.
  ASSIGN_OR_RETURN(std::vector<bool> families, FamiliesForRemoval(d.family));
  RETURN_IF_ERROR(managed_.RemoveForAllBackends(ctx, key, families));
  if (temp_sets_ != nullptr) {
    // A key that fails sanitising leaves the registry alone, though its sets were already removed.
    if (Result<std::string> sanitized = SanitizeIdentifier(key); sanitized.ok()) {
      temp_sets_->UnregisterKey(sanitized.value());
    }
  }
  LogDebug("firewall: removed set", {{"directive", "remove"}, {"key", key}, {"family", d.family}});
  return Status::Ok();
}

// Rebuilds each added set whose counter flag in the pre-add snapshot differs from the directive's
// metrics flag; sets absent from that snapshot, including those created in this apply, are
// skipped.
void FirewallController::ReconcileCounters(const Context& ctx,
                                           const std::vector<ListDirective>& adds,
                                           const std::vector<ManagedSetSnapshot>& live) {
  std::shared_ptr<Backend> backend = firewall_.ActiveBackend();
  for (const ListDirective& d : adds) {
    Result<std::string> set = BuildSetName(d.priority, d.key, d.version);
    Result<bool> ipv6 = ParseFamilyStrict(d.family);
    Result<std::string> action = NormalizeAction(d.action);
    // Directives failing these checks were already reported by AddDirective, so they are skipped
    // quietly.
    if (!set.ok() || !ipv6.ok() || !action.ok()) continue;
    auto it = std::find_if(live.begin(), live.end(), [&](const ManagedSetSnapshot& s) {
      return s.descriptor.name == set.value();
    });
    if (it == live.end() || it->descriptor.has_counters == d.metrics) continue;
    LogInfo("firewall: rebuilding set to reconcile counters/metrics flag",
            {{"set", set.value()}, {"want_metrics", d.metrics}, {"backend", backend->Name()}});
    Status st = [&]() -> Status {
      // A CountersReconciler backend changes the flag in place; otherwise the set is copied out,
      // deleted, recreated with the new flag and same TTL, given its rules and refilled.
      if (auto* in_place = dynamic_cast<CountersReconciler*>(backend.get())) {
        return in_place->ReconcileSetCounters(ctx, set.value(), ipv6.value(), d.metrics);
      }
      // Entries and TTL are read before anything is removed, so a read failure leaves the set
      // untouched.
      ASSIGN_OR_RETURN(std::vector<SetIP> entries, backend->GetSetEntries(ctx, set.value()));
      ASSIGN_OR_RETURN(int64_t ttl, backend->SetTTL(ctx, set.value(), ipv6.value()));
      if (Status rm =
              backend->RemoveRulesForSet(ctx, set.value(), ipv6.value(), "counters_rebuild");
          !rm.ok()) {
        LogWarning("firewall: rule removal during counters rebuild failed",
                   {{"error", ErrorMessage(rm.error())}, {"set", set.value()}});
      }
      // From here on a failing step returns at once and the later steps stay undone.
      RETURN_IF_ERROR(backend->DeleteSet(ctx, set.value()));
      RETURN_IF_ERROR(backend->CreateSet(ctx, set.value(), ttl, ipv6.value(), d.metrics));
      RETURN_IF_ERROR(
          backend->EnsureRulesForAction(ctx, set.value(), ipv6.value(), action.value()));
      std::vector<std::string> ips;
      for (const SetIP& e : entries) ips.push_back(e.ip);
      if (ips.empty()) return Status::Ok();
      return backend->AddIPsToSet(ctx, set.value(), ips, ttl, ipv6.value(), d.metrics);
    }();
    // Failures are only logged and never reach the apply's combined error.
    if (!st.ok()) {
      LogWarning("firewall: counters reconcile failed",
                 {{"error", ErrorMessage(st.error())}, {"set", set.value()}});
    }
  }
}

}  // namespace sv::firewall
