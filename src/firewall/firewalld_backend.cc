/*
 * Enforces managed ipset sets through firewalld's direct interface and plain iptables. The backend
 * counts as available, rechecked at most every 60 s, only when ipset, iptables and ip6tables
 * resolve, ipset and iptables meet minimum versions, the xt_set match loads, a readable firewalld
 * config does not select nftables, and `firewall-cmd --state` says running. Every change goes
 * through RunDirect, which also accepts already-enabled or not-enabled replies and a matching
 * query answer. ApplyDirectBoth changes the running config first and then the permanent one.
 * Direct-rule dumps are cached for 5 s per config and dropped after changes. EnsureChainAndJump
 * keeps the agent chain, its INPUT jump and a loopback RETURN in place, and teardown removes them
 * in that order.
 */
#include "firewall/firewalld_backend.h"

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// Timeout for the `firewall-cmd --state` probe, so a hung firewalld cannot stall the availability
// check.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// How long a `--get-all-rules` dump is reused before firewall-cmd runs again.
constexpr auto kDumpValidity = std::chrono::seconds(5);
// How long a successful chain and jump check is trusted before the next probe.
constexpr auto kChainCheckValidity = std::chrono::seconds(30);
// How long an incomplete probe's failure is returned again without probing.
constexpr auto kProbeFailureReplay = std::chrono::seconds(10);
// Prefix on errors meaning an iptables check itself could not answer; EnsureChainAndJump caches a
// failure only when its message carries this text.
constexpr std::string_view kProbeIncomplete = "chain probe did not complete";

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Space-joins arguments so an error message shows the firewall-cmd command line as run.
std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string Family(bool ipv6) { return ipv6 ? "ipv6" : "ipv4"; }

// Stderr texts read as "the chain is not there" rather than as a tool failure, including the reply
// from an iptables that defers to nft.
bool IsMissingChain(std::string_view text) {
  return Contains(text, "No chain/target/match by that name") ||
         Contains(text, "No such file or directory") ||
         Contains(text, "does a matching rule exist") || Contains(text, "does not exist") ||
         Contains(text, "is incompatible, use 'nft' tool");
}
bool IsMissingRule(std::string_view text) {
  return Contains(text, "No such rule") || Contains(text, "Bad rule");
}
// Shares "No such file or directory" with IsMissingChain, so that text counts as missing in both
// checks.
bool IsMissingMatch(std::string_view text) {
  return Contains(text, "Couldn't load match") || Contains(text, "Couldn't load target") ||
         Contains(text, "No such file or directory");
}
// Appends the run's status message to stderr, so the pattern checks see both sources of failure
// text.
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

std::vector<std::string> ChainWords(std::string_view verb, const std::string& family) {
  return Words({verb, family, "filter", kFirewalldChain});
}
// Inserts the jump at position 0 of INPUT, ahead of the rules already there.
std::vector<std::string> JumpWords(std::string_view verb, const std::string& family) {
  return Words({verb, family, "filter", "INPUT", "0", "-j", kFirewalldChain});
}
// Priority -1 sits below every priority DirectPriority gives a non-negative set priority.
// firewalld orders direct rules by ascending priority, so loopback traffic returns before any set
// rule matches.
std::vector<std::string> LoopbackWords(std::string_view verb, const std::string& family) {
  return Words({verb, family, "filter", kFirewalldChain, "-1", "-i", "lo", "-j", "RETURN"});
}

}  // namespace

// `available_` recomputes IpsetUsable and then FirewalldRunning at most once every 60 s; `&&`
// skips the firewalld probe when ipset is unusable.
FirewalldBackend::FirewalldBackend(CommandRunner& runner, ToolVersions& versions,
                                   const Clock& clock, FirewalldOptions options)
    : runner_(runner),
      versions_(versions),
      clock_(clock),
      options_(std::move(options)),
      available_(clock, std::chrono::seconds(60),
                 [this] { return IpsetUsable() && FirewalldRunning(); }) {}

bool FirewalldBackend::IsAvailable() { return available_.Get(); }

