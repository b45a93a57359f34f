/*
 * Scans the kernel's TCP table on a tick and tracks remote addresses that hold more connections
 * than a configured limit. Run waits on the request channel, bounded by the next tick's deadline.
 * It answers report requests with Answer, or else calls Tick, which re-reads the settings and
 * calls Scan. Scan counts connections per remote IP, records the ones over the limit in items_,
 * trims items_ to the truncate limit, and adds to counters_. items_, counters_ and the interval
 * are touched only on the worker's thread; requests_ and each request's own reply channel are the
 * only state that crosses threads.
 */
#include "monitor/tcp_monitor.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "monitor/tcp_monitor_table.h"

namespace sv::monitor {

// ips_over_limit is a std::map, so the addresses are written sorted, followed by the three
// counters in a fixed order.
void TCPMonitorReport::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("ips_over_limit");
  w.BeginObject();
  for (const auto& [ip, count] : ips_over_limit) w.Member(ip, count);
  w.EndObject();
  w.Member("max_num_entries", max_num_entries);
  w.Member("num_scans", num_scans);
  w.Member("scan_elapsed_time_ms", scan_elapsed_time_ms);
  w.EndObject();
}

Duration TcpScanInterval(const TcpMonitorSettings& s) {
  // For example, time_between_scans_sec 60 gives 60 seconds, while 0, a negative value, or a
  // disabled monitor gives the 600-second default.
  if (!s.enabled || s.time_between_scans_sec <= 0) return kDefaultTcpScanInterval;
  return std::chrono::seconds(s.time_between_scans_sec);
}

TCPMonitor::TCPMonitor(Deps deps) : d_(std::move(deps)) {
  interval_ = TcpScanInterval(d_.settings());
}

bool TCPMonitor::Tick() {
  const TcpMonitorSettings s = d_.settings();
  // A limit of 0 or less means no scan at all: Tick returns false and leaves the counters
  // untouched.
  if (!s.enabled || s.max_tolerable_connections <= 0) return false;
  return Scan(s);
}

bool TCPMonitor::Scan(const TcpMonitorSettings& s) {
  const Clock& clock = *d_.clock;
  const MonoTime start = clock.MonotonicNow();
  std::unordered_map<std::string, int64_t> counts;
  // Every connection counts, whatever its state. The key is the remote IP text, so an IPv4-mapped
  // IPv6 remote is counted apart from its plain IPv4 form.
  auto read =
      ForEachTCPConnection(d_.table_path, [&](const TCPConnection& c) { ++counts[c.remote.ip]; });
  if (!read.ok()) {
    LogError("opening tcp file (" + d_.table_path + ")", {{"error", read.error().details}});
    return false;
  }
  const int64_t now_ms = clock.WallNowMs();
  for (const auto& [ip, count] : counts) {
    if (count <= s.max_tolerable_connections) continue;
    auto it = items_.find(ip);
    // An address keeps its highest count, and last_seen moves only when that count rises. For
    // example, 6 followed later by 4 stays 6, with the time of the 6.
    if (it == items_.end() || it->second.count < count) items_[ip] = TCPMonitorItem{count, now_ms};
  }
  // A truncate limit below 1 falls back to 1000.
  const size_t limit =
      static_cast<size_t>(s.truncate_limit < 1 ? kDefaultTcpTruncateLimit : s.truncate_limit);
  if (items_.size() > limit) {
    std::vector<std::pair<std::string, TCPMonitorItem>> all(items_.begin(), items_.end());
    // Most recently updated first; the address breaks ties so the cut is deterministic.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (a.second.last_seen != b.second.last_seen) return a.second.last_seen > b.second.last_seen;
      return a.first < b.first;
    });
    all.resize(limit);
    items_ = std::map<std::string, TCPMonitorItem>(all.begin(), all.end());
  }
  // Reading the interval only after a completed scan is what lets a monitor that was enabled later
  // keep its old tick until its first scan. The flag tells Run to restart its ticker.
  const Duration next = TcpScanInterval(d_.settings());
  if (next != interval_) {
    interval_ = next;
    interval_changed_ = true;
  }
  counters_.scan_elapsed_time_ms +=
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow() - start).count();
  ++counters_.num_scans;
  // This is the largest number of connections parsed in any single scan, not a sum across scans: a
  // table of 18 lines gives 18.
  counters_.max_num_entries =
      std::max(counters_.max_num_entries, static_cast<int64_t>(read.value()));
  return true;
}

void TCPMonitor::Answer(const ReplySlot& slot) {
  TCPMonitorReport report = counters_;
  for (const auto& [ip, item] : items_) report.ips_over_limit[ip] = item.count;
  // A requester that already gave up has closed its slot: keep the data for the next one.
  if (!slot->TrySend(std::move(report))) return;
  items_.clear();
  counters_ = TCPMonitorReport{};
}

void TCPMonitor::Run(const Context& ctx) {
  const Clock& clock = *d_.clock;
  // The first tick comes one interval after Run starts.
  MonoTime next_tick = clock.MonotonicNow() + interval_;
  while (!ctx.Done()) {
    Context until_tick = ctx.WithDeadline(next_tick);
    if (std::optional<ReplySlot> slot = requests_.Receive(until_tick)) {
      Answer(*slot);
      continue;
    }
    // Receive gave nothing, either because the tick deadline passed or because ctx ended; only the
    // latter stops the loop.
    if (ctx.Done()) break;
    // The wait ended before the tick was due, so the loop waits again.
    if (clock.MonotonicNow() < next_tick) continue;
    Tick();
    if (interval_changed_) {
      interval_changed_ = false;
      // A changed interval is measured from now rather than from the old schedule.
      next_tick = clock.MonotonicNow() + interval_;
    } else {
      next_tick += interval_;
      // A tick that ran late does not fire a burst of catch-up scans.
      if (next_tick <= clock.MonotonicNow()) next_tick = clock.MonotonicNow() + interval_;
    }
  }
}

Result<TCPMonitorReport> TCPMonitor::RequestReport(const Context& ctx, Duration limit) {
  // With a capacity of 1, the monitor's TrySend can succeed without waiting for the requester to
  // be receiving.
  auto slot = std::make_shared<Channel<TCPMonitorReport>>(1);
  Context wait = ctx.WithTimeout(limit);
  // Send waits until the worker takes the request or the limit ends. A monitor that never runs
  // never takes one.
  if (!requests_.Send(slot, wait)) {
    return NewAgentError("tcp_monitor_timeout", "the tcp monitor took no report request in time");
  }
  if (auto report = slot->Receive(wait)) return std::move(*report);
  // Closing the slot makes any later TrySend fail, so Answer keeps its list for the next
  // requester.
  slot->Close();
  // The monitor may have answered between the time-out and the close.
  if (auto report = slot->TryReceive()) return std::move(*report);
  return NewAgentError("tcp_monitor_timeout", "no tcp monitor report within the time limit");
}

}  // namespace sv::monitor
