/*
 * Tests automatic quarantine from settings to published results. Eligibility and settings parsing
 * run on plain values. AutoQuarantine runs against real files in a temporary directory, with the
 * real target-state helper and a filter that flags one hash. The result-handler tests drive Run on
 * its own thread with a recording publisher. They use the system clock for the batch-limit and
 * pool cases and a fake clock for the interval case.
 */
#include "remediation/auto_remediation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "base/cleanup.h"
#include "base/corrected_clock.h"
#include "base/fake_clock.h"
#include "remediation/test_env.h"

namespace sv::remediation {
namespace {

using testing::BasesFrom;
using testing::Exists;
using testing::List;
using testing::TempDir;
using testing::WriteFile;

// Each case pairs a settings mode with a path. Dot-dot segments are cleaned before the prefix
// check, so "/home/alice/../../etc/passwd" leaves "/home/" behind. With neither list nor global
// mode, nothing is eligible.
TEST(AutoRemediationEligibility, Paths) {
  AutoRemediationSettings global;
  global.quarantine_globally_enabled = true;
  global.quarantine_ineligible_paths = {"/var/www/vhosts/system/"};
  AutoRemediationSettings listed;
  listed.quarantine_eligible_paths = {"/home/"};
  AutoRemediationSettings none;
  struct Case {
    const AutoRemediationSettings* s;
    const char* path;
    bool eligible;
  } cases[] = {
      {&global, "/home/alice/x.php", true},
      {&global, "/var/www/vhosts/system/x.php", false},
      {&global, "/var/www/vhosts/other/../system/x.php", false},
      {&global, "/etc/cron.d/job", false},
      {&global, "/ETC/CRONTAB", false},
      {&global, "/etc//crontab", false},
      {&global, "/var/spool/cron/crontabs/alice", false},
      {&global, "relative/x.php", false},
      {&listed, "/home/alice/x.php", true},
      {&listed, "/home/alice/../../etc/passwd", false},
      {&listed, "/var/www/x.php", false},
      {&none, "/home/alice/x.php", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsPathEligibleForAutoQuarantine(*c.s, c.path), c.eligible);
  }
  // A null list keeps its default, which is empty.
  auto parsed = ParseAutoRemediationSettings(
      R"({"quarantine_globally_enabled":true,"quarantine_ineligible_paths":["/a/"],)"
      R"("quarantine_eligible_paths":null,"process_termination_enabled":true})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed.value().quarantine_globally_enabled);
  EXPECT_EQ(parsed.value().quarantine_ineligible_paths, std::vector<std::string>{"/a/"});
  EXPECT_TRUE(parsed.value().process_termination_enabled);
  // A top-level array is not an object, and a string where a boolean belongs fails the type check;
  // both give json_decode_error.
  EXPECT_EQ(ParseAutoRemediationSettings("[1]").error().code, "json_decode_error");
  EXPECT_EQ(ParseAutoRemediationSettings(R"({"quarantine_globally_enabled":"yes"})").error().code,
            "json_decode_error");
}

// Flags exactly one hash as malicious; the other overrides do nothing.
class FakeFilters : public HashFilters {
 public:
  bool IsKnownMaliciousSha256(std::string_view hex) const override { return hex == bad; }
  void AddKnownMaliciousIfRoom(std::string_view) override {}
  void AddBloomInvalidation(std::string_view) override {}
  std::string bad;
};

// A scan base home/ with one user, a global quarantine directory q/, a known-malicious
// home/u/bad.php and home/u/ eligible for automatic quarantine.
class AutoQuarantineTest : public ::testing::Test {
 protected:
  // Builds the scan base and quarantine directory from config text, takes the real SHA-256 of
  // bad.php as the one malicious hash, and makes the temporary home eligible.
  AutoQuarantineTest() {
    ::mkdir((tmp / "home").c_str(), 0755);
    ::mkdir((tmp / "home/u").c_str(), 0755);
    ::mkdir((tmp / "q").c_str(), 0700);
    WriteFile(bad, "malware");
    bases =
        BasesFrom("base = " + tmp.path() + "/home/\nquarantine.global = " + tmp.path() + "/q\n");
    filters.bad = testing::Sha256Oracle(bad);
    settings.quarantine_eligible_paths = {tmp.path() + "/home/"};
  }

  TempDir tmp;
  // `tmp` is declared before `bad` and members are initialised in declaration order, so `bad` can
  // be built from it.
  const std::string bad = tmp / "home/u/bad.php";
  std::vector<SorvelConfig> bases;
  FakeFilters filters;
  AutoRemediationSettings settings;
  testing::RealTargetState state;
};

TEST_F(AutoQuarantineTest, QuarantinesOnlyFreshlyHashedMaliciousFiles) {
  const std::string good = tmp / "home/u/good.php";
  WriteFile(good, "fine");
  AutoQuarantine aq(
      SystemClock(), [&] { return settings; }, [&] { return bases; }, &filters, nullptr,
      state.Fn());

  // good.php's hash is not the flagged one, so nothing is moved.
  EXPECT_FALSE(aq.PerformAutoQuarantineOfPathIfMalicious(Context(), good).has_value());
  EXPECT_TRUE(Exists(good));

  // A cached hash that no longer matches the content is not trusted.
  file::AgentFile stale = state.Fn()(Context(), good, {}).current;
  // The record now claims the malicious hash, but its content is still "fine", so the re-hash
  // disagrees and the file stays.
  stale.hash.sha256 = filters.bad;
  EXPECT_FALSE(aq.PerformAutoQuarantine(Context(), stale, /*from_cache=*/true).has_value());
  EXPECT_TRUE(Exists(good));

  // The passed tag must come after "auto_remediation" in the item's tags.
  auto item = aq.PerformAutoQuarantineOfPathIfMalicious(Context(), bad, {"fchange"});
  ASSERT_TRUE(item.has_value());
  EXPECT_TRUE(item->success);
  EXPECT_FALSE(Exists(bad));
  EXPECT_EQ(List(tmp / "q").size(), 1u);
  EXPECT_EQ(item->directive->target.path, bad);
  EXPECT_EQ(item->directive->target.sha256, filters.bad);
  EXPECT_EQ(item->file->status, "quarantined");
  EXPECT_EQ(item->file->original_location, bad);
  EXPECT_THAT(item->context.tags, ::testing::ElementsAre("auto_remediation", "fchange"));

  // The settings lambda captures by reference, so clearing the list makes the same instance refuse
  // the file even though it is still malicious.
  settings.quarantine_eligible_paths.clear();
  // The earlier quarantine moved the file away, so it is written again.
  WriteFile(bad, "malware");
  EXPECT_FALSE(aq.PerformAutoQuarantineOfPathIfMalicious(Context(), bad).has_value());
  EXPECT_TRUE(Exists(bad));
}

TEST_F(AutoQuarantineTest, RecordFromTheMetadataAttributeIsReadAgain) {
  // The file was recorded before (by a scan): the state check now answers from the record.
  ASSERT_TRUE(state.Fn()(Context(), bad, {}).status.ok());
  ASSERT_TRUE(state.Fn()(Context(), bad, {}).current.context.from_cache);

  int rehashes = 0;
  std::string content_hash = std::string(64, '0');  // the content is no longer what was recorded
  AutoQuarantine aq(
      SystemClock(), [&] { return settings; }, [&] { return bases; }, &filters, nullptr, state.Fn(),
      [&](const Context&, const std::string& path) -> Result<std::string> {
        EXPECT_EQ(path, bad);
        ++rehashes;
        return content_hash;
      });
  // The recorded hash is the flagged one, but the re-hash gives a different digest, so nothing
  // moves; the re-hash ran once.
  EXPECT_FALSE(aq.PerformAutoQuarantineOfPathIfMalicious(Context(), bad).has_value());
  EXPECT_EQ(rehashes, 1);
  EXPECT_TRUE(Exists(bad));

  // Now the re-hash agrees with the filter, so the file is moved; the second count shows the
  // cached record was checked again.
  content_hash = filters.bad;
  auto item = aq.PerformAutoQuarantineOfPathIfMalicious(Context(), bad);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(rehashes, 2);
  EXPECT_FALSE(Exists(bad));
}

// What is sent to the cloud carries the cloud-corrected time, not the host's wall clock.
TEST_F(AutoQuarantineTest, TimestampsFollowTheCorrectedClock) {
  FakeClock clock;
  const int64_t wall_ms = clock.WallNowMs();
  const int64_t saved = ClockCorrectionMs();
  // The correction is process-wide; Cleanup restores it so later tests are not shifted.
  SetClockCorrectionMs(-90'000);
  Cleanup restore([saved] { SetClockCorrectionMs(saved); });
  AutoQuarantine aq(
      clock, [&] { return settings; }, [&] { return bases; }, &filters, nullptr, state.Fn());
  auto item = aq.PerformAutoQuarantineOfPathIfMalicious(Context(), bad);
  ASSERT_TRUE(item.has_value());
  // -90 000 ms of correction on the fake wall time is the expected value, both in the item and in
  // the response.
  EXPECT_EQ(item->timestamp, wall_ms - 90'000);
  commands::TaskResponse r = MakeAutoRemediationResponse("quarantine", {*item}, clock);
  EXPECT_EQ(r.timestamp, wall_ms - 90'000);
}

// Records published responses under a mutex. WaitFor waits up to 10 s for at least n of them and
// returns false on timeout.
class Published {
 public:
  Status Add(const commands::TaskResponse& r) {
    std::lock_guard<std::mutex> lock(mu_);
    responses_.push_back(r);
    cv_.notify_all();
    return Status::Ok();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return responses_.size() >= n; });
  }
  std::vector<commands::TaskResponse> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return responses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<commands::TaskResponse> responses_;
};

// A minimal item whose only identifying data is its path, which PathsOf reads back.
AutoRemediationResult Result(AutoRemediationAction a, const std::string& path) {
  AutoRemediationResult r;
  r.action = a;
  r.item.success = true;
  commands::Directive d;
  d.target.path = path;
  r.item.directive = d;
  return r;
}

// An hour-long interval means only the limit of 2 or shutdown can cause a publish.
TEST(AutoRemediationResults, FullBatchPublishesAtOnceAndShutdownFlushes) {
  Channel<AutoRemediationResult> queue(100);
  Published published;
  AutoRemediationResultHandler handler(
      SystemClock(), queue,
      [] { return AutoRemediationFlushSettings{.flush_time_s = 3600, .flush_limit = 2}; },
      [&](const commands::TaskResponse& r) { return published.Add(r); });
  Context ctx = Context().WithCancel();
  std::thread worker([&] { handler.Run(ctx); });

  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/a"), ctx));
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/b"), ctx));
  ASSERT_TRUE(published.WaitFor(1));
  auto first = published.Get();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].task, "quarantine");
  EXPECT_EQ(first[0].items.size(), 2u);
  EXPECT_TRUE(first[0].complete);
  EXPECT_EQ(first[0].upload_namespace, "command_result");
  EXPECT_TRUE(first[0].raw_trace.starts_with("{ \"id\": \"")) << first[0].raw_trace;
  // The length check leaves exactly 36 characters for the trace ID.
  EXPECT_EQ(first[0].raw_trace.size(), std::string("{ \"id\": \"\"}").size() + 36);

  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kTerminateProcess, "/p"), ctx));
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/c"), ctx));
  while (queue.Len() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx.Cancel();
  worker.join();
  auto all = published.Get();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, size_t> by_task;
  // The order of the two shutdown responses is not fixed, so they are keyed by task.
  for (size_t i = 1; i < all.size(); ++i) by_task[all[i].task] = all[i].items.size();
  EXPECT_EQ(by_task["quarantine"], 1u);
  EXPECT_EQ(by_task["kill_process"], 1u);
}

