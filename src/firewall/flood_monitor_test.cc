/*
 * Drives FloodMonitor with a fake clock, proc tables written by ProcTables, and an nft recorder
 * behind real TempSets. The tests check thresholds, block escalation, log mode, cool-downs,
 * covered offenders, failed placements, the event cache limit and the worker loop. The fixture
 * registers one IPv4 and one IPv6 flood set and enables block mode with a single tier whose
 * flood_concurrent threshold is 100. Configuration reads, published records and counters go
 * through members guarded by mu_, because the worker test calls them from another thread. The host
 * cache reports kHostPublic as the host's own address.
 */
#include "firewall/flood_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fake_clock.h"
#include "base/worker.h"
#include "firewall/block_test_support.h"
#include "firewall/flood_test_support.h"

namespace sv::firewall {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::ConnRows;
using testing::Contains;

constexpr const char* kHostPublic = "203.0.113.50";

// Builds a tier with the given IPv4 and IPv6 set keys; RecordBreaches picks it for an address
// holding at least `concurrent` connections to one port.
TempBlockingTier FloodTier(std::vector<std::string> v4, std::vector<std::string> v6,
                           int64_t concurrent) {
  TempBlockingTier t;
  t.ipv4 = std::move(v4);
  t.ipv6 = std::move(v6);
  t.thresholds = {{"flood_concurrent", concurrent}};
  return t;
}

class FloodMonitorTest : public ::testing::Test {
 protected:
  FloodMonitorTest()
      : nft_(clock_),
        host_(clock_,
              [] {
                return SysResult<std::vector<std::string>>(std::vector<std::string>{kHostPublic});
              }),
        sets_(nft_.firewall(), [this] { return *host_.Get(); }) {
    config_.enabled = true;
    config_.flood_protection.enabled = true;
    config_.flood_protection.mode = "block";
    config_.flood_protection.tiers = {FloodTier({"flood"}, {"flood6"}, 100)};
    // Normalized runs only here; later edits to config_ in the tests reach Scan without it.
    config_ = Normalized(config_);
    sets_.Register("sv.10.flood.1.0", 3600, false, "block", false);
    sets_.Register("sv.10.flood6.1.0", 3600, true, "block", false);
    FloodMonitorDeps deps;
    deps.temp_sets = &sets_;
    deps.host = &host_;
    deps.clock = &clock_;
    deps.proc_root = proc_.root();
    deps.config = [this] {
      std::lock_guard l(mu_);
      return config_;
    };
    // Reports only the address in covered_ as covered, under a fixed set name.
    deps.shadowed = [this](const Context&, const std::map<std::string, BlockedSet>& placed) {
      std::map<std::string, std::string> out;
      for (const auto& [address, set] : placed) {
        if (address == covered_) out[address] = "sv.5.office.1.0";
      }
      return out;
    };
    deps.publish = [this](std::vector<MetricsEntry> records) {
      std::lock_guard l(mu_);
      published_.insert(published_.end(), records.begin(), records.end());
    };
    deps.stat = [this](std::string_view name) {
      std::lock_guard l(mu_);
      stats_.emplace_back(name);
    };
    monitor_ = std::make_unique<FloodMonitor>(std::move(deps));
  }

  // Calls Scan directly with the current flood settings, bypassing Run and the enabled flags.
  void Scan() { monitor_->Scan(ctx_, config_.flood_protection); }
  int StatCount(std::string_view name) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(stats_.begin(), stats_.end(), name));
  }

  FakeClock clock_;
  testing::RecordingNft nft_;
  HostAddressCache host_;
  TempSets sets_;
  testing::ProcTables proc_;
  std::mutex mu_;
  FirewallConfig config_;
  std::string covered_;
  std::vector<MetricsEntry> published_;
  std::vector<std::string> stats_;
  std::unique_ptr<FloodMonitor> monitor_;
  Context ctx_;
};

