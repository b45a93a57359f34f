// The firewalld backend's sets: kernel ipsets handled as the ipset backend handles them, and the
// plain iptables reads and removals the backend shares with it.
#include <algorithm>
#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/firewalld_backend.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Time limit for the single ipset restore in AddIPsToSet, which may load a whole list in one
// process.
constexpr auto kBulkLoadLimit = std::chrono::seconds(300);

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}
// Any stderr containing "does not exist" counts as a missing set; Ipset then logs nothing, and
// ListSet and DeleteSet treat it as an outcome rather than a failure.
bool IsMissingSet(std::string_view text) {
  return Contains(text, "The set with the given name does not exist") ||
         Contains(text, "does not exist");
}
// Stderr meaning there was nothing to delete. The removal and teardown methods below treat these
// failures as success, so they can run again on a chain or rule already gone.
bool IsMissingChainOrRule(std::string_view text) {
  return Contains(text, "No chain/target/match by that name") ||
         Contains(text, "No such file or directory") ||
         Contains(text, "does a matching rule exist") || Contains(text, "does not exist") ||
         Contains(text, "is incompatible, use 'nft' tool") || Contains(text, "No such rule") ||
         Contains(text, "Bad rule") || Contains(text, "Couldn't load match") ||
         Contains(text, "Couldn't load target") ||
         // iptables refuses to name a set that does not exist; no rule can use such a set.
         Contains(text, "doesn't exist");
}
// Stderr showing that this iptables refused the "-w 5" prefix that Iptables adds.
bool IsWaitRejected(std::string_view text) {
  return Contains(text, "unknown option") || Contains(text, "unrecognized option") ||
         Contains(text, "Unknown arg") || Contains(text, "Bad argument `5'");
}

}  // namespace

// Runs ipset with args and captures stdout only when capture is set. Failures are logged with the
// tool versions, except a missing set, which callers handle themselves; the run is returned either
// way, so each caller builds its own error.
CommandRun FirewalldBackend::Ipset(const Context& ctx, const std::vector<std::string>& args,
                                   bool capture) {
  CommandRun run = capture ? runner_.RunCapture(ctx, options_.ipset, args)
                           : runner_.RunStderrOnly(ctx, options_.ipset, args);
  if (!run.status.ok() && !IsMissingSet(run.stderr_data)) {
    LogError("ipset command failed.", {{"error", run.status.error()},
                                       {"stderr", run.stderr_data},
                                       versions_.VersionLogField(options_.ipset),
                                       versions_.VersionLogField(options_.iptables)});
  }
  return run;
}

// Runs iptables or ip6tables, trying "-w 5" first when wait is set. wait_rejected_ is indexed by
// ipv6 and guarded by wait_mu_; it remembers a tool that rejected -w, so later calls run straight
// without it. The lock is not held while a command runs.
CommandRun FirewalldBackend::Iptables(const Context& ctx, bool ipv6, std::vector<std::string> args,
                                      bool capture, bool wait) {
  const std::string& tool = ipv6 ? options_.ip6tables : options_.iptables;
  bool rejected = false;
  {
    MutexLock lock(wait_mu_);
    rejected = wait_rejected_[ipv6];
  }
  auto run_once = [&](bool with_wait) {
    std::vector<std::string> full;
    if (with_wait) full = {"-w", "5"};
    full.insert(full.end(), args.begin(), args.end());
    return capture ? runner_.RunCapture(ctx, tool, full) : runner_.RunStderrOnly(ctx, tool, full);
  };
  if (!wait || rejected) return run_once(false);
  CommandRun run = run_once(true);
  // Success, or a failure with another cause, is returned as is; only a rejection of -w leads to a
  // second run.
  if (run.status.ok() || !IsWaitRejected(run.stderr_data)) return run;
  {
    MutexLock lock(wait_mu_);
    // Only the call that first sets the flag logs, so the message appears once per tool.
    if (!wait_rejected_[ipv6]) {
      LogInfo("firewall: iptables rejected -w; running without the xtables lock wait",
              {{"cmd", tool}, {"stderr", run.stderr_data}, versions_.VersionLogField(tool)});
    }
    wait_rejected_[ipv6] = true;
  }
  return run_once(false);
}

Result<std::vector<std::string>> FirewalldBackend::ListSetNames(const Context& ctx) {
  CommandRun run = Ipset(ctx, {"list", "-name"}, true);
  if (!run.status.ok()) {
    return FirewallError(run.status.error().code, "ipset list -name failed: " + StderrOrError(run) +
                                                      ": " + ErrorMessage(run.status.error()));
  }
  return ParseIpsetNames(run.stdout_data);
}

