// The agent's iptables chain `SORVEL_AGENT` (table filter) for IPv4 (`iptables`) and IPv6
// (`ip6tables`): reached by a jump at the head of INPUT, its first rule returns loopback traffic,
// and each managed set gets two rules per action, TCP then UDP,
//   -m set --match-set <set> src -p tcp -j DROP      (block; RETURN for allow)
// kept ordered by set priority, allow before block at equal priority. Nothing outside that chain
// and the jump is touched.
//
// Every command except the rule listing runs with `-w 5` (wait for the xtables lock) until the
// tool is seen to reject that option; then it runs without it for the process's life. Both
// iptables variants are understood: the nf_tables variant's "is incompatible, use 'nft' tool"
// means a missing chain, as the legacy variant's "No chain/target/match by that name" does.
//
// A chain check that could not complete (a hung or locked tool, an unexpected answer) is not
// retried for 10 seconds; callers get the same error meanwhile instead of each waiting for a
// tool in turn.
//
// Ownership: keeps references to the runner, the tool versions and the self-exclusion check
// times, which must outlive it.
// Blocking: every operation except the accessors runs the tools.
// Thread safety: every method may be called from any thread; chain setup is serialised per
// family.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/command_runner.h"
#include "firewall/self_exclusion.h"
#include "firewall/tool_version.h"

namespace sv::firewall {

inline constexpr std::string_view kIptablesChain = "SORVEL_AGENT";
// The error code of a chain check that did not complete; its message begins with
// "chain probe did not complete: ".
inline constexpr std::string_view kChainProbeIncomplete = "firewall_chain_probe_incomplete";

// What the tools' messages mean.
bool IptablesMissingChain(std::string_view text);
bool IptablesMissingRule(std::string_view text);
bool IptablesMissingMatch(std::string_view text);
bool IptablesRejectsWait(std::string_view text);

class IptablesChain {
 public:
  IptablesChain(CommandRunner& runner, ToolVersions& versions, SelfExcludeChecks& checks,
                const Clock& clock, std::string iptables = "iptables",
                std::string ip6tables = "ip6tables");

  const std::string& Tool(bool ipv6) const { return ipv6 ? ip6tables_ : iptables_; }

  // Runs the family's tool with `-w 5` in front while the tool accepts it.
  CommandRun Run(const Context& ctx, bool ipv6, const std::vector<std::string>& args);

  // Creates the chain, the INPUT jump and the loopback rule where missing.
  Status EnsureSetup(const Context& ctx, bool ipv6);
  Result<bool> ChainExists(const Context& ctx, bool ipv6);
  Result<bool> JumpRuleExists(const Context& ctx, bool ipv6);
  // `-S SORVEL_AGENT` as printed (no `-w`).
  Result<std::string> ListRules(const Context& ctx, bool ipv6);

  // The two rules of `set` for `action` ("allow"/"ignore" RETURN, "block" DROP; others do
  // nothing), placed by priority; only the missing ones are inserted.
  Status EnsureRules(const Context& ctx, const std::string& set, bool ipv6,
                     std::string_view action);
  // Deletes one instance of each rule of `set` (both protocols, both targets) from the chain and
  // from INPUT. Rules, chains or sets already gone are no error.
  Status RemoveRules(const Context& ctx, const std::string& set, bool ipv6,
                     std::string_view reason);
  // "allow" or "block" from the first rule of `set`; "block" with an error when none.
  Result<std::string> DetectAction(const Context& ctx, const std::string& set, bool ipv6);
  // Removes every INPUT jump, then flushes and deletes the chain.
  Status Teardown(const Context& ctx, bool ipv6);

  // Whether the tool was seen to reject `-w`.
  bool WaitRejected(bool ipv6) const { return no_wait_[ipv6 ? 1 : 0].load(); }

 private:
  struct Remembered {
    AgentError error;
    MonoTime at;
  };
  struct Family {
    Mutex mu;
    std::optional<Remembered> probe_failure GUARDED_BY(mu);
  };

  Status SetupLocked(const Context& ctx, bool ipv6);
  void EnsureSelfExclusion(const Context& ctx, bool ipv6);
  Status InsertRule(const Context& ctx, const std::string& set, bool ipv6, std::string_view proto,
                    std::string_view target, int64_t position);
  Status EnsureRulesPerCall(const Context& ctx, const std::string& set, bool ipv6,
                            std::string_view action, std::string_view target);
  std::vector<std::string> RuleSpec(const std::string& set, std::string_view proto,
                                    std::string_view target) const;

  CommandRunner& runner_;
  ToolVersions& versions_;
  SelfExcludeChecks& checks_;
  const Clock& clock_;
  const std::string iptables_;
  const std::string ip6tables_;
  std::atomic<bool> no_wait_[2] = {false, false};
  Family families_[2];
};

}  // namespace sv::firewall
