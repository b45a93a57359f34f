/*
 * Drives the nft tool for the agent's inet table: it creates the table, chain and sets, loads
 * addresses singly or in batched scripts, and inserts or deletes the rules that match a set's
 * source addresses. Most reads come from OwnTable, which takes one terse listing and cuts out the
 * agent's table block. A thread's NftListingScope can reuse that block while the change counters
 * that Nft bumps after each command show nothing relevant changed. ensured_actions_ remembers, per
 * set, the action whose rule was ensured, so rebuilt sets get their rule back and RepairChainRules
 * can re-add deleted rules. The create-set syntax is learned once and kept under syntax_mu_.
 */
#include "firewall/nft_backend.h"

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/nft_listing.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

// kProbeLimit bounds the availability probe's listing, kBulkLoadLimit bounds a whole AddIPsToSet
// including its retries, and kRebuildPause is the wait before each rebuild retry.
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kBulkLoadLimit = std::chrono::seconds(300);
constexpr auto kRebuildPause = std::chrono::milliseconds(100);

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The tool's message and the run's error together, so every recognised text is seen.
std::string FailureText(const CommandRun& run) {
  // Both sources are combined because the recognised phrases may show up either in the tool's
  // stderr or in the runner's error message.
  std::string text = run.stderr_data;
  if (!run.status.ok()) text += "\n" + ErrorMessage(run.status.error());
  return text;
}

bool IsMissing(const CommandRun& run) {
  std::string t = FailureText(run);
  return Contains(t, "No such file or directory") || Contains(t, "No such set") ||
         Contains(t, "No such table");
}
// Only stderr is checked, so "File exists" appearing only in the run's error message is not
// recognised.
bool IsExisting(const CommandRun& run) { return Contains(run.stderr_data, "File exists"); }
bool IsResourceShortage(std::string_view text) {
  return Contains(text, "Cannot allocate memory") || Contains(text, "No buffer space available");
}
bool IsSyntaxError(const CommandRun& run) {
  // Lowercased first, so "Syntax error" and "syntax error" both match.
  std::string t = Lower(FailureText(run));
  return Contains(t, "syntax error") || Contains(t, "unexpected token") || Contains(t, "expecting");
}

std::string_view ElementType(bool ipv6) { return ipv6 ? "ipv6_addr" : "ipv4_addr"; }

// Copies each view into an owned string, so the argument vector does not depend on the lifetime of
// its sources.
std::vector<std::string> Prefix(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

// For example, TableArgs("add", "set") gives {"add", "set", "inet", kNftTable}; callers append the
// object name and body.
std::vector<std::string> TableArgs(std::string_view verb, std::string_view object) {
  return Prefix({verb, object, "inet", kNftTable});
}

// A listing without set elements ("-t"): the agent's sets may hold a million addresses, whose
// listing is tens of megabytes, over the output cap, where only names, types and flags are read.
std::vector<std::string> TerseTableArgs(std::string_view verb, std::string_view object) {
  return Prefix({"-t", verb, object, "inet", kNftTable});
}

// Every inet table with its chains, rules (with handles) and sets, without set elements: the
// one listing whose cost does not grow with the elements.
const std::vector<std::string>& TerseRulesetArgs() {
  // Built once on first use and shared; callers get a reference and copy only when they change it.
  static const std::vector<std::string> args = {"-t", "-a", "list", "ruleset", "inet"};
  return args;
}

std::string MissingSetError(const std::string& set) {
  // The text contains "No such file or directory", the phrase the missing-checks in this file look
  // for.
  return "Error: No such file or directory; set " + set + " in table inet " +
         std::string(kNftTable);
}

}  // namespace

// The listing shared by the operations of one thread while a ListingReuse lives.
class NftListingScope final : public ListingReuse {
 public:
  // Scopes stack per thread: construction pushes this scope onto current_scope and destruction
  // pops it. They must therefore be destroyed on the same thread and in reverse order of creation.
  explicit NftListingScope(const NftBackend* owner);
  ~NftListingScope() override;
  static NftListingScope* Find(const NftBackend* owner);

  // valid stays false until the first listing is stored; the counters record the backend's change
  // counts taken just before that listing ran.
  bool valid = false;
  std::string table;
  uint64_t set_changes = 0;
  uint64_t rule_changes = 0;

 private:
  const NftBackend* owner_;
  NftListingScope* outer_;
};

