/*
 * Tests the throttle against a fake clock that moves only when advanced, so every rate below is
 * exact. The fixture shares one back-pressure object whose settings callback reads agent_settings_
 * at call time. Feed advances the clock before each Wait, letting a test choose the gap between
 * files. Most cases pick steps at least as long as the target sleep, so Wait owes no sleep and
 * never blocks the single test thread.
 */
#include "scan/throttle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/fake_clock.h"
#include "base/json_writer.h"

namespace sv {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Context ctx_ = Context::Background(clock_);
  ThrottleSettings agent_settings_;
  // The lambda captures this, so a test can change agent_settings_ later and the next Read sees
  // the change.
  ScanBackpressure bp_{clock_, [this] { return agent_settings_; }};

  // Calls Wait `n` times, advancing the clock by `step` before each call.
  void Feed(AdaptiveThrottle& t, int n, Duration step) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(step);
      t.Wait(ctx_);
    }
  }
};

TEST_F(ThrottleTest, TargetGivesBurstSleepAndBatch) {
  struct Case {
    int64_t max;
    int64_t burst;
    Duration sleep;
  };
  // The sleep is burst × 1e9 / max nanoseconds, truncated: 8e9 / 3000 = 2666666 and 1e10 / 5001 =
  // 1999600. The values 500, 1000, 2000 and 5000 sit at the upper edges of their burst bands.
  const std::vector<Case> cases = {
      {100, 1, milliseconds(10)},      {500, 1, milliseconds(2)},
      {501, 2, nanoseconds(3992015)},  {1000, 2, milliseconds(2)},
      {2000, 4, milliseconds(2)},      {3000, 8, nanoseconds(2666666)},
      {5000, 8, nanoseconds(1600000)}, {5001, 10, nanoseconds(1999600)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = c.max}, bp_, clock_);
    EXPECT_TRUE(t.IsInitialized());
    EXPECT_EQ(t.TargetRps(), c.max);
    EXPECT_EQ(t.TargetBurst(), c.burst);
    EXPECT_EQ(t.TargetSleep(), c.sleep);
  }
  AdaptiveThrottle batch(
      ThrottleSettings{.max_requests_per_second = 5, .target_directory_batch_perc = 0.5}, bp_,
      clock_);
  EXPECT_EQ(batch.TargetDirectoryBatchSize(), 2);  // 2.5 rounds to even
  AdaptiveThrottle capped(ThrottleSettings{.max_requests_per_second = 100,
                                           .max_directory_batch_size = 200,
                                           .target_directory_batch_perc = 2.5},
                          bp_, clock_);
  // 2.5 × 100 = 250, which is cut to the 200 maximum batch size.
  EXPECT_EQ(capped.TargetDirectoryBatchSize(), 200);
}

TEST_F(ThrottleTest, NoSettingsNeverSleepsNorSamples) {
  AdaptiveThrottle t(std::nullopt, bp_, clock_);
  EXPECT_FALSE(t.IsInitialized());
  for (int i = 0; i < 1000; ++i) t.Wait(ctx_);  // would block forever on the fake clock
  EXPECT_EQ(t.TargetRps(), 0);
  EXPECT_EQ(t.ThrottleCount(), 0);
  EXPECT_FALSE(t.SampleActive());
}

// max 100: burst 1 and a 10 ms sleep before every file, minus the time already spent.
TEST_F(ThrottleTest, SleepsOncePerBurstMinusTimeAlreadySpent) {
  AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = 100}, bp_, clock_);
  t.Wait(ctx_);  // nothing to make up for yet
  EXPECT_EQ(t.ThrottleCount(), 1);
  clock_.Advance(milliseconds(4));
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    t.Wait(ctx_);
    done = true;
  });
  clock_.AwaitWaiters(1);
  clock_.Advance(milliseconds(5));
  EXPECT_FALSE(done.load());  // 6 ms were due
  clock_.Advance(milliseconds(1));
  waiter.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(t.ThrottleCount(), 2);
  // Each throttled call adds the full 10 ms, not the 0 and 6 ms actually slept.
  EXPECT_EQ(t.ThrottleDuration(), milliseconds(20));

  // A cancelled context ends the sleep at once.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  t.Wait(cancelled);
  // The count still rises because the burst bookkeeping runs before the sleep is attempted.
  EXPECT_EQ(t.ThrottleCount(), 3);
}