// A missing set is not an error: *missing becomes true and an empty listing is returned, so
// callers must check the flag, which must not be null. terse adds "-terse", which lists the header
// without members.
Result<IpsetListing> FirewalldBackend::ListSet(const Context& ctx, const std::string& set,
                                               bool terse, bool* missing) {
  *missing = false;
  std::vector<std::string> args = {"list", set};
  if (terse) args = {"list", "-terse", set};
  CommandRun run = Ipset(ctx, args, true);
  if (!run.status.ok()) {
    if (IsMissingSet(run.stderr_data)) {
      *missing = true;
      return IpsetListing{};
    }
    return FirewallError(run.status.error().code,
                         "ipset list " + set + " failed: " + StderrOrError(run));
  }
  return ParseIpsetListing(run.stdout_data);
}

// Existence comes from a terse listing; a missing set gives false, and any other failure gives an
// error.
Result<bool> FirewalldBackend::SetExists(const Context& ctx, const std::string& set, bool) {
  bool missing = false;
  Result<IpsetListing> listing = ListSet(ctx, set, true, &missing);
  if (!listing.ok()) return listing.status();
  return !missing;
}

Status FirewalldBackend::CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                   bool ipv6, bool counters) {
  // The TTL is clamped at 0, so -5 becomes "timeout 0"; the set holds addresses and networks
  // (hash:net) of one family.
  std::vector<std::string> args = {"create",
                                   set,
                                   "hash:net",
                                   "family",
                                   ipv6 ? "inet6" : "inet",
                                   "timeout",
                                   std::to_string(std::max<int64_t>(ttl_sec, 0))};
  // ipset's default limit (65,536 elements) is below what one list may hold: a larger list
  // would fail at its 65,537th address with "Hash is full".
  args.insert(args.end(), {"maxelem", std::to_string(kIpsetMaxElements)});
  if (counters) args.emplace_back("counters");
  CommandRun run = Ipset(ctx, args, false);
  if (!run.status.ok()) {
    return FirewallError(run.status.error().code, "ipset create failed: " + StderrOrError(run));
  }
  return Status::Ok();
}

// An error from the existence check is returned without creating anything.
Status FirewalldBackend::CreateSetIfAbsent(const Context& ctx, const std::string& set,
                                           int64_t ttl_sec, bool ipv6, bool counters) {
  ASSIGN_OR_RETURN(bool exists, SetExists(ctx, set, ipv6));
  if (exists) return Status::Ok();
  return CreateSet(ctx, set, ttl_sec, ipv6, counters);
}

Status FirewalldBackend::DeleteSet(const Context& ctx, const std::string& set) {
  CommandRun run = Ipset(ctx, {"destroy", set}, false);
  // A set that is already gone counts as destroyed, so repeated deletes succeed.
  if (run.status.ok() || IsMissingSet(run.stderr_data)) return Status::Ok();
  return FirewallError(run.status.error().code, "ipset destroy failed: " + StderrOrError(run));
}

Status FirewalldBackend::AddIPToSet(const Context& ctx, const std::string& set,
                                    const std::string& ip, int64_t ttl_sec, bool) {
  LogDebug("Adding IP to Ipset.", {{"ip", ip}, {"set", set}});
  // "-exist" makes adding an address that is already in the set not an error.
  CommandRun run = Ipset(
      ctx, {"add", set, ip, "timeout", std::to_string(std::max<int64_t>(ttl_sec, 0)), "-exist"},
      false);
  if (!run.status.ok()) return FirewallError(run.status.error().code, StderrOrError(run));
  return Status::Ok();
}

Status FirewalldBackend::AddIPsToSet(const Context& ctx, const std::string& set,
                                     const std::vector<std::string>& ips, int64_t ttl_sec, bool,
                                     bool) {
  if (ips.empty()) return Status::Ok();
  // One script, one process, no firewalld round trip: the whole list in a single restore.
  const std::string tail = " timeout " + std::to_string(std::max<int64_t>(ttl_sec, 0)) + "\n";
  std::string script;
  // The 24 bytes per address cover "add ", one blank and a typical address; a longer address only
  // costs a reallocation.
  script.reserve(ips.size() * (set.size() + tail.size() + 24));
  for (const std::string& ip : ips) {
    script.append("add ").append(set).append(" ").append(ip).append(tail);
  }
  CommandRun run = runner_.RunStderrOnlyWithStdin(ctx, options_.ipset, std::move(script),
                                                  {"restore", "--exist"}, kBulkLoadLimit);
  if (!run.status.ok()) {
    LogError("ipset restore failed.", {{"error", run.status.error()},
                                       {"stderr", run.stderr_data},
                                       versions_.VersionLogField(options_.ipset),
                                       versions_.VersionLogField(options_.iptables)});
    return FirewallError(run.status.error().code, StderrOrError(run));
  }
  return Status::Ok();
}