namespace {
// thread_local, so a scope on one thread never serves a listing to another thread.
thread_local NftListingScope* current_scope = nullptr;
}  // namespace

NftListingScope::NftListingScope(const NftBackend* owner) : owner_(owner), outer_(current_scope) {
  current_scope = this;
}
NftListingScope::~NftListingScope() { current_scope = outer_; }
// Walks outward from the innermost scope and returns the nearest one that belongs to this backend,
// skipping scopes of other backends.
NftListingScope* NftListingScope::Find(const NftBackend* owner) {
  for (NftListingScope* s = current_scope; s != nullptr; s = s->outer_) {
    if (s->owner_ == owner) return s;
  }
  return nullptr;
}

namespace {

// Appends "<protocol word> saddr @<set> <verdict>" to the command head, giving a rule that applies
// the verdict to packets whose source address is in the set.
std::vector<std::string> RuleArgs(std::vector<std::string> head, bool ipv6, const std::string& set,
                                  std::string_view verdict) {
  head.emplace_back(ProtocolWord(ipv6));
  head.emplace_back("saddr");
  head.push_back("@" + set);
  head.emplace_back(verdict);
  return head;
}

}  // namespace

NftBackend::NftBackend(CommandRunner& runner, ToolVersions& versions, SelfExcludeChecks& checks,
                       const Clock& clock, std::string binary)
    : runner_(runner),
      versions_(versions),
      checks_(checks),
      binary_(std::move(binary)),
      available_(clock, std::chrono::seconds(60), [this, &clock] {
        if (runner_.ResolveBinary(binary_).empty()) return false;
        if (!versions_.IsSufficient(binary_, "nftables", {0, 9, 2})) return false;
        CommandRun run =
            Nft(Context::Background(clock).WithTimeout(kProbeLimit), TerseRulesetArgs(), true);
        if (!run.status.ok()) {
          LogDebug(
              "firewall: nft present but `nft -t list ruleset` failed; treating as unavailable",
              {{"error", StderrOrError(run)}});
          return false;
        }
        return true;
      }) {}

CommandRun NftBackend::Nft(const Context& ctx, const std::vector<std::string>& args, bool capture) {
  // With capture the run's stdout is kept for parsing; without it only stderr is kept, which is
  // enough for commands whose output is not read.
  CommandRun run =
      capture ? runner_.RunCapture(ctx, binary_, args) : runner_.RunStderrOnly(ctx, binary_, args);
  // Counted after the run, so a listing taken while it ran is not taken for a later one.
  NoteChange(args);
  return run;
}

// Leading options such as "-t" and "-a" are skipped to find the verb, and "list" changes nothing.
// For example, {"delete","rule",...} bumps only rule_changes_, while {"add","set",...} or
// {"add","table",...} bump both counters, so a later OwnTable lists again.
void NftBackend::NoteChange(const std::vector<std::string>& args) {
  size_t verb = 0;
  while (verb < args.size() && !args[verb].empty() && args[verb][0] == '-') ++verb;
  if (verb >= args.size() || args[verb] == "list") return;
  std::string_view object = verb + 1 < args.size() ? std::string_view(args[verb + 1]) : "";
  if (object == "element") return;  // elements are never read from the shared listing
  rule_changes_.fetch_add(1);
  if (object != "rule") set_changes_.fetch_add(1);
}

std::unique_ptr<ListingReuse> NftBackend::ReuseListings() {
  // When this thread already has a scope for this backend, a plain ListingReuse is returned, so
  // the outer scope keeps caching and this one's end does not discard it.
  if (NftListingScope::Find(this) != nullptr) return std::make_unique<ListingReuse>();
  return std::make_unique<NftListingScope>(this);
}

Result<std::string> NftBackend::ListOwnTable(const Context& ctx) {
  // The terse ruleset covers every inet table. If it exceeds the output cap, the fallback lists
  // only the agent's table, giving {"-a","-t","list","table","inet",kNftTable}; a missing table
  // there yields an empty string.
  CommandRun run = Nft(ctx, TerseRulesetArgs(), true);
  if (!run.status.ok() && run.status.error().code == kOutputTooLarge) {
    // Inet tables of the host's own can outgrow the output cap: then the agent's table alone.
    std::vector<std::string> own = TerseTableArgs("list", "table");
    own.insert(own.begin(), "-a");
    run = Nft(ctx, own, true);
    if (!run.status.ok() && IsMissing(run)) return std::string();
  }
  if (!run.status.ok()) return FirewallError(run.status.error().code, StderrOrError(run));
  std::optional<std::string_view> block = NftBlock(run.stdout_data, {"table", "inet", kNftTable});
  // An empty string means the agent's table does not exist; callers treat it as absent.
  return block ? std::string(*block) : std::string();
}