// Only ipset and iptables have version minimums; ip6tables just has to resolve. The xt_set probe
// runs once per backend under its own lock, and its result, failure included, is kept for the
// backend's lifetime.
bool FirewalldBackend::IpsetUsable() {
  for (const std::string& tool : {options_.ipset, options_.iptables, options_.ip6tables}) {
    if (runner_.ResolveBinary(tool).empty()) return false;
  }
  if (!versions_.IsSufficient(options_.ipset, "ipset", {6, 22})) return false;
  if (!versions_.IsSufficient(options_.iptables, "iptables", {1, 4, 13})) return false;
  MutexLock lock(xt_set_mu_);
  if (!xt_set_.has_value()) {
    CommandRun run = runner_.RunStderrOnly(Context::Background(clock_), options_.iptables,
                                           {"-m", "set", "--help"});
    xt_set_ = run.status.ok();
    if (!run.status.ok()) {
      if (IsMissingMatch(run.stderr_data)) {
        LogWarning("firewall: iptables xt_set module not available, skipping ipset backend",
                   {{"stderr", run.stderr_data}});
      } else {
        LogWarning("firewall: unknown error probing xt_set module, treating as unavailable",
                   {{"error", run.status.error()}, {"stderr", run.stderr_data}});
      }
    }
  }
  return *xt_set_;
}

// A readable config that selects nftables rules firewalld out without running firewall-cmd. A
// config that cannot be opened does not rule it out. Otherwise `--state` must succeed within 5 s
// and print "running".
bool FirewalldBackend::FirewalldRunning() {
  if (runner_.ResolveBinary(options_.firewall_cmd).empty()) return false;
  std::ifstream in(options_.config_path);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (FirewalldConfigSelectsNftables(text.str())) return false;
  }
  CommandRun run = runner_.RunCapture(Context::Background(clock_).WithTimeout(kProbeLimit),
                                      options_.firewall_cmd, {"--state"});
  return run.status.ok() && Contains(run.stdout_data, "running");
}

// Direct-rule priority is the set's priority times ten plus a rank, so allow and ignore come
// before block, and block before other actions. Example: sv.10.bad.1.0 gives 100 for allow, 101
// for block and 102 for any other action. An unparsable name gets 0.
int64_t FirewalldBackend::DirectPriority(std::string_view set, std::string_view action) {
  std::optional<ManagedSetName> parsed = ParseManagedSetName(set);
  if (!parsed) return 0;
  int64_t rank = 2;
  if (action == kActionAllow || action == kActionIgnore) rank = 0;
  if (action == kActionBlock) rank = 1;
  return parsed->priority * 10 + rank;
}

// ---- firewall-cmd ----

CommandRun FirewalldBackend::FirewallCmd(const Context& ctx, bool permanent,
                                         const std::vector<std::string>& words, bool capture) {
  // `--permanent`, when asked for, must come before `--direct`. Capture mode keeps stdout for
  // queries and dumps, while plain changes keep only stderr.
  std::vector<std::string> args;
  if (permanent) args.emplace_back("--permanent");
  args.emplace_back("--direct");
  args.insert(args.end(), words.begin(), words.end());
  return capture ? runner_.RunCapture(ctx, options_.firewall_cmd, args)
                 : runner_.RunStderrOnly(ctx, options_.firewall_cmd, args);
}

// Turns an add or remove into the matching query to check whether the wanted state already holds.
// Example: a failed `--remove-rule` whose `--query-rule` prints "no" is treated as done. Any other
// verb gives false.
bool FirewalldBackend::DesiredStateHolds(const Context& ctx, bool permanent,
                                         const std::vector<std::string>& words) {
  if (words.empty()) return false;
  std::string query;
  bool want_present = true;
  if (words[0] == "--add-rule") query = "--query-rule";
  if (words[0] == "--add-chain") query = "--query-chain";
  if (words[0] == "--remove-rule") query = "--query-rule", want_present = false;
  if (words[0] == "--remove-chain") query = "--query-chain", want_present = false;
  if (query.empty()) return false;
  std::vector<std::string> q = words;
  q[0] = query;
  // Only firewalld's own answer counts: a query that could not be asked (firewalld stopped, the
  // bus gone) must not pass a failed removal off as done.
  CommandRun run = FirewallCmd(ctx, permanent, q, true);
  std::string_view answer = TrimBlanks(run.stdout_data);
  if (answer == "yes" && run.status.ok()) return want_present;
  // "no" counts even when the exit status is a failure, but "yes" needs a clean exit.
  if (answer == "no") return !want_present;
  return false;
}

