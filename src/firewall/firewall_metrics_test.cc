// Metrics windows over stand-in backends (tables of snapshots a test changes between windows),
// and once over the real `nft` inside a network namespace of the test's own.
#include "firewall/firewall_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fake_clock.h"
#include "firewall/firewall.h"
#include "firewall/firewall_error.h"
#include "firewall/test_tools.h"

namespace sv::firewall {
namespace {

// A backend whose managed sets are whatever the test put in `sets`.
class TableBackend : public NoopBackend {
 public:
  explicit TableBackend(std::string name) : name_(std::move(name)) {}
  bool IsAvailable() override { return true; }
  std::string_view Name() const override { return name_; }
  // Returns a copy of `sets` together with `status`, so a test can pair readable sets with an
  // error to act as a partial snapshot. Entries are stripped when the caller did not ask for them,
  // and each call is counted in `snapshots`.
  SnapshotResult SnapshotManagedSets(const Context&, std::string_view,
                                     const SnapshotOptions& options) override {
    ++snapshots;
    SnapshotResult r;
    r.sets = sets;
    if (!options.with_entries) {
      for (auto& s : r.sets) s.entries.clear();
    }
    r.status = status;
    return r;
  }

  // Tests change these between windows. The next Collect reads them through the backends function.
  std::vector<ManagedSetSnapshot> sets;
  Status status;
  int snapshots = 0;

 private:
  std::string name_;
};

// `counters` defaults to true, so a set reports counters unless a test turns them off. The family
// text follows `ipv6`.
ManagedSetSnapshot Set(const std::string& name, std::string action, std::vector<SetIP> entries,
                       bool counters = true, bool ipv6 = false) {
  ManagedSetSnapshot s;
  s.descriptor = {name, ipv6, "nft", counters, ipv6 ? "ipv6" : "ipv4"};
  s.action = std::move(action);
  s.entries = std::move(entries);
  return s;
}

// "<set> <entry> <packets>/<bytes> <start>..<end>" per record, in order.
std::vector<std::string> Lines(const std::vector<MetricsEntry>& records) {
  std::vector<std::string> out;
  for (const MetricsEntry& r : records) {
    out.push_back(r.set + " " + r.entry + " " + r.action + " " + std::to_string(r.packets) + "/" +
                  std::to_string(r.bytes) + " " + std::to_string(r.start) + ".." +
                  std::to_string(r.end));
  }
  return out;
}

// Large enough that the first window's start, kT0 - 300000, stays positive.
constexpr int64_t kT0 = 1'700'000'000'000;

class FirewallMetricsTest : public ::testing::Test {
 protected:
  // The lambdas capture `this` and read `backends_` and `now_` on every collection, so later
  // changes to either reach the metrics.
  FirewallMetrics Make() {
    return FirewallMetrics([this] { return backends_; }, [this] { return now_; });
  }
  std::shared_ptr<TableBackend> nft_ = std::make_shared<TableBackend>("nft");
  std::vector<std::shared_ptr<Backend>> backends_ = {nft_};
  int64_t now_ = kT0;
  Context ctx_;
};

// Only elements with non-zero counters, in sets with counters, give records. The nocount set and
// the set with action "unknown" give none. Allow is reported under the label "ignore".
TEST_F(FirewallMetricsTest, AWindowReportsOnlyTheGrowthSinceTheLastOne) {
  FirewallMetrics metrics = Make();
  nft_->sets = {
      Set("sv.10.bad.1.0", "block",
          {{"203.0.113.7", 10, 600, 3600}, {"203.0.113.8", 0, 0, 0}, {"198.51.100.0/24", 4, 240}}),
      Set("sv.5.office.2.1", "allow", {{"192.0.2.1", 1, 60}}),
      Set("sv.20.nocount.1.0", "block", {{"203.0.113.9", 5, 300}}, /*counters=*/false),
      Set("sv.20.elsewhere.1.0", "unknown", {{"203.0.113.10", 5, 300}}),
  };
  Result<std::vector<MetricsEntry>> first = metrics.Collect(ctx_);
  ASSERT_TRUE(first.ok());
  // The first window covers the 300 s before now; zero counters give no record.
  const std::string w1 = std::to_string(kT0 - 300000) + ".." + std::to_string(kT0);
  EXPECT_EQ(Lines(first.value()), (std::vector<std::string>{
                                      "sv.10.bad.1.0 203.0.113.7 block 10/600 " + w1,
                                      "sv.10.bad.1.0 198.51.100.0/24 block 4/240 " + w1,
                                      "sv.5.office.2.1 192.0.2.1 ignore 1/60 " + w1,
                                  }));
  // The first record's fields come from its set name "sv.10.bad.1.0" and from the element's fourth
  // field, 3600.
  const MetricsEntry& r = first.value()[0];
  EXPECT_EQ(r.key, "bad");
  EXPECT_EQ(r.family, "ipv4");
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.timeout_sec, 3600);
  EXPECT_EQ(metrics.WindowState().last_window_ms, kT0);
  EXPECT_EQ(metrics.WindowState().previous_set_count, 2);
  EXPECT_EQ(metrics.WindowState().previous_entry_count, 3);