// A cached block is reused only while the counters relevant to `need` are unchanged. For example,
// if the scope listed at sets=4, rules=7 and a "delete rule" then made rules=8, Need::kSets is
// still served from the cache but Need::kRules and Need::kAll list again. Without a scope every
// call lists.
Result<std::string> NftBackend::OwnTable(const Context& ctx, Need need) {
  NftListingScope* scope = NftListingScope::Find(this);
  // The counters are read before listing, so a change made while the listing runs leaves the cache
  // stale for the next call.
  const uint64_t sets = set_changes_.load();
  const uint64_t rules = rule_changes_.load();
  if (scope != nullptr && scope->valid && (need == Need::kRules || scope->set_changes == sets) &&
      (need == Need::kSets || scope->rule_changes == rules)) {
    return scope->table;
  }
  ASSIGN_OR_RETURN(std::string table, ListOwnTable(ctx));
  if (scope != nullptr) {
    scope->valid = true;
    scope->table = table;
    scope->set_changes = sets;
    scope->rule_changes = rules;
  }
  return table;
}

bool NftBackend::IsAvailable() { return available_.Get(); }

bool NftBackend::TableExists(const Context& ctx) {
  Result<std::string> table = OwnTable(ctx, Need::kAll);
  // A failed listing reads as an absent table.
  return table.ok() && !table.value().empty();
}

Status NftBackend::EnsureTableAndChain(const Context& ctx) {
  // The scope lets the listing here be reused by later reads in the same call chain.
  std::unique_ptr<ListingReuse> reuse = ReuseListings();
  std::optional<std::string> chain_block;
  {
    // table_mu_ serialises the check-then-create sequence. "File exists" is still tolerated, for
    // creation by another process.
    std::lock_guard lock(table_mu_);
    // A failed listing counts as an absent table (and chain): creating them again is harmless.
    Result<std::string> listed = OwnTable(ctx, Need::kAll);
    std::string table = listed.ok() ? std::move(listed).value() : std::string();
    if (table.empty()) {
      CommandRun run = Nft(ctx, TableArgs("add", "table"), false);
      if (!run.status.ok() && !IsExisting(run)) {
        LogError("Failed to create nftables table.",
                 {{"error", run.status.error()}, {"stderr", run.stderr_data}});
        return FirewallError(kToolFailed, "nft add table failed: " + StderrOrError(run));
      }
    }
    // After the table is added, `table` is still empty, so the chain lookup fails and the chain is
    // added too.
    if (std::optional<std::string_view> chain = NftBlock(table, {"chain", kNftChain})) {
      chain_block = std::string(*chain);
    } else {
      std::vector<std::string> add = TableArgs("add", "chain");
      add.emplace_back(kNftChain);
      add.emplace_back("{ type filter hook input priority 0 ; policy accept ; }");
      CommandRun run = Nft(ctx, add, false);
      if (!run.status.ok() && !IsExisting(run)) {
        LogError("Failed to create nftables chain.",
                 {{"error", run.status.error()}, {"stderr", run.stderr_data}});
        return FirewallError(kToolFailed, "nft add chain failed: " + StderrOrError(run));
      }
      // A new chain has no self-exclusion rule, so the nft check is forgotten, and chain_block
      // stays empty so EnsureSelfExclusion inserts without consulting a listing.
      checks_.Forget("nft");
    }
  }
  // Runs outside table_mu_, so the rule insertion does not hold up other table checks.
  EnsureSelfExclusion(ctx, chain_block);
  return Status::Ok();
}

void NftBackend::EnsureSelfExclusion(const Context& ctx, const std::optional<std::string>& chain) {
  if (!checks_.Due("nft")) return;
  if (chain && ChainHasSelfExclusion(*chain)) return;
  // "insert" without a position places the rule first in the chain, so loopback traffic returns
  // before any set rule can drop it.
  std::vector<std::string> args = Prefix({"insert", "rule", "inet", kNftTable, kNftChain});
  for (const char* w : {"iifname", "lo", "return"}) args.emplace_back(w);
  CommandRun run = Nft(ctx, args, false);
  if (run.status.ok()) return;
  // A chain that vanished meanwhile is re-created, with its rule, by the next operation.
  if (!ListChain(ctx).ok()) return;
  LogWarning("firewall: nft self-exclusion rule could not be ensured",
             {{"error", "nft insert self-exclusion failed: " + StderrOrError(run)}});
  PostCounter("firewall_self_exclude_ensure_failed");
}

