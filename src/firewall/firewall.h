// The host firewall: the entry points the rest of the agent uses to drive kernel firewall rules
// through the host's own tools. One Firewall per process, built by the agent's wiring.
//
// It owns the command runner (fixed tool directories and environment, time limit, output caps,
// per-command metrics), the tool-version cache, the self-exclusion check times, the registered
// backends (nftables) and the backend selection, which happens once, on the first call that needs
// a backend (or InitializeBackend). When no tool is usable the do-nothing backend is active and
// every operation succeeds without effect; callers that care test Backend::Name() for "noop".
//
// Operations never leave a managed set without its rule through the agent's own doing and never
// touch tables, chains or sets the agent does not own. Failures come back as values; nothing here
// throws or ends the process.
//
// Ownership: the ProcessRunner and Clock given to the constructor must outlive the Firewall;
// backends handed out as shared pointers stay valid while anyone holds them.
// Blocking: every operation except the accessors runs tools and blocks until they end, within
// the command time limit per run (and 300 s for a bulk load), and honours the context.
// Thread safety: every method may be called from any number of threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "firewall/backend.h"
#include "firewall/backend_selection.h"
#include "firewall/command_runner.h"
#include "firewall/firewalld_backend.h"
#include "firewall/ipset_backend.h"
#include "firewall/nft_backend.h"
#include "firewall/placement_gate.h"
#include "firewall/self_exclusion.h"
#include "firewall/tool_version.h"
#include "os/process_runner.h"

namespace sv::firewall {

struct FirewallOptions {
  // Where tools named without a '/' are looked for, in order.
  std::vector<std::string> tool_dirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
  // The nftables tool: a name looked up in tool_dirs, or an absolute path.
  std::string nft_binary = "nft";
  // The firewalld backend's tools and configuration file.
  FirewalldOptions firewalld;
  // The ipset backend's tools, named likewise.
  IpsetTools ipset_tools;
};

class Firewall {
 public:
  Firewall(ProcessRunner& processes, const Clock& clock, FirewallOptions options = {});
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // Selects the backend once per process; later calls return the stored result.
  Status InitializeBackend() { return selector_.Initialize(); }
  // Never null; selects first when needed.
  std::shared_ptr<Backend> ActiveBackend() { return selector_.Active(); }
  std::string PreferredBackend() { return selector_.PreferredName(); }
  std::vector<std::shared_ptr<Backend>> EnumerableBackends() { return selector_.Enumerable(); }
  std::shared_ptr<Backend> FindBackend(std::string_view name) { return selector_.Find(name); }
  // Every registered backend, available or not, in registration order.
  const std::vector<std::shared_ptr<Backend>>& RegisteredBackends() const {
    return selector_.Registered();
  }

  // On the active backend.
  Status EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                              std::string_view action);
  Status RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                           std::string_view reason);
  Status DeleteSet(const Context& ctx, const std::string& set);
  // Validates every entry for the family first and adds nothing when one is bad
  // ("validation failed: invalid ip \"x\"").
  Status AddIPsToSet(const Context& ctx, const std::string& set,
                     const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                     bool counters);

  // The time limit of every tool run (`command_timeout_s`); zero or below means 60 s.
  void SetCommandTimeout(Duration limit) { runner_.SetCommandTimeout(limit); }
  std::map<std::string, CommandMetrics> CommandMetricsSnapshot() const { return runner_.Metrics(); }
  SelfExcludeChecks& self_exclude_checks() { return checks_; }
  // Admits placements into the temporary sets; the wipe closes it before it removes anything.
  PlacementGate& placement_gate() { return placement_gate_; }
  NftBackend& nft() { return *nft_; }
  // The runner every tool invocation goes through (the debug snapshot's dumps and probes).
  CommandRunner& runner() { return runner_; }
  FirewalldBackend& firewalld() { return *firewalld_; }
  IpsetBackend& ipset() { return *ipset_; }

 private:
  static std::vector<std::shared_ptr<Backend>> Register(std::shared_ptr<NftBackend> nft,
                                                        std::shared_ptr<FirewalldBackend> firewalld,
                                                        std::shared_ptr<IpsetBackend> ipset);

  CommandRunner runner_;
  ToolVersions versions_;
  SelfExcludeChecks checks_;
  PlacementGate placement_gate_;
  std::shared_ptr<NftBackend> nft_;
  std::shared_ptr<FirewalldBackend> firewalld_;
  std::shared_ptr<IpsetBackend> ipset_;
  BackendSelector selector_;
};

}  // namespace sv::firewall
