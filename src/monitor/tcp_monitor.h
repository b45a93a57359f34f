// TCPMonitor: a light periodic look at the host's IPv4 TCP table. Remote addresses holding more
// connections than `max_tolerable_connections` are remembered with their highest count (at most
// `truncate_limit` of them, the most recently updated kept), and the debug report collects and
// resets that list on request. It blocks nothing itself.
//
// The run's "TCPMonitor" worker runs Run(); every `time_between_scans_sec` (600 seconds when 0
// or when the monitor is disabled) it scans when the monitor is enabled and the limit is
// positive. The interval is re-read after each completed scan and the ticker reset when it
// changed, so a monitor enabled later keeps its 600-second tick until its first scan.
//
// Report exchange: RequestReport hands the monitor a request with a reply slot of its own and
// waits up to its limit. The monitor never blocks on a reply: the list is reset only when the
// report was delivered, and a requester that gave up still collects a report that raced its
// time-out, so neither side can hang and no report is lost between them.
//
// Thread safety: Run is called by one worker; RequestReport may be called from any thread; Scan
// (tests) only while Run is not running.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/settings.h"

namespace sv {
class JsonWriter;
}

namespace sv::monitor {

inline constexpr char kDefaultTcpTablePath[] = "/proc/net/tcp";
inline constexpr Duration kDefaultTcpScanInterval = std::chrono::seconds(600);
inline constexpr int64_t kDefaultTcpTruncateLimit = 1000;

struct TCPMonitorItem {
  int64_t count = 0;      // the highest count seen
  int64_t last_seen = 0;  // wall-clock Unix ms when that count was recorded
};

struct TCPMonitorReport {
  std::map<std::string, int64_t> ips_over_limit;
  int64_t max_num_entries = 0;
  int64_t num_scans = 0;
  int64_t scan_elapsed_time_ms = 0;
  void ToJson(JsonWriter& w) const;
};

// The scan interval the settings ask for.
Duration TcpScanInterval(const TcpMonitorSettings& s);

class TCPMonitor {
 public:
  struct Deps {
    const Clock* clock = nullptr;
    std::function<TcpMonitorSettings()> settings;
    std::string table_path = kDefaultTcpTablePath;
  };
  explicit TCPMonitor(Deps deps);
  TCPMonitor(const TCPMonitor&) = delete;
  TCPMonitor& operator=(const TCPMonitor&) = delete;

  // The worker body: ticks and answers report requests until `ctx` ends.
  void Run(const Context& ctx);

  // Asks the running monitor for its report and waits up to `limit` (or until `ctx` ends).
  // Errors: "tcp_monitor_timeout" (no report within the limit; the list is then kept).
  Result<TCPMonitorReport> RequestReport(const Context& ctx, Duration limit);

  // One tick's work (tests call it directly): scans when the settings allow; true when a scan
  // completed.
  bool Tick();

  // The interval the ticker uses now.
  Duration interval() const { return interval_; }

 private:
  using ReplySlot = std::shared_ptr<Channel<TCPMonitorReport>>;
  void Answer(const ReplySlot& slot);
  bool Scan(const TcpMonitorSettings& s);

  const Deps d_;
  Channel<ReplySlot> requests_{1};
  // Worker-owned state.
  std::map<std::string, TCPMonitorItem> items_;
  TCPMonitorReport counters_;
  Duration interval_;
  bool interval_changed_ = false;
};

}  // namespace sv::monitor