Result<std::string> NftBackend::ListChain(const Context& ctx) {
  // Need::kRules lets a listing with unchanged rules be reused even if sets changed since it was
  // taken.
  Result<std::string> table = OwnTable(ctx, Need::kRules);
  if (!table.ok()) {
    return FirewallError(table.error().code,
                         "nft list chain failed: " + ErrorMessage(table.error()));
  }
  std::optional<std::string_view> chain = NftBlock(table.value(), {"chain", kNftChain});
  if (!chain) {
    return FirewallError(kToolFailed,
                         "nft list chain failed: Error: No such file or directory; "
                         "chain " +
                             std::string(kNftChain));
  }
  return std::string(*chain);
}

// Makes sure the table and chain exist before CreateSetLocked issues "add set".
Status NftBackend::CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                             bool counters) {
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  return CreateSetLocked(ctx, set, ttl_sec, ipv6, counters);
}

Status NftBackend::CreateSetLocked(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                   bool ipv6, bool counters) {
  // For example, ipv4, counters and ttl 60 give the separate words: add set inet <table> <set> {
  // type ipv4_addr ; flags interval,timeout ; counter ; timeout 60s ; }. legacy_args gives the
  // same words without the braces and semicolons.
  auto block_args = [&] {
    std::vector<std::string> a = TableArgs("add", "set");
    a.push_back(set);
    for (std::string_view w : {"{", "type"}) a.emplace_back(w);
    a.emplace_back(ElementType(ipv6));
    for (std::string_view w : {";", "flags", "interval,timeout", ";"}) a.emplace_back(w);
    if (counters) a.insert(a.end(), {"counter", ";"});
    if (ttl_sec > 0) a.insert(a.end(), {"timeout", std::to_string(ttl_sec) + "s", ";"});
    a.emplace_back("}");
    return a;
  };
  auto legacy_args = [&] {
    std::vector<std::string> a = TableArgs("add", "set");
    a.push_back(set);
    a.emplace_back("type");
    a.emplace_back(ElementType(ipv6));
    a.insert(a.end(), {"flags", "interval,timeout"});
    if (counters) a.emplace_back("counter");
    if (ttl_sec > 0) a.insert(a.end(), {"timeout", std::to_string(ttl_sec) + "s"});
    return a;
  };
  Syntax syntax;
  {
    ReaderMutexLock lock(syntax_mu_);
    syntax = syntax_;
  }
  auto syntax_name = [](Syntax s) {
    return s == Syntax::kBlock ? "block" : s == Syntax::kLegacy ? "legacy" : "unknown";
  };
  // While the syntax is unknown, block syntax is tried first.
  CommandRun run = Nft(ctx, syntax == Syntax::kLegacy ? legacy_args() : block_args(), false);
  Syntax used = syntax == Syntax::kLegacy ? Syntax::kLegacy : Syntax::kBlock;
  // The legacy retry happens only while the syntax is unknown, and only when the failure reads as
  // a parse error rather than "File exists".
  if (syntax == Syntax::kUnknown && !run.status.ok() && !IsExisting(run) && IsSyntaxError(run)) {
    LogWarning("nft block syntax unsupported; retrying with legacy syntax",
               {{"error", StderrOrError(run)}});
    run = Nft(ctx, legacy_args(), false);
    used = Syntax::kLegacy;
  }
  // "File exists" counts as success; the existing set's type, flags and timeout are not compared
  // with the request.
  if (!run.status.ok() && !IsExisting(run)) {
    LogError("nft add set failed", {{"set", set},
                                    {"syntax", syntax_name(used)},
                                    {"stderr", run.stderr_data},
                                    versions_.VersionLogField(binary_)});
    return FirewallError(kToolFailed, "nft add set failed: " + StderrOrError(run));
  }
  // The syntax is recorded only after success, and a run that ended in "File exists" also counts.
  // After that, every call skips the fallback.
  if (syntax == Syntax::kUnknown) {
    WriterMutexLock lock(syntax_mu_);
    syntax_ = used;
  }
  LogDebug("nft set created",
           {{"set", set}, {"syntax", syntax_name(used)}, {"family", ElementType(ipv6)}});
  return Status::Ok();
}