TEST_F(FloodMonitorTest, ThresholdsArePerPortAndStrict) {
  config_.flood_protection.tiers.clear();  // detection only
  config_.flood_protection.port_thresholds = {{22, 20}};
  struct Case {
    const char* name;
    std::vector<ConnRows> rows;
    int64_t breaches;
  } cases[] = {
      {"251 to 443 breaches the default", {{"203.0.113.7", 443, 251}}, 1},
      {"250 to 443 does not", {{"203.0.113.7", 443, 250}}, 0},
      {"21 to 22 breaches its own threshold", {{"203.0.113.7", 22, 21}}, 1},
      {"21 to 80 keeps the default", {{"203.0.113.7", 80, 21}}, 0},
      {"ports are counted apart", {{"203.0.113.7", 80, 200}, {"203.0.113.7", 81, 200}}, 0},
      {"IPv6 and IPv4-mapped sources",
       {{"2001:db8::7", 443, 251}, {"::ffff:198.51.100.9", 443, 126}, {"198.51.100.9", 443, 125}},
       2},
      {"listening and time-wait rows do not count",
       {{"203.0.113.7", 443, 200, "0A"}, {"203.0.113.7", 443, 200, "06"}},
       0},
      {"loopback, private, link-local and the host's own sources never count",
       {{"127.0.0.1", 443, 500},
        {"10.0.0.1", 443, 500},
        {"192.168.1.1", 443, 500},
        {"169.254.0.1", 443, 500},
        {"::1", 443, 500},
        {"fd00::1", 443, 500},
        {"fe80::1", 443, 500},
        {"::ffff:127.0.0.1", 443, 500},
        {kHostPublic, 443, 500}},
       0},
  };
  int64_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc_.Write(c.rows);
    Scan();
    EXPECT_EQ(monitor_->GetReport().breaches_detected - before, c.breaches);
    before = monitor_->GetReport().breaches_detected;
  }
  // Three cases breach, and the counter rises once per scan, so the IPv6 case's two breaches add
  // only one.
  EXPECT_EQ(StatCount("flood_threshold_exceeded"), 3);
  EXPECT_TRUE(nft_.Batches().empty());
  // One scan per case, eight cases.
  EXPECT_EQ(monitor_->GetReport().num_scans, 8);
}

TEST_F(FloodMonitorTest, BlockModeEscalatesOnEveryRepeatAndReportsOncePerCooldown) {
  // 300 and 260 exceed the default 250 and 99 does not. Both offenders share tier 0 and a 300 s
  // first block, so one Place call covers both.
  proc_.Write({{"203.0.113.7", 443, 300}, {"2001:db8::7", 443, 260}, {"198.51.100.9", 443, 99}});
  Scan();
  std::vector<std::string> batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_TRUE(Contains(batches[0], "sv.10.flood.1.0 { 203.0.113.7 timeout 300s }"));
  EXPECT_TRUE(Contains(batches[1], "sv.10.flood6.1.0 { 2001:db8::7 timeout 300s }"));
  ASSERT_EQ(published_.size(), 2u);
  // cloud_now_ms is unset, so start and end are the fake clock's wall time, which does not move
  // during the scan; timeout_sec is the 5-minute first block.
  MetricsEntry want{.start = clock_.WallNowMs(),
                    .end = clock_.WallNowMs(),
                    .entry = "203.0.113.7",
                    .key = "flood",
                    .action = "block",
                    .family = "ipv4",
                    .version = "1.0",
                    .packets = 300,
                    .bytes = 0,
                    .timeout_sec = 300,
                    .set = "sv.10.flood.1.0"};
  // Records come in address order.
  EXPECT_EQ(published_[1], want);
  EXPECT_EQ(published_[0].entry, "2001:db8::7");
  EXPECT_EQ(published_[0].family, "ipv6");
  EXPECT_EQ(published_[0].packets, 260);
  EXPECT_EQ(StatCount("flood_temporary_ip_block"), 1);

  // Still blocked: no tool run, no record.
  clock_.Advance(seconds(299));
  // At 299 s both addresses are still in the block cache, though their breaches are still counted.
  Scan();
  EXPECT_EQ(nft_.Batches().size(), 2u);
  EXPECT_EQ(published_.size(), 2u);

  // The block is over; the repeat offence lasts three times longer.
  clock_.Advance(seconds(2));
  // At 301 s the 300 s blocks have ended, and one earlier block triples the next to 900 s. The
  // earlier records are 301 s old, past the default 300 s cool-down, so both addresses are
  // reported again.
  Scan();
  batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_TRUE(Contains(batches[2], "203.0.113.7 timeout 900s"));
  ASSERT_EQ(published_.size(), 4u);
  EXPECT_EQ(published_[3].entry, "203.0.113.7");
  EXPECT_EQ(published_[3].timeout_sec, 900);
  EXPECT_EQ(monitor_->all_time().Get("203.0.113.7"), 2);
  FloodReport report = monitor_->GetReport();
  // 2 placements in the first scan, 0 in the second and 2 in the third; three scans of two
  // breaches each make 6 breaches.
  EXPECT_EQ(report.ips_blocked, 4);
  EXPECT_EQ(report.events_published, 4);
  EXPECT_EQ(report.breaches_detected, 6);
}