// An empty queue only shows that the worker took the items; the callers then wait on the fake
// clock before advancing it.
void WaitDrained(const Channel<AutoRemediationResult>& queue) {
  while (queue.Len() > 0) std::this_thread::yield();
}

std::vector<std::string> PathsOf(const commands::TaskResponse& r) {
  std::vector<std::string> out;
  for (const auto& item : r.items) out.push_back(item.directive->target.path);
  return out;
}

// A limit of 0 means 500, so only the interval, starting at 10 s, can publish here.
TEST(AutoRemediationResults, PartialBatchesFollowTheFlushInterval) {
  using std::chrono::seconds;
  FakeClock clock;
  Channel<AutoRemediationResult> queue(100);
  Published published;
  std::atomic<int64_t> flush_s{10};
  AutoRemediationResultHandler handler(
      clock, queue,
      [&] {
        return AutoRemediationFlushSettings{.flush_time_s = flush_s.load(), .flush_limit = 0};
      },
      [&](const commands::TaskResponse& r) { return published.Add(r); });
  Context ctx = Context::Background(clock).WithCancel();
  std::thread worker([&] { handler.Run(ctx); });
  clock.AwaitWaiters(1);

  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/a"), ctx));
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kTerminateProcess, "/p"), ctx));
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/b"), ctx));
  WaitDrained(queue);
  clock.AwaitWaiters(1);
  // Nine seconds into a 10 s interval, nothing may be published yet.
  clock.Advance(seconds(9));
  clock.AwaitWaiters(1);
  EXPECT_TRUE(published.Get().empty()) << "published before the interval passed";

  // The interval setting is read again at each tick: the next one comes 60 s later.
  flush_s = 60;
  // The tenth second fires the tick, which publishes both batches and then reads the new 60 s
  // interval.
  clock.Advance(seconds(1));
  ASSERT_TRUE(published.WaitFor(2));
  auto ticked = published.Get();
  ASSERT_EQ(ticked.size(), 2u);
  std::map<std::string, std::vector<std::string>> by_task;
  for (const auto& r : ticked) by_task[r.task] = PathsOf(r);
  EXPECT_EQ(by_task["quarantine"], (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(by_task["kill_process"], (std::vector<std::string>{"/p"}));

  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/c"), ctx));
  WaitDrained(queue);
  clock.AwaitWaiters(1);
  // The next tick is 60 s after the previous one: nothing at 59 s, "/c" at 60 s.
  clock.Advance(seconds(59));
  clock.AwaitWaiters(1);
  EXPECT_EQ(published.Get().size(), 2u);
  clock.Advance(seconds(1));
  ASSERT_TRUE(published.WaitFor(3));
  EXPECT_EQ(PathsOf(published.Get()[2]), std::vector<std::string>{"/c"});

  // An empty interval publishes nothing; shutdown publishes what is pending at once.
  clock.AwaitWaiters(1);
  // A tick with both batches empty adds no response; the two results sent afterwards are published
  // only by shutdown, for five responses in total.
  clock.Advance(seconds(60));
  clock.AwaitWaiters(1);
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kTerminateProcess, "/q"), ctx));
  ASSERT_TRUE(queue.Send(Result(AutoRemediationAction::kQuarantine, "/d"), ctx));
  ctx.Cancel();
  worker.join();
  auto all = published.Get();
  ASSERT_EQ(all.size(), 5u);
  by_task.clear();
  for (size_t i = 3; i < all.size(); ++i) by_task[all[i].task] = PathsOf(all[i]);
  EXPECT_EQ(by_task["quarantine"], std::vector<std::string>{"/d"});
  EXPECT_EQ(by_task["kill_process"], std::vector<std::string>{"/q"});
}

