// The firewall debug snapshot: one large diagnostic record about the host firewall for the
// debug report. It holds what the agent believes (configuration, backends, tool versions, the
// metrics window, command statistics, registered temporary sets), what the kernel really holds
// (raw rule dumps and every managed set with its elements), and the host conditions that often
// explain why blocks do not work or why connections drop anyway: connection-tracking pressure,
// rules that bypass connection tracking, rate-limiting rules of other tools (CSF and LFD among
// them), listening-socket states, and which rate-limiting primitives the kernel supports.
//
// Everything here only reads. The one probe that hands rules to `nft` runs it in check mode
// (`nft -c`), so nothing is applied. No collector fails the whole: each records its own failure
// in its `error` (or `errors`) member and the rest is still filled. No secret is collected: the
// configuration's address-list directives (whose URLs may carry credentials) are left out, and
// of the CSF configuration only the rate-limiting keys are kept.
//
// The text parsers below are pure functions over what the tools and the kernel print, fed
// fixture strings in tests and fuzzed.
//
// Blocking: GenerateFirewallDebug runs every firewall tool a few times and reads /proc.
// Thread safety: free functions; GenerateFirewallDebug may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_writer.h"
#include "firewall/block_host_addresses.h"
#include "firewall/firewall.h"
#include "firewall/firewall_config.h"
#include "firewall/firewall_metrics.h"
#include "firewall/flood_records.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {

// A dump line with double-quoted text (backslash escapes inside) removed, so comments cannot
// match.
std::string StripQuotedText(std::string_view line);
// A trimmed dump line that counts as a rule: not empty, not a comment (`#`), not a policy line
// (`:`), not a chain declaration (`-N `).
bool IsDumpRuleLine(std::string_view trimmed);

struct RuleCounts {
  int64_t notrack = 0;  // iptables, ip6tables and nftables together
  int64_t notrack_nft = 0;
  int64_t rate_limit = 0;
  int64_t rate_limit_nft = 0;
  int64_t conn_limit = 0;
  int64_t conn_limit_nft = 0;
  int64_t csf_chain = 0;
  bool operator==(const RuleCounts&) const = default;
};
// Counts over the dumps of `iptables-save`, `ip6tables-save` and `nft list ruleset`.
RuleCounts CountDumpRules(std::string_view iptables, std::string_view ip6tables,
                          std::string_view nft);

struct ConntrackStat {
  int64_t entries = 0;  // from the first processor's row
  int64_t invalid = 0, insert_failed = 0, drop = 0, early_drop = 0, found = 0, insert = 0;
  int64_t cpu_rows = 0;
  bool operator==(const ConntrackStat&) const = default;
};
// `/proc/net/stat/nf_conntrack`: a header naming the columns, one hexadecimal row per processor.
ConntrackStat ParseConntrackStat(std::string_view text);

// The keys of `csf.conf` the report keeps, from its `KEY = "value"` lines.
std::map<std::string, std::string> ParseCsfSettings(std::string_view text);

struct PortStateCounts {
  int64_t port = 0, established = 0, syn_recv = 0, time_wait = 0;
};
// Socket states by local port over the rows of /proc/net/tcp and tcp6, headers included.
class PortStateTally {
 public:
  // One line of a table; the first line of each table is its header.
  void AddRow(std::string_view line);
  // The listening ports with their counts, busiest first (then by port), at most `limit`.
  std::vector<PortStateCounts> Busiest(size_t limit) const;
  int64_t listening_ports() const;
  int64_t time_wait_total() const { return time_wait_total_; }

 private:
  std::map<int64_t, PortStateCounts> ports_;
  std::map<int64_t, bool> listening_;
  int64_t time_wait_total_ = 0;
};

// The probe ruleset handed to `nft -c -f -`: a dynamic set updated under a rate limit.
std::string_view RatePrimitiveProbeRuleset();

struct FirewallDebugSources {
  Firewall* firewall = nullptr;
  std::function<FirewallConfig()> config;
  TempSets* temp_sets = nullptr;             // may be null
  HostAddressCache* host = nullptr;          // may be null
  const FirewallMetrics* metrics = nullptr;  // may be null
  // Prefix of the kernel and host files read (/proc, /etc/csf, /var/run); "" on a real host.
  std::string root;
};

// generateFirewallDebug: the record as one JSON object, with `flood_report` when given.
std::string GenerateFirewallDebug(const Context& ctx, const FirewallDebugSources& sources,
                                  const std::optional<FloodReport>& flood_report);

}  // namespace sv::firewall
