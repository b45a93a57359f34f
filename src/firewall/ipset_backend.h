// The ipset backend ("ipset"), for hosts without a usable nftables. Each managed set is a kernel
// ipset of type hash:net (family inet or inet6, always created with a default element timeout,
// 0 meaning none, per-element counters when asked) managed with the `ipset` tool; the rules that
// use the sets live in the iptables chain `SORVEL_AGENT` (IptablesChain) for both families.
// Element lists are loaded by one `ipset restore --exist` fed from standard input.
//
// Sets are created with room for 16777216 elements (the kernel's default of 65536 would refuse
// a large list part-way), which covers any address list the agent accepts for download.
//
// Available when `ipset` (6.22 or later), `iptables` (1.4.13 or later) and `ip6tables` resolve and
// the kernel's xt_set match loads (probed once per process with `iptables -m set --help`).
//
// Ownership: keeps references to the runner, the tool versions and the self-exclusion check
// times, which must outlive it.
// Blocking: every operation except Name runs tools and blocks until they end (time limits in
// CommandRunner; a bulk load at most 300 s).
// Thread safety: every method may be called from any thread.
#pragma once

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
#include "firewall/ipset_listing.h"
#include "firewall/iptables_chain.h"
#include "firewall/self_exclusion.h"
#include "firewall/tool_version.h"

namespace sv::firewall {

// The set a counters change is rebuilt in before it is swapped with the real one.
inline constexpr std::string_view kIpsetSwapSet = "sorvel_ctr_swap_tmp";

struct IpsetTools {
  std::string ipset = "ipset";
  std::string iptables = "iptables";
  std::string ip6tables = "ip6tables";
};

class IpsetBackend final : public Backend, public CountersReconciler {
 public:
  IpsetBackend(CommandRunner& runner, ToolVersions& versions, SelfExcludeChecks& checks,
               const Clock& clock, IpsetTools tools = {});

  Status AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                    int64_t ttl_sec, bool ipv6) override;
  // One `ipset restore --exist` of "add <set> <ip> timeout <ttl>" lines; the family and counters
  // flags are not used (the set already has them).
  Status AddIPsToSet(const Context& ctx, const std::string& set,
                     const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                     bool counters) override;
  // An existing set is an error.
  Status CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                   bool counters) override;
  Status CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                           bool counters) override;
  Status DeleteSet(const Context& ctx, const std::string& set) override;
  Result<std::string> DetectAction(const Context& ctx, const std::string& set, bool ipv6) override;
  Status EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                              std::string_view action) override;
  Result<std::vector<SetIP>> GetSetEntries(const Context& ctx, const std::string& set) override;
  bool IsAvailable() override;
  Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context& ctx,
                                                        std::string_view prefix) override;
  std::string_view Name() const override { return kBackendIpset; }
  Status RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                           std::string_view reason) override;
  Result<bool> SetExists(const Context& ctx, const std::string& set, bool ipv6) override;
  Result<int64_t> SetTTL(const Context& ctx, const std::string& set, bool ipv6) override;
  SnapshotResult SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                     const SnapshotOptions& options) override;

  // Rebuilds the set so that its counters flag matches: the entries are loaded into
  // kIpsetSwapSet, which is then swapped with the set, so the rules that name the set keep
  // matching throughout.
  Status ReconcileSetCounters(const Context& ctx, const std::string& set, bool ipv6, bool counters);
  // Every ipset on the host, in the tool's order.
  Result<std::vector<std::string>> ListAllIpsetNames(const Context& ctx);
  // Whether the kernel's xt_set match works; asked once per process.
  bool ProbeXtSetModule();
  IptablesChain& chain() { return chain_; }

 private:
  struct Listing {
    CommandRun run;
    IpsetListReader reader;
  };
  // `ipset list <set>` streamed into a reader; stops reading after the header unless
  // `entries` says which members to keep (decided from the header).
  Listing ListSet(const Context& ctx, const std::string& set,
                  const std::function<bool(const IpsetHeader&)>& entries);
  CommandRun Ipset(const Context& ctx, const std::vector<std::string>& args);
  void LogIpsetFailure(std::string_view msg, const CommandRun& run);

  CommandRunner& runner_;
  ToolVersions& versions_;
  const Clock& clock_;
  const IpsetTools tools_;
  IptablesChain chain_;
  Mutex probe_mu_;
  std::optional<bool> xt_set_ GUARDED_BY(probe_mu_);
};

}  // namespace sv::firewall
