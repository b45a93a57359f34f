/*
 * Counts established TCP connections per remote address and local port from the proc tables, turns
 * counts above a port's threshold into breaches, and places the offenders into a flood tier's
 * temporary sets through TempSets. Run drives the ticks and calls Scan. Scan calls
 * CountEstablished, then RecordBreaches, which picks a tier and a block length (FloodBlockTTL) and
 * records each successful block in the block cache and the all-time count. Scan then passes the
 * placements through the per-address cool-down in events_ and the shadowed callback, publishes
 * metrics records, and updates the mutex-guarded report that GetReport copies.
 */
#include "firewall/flood_monitor.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/timer.h"
#include "firewall/block_manager.h"
#include "firewall/set_name.h"
#include "os/line_scanner.h"
#include "os/proc_net_tcp.h"

namespace sv::firewall {
namespace {

constexpr size_t kLineBuffer = 64 * 1024;
// ctx is polled only on every 1024th line, so a cancelled scan reads at most 1023 more lines of
// the current table.
constexpr size_t kCancelCheckLines = 1024;
constexpr size_t kInitialKeys = 1024;
// The first block lasts 5 minutes and each earlier block of the address triples it, capped at 1440
// minutes (24 hours) in FloodBlockTTL.
constexpr Duration kFirstBlock = std::chrono::minutes(5);
constexpr Duration kLongestBlock = std::chrono::minutes(1440);

// Counting key taken before any address becomes text: the unmapped remote address and the local
// port, so one source's connections to different ports are counted apart.
struct ConnKey {
  RawAddress remote;
  int port = 0;
  bool operator==(const ConnKey&) const = default;
};

struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const {
    return RawAddressHash()(k.remote) * 31 + static_cast<size_t>(k.port);
  }
};

// A non-positive interval means 30 s, and any other is raised to at least 10 s: 5 gives 10, while
// 45 stays 45.
Duration CheckInterval(const FloodProtectionConfig& config) {
  int64_t s = config.check_interval_s <= 0 ? 30 : std::max<int64_t>(config.check_interval_s, 10);
  return std::chrono::seconds(s);
}

// A non-positive cool-down means 300 s between records for the same address.
Duration Cooldown(const FloodProtectionConfig& config) {
  return std::chrono::seconds(config.event_cooldown_s <= 0 ? 300 : config.event_cooldown_s);
}

}  // namespace

// block_cache_ takes the injected clock, so its blocks expire in that clock's time; both caches
// hold at most 10000 entries.
FloodMonitor::FloodMonitor(FloodMonitorDeps deps)
    : deps_(std::move(deps)),
      block_cache_(*deps_.clock, kFloodCacheCapacity),
      all_time_(kFloodCacheCapacity) {}

void FloodMonitor::Stat(std::string_view name) const {
  if (deps_.stat) deps_.stat(name);
}

// Without a cloud clock, records carry the injected clock's wall time in milliseconds.
int64_t FloodMonitor::CloudNowMs() const {
  return deps_.cloud_now_ms ? deps_.cloud_now_ms() : deps_.clock->WallNowMs();
}

// The first interval comes from the configuration read before the loop, and a changed interval
// replaces the timer, so it applies from the following tick. The loop ends when Wait returns
// false. A disabled firewall or disabled flood protection only skips that tick's scan; the worker
// keeps ticking.
void FloodMonitor::Run(const Context& ctx) {
  FirewallConfig config = deps_.config();
  Duration interval = CheckInterval(config.flood_protection);
  std::unique_ptr<Timer> ticker = Timer::Periodic(*deps_.clock, interval);
  while (ticker->Wait(ctx)) {
    config = deps_.config();
    if (Duration now_interval = CheckInterval(config.flood_protection); now_interval != interval) {
      interval = now_interval;
      ticker = Timer::Periodic(*deps_.clock, interval);
    }
    if (config.enabled && config.flood_protection.enabled) Scan(ctx, config.flood_protection);
  }
}

