// The firewalld backend ("firewalld"), for hosts where firewalld runs on its iptables backend:
// rules added straight with iptables would vanish at firewalld's next reload, so the chain
// SORVEL_AGENT, its jump from INPUT and the set rules are firewalld direct rules, written to the
// running and to the permanent configuration alike; they survive reloads and restarts.
//
// Sets are kernel ipsets of type hash:net, handled exactly as the ipset backend handles them
// (one `ipset restore` script per bulk load, so a 100,000-address list costs one process and no
// firewalld bus round trip); firewalld is involved only in rules. The two backends therefore
// share sets and never clean up each other's.
//
// Direct priorities: jump 0 (from INPUT, which firewalld places in INPUT_direct), loopback
// return -1, a set rule priority*10 + rank (allow and ignore 0, block 1, other 2), so a lower
// set priority is evaluated first and allow precedes block at equal priority.
//
// Every firewall-cmd run is a bus round trip of a second or more on a busy host: chain and jump
// are checked at most once per 30 s per family, the direct rule dumps are cached for 5 s (any
// change through this backend empties the cache), and adding what is already there is success.
//
// Ownership: keeps references to the runner, the tool versions and the clock, which must outlive
// it.
// Blocking: every operation except Name runs tools (IsAvailable at most once per 60 s).
// Thread safety: every method may be called from any thread; chain-and-jump checks are
// serialised by one mutex, the dump cache has its own; other commands run concurrently.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/backend.h"
#include "firewall/command_runner.h"
#include "firewall/firewalld_listing.h"
#include "firewall/tool_version.h"

namespace sv::firewall {

inline constexpr std::string_view kFirewalldChain = "SORVEL_AGENT";

struct FirewalldOptions {
  // Tool names (looked up by the runner) or absolute paths.
  std::string firewall_cmd = "firewall-cmd";
  std::string ipset = "ipset";
  std::string iptables = "iptables";
  std::string ip6tables = "ip6tables";
  // firewalld's configuration: a host whose firewalld runs on nftables is not served here.
  std::string config_path = "/etc/firewalld/firewalld.conf";
};

class FirewalldBackend final : public Backend {
 public:
  FirewalldBackend(CommandRunner& runner, ToolVersions& versions, const Clock& clock,
                   FirewalldOptions options = {});

  // Sets (ipset).
  Status AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                    int64_t ttl_sec, bool ipv6) override;
  Status AddIPsToSet(const Context& ctx, const std::string& set,
                     const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                     bool counters) override;
  // An existing set is an error (as with the ipset backend).
  Status CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                   bool counters) override;
  Status CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                           bool counters) override;
  Status DeleteSet(const Context& ctx, const std::string& set) override;
  Result<std::vector<SetIP>> GetSetEntries(const Context& ctx, const std::string& set) override;
  Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context& ctx,
                                                        std::string_view prefix) override;
  Result<bool> SetExists(const Context& ctx, const std::string& set, bool ipv6) override;
  Result<int64_t> SetTTL(const Context& ctx, const std::string& set, bool ipv6) override;
  SnapshotResult SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                     const SnapshotOptions& options) override;
  // From the rules in force (`iptables -S SORVEL_AGENT`).
  Result<std::string> DetectAction(const Context& ctx, const std::string& set, bool ipv6) override;

  // Rules (firewalld direct interface).
  // Every action other than allow is treated as block.
  Status EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                              std::string_view action) override;
  // The set's direct rules in both configurations, then any plain iptables rule for it.
  Status RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                           std::string_view reason) override;
  // ipset, iptables and ip6tables usable (versions, xt_set match), firewall-cmd present,
  // firewalld not configured for nftables, and `firewall-cmd --state` says running within 5 s.
  // Kept 60 s.
  bool IsAvailable() override;
  std::string_view Name() const override { return kBackendFirewalld; }

  // Chain, jump and loopback rule of the family, permanent and running; skipped for 30 s after a
  // success, and a failed probe is answered again for 10 s without running anything.
  Status EnsureChainAndJump(const Context& ctx, bool ipv6);
  // Removes every direct rule that refers to an "sv."-named set which no longer exists as an
  // ipset, in both configurations and families (a permanent rule naming a vanished set would
  // break firewalld's next reload). Rules naming other sets are never touched.
  Status PurgeOrphanRegistryRules(const Context& ctx);
  // The wipe: jumps, loopback rule and chain of both families and configurations, then any plain
  // iptables chain of the same name.
  Status TeardownDirect(const Context& ctx);

  // The direct priority of a set rule; 0 for a name that is not a managed set.
  static int64_t DirectPriority(std::string_view set, std::string_view action);

 private:
  CommandRun FirewallCmd(const Context& ctx, bool permanent, const std::vector<std::string>& words,
                         bool capture);
  // A failure whose effect already holds is success.
  Status RunDirect(const Context& ctx, bool permanent, const std::vector<std::string>& words);
  bool DesiredStateHolds(const Context& ctx, bool permanent, const std::vector<std::string>& words);
  // Running configuration, then permanent; stops at the first failure.
  Status ApplyDirectBoth(const Context& ctx, const std::vector<std::string>& words);
  Result<std::vector<DirectRuleFields>> DirectRulesWith(const Context& ctx, bool permanent,
                                                        std::string_view family,
                                                        std::string_view text);
  Status RemoveDirectRule(const Context& ctx, bool permanent, const DirectRuleFields& fields);
  void ForgetDumps();
  void EnsureSelfExclusion(const Context& ctx, std::string_view family, bool* running_changed);
  Status RemoveSelfExclusion(const Context& ctx, bool permanent, std::string_view family);
  Status EnsureChainAndJumpLocked(const Context& ctx, bool ipv6, bool* running_changed)
      REQUIRES(chain_mu_);

  CommandRun Ipset(const Context& ctx, const std::vector<std::string>& args, bool capture);
  // iptables or ip6tables with "-w 5" in front (dropped for good when the tool rejects it).
  CommandRun Iptables(const Context& ctx, bool ipv6, std::vector<std::string> args, bool capture,
                      bool wait = true);
  Status RemovePlainIptablesRules(const Context& ctx, const std::string& set, bool ipv6);
  Status TeardownPlainChain(const Context& ctx, bool ipv6);
  Result<std::string> ListChainRules(const Context& ctx, bool ipv6);
  Result<IpsetListing> ListSet(const Context& ctx, const std::string& set, bool terse,
                               bool* missing);
  Result<std::vector<std::string>> ListSetNames(const Context& ctx);
  bool IpsetUsable();
  bool FirewalldRunning();

  CommandRunner& runner_;
  ToolVersions& versions_;
  const Clock& clock_;
  const FirewalldOptions options_;
  CachedProbe available_;

  Mutex xt_set_mu_;
  std::optional<bool> xt_set_ GUARDED_BY(xt_set_mu_);
  Mutex wait_mu_;
  std::map<bool, bool> wait_rejected_ GUARDED_BY(wait_mu_);  // per family

  struct Dump {
    std::string text;
    MonoTime expiry;
  };
  Mutex dump_mu_;
  std::map<bool, Dump> dumps_ GUARDED_BY(dump_mu_);  // per permanent flag

  struct ChainState {
    std::optional<MonoTime> last_success;
    std::optional<AgentError> failure;
    MonoTime failure_time;
  };
  Mutex chain_mu_;
  std::map<bool, ChainState> chain_ GUARDED_BY(chain_mu_);  // per family
};

}  // namespace sv::firewall
