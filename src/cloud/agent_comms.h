// Communication-health bookkeeping: when the last heartbeat, diagnostics report and command poll
// succeeded, and how many heartbeats and polls have failed in a row since. Success records the
// time and zeroes the failure count; failure increments it. Lives for the process (a reload does
// not reset it); the wiring creates one and hands it to the heartbeat, the command poller and
// the diagnostics report.
//
// Times are stored as uncorrected wall milliseconds; reports add the cloud clock correction at
// the moment they are made.
//
// Thread safety: every method may be called from any thread (one reader/writer lock).
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "base/clock.h"
#include "base/json_writer.h"

namespace sv::cloud {

struct AgentCommsHealth {
  std::optional<int64_t> last_heartbeat_published;
  std::optional<int64_t> last_debug_published;
  std::optional<int64_t> last_command_poll_success;
  bool troubled = false;

  void ToJson(JsonWriter& w) const;
};

class AgentComms {
 public:
  static constexpr int kTroubledFailures = 10;

  explicit AgentComms(const Clock& clock) : clock_(clock) {}

  void FinishHeartbeat(bool success);
  void FinishPoll(bool success);
  void RecordDebugPublished();
  // Uncorrected wall milliseconds; nullopt when never.
  std::optional<int64_t> LastDebugPublished() const;
  std::optional<int64_t> LastCommandPollSuccess() const;

  // `correction_ms` is the cloud clock correction; `uptime` the agent's time since start.
  AgentCommsHealth GetAgentCommsHealth(int64_t correction_ms, Duration uptime) const;

 private:
  const Clock& clock_;
  mutable std::shared_mutex mu_;
  std::optional<int64_t> last_heartbeat_;
  int heartbeat_failures_ = 0;
  std::optional<int64_t> last_debug_;
  std::optional<int64_t> last_poll_;
  int poll_failures_ = 0;
};

}  // namespace sv::cloud
