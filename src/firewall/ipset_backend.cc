/*
 * Drives the `ipset` tool for set contents and hands all iptables rule work to an IptablesChain
 * built from the same runner, versions and clock. Reads go through ListSet, which streams `ipset
 * list <set>` into an IpsetListReader and, once the members section starts, asks an optional
 * predicate whether to collect entries. Callers that pass no predicate (SetExists, SetTTL,
 * ListSetsWithPrefix) stop at the header; GetSetEntries keeps every member. Writes are single
 * `ipset` runs, except bulk loads, which go as one `ipset restore` script on standard input. A
 * missing set is recognised from the tool's stderr and becomes a false or empty answer where the
 * method allows it.
 */
#include "firewall/ipset_backend.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/iptables_listing.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Bounds the context of one bulk `ipset restore` in AddIPsToSet, whatever the element count.
constexpr auto kBulkLoadLimit = std::chrono::seconds(300);
// A restore does the work of this many single runs in the time of one.
constexpr size_t kElementsPerRunTime = 1000;

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// True only for a failed run whose stderr says the set does not exist; callers use it to tell a
// set that is gone from a real tool failure.
bool IsMissingSet(const CommandRun& run) {
  return !run.status.ok() &&
         (Contains(run.stderr_data, "The set with the given name does not exist") ||
          Contains(run.stderr_data, "does not exist"));
}

// Copies the literals into the owned argument vector that CommandRunner takes.
std::vector<std::string> Words(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

// Family and counters come from the listing's header, not from what a caller asked for, so the
// descriptor reflects the set as the kernel holds it.
SetDescriptor Describe(const std::string& set, const IpsetHeader& header) {
  return SetDescriptor{set, header.ipv6, std::string(kBackendIpset), header.counters,
                       std::string(FamilyName(header.ipv6))};
}

}  // namespace

// chain_ is given tools_.iptables after tools was moved into tools_; this works only because
// tools_ is declared before chain_ and so is initialised first. The self-exclusion checks are
// passed on to chain_ and not kept here.
IpsetBackend::IpsetBackend(CommandRunner& runner, ToolVersions& versions, SelfExcludeChecks& checks,
                           const Clock& clock, IpsetTools tools)
    : runner_(runner),
      versions_(versions),
      clock_(clock),
      tools_(std::move(tools)),
      chain_(runner, versions, checks, clock, tools_.iptables, tools_.ip6tables) {}

// Plain ipset commands go through here; only stderr is kept, which is all their callers inspect.
CommandRun IpsetBackend::Ipset(const Context& ctx, const std::vector<std::string>& args) {
  return runner_.RunStderrOnly(ctx, tools_.ipset, args);
}

// The ipset and iptables versions go into the same log entry as the failure.
void IpsetBackend::LogIpsetFailure(std::string_view msg, const CommandRun& run) {
  LogError(msg, {{"error", StderrOrError(run)},
                 {"stderr", run.stderr_data},
                 versions_.VersionLogField(tools_.ipset),
                 versions_.VersionLogField(tools_.iptables)});
}

IpsetBackend::Listing IpsetBackend::ListSet(
    const Context& ctx, const std::string& set,
    const std::function<bool(const IpsetHeader&)>& entries) {
  Listing out;
  bool decided = false;
  out.run =
      runner_.RunStreamLines(ctx, tools_.ipset, Words({"list", set}), [&](std::string_view line) {
        out.reader.Line(line);
        // Once the reader calls the output unusable and has seen a header line, returning false
        // ends the read; the caller then sees reader.unusable().
        if (out.reader.unusable() && out.reader.header_lines() > 0) {
          return false;
        }
        // Header lines, and member lines after the decision, keep the read going.
        if (!out.reader.members_started() || decided) return true;
        // The decision is taken once, on the first line after the members section starts, when the
        // header is complete.
        decided = true;
        // With no predicate or a false answer, collect_entries stays false and the false return
        // ends the read there, so header-only callers never read a large set's members.
        out.reader.collect_entries = entries != nullptr && entries(out.reader.header());
        return out.reader.collect_entries;
      });
  return out;
}

