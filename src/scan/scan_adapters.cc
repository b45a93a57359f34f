/*
 * Decides how each scan is paced and opens the agent's persistent reported-location store.
 * Throttle settings arrive as JSON text, and ThrottleSettingsFromJson turns empty or undecodable
 * text into nullopt, logging a warning when decoding fails. An AdaptiveScanThrottle either holds a
 * scan's own decoded settings for its whole life, or polls the agent's group text through a
 * callback and hands the AdaptiveThrottle new settings only when that text changed.
 * MakeScanThrottleFactory picks one of the two for each scan.
 */
#include "scan/scan_adapters.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/log.h"

namespace sv::scan {

std::optional<ThrottleSettings> ThrottleSettingsFromJson(std::string_view json) {
  if (json.empty()) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value instead of throwing, so it
  // becomes a json_decode_error status and takes the same warning path as a failed Decode.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  ThrottleSettings s;
  Status decoded = j.is_discarded()
                       ? Status(MakeAgentError("json_decode_error", "throttling: not JSON"))
                       : s.Decode(j);
  if (!decoded.ok()) {
    LogWarning("scan throttling settings ignored",
               {{"error", decoded.error().code}, {"details", decoded.error().details}});
    return std::nullopt;
  }
  return s;
}

ThrottleSettings AgentThrottleSettings(const SorvelSettings& agent) {
  // Empty or undecodable agent text falls back to a default-constructed ThrottleSettings.
  return ThrottleSettingsFromJson(agent.scan_throttling.json).value_or(ThrottleSettings{});
}

AdaptiveScanThrottle::AdaptiveScanThrottle(ThrottleSettings own, ScanBackpressure& backpressure,
                                           const Clock& clock)
    : clock_(clock), throttle_(own, backpressure, clock) {}

AdaptiveScanThrottle::AdaptiveScanThrottle(std::function<std::string()> agent_group,
                                           ScanBackpressure& backpressure, const Clock& clock)
    : clock_(clock),
      agent_group_(std::move(agent_group)),
      throttle_(std::nullopt, backpressure, clock) {
  // followed_ starts empty, so an agent group that reads as empty text leaves the throttle on the
  // nullopt settings it was built with.
  Follow();
}

void AdaptiveScanThrottle::Follow() {
  // The next check is pushed back before the text is compared, so even an unchanged group is read
  // again no sooner than a second later: read at 0 s, skipped at 0.5 s, read at 1 s, because Wait
  // compares with >=.
  next_check_ = clock_.MonotonicNow() + std::chrono::seconds(1);
  std::string group = agent_group_();
  // Only changed text reaches SetSettings, so repeated reads of the same group do not hand the
  // throttle the same settings again.
  if (group == followed_) return;
  followed_ = std::move(group);
  throttle_.SetSettings(ThrottleSettingsFromJson(followed_));
}

void AdaptiveScanThrottle::Wait(const Context& ctx) {
  // A throttle built from a scan's own settings has an empty agent_group_, so it never re-reads
  // the agent group.
  if (agent_group_ && clock_.MonotonicNow() >= next_check_) Follow();
  throttle_.Wait(ctx);
}

int64_t AdaptiveScanThrottle::TargetDirectoryBatchSize() const {
  return throttle_.TargetDirectoryBatchSize();
}

std::string AdaptiveScanThrottle::StateJson() const {
  JsonWriter w;
  throttle_.ToJson(w);
  return w.Take();
}

ScanThrottleFactory MakeScanThrottleFactory(std::function<std::string()> agent_group,
                                            ScanBackpressure& backpressure, const Clock& clock) {
  return [agent_group = std::move(agent_group), &backpressure,
          &clock](const std::string& json) -> std::unique_ptr<ScanThrottle> {
    if (!json.empty()) {
      if (auto own = ThrottleSettingsFromJson(json)) {
        return std::make_unique<AdaptiveScanThrottle>(*own, backpressure, clock);
      }
      // Settings the scan could not use: it is paced as every other scan is.
    }
    // Reached for empty text and for text that did not decode; each throttle gets its own copy of
    // the callback.
    return std::make_unique<AdaptiveScanThrottle>(agent_group, backpressure, clock);
  };
}

std::unique_ptr<PersistentLocationCache> AgentReportedLocations::OpenPersistent(
    const SorvelSettings& agent, bool rebuild) {
  return PersistentLocationCache::Open(fs_, agent.sorvel_directory, rebuild,
                                       ReportedLocationCacheFromSettings(agent), clock_,
                                       log_monitor_);
}

}  // namespace sv::scan
