/*
 * Drives iptables and ip6tables to keep the agent chain in place. EnsureSetup probes for the chain
 * and the INPUT jump and creates what is missing; EnsureRules then lists the chain once and
 * inserts a set's TCP and UDP rules at the slot IptablesInsertPosition computes. RemoveRules and
 * Teardown undo this, and DetectAction reads a set's action back. Every command except the listing
 * goes through Run, which holds the per-family flag for dropping `-w 5`. Failures are classified
 * by matching the tools' message text, so an expected absence becomes false or a skipped step
 * rather than an error.
 */
#include "firewall/iptables_chain.h"

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/iptables_listing.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

constexpr auto kProbeRetryPause = std::chrono::seconds(10);
// A tool that keeps saying it deleted a jump is not asked forever.
constexpr int kMaxJumpDeletes = 64;

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (Contains(text, w)) return true;
  }
  return false;
}

// The tool's message and the run's error together, so every recognised text is seen.
std::string FailureText(const CommandRun& run) {
  std::string text = run.stderr_data;
  if (!run.status.ok()) text += "\n" + ErrorMessage(run.status.error());
  return text;
}

std::vector<std::string> Words(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

// Errors built here carry kChainProbeIncomplete, the only code EnsureSetup remembers for the retry
// pause.
AgentError ProbeIncomplete(std::string_view what, const CommandRun& run) {
  return FirewallError(kChainProbeIncomplete, "chain probe did not complete: " + std::string(what) +
                                                  ": " + StderrOrError(run));
}

}  // namespace

// Each phrase stands for something absent, whether from -nL or from a -C or -D that names a chain
// or rule that is not there.
bool IptablesMissingChain(std::string_view t) {
  return ContainsAny(
      t, {"No chain/target/match by that name", "No such file or directory",
          "does a matching rule exist", "does not exist", "is incompatible, use 'nft' tool"});
}
bool IptablesMissingRule(std::string_view t) {
  return ContainsAny(t, {"No such rule", "Bad rule"});
}
// Shares the missing-file phrase with IptablesMissingChain. RemoveRules uses it so that a rule
// whose match or target module cannot load counts as already gone.
bool IptablesMissingMatch(std::string_view t) {
  return ContainsAny(t,
                     {"Couldn't load match", "Couldn't load target", "No such file or directory"});
}
// The last phrase is the tool refusing the `5` that follows -w, which Run treats as -w not being
// accepted.
bool IptablesRejectsWait(std::string_view t) {
  return ContainsAny(t,
                     {"unknown option", "unrecognized option", "Unknown arg", "Bad argument `5'"});
}

IptablesChain::IptablesChain(CommandRunner& runner, ToolVersions& versions,
                             SelfExcludeChecks& checks, const Clock& clock, std::string iptables,
                             std::string ip6tables)
    : runner_(runner),
      versions_(versions),
      checks_(checks),
      clock_(clock),
      iptables_(std::move(iptables)),
      ip6tables_(std::move(ip6tables)) {}

CommandRun IptablesChain::Run(const Context& ctx, bool ipv6, const std::vector<std::string>& args) {
  const std::string& tool = Tool(ipv6);
  // Index 0 is IPv4 and 1 is IPv6. The flag is atomic, so concurrent runs read it without the
  // family mutex.
  std::atomic<bool>& no_wait = no_wait_[ipv6 ? 1 : 0];
  if (!no_wait.load()) {
    std::vector<std::string> with_wait = {"-w", "5"};
    with_wait.insert(with_wait.end(), args.begin(), args.end());
    CommandRun run = runner_.RunStderrOnly(ctx, tool, with_wait);
    // Any failure whose text is not a -w rejection is returned as it is, including ordinary
    // command errors. Only a rejection falls through to the retry without -w.
    if (run.status.ok() || !IptablesRejectsWait(FailureText(run))) return run;
    // exchange lets only the first caller per family log the switch, even when several runs see
    // the rejection at once; each of them still retries below.
    if (!no_wait.exchange(true)) {
      std::string cmd = tool;
      for (const std::string& a : with_wait) cmd += " " + a;
      LogInfo("firewall: iptables rejected -w; running without the xtables lock wait",
              {{"cmd", cmd}, {"stderr", run.stderr_data}, versions_.VersionLogField(tool)});
    }
  }
  // Reached after a rejection on this call, or when the flag was already set. A rejected command
  // is therefore still executed once without -w.
  return runner_.RunStderrOnly(ctx, tool, args);
}