// Full batches go to a small pool: however many pile up behind a slow upload, only a few are
// published at a time, the worker waits for room instead of starting more, nothing is lost,
// and a publisher that throws takes neither the pool nor the process down.
TEST(AutoRemediationResults, ASlowUploadHoldsAFewPublishersNotAThreadPerBatch) {
  // A limit of 1 makes every result its own batch. Each publisher blocks until `open` is set, and
  // the first one to finish throws.
  Channel<AutoRemediationResult> queue(100);
  Published published;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, calls = 0;
  AutoRemediationResultHandler handler(
      SystemClock(), queue,
      [] { return AutoRemediationFlushSettings{.flush_time_s = 3600, .flush_limit = 1}; },
      [&](const commands::TaskResponse& r) -> Status {
        {
          std::unique_lock lock(mu);
          ++running;
          most = std::max(most, running);
          cv.wait(lock, [&] { return open; });
          --running;
          if (++calls == 1) throw std::runtime_error("upload blew up");
        }
        return published.Add(r);
      });
  Context ctx = Context().WithCancel();
  std::thread worker([&] { handler.Run(ctx); });
  constexpr size_t kBatches = 40;
  for (size_t i = 0; i < kBatches; ++i) {
    ASSERT_TRUE(
        queue.Send(Result(AutoRemediationAction::kQuarantine, "/" + std::to_string(i)), ctx));
  }
  // With every publisher stuck, the worker stops taking results once the backlog is full: two
  // uploading, fourteen waiting for a publisher, one in the worker's hand.
  constexpr size_t kTaken = 2 + 14 + 1;
  while (queue.Len() > kBatches - kTaken) std::this_thread::yield();
  EXPECT_EQ(queue.Len(), kBatches - kTaken);
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_TRUE(published.WaitFor(kBatches - 1));
  ctx.Cancel();
  worker.join();
  // The batch whose upload threw is not published, leaving 39.
  EXPECT_EQ(published.Get().size(), kBatches - 1) << "one upload threw";
  // At most kPublishThreads uploads were ever running at once.
  EXPECT_LE(most, 2);
}

}  // namespace
}  // namespace sv::remediation
