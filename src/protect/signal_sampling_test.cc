/*
 * Runs a SignalSamplingWorker on a fake clock with a publisher that records each message. It
 * checks that batches go out when full, on a tick and at the end of the run, and checks the
 * encoded message fields and the published count.
 */
#include "protect/signal_sampling.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/fake_clock.h"
#include "base/worker.h"

namespace sv::protect {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each sample is tagged by its trace number, and the matching "span-<n>" shows that the analysis
// is written too.
std::shared_ptr<const ProtectSignalSample> Sample(int64_t trace) {
  auto s = std::make_shared<ProtectSignalSample>();
  s->signal.trace = trace;
  s->analysis.span_id = "span-" + std::to_string(trace);
  return s;
}

// The publisher runs on the worker's executor thread, so the record is guarded by the mutex, and
// the condition variable wakes Batches.
class Published {
 public:
  Status Add(std::string_view json, const std::string& trace_id) {
    std::lock_guard lock(mu_);
    messages_.push_back(json::parse(json));
    trace_ids_.push_back(trace_id);
    cv_.notify_all();
    return Status::Ok();
  }
  // The traces of every batch published so far, waiting up to 5 s for `n` batches.
  std::vector<std::vector<int64_t>> Batches(size_t n) {
    std::unique_lock lock(mu_);
    // With n of 0 the predicate already holds, so the call returns at once, which is how the tick
    // loop polls.
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= n; });
    std::vector<std::vector<int64_t>> out;
    for (const json& m : messages_) {
      std::vector<int64_t> traces;
      for (const json& item : m["signal_samples"]) traces.push_back(item["signal"]["trace"]);
      out.push_back(traces);
    }
    return out;
  }
  json Message(size_t i) {
    std::lock_guard lock(mu_);
    return messages_.at(i);
  }
  std::string TraceId(size_t i) {
    std::lock_guard lock(mu_);
    return trace_ids_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> messages_;
  std::vector<std::string> trace_ids_;
};

TEST(SignalSamplingWorkerTest, PublishesFullBatchesOnTicksAndAtTheEnd) {
  FakeClock clock;
  Published published;
  SignalSamplingSettings settings;
  settings.enabled = true;
  // With a limit of 2, the first two samples are published without a tick. The 60 s period is what
  // the fake clock is advanced by.
  settings.flush_limit = 2;
  settings.flush_time_s = 60;
  SignalSamplingWorker worker({.clock = &clock,
                               .settings = [&] { return settings; },
                               .publish = [&](std::string_view j, const std::string& id,
                                              const Context&) { return published.Add(j, id); },
                               .now_ms = [] { return int64_t{1700000000123}; }});
  Channel<std::shared_ptr<const ProtectSignalSample>> queue(100);
  Worker run = Worker::Start(
      "protect-signal-sampling", [&](const Context& ctx) { worker.Run(ctx, queue); },
      Context::Background(clock));

  ASSERT_TRUE(queue.Send(Sample(1), Context()));
  ASSERT_TRUE(queue.Send(Sample(2), Context()));
  EXPECT_EQ(published.Batches(1), (std::vector<std::vector<int64_t>>{{1, 2}}));

  // A tick publishes what gathered (ticks before the sample arrived publish nothing).
  ASSERT_TRUE(queue.Send(Sample(3), Context()));
  // The loop waits until the worker is blocked on the clock before advancing, so the advance fires
  // the timer. It repeats because a tick that comes before sample 3 is batched publishes nothing.
  // The loop is bounded at 200 tries.
  for (int i = 0; i < 200 && published.Batches(0).size() < 2; ++i) {
    clock.AwaitWaiters(1);
    clock.Advance(60s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(published.Batches(2), (std::vector<std::vector<int64_t>>{{1, 2}, {3}}));

  // The end of the run publishes the rest.
  ASSERT_TRUE(queue.Send(Sample(4), Context()));
  // Waits up to about 500 ms for the worker to take sample 4 off the channel.
  for (int i = 0; i < 500 && queue.Len() > 0; ++i) std::this_thread::sleep_for(1ms);
  // Stop ends the run context. Join returns after Run has published the remainder and shut down
  // its executor.
  run.Stop();
  run.Join();
  EXPECT_EQ(published.Batches(3), (std::vector<std::vector<int64_t>>{{1, 2}, {3}, {4}}));

  const json m = published.Message(0);
  EXPECT_EQ(m["@timestamp"], 1700000000123);
  EXPECT_EQ(m["trace"]["id"], published.TraceId(0));
  EXPECT_EQ(m["event"]["module"], "protect");
  EXPECT_TRUE(m["agent"].contains("version"));
  EXPECT_EQ(m["signal_samples"][0]["analysis"]["span_id"], "span-1");
  // Three successful uploads mean three counted batches.
  EXPECT_EQ(worker.BatchesPublished(), 3u);
}

}  // namespace
}  // namespace sv::protect