Result<bool> IptablesChain::ChainExists(const Context& ctx, bool ipv6) {
  // Only a recognised absence message yields false. Any other failure, such as a timeout, the lock
  // or unknown text, becomes a probe-incomplete error.
  CommandRun run = Run(ctx, ipv6, Words({"-t", "filter", "-nL", kIptablesChain}));
  if (run.status.ok()) return true;
  if (IptablesMissingChain(FailureText(run))) return false;
  return ProbeIncomplete("iptables chain check failed", run);
}

Result<bool> IptablesChain::JumpRuleExists(const Context& ctx, bool ipv6) {
  CommandRun run = Run(ctx, ipv6, Words({"-t", "filter", "-C", "INPUT", "-j", kIptablesChain}));
  if (run.status.ok()) return true;
  std::string text = FailureText(run);
  if (IptablesMissingRule(text) || IptablesMissingChain(text)) return false;
  return ProbeIncomplete("iptables jump rule check failed", run);
}

Status IptablesChain::EnsureSetup(const Context& ctx, bool ipv6) {
  Family& family = families_[ipv6 ? 1 : 0];
  // The lock is held across the whole probe and creation, so two callers for the same family never
  // both create the chain or the jump.
  MutexLock lock(family.mu);
  // Example: a probe failed at monotonic 100 s. A call at 105 s gets that same error without
  // running a tool, and a call at 110 s probes again.
  if (family.probe_failure && clock_.MonotonicNow() - family.probe_failure->at < kProbeRetryPause) {
    return family.probe_failure->error;
  }
  Status st = SetupLocked(ctx, ipv6);
  if (st.ok()) {
    family.probe_failure.reset();
  } else if (st.error().code == kChainProbeIncomplete && !ctx.Done()) {
    family.probe_failure = Remembered{st.error(), clock_.MonotonicNow()};
  }
  return st;
}

Status IptablesChain::SetupLocked(const Context& ctx, bool ipv6) {
  ASSIGN_OR_RETURN(bool chain, ChainExists(ctx, ipv6));
  if (!chain) {
    CommandRun run = Run(ctx, ipv6, Words({"-t", "filter", "-N", kIptablesChain}));
    // "Chain already exists" means the chain appeared between the check and -N, which is accepted.
    if (!run.status.ok() && !Contains(run.stderr_data, "Chain already exists")) {
      return FirewallError(kToolFailed, "iptables create chain failed: " + StderrOrError(run));
    }
    // The fresh chain has no loopback rule yet, so the tool's entry in the self-exclusion checks
    // is dropped before EnsureSelfExclusion asks whether a check is due.
    checks_.Forget(Tool(ipv6));
  }
  ASSIGN_OR_RETURN(bool jump, JumpRuleExists(ctx, ipv6));
  if (!jump) {
    // Position 1 puts the jump ahead of every existing INPUT rule.
    CommandRun run =
        Run(ctx, ipv6, Words({"-t", "filter", "-I", "INPUT", "1", "-j", kIptablesChain}));
    if (!run.status.ok()) {
      return FirewallError(kToolFailed, "iptables insert jump failed: " + StderrOrError(run));
    }
  }
  // Its failures are only logged and counted; setup still succeeds once the chain and jump exist.
  EnsureSelfExclusion(ctx, ipv6);
  return Status::Ok();
}

void IptablesChain::EnsureSelfExclusion(const Context& ctx, bool ipv6) {
  if (!checks_.Due(Tool(ipv6))) return;
  CommandRun check =
      Run(ctx, ipv6, Words({"-t", "filter", "-C", kIptablesChain, "-i", "lo", "-j", "RETURN"}));
  if (check.status.ok()) return;
  std::string text = FailureText(check);
  std::optional<AgentError> failure;
  // Chain position 1, so loopback traffic returns before any set rule can drop it.
  if (IptablesMissingRule(text)) {
    CommandRun run = Run(
        ctx, ipv6, Words({"-t", "filter", "-I", kIptablesChain, "1", "-i", "lo", "-j", "RETURN"}));
    if (!run.status.ok()) {
      failure = FirewallError(kToolFailed,
                              "iptables insert self-exclusion failed: " + StderrOrError(run));
    }
  } else if (!IptablesMissingChain(text)) {
    // Reached only when the failure is neither a missing rule nor a missing chain. A missing chain
    // leaves failure empty, so nothing is logged.
    failure = ProbeIncomplete("iptables self-exclusion check failed", check);
  }
  if (!failure) return;
  LogWarning("firewall: iptables self-exclusion rule could not be ensured",
             {{"error", ErrorMessage(*failure)}, {"cmd", Tool(ipv6)}});
  PostCounter("firewall_self_exclude_ensure_failed");
}

