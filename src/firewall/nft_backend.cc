#include "firewall/nft_backend.h"

#include <utility>

#include "base/log.h"
#include "firewall/firewall_error.h"
#include "firewall/nft_listing.h"
#include "firewall/set_name.h"

namespace sv::firewall {
namespace {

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
  std::string text = run.stderr_data;
  if (!run.status.ok()) text += "\n" + ErrorMessage(run.status.error());
  return text;
}

bool IsMissing(const CommandRun& run) {
  std::string t = FailureText(run);
  return Contains(t, "No such file or directory") || Contains(t, "No such set") ||
         Contains(t, "No such table");
}
bool IsExisting(const CommandRun& run) { return Contains(run.stderr_data, "File exists"); }
bool IsResourceShortage(std::string_view text) {
  return Contains(text, "Cannot allocate memory") || Contains(text, "No buffer space available");
}
bool IsSyntaxError(const CommandRun& run) {
  std::string t = Lower(FailureText(run));
  return Contains(t, "syntax error") || Contains(t, "unexpected token") || Contains(t, "expecting");
}

std::string_view ElementType(bool ipv6) { return ipv6 ? "ipv6_addr" : "ipv4_addr"; }

std::vector<std::string> Prefix(std::initializer_list<std::string_view> words) {
  std::vector<std::string> out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

std::vector<std::string> TableArgs(std::string_view verb, std::string_view object) {
  return Prefix({verb, object, "inet", kNftTable});
}

// A listing without set elements ("-t"): the agent's sets may hold a million addresses, whose
// listing is tens of megabytes, over the output cap, where only names, types and flags are read.
std::vector<std::string> TerseTableArgs(std::string_view verb, std::string_view object) {
  return Prefix({"-t", verb, object, "inet", kNftTable});
}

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
            Nft(Context::Background(clock).WithTimeout(kProbeLimit), {"list", "tables"}, true);
        if (!run.status.ok()) {
          LogDebug("firewall: nft present but `nft list tables` failed; treating as unavailable",
                   {{"error", StderrOrError(run)}});
          return false;
        }
        return true;
      }) {}

CommandRun NftBackend::Nft(const Context& ctx, const std::vector<std::string>& args, bool capture) {
  return capture ? runner_.RunCapture(ctx, binary_, args)
                 : runner_.RunStderrOnly(ctx, binary_, args);
}

bool NftBackend::IsAvailable() { return available_.Get(); }

bool NftBackend::TableExists(const Context& ctx) {
  CommandRun run = Nft(ctx, {"list", "tables"}, true);
  return run.status.ok() && TablesListingHasTable(run.stdout_data, "inet", kNftTable);
}

Status NftBackend::EnsureTableAndChain(const Context& ctx) {
  {
    std::lock_guard lock(table_mu_);
    if (!TableExists(ctx)) {
      CommandRun run = Nft(ctx, TableArgs("add", "table"), false);
      if (!run.status.ok() && !IsExisting(run)) {
        LogError("Failed to create nftables table.",
                 {{"error", run.status.error()}, {"stderr", run.stderr_data}});
        return FirewallError(kToolFailed, "nft add table failed: " + StderrOrError(run));
      }
    }
    std::vector<std::string> chain = TableArgs("list", "chain");
    chain.emplace_back(kNftChain);
    if (!Nft(ctx, chain, true).status.ok()) {
      std::vector<std::string> add = TableArgs("add", "chain");
      add.emplace_back(kNftChain);
      add.emplace_back("{ type filter hook input priority 0 ; policy accept ; }");
      CommandRun run = Nft(ctx, add, false);
      if (!run.status.ok() && !IsExisting(run)) {
        LogError("Failed to create nftables chain.",
                 {{"error", run.status.error()}, {"stderr", run.stderr_data}});
        return FirewallError(kToolFailed, "nft add chain failed: " + StderrOrError(run));
      }
      checks_.Forget("nft");
    }
  }
  EnsureSelfExclusion(ctx);
  return Status::Ok();
}