// The lock is held across the probe run, so concurrent first callers wait for one probe instead of
// each running iptables, and later calls return the cached answer. The probe uses a background
// context from clock_, not a caller's, because its answer is kept for the life of the process.
bool IpsetBackend::ProbeXtSetModule() {
  MutexLock lock(probe_mu_);
  if (xt_set_) return *xt_set_;
  CommandRun run = runner_.RunStderrOnly(Context::Background(clock_), tools_.iptables,
                                         Words({"-m", "set", "--help"}));
  if (run.status.ok()) {
    xt_set_ = true;
  } else if (IptablesMissingMatch(run.stderr_data)) {
    LogWarning("firewall: iptables xt_set module not available, skipping ipset backend",
               {{"stderr", run.stderr_data}});
    xt_set_ = false;
  } else {
    LogWarning("firewall: unknown error probing xt_set module, treating as unavailable",
               {{"error", StderrOrError(run)}, {"stderr", run.stderr_data}});
    xt_set_ = false;
  }
  return *xt_set_;
}

// Binary resolution comes first, then the minimum versions (ipset 6.22, iptables 1.4.13), and the
// xt_set probe runs only when all of those pass. ip6tables is checked for presence only.
bool IpsetBackend::IsAvailable() {
  for (const std::string& tool : {tools_.ipset, tools_.iptables, tools_.ip6tables}) {
    if (runner_.ResolveBinary(tool).empty()) return false;
  }
  if (!versions_.IsSufficient(tools_.ipset, "ipset", {6, 22})) return false;
  if (!versions_.IsSufficient(tools_.iptables, "iptables", {1, 4, 13})) return false;
  return ProbeXtSetModule();
}

// The family flag is not used. Any failure other than a missing set is an error carrying the
// trimmed stderr and the run's error message.
Result<bool> IpsetBackend::SetExists(const Context& ctx, const std::string& set, bool) {
  Listing l = ListSet(ctx, set, nullptr);
  if (l.run.status.ok()) return true;
  if (IsMissingSet(l.run)) return false;
  return FirewallError(l.run.status.error().code, "ipset list " + set + " failed: " +
                                                      std::string(TrimBlanks(l.run.stderr_data)) +
                                                      ": " + ErrorMessage(l.run.status.error()));
}

// Builds, for example, `create s hash:net family inet timeout 0 counters maxelem
// <kIpsetMaxElements>`; a negative ttl is clamped to 0. A set that already exists makes the tool
// fail, and that failure is returned.
Status IpsetBackend::CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec,
                               bool ipv6, bool counters) {
  std::vector<std::string> args = Words({"create"});
  args.push_back(set);
  args.insert(args.end(), {"hash:net", "family", ipv6 ? "inet6" : "inet", "timeout",
                           std::to_string(std::max<int64_t>(ttl_sec, 0))});
  if (counters) args.emplace_back("counters");
  args.insert(args.end(), {"maxelem", std::to_string(kIpsetMaxElements)});
  CommandRun run = Ipset(ctx, args);
  if (run.status.ok()) return Status::Ok();
  LogIpsetFailure("ipset command failed.", run);
  return FirewallError(run.status.error().code, StderrOrError(run));
}

// An existing set is left as it is, with its own timeout, family and counters, even when they
// differ from the arguments.
Status IpsetBackend::CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                       bool ipv6, bool counters) {
  ASSIGN_OR_RETURN(bool exists, SetExists(ctx, set, ipv6));
  if (exists) return Status::Ok();
  return CreateSet(ctx, set, ttl_sec, ipv6, counters);
}

