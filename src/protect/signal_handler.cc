/*
 * Implements the per-run signal handler. Each signal is decoded, its statistics are recorded
 * against one snapshot of the analyzer's settings, and it is analysed. Next comes a possible
 * automatic quarantine, then the reply is encoded, and last a sample may be offered. Quarantines
 * go to a one-thread pool whose tasks use the handler's quarantine function, queues and run
 * context. For that reason the pool is shut down in the destructor, and Flush waits for it by
 * queueing a marker.
 */
#include "protect/signal_handler.h"

#include <condition_variable>
#include <mutex>

#include "base/log.h"

namespace sv::protect {
namespace {

// The reply for a body that does not decode and for every signal once the run is closing.
constexpr std::string_view kEmptyReply = "{}";

}  // namespace

// An empty random source falls back to the default. The pool has one thread and holds at most
// kQuarantineBacklog waiting tasks.
ProtectSignalHandler::ProtectSignalHandler(SignalAnalyzer& analyzer, SignalRunQueues queues,
                                           AutoQuarantineFn quarantine, Context run_ctx,
                                           RandomFloat random)
    : analyzer_(analyzer),
      queues_(std::move(queues)),
      quarantine_(std::move(quarantine)),
      run_ctx_(std::move(run_ctx)),
      random_(random ? std::move(random) : DefaultRandomFloat()),
      quarantines_(std::make_unique<Executor>("protect-signal-quarantine", 1, kQuarantineBacklog)) {
}

// Queued tasks capture `this` and use quarantine_, queues_ and run_ctx_, so the pool is stopped
// while these members still exist.
ProtectSignalHandler::~ProtectSignalHandler() { quarantines_->Shutdown(); }

void ProtectSignalHandler::Flush() {
  // A marker task queued behind the others: once it ran, they have too (one pool thread).
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // A single pool thread runs tasks in order, so the marker runs only after every task queued
  // before it. If the marker is refused, nothing would ever set `done`, so Flush returns at once.
  if (!quarantines_->Submit(
          [&] {
            std::lock_guard lock(mu);
            done = true;
            cv.notify_all();
          },
          Context::Background(analyzer_.clock()))) {
    return;
  }
  std::unique_lock lock(mu);
  // Waiting here keeps mu, cv and done alive until the marker has finished with them.
  cv.wait(lock, [&] { return done; });
}

std::string ProtectSignalHandler::HandleSignal(std::string_view body, const MessageOrigin& origin,
                                               const Context& ctx) {
  // Checked before decoding, so a closing run neither counts nor logs anything.
  if (queues_.closed && queues_.closed()) return std::string(kEmptyReply);
  auto decoded = DecodeSignal(body);
  if (!decoded.ok()) {
    PostCounter(kSignalMalformed);
    LogWarning("unmarshaling signal from protect",
               {{"body", std::string(body)}, {"error", decoded.error().details}});
    return std::string(kEmptyReply);
  }
  const SignalFromProtect& signal = decoded.value();
  // One settings snapshot serves both the statistics and the sampling decision for this signal.
  const std::shared_ptr<const SignalSettings> settings = analyzer_.CurrentSettings();
  analyzer_.RecordStatistics(signal, *settings);

  ProtectSignalAnalysis analysis = analyzer_.Analyse(ctx, signal, origin, queues_.tasks);

  // Only a hash-based block with a resolved, hashed path starts a quarantine; blocks from rules or
  // run-time limits never do.
  if (analysis.action == kActionBlock && analysis.action_context == "malicious_sha256" &&
      !analysis.hashed_path.empty()) {
    StartQuarantine(signal, analysis.hashed_path);
  }
  // Encoded before the sample step, because that step moves `analysis` away and moves out the
  // decoded signal that `signal` refers to.
  std::string reply = EncodeSignalReply(analysis.action, analysis.context, signal.trace);
  if (queues_.samples != nullptr && ShouldSampleSignal(settings->sampling, signal, analysis,
                                                       settings->mod_high_risk_count, random_)) {
    auto sample = std::make_shared<ProtectSignalSample>();
    // From here `signal` no longer refers to valid data, and nothing after this line reads it.
    sample->signal = std::move(decoded).value();
    sample->analysis = std::move(analysis);
    queues_.samples->Send(std::move(sample), ctx);
  }
  return reply;
}

void ProtectSignalHandler::StartQuarantine(const SignalFromProtect& signal,
                                           const std::string& path) {
  // With no quarantine function or no auto-remediation queue, the script is left in place.
  if (!quarantine_ || queues_.auto_remediation == nullptr) return;
  // The signal text is taken now, because the signal does not outlive HandleSignal; the task
  // shares this one copy.
  auto activation = std::make_shared<const std::string>(signal.ToJsonText());
  // TrySubmit does not wait: when the queue already holds its backlog, the quarantine is dropped.
  const bool queued = quarantines_->TrySubmit([this, path, activation] {
    // Once the run is over, a queued quarantine does nothing.
    if (run_ctx_.Done()) return;
    std::optional<commands::TaskResponseItem> item = quarantine_(run_ctx_, path);
    // Empty or failed results are dropped without being sent.
    if (!item || !item->success) return;
    item->context.WithTag("protect").WithTag("signal");
    item->activation = *activation;
    remediation::AutoRemediationResult result;
    result.action = remediation::AutoRemediationAction::kQuarantine;
    result.item = std::move(*item);
    queues_.auto_remediation->Send(std::move(result), run_ctx_);
  });
  if (!queued) PostCounter("protect_signal_quarantine_dropped");
}

}  // namespace sv::protect