Result<std::string> IptablesChain::ListRules(const Context& ctx, bool ipv6) {
  // Uses the runner directly instead of Run, so it never carries -w. The run's own error code is
  // kept in the returned error.
  CommandRun run =
      runner_.RunCapture(ctx, Tool(ipv6), Words({"-t", "filter", "-S", kIptablesChain}));
  if (!run.status.ok()) {
    return FirewallError(run.status.error().code,
                         "iptables list chain failed: " + StderrOrError(run));
  }
  return std::move(run.stdout_data);
}

std::vector<std::string> IptablesChain::RuleSpec(const std::string& set, std::string_view proto,
                                                 std::string_view target) const {
  // The tool receives the arguments in this order, but `-S` prints -p before -m set, so the
  // listing parser reads fields in any order.
  std::vector<std::string> match = Words({"-m", "set", "--match-set"});
  match.push_back(set);
  match.emplace_back("src");
  match.emplace_back("-p");
  match.emplace_back(proto);
  match.emplace_back("-j");
  match.emplace_back(target);
  return match;
}

Status IptablesChain::InsertRule(const Context& ctx, const std::string& set, bool ipv6,
                                 std::string_view proto, std::string_view target,
                                 int64_t position) {
  std::vector<std::string> args = Words({"-t", "filter"});
  // A positive position is a 1-based rule number, so position 3 makes the new rule the chain's
  // third; zero appends.
  if (position > 0) {
    args.insert(args.end(), {"-I", std::string(kIptablesChain), std::to_string(position)});
  } else {
    args.insert(args.end(), {"-A", std::string(kIptablesChain)});
  }
  std::vector<std::string> match = RuleSpec(set, proto, target);
  args.insert(args.end(), match.begin(), match.end());
  CommandRun run = Run(ctx, ipv6, args);
  if (run.status.ok()) return Status::Ok();
  return FirewallError(kToolFailed, "iptables ensure " + std::string(target) +
                                        " rule failed: " + StderrOrError(run));
}

Status IptablesChain::EnsureRules(const Context& ctx, const std::string& set, bool ipv6,
                                  std::string_view action) {
  std::string_view target = IptablesTarget(action);
  // An action with no target returns before any tool runs, chain setup included.
  if (target.empty()) return Status::Ok();
  RETURN_IF_ERROR(EnsureSetup(ctx, ipv6));
  Result<std::string> listing = ListRules(ctx, ipv6);
  if (!listing.ok()) {
    LogWarning("firewall: failed to list iptables chain; falling back to per-call lookups",
               {{"error", ErrorMessage(listing.error())}, {"set", set}});
    return EnsureRulesPerCall(ctx, set, ipv6, action, target);
  }
  int64_t position = 0;
  Result<int64_t> found = IptablesInsertPosition(listing.value(), set, action);
  if (found.ok()) {
    position = found.value();
  } else {
    LogWarning("firewall: failed to determine iptables insert position; appending",
               {{"error", ErrorMessage(found.error())}, {"set", set}});
  }
  for (std::string_view proto : {"tcp", "udp"}) {
    // A protocol that is already present is skipped without moving position. The missing one then
    // goes to the computed slot, which lies after the existing rule of the same set.
    if (IptablesHasRule(listing.value(), set, proto, target)) continue;
    RETURN_IF_ERROR(InsertRule(ctx, set, ipv6, proto, target, position));
    // Example: position 4 puts tcp at 4 and shifts the rest down, so udp goes in at 5, right after
    // it. The listing is not refreshed, so this bump stands in for it.
    if (position > 0) ++position;
  }
  return Status::Ok();
}

Status IptablesChain::EnsureRulesPerCall(const Context& ctx, const std::string& set, bool ipv6,
                                         std::string_view action, std::string_view target) {
  for (std::string_view proto : {"tcp", "udp"}) {
    int64_t position = 0;
    // Listed again for each protocol, so the udp position already reflects the tcp rule inserted
    // on the previous pass.
    Result<std::string> listing = ListRules(ctx, ipv6);
    Result<int64_t> found = listing.ok() ? IptablesInsertPosition(listing.value(), set, action)
                                         : Result<int64_t>(listing.error());
    if (found.ok()) {
      position = found.value();
    } else {
      LogWarning("firewall: failed to determine iptables insert position; appending",
                 {{"error", ErrorMessage(found.error())}, {"set", set}});
    }
    bool present = false;
    if (listing.ok()) {
      present = IptablesHasRule(listing.value(), set, proto, target);
    } else {
      // Without a listing, presence is asked with -C. Any failure of that check, not only a
      // missing rule, counts as absent and leads to an insert.
      std::vector<std::string> check = Words({"-t", "filter", "-C", kIptablesChain});
      std::vector<std::string> match = RuleSpec(set, proto, target);
      check.insert(check.end(), match.begin(), match.end());
      present = Run(ctx, ipv6, check).status.ok();
    }
    if (!present) RETURN_IF_ERROR(InsertRule(ctx, set, ipv6, proto, target, position));
  }
  return Status::Ok();
}