  // 60 s later: one element grew from 10 to 25 packets, one did not move, one set was rebuilt
  // (its counters dropped) and one element is new.
  now_ = kT0 + 60000;
  nft_->sets[0].entries = {
      {"203.0.113.7", 25, 1500, 3600}, {"203.0.113.8", 0, 0}, {"198.51.100.0/24", 4, 240}};
  nft_->sets[1].entries = {{"192.0.2.1", 0, 20}, {"192.0.2.2", 2, 120}};
  Result<std::vector<MetricsEntry>> second = metrics.Collect(ctx_);
  ASSERT_TRUE(second.ok());
  const std::string w2 = std::to_string(kT0) + ".." + std::to_string(kT0 + 60000);
  EXPECT_EQ(Lines(second.value()), (std::vector<std::string>{
                                       "sv.10.bad.1.0 203.0.113.7 block 15/900 " + w2,
                                       "sv.5.office.2.1 192.0.2.1 ignore 0/20 " + w2,
                                       "sv.5.office.2.1 192.0.2.2 ignore 2/120 " + w2,
                                   }));
  // Nothing grew: no record, and the window still advances.
  now_ = kT0 + 120000;
  // Counters equal those remembered from the second window, so every delta is zero.
  Result<std::vector<MetricsEntry>> third = metrics.Collect(ctx_);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value().empty());
  EXPECT_EQ(metrics.WindowState().last_window_ms, kT0 + 120000);
}

