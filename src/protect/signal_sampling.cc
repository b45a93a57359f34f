/*
 * Decides which analysed signals become samples and ships the samples to the cloud in batches.
 * ShouldSampleSignal chooses one rate source and draws against it. EncodeSignalSampleMessage wraps
 * a batch in the message envelope. SignalSamplingWorker::Run gathers samples from the run's
 * channel and passes each full, timed or final batch to a one-thread executor, which encodes and
 * publishes it and counts successes in published_. Settings are read again at each flush check and
 * tick, so limit and period changes take effect during a run.
 */
#include "protect/signal_sampling.h"

#include <random>

#include "base/executor.h"
#include "base/json_writer.h"
#include "base/timer.h"
#include "base/trace_id.h"
#include "base/wait_set.h"
#include "cloud/envelope.h"

namespace sv {

// Each item becomes {"signal": ..., "analysis": ...}, the shape the tests read back as
// item["signal"]["trace"].
void ProtectSignalSample::ToJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("signal");
  signal.ToJson(w);
  w.Key("analysis");
  analysis.ToJson(w);
  w.EndObject();
}

}  // namespace sv

namespace sv::protect {
namespace {

// Publications of the last batch may outlive the run by this much.
constexpr Duration kPublishLimit = std::chrono::seconds(30);

// Rates at or below 0 never pass and rates at or above 1 always pass, both without drawing.
// Otherwise a draw passes when it is at or below the rate, so a rate of 0.25 passes draws from 0
// up to 0.25.
bool Draw(float rate, const RandomFloat& random) {
  if (rate <= 0) return false;
  if (rate >= 1) return true;
  return random() <= rate;
}

Duration Seconds(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

// Each thread has its own generator, seeded once, so the returned function can be called from
// several threads without sharing state.
RandomFloat DefaultRandomFloat() {
  return [] {
    thread_local std::mt19937 gen{std::random_device{}()};
    return std::uniform_real_distribution<float>(0.0F, 1.0F)(gen);
  };
}

bool ShouldSampleSignal(const SignalSamplingSettings& s, const SignalFromProtect& signal,
                        const ProtectSignalAnalysis& analysis, int64_t mod_high_risk_count,
                        const RandomFloat& random) {
  // A positive rule rate decides alone, and a blocked signal uses only action_block. Past those
  // two checks, "all" is drawn first and then one draw for each trait the signal reports.
  if (!s.enabled) return false;
  if (analysis.sample_rate > 0) return Draw(analysis.sample_rate, random);
  if (analysis.action == kActionBlock) return Draw(s.action_block, random);
  // The || short-circuits, so a later trait is drawn only if every earlier draw failed, and a
  // signal with several traits gets several chances. For example, with self_deletion and high_risk
  // both at 0.5 and all at 0, the signal passes if either draw passes.
  return Draw(s.all, random) || (signal.is_excess_runtime && Draw(s.excessive_runtime, random)) ||
         (signal.is_user_function && Draw(s.user_function, random)) ||
         (signal.is_self_mutation && Draw(s.self_mutation, random)) ||
         (signal.is_self_deletion && Draw(s.self_deletion, random)) ||
         (signal.current_high_risk_count > 0 && Draw(s.high_risk, random)) ||
         (signal.current_create_mutate_count > mod_high_risk_count &&
          Draw(s.high_mutation, random)) ||
         (signal.IsCli() && Draw(s.cli, random));
}

std::string EncodeSignalSampleMessage(
    const std::vector<std::shared_ptr<const ProtectSignalSample>>& items,
    const std::string& trace_id, int64_t now_ms) {
  JsonWriter w;
  w.BeginObject();
  w.Member("@timestamp", now_ms);
  w.RawMember("trace", "{ \"id\": \"" + trace_id + "\"}");
  WriteAgentMember(w);
  w.Key("event");
  Event{.module = "protect", .category = ""}.ToJson(w);
  w.Key("signal_samples");
  w.Array(items, [](JsonWriter& a, const std::shared_ptr<const ProtectSignalSample>& item) {
    item->ToJson(a);
  });
  w.EndObject();
  return w.Take();
}

void SignalSamplingWorker::Run(const Context& ctx,
                               Channel<std::shared_ptr<const ProtectSignalSample>>& queue) {
  Executor publishers("protect-signal-sample-publish", 1, deps_.publish_backlog);
  std::vector<std::shared_ptr<const ProtectSignalSample>> batch;
  const Clock& clock = *deps_.clock;

  // The batch is moved into a shared vector that the task owns, so gathering continues while the
  // upload runs. clear() puts the moved-from vector back into a known empty state.
  auto publish = [&] {
    if (batch.empty()) return;
    auto items =
        std::make_shared<std::vector<std::shared_ptr<const ProtectSignalSample>>>(std::move(batch));
    batch.clear();
    // TrySubmit does not wait. When the executor's backlog is full, the batch is counted as
    // dropped and lost.
    const bool queued = publishers.TrySubmit([this, items, &clock] {
      const std::string trace_id = GetNewTraceID();
      const std::string json = EncodeSignalSampleMessage(*items, trace_id, deps_.now_ms());
      // The upload gets its own background context limited to 30 s instead of the run context, so
      // the final batch can still be sent after the run has ended.
      const Context publish_ctx = Context::Background(clock).WithTimeout(kPublishLimit);
      if (deps_.publish(json, trace_id, publish_ctx).ok()) {
        published_.fetch_add(1);
      } else {
        PostCounter("protect_signal_sample_publish_failed");
      }
    });
    if (!queued) PostCounter("protect_signal_sample_publish_dropped");
  };

  // The ticker is reset after each size-triggered flush, so the next timed flush falls a full
  // period after that batch.
  int64_t period_s = deps_.settings().FlushTimeSeconds();
  Timer ticker(clock);
  ticker.Reset(Seconds(period_s));
  bool closed = false;
  {
    WaitSet ws(ctx);
    ws.OnReceive<std::shared_ptr<const ProtectSignalSample>>(
        queue, [&](std::optional<std::shared_ptr<const ProtectSignalSample>> item) {
          // An empty optional means the channel was closed, and the flag ends the wait loop.
          if (!item) {
            closed = true;
            return;
          }
          // A null sample is skipped, but the size check still runs.
          if (*item) batch.push_back(std::move(*item));
          if (static_cast<int64_t>(batch.size()) >= deps_.settings().FlushLimit()) {
            publish();
            ticker.Reset(Seconds(period_s));
          }
        });
    ws.OnTimer(ticker, [&] {
      publish();
      // The period is read again on each tick, so a new flush_time_s applies from the next tick.
      const int64_t next = deps_.settings().FlushTimeSeconds();
      period_s = next;
      ticker.Reset(Seconds(period_s));
    });
    // The loop ends when the queue closes or when the wait set reports done, which is when ctx
    // ends.
    while (!closed && ws.Wait() != WaitSet::kDone) {
    }
  }
  ticker.Stop();
  // Samples already queued when the run ended still travel with the last batch.
  const int64_t limit = deps_.settings().FlushLimit();
  // Samples still in the channel are taken without waiting and batched by the limit read once
  // here. The final publish sends the remainder, and Shutdown lets the submitted uploads finish.
  while (auto item = queue.TryReceive()) {
    if (*item) batch.push_back(std::move(*item));
    if (static_cast<int64_t>(batch.size()) >= limit) publish();
  }
  publish();
  publishers.Shutdown();
}

}  // namespace sv::protect