Status IptablesChain::RemoveRules(const Context& ctx, const std::string& set, bool ipv6,
                                  std::string_view reason) {
  std::vector<AgentError> errors;
  // Both chains, both protocols and both targets are tried, eight deletions in all, because the
  // set's current action is not known here.
  for (std::string_view chain : {kIptablesChain, std::string_view("INPUT")}) {
    for (std::string_view proto : {"tcp", "udp"}) {
      for (std::string_view target : {"RETURN", "DROP"}) {
        std::vector<std::string> args = Words({"-t", "filter", "-D", chain});
        std::vector<std::string> match = RuleSpec(set, proto, target);
        args.insert(args.end(), match.begin(), match.end());
        CommandRun run = Run(ctx, ipv6, args);
        // Every combination is tried even after an earlier one fails; failures are collected and
        // returned together at the end.
        if (run.status.ok()) continue;
        std::string text = FailureText(run);
        // "Set X doesn't exist": no rule can reference a set the kernel does not have.
        if (IptablesMissingRule(text) || IptablesMissingChain(text) || IptablesMissingMatch(text) ||
            Contains(text, "doesn't exist")) {
          continue;
        }
        std::string joined;
        for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
        LogError("iptables delete rule failed", {{"cmd", Tool(ipv6)},
                                                 {"args", joined},
                                                 {"stderr", run.stderr_data},
                                                 versions_.VersionLogField(Tool(ipv6))});
        AgentError e =
            FirewallError(kToolFailed, "iptables delete rule failed: " + StderrOrError(run) +
                                           " (cmd=" + Tool(ipv6) + " args=" + joined + ")");
        LogWarning("firewall: failed to delete iptables rule", {{"error", ErrorMessage(e)},
                                                                {"chain", chain},
                                                                {"reason", reason},
                                                                {"set", set},
                                                                {"protocol", proto},
                                                                {"target", target},
                                                                {"family", FamilyName(ipv6)},
                                                                {"cmd", Tool(ipv6)},
                                                                {"args", joined}});
        errors.push_back(std::move(e));
      }
    }
  }
  return CombineErrors(errors);
}

Result<std::string> IptablesChain::DetectAction(const Context& ctx, const std::string& set,
                                                bool ipv6) {
  Result<std::string> listing = ListRules(ctx, ipv6);
  if (!listing.ok()) return listing.error();
  // Only the first rule naming the set decides.
  std::optional<std::string> action = IptablesActionForSet(listing.value(), set);
  if (!action) return FirewallError(kToolFailed, "iptables rule for " + set + " not found");
  return *action;
}

Status IptablesChain::Teardown(const Context& ctx, bool ipv6) {
  {
    Family& family = families_[ipv6 ? 1 : 0];
    MutexLock lock(family.mu);
    // Clearing the remembered probe failure lets an EnsureSetup right after teardown probe at once
    // instead of replaying an old error.
    family.probe_failure.reset();
  }
  auto gone = [](const CommandRun& run) {
    std::string text = FailureText(run);
    return IptablesMissingRule(text) || IptablesMissingChain(text);
  };
  auto failed = [](const CommandRun& run) {
    return FirewallError(kToolFailed, "iptables command failed: " + StderrOrError(run));
  };
  // Each successful -D removes one jump, so deletion repeats until the tool reports none. Once 64
  // deletions have succeeded, the loop stops with an error.
  for (int i = 0;; ++i) {
    CommandRun run = Run(ctx, ipv6, Words({"-t", "filter", "-D", "INPUT", "-j", kIptablesChain}));
    if (!run.status.ok()) {
      if (gone(run)) break;
      return failed(run);
    }
    if (i + 1 >= kMaxJumpDeletes) {
      return FirewallError(kToolFailed, "iptables command failed: INPUT jump still present after " +
                                            std::to_string(kMaxJumpDeletes) + " deletions");
    }
  }
  // Flush comes before delete because -X refuses a chain that still holds rules or is still
  // referenced; the loop above removed the INPUT jumps. A chain already gone counts as done.
  for (std::string_view verb : {"-F", "-X"}) {
    CommandRun run = Run(ctx, ipv6, Words({"-t", "filter", verb, kIptablesChain}));
    if (!run.status.ok() && !gone(run)) return failed(run);
  }
  return Status::Ok();
}

}  // namespace sv::firewall
