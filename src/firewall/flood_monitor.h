// FloodMonitor: every `check_interval_s` counts the host's established TCP connections per
// remote address and local port straight from the kernel's tables (/proc/net/tcp, then tcp6),
// and treats an address holding more connections to one port than that port's threshold as a
// flood source. In block mode a source goes into the temporary sets of the first flood tier it
// reaches, for 5 minutes on its first offence and three times longer on each repeat, up to 24
// hours; in log mode it goes into the tier's non-blocking sets, only to be recorded. Each new
// offence becomes one firewall metrics record, at most once per address per cool-down, unless
// a higher-priority allow list covers the address.
//
// Loopback, private, link-local and the host's own addresses are never counted. All the
// monitor's memory is bounded: the count map lives for one scan, the event cache keeps at most
// 10000 addresses, the two block caches 10000 each.
//
// Ownership: keeps references to what FloodMonitorDeps names, which must outlive it.
// Blocking: Run blocks until its context ends; Scan reads the tables and runs firewall tools.
// Thread safety: Run and Scan belong to one thread (the worker); GetReport may be called from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "firewall/block_cache.h"
#include "firewall/block_host_addresses.h"
#include "firewall/firewall_config.h"
#include "firewall/flood_records.h"
#include "firewall/temp_sets.h"

namespace sv::firewall {

inline constexpr size_t kFloodEventCacheLimit = 10000;
inline constexpr int64_t kFloodCacheCapacity = 10000;
inline constexpr std::string_view kFloodTierThreshold = "flood_concurrent";

struct FloodMonitorDeps {
  TempSets* temp_sets = nullptr;
  HostAddressCache* host = nullptr;
  const Clock* clock = nullptr;
  // The current firewall configuration, read on every tick.
  std::function<FirewallConfig()> config;
  // The folder holding the kernel's tables ("net/tcp", "net/tcp6" below it).
  std::string proc_root = "/proc";
  // Unix milliseconds for the records (the cloud-corrected clock); null: the clock's wall time.
  std::function<int64_t()> cloud_now_ms;
  // Address to the name of the higher-priority allow or ignore set that covers it, for the
  // placements given; null: nothing is covered.
  std::function<std::map<std::string, std::string>(const Context&,
                                                   const std::map<std::string, BlockedSet>&)>
      shadowed;
  // Receives the records of a scan that produced any; may be null.
  std::function<void(std::vector<MetricsEntry>)> publish;
  // Receives counter names; may be null.
  std::function<void(std::string_view)> stat;
};

struct FloodBreach {
  std::string address;
  int port = 0;
  int64_t observed = 0;
  int64_t threshold = 0;
};

class FloodMonitor {
 public:
  explicit FloodMonitor(FloodMonitorDeps deps);

  // Ticks until `ctx` ends; each tick re-reads the configuration (a new interval applies from
  // the next tick) and scans when the firewall and flood protection are enabled.
  void Run(const Context& ctx);

  // One scan with `config`.
  void Scan(const Context& ctx, const FloodProtectionConfig& config);

  // The established connection counts of the tables, safety-excluded sources left out.
  std::map<std::pair<std::string, int>, int64_t> CountEstablished(const Context& ctx);

  // The block duration of the address's next flood block; nullopt while it is still blocked.
  std::optional<Duration> FloodBlockTTL(const std::string& address);

  FloodReport GetReport() const;
  BlockCache& block_cache() { return block_cache_; }
  AllTimeBlockCache& all_time() { return all_time_; }
  size_t EventCacheSize() const { return events_.size(); }

 private:
  std::map<std::string, BlockedSet> RecordBreaches(const Context& ctx,
                                                   const std::vector<FloodBreach>& breaches,
                                                   const FloodProtectionConfig& config);
  void PruneEvents(Duration cooldown);
  void Stat(std::string_view name) const;
  int64_t CloudNowMs() const;

  FloodMonitorDeps deps_;
  BlockCache block_cache_;
  AllTimeBlockCache all_time_;
  std::unordered_map<std::string, MonoTime> events_;  // the worker's alone
  mutable Mutex report_mu_;
  FloodReport report_ GUARDED_BY(report_mu_);
};

// The worker body the agent starts with its run workers ("FloodMonitor").
void RunFloodMonitor(const Context& ctx, FloodMonitor& monitor);

}  // namespace sv::firewall