// Failure replies of ALREADY_ENABLED or NOT_ENABLED count as success. A cancelled context skips
// the confirming query, so the failure is returned.
Status FirewalldBackend::RunDirect(const Context& ctx, bool permanent,
                                   const std::vector<std::string>& words) {
  CommandRun run = FirewallCmd(ctx, permanent, words, false);
  if (run.status.ok()) return Status::Ok();
  if (Contains(run.stderr_data, "ALREADY_ENABLED") || Contains(run.stderr_data, "NOT_ENABLED")) {
    return Status::Ok();
  }
  if (!ctx.Done() && DesiredStateHolds(ctx, permanent, words)) return Status::Ok();
  // Rebuilds the complete argument list so the error names the exact command that failed.
  std::vector<std::string> args;
  if (permanent) args.emplace_back("--permanent");
  args.emplace_back("--direct");
  args.insert(args.end(), words.begin(), words.end());
  return FirewallError(run.status.error().code,
                       options_.firewall_cmd + " " + Join(args) + ": " + StderrOrError(run));
}

// The permanent change runs only after the running one succeeds. Cached dumps are dropped in
// either case, because even a failed step may have changed rules.
Status FirewalldBackend::ApplyDirectBoth(const Context& ctx,
                                         const std::vector<std::string>& words) {
  Status st = RunDirect(ctx, false, words);
  if (st.ok()) st = RunDirect(ctx, true, words);
  ForgetDumps();
  return st;
}

void FirewalldBackend::ForgetDumps() {
  MutexLock lock(dump_mu_);
  dumps_.clear();
}

// Returns the rules of one family whose text contains `text`, parsed from the cached dump for the
// chosen config. A dump older than 5 s is fetched again outside the lock, so two callers may both
// fetch and the later one is kept. A failed fetch is not cached.
Result<std::vector<DirectRuleFields>> FirewalldBackend::DirectRulesWith(const Context& ctx,
                                                                        bool permanent,
                                                                        std::string_view family,
                                                                        std::string_view text) {
  std::optional<std::string> dump;
  {
    MutexLock lock(dump_mu_);
    auto it = dumps_.find(permanent);
    if (it != dumps_.end() && it->second.expiry > clock_.MonotonicNow()) dump = it->second.text;
  }
  if (!dump) {
    CommandRun run = FirewallCmd(ctx, permanent, {"--get-all-rules"}, true);
    if (!run.status.ok()) {
      std::string args =
          permanent ? "--permanent --direct --get-all-rules" : "--direct --get-all-rules";
      return FirewallError(run.status.error().code,
                           options_.firewall_cmd + " " + args + ": " + StderrOrError(run));
    }
    dump = run.stdout_data;
    MutexLock lock(dump_mu_);
    dumps_[permanent] = Dump{*dump, clock_.MonotonicNow() + kDumpValidity};
  }
  return DirectRulesContaining(*dump, family, text);
}

// The fields come from a parsed dump line, so the removal repeats the rule exactly as firewalld
// listed it.
Status FirewalldBackend::RemoveDirectRule(const Context& ctx, bool permanent,
                                          const DirectRuleFields& fields) {
  std::vector<std::string> words = {"--remove-rule"};
  words.insert(words.end(), fields.begin(), fields.end());
  return RunDirect(ctx, permanent, words);
}

// ---- chain, jump, loopback ----

Status FirewalldBackend::EnsureChainAndJump(const Context& ctx, bool ipv6) {
  MutexLock lock(chain_mu_);
  ChainState& state = chain_[ipv6];
  MonoTime now = clock_.MonotonicNow();
  if (state.last_success && now - *state.last_success < kChainCheckValidity) return Status::Ok();
  if (state.failure && now - state.failure_time < kProbeFailureReplay) return *state.failure;
  bool running_changed = false;
  Status st = EnsureChainAndJumpLocked(ctx, ipv6, &running_changed);
  if (running_changed) ForgetDumps();
  if (!st.ok()) {
    if (Contains(ErrorMessage(st.error()), kProbeIncomplete) && !ctx.Done()) {
      state.failure = st.error();
      state.failure_time = clock_.MonotonicNow();
    }
    return st;
  }
  state.failure.reset();
  state.last_success = clock_.MonotonicNow();
  return Status::Ok();
}