// The check and the create are separate steps; a set created in between is harmless because
// CreateSet accepts "File exists".
Status NftBackend::CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                     bool ipv6, bool counters) {
  ASSIGN_OR_RETURN(bool exists, SetExists(ctx, set, ipv6));
  if (exists) return Status::Ok();
  return CreateSet(ctx, set, ttl_sec, ipv6, counters);
}

Result<bool> NftBackend::SetExists(const Context& ctx, const std::string& set, bool) {
  Result<std::string> table = OwnTable(ctx, Need::kSets);
  if (!table.ok()) {
    LogError("nft list set failed.", {{"error", table.error()}});
    return FirewallError(table.error().code, "nft list set failed: " + ErrorMessage(table.error()));
  }
  // The lookup is by name in the table block; both families share the one table.
  return NftBlock(table.value(), {"set", set}).has_value();
}

Status NftBackend::DeleteSet(const Context& ctx, const std::string& set) {
  std::vector<std::string> args = TableArgs("delete", "set");
  args.push_back(set);
  CommandRun run = Nft(ctx, args, false);
  // An already missing set counts as deleted, so repeated removals succeed.
  if (run.status.ok() || IsMissing(run)) return Status::Ok();
  return FirewallError(kToolFailed, "nft delete set failed: " + StderrOrError(run));
}

Status NftBackend::RestoreRule(const Context& ctx, const std::string& set, bool ipv6) {
  // The action is copied under actions_mu_ and the rule is ensured after releasing it, since
  // EnsureRulesForAction takes actions_mu_ itself. A set with no remembered action gets no rule.
  std::string action;
  {
    MutexLock lock(actions_mu_);
    auto it = ensured_actions_.find(set);
    if (it == ensured_actions_.end()) return Status::Ok();
    action = it->second;
  }
  Status st = EnsureRulesForAction(ctx, set, ipv6, action);
  if (!st.ok()) {
    LogError("firewall: failed to restore the rule of a rebuilt nft set",
             {{"set", set}, {"action", action}, {"error", st.error()}});
  }
  return st;
}

Status NftBackend::AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                              int64_t ttl_sec, bool ipv6) {
  std::vector<std::string> args = TableArgs("add", "element");
  args.push_back(set);
  args.emplace_back("{");
  args.push_back(ip);
  if (ttl_sec > 0) args.insert(args.end(), {"timeout", std::to_string(ttl_sec) + "s"});
  args.emplace_back("}");
  CommandRun run = Nft(ctx, args, false);
  // A missing set, for instance after an external flush, is re-created with counters and its
  // remembered rule, and then the add is tried once more; a second failure is returned.
  if (!run.status.ok() && IsMissing(run)) {
    Status created = CreateSet(ctx, set, ttl_sec, ipv6, true);
    if (!created.ok()) {
      LogError("Failed to create nft set after add failed.", {{"error", created.error()}});
      return created;
    }
    RETURN_IF_ERROR(RestoreRule(ctx, set, ipv6));
    run = Nft(ctx, args, false);
  }
  if (!run.status.ok()) {
    LogError("nft command failed.", {{"error", run.status.error()},
                                     {"stderr", run.stderr_data},
                                     versions_.VersionLogField(binary_)});
    return FirewallError(kToolFailed, StderrOrError(run));
  }
  return Status::Ok();
}

Status NftBackend::AddIPsToSet(const Context& ctx, const std::string& set,
                               const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                               bool counters) {
  // An empty list returns before anything runs, so no set is created for it.
  if (ips.empty()) return Status::Ok();
  Context load_ctx = ctx.WithTimeout(kBulkLoadLimit);
  Status last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Before attempt 2 or 3 the set is dropped and rebuilt empty with its rule restored, then the
    // whole list is loaded again.
    if (attempt > 1) {
      if (!load_ctx.Sleep(kRebuildPause)) return load_ctx.Err();
      if (Status st = DeleteSet(load_ctx, set); !st.ok()) {
        LogError("firewall: failed to drop nft set before batch retry",
                 {{"set", set}, {"error", st.error()}});
        return st;
      }
      if (Status st = CreateSet(load_ctx, set, ttl_sec, ipv6, counters); !st.ok()) {
        LogError("firewall: failed to rebuild nft set before batch retry",
                 {{"set", set}, {"error", st.error()}});
        return st;
      }
      RETURN_IF_ERROR(RestoreRule(load_ctx, set, ipv6));
    }
    last = LoadElements(load_ctx, set, ips, ttl_sec);
    if (last.ok()) return last;
    std::string text = ErrorMessage(last.error());
    // Only a missing table or set is retried; for example, a failure containing "No such table" on
    // attempt 1 leads to a 100 ms pause, a rebuild and a reload. Any other error ends the loop.
    bool missing = Contains(text, "No such file or directory") || Contains(text, "No such set") ||
                   Contains(text, "No such table");
    if (!missing) break;
    LogDebug("firewall: nft table/set missing during batch add (external flush?)",
             {{"set", set}, {"attempt", attempt}});
  }
  LogError("nft batch command failed.",
           {{"set", set}, {"error", last.error()}, versions_.VersionLogField(binary_)});
  return last;
}