TEST_F(FloodMonitorTest, BlockDurationsGrowFromFiveMinutesToADay) {
  // 5 minutes tripled for each earlier block: 5, 15, 45, 135, 405, 1215, then 3645 capped at 1440.
  const int64_t want_minutes[] = {5, 15, 45, 135, 405, 1215, 1440, 1440, 1440};
  const std::string a = "203.0.113.7";
  for (int64_t want : want_minutes) {
    SCOPED_TRACE(want);
    EXPECT_EQ(monitor_->FloodBlockTTL(a), std::optional<Duration>(minutes(want)));
    monitor_->all_time().Increment(a);
  }
  // A live block makes FloodBlockTTL refuse whatever the count.
  monitor_->block_cache().Block(a, seconds(10));
  EXPECT_EQ(monitor_->FloodBlockTTL(a), std::nullopt);
}

TEST_F(FloodMonitorTest, LogModeRecordsWithoutEscalatingOncePerCooldown) {
  // The log set has its own 120 s timeout. Log mode places with 0 seconds, so the batches carry
  // the set's own timeout.
  sets_.Register("sv.10.floodlog.1.0", 120, false, "allow", false);
  config_.flood_protection.mode = "log";
  config_.flood_protection.event_cooldown_s = 600;
  config_.flood_protection.tiers = {FloodTier({"flood", "floodlog"}, {}, 100)};
  proc_.Write({{"203.0.113.7", 443, 300}});
  // Scans run at 0, 200, 400 and 600 s with a 600 s cool-down. Since 600 − 0 is not below 600,
  // only the first and last scans produce a record.
  for (int i = 0; i < 4; ++i) {
    Scan();
    clock_.Advance(seconds(200));
  }
  std::vector<std::string> batches = nft_.Batches();
  ASSERT_EQ(batches.size(), 4u);  // placed on every scan, with the log set's own timeout
  for (const std::string& b : batches) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(Contains(b, "sv.10.floodlog.1.0 { 203.0.113.7 timeout 120s }"));
  }
  ASSERT_EQ(published_.size(), 2u);  // at 0 s and at 600 s
  EXPECT_EQ(published_[0].action, "ignore");
  EXPECT_EQ(published_[0].timeout_sec, 120);
  // Log mode neither counts nor blocks, so nothing escalates.
  EXPECT_EQ(monitor_->all_time().Get("203.0.113.7"), 0);
  EXPECT_FALSE(monitor_->block_cache().IsBlocked("203.0.113.7"));
  // Placement happens on every scan, unlike reporting, so the counter and ips_logged reach 4.
  EXPECT_EQ(StatCount("flood_logged_ip"), 4);
  EXPECT_EQ(monitor_->GetReport().ips_logged, 4);
}