// A set already gone counts as destroyed, so repeated deletes succeed; only that exact tool
// message qualifies, and a set still used by a rule comes back as an error.
Status IpsetBackend::DeleteSet(const Context& ctx, const std::string& set) {
  CommandRun run = Ipset(ctx, Words({"destroy", set}));
  if (run.status.ok() || Contains(run.stderr_data, "The set with the given name does not exist")) {
    return Status::Ok();
  }
  LogIpsetFailure("ipset command failed.", run);
  return FirewallError(run.status.error().code, "ipset destroy failed: " + StderrOrError(run));
}

// With -exist, re-adding a present element succeeds and gives it the new timeout instead of
// failing.
Status IpsetBackend::AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                                int64_t ttl_sec, bool) {
  LogDebug("Adding IP to Ipset.", {{"ip", ip}, {"set", set}});
  CommandRun run = Ipset(ctx, Words({"add", set, ip, "timeout",
                                     std::to_string(std::max<int64_t>(ttl_sec, 0)), "-exist"}));
  if (run.status.ok()) return Status::Ok();
  LogIpsetFailure("ipset command failed.", run);
  return FirewallError(run.status.error().code, StderrOrError(run));
}

Status IpsetBackend::AddIPsToSet(const Context& ctx, const std::string& set,
                                 const std::vector<std::string>& ips, int64_t ttl_sec, bool, bool) {
  // An empty list returns Ok without running the tool.
  if (ips.empty()) return Status::Ok();
  const std::string tail = " timeout " + std::to_string(std::max<int64_t>(ttl_sec, 0)) + "\n";
  const std::string head = "add " + set + " ";
  std::string script;
  size_t bytes = 0;
  for (const std::string& ip : ips) bytes += head.size() + ip.size() + tail.size();
  script.reserve(bytes);
  for (const std::string& ip : ips) {
    script += head;
    script += ip;
    script += tail;
  }
  // One run does the work of many single adds, so it gets their time, within the bulk limit.
  Context load_ctx = ctx.WithTimeout(kBulkLoadLimit);
  // One command timeout per started block of kElementsPerRunTime elements, rounded up: 1 or 1000
  // elements give 1×, 1001 give 2×, 10000 give 10×. It is never zero, since empty lists returned
  // earlier.
  Duration limit =
      runner_.CommandTimeout() *
      static_cast<int64_t>((ips.size() + kElementsPerRunTime - 1) / kElementsPerRunTime);
  CommandRun run = runner_.RunStderrOnlyWithStdin(load_ctx, tools_.ipset, std::move(script),
                                                  Words({"restore", "--exist"}), limit);
  if (run.status.ok()) return Status::Ok();
  LogIpsetFailure("ipset restore failed.", run);
  return FirewallError(run.status.error().code, StderrOrError(run));
}

// The predicate keeps every member whatever the header says. A missing set is an empty list, not
// an error, unlike in SetTTL.
Result<std::vector<SetIP>> IpsetBackend::GetSetEntries(const Context& ctx, const std::string& set) {
  Listing l = ListSet(ctx, set, [](const IpsetHeader&) { return true; });
  if (l.run.status.ok()) return std::move(l.reader.entries);
  if (IsMissingSet(l.run)) {
    LogDebug("IPSet does not exist.", {{"set", set}});
    return std::vector<SetIP>{};
  }
  LogError("ipset list failed.", {{"error", StderrOrError(l.run)}, {"stderr", l.run.stderr_data}});
  return FirewallError(l.run.status.error().code, StderrOrError(l.run));
}

// Reads only the header; the family flag is not used, and a missing set is returned as an error.
Result<int64_t> IpsetBackend::SetTTL(const Context& ctx, const std::string& set, bool) {
  Listing l = ListSet(ctx, set, nullptr);
  if (!l.run.status.ok()) return FirewallError(l.run.status.error().code, StderrOrError(l.run));
  return l.reader.header().ttl_sec;
}

