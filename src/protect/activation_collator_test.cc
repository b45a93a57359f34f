/*
 * Tests the collator end to end with a fake clock and a publish hook that captures messages. Also
 * checks roll-up keys directly, and runs the activation worker against queued messages. The
 * fixture's settings (a 60 s interval and a truncate limit of 3) plus an atomic millisecond clock
 * let each test force time flushes and size flushes predictably. Published parses each message and
 * lets a test block until enough messages have arrived. The worker test changes routing and the
 * exec filter between runs, under the same mutex its settings hook takes.
 */
#include "protect/activation_collator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/counter_capture.h"
#include "base/fake_clock.h"
#include "base/worker.h"
#include "protect/activation_worker.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects published JSON under a mutex, because publish hooks can run on the collator's pool
// thread while the test is waiting.
class Published {
 public:
  Status Add(const std::string& j) {
    std::lock_guard lock(mu_);
    messages_.push_back(json::parse(j));
    cv_.notify_all();
    return Status::Ok();
  }
  std::vector<json> Wait(size_t n) {
    std::unique_lock lock(mu_);
    // Gives up after five seconds and returns whatever has arrived, so callers check the size
    // themselves.
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> messages_;
};

// Builds a test item whose file owner is "alice" and whose rule is "rule-1", the fields that RASP
// keys use.
ActivationItem Item(int kind, int64_t action, std::string path, std::string hash,
                    std::string request_id = "") {
  ActivationItem i;
  i.kind = kind;
  i.activation.action = action;
  i.activation.path = path;
  i.activation.request_id = std::move(request_id);
  i.file.path = std::move(path);
  i.file.hash.sha256 = std::move(hash);
  i.file.owner = "alice";
  i.rule_id = "rule-1";
  return i;
}

class CollatorTest : public ::testing::Test {
 protected:
  CollatorDeps Deps() {
    return {.clock = &clock_,
            .settings =
                [this] {
                  std::lock_guard lock(mu_);
                  return settings_;
                },
            .now_ms = [this] { return now_ms_.load(); },
            .publish = [this](const Context&, const std::string&,
                              const std::string& j) { return published_.Add(j); }};
  }
  FakeClock clock_;
  std::mutex mu_;
  // A 60 s interval and a limit of three keys, so three distinct items trigger a size flush.
  CollatorSettings settings_{.truncate_time_s = 60, .truncate_limit = 3};
  // The collator reads this for start at insertion and for end at flush; tests move it to check
  // both.
  std::atomic<int64_t> now_ms_{1000};
  Published published_;
};

TEST_F(CollatorTest, IdenticalEventsFoldAndBatchesFlushBySizeTimeAndEnd) {
  Channel<ActivationItem> queue(100);
  const CollatorDeps deps = Deps();
  Worker w = Worker::Start(
      "collator", [&](const Context& ctx) { ProtectActivationCollator(ctx, queue, deps); },
      Context::Background(clock_));
  ASSERT_TRUE(queue.Send(Item(0, 1, "/a.php", "h1"), Context()));
  ASSERT_TRUE(queue.Send(Item(0, 1, "/a.php", "h1"), Context()));
  while (queue.Len() != 0) std::this_thread::yield();
  // Waits until the collator is blocked on the fake clock's ticker, so that the advance is seen.
  clock_.AwaitWaiters(1);
  // Both items were inserted at 1000 ms, so the flush should stamp end at 5000 ms.
  now_ms_ = 5000;
  clock_.Advance(60s);  // the interval flush
  auto got = published_.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0]["items"].size(), 1u);
  EXPECT_EQ(got[0]["event"], json({{"module", "protect"}}));
  // The two identical items folded into one item with count 2.
  EXPECT_EQ(got[0]["items"][0]["activation"]["count"], 2);
  EXPECT_EQ(got[0]["items"][0]["activation"]["start"], 1000);
  EXPECT_EQ(got[0]["items"][0]["activation"]["end"], 5000);

  // Three keys reach the truncate limit: published at once.
  ASSERT_TRUE(queue.Send(Item(0, 1, "/a.php", "h1"), Context()));
  // This differs from the first item only by kind, and the next only by hash, giving three keys;
  // the timed flush had already emptied the map.
  ASSERT_TRUE(queue.Send(Item(1, 1, "/a.php", "h1"), Context()));
  ASSERT_TRUE(queue.Send(Item(0, 1, "/a.php", "h2"), Context()));
  got = published_.Wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["items"].size(), 3u);

  ASSERT_TRUE(queue.Send(Item(0, 2, "/b.php", "h3"), Context()));
  while (queue.Len() != 0) std::this_thread::yield();
  // Stopping ends the context, so the held item goes out in the final inline flush.
  w.Stop();
  w.Join();
  got = published_.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  // Action 2 is expected to encode as "blocked".
  EXPECT_EQ(got[2]["items"][0]["activation"]["action"], "blocked");
}

