// The interface every firewall backend implements (nftables; ipset with iptables; firewalld)
// and the do-nothing backend that stands in when no tool is usable. A backend drives the host's
// own firewall tool as child processes; it keeps managed sets (named as set_name.h says) and one
// rule per set that applies the set's action to packets whose source is in it.
//
// Families are a bool: true for IPv6. Actions are "allow", "ignore" and "block" (set_name.h).
//
// Blocking: every operation except Name and IsAvailable may run tools and blocks until they end;
// each honours the context's cancellation and deadline.
// Thread safety: implementations may be called from any number of threads at once; each change
// is one atomic tool command or script.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sv::firewall {

inline constexpr std::string_view kBackendNft = "nft";
inline constexpr std::string_view kBackendFirewalld = "firewalld";
inline constexpr std::string_view kBackendIpset = "ipset";
inline constexpr std::string_view kBackendNoop = "noop";

// The element limit of every ipset the ipset and firewalld backends create: room for the longest
// list a directive may download (64 MiB of lines of at least four bytes). ipset's own default,
// 65,536, would refuse a longer list part-way.
inline constexpr int64_t kIpsetMaxElements = 16777216;

// One element of a set as the tool lists it.
struct SetIP {
  std::string ip;  // address or network
  int64_t packets = 0;
  int64_t bytes = 0;
  int64_t ttl_sec = 0;  // the element's configured timeout; 0 when none
  bool operator==(const SetIP&) const = default;
};

struct SetDescriptor {
  std::string name;
  bool is_ipv6 = false;
  std::string backend;
  bool has_counters = false;
  std::string family;  // "ipv4" or "ipv6"
  bool operator==(const SetDescriptor&) const = default;
};

struct ManagedSetSnapshot {
  SetDescriptor descriptor;
  int64_t ttl_sec = 0;
  std::string action;          // "allow", "block", or "unknown" for a rule whose verdict is neither
  std::vector<SetIP> entries;  // only when the options ask for them
};

struct SnapshotOptions {
  bool with_entries = false;
  // Entries are read for sets whose action is listed here; empty means every action.
  std::vector<std::string> entry_actions;
  bool WantsEntries(std::string_view action) const;
};

// A snapshot may be partial: then `sets` holds what could be read and `status` is the error
// "firewall: managed set snapshot incomplete".
struct SnapshotResult {
  std::vector<ManagedSetSnapshot> sets;
  Status status;
};

// Held by a caller that runs several operations in a row (one payload of directives): while it
// lives, the backend may answer the listings of those operations on this thread from one listing
// of its own state, taken again only after the agent changed that state. Destroy it on the thread
// that made it.
class ListingReuse {
 public:
  virtual ~ListingReuse() = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // A scope of shared listings (see ListingReuse); null when the backend does not share them.
  virtual std::unique_ptr<ListingReuse> ReuseListings() { return nullptr; }

