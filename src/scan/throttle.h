// AdaptiveThrottle paces a scan to a target number of files per second and finds that target
// itself: from time to time it lifts the brake for a short sample, measures what the scan can
// do, and aims at a configured fraction of it; between samples a rolling rate lowers the target
// when the host is visibly strained. ScanBackpressure is the process-wide rate that the object
// storage publisher imposes on every scan while uploads are being throttled.
//
// Every sleep goes through the Context given to Wait (and so through its Clock); times shown in
// the statistics are wall times of the throttle's clock, intervals are monotonic.
//
// Thread safety: Wait is called by one scan task; ToJson, the accessors and SetSettings may be
// called from other threads. ScanBackpressure may be used from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/publisher.h"
#include "scan/sliding_window.h"

namespace sv {

class JsonWriter;

// The settings group `scan_throttling` (and a scan's own `throttling`); 0 means not set.
struct ThrottleSettings {
  int64_t max_requests_per_second = 0;
  int64_t max_directory_batch_size = 0;
  int64_t min_requests_per_second = 0;
  double target_throughput_perc = 0;
  double external_ceiling_perc = 0;
  double s3_backpressure_perc = 0;
  int64_t sample_frequency_msec = 0;
  int64_t sample_duration_msec = 0;
  int64_t rolling_granularity_msec = 0;
  int64_t rolling_buckets = 0;
  double rolling_strain_perc = 0;
  int64_t rolling_min_window_msec = 0;
  double target_directory_batch_perc = 0;
  bool logging_enabled = false;

  // Decodes the group over `*this` (members absent from `group` keep their values).
  // Errors: "json_decode_error".
  Status Decode(const nlohmann::json& group);
  void ToJson(JsonWriter& w) const;
  bool operator==(const ThrottleSettings&) const = default;
};

// Process-wide back-pressure and the last measured sample rate. One instance, made by the
// wiring and shared by every scan's throttle and the publisher, which slows the scans down
// through it (triggerScanBackpressure) when object storage throttles requests.
class ScanBackpressure final : public ScanThrottleControl {
 public:
  // `agent_settings` returns the agent's current `scan_throttling` settings.
  ScanBackpressure(const Clock& clock, std::function<ThrottleSettings()> agent_settings);

  // Imposes `rps` until now + `d`; a non-positive rate or duration clears it.
  void SetBackpressure(int64_t rps, Duration d) override;
  // `s3_backpressure_perc`, the last sample rate and `max_requests_per_second`.
  View Read() const override;
  // The active rate (0 when none or expired) and its end.
  std::pair<int64_t, WallTime> Active() const;

  void SetLastSampleRps(int64_t rps) { last_sample_rps_.store(rps); }
  int64_t LastSampleRps() const { return last_sample_rps_.load(); }

 private:
  const Clock& clock_;
  std::function<ThrottleSettings()> agent_settings_;
  mutable std::mutex mu_;
  int64_t rps_ = 0;
  MonoTime until_mono_{};
  WallTime until_wall_{};
  std::atomic<int64_t> last_sample_rps_{0};
};

class AdaptiveThrottle {
 public:
  // NewAdaptiveThrottle. Without settings the throttle never sleeps and never samples.
  AdaptiveThrottle(std::optional<ThrottleSettings> settings, ScanBackpressure& backpressure,
                   const Clock& clock);

  bool IsInitialized() const;
  // Follows a change of the settings it was made from.
  void SetSettings(std::optional<ThrottleSettings> settings);
  // Called once per file; may sleep (through ctx; returns early when ctx ends).
  void Wait(const Context& ctx);

  int64_t TargetRps() const;
  int64_t TargetBurst() const;
  Duration TargetSleep() const;
  int64_t TargetDirectoryBatchSize() const;
  int64_t SampleRps() const;
  bool SampleActive() const;
  bool SampleStrained() const;
  int64_t ThrottleCount() const;
  Duration ThrottleDuration() const;
  int64_t BackpressureRps() const;
  double RollingRps() const;

  // Written inside the scan statistics as `throttling`.
  void ToJson(JsonWriter& w) const;

 private:
  // All REQUIRES mu_ held.
  void Init();
  void SetTarget(int64_t rps);
  void LowerTarget(int64_t rps);
  int64_t ExternalCeiling() const;
  bool SamplingConfigured() const;
  void ReviewSampling(MonoTime now, WallTime wall);

  ScanBackpressure& backpressure_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::optional<ThrottleSettings> settings_;
  int64_t target_rps_ = 0;
  int64_t target_burst_ = 0;
  Duration target_sleep_{0};
  int64_t target_directory_batch_size_ = 0;
  bool sample_active_ = false;
  bool sample_ever_ = false;
  MonoTime sample_start_mono_{};
  std::optional<WallTime> sample_start_;
  int64_t sample_requests_ = 0;
  int64_t sample_rps_ = 0;
  bool sample_strained_ = false;
  int64_t throttle_count_ = 0;
  Duration throttle_duration_{0};
  std::atomic<int64_t> burst_remaining_{0};
  std::optional<MonoTime> last_throttled_;
  int64_t backpressure_rps_ = 0;
  std::optional<WallTime> backpressure_until_;
  Duration rolling_retention_{0};
  Duration rolling_period_{0};
  int64_t rolling_requests_ = 0;
  double rolling_rps_ = 0;
  std::optional<WallTime> rolling_last_evaluation_;
  std::optional<MonoTime> rolling_last_eval_mono_;
  std::unique_ptr<SlidingWindowCounter> rolling_;
};

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction dropped
// ("2020-01-01T00:00:00.5Z"); an unset time is "0001-01-01T00:00:00Z".
std::string FormatRfc3339Nano(std::optional<WallTime> t);

}  // namespace sv