// A missing set gives an empty list and a debug log, not an error.
Result<std::vector<SetIP>> FirewalldBackend::GetSetEntries(const Context& ctx,
                                                           const std::string& set) {
  bool missing = false;
  ASSIGN_OR_RETURN(IpsetListing listing, ListSet(ctx, set, false, &missing));
  if (missing) LogDebug("IPSet does not exist.", {{"set", set}});
  return std::move(listing.entries);
}

// The header's default timeout; a missing set gives 0 from its empty listing.
Result<int64_t> FirewalldBackend::SetTTL(const Context& ctx, const std::string& set, bool) {
  bool missing = false;
  ASSIGN_OR_RETURN(IpsetListing listing, ListSet(ctx, set, true, &missing));
  return listing.default_timeout;
}

Result<std::vector<SetDescriptor>> FirewalldBackend::ListSetsWithPrefix(const Context& ctx,
                                                                        std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, ListSetNames(ctx));
  std::vector<SetDescriptor> out;
  for (const std::string& name : names) {
    // rfind(prefix, 0) == 0 keeps names that start with prefix. Each is listed tersely for its
    // family and counters; a set that fails or has vanished is logged and left out instead of
    // failing the call.
    if (name.rfind(prefix, 0) != 0) continue;
    bool missing = false;
    Result<IpsetListing> listing = ListSet(ctx, name, true, &missing);
    if (!listing.ok() || missing) {
      LogWarning("firewall: unable to detect ipset family",
                 {{"error", missing ? "ipset " + name + " missing" : ErrorMessage(listing.error())},
                  {"set", name}});
      continue;
    }
    out.push_back(SetDescriptor{name, listing.value().ipv6, std::string(kBackendFirewalld),
                                listing.value().counters,
                                std::string(FamilyName(listing.value().ipv6))});
  }
  return out;
}

// Returns the "-S" text of the agent chain for one family, without the -w lock wait, for
// ActionFromIptablesListing to read.
Result<std::string> FirewalldBackend::ListChainRules(const Context& ctx, bool ipv6) {
  CommandRun run =
      Iptables(ctx, ipv6, {"-t", "filter", "-S", std::string(kFirewalldChain)}, true, false);
  if (!run.status.ok()) {
    return FirewallError(run.status.error().code,
                         "iptables list chain failed: " + StderrOrError(run));
  }
  return run.stdout_data;
}

Result<std::string> FirewalldBackend::DetectAction(const Context& ctx, const std::string& set,
                                                   bool ipv6) {
  Result<std::string> rules = ListChainRules(ctx, ipv6);
  if (!rules.ok()) return rules.status();
  std::optional<std::string> action = ActionFromIptablesListing(rules.value(), set);
  // No rule names the set, so its action cannot be read.
  if (!action) return FirewallError(kToolFailed, "iptables rule for " + set + " not found");
  return *action;
}