TEST_F(FloodMonitorTest, CoveredOffendersAreBlockedButNotReported) {
  // Both offenders land in one batch, but only the uncovered one is reported.
  covered_ = "203.0.113.7";
  proc_.Write({{"203.0.113.7", 443, 300}, {"203.0.113.8", 443, 300}});
  Scan();
  ASSERT_EQ(nft_.Batches().size(), 1u);
  EXPECT_TRUE(Contains(nft_.Batches()[0], "203.0.113.7 timeout 300s, 203.0.113.8"));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].entry, "203.0.113.8");
}

TEST_F(FloodMonitorTest, AnUnplacedOffenderIsTriedAgainNextScan) {
  // Every placement into the IPv4 flood set fails.
  nft_.FailSet("sv.10.flood.1.0");
  proc_.Write({{"203.0.113.7", 443, 300}});
  Scan();
  EXPECT_TRUE(published_.empty());
  EXPECT_FALSE(monitor_->block_cache().IsBlocked("203.0.113.7"));
  EXPECT_EQ(monitor_->all_time().Get("203.0.113.7"), 0);
  // events_ is filled only from placed addresses, so a failed one keeps no cool-down.
  EXPECT_EQ(monitor_->EventCacheSize(), 0u);
  // A missing table is skipped, the other still counts.
  std::filesystem::remove(proc_.root() + "/net/tcp");
  proc_.Write({{"2001:db8::7", 443, 300}});
  // Removing the file again after Write ensures the scan finds no IPv4 table.
  std::filesystem::remove(proc_.root() + "/net/tcp");
  Scan();
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].entry, "2001:db8::7");
}

TEST_F(FloodMonitorTest, TheEventCacheKeepsAtMostTenThousandAddresses) {
  config_.flood_protection.mode = "log";
  config_.flood_protection.port_thresholds = {{80, 1}};
  config_.flood_protection.tiers = {FloodTier({"floodlog"}, {}, 1)};
  sets_.Register("sv.10.floodlog.1.0", 120, false, "allow", false);
  std::vector<ConnRows> rows;
  // 10500 distinct public addresses, each with 2 connections to port 80: above the port threshold
  // of 1 and at the tier threshold of 1.
  for (int i = 0; i < 10500; ++i) {
    rows.push_back(
        {"198.51." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256), 80, 2});
  }
  proc_.Write(rows);
  Scan();
  // Every event is new, so all 10500 are reported before pruning. They share one time, so pruning
  // drops 500 ties at the cut-off.
  EXPECT_EQ(published_.size(), 10500u);
  EXPECT_EQ(monitor_->EventCacheSize(), kFloodEventCacheLimit);
}

TEST_F(FloodMonitorTest, TheWorkerScansOnItsTickWhileEnabled) {
  config_.flood_protection.tiers.clear();
  // 10 s is the shortest interval CheckInterval allows.
  config_.flood_protection.check_interval_s = 10;
  proc_.Write({{"203.0.113.7", 443, 251}});
  Context run = Context::Background(clock_).WithCancel();
  Worker worker = Worker::Start(
      "FloodMonitor", [this](const Context& ctx) { RunFloodMonitor(ctx, *monitor_); }, run);
  auto scans_reach = [&](int64_t n) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (monitor_->GetReport().num_scans < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    return monitor_->GetReport().num_scans >= n;
  };
  // Advancing only once the worker waits on its timer makes the tick land, and this first tick
  // scans.
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(10));
  EXPECT_TRUE(scans_reach(1));

  {
    std::lock_guard l(mu_);
    config_.enabled = false;  // paused, not stopped
  }
  // The next tick re-reads the configuration and skips the scan. Waiting for the worker again
  // ensures that tick is consumed before re-enabling.
  clock_.AwaitWaiters(1);
  clock_.Advance(seconds(10));
  clock_.AwaitWaiters(1);
  {
    std::lock_guard l(mu_);
    config_.enabled = true;
  }
  // This tick scans again; a total of exactly two scans shows the disabled tick did not scan.
  clock_.Advance(seconds(10));
  EXPECT_TRUE(scans_reach(2));
  worker.Stop();
  worker.Join();
  EXPECT_FALSE(worker.Panicked());
  EXPECT_EQ(monitor_->GetReport().num_scans, 2);
}

}  // namespace
}  // namespace sv::firewall