Status NftBackend::LoadElements(const Context& ctx, const std::string& set,
                                const std::vector<std::string>& ips, int64_t ttl_sec) {
  size_t begin = 0;
  // Each script covers the addresses from `begin` up to script.end; success advances `begin`. Runs
  // go to the runner directly, not through Nft, so element loads bump no change counter.
  while (begin < ips.size()) {
    BatchLimits limits = limits_.Get();
    NftScript script = BuildNftLoadScript(set, ips, begin, ttl_sec, limits);
    // The script does the work of one run per statement, so it gets the time of as many runs;
    // the whole load stays within the bulk-load limit of the context.
    Duration limit = runner_.CommandTimeout() * static_cast<int64_t>(script.statements);
    CommandRun run =
        runner_.RunStderrOnlyWithStdin(ctx, binary_, std::move(script.text), {"-f", "-"}, limit);
    if (run.status.ok()) {
      begin = script.end;
      continue;
    }
    std::string_view err = TrimBlanks(run.stderr_data);
    // The trimmed stderr is put in front of the error message when it is not blank, so both
    // resource phrases and missing-set phrases are visible to callers.
    std::string text = err.empty() ? ErrorMessage(run.status.error())
                                   : std::string(err) + ": " + ErrorMessage(run.status.error());
    // Anything but a resource shortage, or a shortage when Halve returns false, ends the load with
    // this error. Scripts already loaded remain in the set.
    if (!IsResourceShortage(text) || !limits_.Halve(limits.count, script.statements)) {
      return FirewallError(run.status.error().code, text);
    }
    // The script was one transaction, so none of it is in the set: it is sent again, cut
    // smaller, from its first statement.
    LogWarning("firewall: nft batch rejected for resources; retrying with a smaller batch",
               {{"set", set},
                {"batch_elements", static_cast<int64_t>(script.end - begin)},
                {"reduced_to", static_cast<int64_t>(limits_.Get().count)}});
  }
  return Status::Ok();
}

Status NftBackend::EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                                        std::string_view action) {
  // An action with no verdict needs no rule, and nothing is remembered for it.
  std::string_view verdict = VerdictForAction(action);
  if (verdict.empty()) return Status::Ok();
  // The scope makes EnsureTableAndChain and ListChain share one listing when nothing changed in
  // between.
  std::unique_ptr<ListingReuse> reuse = ReuseListings();
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  ASSIGN_OR_RETURN(std::string listing, ListChain(ctx));
  // The action is remembered only once the rule is known to exist, so RestoreRule and
  // RepairChainRules act only on rules that were in place.
  auto remember = [&] {
    MutexLock lock(actions_mu_);
    ensured_actions_.insert_or_assign(set, std::string(action));
  };
  if (ChainHasRule(listing, ProtocolWord(ipv6), set, verdict)) {
    remember();
    return Status::Ok();
  }
  // The chain's listing carries the rule handles.
  std::optional<int64_t> position;
  // A failed lookup, or no position found, leads to appending at the end of the chain.
  Result<std::optional<int64_t>> found = FindInsertHandle(listing, set, action);
  if (!found.ok()) {
    LogWarning("firewall: failed to determine nft insert position; appending",
               {{"error", found.error()}, {"set", set}});
  } else {
    position = found.value();
  }
  std::vector<std::string> base = Prefix({"inet", kNftTable, kNftChain});
  if (position) {
    std::vector<std::string> head = Prefix({"insert", "rule"});
    head.insert(head.end(), base.begin(), base.end());
    // "position <handle>" inserts the new rule before the rule with that handle, keeping the
    // priority order FindInsertHandle chose.
    head.insert(head.end(), {"position", std::to_string(*position)});
    CommandRun run = Nft(ctx, RuleArgs(head, ipv6, set, verdict), false);
    if (run.status.ok()) {
      remember();
      return Status::Ok();
    }
    LogWarning(
        "firewall: nft insert rule failed; retrying append",
        {{"error", StderrOrError(run)}, {"set", set}, {"action", action}, {"handle", *position}});
  }
  // Reached when there is no position, or when inserting at it failed (for instance because that
  // rule was deleted meanwhile).
  std::vector<std::string> head = Prefix({"add", "rule"});
  head.insert(head.end(), base.begin(), base.end());
  CommandRun run = Nft(ctx, RuleArgs(head, ipv6, set, verdict), false);
  if (!run.status.ok()) {
    return FirewallError(
        kToolFailed, "nft ensure " + std::string(verdict) + " rule failed: " + StderrOrError(run));
  }
  remember();
  return Status::Ok();
}