// Describes every set whose name starts with prefix, with its action, TTL and, when options want
// them, its entries. All commands run under limited, which is derived from ctx with the runner's
// command timeout.
SnapshotResult FirewalldBackend::SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                                     const SnapshotOptions& options) {
  SnapshotResult out;
  Context limited = ctx.WithTimeout(runner_.CommandTimeout());
  Result<std::vector<std::string>> names = ListSetNames(limited);
  if (!names.ok()) {
    out.status = names.status();
    return out;
  }
  // Chain rules are read once per family and indexed by ipv6. A failed listing leaves that
  // family's text empty, so its sets find no rule below and are skipped.
  std::string rules[2];
  for (bool ipv6 : {false, true}) {
    Result<std::string> listed = ListChainRules(limited, ipv6);
    if (listed.ok()) rules[ipv6] = listed.value();
  }
  int prefixed = 0;
  int unreadable = 0;
  for (const std::string& name : names.value()) {
    if (name.rfind(prefix, 0) != 0) continue;
    ++prefixed;
    bool missing = false;
    Status failure;
    Result<IpsetListing> header = ListSet(limited, name, true, &missing);
    if (!header.ok()) {
      failure = header.status();
    } else if (!missing) {
      const IpsetListing& h = header.value();
      std::optional<std::string> action = ActionFromIptablesListing(rules[h.ipv6], name);
      // A set without a rule naming it is skipped quietly and is not counted as unreadable.
      if (!action) {
        LogDebug("firewall: managed set missing iptables rule; skipping",
                 {{"set", name}, {"backend", kBackendFirewalld}});
        continue;
      }
      ManagedSetSnapshot snap;
      snap.descriptor = SetDescriptor{name, h.ipv6, std::string(kBackendFirewalld), h.counters,
                                      std::string(FamilyName(h.ipv6))};
      snap.ttl_sec = h.default_timeout;
      snap.action = *action;
      if (options.WantsEntries(*action)) {
        // missing is reused: a set destroyed between the two reads gives an ok result with missing
        // true, fails the check below and is skipped as vanished.
        Result<IpsetListing> full = ListSet(limited, name, false, &missing);
        if (full.ok()) {
          snap.entries = std::move(full.value().entries);
        } else {
          failure = full.status();
        }
      }
      if (failure.ok() && !missing) {
        out.sets.push_back(std::move(snap));
        continue;
      }
    }
    // An expired or cancelled context aborts the whole snapshot before the set is classified,
    // returning the sets gathered so far with an error.
    if (limited.Done()) {
      out.status = FirewallError(kToolFailed, "snapshot aborted at set " + name + ": " +
                                                  ErrorMessage(limited.Err().error()));
      return out;
    }
    if (missing) {
      LogDebug("firewall: managed set vanished during snapshot; skipping", {{"set", name}});
      continue;
    }
    LogWarning("firewall: unable to read managed set; skipping",
               {{"error", failure.error()}, {"set", name}, {"backend", kBackendFirewalld}});
    ++unreadable;
  }
  // Sorting by name makes the result independent of the order in which ipset lists sets.
  std::sort(out.sets.begin(), out.sets.end(),
            [](const ManagedSetSnapshot& a, const ManagedSetSnapshot& b) {
              return a.descriptor.name < b.descriptor.name;
            });
  // Unreadable sets do not drop the others: with one failure among four prefixed sets, the
  // readable sets are returned with "1 of 4 managed sets unreadable".
  if (unreadable > 0) {
    out.status =
        FirewallError(kSnapshotIncomplete,
                      "firewall: managed set snapshot incomplete: " + std::to_string(unreadable) +
                          " of " + std::to_string(prefixed) + " managed sets unreadable");
  }
  return out;
}

// Tries all 8 rule forms (the agent chain or INPUT, tcp or udp, RETURN or DROP) that match the set
// by source. Absent rules and chains are ignored, and other failures are gathered so every form is
// still tried; the failures are then combined into one status.
Status FirewalldBackend::RemovePlainIptablesRules(const Context& ctx, const std::string& set,
                                                  bool ipv6) {
  std::vector<AgentError> errors;
  for (const char* chain : {"SORVEL_AGENT", "INPUT"}) {
    for (const char* proto : {"tcp", "udp"}) {
      for (const char* target : {"RETURN", "DROP"}) {
        std::vector<std::string> args = {"-t", "filter", "-D", chain, "-m", "set", "--match-set",
                                         set,  "src",    "-p", proto, "-j", target};
        CommandRun run = Iptables(ctx, ipv6, args, false);
        if (run.status.ok() || IsMissingChainOrRule(run.stderr_data)) continue;
        errors.push_back(FirewallError(run.status.error().code,
                                       "iptables delete rule failed: " + StderrOrError(run)));
      }
    }
  }
  return CombineErrors(errors);
}

// Removes the INPUT jumps to the agent chain, then empties and deletes the chain. Absent rules or
// chains are not errors, so the teardown can be repeated.
Status FirewalldBackend::TeardownPlainChain(const Context& ctx, bool ipv6) {
  const std::string chain(kFirewalldChain);
  // Each -D removes one jump, so deletion repeats until iptables reports none left, at most 64
  // times.
  for (int i = 0; i < 64; ++i) {
    CommandRun run = Iptables(ctx, ipv6, {"-t", "filter", "-D", "INPUT", "-j", chain}, false);
    if (!run.status.ok()) {
      if (IsMissingChainOrRule(run.stderr_data)) break;
      return FirewallError(run.status.error().code,
                           "iptables command failed: " + StderrOrError(run));
    }
  }
  // -F must come before -X, because -X fails on a chain that still holds rules.
  for (const char* verb : {"-F", "-X"}) {
    CommandRun run = Iptables(ctx, ipv6, {"-t", "filter", verb, chain}, false);
    if (!run.status.ok() && !IsMissingChainOrRule(run.stderr_data)) {
      return FirewallError(run.status.error().code,
                           "iptables command failed: " + StderrOrError(run));
    }
  }
  return Status::Ok();
}

}  // namespace sv::firewall