std::map<std::pair<std::string, int>, int64_t> FloodMonitor::CountEstablished(const Context& ctx) {
  std::unordered_map<ConnKey, int64_t, ConnKeyHash> counts;
  counts.reserve(kInitialKeys);
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    if (ctx.Done()) break;
    std::string path = deps_.proc_root + table;
    size_t line_no = 0;
    SysResult<LineScanResult> scan = ScanFileLines(path, kLineBuffer, [&](std::string_view line) {
      ++line_no;
      if (line_no % kCancelCheckLines == 0 && ctx.Done()) return false;
      if (line_no == 1) return true;  // the header
      if (std::optional<TcpTableRow> row = ParseEstablishedRow(line)) {
        ++counts[ConnKey{row->remote.Unmapped(), row->local_port}];
      }
      return true;
    });
    // A table that cannot be opened is skipped, and the other table still counts.
    if (!scan.ok()) {
      LogDebug("flood: cannot open proc tcp file",
               {{"path", path}, {"error", scan.error().Message()}});
      continue;
    }
    // Counts read before the early end are kept.
    if (scan.value().failed) {
      LogWarning("flood: proc tcp scan ended early; counts may be incomplete",
                 {{"error", scan.value().error.Message()}});
    }
  }

  // Sources are judged once per distinct address, not once per connection.
  std::map<std::pair<std::string, int>, int64_t> out;
  if (counts.empty()) return out;
  // Without a host address cache, the safety check gets an empty list of the host's own addresses.
  std::shared_ptr<const std::vector<std::string>> host =
      deps_.host ? deps_.host->Get() : std::make_shared<const std::vector<std::string>>();
  std::unordered_map<RawAddress, std::optional<std::string>, RawAddressHash> judged;
  for (const auto& [key, n] : counts) {
    // judged keeps one verdict per address, so an address seen on several ports is turned into
    // text and checked only once; nullopt marks an address that is excluded or prints as empty.
    auto [it, fresh] = judged.try_emplace(key.remote);
    if (fresh) {
      std::string text = key.remote.ToString();
      if (!text.empty() && !IsSafetyExcluded(text, *host)) it->second = std::move(text);
    }
    // out is a std::map ordered by address text and then port, and that order carries through to
    // the breaches and the published records.
    if (it->second) out[{*it->second, key.port}] += n;
  }
  return out;
}

std::optional<Duration> FloodMonitor::FloodBlockTTL(const std::string& address) {
  // An address still in the block cache gets no duration, so it is not placed again while its
  // block lasts.
  if (block_cache_.IsBlocked(address)) return std::nullopt;
  int64_t earlier = all_time_.Get(address);
  Duration d = kFirstBlock;
  // The loop stops at the cap, so a large count cannot overflow d. With 5 earlier blocks d is
  // 5·3^5 = 1215 min; with 6 it would be 3645 and is clamped to 1440.
  for (int64_t i = 0; i < earlier && d < kLongestBlock; ++i) d *= 3;
  return std::min(d, kLongestBlock);
}

std::map<std::string, BlockedSet> FloodMonitor::RecordBreaches(
    const Context& ctx, const std::vector<FloodBreach>& breaches,
    const FloodProtectionConfig& config) {
  std::map<std::string, BlockedSet> placed;
  // Without tiers the monitor only detects: nothing is placed and no caches change.
  if (config.tiers.empty()) return placed;
  const bool block_mode = config.IsBlockMode();

  // An address that breaches on several ports is judged by its largest single-port count.
  std::map<std::string, int64_t> largest;
  for (const FloodBreach& b : breaches) {
    if (b.address.empty()) continue;
    int64_t& v = largest[b.address];
    v = std::max(v, b.observed);
  }

  // (tier index, seconds) to its addresses.
  std::map<std::pair<size_t, int64_t>, std::vector<std::string>> groups;
  for (const auto& [address, observed] : largest) {
    std::optional<size_t> tier;
    // The first tier in configuration order wins if its flood_concurrent threshold is positive and
    // at most the count. This test is inclusive, so a threshold of 100 takes a count of 100.
    for (size_t i = 0; i < config.tiers.size(); ++i) {
      auto it = config.tiers[i].thresholds.find(std::string(kFloodTierThreshold));
      if (it != config.tiers[i].thresholds.end() && it->second > 0 && it->second <= observed) {
        tier = i;
        break;
      }
    }
    if (!tier) continue;
    // Log mode keeps seconds at 0, so all addresses of one tier share one group.
    int64_t seconds = 0;
    if (block_mode) {
      std::optional<Duration> ttl = FloodBlockTTL(address);
      if (!ttl) continue;
      seconds = std::chrono::duration_cast<std::chrono::seconds>(*ttl).count();
    }
    // Grouping by tier and duration lets one Place call cover every address that shares both.
    groups[{*tier, seconds}].push_back(address);
  }

  for (const auto& [group, addresses] : groups) {
    // A wipe disables the firewall before it removes anything: place nothing from then on.
    if (!deps_.config().enabled) break;
    const auto& [tier, seconds] = group;
    Placement placement = deps_.temp_sets->Place(
        ctx, addresses, block_mode ? kActionBlock : kActionAllow, seconds, config.tiers[tier]);
    // Only the addresses that Place put into a set are escalated and returned. A failed placement
    // leaves no block and no all-time count, so the next scan tries that address again.
    for (auto& [address, set] : placement.sets) {
      if (block_mode) {
        all_time_.Increment(address);
        block_cache_.Block(address, std::chrono::seconds(seconds));
      }
      placed[address] = std::move(set);
    }
  }
  if (!placed.empty()) Stat(block_mode ? "flood_temporary_ip_block" : "flood_logged_ip");
  return placed;
}