Status NftBackend::RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                                     std::string_view reason) {
  {
    // The remembered action is erased first, so neither a rebuild nor a repair re-adds the rules
    // being removed.
    MutexLock lock(actions_mu_);
    ensured_actions_.erase(set);
  }
  std::unique_ptr<ListingReuse> reuse = ReuseListings();
  std::vector<AgentError> errors;
  std::string family(FamilyName(ipv6));
  // One listing serves both actions: the handles of the other action's rules stay valid while
  // this one's are deleted.
  Status ensured = EnsureTableAndChain(ctx);
  Result<std::string> listing =
      ensured.ok() ? ListChain(ctx) : Result<std::string>(ensured.error());
  for (std::string_view action : {kActionAllow, kActionBlock}) {
    if (!ensured.ok()) {
      errors.push_back(ensured.error());
      continue;
    }
    if (!listing.ok()) {
      AgentError e = listing.error();
      LogWarning(
          "firewall: failed to list nft rule handles",
          {{"error", e}, {"reason", reason}, {"set", set}, {"action", action}, {"family", family}});
      errors.push_back(std::move(e));
      continue;
    }
    // The allow and block verdicts are both searched, so the set's rules go whatever action it
    // had, using handles from the same listing.
    for (int64_t handle :
         RuleHandlesForSet(listing.value(), ProtocolWord(ipv6), set, VerdictForAction(action))) {
      std::vector<std::string> del = Prefix({"delete", "rule", "inet", kNftTable, kNftChain});
      del.insert(del.end(), {"handle", std::to_string(handle)});
      CommandRun run = Nft(ctx, del, false);
      // A failed delete is logged and collected; the other handles are still tried.
      if (run.status.ok()) continue;
      AgentError e = FirewallError(kToolFailed, "nft delete rule failed: " + StderrOrError(run));
      LogWarning("firewall: failed to delete nft rule", {{"error", e},
                                                         {"reason", reason},
                                                         {"set", set},
                                                         {"handle", handle},
                                                         {"action", action},
                                                         {"family", family}});
      errors.push_back(std::move(e));
    }
  }
  return CombineErrors(errors);
}

Result<std::string> NftBackend::DetectAction(const Context& ctx, const std::string& set,
                                             bool ipv6) {
  std::unique_ptr<ListingReuse> reuse = ReuseListings();
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  ASSIGN_OR_RETURN(std::string listing, ListChain(ctx));
  // The action is read from the set's rule in the chain, for the protocol word of the given
  // family.
  std::optional<std::string> action = ActionFromChain(listing, ProtocolWord(ipv6), set);
  if (!action) return FirewallError(kToolFailed, "nft rule for " + set + " not found");
  return *action;
}

Result<int64_t> NftBackend::SetTTL(const Context& ctx, const std::string& set, bool) {
  Result<std::string> table = OwnTable(ctx, Need::kSets);
  if (!table.ok()) {
    return FirewallError(table.error().code, "nft list set failed: " + ErrorMessage(table.error()));
  }
  // The TTL comes from the set's declaration in the terse table, so no elements are listed.
  std::optional<std::string_view> block = NftBlock(table.value(), {"set", set});
  if (!block) return FirewallError(kToolFailed, "nft list set failed: " + MissingSetError(set));
  return ParseNftSetTTL(*block);
}

