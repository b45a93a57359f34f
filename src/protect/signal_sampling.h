// Signal samples: a share of the analysed signals, with their analysis, sent to the cloud's
// "debug" namespace in batches.
//
// ShouldSampleSignal decides per signal from the `signal_sampling` rates: a matching sample rule's
// rate first, then the block rate for a blocked signal, then the rates of what the signal reports.
// SignalSamplingWorker is the "protect-signal-sampling" worker: it gathers samples from the run's
// sample queue and publishes a batch when it holds `flush_limit` items, every `flush_time_s`
// seconds, and when the run ends. Each batch is published on a one-thread pool with room for a
// few batches, so a slow upload never stalls the queue (and through it the extension); a batch
// that finds the pool full is dropped and counted ("protect_signal_sample_publish_dropped").
//
// Thread safety: ShouldSampleSignal is pure apart from the draw; a worker runs on one thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "protect/signal_analysis.h"
#include "protect/signal_settings.h"

namespace sv {

// `ProtectSignalSampleItem`: what the sample queue of the run carries.
struct ProtectSignalSample {
  protect::SignalFromProtect signal;
  protect::ProtectSignalAnalysis analysis;

  void ToJson(JsonWriter& w) const;
};

}  // namespace sv

namespace sv::protect {

// A uniform draw in [0, 1).
using RandomFloat = std::function<float()>;
RandomFloat DefaultRandomFloat();

// `shouldSampleSignal`.
bool ShouldSampleSignal(const SignalSamplingSettings& s, const SignalFromProtect& signal,
                        const ProtectSignalAnalysis& analysis, int64_t mod_high_risk_count,
                        const RandomFloat& random);

// `ProtectSignalSampleMessage`, encoded: @timestamp (now_ms), trace {"id"}, agent, event
// {"module": "protect"}, signal_samples.
std::string EncodeSignalSampleMessage(
    const std::vector<std::shared_ptr<const ProtectSignalSample>>& items,
    const std::string& trace_id, int64_t now_ms);

struct SignalSamplingWorkerDeps {
  const Clock* clock = nullptr;                      // REQUIRES: non-null
  std::function<SignalSamplingSettings()> settings;  // REQUIRES: set
  // Publishes one encoded message under the "debug" key of `trace_id`.
  std::function<Status(std::string_view json, const std::string& trace_id, const Context& ctx)>
      publish;  // REQUIRES: set
  // The cloud-corrected time in Unix milliseconds.
  std::function<int64_t()> now_ms;  // REQUIRES: set
  size_t publish_backlog = 4;
};

class SignalSamplingWorker {
 public:
  explicit SignalSamplingWorker(SignalSamplingWorkerDeps deps) : deps_(std::move(deps)) {}

  // `ProtectSignalSamplingHandler`: runs until `ctx` ends or the queue closes, publishes the
  // last batch and waits for the publications it started.
  void Run(const Context& ctx, Channel<std::shared_ptr<const ProtectSignalSample>>& queue);

  uint64_t BatchesPublished() const { return published_.load(); }

 private:
  SignalSamplingWorkerDeps deps_;
  std::atomic<uint64_t> published_{0};
};

}  // namespace sv::protect