void FloodMonitor::Scan(const Context& ctx, const FloodProtectionConfig& config) {
  const int64_t start_ms = CloudNowMs();
  const MonoTime started = deps_.clock->MonotonicNow();
  const bool block_mode = config.IsBlockMode();

  std::map<std::pair<std::string, int>, int64_t> counts = CountEstablished(ctx);
  if (ctx.Done()) return;  // the agent is stopping: partial counts place nothing
  std::vector<FloodBreach> breaches;
  for (const auto& [key, n] : counts) {
    int64_t threshold = config.ThresholdForPort(key.second);
    // A breach needs a count strictly above the port's threshold; a non-positive threshold
    // disables the port.
    if (threshold > 0 && n > threshold) breaches.push_back({key.first, key.second, n, threshold});
  }
  std::map<std::string, BlockedSet> placed;
  if (!breaches.empty()) {
    placed = RecordBreaches(ctx, breaches, config);
    // Counted once per scan that has any breach, even when nothing gets placed.
    Stat("flood_threshold_exceeded");
  }
  const int64_t end_ms = CloudNowMs();

  // A record's packets is the address's largest single-port connection count, gathered only for
  // placed addresses.
  std::map<std::string, int64_t> largest;
  for (const FloodBreach& b : breaches) {
    if (placed.count(b.address) == 0) continue;
    int64_t& v = largest[b.address];
    v = std::max(v, b.observed);
  }

  const MonoTime now = deps_.clock->MonotonicNow();
  const Duration cooldown = Cooldown(config);
  std::map<std::string, BlockedSet> events;
  for (const auto& [address, set] : placed) {
    auto it = events_.find(address);
    // Within the cool-down an address is not reported again. Its time is stored before the
    // shadowed check, so a covered address also waits out the cool-down.
    if (it != events_.end() && now - it->second < cooldown) continue;
    events_[address] = now;
    events[address] = set;
  }

  std::vector<MetricsEntry> records;
  std::map<std::string, std::string> covered;
  if (block_mode && !events.empty() && deps_.shadowed) covered = deps_.shadowed(ctx, events);
  for (const auto& [address, set] : events) {
    if (auto c = covered.find(address); c != covered.end()) {
      LogDebug("flood: offender covered by higher-priority ignore list; not reporting",
               {{"ip", address}, {"set", c->second}});
      continue;
    }
    records.push_back(MetricsEntry{.start = start_ms,
                                   .end = end_ms,
                                   .entry = address,
                                   .key = set.key,
                                   .action = block_mode ? "block" : "ignore",
                                   .family = set.is_ipv6 ? "ipv6" : "ipv4",
                                   .version = set.version,
                                   .packets = largest[address],
                                   .bytes = 0,
                                   .timeout_sec = set.ttl_sec,
                                   .set = set.set_name});
  }
  // Pruning after this scan's insertions keeps events_ within the limit even when one scan adds
  // more than 10000 addresses.
  PruneEvents(cooldown);

  // Taken before records is moved into publish.
  const int64_t published = static_cast<int64_t>(records.size());
  if (!records.empty() && deps_.publish) deps_.publish(std::move(records));

  const int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deps_.clock->MonotonicNow() - started)
          .count();
  // Only the report is shared across threads. A scan cancelled after counting returned earlier and
  // is not counted here.
  MutexLock lock(report_mu_);
  ++report_.num_scans;
  report_.scan_elapsed_time_ms += elapsed_ms;
  report_.breaches_detected += static_cast<int64_t>(breaches.size());
  report_.events_published += published;
  (block_mode ? report_.ips_blocked : report_.ips_logged) += static_cast<int64_t>(placed.size());
}

void FloodMonitor::PruneEvents(Duration cooldown) {
  const MonoTime now = deps_.clock->MonotonicNow();
  // Entries at least one cool-down old can no longer suppress a record, so they are dropped first.
  std::erase_if(events_, [&](const auto& e) { return now - e.second >= cooldown; });
  if (events_.size() <= kFloodEventCacheLimit) return;
  // Keep the newest entries: the cut-off is the time of the limit-th newest one.
  std::vector<MonoTime> times;
  times.reserve(events_.size());
  for (const auto& e : events_) times.push_back(e.second);
  const size_t surplus = events_.size() - kFloodEventCacheLimit;
  // nth_element puts the surplus-th oldest time at index surplus-1 without a full sort. With 10500
  // entries and a limit of 10000, surplus is 500 and the cut-off is the 500th oldest time.
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(surplus - 1),
                   times.end());
  const MonoTime cutoff = times[surplus - 1];
  size_t to_drop = surplus;
  // Drops the entries older than the cut-off, then as many at the cut-off as still needed.
  std::erase_if(events_, [&](const auto& e) {
    // Fewer than surplus entries are strictly older than the cut-off, so this pass cannot drop
    // below the limit, and the next pass removes ties. If all 10500 entries share one time, this
    // pass drops none and the next drops 500.
    if (to_drop > 0 && e.second < cutoff) {
      --to_drop;
      return true;
    }
    return false;
  });
  std::erase_if(events_, [&](const auto& e) {
    if (to_drop > 0 && e.second == cutoff) {
      --to_drop;
      return true;
    }
    return false;
  });
}

FloodReport FloodMonitor::GetReport() const {
  MutexLock lock(report_mu_);
  return report_;
}

void RunFloodMonitor(const Context& ctx, FloodMonitor& monitor) { monitor.Run(ctx); }

}  // namespace sv::firewall