Result<std::vector<std::string>> IpsetBackend::ListAllIpsetNames(const Context& ctx) {
  // RunCapture keeps stdout, where the names are printed.
  CommandRun run = runner_.RunCapture(ctx, tools_.ipset, Words({"list", "-name"}));
  if (!run.status.ok()) {
    return FirewallError(run.status.error().code,
                         "ipset list -name failed: " + std::string(TrimBlanks(run.stderr_data)) +
                             ": " + ErrorMessage(run.status.error()));
  }
  return ParseIpsetNames(run.stdout_data, "");
}

// Matching is on leading characters, so an empty prefix takes every set. Each match is listed to
// its header only; a set that cannot be listed, missing or otherwise, is logged and left out
// instead of failing the call.
Result<std::vector<SetDescriptor>> IpsetBackend::ListSetsWithPrefix(const Context& ctx,
                                                                    std::string_view prefix) {
  ASSIGN_OR_RETURN(std::vector<std::string> all, ListAllIpsetNames(ctx));
  std::vector<SetDescriptor> out;
  for (const std::string& set : all) {
    if (set.compare(0, prefix.size(), prefix) != 0) continue;
    Listing l = ListSet(ctx, set, nullptr);
    if (!l.run.status.ok()) {
      std::string error = IsMissingSet(l.run)
                              ? "ipset " + set + " missing"
                              : "ipset list " + set + " failed: " + StderrOrError(l.run);
      LogWarning("firewall: unable to detect ipset family", {{"error", error}, {"set", set}});
      continue;
    }
    out.push_back(Describe(set, l.reader.header()));
  }
  return out;
}

Status IpsetBackend::EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                                          std::string_view action) {
  return chain_.EnsureRules(ctx, set, ipv6, action);
}

Status IpsetBackend::RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                                       std::string_view reason) {
  return chain_.RemoveRules(ctx, set, ipv6, reason);
}

Result<std::string> IpsetBackend::DetectAction(const Context& ctx, const std::string& set,
                                               bool ipv6) {
  return chain_.DetectAction(ctx, set, ipv6);
}

