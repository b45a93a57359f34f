/*
 * Implements the per-scan file-rate throttle, the process-wide back-pressure holder it reads, and
 * the JSON codec of their settings. Each Wait first settles the target rate from the configured
 * maximum, the external ceiling and any active back-pressure. It then counts the call against a
 * burst and sleeps once per burst, so the average rate matches the target, and afterwards passes
 * the call to ReviewSampling. ReviewSampling alternates between samples that measure capacity and
 * a rolling rate check between them; either can lower the target through SetTarget, which also
 * derives the burst, sleep and directory batch size. All AdaptiveThrottle state sits behind mu_,
 * and the private helpers expect it held.
 */
#include "scan/throttle.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/log.h"

namespace sv {
namespace {

// The rolling rate is recomputed at most this often, so the sliding window is counted once per
// second rather than on every file.
constexpr auto kRollingEvaluationEvery = std::chrono::seconds(1);

// Turns a rate into a whole number of at least 1, so a computed target never becomes 0, which
// SetTarget treats as no limit. NaN or anything below 1 gives 1, and values at or above 9e18
// saturate before the cast could overflow; for example, 44.9 gives 44.
int64_t FloorAtLeastOne(double v) {
  if (!(v >= 1)) return 1;  // also NaN
  if (v >= 9.0e18) return INT64_MAX;
  return static_cast<int64_t>(std::floor(v));
}

// Fractional seconds, used to divide request counts into rates.
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

int64_t Ms(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

std::string FormatRfc3339Nano(std::optional<WallTime> t) {
  if (!t) return "0001-01-01T00:00:00Z";
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // C++ division truncates toward zero, so a time before the epoch leaves a negative remainder.
  // That remainder is moved into the previous second: -0.5 s becomes second -1 with fraction
  // 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // gmtime_r breaks the seconds down in UTC, whatever the process time zone is.
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char fbuf[16];
    // The fraction is printed with all nine digits and its trailing zeros are then stripped.
    // Because frac is nonzero here, the loop stops before the dot; for example, 500000000 gives
    // ".5".
    snprintf(fbuf, sizeof(fbuf), ".%09lld", static_cast<long long>(frac));
    std::string f(fbuf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// Works on a copy and assigns it only after every key has decoded, so an exception part way
// through leaves the settings untouched. Absent or null keys keep their current values, and
// unknown keys are ignored.
Status ThrottleSettings::Decode(const nlohmann::json& group) {
  if (!group.is_object())
    return NewAgentError("json_decode_error", "scan_throttling: not an object");
  ThrottleSettings next = *this;
  try {
    auto integer = [&](const char* key, int64_t& into) {
      if (auto it = group.find(key); it != group.end() && !it->is_null()) {
        // A float given for an integer field is truncated toward zero by the cast, so 99.9 becomes
        // 99. A string throws a type error, which is reported as json_decode_error.
        into = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
      }
    };
    auto real = [&](const char* key, double& into) {
      if (auto it = group.find(key); it != group.end() && !it->is_null()) into = it->get<double>();
    };
    integer("max_requests_per_second", next.max_requests_per_second);
    integer("max_directory_batch_size", next.max_directory_batch_size);
    integer("min_requests_per_second", next.min_requests_per_second);
    real("target_throughput_perc", next.target_throughput_perc);
    real("external_ceiling_perc", next.external_ceiling_perc);
    real("s3_backpressure_perc", next.s3_backpressure_perc);
    integer("sample_frequency_msec", next.sample_frequency_msec);
    integer("sample_duration_msec", next.sample_duration_msec);
    integer("rolling_granularity_msec", next.rolling_granularity_msec);
    integer("rolling_buckets", next.rolling_buckets);
    real("rolling_strain_perc", next.rolling_strain_perc);
    integer("rolling_min_window_msec", next.rolling_min_window_msec);
    real("target_directory_batch_perc", next.target_directory_batch_perc);
    if (auto it = group.find("logging_enabled"); it != group.end() && !it->is_null()) {
      next.logging_enabled = it->get<bool>();
    }
  } catch (const nlohmann::json::exception& e) {
    return NewAgentError("json_decode_error", std::string("scan_throttling: ") + e.what());
  }
  *this = next;
  return Status();
}

// Writes only nonzero numbers and a true logging flag, so all-default settings serialise as an
// empty object. Decoding the output over defaults reproduces the same values.
void ThrottleSettings::ToJson(JsonWriter& w) const {
  w.BeginObject();
  auto integer = [&](const char* key, int64_t v) {
    if (v != 0) {
      w.Key(key);
      w.Int(v);
    }
  };
  auto real = [&](const char* key, double v) {
    if (v != 0) {
      w.Key(key);
      w.Double(v);
    }
  };
  integer("max_requests_per_second", max_requests_per_second);
  integer("max_directory_batch_size", max_directory_batch_size);
  integer("min_requests_per_second", min_requests_per_second);
  real("target_throughput_perc", target_throughput_perc);
  real("external_ceiling_perc", external_ceiling_perc);
  real("s3_backpressure_perc", s3_backpressure_perc);
  integer("sample_frequency_msec", sample_frequency_msec);
  integer("sample_duration_msec", sample_duration_msec);
  integer("rolling_granularity_msec", rolling_granularity_msec);
  integer("rolling_buckets", rolling_buckets);
  real("rolling_strain_perc", rolling_strain_perc);
  integer("rolling_min_window_msec", rolling_min_window_msec);
  real("target_directory_batch_perc", target_directory_batch_perc);
  if (logging_enabled) {
    w.Key("logging_enabled");
    w.Bool(true);
  }
  w.EndObject();
}

ScanBackpressure::ScanBackpressure(const Clock& clock,
                                   std::function<ThrottleSettings()> agent_settings)
    : clock_(clock), agent_settings_(std::move(agent_settings)) {}

// Both clocks are stored so that Active can test expiry on the monotonic clock while reporting the
// end as a wall time. Clearing only zeroes rps_; the stale end times are ignored because Active
// checks the rate first.
void ScanBackpressure::SetBackpressure(int64_t rps, Duration d) {
  std::lock_guard lock(mu_);
  if (rps <= 0 || d <= Duration::zero()) {
    rps_ = 0;
    return;
  }
  rps_ = rps;
  until_mono_ = clock_.MonotonicNow() + d;
  until_wall_ = clock_.WallNow() + d;
}

// Fetches the agent settings on every call, so a settings change is seen without rebuilding this
// object. With no callback, the fraction and the maximum read as zero.
ScanThrottleControl::View ScanBackpressure::Read() const {
  const ThrottleSettings s = agent_settings_ ? agent_settings_() : ThrottleSettings{};
  View v;
  v.backpressure_fraction = s.s3_backpressure_perc;
  v.measured_rps = static_cast<double>(LastSampleRps());
  v.max_rps = static_cast<double>(s.max_requests_per_second);
  return v;
}

// Expiry is judged on the monotonic clock, so wall-clock jumps neither extend nor cut short the
// back-pressure; an end exactly equal to now already counts as expired.
std::pair<int64_t, WallTime> ScanBackpressure::Active() const {
  std::lock_guard lock(mu_);
  if (rps_ <= 0 || clock_.MonotonicNow() >= until_mono_) return {0, WallTime{}};
  return {rps_, until_wall_};
}

AdaptiveThrottle::AdaptiveThrottle(std::optional<ThrottleSettings> settings,
                                   ScanBackpressure& backpressure, const Clock& clock)
    : backpressure_(backpressure), clock_(clock), settings_(std::move(settings)) {
  // Init requires mu_, so the constructor takes it even though no other thread can see the object
  // yet.
  std::lock_guard lock(mu_);
  Init();
}

// Rebuilds the target and the rolling window from settings_, and with no positive maximum it sets
// no target. The rolling counter exists only when the target fraction, strain fraction and minimum
// window are all positive. Its buckets default to 120 of 1 s each unless both granularity and
// bucket count are set; for example, 1000 ms × 60 gives 60 s of retention.
void AdaptiveThrottle::Init() {
  rolling_.reset();
  if (!settings_) return;
  const ThrottleSettings& s = *settings_;
  if (s.max_requests_per_second > 0) SetTarget(s.max_requests_per_second);
  if (s.target_throughput_perc > 0 && s.rolling_strain_perc > 0 && s.rolling_min_window_msec > 0) {
    Duration window = std::chrono::seconds(1);
    int64_t buckets = 120;
    if (s.rolling_granularity_msec > 0 && s.rolling_buckets > 0) {
      window = std::chrono::milliseconds(s.rolling_granularity_msec);
      buckets = s.rolling_buckets;
    }
    rolling_ = std::make_unique<SlidingWindowCounter>(window, window * buckets, clock_);
  }
}

bool AdaptiveThrottle::IsInitialized() const {
  std::lock_guard lock(mu_);
  return settings_.has_value();
}

void AdaptiveThrottle::SetSettings(std::optional<ThrottleSettings> settings) {
  std::lock_guard lock(mu_);
  // Identical settings keep the running target, sample and rolling history; any difference
  // rebuilds them through Init.
  if (settings == settings_) return;
  settings_ = std::move(settings);
  Init();
}

// Sampling needs a target fraction plus a positive frequency and duration; without them the target
// comes only from the maximum, ceiling and back-pressure.
bool AdaptiveThrottle::SamplingConfigured() const {
  return settings_ && settings_->target_throughput_perc > 0 &&
         settings_->sample_frequency_msec > 0 && settings_->sample_duration_msec > 0;
}

// Capacity is the last measured sample rate, or the configured maximum before any sample. For
// example, 0.3 of a 1000 maximum gives 300. A return of 0 means no ceiling.
int64_t AdaptiveThrottle::ExternalCeiling() const {
  if (!settings_ || !(settings_->external_ceiling_perc > 0)) return 0;
  int64_t capacity = sample_rps_ > 0 ? sample_rps_ : settings_->max_requests_per_second;
  if (capacity <= 0) return 0;
  return FloorAtLeastOne(settings_->external_ceiling_perc * static_cast<double>(capacity));
}

// Applies limits in a fixed order. Negatives become 0, which means unlimited and is replaced by
// the maximum and then by the ceiling, and a larger value is cut to them. The minimum lifts a
// positive result last, so the floor wins over back-pressure: a rate of 20 with minimum 50 gives
// 50. A final 0 disables sleeping.
void AdaptiveThrottle::SetTarget(int64_t rps) {
  const int64_t max = settings_ ? settings_->max_requests_per_second : 0;
  int64_t target = std::max<int64_t>(0, rps);
  if (max > 0 && (target == 0 || target > max)) target = max;
  if (const int64_t ceiling = ExternalCeiling(); ceiling > 0 && (target == 0 || target > ceiling)) {
    target = ceiling;
  }
  const int64_t min = settings_ ? settings_->min_requests_per_second : 0;
  if (min > 0 && target > 0 && target < min) target = min;
  target_rps_ = target;

  // Faster targets let more files through per sleep: 1000/s with burst 2 sleeps 2 ms per burst
  // rather than 1 ms per file.
  if (target <= 500) {
    target_burst_ = 1;
  } else if (target <= 1000) {
    target_burst_ = 2;
  } else if (target <= 2000) {
    target_burst_ = 4;
  } else if (target <= 5000) {
    target_burst_ = 8;
  } else {
    target_burst_ = 10;
  }
  // Refilling the burst makes the new rate apply from the next call.
  burst_remaining_.store(target_burst_);

  // The batch size is recomputed only when a batch fraction is set. std::nearbyint rounds halves
  // to even under the default rounding mode, so 0.5 × 5 = 2.5 gives 2, and the configured maximum
  // then caps it.
  if (settings_ && settings_->target_directory_batch_perc > 0) {
    int64_t batch = static_cast<int64_t>(
        std::nearbyint(settings_->target_directory_batch_perc * static_cast<double>(target)));
    if (settings_->max_directory_batch_size > 0) {
      batch = std::min(batch, settings_->max_directory_batch_size);
    }
    target_directory_batch_size_ = batch;
  }
  // The sleep per burst is burst seconds divided by the rate, truncated to whole ticks: 2 × 1e9 /
  // 501 = 3992015.
  target_sleep_ = target > 0 ? Duration(target_burst_ * 1'000'000'000 / target) : Duration(0);
  // Restarting the rolling window keeps counts gathered at the old target from judging the new
  // one.
  if (rolling_) rolling_->Reset();
}

void AdaptiveThrottle::LowerTarget(int64_t rps) {
  // Only ever lowers the target. Non-positive rates are ignored, while an unlimited target of 0
  // accepts any positive rate.
  if (rps > 0 && (target_rps_ == 0 || target_rps_ > rps)) SetTarget(rps);
}

void AdaptiveThrottle::Wait(const Context& ctx) {
  Duration sleep{0};
  {
    std::lock_guard lock(mu_);
    const auto [bp, bp_until] = backpressure_.Active();
    const int64_t max = settings_ ? settings_->max_requests_per_second : 0;
    // In these cases the target is only pulled down to the maximum, never raised, and is left
    // alone during a sample. Otherwise, a target lowered by back-pressure returns to the maximum
    // once back-pressure is gone or at least as high.
    if (SamplingConfigured() || !settings_ || target_rps_ == max) {
      if (!sample_active_) LowerTarget(max);
    } else if (bp == 0 || bp >= max) {
      SetTarget(max);  // a lifted back-pressure restores the configured rate
    }
    LowerTarget(ExternalCeiling());
    // Back-pressure is applied after the ceiling and can only lower the target. Its rate and end
    // are kept for the statistics and are cleared once it is no longer active.
    if (bp > 0) {
      LowerTarget(bp);
      backpressure_rps_ = bp;
      backpressure_until_ = bp_until;
    } else if (backpressure_rps_ != 0 || backpressure_until_) {
      backpressure_rps_ = 0;
      backpressure_until_.reset();
    }
    // fetch_sub returns the old value, so the burst runs out when it reaches zero. The sleep owed
    // is then one target_sleep_ minus the time since the previous burst ended, clamped to [0,
    // target_sleep_]: 10 ms owed with 4 ms elapsed sleeps 6 ms. The first throttled call has
    // nothing to make up and sleeps 0.
    if (target_rps_ > 0 && target_sleep_ > Duration::zero()) {
      if (burst_remaining_.fetch_sub(1) - 1 <= 0) {
        const MonoTime now = clock_.MonotonicNow();
        sleep = last_throttled_ ? target_sleep_ - (now - *last_throttled_) : Duration(0);
        sleep = std::clamp(sleep, Duration(0), target_sleep_);
        burst_remaining_.store(target_burst_);
        ++throttle_count_;
        // The statistics add the full target sleep, not the shortened sleep actually taken.
        throttle_duration_ += target_sleep_;
        // Records when this sleep ends, so the sleep itself is not subtracted again at the next
        // burst.
        last_throttled_ = now + sleep;
      }
    }
  }
  // The sleep runs outside the lock, so accessors and ToJson are not blocked. If the context ends
  // first, the call returns without being counted for sampling or the rolling window.
  if (sleep > Duration::zero() && !ctx.Sleep(sleep)) return;
  std::lock_guard lock(mu_);
  ReviewSampling(clock_.MonotonicNow(), clock_.WallNow());
}

// Runs one of three exclusive steps per call. During a sample it counts the call and, once the
// duration has passed, turns the count into sample_rps_. Otherwise it starts a new sample when
// sample_frequency_msec has passed since the previous sample began. Failing both, it feeds the
// rolling check.
void AdaptiveThrottle::ReviewSampling(MonoTime now, WallTime wall) {
  if (!SamplingConfigured()) return;
  const ThrottleSettings& s = *settings_;
  const bool log = s.logging_enabled;
  if (sample_active_) {
    ++sample_requests_;
    const Duration elapsed = now - sample_start_mono_;
    if (elapsed >= std::chrono::milliseconds(s.sample_duration_msec)) {
      // For example, 400 files over exactly 1 s gives 400/s; with no target set, the new target is
      // 0.5 × 400 = 200.
      const double achieved = static_cast<double>(sample_requests_) / Seconds(elapsed);
      const int64_t existing = target_rps_;
      sample_rps_ = static_cast<int64_t>(achieved);
      if (target_rps_ == 0) {
        SetTarget(FloorAtLeastOne(achieved * s.target_throughput_perc));
        sample_strained_ = false;
      } else {
        // A sample is strained when it reaches less than 95 % of the target. The new target uses
        // the truncated rate, so 89.99/s becomes 89 and 0.5 × 89 floors to 44.
        sample_strained_ = achieved < 0.95 * static_cast<double>(target_rps_);
        if (sample_strained_) {
          SetTarget(FloorAtLeastOne(static_cast<double>(sample_rps_) * s.target_throughput_perc));
        }
      }
      // Publishes the rate through the shared object, whose Read reports it as the measured rate.
      backpressure_.SetLastSampleRps(sample_rps_);
      sample_active_ = false;
      if (log) {
        LogInfo("Sample complete", {{"existing_rps", existing},
                                    {"achieved_rps", sample_rps_},
                                    {"strained", sample_strained_},
                                    {"new_rps", target_rps_},
                                    {"new_burst", target_burst_}});
      }
    }
    return;
  }
  if (!sample_ever_ ||
      now - sample_start_mono_ >= std::chrono::milliseconds(s.sample_frequency_msec)) {
    sample_ever_ = true;
    sample_active_ = true;
    sample_start_mono_ = now;
    sample_start_ = wall;
    sample_requests_ = 0;
    SetTarget(ExternalCeiling());  // 0: unlimited, so only the configured maximum applies
    if (log) LogInfo("Sample starting", {{"new_rps", target_rps_}});
    return;
  }
  // The rolling check runs only when the window exists and both its strain fraction and minimum
  // window are positive.
  if (!rolling_ || !(s.rolling_strain_perc > 0) || s.rolling_min_window_msec <= 0) return;
  rolling_->AddEvent(wall);
  if (rolling_last_eval_mono_ && now - *rolling_last_eval_mono_ < kRollingEvaluationEvery) return;
  rolling_last_eval_mono_ = now;
  rolling_last_evaluation_ = wall;
  rolling_retention_ = rolling_->RetentionPeriod();
  const auto [count, span] = rolling_->CountWithSpan();
  rolling_requests_ = count;
  rolling_period_ = span;
  // With no events or a zero span, the previous rolling rate is kept.
  if (count > 0 && span > Duration::zero()) {
    rolling_rps_ = static_cast<double>(count) / Seconds(span);
    if (log) {
      LogInfo("Rolling checkpoint", {{"existing_rps", target_rps_},
                                     {"rolling_rps", static_cast<int64_t>(rolling_rps_)},
                                     {"rolling_period", Ms(span)}});
    }
  }
  // Lowers the target only when the rolling rate is below strain × target and the window spans at
  // least the minimum. For example, 10/s against 0.5 × 1000 after 5 s sets floor(10 × 0.5) = 5.
  if (rolling_rps_ < static_cast<double>(target_rps_) * s.rolling_strain_perc &&
      span >= std::chrono::milliseconds(s.rolling_min_window_msec)) {
    const int64_t existing = target_rps_;
    SetTarget(FloorAtLeastOne(rolling_rps_ * s.target_throughput_perc));
    if (log) {
      LogInfo("Rolling RPS strained", {{"existing_rps", existing},
                                       {"rolling_rps", static_cast<int64_t>(rolling_rps_)},
                                       {"new_rps", target_rps_}});
    }
  }
}

// Each accessor takes mu_, so it may be called from other threads while Wait runs.
#define SV_THROTTLE_GETTER(type, name, member) \
  type AdaptiveThrottle::name() const {        \
    std::lock_guard lock(mu_);                 \
    return member;                             \
  }
SV_THROTTLE_GETTER(int64_t, TargetRps, target_rps_)
SV_THROTTLE_GETTER(int64_t, TargetBurst, target_burst_)
SV_THROTTLE_GETTER(Duration, TargetSleep, target_sleep_)
SV_THROTTLE_GETTER(int64_t, TargetDirectoryBatchSize, target_directory_batch_size_)
SV_THROTTLE_GETTER(int64_t, SampleRps, sample_rps_)
SV_THROTTLE_GETTER(bool, SampleActive, sample_active_)
SV_THROTTLE_GETTER(bool, SampleStrained, sample_strained_)
SV_THROTTLE_GETTER(int64_t, ThrottleCount, throttle_count_)
SV_THROTTLE_GETTER(Duration, ThrottleDuration, throttle_duration_)
SV_THROTTLE_GETTER(int64_t, BackpressureRps, backpressure_rps_)
SV_THROTTLE_GETTER(double, RollingRps, rolling_rps_)
#undef SV_THROTTLE_GETTER

void AdaptiveThrottle::ToJson(JsonWriter& w) const {
  // Zero integers and a zero rolling rate are omitted, while the booleans and all three times are
  // always written, an unset time as the year-one string. Durations are written as raw tick
  // counts, so a 10 ms sleep appears as 10000000.
  std::lock_guard lock(mu_);
  auto integer = [&](const char* key, int64_t v) {
    if (v != 0) {
      w.Key(key);
      w.Int(v);
    }
  };
  auto time = [&](const char* key, std::optional<WallTime> t) {
    w.Key(key);
    w.String(FormatRfc3339Nano(t));
  };
  w.BeginObject();
  integer("target_rps", target_rps_);
  integer("target_burst", target_burst_);
  integer("target_sleep", target_sleep_.count());
  integer("target_directory_batch_size", target_directory_batch_size_);
  if (settings_) {
    w.Key("settings");
    settings_->ToJson(w);
  }
  w.Key("sample_active");
  w.Bool(sample_active_);
  time("sample_start", sample_start_);
  integer("sample_requests_processed", sample_requests_);
  integer("sample_rps", sample_rps_);
  w.Key("sample_strained");
  w.Bool(sample_strained_);
  integer("throttle_count", throttle_count_);
  integer("throttle_duration", throttle_duration_.count());
  integer("backpressure_rps", backpressure_rps_);
  time("backpressure_until", backpressure_until_);
  integer("rolling_retention", rolling_retention_.count());
  integer("rolling_period", rolling_period_.count());
  integer("rolling_requests", rolling_requests_);
  if (rolling_rps_ != 0) {
    w.Key("rolling_rps");
    w.Double(rolling_rps_);
  }
  time("rolling_last_evaluation", rolling_last_evaluation_);
  w.EndObject();
}

}  // namespace sv