// Each part is made permanent first and then checked in the running config with iptables. A part
// is added at runtime only when it is missing, and `running_changed` is set so the caller drops
// cached dumps. A failed check that is not a missing-chain reply is returned as an incomplete
// probe.
Status FirewalldBackend::EnsureChainAndJumpLocked(const Context& ctx, bool ipv6,
                                                  bool* running_changed) {
  const std::string family = Family(ipv6);
  RETURN_IF_ERROR(RunDirect(ctx, true, ChainWords("--add-chain", family)));
  ForgetDumps();
  CommandRun chain =
      Iptables(ctx, ipv6, {"-t", "filter", "-nL", std::string(kFirewalldChain)}, false);
  if (!chain.status.ok()) {
    if (!IsMissingChain(FailureText(chain))) {
      return FirewallError(
          kToolFailed,
          std::string(kProbeIncomplete) + ": iptables chain check failed: " + StderrOrError(chain));
    }
    RETURN_IF_ERROR(RunDirect(ctx, false, ChainWords("--add-chain", family)));
    *running_changed = true;
  }

  RETURN_IF_ERROR(RunDirect(ctx, true, JumpWords("--add-rule", family)));
  // firewalld places direct rules of INPUT in its INPUT_direct chain; a jump in either is in
  // force.
  bool jump_present = false;
  // The jump is added at runtime only when neither INPUT nor INPUT_direct has it. A failure other
  // than missing rule or missing chain stops the ensure.
  for (std::string_view from : {"INPUT", "INPUT_direct"}) {
    CommandRun jump = Iptables(
        ctx, ipv6, {"-t", "filter", "-C", std::string(from), "-j", std::string(kFirewalldChain)},
        false);
    if (jump.status.ok()) {
      jump_present = true;
      break;
    }
    std::string text = FailureText(jump);
    if (!IsMissingRule(text) && !IsMissingChain(text)) {
      return FirewallError(kToolFailed,
                           std::string(kProbeIncomplete) +
                               ": iptables jump rule check failed: " + StderrOrError(jump));
    }
  }
  if (!jump_present) {
    RETURN_IF_ERROR(RunDirect(ctx, false, JumpWords("--add-rule", family)));
    *running_changed = true;
  }
  // Self-exclusion failures are only logged and counted, so they never fail the ensure.
  EnsureSelfExclusion(ctx, family, running_changed);
  return Status::Ok();
}

// The running rule is added whenever the query exits non-zero. A failed permanent add skips the
// runtime step and goes straight to the warning and counter.
void FirewalldBackend::EnsureSelfExclusion(const Context& ctx, std::string_view family,
                                           bool* running_changed) {
  std::string fam(family);
  Status st = RunDirect(ctx, true, LoopbackWords("--add-rule", fam));
  if (st.ok()) {
    std::vector<std::string> query = LoopbackWords("--query-rule", fam);
    if (!FirewallCmd(ctx, false, query, false).status.ok()) {
      st = RunDirect(ctx, false, LoopbackWords("--add-rule", fam));
      *running_changed = true;
    }
  }
  if (!st.ok()) {
    LogWarning("firewall: firewalld self-exclusion ensure failed",
               {{"family", fam}, {"error", st.error()}});
    PostCounter("firewall_self_exclude_ensure_failed");
  }
}

// Removes, in one config, each rule of the family that mentions the agent chain and has both an
// "-i" and a "lo" field. Removal failures are combined, but a failed dump returns before anything
// is removed.
Status FirewalldBackend::RemoveSelfExclusion(const Context& ctx, bool permanent,
                                             std::string_view family) {
  ASSIGN_OR_RETURN(std::vector<DirectRuleFields> rules,
                   DirectRulesWith(ctx, permanent, family, kFirewalldChain));
  std::vector<AgentError> errors;
  for (const DirectRuleFields& rule : rules) {
    if (!DirectRuleHasField(rule, "-i") || !DirectRuleHasField(rule, "lo")) continue;
    if (Status st = RemoveDirectRule(ctx, permanent, rule); !st.ok()) errors.push_back(st.error());
  }
  return CombineErrors(errors);
}

// ---- set rules ----

Status FirewalldBackend::EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                                              std::string_view action) {
  RETURN_IF_ERROR(EnsureChainAndJump(ctx, ipv6));
  const std::string target = action == kActionAllow ? "RETURN" : "DROP";
  const std::string priority = std::to_string(DirectPriority(set, action));
  for (const char* proto : {"tcp", "udp"}) {
    std::vector<std::string> words = {
        "--add-rule", Family(ipv6), "filter", std::string(kFirewalldChain),
        priority,     "-m",         "set",    "--match-set",
        set,          "src",        "-p",     proto,
        "-j",         target};
    RETURN_IF_ERROR(ApplyDirectBoth(ctx, words));
  }
  return Status::Ok();
}