SnapshotResult IpsetBackend::SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                                 const SnapshotOptions& options) {
  SnapshotResult result;
  // One context bounded by a single command timeout is shared by every run of the snapshot, so the
  // whole snapshot, not each run, must fit in that time.
  Context snap_ctx = ctx.WithTimeout(runner_.CommandTimeout());
  Result<std::vector<std::string>> all = ListAllIpsetNames(snap_ctx);
  if (!all.ok()) {
    result.status = all.error();
    return result;
  }
  std::vector<std::string> sets;
  for (std::string& s : all.value()) {
    if (s.compare(0, prefix.size(), prefix) == 0) sets.push_back(std::move(s));
  }
  // No managed sets: the default result, and no rules are listed.
  if (sets.empty()) return result;
  std::string rules[2];
  // Rules are listed once per family and shared by all sets; a family whose listing fails keeps an
  // empty text, so its sets find no action and are skipped below instead of failing the snapshot.
  for (bool ipv6 : {false, true}) {
    Result<std::string> listed = chain_.ListRules(snap_ctx, ipv6);
    if (listed.ok()) rules[ipv6 ? 1 : 0] = std::move(listed).value();
  }
  int64_t unreadable = 0;
  for (const std::string& set : sets) {
    std::optional<std::string> action;
    // Runs at the start of the members section: it fixes the action from the family's rules and
    // collects entries only when the set has a rule and the options want entries for that action.
    Listing l = ListSet(snap_ctx, set, [&](const IpsetHeader& header) {
      action = IptablesActionForSet(rules[header.ipv6 ? 1 : 0], set);
      return action && options.WantsEntries(*action);
    });
    std::optional<std::string> failure;
    if (!l.run.status.ok()) {
      // A failure caused by the shared context ending aborts the snapshot with that error, keeping
      // the sets already collected; the incomplete status below is then not set.
      if (snap_ctx.Done()) {
        result.status =
            FirewallError(snap_ctx.Err().error().code, "snapshot aborted at set " + set + ": " +
                                                           ErrorMessage(snap_ctx.Err().error()));
        break;
      }
      // A set destroyed between the name listing and its own listing is skipped and not counted as
      // unreadable.
      if (IsMissingSet(l.run)) {
        LogDebug("firewall: managed set vanished during snapshot; skipping", {{"set", set}});
        continue;
      }
      failure = "ipset list " + set + " failed: " + StderrOrError(l.run);
    } else if (l.reader.unusable()) {
      failure = "ipset list " + set + " returned unusable output";
    }
    // Unreadable sets are counted and skipped, so one garbled listing does not hide the others.
    if (failure) {
      LogWarning("firewall: unable to read managed set; skipping",
                 {{"error", *failure}, {"set", set}, {"backend", kBackendIpset}});
      ++unreadable;
      continue;
    }
    const IpsetHeader& header = l.reader.header();
    // A listing without a members section never ran the predicate, so the action is looked up
    // here.
    if (!l.reader.members_started()) action = IptablesActionForSet(rules[header.ipv6 ? 1 : 0], set);
    // A set with no matching rule is skipped quietly and not counted as unreadable.
    if (!action) {
      LogDebug("firewall: managed set missing iptables rule; skipping",
               {{"set", set}, {"backend", kBackendIpset}});
      continue;
    }
    ManagedSetSnapshot snap;
    snap.descriptor = Describe(set, header);
    snap.ttl_sec = header.ttl_sec;
    snap.action = *action;
    snap.entries = std::move(l.reader.entries);
    result.sets.push_back(std::move(snap));
  }
  // Plain string order, so "sv.10..." sorts before "sv.5...".
  std::sort(result.sets.begin(), result.sets.end(),
            [](const auto& a, const auto& b) { return a.descriptor.name < b.descriptor.name; });
  // Never replaces an earlier abort. The count is over all prefix-matched names, vanished sets
  // included: one garbled set among three names gives "1 of 3".
  if (result.status.ok() && unreadable > 0) {
    result.status =
        FirewallError(kSnapshotIncomplete,
                      "firewall: managed set snapshot incomplete: " + std::to_string(unreadable) +
                          " of " + std::to_string(sets.size()) + " managed sets unreadable");
  }
  return result;
}

// TTL and entries are read first, any leftover swap set is destroyed, the swap set is created with
// the wanted counters and loaded, then swapped with the live set, and last the swap set, now
// holding the old contents, is destroyed. Each element is re-added with the set's default timeout,
// not its remaining time.
Status IpsetBackend::ReconcileSetCounters(const Context& ctx, const std::string& set, bool ipv6,
                                          bool counters) {
  ASSIGN_OR_RETURN(int64_t ttl, SetTTL(ctx, set, ipv6));
  ASSIGN_OR_RETURN(std::vector<SetIP> entries, GetSetEntries(ctx, set));
  const std::string tmp(kIpsetSwapSet);
  RETURN_IF_ERROR(DeleteSet(ctx, tmp));
  RETURN_IF_ERROR(CreateSet(ctx, tmp, ttl, ipv6, counters));
  std::vector<std::string> ips;
  ips.reserve(entries.size());
  for (SetIP& e : entries) ips.push_back(std::move(e.ip));
  // A failed load removes the half-filled swap set and leaves the live set untouched.
  if (Status st = AddIPsToSet(ctx, tmp, ips, ttl, ipv6, counters); !st.ok()) {
    DeleteSet(ctx, tmp).IgnoreError();
    return st;
  }
  // The swap set is destroyed whether or not the swap worked; that destroy's result is ignored and
  // the swap's result decides the return.
  CommandRun swap = Ipset(ctx, Words({"swap", set, tmp}));
  DeleteSet(ctx, tmp).IgnoreError();
  if (!swap.status.ok()) {
    LogIpsetFailure("ipset command failed.", swap);
    return FirewallError(swap.status.error().code, StderrOrError(swap));
  }
  return Status::Ok();
}

}  // namespace sv::firewall
