// The nftables backend ("nft"). Everything the agent creates lives in one table, `inet
// sorvel_agent`, with one base chain `sorvel_agent_input` hooked on input (policy accept), whose
// first rule returns loopback traffic so the agent never drops the host's own traffic. Each
// managed set gets one rule: `ip saddr @<set> drop` for a block list, `... return` for an allow
// list (`ip6` for IPv6 sets), kept ordered by the sets' priority, allow before block at equal
// priority. Nothing outside that table is ever touched.
//
// A long element list goes to one `nft -f -` process as one script of batch statements
// (nft_batch.h); memory shortage cuts it smaller. A set that someone
// else deleted during a load is rebuilt and reloaded (up to twice), and gets back the rule this
// backend last ensured for it, so a rebuilt set never sits in the table without its rule.
//
// Listings: everything that reads no set element (does the table, chain, set or rule exist,
// where does a rule go, which sets are managed) comes from one terse listing of the inet
// ruleset with rule handles (`nft -t -a list ruleset inet`), whose cost does not grow with the
// elements of the sets: nft reads every element of every set for any other listing, terse or
// not, which takes longer than loading them at a million addresses. Inside a ListingReuse scope
// (ReuseListings) the listing is shared by the operations on that thread until the agent changes
// the table's sets or rules (on any thread); outside one, each operation lists once.
//
// Ownership: the backend keeps references to the runner, the tool versions and the
// self-exclusion check times, which must outlive it.
// Blocking: every operation runs `nft` and blocks until it ends (time limits in CommandRunner;
// bulk loads at most 300 s in all).
// Thread safety: every method may be called from any thread; table-and-chain creation is
// serialised; everything else relies on each change being one atomic nft command or script.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/backend.h"
#include "firewall/command_runner.h"
#include "firewall/nft_batch.h"
#include "firewall/self_exclusion.h"
#include "firewall/tool_version.h"

namespace sv::firewall {

inline constexpr std::string_view kNftTable = "sorvel_agent";
inline constexpr std::string_view kNftChain = "sorvel_agent_input";

class NftBackend final : public Backend {
 public:
  // `binary`: the tool's name (looked up by the runner) or an absolute path.
  NftBackend(CommandRunner& runner, ToolVersions& versions, SelfExcludeChecks& checks,
             const Clock& clock, std::string binary = "nft");

  Status AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                    int64_t ttl_sec, bool ipv6) override;
  Status AddIPsToSet(const Context& ctx, const std::string& set,
                     const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                     bool counters) override;
  Status CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                   bool counters) override;
  Status CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                           bool counters) override;
  Status DeleteSet(const Context& ctx, const std::string& set) override;
  Result<std::string> DetectAction(const Context& ctx, const std::string& set, bool ipv6) override;
  Status EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                              std::string_view action) override;
  Result<std::vector<SetIP>> GetSetEntries(const Context& ctx, const std::string& set) override;
  // `nft` resolves, is at least 0.9.2, and the terse ruleset listing succeeds within 5 s; kept
  // 60 s.
  bool IsAvailable() override;
  Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context& ctx,
                                                        std::string_view prefix) override;
  std::string_view Name() const override { return kBackendNft; }
  Status RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                           std::string_view reason) override;
  Result<bool> SetExists(const Context& ctx, const std::string& set, bool ipv6) override;
  Result<int64_t> SetTTL(const Context& ctx, const std::string& set, bool ipv6) override;
  SnapshotResult SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                     const SnapshotOptions& options) override;
  std::unique_ptr<ListingReuse> ReuseListings() override;
  // When the table exists: table, chain and loopback rule as EnsureTableAndChain, then the rule
  // of every set this backend ensured one for that still exists, from one listing.
  Status RepairChainRules(const Context& ctx) override;

  // Creates the table, the chain and the loopback rule where missing.
  Status EnsureTableAndChain(const Context& ctx);
  // Whether `table inet sorvel_agent` exists (a failed listing counts as absent).
  bool TableExists(const Context& ctx);
  // Deletes the table with its chain, rules and sets; a missing table is no error.
  Status TeardownTable(const Context& ctx);
  // The chain's block, rules with their handles, as the terse ruleset listing prints it.
  Result<std::string> ListChain(const Context& ctx);
  BatchLimits CurrentBatchLimits() const { return limits_.Get(); }

 private:
  enum class Syntax { kUnknown, kBlock, kLegacy };
  // What a caller reads of the listing: the sets, the rules, or both.
  enum class Need { kSets, kRules, kAll };

  // Runs nft; a run that may have changed the table's sets or rules is counted as a change.
  CommandRun Nft(const Context& ctx, const std::vector<std::string>& args, bool capture);
  void NoteChange(const std::vector<std::string>& args);
  // The agent's table block as the terse listing shows it; "" when there is no table. Taken
  // from the thread's ListingReuse scope while no change of what `need` reads happened since.
  Result<std::string> OwnTable(const Context& ctx, Need need);
  Result<std::string> ListOwnTable(const Context& ctx);
  Status CreateSetLocked(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                         bool counters);
  // `chain`: the chain's block as listed, nullopt when the chain was just created (empty).
  void EnsureSelfExclusion(const Context& ctx, const std::optional<std::string>& chain);
  Status LoadElements(const Context& ctx, const std::string& set,
                      const std::vector<std::string>& ips, int64_t ttl_sec);
  // After a set was rebuilt: the rule this backend last ensured for it, if any.
  Status RestoreRule(const Context& ctx, const std::string& set, bool ipv6);

  CommandRunner& runner_;
  ToolVersions& versions_;
  SelfExcludeChecks& checks_;
  const std::string binary_;
  CachedProbe available_;
  NftBatchLimits limits_;

  std::mutex table_mu_;  // serialises table and chain creation
  SharedMutex syntax_mu_;
  Syntax syntax_ GUARDED_BY(syntax_mu_) = Syntax::kUnknown;
  // Changes made by the agent: sets (and the table and chain) and rules.
  std::atomic<uint64_t> set_changes_{0};
  std::atomic<uint64_t> rule_changes_{0};
  Mutex actions_mu_;
  std::map<std::string, std::string> ensured_actions_ GUARDED_BY(actions_mu_);
};

}  // namespace sv::firewall