Status FirewalldBackend::RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                                           std::string_view reason) {
  std::vector<AgentError> errors;
  bool removed = false;
  for (bool permanent : {false, true}) {
    // The trailing space keeps "sv.1" from matching rules of "sv.10". DirectRuleMatchesSet then
    // checks the name exactly.
    Result<std::vector<DirectRuleFields>> rules =
        DirectRulesWith(ctx, permanent, Family(ipv6), "--match-set " + set + " ");
    if (!rules.ok()) {
      errors.push_back(rules.error());
      continue;
    }
    for (const DirectRuleFields& rule : rules.value()) {
      if (!DirectRuleMatchesSet(rule, set)) continue;
      removed = true;
      if (Status st = RemoveDirectRule(ctx, permanent, rule); !st.ok()) {
        LogWarning("firewall: failed to remove firewalld direct rule",
                   {{"set", set}, {"reason", reason}, {"error", st.error()}});
        errors.push_back(st.error());
      }
    }
  }
  if (removed) ForgetDumps();
  // Plain iptables rules for the set are removed even when the direct-rule removal had errors.
  if (Status st = RemovePlainIptablesRules(ctx, set, ipv6); !st.ok()) errors.push_back(st.error());
  return CombineErrors(errors);
}

// A rule is orphaned when it references an "sv." set that ipset no longer lists. A failure to list
// sets returns before anything is removed. Errors in one config or family do not stop the others.
Status FirewalldBackend::PurgeOrphanRegistryRules(const Context& ctx) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, ListSetNames(ctx));
  std::set<std::string> live;
  for (const std::string& n : names) {
    if (n.rfind("sv.", 0) == 0) live.insert(n);
  }
  std::vector<AgentError> errors;
  bool removed = false;
  for (bool permanent : {false, true}) {
    for (bool ipv6 : {false, true}) {
      Result<std::vector<DirectRuleFields>> rules =
          DirectRulesWith(ctx, permanent, Family(ipv6), "--match-set ");
      if (!rules.ok()) {
        errors.push_back(rules.error());
        continue;
      }
      for (const DirectRuleFields& rule : rules.value()) {
        std::optional<std::string> set = DirectRuleSetName(rule);
        if (!set || set->rfind("sv.", 0) != 0 || live.count(*set) > 0) continue;
        LogInfo("firewall: removing firewalld direct rule of a vanished set",
                {{"set", *set}, {"permanent", permanent}});
        removed = true;
        if (Status st = RemoveDirectRule(ctx, permanent, rule); !st.ok()) {
          errors.push_back(st.error());
        }
      }
    }
  }
  if (removed) ForgetDumps();
  return CombineErrors(errors);
}

// For each family and config, jumps go first, then the loopback rule, then the chain. Dumps are
// dropped after the jumps so the loopback search reads a fresh listing. Each failure is kept and
// the teardown carries on.
Status FirewalldBackend::TeardownDirect(const Context& ctx) {
  std::vector<AgentError> errors;
  auto keep = [&errors](Status st) {
    if (!st.ok()) errors.push_back(st.error());
  };
  for (bool ipv6 : {false, true}) {
    const std::string family = Family(ipv6);
    for (bool permanent : {false, true}) {
      Result<std::vector<DirectRuleFields>> jumps =
          DirectRulesWith(ctx, permanent, family, "-j " + std::string(kFirewalldChain));
      if (jumps.ok()) {
        for (const DirectRuleFields& rule : jumps.value()) {
          keep(RemoveDirectRule(ctx, permanent, rule));
        }
      } else {
        keep(jumps.status());
      }
      ForgetDumps();
      keep(RemoveSelfExclusion(ctx, permanent, family));
      keep(RunDirect(ctx, permanent, ChainWords("--remove-chain", family)));
      ForgetDumps();
    }
    keep(TeardownPlainChain(ctx, ipv6));
  }
  {
    // Clearing chain state makes the next EnsureChainAndJump probe again instead of trusting a
    // cached success.
    MutexLock lock(chain_mu_);
    chain_.clear();
  }
  return CombineErrors(errors);
}

}  // namespace sv::firewall