void NftBackend::EnsureSelfExclusion(const Context& ctx) {
  if (!checks_.Due("nft")) return;
  Result<std::string> listing = ListChain(ctx);
  if (listing.ok() && ChainHasSelfExclusion(listing.value())) return;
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
  std::vector<std::string> args = TableArgs("list", "chain");
  args.emplace_back(kNftChain);
  CommandRun run = Nft(ctx, args, true);
  if (!run.status.ok()) {
    return FirewallError(kToolFailed, "nft list chain failed: " + StderrOrError(run));
  }
  return std::move(run.stdout_data);
}

Status NftBackend::CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                             bool counters) {
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  return CreateSetLocked(ctx, set, ttl_sec, ipv6, counters);
}

Status NftBackend::CreateSetLocked(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                   bool ipv6, bool counters) {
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
  CommandRun run = Nft(ctx, syntax == Syntax::kLegacy ? legacy_args() : block_args(), false);
  Syntax used = syntax == Syntax::kLegacy ? Syntax::kLegacy : Syntax::kBlock;
  if (syntax == Syntax::kUnknown && !run.status.ok() && !IsExisting(run) && IsSyntaxError(run)) {
    LogWarning("nft block syntax unsupported; retrying with legacy syntax",
               {{"error", StderrOrError(run)}});
    run = Nft(ctx, legacy_args(), false);
    used = Syntax::kLegacy;
  }
  if (!run.status.ok() && !IsExisting(run)) {
    LogError("nft add set failed", {{"set", set},
                                    {"syntax", syntax_name(used)},
                                    {"stderr", run.stderr_data},
                                    versions_.VersionLogField(binary_)});
    return FirewallError(kToolFailed, "nft add set failed: " + StderrOrError(run));
  }
  if (syntax == Syntax::kUnknown) {
    WriterMutexLock lock(syntax_mu_);
    syntax_ = used;
  }
  LogDebug("nft set created",
           {{"set", set}, {"syntax", syntax_name(used)}, {"family", ElementType(ipv6)}});
  return Status::Ok();
}

Status NftBackend::CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                     bool ipv6, bool counters) {
  ASSIGN_OR_RETURN(bool exists, SetExists(ctx, set, ipv6));
  if (exists) return Status::Ok();
  return CreateSet(ctx, set, ttl_sec, ipv6, counters);
}

Result<bool> NftBackend::SetExists(const Context& ctx, const std::string& set, bool) {
  std::vector<std::string> args = TerseTableArgs("list", "set");
  args.push_back(set);
  CommandRun run = Nft(ctx, args, false);
  if (run.status.ok()) return true;
  if (IsMissing(run)) return false;
  LogError("nft list set failed.", {{"error", run.status.error()}, {"stderr", run.stderr_data}});
  return FirewallError(kToolFailed, "nft list set failed: " + StderrOrError(run));
}

Status NftBackend::DeleteSet(const Context& ctx, const std::string& set) {
  std::vector<std::string> args = TableArgs("delete", "set");
  args.push_back(set);
  CommandRun run = Nft(ctx, args, false);
  if (run.status.ok() || IsMissing(run)) return Status::Ok();
  return FirewallError(kToolFailed, "nft delete set failed: " + StderrOrError(run));
}