  // Adds one element with `ttl_sec` as its timeout.
  virtual Status AddIPToSet(const Context& ctx, const std::string& set, const std::string& ip,
                            int64_t ttl_sec, bool ipv6) = 0;
  // Adds every element, each with `ttl_sec` as its timeout (none when 0). An element already
  // present is no error.
  virtual Status AddIPsToSet(const Context& ctx, const std::string& set,
                             const std::vector<std::string>& ips, int64_t ttl_sec, bool ipv6,
                             bool counters) = 0;
  // Creates a set of addresses and networks, with a default element timeout when ttl_sec > 0
  // and per-element counters when asked; creates the backend's table or chain first.
  virtual Status CreateSet(const Context& ctx, const std::string& set, int64_t ttl_sec, bool ipv6,
                           bool counters) = 0;
  virtual Status CreateSetIfAbsent(const Context& ctx, const std::string& set, int64_t ttl_sec,
                                   bool ipv6, bool counters) = 0;
  // A missing set is no error. The set must have no rule left.
  virtual Status DeleteSet(const Context& ctx, const std::string& set) = 0;
  // "allow" or "block" from the rule that references the set; an error when no rule is found
  // (callers then treat the set as "block").
  virtual Result<std::string> DetectAction(const Context& ctx, const std::string& set,
                                           bool ipv6) = 0;
  // Makes sure the rule applying `action` to the set exists, placed by priority.
  virtual Status EnsureRulesForAction(const Context& ctx, const std::string& set, bool ipv6,
                                      std::string_view action) = 0;
  // A missing set gives an empty list.
  virtual Result<std::vector<SetIP>> GetSetEntries(const Context& ctx, const std::string& set) = 0;
  virtual bool IsAvailable() = 0;
  virtual Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context& ctx,
                                                                std::string_view prefix) = 0;
  virtual std::string_view Name() const = 0;
  // Removes every rule of the backend's chain that references the set, for both actions.
  // `reason` only goes into logs.
  virtual Status RemoveRulesForSet(const Context& ctx, const std::string& set, bool ipv6,
                                   std::string_view reason) = 0;
  virtual Result<bool> SetExists(const Context& ctx, const std::string& set, bool ipv6) = 0;
  // The set's default element timeout; 0 when none.
  virtual Result<int64_t> SetTTL(const Context& ctx, const std::string& set, bool ipv6) = 0;
  // Every set with the prefix that a rule references, sorted by name.
  virtual SnapshotResult SnapshotManagedSets(const Context& ctx, std::string_view prefix,
                                             const SnapshotOptions& options) = 0;

  // Rule maintenance (the firewall ticker): where something removed them, re-creates the
  // backend's chain, its jump, the loopback exclusion at the chain's head, and the rule of every
  // set this backend placed a rule for that still exists. Repairs only what still partly exists:
  // a table or chain that was never created, or was removed whole, is left to the next directive.
  // On an unchanged host it lists once per tool and changes nothing. The default does nothing.
  virtual Status RepairChainRules(const Context&) { return Status::Ok(); }
};

// Optional: a backend that can change a set's counters flag in place, without the set ever
// leaving the rules that use it. Callers test for it at run time.
class CountersReconciler {
 public:
  virtual ~CountersReconciler() = default;
  virtual Status ReconcileSetCounters(const Context& ctx, const std::string& set, bool ipv6,
                                      bool counters) = 0;
};

// Answers every operation with success and empty results; never available. Tests derive
// backends that differ only in their name and probe from it.
class NoopBackend : public Backend {
 public:
  Status AddIPToSet(const Context&, const std::string&, const std::string&, int64_t,
                    bool) override {
    return Status::Ok();
  }
  Status AddIPsToSet(const Context&, const std::string&, const std::vector<std::string>&, int64_t,
                     bool, bool) override {
    return Status::Ok();
  }
  Status CreateSet(const Context&, const std::string&, int64_t, bool, bool) override {
    return Status::Ok();
  }
  Status CreateSetIfAbsent(const Context&, const std::string&, int64_t, bool, bool) override {
    return Status::Ok();
  }
  Status DeleteSet(const Context&, const std::string&) override { return Status::Ok(); }
  Result<std::string> DetectAction(const Context&, const std::string&, bool) override {
    return std::string("block");
  }
  Status EnsureRulesForAction(const Context&, const std::string&, bool, std::string_view) override {
    return Status::Ok();
  }
  Result<std::vector<SetIP>> GetSetEntries(const Context&, const std::string&) override {
    return std::vector<SetIP>{};
  }
  bool IsAvailable() override { return false; }
  Result<std::vector<SetDescriptor>> ListSetsWithPrefix(const Context&, std::string_view) override {
    return std::vector<SetDescriptor>{};
  }
  std::string_view Name() const override { return kBackendNoop; }
  Status RemoveRulesForSet(const Context&, const std::string&, bool, std::string_view) override {
    return Status::Ok();
  }
  Result<bool> SetExists(const Context&, const std::string&, bool) override { return false; }
  Result<int64_t> SetTTL(const Context&, const std::string&, bool) override { return int64_t{0}; }
  SnapshotResult SnapshotManagedSets(const Context&, std::string_view,
                                     const SnapshotOptions&) override {
    return {};
  }
};

}  // namespace sv::firewall