TEST_F(ThrottleTest, SampleOfUnlimitedScanSetsTargetToFractionOfCapacity) {
  AdaptiveThrottle t(ThrottleSettings{.target_throughput_perc = 0.5,
                                      .sample_frequency_msec = 10'000,
                                      .sample_duration_msec = 1'000},
                     bp_, clock_);
  // The first Wait starts a sample at once, because none has run yet.
  t.Wait(ctx_);
  EXPECT_TRUE(t.SampleActive());
  Feed(t, 400, microseconds(2500));  // 400 files in exactly one second
  EXPECT_FALSE(t.SampleActive());
  EXPECT_EQ(t.SampleRps(), 400);
  // No maximum is set, so the unlimited target becomes half of the measured 400.
  EXPECT_EQ(t.TargetRps(), 200);
  EXPECT_EQ(bp_.LastSampleRps(), 400);

  // The next sample, once the frequency has passed, measures again and raises the target.
  Feed(t, 1, seconds(9));
  EXPECT_TRUE(t.SampleActive());
  EXPECT_EQ(t.TargetRps(), 0);  // unlimited while sampling
  // 1000 files 1 ms apart measure 1000/s, so the target becomes 500.
  Feed(t, 1000, milliseconds(1));
  EXPECT_FALSE(t.SampleActive());
  EXPECT_EQ(t.SampleRps(), 1000);
  EXPECT_EQ(t.TargetRps(), 500);
}

TEST_F(ThrottleTest, StrainedSampleLowersTheTarget) {
  struct Case {
    int files;
    Duration step;
    bool strained;
    int64_t target;
  };
  const std::vector<Case> cases = {
      {80, microseconds(12'500), true, 40},  // 80/s against 100: below 95
      {90, microseconds(11'112), true, 44},  // 89.99/s: sample_rps 89
      {100, milliseconds(10), false, 100},   // kept up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files);
    AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = 100,
                                        .target_throughput_perc = 0.5,
                                        .sample_frequency_msec = 60'000,
                                        .sample_duration_msec = 1'000},
                       bp_, clock_);
    // Each case builds a new throttle while the clock keeps running from the previous case, which
    // only shifts start times. Steps of at least 10 ms never owe a sleep at a target of 100.
    t.Wait(ctx_);
    ASSERT_TRUE(t.SampleActive());
    EXPECT_EQ(t.TargetRps(), 100);  // the configured maximum still applies while sampling
    while (t.SampleActive()) Feed(t, 1, c.step);
    // 90 steps of 11.112 ms span 1000.08 ms, giving 89.99/s. 100 steps of 10 ms hit exactly 1 s
    // and 100/s, which is not below 95.
    EXPECT_EQ(t.SampleStrained(), c.strained);
    EXPECT_EQ(t.TargetRps(), c.target);
  }
}

TEST_F(ThrottleTest, RollingCheckLowersTargetWhenStrained) {
  AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = 1000,
                                      .target_throughput_perc = 0.5,
                                      .sample_frequency_msec = 600'000,
                                      .sample_duration_msec = 1'000,
                                      .rolling_granularity_msec = 1'000,
                                      .rolling_buckets = 60,
                                      .rolling_strain_perc = 0.5,
                                      .rolling_min_window_msec = 5'000},
                     bp_, clock_);
  // The sample runs at 1 ms per file, exactly the target sleep, so it measures 1000/s, is not
  // strained and keeps the target.
  t.Wait(ctx_);
  while (t.SampleActive()) Feed(t, 1, milliseconds(1));
  ASSERT_EQ(t.TargetRps(), 1000);
  // Now the host slows down to about 10 files per second.
  const MonoTime slow_start = clock_.MonotonicNow();
  int waits = 0;
  // Steps of 100 ms give about 10 files per second; the cap of 1000 waits bounds the loop if the
  // target never drops.
  while (t.TargetRps() == 1000 && waits < 1000) {
    Feed(t, 1, milliseconds(100));
    ++waits;
  }
  EXPECT_GE(clock_.MonotonicNow() - slow_start, seconds(5));  // not before the minimum window
  EXPECT_NEAR(t.RollingRps(), 10.0, 1.0);
  // The result is floor(10 × 0.5) = 5, reached once the rolling rate falls below 0.5 × 1000 over a
  // window of at least 5 s.
  EXPECT_EQ(t.TargetRps(), 5);
}

TEST_F(ThrottleTest, BackpressureImposedThenReleased) {
  AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = 100}, bp_, clock_);
  bp_.SetBackpressure(20, seconds(5));
  t.Wait(ctx_);
  // The back-pressure of 20 lowers the 100 maximum.
  EXPECT_EQ(t.TargetRps(), 20);
  EXPECT_EQ(t.BackpressureRps(), 20);
  JsonWriter w;
  t.ToJson(w);
  auto j = nlohmann::json::parse(w.str());
  EXPECT_EQ(j["backpressure_rps"], 20);
  EXPECT_EQ(j["backpressure_until"], "2020-01-01T00:00:05Z");
  // After 6 s the back-pressure has expired, so Wait sees none and restores the configured
  // maximum.
  Feed(t, 1, seconds(6));
  EXPECT_EQ(t.TargetRps(), 100);
  EXPECT_EQ(t.BackpressureRps(), 0);

  // A higher back-pressure than the configured rate does not raise it.
  bp_.SetBackpressure(500, seconds(5));
  Feed(t, 1, seconds(1));
  // 500 is above the maximum, so Wait sets the maximum and the back-pressure cannot lower it.
  EXPECT_EQ(t.TargetRps(), 100);
  // Clearing ends it at once.
  bp_.SetBackpressure(0, seconds(5));
  EXPECT_EQ(bp_.Active().first, 0);
}

TEST_F(ThrottleTest, TriggerScanBackpressureUsesCapacity) {
  struct Case {
    double perc;
    int64_t max;
    int64_t last_sample;
    int64_t want;
  };
  // The table expects the percentage of the last sample rate when there is one, otherwise of the
  // maximum, and at least 1 when positive. So 0.2 × 400 = 80 and 0.001 × 100 gives 1, while a zero
  // percentage or maximum imposes nothing.
  const std::vector<Case> cases = {
      {0.2, 100, 0, 20}, {0.2, 100, 400, 80}, {0, 100, 400, 0}, {0.2, 0, 0, 0}, {0.001, 100, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Clears the previous case's back-pressure before setting up the next.
    bp_.SetBackpressure(0, seconds(0));
    agent_settings_ =
        ThrottleSettings{.max_requests_per_second = c.max, .s3_backpressure_perc = c.perc};
    bp_.SetLastSampleRps(c.last_sample);
    triggerScanBackpressure(&bp_, seconds(5));
    EXPECT_EQ(bp_.Active().first, c.want);
  }
  // Every case lasts 5 s, and an end equal to now counts as expired.
  clock_.Advance(seconds(5));
  EXPECT_EQ(bp_.Active().first, 0);
}

TEST_F(ThrottleTest, CeilingAndFloor) {
  AdaptiveThrottle ceiling(
      ThrottleSettings{.max_requests_per_second = 1000, .external_ceiling_perc = 0.3}, bp_, clock_);
  // There is no sample yet, so the ceiling is 0.3 of the 1000 maximum.
  EXPECT_EQ(ceiling.TargetRps(), 300);
  AdaptiveThrottle floor(
      ThrottleSettings{.max_requests_per_second = 1000, .min_requests_per_second = 50}, bp_,
      clock_);
  bp_.SetBackpressure(20, seconds(5));
  floor.Wait(ctx_);
  // The minimum lifts the back-pressure rate of 20 to 50.
  EXPECT_EQ(floor.TargetRps(), 50);
}

TEST_F(ThrottleTest, JsonAndSettingsDecode) {
  ThrottleSettings s;
  // The unknown key is ignored.
  ASSERT_TRUE(s.Decode(nlohmann::json::parse(
                           R"({"max_requests_per_second":100,"target_throughput_perc":0.5,
                                "logging_enabled":true,"unknown":1})"))
                  .ok());
  EXPECT_EQ(s.max_requests_per_second, 100);
  EXPECT_EQ(s.target_throughput_perc, 0.5);
  EXPECT_TRUE(s.logging_enabled);
  // A string for an integer field throws, and the copy-then-assign decode leaves s as it was.
  Status bad = s.Decode(nlohmann::json::parse(R"({"max_requests_per_second":"fast"})"));
  EXPECT_EQ(bad.code(), "json_decode_error");
  EXPECT_EQ(s.max_requests_per_second, 100);  // unchanged by a failed decode

  AdaptiveThrottle t(ThrottleSettings{.max_requests_per_second = 100}, bp_, clock_);
  JsonWriter w;
  t.ToJson(w);
  // Zero counters are omitted, while the booleans and times are always present.
  EXPECT_EQ(w.str(), R"({"target_rps":100,"target_burst":1,"target_sleep":10000000,)"
                     R"("settings":{"max_requests_per_second":100},"sample_active":false,)"
                     R"("sample_start":"0001-01-01T00:00:00Z","sample_strained":false,)"
                     R"("backpressure_until":"0001-01-01T00:00:00Z",)"
                     R"("rolling_last_evaluation":"0001-01-01T00:00:00Z"})");
}

TEST(FormatRfc3339NanoTest, Table) {
  const std::vector<std::pair<std::optional<WallTime>, std::string>> cases = {
      {std::nullopt, "0001-01-01T00:00:00Z"},
      {WallTime(seconds(1577836800)), "2020-01-01T00:00:00Z"},
      {WallTime(milliseconds(1500)), "1970-01-01T00:00:01.5Z"},
      {WallTime(nanoseconds(1577836800'000000001)), "2020-01-01T00:00:00.000000001Z"},
      {WallTime(nanoseconds(1577836800'123456789)), "2020-01-01T00:00:00.123456789Z"},
  };
  // Trailing zeros are trimmed: 1500 ms prints one fraction digit, while a single nanosecond keeps
  // all nine.
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatRfc3339Nano(t), want);
}

}  // namespace
}  // namespace sv