Status NftBackend::RestoreRule(const Context& ctx, const std::string& set, bool ipv6) {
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
  if (ips.empty()) return Status::Ok();
  Context load_ctx = ctx.WithTimeout(kBulkLoadLimit);
  Status last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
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
    std::string text = err.empty() ? ErrorMessage(run.status.error())
                                   : std::string(err) + ": " + ErrorMessage(run.status.error());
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
  std::string_view verdict = VerdictForAction(action);
  if (verdict.empty()) return Status::Ok();
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  ASSIGN_OR_RETURN(std::string listing, ListChain(ctx));
  auto remember = [&] {
    MutexLock lock(actions_mu_);
    ensured_actions_.insert_or_assign(set, std::string(action));
  };
  if (ChainHasRule(listing, ProtocolWord(ipv6), set, verdict)) {
    remember();
    return Status::Ok();
  }
  std::optional<int64_t> position;
  std::vector<std::string> with_handles = Prefix({"-a", "list", "chain", "inet", kNftTable});
  with_handles.emplace_back(kNftChain);
  CommandRun handles = Nft(ctx, with_handles, true);
  Result<std::optional<int64_t>> found =
      handles.status.ok() ? FindInsertHandle(handles.stdout_data, set, action)
                          : Result<std::optional<int64_t>>(FirewallError(
                                kToolFailed, "nft list chain failed: " + StderrOrError(handles)));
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
    MutexLock lock(actions_mu_);
    ensured_actions_.erase(set);
  }
  std::vector<AgentError> errors;
  std::string family(FamilyName(ipv6));
  for (std::string_view action : {kActionAllow, kActionBlock}) {
    if (Status st = EnsureTableAndChain(ctx); !st.ok()) {
      errors.push_back(st.error());
      continue;
    }
    std::vector<std::string> args = Prefix({"-a", "list", "chain", "inet", kNftTable});
    args.emplace_back(kNftChain);
    CommandRun listing = Nft(ctx, args, true);
    if (!listing.status.ok()) {
      AgentError e = FirewallError(kToolFailed, "nft list chain failed: " + StderrOrError(listing));
      LogWarning(
          "firewall: failed to list nft rule handles",
          {{"error", e}, {"reason", reason}, {"set", set}, {"action", action}, {"family", family}});
      errors.push_back(std::move(e));
      continue;
    }
    for (int64_t handle : RuleHandlesForSet(listing.stdout_data, ProtocolWord(ipv6), set,
                                            VerdictForAction(action))) {
      std::vector<std::string> del = Prefix({"delete", "rule", "inet", kNftTable, kNftChain});
      del.insert(del.end(), {"handle", std::to_string(handle)});
      CommandRun run = Nft(ctx, del, false);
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
  RETURN_IF_ERROR(EnsureTableAndChain(ctx));
  ASSIGN_OR_RETURN(std::string listing, ListChain(ctx));
  std::optional<std::string> action = ActionFromChain(listing, ProtocolWord(ipv6), set);
  if (!action) return FirewallError(kToolFailed, "nft rule for " + set + " not found");
  return *action;
}

Result<int64_t> NftBackend::SetTTL(const Context& ctx, const std::string& set, bool) {
  std::vector<std::string> args = TerseTableArgs("list", "set");
  args.push_back(set);
  CommandRun run = Nft(ctx, args, true);
  if (!run.status.ok()) {
    return FirewallError(kToolFailed, "nft list set failed: " + StderrOrError(run));
  }
  return ParseNftSetTTL(run.stdout_data);
}

Result<std::vector<SetIP>> NftBackend::GetSetEntries(const Context& ctx, const std::string& set) {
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
  CommandRun run = Nft(ctx, TerseTableArgs("list", "table"), true);
  if (!run.status.ok()) {
    if (IsMissing(run)) return std::vector<SetDescriptor>{};
    return FirewallError(run.status.error().code, "nft list table failed: " + StderrOrError(run));
  }
  return ParseNftSetDescriptors(run.stdout_data, prefix);
}

SnapshotResult NftBackend::SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                               const SnapshotOptions& options) {
  SnapshotResult result;
  CommandRun run =
      Nft(ctx, options.with_entries ? TableArgs("list", "table") : TerseTableArgs("list", "table"),
          true);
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

Status NftBackend::TeardownTable(const Context& ctx) {
  {
    MutexLock lock(actions_mu_);
    ensured_actions_.clear();
  }
  CommandRun run = Nft(ctx, TableArgs("delete", "table"), false);
  if (run.status.ok() || IsMissing(run)) return Status::Ok();
  return FirewallError(kToolFailed, "nft delete table failed: " + StderrOrError(run));
}

}  // namespace sv::firewall