Result<std::vector<SetIP>> NftBackend::GetSetEntries(const Context& ctx, const std::string& set) {
  // Unlike the other reads, this lists the set with its elements, outside any cached listing; a
  // missing set yields an empty list.
  std::vector<std::string> args = TableArgs("list", "set");
  args.push_back(set);
  CommandRun run = Nft(ctx, args, true);
  if (!run.status.ok()) {
    if (Contains(run.stderr_data, "No such file or directory") ||
        Contains(run.stderr_data, "No such set")) {
      LogDebug("NFT set does not exist.", {{"set", set}});
      return std::vector<SetIP>{};
    }
    LogError("nft list set failed.", {{"error", run.status.error()}, {"stderr", run.stderr_data}});
    return FirewallError(kToolFailed, "nft list set failed: " + StderrOrError(run));
  }
  return ParseNftSetElements(run.stdout_data);
}

Result<std::vector<SetDescriptor>> NftBackend::ListSetsWithPrefix(const Context& ctx,
                                                                  std::string_view prefix) {
  Result<std::string> table = OwnTable(ctx, Need::kSets);
  if (!table.ok()) {
    return FirewallError(table.error().code,
                         "nft list table failed: " + ErrorMessage(table.error()));
  }
  return ParseNftSetDescriptors(table.value(), prefix);
}

SnapshotResult NftBackend::SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                               const SnapshotOptions& options) {
  SnapshotResult result;
  // Without entries the terse table is enough and may come from the cache. With entries the full
  // table is listed, and a missing table gives no sets and sets no status.
  if (!options.with_entries) {
    Result<std::string> table = OwnTable(ctx, Need::kAll);
    if (!table.ok()) {
      result.status = FirewallError(table.error().code,
                                    "nft list table failed: " + ErrorMessage(table.error()));
      return result;
    }
    result.sets = ParseNftTableSnapshot(table.value(), prefix, options);
    return result;
  }
  CommandRun run = Nft(ctx, TableArgs("list", "table"), true);
  if (!run.status.ok()) {
    if (!IsMissing(run)) {
      result.status =
          FirewallError(run.status.error().code, "nft list table failed: " + StderrOrError(run));
    }
    return result;
  }
  result.sets = ParseNftTableSnapshot(run.stdout_data, prefix, options);
  return result;
}

Status NftBackend::RepairChainRules(const Context& ctx) {
  std::unique_ptr<ListingReuse> reuse = ReuseListings();
  // A missing table is left missing; repair never creates one.
  if (!TableExists(ctx)) return Status::Ok();
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  std::map<std::string, std::string> ensured;
  {
    MutexLock lock(actions_mu_);
    // A copy is taken so the rules are ensured without holding actions_mu_, which
    // EnsureRulesForAction takes.
    ensured = ensured_actions_;
  }
  if (ensured.empty()) return Status::Ok();
  // After EnsureTableAndChain, this read may be served from the scope when nothing changed
  // meanwhile.
  ASSIGN_OR_RETURN(std::string table, OwnTable(ctx, Need::kAll));
  std::optional<std::string_view> chain = NftBlock(table, {"chain", kNftChain});
  if (!chain) return Status::Ok();       // removed meanwhile: the next directive builds it again
  std::map<std::string, bool> existing;  // set name to IPv6
  for (const SetDescriptor& d : ParseNftSetDescriptors(table, "")) existing[d.name] = d.is_ipv6;
  std::vector<AgentError> errors;
  for (const auto& [set, action] : ensured) {
    auto it = existing.find(set);
    if (it == existing.end()) continue;  // the set is gone: the next directive re-creates it
    // The family comes from the existing set's declared type, so the rule uses the right protocol
    // word.
    if (ChainHasRule(*chain, ProtocolWord(it->second), set, VerdictForAction(action))) continue;
    LogInfo("firewall: restoring a removed nft rule", {{"set", set}, {"action", action}});
    if (Status st = EnsureRulesForAction(ctx, set, it->second, action); !st.ok()) {
      errors.push_back(st.error());
    }
  }
  return CombineErrors(errors);
}

Status NftBackend::TeardownTable(const Context& ctx) {
  {
    // Remembered actions are cleared first, so no later rebuild restores rules into a table that
    // is being removed.
    MutexLock lock(actions_mu_);
    ensured_actions_.clear();
  }
  // Deleting the table also removes its chain, sets and rules; an already missing table counts as
  // success.
  CommandRun run = Nft(ctx, TableArgs("delete", "table"), false);
  if (run.status.ok() || IsMissing(run)) return Status::Ok();
  return FirewallError(kToolFailed, "nft delete table failed: " + StderrOrError(run));
}

}  // namespace sv::firewall
