/*
 * Builds the firewall member of the heartbeat. CurrentStateSnapshot copies the switch and the
 * state hash from the config, and marks the snapshot capable when the active backend is not the
 * do-nothing one. Only when the firewall is enabled does it ask each enumerable backend for its
 * sets named with the "sv." prefix, turning each into an entry through StateEntryFromSnapshot. A
 * backend that cannot be enumerated is logged and skipped. The combined entries are stably sorted,
 * and the ToJson methods write the result.
 */
#include "firewall/state_snapshot.h"

#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

bool IsTimeout(const AgentError& e) {
  // Both the tool's own time limit and the caller's deadline count as a timeout.
  return e.code == kToolTimeout || e.code == kContextDeadlineExceeded;
}

// The backend's lists for the heartbeat; `timed_out` is raised when its tool ran out of time.
std::vector<StateEntry> CollectBackendState(const Context& ctx, Backend& backend, bool& timed_out) {
  std::vector<StateEntry> out;
  std::string name(backend.Name());
  SnapshotResult snap = backend.SnapshotManagedSets(ctx, "sv.", SnapshotOptions{});
  if (!snap.status.ok()) {
    // timed_out is only ever raised, never cleared, so one timed-out backend marks the whole
    // snapshot.
    if (IsTimeout(snap.status.error())) timed_out = true;
    LogWarning("firewall: unable to enumerate managed sets",
               {{"error", ErrorMessage(snap.status.error())}, {"backend", name}});
    return out;
  }
  for (const ManagedSetSnapshot& s : snap.sets) {
    // Sets with an unrecognised verdict are dropped quietly at debug level, while sets that fail
    // conversion are logged as warnings.
    if (s.action == "unknown") {
      LogDebug("firewall: omitting set with unrecognized verdict from heartbeat",
               {{"set", s.descriptor.name}, {"backend", name}});
      continue;
    }
    Result<StateEntry> entry = StateEntryFromSnapshot(s);
    if (!entry.ok()) {
      LogWarning("firewall: unable to describe managed set",
                 {{"error", ErrorMessage(entry.error())},
                  {"set", s.descriptor.name},
                  {"backend", name},
                  {"ipv6", s.descriptor.is_ipv6}});
      continue;
    }
    out.push_back(std::move(entry).value());
  }
  return out;
}

}  // namespace

void StateEntry::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("priority", priority);
  w.Member("key", key);
  w.Member("action", action);
  w.Member("family", family);
  w.Member("metrics", metrics);
  w.Member("version", version);
  // A zero TTL is left out of the JSON.
  w.IntOmitZero("ttl_mins", ttl_mins);
  w.EndObject();
}

void StateSnapshot::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Member("enabled", enabled);
  w.Member("capable", capable);
  w.Member("timed_out", timed_out);
  w.Key("lists");
  if (lists.empty()) {
    // An empty list is written as null rather than an empty array.
    w.Null();
  } else {
    w.Array(lists, [](JsonWriter& jw, const StateEntry& e) { e.ToJson(jw); });
  }
  w.StringOmitEmpty("state_hash", state_hash);
  w.EndObject();
}

Result<StateEntry> StateEntryFromSnapshot(const ManagedSetSnapshot& snapshot) {
  const std::string& set = snapshot.descriptor.name;
  std::optional<ManagedSetName> name = ParseManagedSetName(set);
  // A name that does not parse as a managed set name is an error, which the collector logs before
  // skipping the set.
  if (!name) return FirewallError(kInvalidInput, "unexpected set name " + set);
  StateEntry e;
  // Allow and ignore are both reported as "ignore".
  if (snapshot.action == kActionAllow || snapshot.action == kActionIgnore) {
    e.action = "ignore";
  } else if (snapshot.action == kActionBlock) {
    e.action = "block";
  } else {
    return FirewallError(kInvalidInput, "state action label for " + set + ": unsupported action " +
                                            Quote(snapshot.action));
  }
  e.priority = name->priority;
  e.key = name->key;
  e.version = name->version;
  e.family = snapshot.descriptor.family;
  e.metrics = snapshot.descriptor.has_counters;
  // Seconds are truncated to whole minutes: 90 s gives 1, and 59 s gives 0, which is
  // indistinguishable from no TTL and is omitted from the JSON.
  e.ttl_mins = snapshot.ttl_sec > 0 ? snapshot.ttl_sec / 60 : 0;
  return e;
}

StateSnapshot CurrentStateSnapshot(const Context& ctx, Firewall& firewall,
                                   const FirewallConfig& config) {
  StateSnapshot snap;
  snap.enabled = config.enabled;
  snap.state_hash = config.state_hash;
  // capable is filled in even when the firewall is disabled.
  snap.capable = firewall.ActiveBackend()->Name() != kBackendNoop;
  if (snap.enabled) {
    for (const auto& backend : firewall.EnumerableBackends()) {
      std::vector<StateEntry> lists = CollectBackendState(ctx, *backend, snap.timed_out);
      snap.lists.insert(snap.lists.end(), lists.begin(), lists.end());
    }
    // Priority is not part of the sort key, and the stable sort keeps entries that tie on key,
    // family and version in backend enumeration order.
    std::stable_sort(
        snap.lists.begin(), snap.lists.end(), [](const StateEntry& a, const StateEntry& b) {
          return std::tie(a.key, a.family, a.version) < std::tie(b.key, b.family, b.version);
        });
  }
  LogDebug("firewall: current state snapshot",
           {{"enabled", snap.enabled},
            {"list_count", static_cast<int64_t>(snap.lists.size())},
            {"state_hash", snap.state_hash}});
  return snap;
}

}  // namespace sv::firewall
