/*
 * Keeps the times of the last successful heartbeat, command poll and diagnostics report, plus the
 * consecutive failure counts, under a reader/writer lock. Writers take the lock exclusively, while
 * the accessors and the report take it shared. The report adds the caller's clock correction to
 * each stored time and decides whether communication is troubled.
 */
#include "cloud/agent_comms.h"

#include <chrono>
#include <mutex>

#include "base/corrected_clock.h"

namespace sv::cloud {

void AgentCommsHealth::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.OptionalMember("last_heartbeat_published", last_heartbeat_published);
  w.OptionalMember("last_debug_published", last_debug_published);
  w.OptionalMember("last_command_poll_success", last_command_poll_success);
  w.BoolOmitFalse("troubled", troubled);
  w.EndObject();
}

void AgentComms::FinishHeartbeat(bool success) {
  std::unique_lock lock(mu_);
  if (success) {
    last_heartbeat_ = clock_.WallNowMs();
    heartbeat_failures_ = 0;
  } else if (heartbeat_failures_ < kTroubledFailures * 1000) {
    ++heartbeat_failures_;
  }
}

void AgentComms::FinishPoll(bool success) {
  std::unique_lock lock(mu_);
  if (success) {
    last_poll_ = clock_.WallNowMs();
    poll_failures_ = 0;
  } else if (poll_failures_ < kTroubledFailures * 1000) {
    ++poll_failures_;
  }
}

void AgentComms::RecordDebugPublished() {
  std::unique_lock lock(mu_);
  last_debug_ = clock_.WallNowMs();
}

std::optional<int64_t> AgentComms::LastDebugPublished() const {
  std::shared_lock lock(mu_);
  return last_debug_;
}

std::optional<int64_t> AgentComms::LastCommandPollSuccess() const {
  std::shared_lock lock(mu_);
  return last_poll_;
}

AgentCommsHealth AgentComms::GetAgentCommsHealth(int64_t correction_ms, Duration uptime) const {
  using std::chrono::hours;
  std::shared_lock lock(mu_);
  auto corrected = [&](const std::optional<int64_t>& t) -> std::optional<int64_t> {
    if (!t) return std::nullopt;
    // SaturatingAdd clamps instead of wrapping, so an absurd correction yields INT64_MAX rather
    // than a negative time.
    return SaturatingAdd(*t, correction_ms);
  };
  AgentCommsHealth h;
  h.last_heartbeat_published = corrected(last_heartbeat_);
  h.last_debug_published = corrected(last_debug_);
  h.last_command_poll_success = corrected(last_poll_);
  // Ten failures in a row on either channel mark trouble at once. Otherwise, after an hour of
  // uptime, a missing report or one older than six hours does; for example, a report 7h old at 2h
  // uptime. The age compares uncorrected times on both sides.
  if (heartbeat_failures_ >= kTroubledFailures || poll_failures_ >= kTroubledFailures) {
    h.troubled = true;
  } else if (uptime > hours(1)) {
    const int64_t six_hours_ms = 6 * 3600 * 1000;
    h.troubled = !last_debug_ || clock_.WallNowMs() - *last_debug_ > six_hours_ms;
  }
  return h;
}

}  // namespace sv::cloud