TEST(ActivationRollupKeyTest, RaspEventsFoldAcrossRequestsOnlyInABurst) {
  FakeClock clock;
  // 1 s buckets over 300 s, empty at first.
  SlidingWindowCounter rate(1s, 300s, clock);
  const ActivationItem rasp = Item(2, 2, "/a.php", "h", "req-9");
  // A count of 0 is not above threshold 2, so the request id stays in the key.
  EXPECT_EQ(ActivationRollupKey(rate, 2, rasp), "2:2:alice:rule-1:req-9");
  for (int i = 0; i < 3; ++i) rate.AddEvent(clock.WallNow());
  // Three events exceed threshold 2, so the request id is dropped.
  EXPECT_EQ(ActivationRollupKey(rate, 2, rasp), "2:2:alice:rule-1");
  // A threshold of 0 turns folding off, whatever the rate.
  EXPECT_EQ(ActivationRollupKey(rate, 0, rasp), "2:2:alice:rule-1:req-9");
  EXPECT_EQ(ActivationRollupKey(rate, 2, Item(0, 1, "/a.php", "h")), "0:1:/a.php:h");
}

TEST(ActivationWorkerTest, ExecutionsAreFilteredAndUnavailableFilesFallBack) {
  FakeClock clock;
  Channel<ProtectActivationData> data(20);
  Channel<ActivationItem> collator(100);
  ActivationWorkerSettings settings;
  std::mutex mu;
  ActivationWorkerDeps deps;
  // Settings are copied under the mutex, so the test can change them between runs.
  deps.settings = [&] {
    std::lock_guard lock(mu);
    return settings;
  };
  CounterCapture counters;
  // Each run starts a fresh worker, waits for the input queue to drain, stops and joins the
  // worker, then drains everything it sent to the collator channel.
  auto run = [&](std::vector<ProtectActivationData> in) {
    Worker w = Worker::Start(
        "activation", [&](const Context& ctx) { ActivationMsgHandler(ctx, data, collator, deps); },
        Context::Background(clock));
    for (auto& d : in) EXPECT_TRUE(data.Send(std::move(d), Context()));
    while (data.Len() != 0) std::this_thread::yield();
    w.Stop();
    w.Join();
    std::vector<ActivationItem> out;
    while (auto item = collator.TryReceive()) out.push_back(std::move(*item));
    return out;
  };
  const std::string exec =
      R"({"path":"/x.php","backtrace":[{"args":["curl","-o"]},{"args":[3,"evil.sh"]}]})";
  const std::string with_context =
      R"({"path":"/gone.php","context":{"sha256":"abc","size":5,"uid":0}})";
  // Execution routing is off, so the first message is counted as protect_execution and then
  // dropped. The second has no file_state hook and falls back to its signal context. The third is
  // malformed JSON.
  auto out = run({{exec, ActivationKind::kExecution},
                  {with_context, ActivationKind::kActivation},
                  {"{bad", ActivationKind::kActivation}});
  ASSERT_EQ(out.size(), 1u);  // the execution is dropped while routing is off
  EXPECT_EQ(out[0].file.hash.sha256, "abc");
  // uid 0 in the context resolves through the user lookup to "root".
  EXPECT_EQ(out[0].file.owner, "root");
  EXPECT_EQ(out[0].tags, (std::set<std::string>{"signal"}));
  EXPECT_EQ(counters.Count("protect_activation_file_unavailable"), 1);
  EXPECT_EQ(counters.Count("protect_activation_malformed"), 1);
  EXPECT_EQ(counters.Count("protect_execution"), 1);

  // The numeric argument 3 is skipped, because only strings are joined.
  EXPECT_EQ(JoinedBacktraceArgs(json::parse(exec)["backtrace"]), "curl -o evil.sh");
  {
    std::lock_guard lock(mu);
    settings.route_exec_messages = true;
    // The filter partially matches the joined "curl -o evil.sh", so the execution is dropped.
    settings.exec_filter = std::make_shared<RE2>("curl -o evil");
  }
  EXPECT_TRUE(run({{exec, ActivationKind::kExecution}}).empty());
  {
    std::lock_guard lock(mu);
    settings.exec_filter = nullptr;
  }
  out = run({{exec, ActivationKind::kExecution}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, 1);
  // With no context hash and no RASP owner, the fallback owner is "unknown".
  EXPECT_EQ(out[0].file.owner, "unknown");
}

}  // namespace
}  // namespace sv::protect