TEST_F(FirewallMetricsTest, FailuresKeepTheWindowOrUseWhatCouldBeRead) {
  // Added before Make, so every collection snapshots both backends. The extra backend has no sets.
  auto firewalld = std::make_shared<TableBackend>("firewalld");
  backends_.push_back(firewalld);
  FirewallMetrics metrics = Make();
  nft_->sets = {Set("sv.10.bad.1.0", "block", {{"203.0.113.7", 10, 600}})};
  ASSERT_TRUE(metrics.Collect(ctx_).ok());

  // Every backend failing: the failures combined, and the window stays where it was.
  now_ = kT0 + 60000;
  nft_->status = FirewallError(kToolFailed, "nft list table failed: boom");
  firewalld->status = FirewallError(kToolFailed, "firewall-cmd failed");
  // Both backends fail, so no set can be read and the error joins each backend's name and message
  // with "; " in backend order.
  Result<std::vector<MetricsEntry>> failed = metrics.Collect(ctx_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(ErrorMessage(failed.error()),
            "nft: nft list table failed: boom; firewalld: firewall-cmd failed");
  EXPECT_EQ(metrics.WindowState().last_window_ms, kT0);

  // A partial snapshot is used; a set whose name is not managed is left out; the next window
  // starts where the last good one ended.
  now_ = kT0 + 120000;
  // An incomplete-snapshot status still lets its sets be read, so the collection succeeds while
  // firewalld fails. The window starts at kT0 because the failed window was not stored: 30 - 10 =
  // 20 packets and 1800 - 600 = 1200 bytes over 120 s.
  nft_->status = FirewallError(kSnapshotIncomplete, "firewall: managed set snapshot incomplete");
  nft_->sets = {Set("sv.10.bad.1.0", "block", {{"203.0.113.7", 30, 1800}}),
                Set("sv.bogus", "block", {{"203.0.113.8", 1, 60}})};
  Result<std::vector<MetricsEntry>> partial = metrics.Collect(ctx_);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(Lines(partial.value()),
            (std::vector<std::string>{"sv.10.bad.1.0 203.0.113.7 block 20/1200 " +
                                      std::to_string(kT0) + ".." + std::to_string(kT0 + 120000)}));
}

// A sink that records each batch and fails the ones the test names.
struct RecordingSink {
  bool available = true;
  std::set<size_t> fail_batches;
  std::vector<std::pair<std::string, size_t>> batches;  // trace id, item count
  // The lambdas capture `this`, so the RecordingSink must outlive every use of the bound sink.
  // Batch indices start at 0 and count attempted batches, including failed ones.
  FloodBatchSink Bind() {
    FloodBatchSink sink;
    sink.available = [this] { return available; };
    sink.publish = [this](const FirewallMetricsToCloud& m) -> Status {
      size_t index = batches.size();
      batches.emplace_back(m.trace_id, m.count);
      if (fail_batches.count(index)) return FirewallError(kToolFailed, "upload failed");
      return Status::Ok();
    };
    return sink;
  }
};

TEST_F(FirewallMetricsTest, PublishingCutsTheRecordsIntoBatchesUnderOneTraceId) {
  std::vector<SetIP> five;
  // Element i has i packets and 60*i bytes, so all five are non-zero and the first window yields
  // five records.
  for (int i = 1; i <= 5; ++i) five.push_back({"203.0.113." + std::to_string(i), i, 60 * i});
  nft_->sets = {Set("sv.10.bad.1.0", "block", five)};
  struct Case {
    std::string name;
    bool enabled;
    bool available;
    std::set<size_t> fail;
    int64_t truncate_limit;
    std::vector<size_t> want_batches;
    size_t want_published;
    bool window_advances;
  };
  // Five records in batches of two give sizes 2, 2 and 1. A limit of 0 falls back to 1000 and
  // gives one batch. When batch 1 fails it is still recorded, batch 2 is never sent, and only
  // batch 0's two records count as published. An unavailable sink or a disabled call sends nothing
  // and leaves the window at 0.
  const std::vector<Case> cases = {
      {"batches of two", true, true, {}, 2, {2, 2, 1}, 5, true},
      {"default batch", true, true, {}, 0, {5}, 5, true},
      {"a failed batch drops the rest", true, true, {1}, 2, {2, 2}, 2, true},
      {"no storage client", true, false, {}, 2, {}, 0, false},
      {"disabled", false, true, {}, 2, {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, so each case starts from the first window.
    FirewallMetrics metrics = Make();
    RecordingSink sink;
    sink.available = c.available;
    sink.fail_batches = c.fail;
    EXPECT_EQ(metrics.Publish(ctx_, c.enabled, c.truncate_limit, sink.Bind()), c.want_published);
    std::vector<size_t> sizes;
    for (const auto& [trace, count] : sink.batches) {
      sizes.push_back(count);
      // Every batch carries the same 36-character trace id as the first.
      EXPECT_EQ(trace.size(), 36u);
      EXPECT_EQ(trace, sink.batches[0].first);
    }
    EXPECT_EQ(sizes, c.want_batches);
    EXPECT_EQ(metrics.WindowState().last_window_ms, c.window_advances ? kT0 : 0);
  }
}

// The real nft: elements with counters in a set that has a rule, read back through the backend.
TEST(FirewallMetricsNftTest, CountersOfARealSetBecomeRecords) {
  // An empty reason means the namespace was entered; anything else skips the test.
  if (std::string why = testing::EnterPrivateNetworkNamespace(); !why.empty()) GTEST_SKIP() << why;
  if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
  FakeClock clock;
  Firewall firewall(SystemProcessRunner(), clock);
  Context ctx;
  // The set and its block rules come from the backend, so its snapshot lists the set as managed.
  // Elements are then added with nft directly to set chosen counter values.
  ASSERT_TRUE(firewall.nft().CreateSet(ctx, "sv.10.bad.1.0", 0, false, true).ok());
  ASSERT_TRUE(firewall.nft().EnsureRulesForAction(ctx, "sv.10.bad.1.0", false, "block").ok());
  auto add = [](const std::string& elements) {
    ProcessSpec proc;
    // ASSERT inside the lambda only returns from the lambda; the test body keeps running.
    proc.argv = {"/usr/sbin/nft",       "add", "element", "inet", "sorvel_agent", "sv.10.bad.1.0",
                 "{ " + elements + " }"};
    Result<ProcessResult> r = SystemProcessRunner().Run(proc, Context());
    ASSERT_TRUE(r.ok() && r.value().Succeeded()) << (r.ok() ? r.value().stderr_data : "");
  };
  // The zero-counter element is stored in the set but gives no record.
  add("203.0.113.7 counter packets 10 bytes 600, 198.51.100.0/24 counter packets 0 bytes 0");
  int64_t now = kT0;
  FirewallMetrics metrics([&] { return firewall.EnumerableBackends(); }, [&] { return now; });
  Result<std::vector<MetricsEntry>> first = metrics.Collect(ctx);
  ASSERT_TRUE(first.ok()) << ErrorMessage(first.error());
  ASSERT_EQ(Lines(first.value()),
            (std::vector<std::string>{"sv.10.bad.1.0 203.0.113.7 block 10/600 " +
                                      std::to_string(kT0 - 300000) + ".." + std::to_string(kT0)}));
  now = kT0 + 60000;
  // The element's counters as the kernel now holds them: 25 packets.
  ProcessSpec del;
  del.argv = {"/usr/sbin/nft", "delete",        "element",        "inet",
              "sorvel_agent",  "sv.10.bad.1.0", "{ 203.0.113.7 }"};
  ASSERT_TRUE(SystemProcessRunner().Run(del, Context()).ok());
  add("203.0.113.7 counter packets 25 bytes 1500");
  Result<std::vector<MetricsEntry>> second = metrics.Collect(ctx);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Lines(second.value()),
            (std::vector<std::string>{"sv.10.bad.1.0 203.0.113.7 block 15/900 " +
                                      std::to_string(kT0) + ".." + std::to_string(kT0 + 60000)}));
}

}  // namespace
}  // namespace sv::firewall
